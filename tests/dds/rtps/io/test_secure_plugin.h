// The tests' security plug-in (tests/dds/secure_test_plugin.h) installed by
// hand for the lifetime of one object, whose fields are the plug-in's answers
// and observations.
#pragma once

#include "dds/secure_test_plugin.h"
#include "rtps_secure.h"

namespace korvo::test {

struct TestPlugin : TestPluginState {
  SECURITY_PLUGIN_API api{};

  TestPlugin();
  ~TestPlugin();  // uninstalls
  TestPlugin(const TestPlugin &) = delete;
  TestPlugin &operator=(const TestPlugin &) = delete;
};

}  // namespace korvo::test
