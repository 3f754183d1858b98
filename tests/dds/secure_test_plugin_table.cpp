// The tests' plug-in as a table, for programs that install it by hand instead
// of loading the library.
#include <type_traits>

#include "secure_test_plugin.h"

#define KORVO_TEST_DECLARE_SLOT(name) \
  extern "C" std::remove_pointer_t<decltype(SECURITY_PLUGIN_API::name)> dds_sec_PluginManager_##name;
SECURITY_PLUGIN_SLOTS(KORVO_TEST_DECLARE_SLOT)
#undef KORVO_TEST_DECLARE_SLOT

namespace korvo::test {

void test_plugin_fill(SECURITY_PLUGIN_API *api) {
#define KORVO_TEST_FILL_SLOT(name) api->name = dds_sec_PluginManager_##name;
  SECURITY_PLUGIN_SLOTS(KORVO_TEST_FILL_SLOT)
#undef KORVO_TEST_FILL_SLOT
}

}  // namespace korvo::test
