// The configuration file: search order, loading into the record, the
// announce-interval limit, and the life of KORVODDS_CONFIG.

#include <atomic>
#include <thread>
#include <vector>

#include "config_test_support.h"

namespace {

using korvo::test::CwdGuard;
using korvo::test::default_config;
using korvo::test::EnvGuard;
using korvo::test::kQuietBase;
using korvo::test::Lines;
using korvo::test::LogCapture;
using korvo::test::TempDir;

// Writes small YAML files into temporary directories and checks which path config_search_file
// picks, what config_load puts into a record, and how config_init and config_shutdown handle the
// process-wide one. The search tests share this fixture, which passes both fallback paths as
// arguments under its own directory, so files installed on the machine play no part. Environment,
// working directory and the global logger are process-wide state, so guards set them before the
// call under test and restore them afterwards.
class ConfigSearch : public testing::Test {
 protected:
  TempDir dir;
  // dir.file joins strings and creates nothing, so the path exists once a test writes it. Members
  // are initialised in declaration order, so dir has to stay first.
  std::string etc = dir.file("etc/korvonet/korvodds/korvodds.yaml");
  std::string old_etc = dir.file("etc/korvodds/korvodds.yaml");
  std::string search() { return config_search_file(etc.c_str(), old_etc.c_str()); }
};

TEST_F(ConfigSearch, EnvironmentVariableFirst) {
  const std::string named = dir.write("named.yaml", "a: 1");
  dir.write("cwd/korvodds.yaml", "a: 2");
  dir.write("etc/korvonet/korvodds/korvodds.yaml", "a: 3");
  CwdGuard cwd(dir.file("cwd"));
  EnvGuard env("KORVODDS_CONFIG", named.c_str());
  EXPECT_EQ(search(), named);
}

// A variable that names a missing file does not make the search fall back to the korvodds.yaml in
// the working directory; it goes on to the etc path.
TEST_F(ConfigSearch, MissingNamedFileSkipsWorkingDirectory) {
  dir.write("cwd/korvodds.yaml", "a: 2");
  CwdGuard cwd(dir.file("cwd"));
  EnvGuard env("KORVODDS_CONFIG", dir.file("missing.yaml").c_str());
  EXPECT_EQ(search(), etc);  // nothing under etc either: the default path stays
  dir.write("etc/korvonet/korvodds/korvodds.yaml", "a: 3");
  // Same answer as before the file existed, so the returned path is no proof that a file is there.
  EXPECT_EQ(search(), etc);
}

TEST_F(ConfigSearch, WorkingDirectoryWhenUnset) {
  dir.write("cwd/korvodds.yaml", "a: 2");
  dir.write("etc/korvonet/korvodds/korvodds.yaml", "a: 3");
  CwdGuard cwd(dir.file("cwd"));
  EnvGuard env("KORVODDS_CONFIG", nullptr);
  EXPECT_EQ(search(), "korvodds.yaml");
}

TEST_F(ConfigSearch, DeprecatedPathNamesBoth) {
  dir.write("etc/korvodds/korvodds.yaml", "a: 4");
  CwdGuard cwd(dir.path());
  EnvGuard env("KORVODDS_CONFIG", nullptr);
  LogCapture log;
  EXPECT_EQ(search(), old_etc);
  EXPECT_EQ(log.lines(), (Lines{"W Config Configuration path " + old_etc + " is deprecated. Please use " + etc}));
}

// A 4 s lease brings the interval down to 3.2 s, four fifths of the lease. For 20 s that share is
// 16 s, above the 5 s interval, which therefore stays. An unreadable lease becomes 10 s with a
// warning, and 5 s is again below its share of 8 s.
TEST(ConfigLoad, LeaseDurationCapsTheAnnounceInterval) {
  TempDir dir;
  struct Case {
    const char *lease;
    uint64_t lease_ns, interval_ns;
    Lines lines;
  };
  const Case cases[] = {
      {"LEASE_DURATION: {sec: 4, nanosec: 0}",
       4000000000ULL,
       3200000000ULL,
       {"W Config PARTICIPANT_ANNOUNCE_INTERVAL is changed to 3200000000: interval is too long for LEASE_DURATION"}},
      {"LEASE_DURATION: {sec: 20, nanosec: 0}", 20000000000ULL, 5000000000ULL, {}},
      {"LEASE_DURATION: {sec: -1, nanosec: 0}",
       10000000000ULL,
       5000000000ULL,
       {"W Config [/LEASE_DURATION] cannot be parsed by time. Use default value [sec: 10, nanosec: 0]"}},
      {"LEASE_DURATION: {sec: TIME_INVALID_SEC, nanosec: 0}",
       10000000000ULL,
       5000000000ULL,
       {"W Config [/LEASE_DURATION] cannot be parsed by time. Use default value [sec: 10, nanosec: 0]"}},
  };
  for (const Case &c : cases) {
    const std::string path = dir.write("c.yaml", std::string(kQuietBase) + c.lease + "\n");
    auto config = default_config();
    LogCapture log;
    ASSERT_TRUE(config_load(config.get(), path.c_str()));
    EXPECT_EQ(config->lease_duration, c.lease_ns) << c.lease;
    EXPECT_EQ(config->participant_announce_interval, c.interval_ns) << c.lease;
    EXPECT_EQ(log.lines(), c.lines) << c.lease;
  }
}

TEST(ConfigLoad, TopLevelTimesAndMinimalFile) {
  TempDir dir;
  const std::string path = dir.write("c.yaml", std::string(kQuietBase) + R"(
PARTICIPANT_ANNOUNCE_DELAY: {sec: 0, nanosec: 250}
PARTICIPANT_ANNOUNCE_ASSERT_UNICAST: true
HEARTBEAT_INTERVAL: 5
BUILTIN_HEARTBEAT_INTERVAL: {sec: 1, nanosec: 0}
)");
  auto config = default_config();
  {
    LogCapture log;
    ASSERT_TRUE(config_load(config.get(), path.c_str()));
    // A bare 5 is not a sec and nanosec map, so the 3 s default is used and the load still
    // succeeds.
    EXPECT_EQ(
        log.lines(),
        (Lines{"W Config [/HEARTBEAT_INTERVAL] cannot be parsed by time. Use default value [sec: 3, nanosec: 0]"}));
  }
  EXPECT_NE(config->tree, nullptr);
  EXPECT_EQ(config->participant_announce_delay, 250u);
  EXPECT_EQ(config->participant_announce_assert_unicast, 1);
  EXPECT_EQ(config->heartbeat_interval, 3000000000ULL);
  EXPECT_EQ(config->builtin_heartbeat_interval, 1000000000ULL);
  EXPECT_EQ(config->builtin_endpoint_set, 0xC3Fu);

  // Sections left out keep their defaults without a word; a top-level key
  // nobody reads is named once.
  const std::string bare = dir.write("bare.yaml", "X: 1\n");
  auto c2 = default_config();
  LogCapture log;
  ASSERT_TRUE(config_load(c2.get(), bare.c_str()));
  EXPECT_EQ(log.lines(), (Lines{"W Config Unknown section [X] is ignored"}));
  EXPECT_EQ(c2->logging.type, GLOG_TYPE_STDOUT);
  EXPECT_EQ(c2->wire.sndbuf, 1048576);
  // The capture created its logger at verbose, so warn shows that loading set the level although
  // the file has no LOGGING section.
  EXPECT_EQ(glog_get_level(GLOG_GLOBAL_INSTANCE), GLOG_LEVEL_WARN);

  // A file that is not YAML leaves the defaults.
  auto c3 = default_config();
  // A marker value: finding 3 s below shows that config_load writes the defaults even when the
  // parse fails.
  c3->heartbeat_interval = 1;
  EXPECT_FALSE(config_load(c3.get(), dir.write("bad.yaml", "a: [").c_str()));
  EXPECT_EQ(c3->tree, nullptr);
  EXPECT_EQ(c3->heartbeat_interval, 3000000000ULL);
}

// The process-wide record. KORVODDS_CONFIG_FILE_PATH is chosen once per
// process, so one test walks the whole life cycle.
TEST(ConfigGlobal, InitRetryNoOpAndShutdown) {
  TempDir dir;
  const std::string path = dir.write("global.yaml", "a: [");
  EnvGuard env("KORVODDS_CONFIG", path.c_str());
  // The tests above load into records of their own. A global record made earlier would already
  // have fixed the path, and the variable set here would be ignored.
  ASSERT_EQ(KORVODDS_CONFIG, nullptr);

  // Not YAML: the record exists with its defaults.
  EXPECT_FALSE(config_init());
  ASSERT_NE(KORVODDS_CONFIG, nullptr);
  ASSERT_NE(KORVODDS_CONFIG_FILE_PATH, nullptr);
  EXPECT_EQ(std::string(KORVODDS_CONFIG_FILE_PATH), path);
  EXPECT_EQ(KORVODDS_CONFIG->tree, nullptr);
  // Kept to show later that a successful retry fills this same record, so pointers taken earlier
  // stay valid.
  Config *record = KORVODDS_CONFIG;

  // Still not loadable: the record is not rewritten under its readers.
  record->heartbeat_interval = 1;
  EXPECT_FALSE(config_init());
  // Unlike config_load, which puts the defaults back on failure, a failed retry leaves the marker
  // alone.
  EXPECT_EQ(record->heartbeat_interval, 1u);

  // Loadable now: defaults first, then the file.
  dir.write("global.yaml", std::string(kQuietBase) + "HEARTBEAT_PER_MAX_SAMPLES: 16\n");
  EXPECT_TRUE(config_init());
  EXPECT_EQ(KORVODDS_CONFIG, record);
  EXPECT_NE(record->tree, nullptr);
  EXPECT_EQ(record->heartbeat_interval, 3000000000ULL);
  EXPECT_EQ(record->extra.heartbeat_per_max_samples, 16u);

  // Loaded: a further call touches nothing.
  record->heartbeat_interval = 2;
  EXPECT_TRUE(config_init());
  EXPECT_EQ(record->heartbeat_interval, 2u);

  config_shutdown();
  EXPECT_EQ(KORVODDS_CONFIG, nullptr);
  config_shutdown();

  // A new record comes from the same path, whatever the variable says now.
  EnvGuard moved("KORVODDS_CONFIG", dir.file("elsewhere.yaml").c_str());
  // elsewhere.yaml was never written, so the value 16 below has to come from the path chosen at
  // first.
  EXPECT_TRUE(config_init());
  ASSERT_NE(KORVODDS_CONFIG, nullptr);
  EXPECT_EQ(KORVODDS_CONFIG->extra.heartbeat_per_max_samples, 16u);
  EXPECT_EQ(std::string(KORVODDS_CONFIG_FILE_PATH), path);
  config_shutdown();

  // Concurrent first calls: one of them loads, all see the same loaded record.
  std::vector<std::thread> threads;
  std::vector<Config *> seen(8, nullptr);
  std::atomic<int> loaded{0};
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      if (config_init()) ++loaded;
      seen[i] = KORVODDS_CONFIG;
      // Read before the join: config_init must not return to a waiting thread until the record is
      // fully loaded.
      EXPECT_EQ(seen[i]->extra.heartbeat_per_max_samples, 16u);
    });
  }
  for (std::thread &t : threads) t.join();
  // A call that finds the record loaded by another thread also answers true, hence 8 and not 1.
  EXPECT_EQ(loaded.load(), 8);
  for (Config *c : seen) EXPECT_EQ(c, KORVODDS_CONFIG);
  config_shutdown();
}

}  // namespace
