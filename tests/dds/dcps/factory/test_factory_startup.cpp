// Library start-up and shutdown in child processes, each with its own
// configuration file: the exact standard-error lines and exit statuses of
// start-up failures, and the threads a start-up leaves behind.
#include <gmock/gmock.h>

#include <thread>

#include <korvodds/factory.h>

#include "factory_test_support.h"

namespace korvo::test {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

constexpr const char *kMobility =
    "WIRE:\n  interface: auto\n  rtps: {sndbuf: 1048576, rcvbuf: 1048576}\n  enable_loopback: false\n"
    "  enable_mobility: true\n";

class FactoryStartup : public ::testing::Test {
 protected:
  // Every child runs this test again from the start in a fresh process, so
  // the configuration it reads is its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Start the library with `yaml` as configuration (none: a missing file).
  static void start_with(const char *yaml) {
    static TempDir dir;
    const std::string path = yaml != nullptr ? dir.write("korvodds.yaml", yaml) : dir.file("absent.yaml");
    setenv("KORVODDS_CONFIG", path.c_str(), 1);
    (void)fake_get_instance();
  }
};

TEST_F(FactoryStartup, ConfiguredServicesThatCannotRunEndTheProcess) {
  const struct {
    const char *yaml;
    const char *line;
  } cases[] = {
      {"LOGGING:\n  type: file\n  level: info\n"
       "  file: {path: /nonexistent-dir/sub/korvo.log, max_size: 1000, max_rotation: 2, max_lifespan: 0}\n",
       "[Error] Failed to initialize KorvoDDS logger\n"},
      {"MONITORING:\n  enabled: true\n",
       "[Error] Monitoring is configured (/MONITORING) but this build cannot provide it\n"},
      {"STATIC_DISCOVERY:\n  type: HYBRID\n  path: /nonexistent/sd.yaml\n",
       "[Error] Static discovery is configured (/STATIC_DISCOVERY) but this build cannot provide it\n"},
      // No security plug-in library is on this program's search path; the
      // loader says why through the library logger, nothing more here.
      {"SECURITY:\n  enable: true\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EXIT(start_with(c.yaml), ExitedWithCode(1), EndsWith(c.line));
  }
}

TEST_F(FactoryStartup, MissingConfigurationFileOnlyWarns) {
  EXPECT_EXIT(
      {
        start_with(nullptr);
        std::fputs(fake_get_instance() != nullptr ? "started\n" : "null\n", stderr);
        std::exit(0);
      },
      ExitedWithCode(0),
      AllOf(HasSubstr("[Warning] Failed to import KorvoDDS configuration file and use default settings. Please set "
                      "the KORVODDS_CONFIG environment variable whenever possible\n[Warning] No configuration file "
                      "found; looked for "),
            EndsWith("absent.yaml (KORVODDS_CONFIG), /etc/korvonet/korvodds/korvodds.yaml and "
                     "/etc/korvodds/korvodds.yaml\nstarted\n")));
}

// Start-up loads the profile file named by KORVODDS_DEFAULT_PROFILES_FILE.
TEST_F(FactoryStartup, DefaultProfileFileIsLoaded) {
  EXPECT_EXIT(
      {
        {  // the folder goes before the exit
          TempDir dir;
          const std::string profiles =
              dir.write("profiles.xml", "PROFILE:\n  - name: fast\n    datawriter_qos: {history: {depth: 4}}\n");
          setenv("KORVODDS_DEFAULT_PROFILES_FILE", profiles.c_str(), 1);
          start_with(nullptr);
          dds_DataWriterQos qos{};
          const dds_ReturnCode_t rc =
              DomainParticipantFactory_get_datawriter_qos_from_profile(fake_get_instance(), "fast", &qos);
          std::fprintf(stderr, "profile %d depth %d\n", rc, qos.history.depth);
          dds_DataWriterQos_finalize(&qos);
        }
        std::exit(0);
      },
      ExitedWithCode(0), EndsWith("profile 0 depth 4\n"));
}

// The network-change watcher is the factory's one thread: it runs from
// start-up to shutdown, and a second start-up brings it back.
TEST_F(FactoryStartup, ThreadCountReturnsToBaselineAndARestartStartsAgain) {
  EXPECT_EXIT(
      {
        // A first thread makes a sanitizer start its own helper thread, which
        // would otherwise appear to be the library's.
        std::thread([] {}).join();
        const int base = thread_count();
        start_with(kMobility);
        const int started = thread_count() - base;
        fake_shutdown();
        const int stopped = thread_count() - base;
        const bool restarted = fake_get_instance() != nullptr;
        const int again = thread_count() - base;
        fake_shutdown();
        std::fprintf(stderr, "threads %+d %+d %s %+d %+d\n", started, stopped, restarted ? "restarted" : "null", again,
                     thread_count() - base);
        std::exit(0);
      },
      ExitedWithCode(0), EndsWith("threads +1 +0 restarted +1 +0\n"));
}

// Without an explicit shutdown the unload hook tears the library down at
// exit (IMPLICIT_SHUTDOWN is on by default); the sanitizer builds check that
// nothing leaks.
TEST_F(FactoryStartup, ImplicitShutdownAtExit) {
  EXPECT_EXIT(
      {
        start_with(kMobility);
        std::fputs("exiting\n", stderr);
        std::exit(0);
      },
      ExitedWithCode(0), EndsWith("exiting\n"));
}

}  // namespace
}  // namespace korvo::test
