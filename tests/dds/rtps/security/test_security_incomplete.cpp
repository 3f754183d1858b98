// A plug-in library that lacks one entry point: loading fails, nothing is
// initialized nor finalized, and factory start-up ends the process. This program
// finds the incomplete libquillet.so through its run path.
#include <dlfcn.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <memory>

#include <korvodds/factory.h>

#include "config.h"
#include "dds/secure_test_plugin.h"
#include "rtps_secure.h"
#include "security_plugin.h"
#include "security_test_support.h"

namespace korvo::test {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

TEST(SecurityIncompletePlugin, LoadingFailsWithoutInitializingOrFinalizing) {
  auto config = std::make_unique<ConfigSecurity>();
  config->enable = 1;
  EXPECT_FALSE(SecurityPlugin_load(*config));
  EXPECT_FALSE(SecurityPlugin_loaded());
  EXPECT_EQ(security_plugin(), nullptr);
  // The library stays mapped (it is never unloaded from the process); its
  // state shows it was neither initialized nor finalized.
  void *library = dlopen(SECURITY_PLUGIN_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(dlsym(library, "dds_sec_PluginManager_is_discovered_datawriter_liveliness_protected"), nullptr);
  dlclose(library);
  TestPluginState *state = loaded_plugin();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->finalize_calls, 0);
  EXPECT_EQ(state->initialize_v2_calls, 0);
}

TEST(SecurityIncompletePlugin, FactoryStartupEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ConfigFile config(cat("LOGGING:\n  type: stdio\n  level: verbose\n", kSecurityOn));
  ASSERT_TRUE(config.ok());
  EXPECT_EXIT(
      {
        setenv("KORVODDS_CONFIG", config.path(), 1);
        (void)dds_DomainParticipantFactory_get_instance();
        std::exit(0);
      },
      ExitedWithCode(1), HasSubstr("Security Failed to load SecurityPlugin: cannot get symbol"));
}

}  // namespace
}  // namespace korvo::test
