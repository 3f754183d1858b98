// A plug-in library that lacks one entry point: loading fails, what was
// resolved is finalized, and factory start-up ends the process. This program
// finds the incomplete libquillet.so through its run path.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <korvodds/factory.h>

#include "config.h"
#include "dds/secure_test_plugin.h"
#include "rtps_secure.h"
#include "security_plugin.h"

namespace korvo::test {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

TEST(SecurityIncompletePlugin, LoadingFailsAndFinalizesWhatWasResolved) {
  auto config = std::make_unique<ConfigSecurity>();
  config->enable = 1;
  EXPECT_FALSE(SecurityPlugin_load(*config));
  EXPECT_FALSE(SecurityPlugin_loaded());
  EXPECT_EQ(security_plugin(), nullptr);
  // The library stays mapped (it is never unloaded from the process); its
  // state shows it was finalized and never initialized.
  void *library = dlopen(SECURITY_PLUGIN_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(dlsym(library, "dds_sec_PluginManager_is_discovered_datawriter_liveliness_protected"), nullptr);
  auto get = reinterpret_cast<TestPluginState *(*)()>(dlsym(library, "korvo_test_plugin_state"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get()->finalize_calls, 1);
  EXPECT_EQ(get()->initialize_v2_calls, 0);
  dlclose(library);
}

TEST(SecurityIncompletePlugin, FactoryStartupEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char path[] = "/tmp/korvo-security-config-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "LOGGING:\n  type: stdio\n  level: verbose\nSECURITY:\n  enable: true\n";
  EXPECT_EXIT(
      {
        setenv("KORVODDS_CONFIG", path, 1);
        (void)dds_DomainParticipantFactory_get_instance();
        std::exit(0);
      },
      ExitedWithCode(1), HasSubstr("Security Failed to load SecurityPlugin: cannot get symbol"));
  std::remove(path);
}

}  // namespace
}  // namespace korvo::test
