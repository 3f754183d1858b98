/*
 * Construction fills the table before installing it; destruction uninstalls it before detaching
 * the state.
 */
#include "test_secure_plugin.h"

namespace korvo::test {

TestPlugin::TestPlugin() {
  test_plugin_use_state(this);
  test_plugin_fill(&api);
  security_plugin_install(&api);
}

TestPlugin::~TestPlugin() {
  security_plugin_install(nullptr);
  test_plugin_use_state(nullptr);
}

}  // namespace korvo::test
