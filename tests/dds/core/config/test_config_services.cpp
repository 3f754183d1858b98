// Logging, monitoring, security and persistence sections, and the expansion of
// variables in log file paths.

#include "config_test_support.h"

namespace {

using korvo::test::default_config;
using korvo::test::EnvGuard;
using korvo::test::Lines;
using korvo::test::LogCapture;
using korvo::test::tree_of;

// Copies the result out of the stack buffer before it goes away, so each call gives an independent
// string to compare. The copy stops at the terminator, which config_expand_path has to write even
// when the text is cut.
std::string expand(const char *text) {
  char out[CONFIG_LOG_PATH_MAX];
  config_expand_path(text, out);
  return out;
}

// Each row gives a text, the path it must become and the exact log lines. A problem in the text
// changes the path or adds a line, but the path is still compared, because a result is produced in
// every row.
TEST(ConfigLogPath, ExpandsVariables) {
  EnvGuard home("HOME", "/home/korvo");
  // The null value has to leave the variable unset, since the row that uses it expects the
  // unknown-name warning.
  EnvGuard unset("KORVO_TEST_UNSET_VAR", nullptr);
  // The process id differs from run to run, so the expected paths are built from the same call at
  // run time.
  const std::string pid = std::to_string(getpid());
  struct Case {
    const char *text;
    std::string path;
    Lines lines;
  };
  // An unknown name is replaced by the name itself, without its braces. A doubled dollar becomes
  // one, inside a name too: ${pi$$d} looks up pi$d. A new ${ inside an open name ends that name,
  // so ${HOME${pid} gives the home directory followed by the id. A lone brace inside a name is an
  // error instead: in a${b{c} it stands at index 4, counted from zero, and the whole text comes
  // back unexpanded. Names are case-sensitive, so PID is not pid.
  const Case cases[] = {
      {"/var/log/dds", "/var/log/dds", {}},
      {"/tmp/log_${pid}.txt", "/tmp/log_" + pid + ".txt", {}},
      {"${HOME}/dds", "/home/korvo/dds", {}},
      {"/x/${KORVO_TEST_UNSET_VAR}/y", "/x/KORVO_TEST_UNSET_VAR/y", {"W Config Unknown var name KORVO_TEST_UNSET_VAR"}},
      {"cost$$5", "cost$5", {}},
      {"a$b", "a$b", {}},
      {"${pi$$d}", "pi$d", {"W Config Unknown var name pi$d"}},
      {"${HOME${pid}", "/home/korvo" + pid, {}},
      {"a${b{c}", "a${b{c}", {"E Config Unexpected char '{' at 4. Failed to parse file path"}},
      {"/tmp/${PID}", "/tmp/PID", {"W Config Unknown var name PID"}},
  };
  for (const Case &c : cases) {
    // A new capture for each row keeps the lines of earlier rows out of the comparison. The full
    // list is compared, so an unexpected extra line fails the row as well.
    LogCapture log;
    EXPECT_EQ(expand(c.text), c.path) << c.text;
    EXPECT_EQ(log.lines(), c.lines) << c.text;
  }
  // The result is cut to 1023 characters.
  const std::string long_value(1000, 'v');
  // The value is used twice with a slash between, which asks for 1000 + 1 + 1000 = 2001
  // characters. With a limit of 1023, the first copy and the slash take 1001, leaving 22 for the
  // second copy. The cut only warns; the shortened path is still returned.
  EnvGuard big("KORVO_TEST_BIG", long_value.c_str());
  LogCapture log;
  const std::string out = expand("${KORVO_TEST_BIG}/${KORVO_TEST_BIG}");
  EXPECT_EQ(out.size(), 1023u);
  EXPECT_EQ(out, long_value + "/" + std::string(22, 'v'));
  EXPECT_EQ(log.lines(), (Lines{"W Config Maximum path length is 1023"}));
}

// First runs small sections through config_logger and checks result, stored fields and messages
// together, then reads one complete file section to check path expansion and the rotation
// settings.
TEST(ConfigLogging, LoggerSection) {
  char buffer[CONFIG_LOG_PATH_MAX];
  struct Case {
    const char *yaml;
    bool ok;
    int32_t type, level;
    Lines lines;
  };
  // Type and level are matched without regard to case. The two differ on bad values: an unknown
  // type falls back to stdout and still succeeds, while an unknown level fails the section. Fields
  // are stored as they are read, so a failed row can still show a changed type or level, as in the
  // last row, where only the path is missing. A failure logs the field first and then the section.
  const Case cases[] = {
      {"LOGGING: {type: stderr, level: Fatal}", true, GLOG_TYPE_STDERR, GLOG_LEVEL_FATAL, {}},
      {"LOGGING: {type: STDIO, level: debug}", true, GLOG_TYPE_STDIO, GLOG_LEVEL_DEBUG, {}},
      {"LOGGING: {type: syslog, level: info}",
       true,
       GLOG_TYPE_STDOUT,
       GLOG_LEVEL_INFO,
       {"W Config Use stdout for invalid configuration. [/LOGGING/type] can be {stdout|stderr|stdio|file}"}},
      {"LOGGING: {type: stderr, level: severe}",
       false,
       GLOG_TYPE_STDERR,
       GLOG_LEVEL_WARN,
       {"E Config Invalid configuration. [/LOGGING/level: severe] cannot be represented by logger level",
        "E Config Invalid configuration. [/LOGGING] cannot be represented by logger"}},
      // What is left out keeps its default without a word.
      {"OTHER: 1", true, GLOG_TYPE_STDOUT, GLOG_LEVEL_WARN, {}},
      {"LOGGING: {level: info}", true, GLOG_TYPE_STDOUT, GLOG_LEVEL_INFO, {}},
      {"LOGGING: {type: stderr}", true, GLOG_TYPE_STDERR, GLOG_LEVEL_WARN, {}},
      {"LOGGING: {type: file, level: error, file: {path: /tmp/x, max_size: 100}}",
       true,
       GLOG_TYPE_FILE,
       GLOG_LEVEL_ERROR,
       {}},
      {"LOGGING: {type: file, level: error}",
       false,
       GLOG_TYPE_FILE,
       GLOG_LEVEL_ERROR,
       {"E Config Invalid configuration. [/LOGGING/file/path] is undefined.",
        "E Config Invalid configuration. [/LOGGING] cannot be represented by logger"}},
  };
  for (const Case &c : cases) {
    auto t = tree_of(c.yaml);
    // Every row starts from fresh defaults, otherwise a value stored by one row could pass for a
    // default in the next.
    auto config = default_config();
    LogCapture log;
    EXPECT_EQ(config_logger(t.get(), "/LOGGING", &config->logging, buffer), c.ok) << c.yaml;
    EXPECT_EQ(config->logging.type, c.type) << c.yaml;
    EXPECT_EQ(config->logging.level, c.level) << c.yaml;
    // No row sets a tag, so the default must survive successful and failed sections alike.
    EXPECT_STREQ(config->logging.tag, "KorvoDDS");
    EXPECT_EQ(log.lines(), c.lines) << c.yaml;
  }

  auto t = tree_of(R"(
LOGGING:
  type: file
  level: warn
  file: {path: "/tmp/korvo_${pid}", max_size: 4096, max_rotation: 3, max_lifespan: 60}
)");
  auto config = default_config();
  EXPECT_TRUE(config_logger(t.get(), "/LOGGING", &config->logging, buffer));
  // This compares pointers, not text: the record refers to the caller's buffer. The buffer
  // therefore has to outlive every use of the path, and must not be reused for another logger
  // while this one is needed.
  EXPECT_EQ(config->logging.path, buffer);
  EXPECT_EQ(std::string(buffer), "/tmp/korvo_" + std::to_string(getpid()));
  EXPECT_EQ(config->logging.max_size, 4096u);
  EXPECT_EQ(config->logging.max_rotation, 3u);
  EXPECT_EQ(config->logging.max_lifespan, 60);
}

// Each block builds its own tree and record, so flags set by one form of the section cannot leak
// into the next.
TEST(ConfigMonitoring, CurrentAndDeprecatedForms) {
  // Positions in the flags array, fixed here as plain numbers. Reordering the entities in the
  // library would therefore break these checks.
  const int kDP = 0, kDW = 3, kDR = 4, kTopicStats = 11;
  {
    auto t = tree_of("MONITORING: {enabled: true}");
    auto config = default_config();
    LogCapture log;
    EXPECT_TRUE(config_monitoring(t.get(), "/MONITORING", &config->monitoring));
    EXPECT_EQ(log.lines(),
              (Lines{"I Config [/MONITORING/publication] is undefined. Disable all monitor publications",
                     "I Config [/MONITORING/subscription] is undefined. Disable all monitor subscriptions"}));
    // With no publication section the period still reads one second, so it does not depend on that
    // section being present.
    EXPECT_EQ(config->monitoring.publication_period.sec, 1);
    EXPECT_EQ(config->monitoring.publication_period.nanosec, 0u);
  }
  {
    auto t = tree_of(R"(
MONITORING:
  enabled: true
  publication:
    publication_period: {sec: 2, nanosec: 5}
    entities: [DataWriterDescription, DataWriterEntityMatchedSubscriptionsStatistics, topicentitystatistics]
  subscription:
    entities: [DomainParticipantDescription, DataWriterDescription]
)");
    auto config = default_config();
    LogCapture log;
    EXPECT_TRUE(config_monitoring(t.get(), "/MONITORING", &config->monitoring));
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_EQ(config->monitoring.publication_period.sec, 2);
    // DataWriterDescription is named in both lists, so the two bits are combined rather than the
    // second replacing the first. The entity written all in lower case is accepted too, and the
    // reader, named in neither list, keeps 0.
    EXPECT_EQ(config->monitoring.flags[kDW], CONFIG_MONITOR_PUBLISH | CONFIG_MONITOR_SUBSCRIBE);
    EXPECT_EQ(config->monitoring.flags[kDP], CONFIG_MONITOR_SUBSCRIBE);
    EXPECT_EQ(config->monitoring.flags[kTopicStats], CONFIG_MONITOR_PUBLISH);
    EXPECT_EQ(config->monitoring.flags[kDR], 0);
  }
  {
    auto t = tree_of(R"(
MONITORING:
  enabled: true
  publication:
    publication_period: {sec: 1, nanosec: 0}
    entities: [DataReaderDescription, Bogus]
)");
    auto config = default_config();
    LogCapture log;
    // Entities are applied in list order and reading stops with a failure at the unknown one. The
    // index in the message counts from zero, so Bogus is entities[1].
    EXPECT_FALSE(config_monitoring(t.get(), "/MONITORING", &config->monitoring));
    EXPECT_EQ(log.lines(), (Lines{"E Config Invalid configuration. [/MONITORING/publication/entities[1]] cannot be "
                                  "represented by monitoring publication entity"}));
    EXPECT_EQ(config->monitoring.flags[kDR], CONFIG_MONITOR_PUBLISH);  // set before the failure
  }
  {
    // The period must be a map with sec and nanosec; a bare number is refused and fails the whole
    // section.
    auto t = tree_of("MONITORING: {enabled: true, publication: {publication_period: 5}}");
    auto config = default_config();
    LogCapture log;
    EXPECT_FALSE(config_monitoring(t.get(), "/MONITORING", &config->monitoring));
    EXPECT_EQ(log.lines(), (Lines{"E Config Invalid configuration. [/MONITORING/publication/publication_period] cannot "
                                  "be represented by monitoring publication period"}));
  }
  {
    // Entity names placed directly under MONITORING select the older layout, which is announced by
    // one info line. Each entity carries its own two switches there. Names again ignore case, and
    // an unknown key such as Unrelated is passed over silently instead of failing as it would in
    // the newer lists.
    auto t = tree_of(R"(
MONITORING:
  enabled: true
  DomainParticipantDescription: {publication: {enabled: true}, subscription: {enabled: false}}
  datareaderdescription: {publication: {enabled: false}, subscription: {enabled: true}}
  Unrelated: {publication: {enabled: true}}
)");
    auto config = default_config();
    LogCapture log;
    EXPECT_TRUE(config_monitoring(t.get(), "/MONITORING", &config->monitoring));
    EXPECT_EQ(log.lines(), (Lines{"I Config Parse deprecated version of monitoring configuration"}));
    EXPECT_EQ(config->monitoring.flags[kDP], CONFIG_MONITOR_PUBLISH);
    EXPECT_EQ(config->monitoring.flags[kDR], CONFIG_MONITOR_SUBSCRIBE);
  }
  {
    // With monitoring disabled the rest of the section is not examined: the malformed publication
    // value neither fails the call nor logs a line.
    auto t = tree_of("MONITORING: {enabled: false, publication: junk}");
    auto config = default_config();
    LogCapture log;
    EXPECT_TRUE(config_monitoring(t.get(), "/MONITORING", &config->monitoring));
    EXPECT_EQ(config->monitoring.enabled, 0);
    EXPECT_EQ(log.lines(), Lines{});
  }
}

TEST(ConfigSecurity, AlgorithmsAndOwnLogger) {
  char buffer[CONFIG_LOG_PATH_MAX];
  std::string yaml = "SECURITY:\n  enable: true\n  encrypt_method: AES\n  user_defined_algorithm:\n";
  // Builds more entries than the limit and makes entry 1 incomplete, so that both the cut and the
  // skip happen in one run.
  for (int i = 0; i < 300; ++i) {
    if (i == 1)
      yaml += "    - {name: only_name}\n";
    else
      yaml += "    - {name: n" + std::to_string(i) + ", path: /lib/p" + std::to_string(i) + ".so}\n";
  }
  yaml +=
      "  logging: {type: file, level: debug, file: {path: /tmp/sec_log, max_size: 10, max_rotation: 2, "
      "max_lifespan: 0}}\n";
  auto t = tree_of(yaml);
  auto config = default_config();
  LogCapture log;
  EXPECT_TRUE(config_security(t.get(), "/SECURITY", &config->security, buffer));
  EXPECT_EQ(log.lines(), (Lines{"W Config Invalid configuration. Max user_defined_algorithm count is 256. Use first "
                                "256 algorithms",
                                "E Config Invalid configuration. Skip user_defined_algorithm[1]"}));
  EXPECT_EQ(config->security.enable, 1);
  EXPECT_STREQ(config->security.encrypt_method, "AES");
  // The limit applies to entries read, not entries kept: the first 256 are taken, one of them has
  // no path, and 255 remain. A later entry does not fill the gap.
  EXPECT_EQ(config->security.algorithm_count, 255);
  // Kept entries are packed together, so n2 moves down into the slot of the skipped entry.
  EXPECT_STREQ(config->security.algorithms[1].name, "n2");
  EXPECT_EQ(config->security.logging.type, GLOG_TYPE_FILE);
  EXPECT_EQ(config->security.logging.level, GLOG_LEVEL_DEBUG);
  EXPECT_STREQ(config->security.logging.path, "/tmp/sec_log");
  // Unlike the library logger, this one has no tag by default, so code that uses the record must
  // cope with null.
  EXPECT_EQ(config->security.logging.tag, nullptr);

  // Disabled or not a boolean: nothing is stored.
  for (const char *text : {"SECURITY: {enable: false, encrypt_method: X}", "SECURITY: {enable: on}"}) {
    // The word on does not count as a boolean here and is treated like false. Both texts succeed,
    // and the method given in the first is ignored in favour of the default.
    auto off = tree_of(text);
    auto c = default_config();
    EXPECT_TRUE(config_security(off.get(), "/SECURITY", &c->security, buffer));
    EXPECT_EQ(c->security.enable, 0);
    EXPECT_STREQ(c->security.encrypt_method, "STANDARD");
  }
}

TEST(ConfigPersistence, KindsAndSecrets) {
  struct Case {
    const char *yaml;
    bool ok;
    int32_t kind;
    const char *text;
    uint8_t enable_reader;
    Lines lines;
  };
  // A missing section returns false without a message, while type none is a valid choice and
  // returns true. The kind is stored before its text is looked up, so sqlite without a prefix
  // fails with kind 1 and null text. An unknown type leaves kind at 0. The text comes from
  // file_prefix for kind 1 and from connect_string for kind 2.
  const Case cases[] = {
      {"X: 1", false, 0, nullptr, 0, {}},
      {"PERSISTENT_SERVICE: {type: none}", true, 0, nullptr, 0, {}},
      {"PERSISTENT_SERVICE: {type: sqlite}",
       false,
       1,
       nullptr,
       0,
       {"W Config Failed to load /PERSISTENT_SERVICE/SQLite/file_prefix"}},
      {"PERSISTENT_SERVICE: {type: SQLite, SQLite: {file_prefix: /var/db/p}, enable_reader: true}",
       true,
       1,
       "/var/db/p",
       1,
       {}},
      {"PERSISTENT_SERVICE: {type: odbc, ODBC: {connect_string: 'DSN=x;PWD=s3cret'}}",
       true,
       2,
       "DSN=x;PWD=s3cret",
       0,
       {}},
      {"PERSISTENT_SERVICE: {type: odbc}",
       false,
       2,
       nullptr,
       0,
       {"W Config Failed to load /PERSISTENT_SERVICE/ODBC/connect_string"}},
      {"PERSISTENT_SERVICE: {type: Mongo}",
       false,
       0,
       nullptr,
       0,
       {"W Config Unexpected value in /PERSISTENT_SERVICE/type"}},
  };
  for (const Case &c : cases) {
    auto t = tree_of(c.yaml);
    auto config = default_config();
    LogCapture log;
    EXPECT_EQ(config_persistent_service_desc(t.get(), "/PERSISTENT_SERVICE", &config->persistent_service), c.ok)
        << c.yaml;
    EXPECT_EQ(config->persistent_service.kind, c.kind) << c.yaml;
    if (c.text == nullptr)
      EXPECT_EQ(config->persistent_service.text, nullptr) << c.yaml;
    else
      EXPECT_STREQ(config->persistent_service.text, c.text) << c.yaml;
    EXPECT_EQ(config->persistent_service.enable_reader, c.enable_reader) << c.yaml;
    EXPECT_EQ(config->persistent_service.enable_reader_bulk_insert, 1) << c.yaml;
    EXPECT_EQ(log.lines(), c.lines) << c.yaml;
  }
  // The 16 characters of the connect string become eight asterisks. Null yields a printable word,
  // so the result can go straight to a log format.
  EXPECT_STREQ(config_mask_secret("DSN=x;PWD=s3cret"), "********");
  EXPECT_STREQ(config_mask_secret(nullptr), "(null)");
}

}  // namespace

namespace {

using korvo::test::TempDir;

// Loads a whole file holding both logger sections and then writes through each record, which
// proves that the two paths are stored apart. If both shared one buffer, the path expanded last
// would show up in both records.
TEST(ConfigLogging, LibraryAndSecurityLoggersKeepTheirOwnPaths) {
  TempDir dir;
  // Only the part of the base from WIRE onwards is kept, and the two sections are appended to it.
  // The word has to occur in the base, since substr throws when find returns npos.
  const std::string file = dir.write(
      "c.yaml", std::string(korvo::test::kQuietBase).substr(std::string(korvo::test::kQuietBase).find("WIRE")) +
                    "LOGGING: {type: file, level: info, file: {path: \"" + dir.path() +
                    "/lib\", max_size: 4096, max_rotation: 2, max_lifespan: 0}}\n"
                    "SECURITY:\n  enable: true\n  logging: {type: file, level: info, file: {path: \"" +
                    dir.path() + "/sec\", max_size: 4096, max_rotation: 2, max_lifespan: 0}}\n");
  auto config = default_config();
  ASSERT_TRUE(config_load(config.get(), file.c_str()));
  ASSERT_STREQ(config->logging.path, (dir.path() + "/lib").c_str());
  ASSERT_STREQ(config->security.logging.path, (dir.path() + "/sec").c_str());
  for (const glog_config *record : {&config->logging, &config->security.logging}) {
    glog *log = glog_create(record);
    ASSERT_NE(log, nullptr);
    GLOG_WRITE(log, GLOG_LEVEL_WARN, "to %s", record->path);
    // Each logger is destroyed before the files are opened below, so its output is finished by the
    // time it is read.
    glog_destroy(log);
  }
  for (const char *name : {"lib", "sec"}) {
    // The logger writes to the configured path with .0 added. The line contains the path of its
    // own record, so output that landed in the other file would be noticed.
    std::ifstream in(dir.path() + "/" + name + ".0");
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find("to " + dir.path() + "/" + name), std::string::npos) << line;
  }
}

}  // namespace
