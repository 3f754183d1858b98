// The tests' security plug-in, endpoint side: admission of local writers and
// readers, the connectability of discovered ones and their removal.
#include "secure_test_plugin_endpoints.h"

#include "quillet_handshake.h"
#include "secure_test_plugin.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace korvo::test {

namespace {
TestPluginEndpoints g_endpoints;
}  // namespace

TestPluginEndpoints *test_plugin_endpoints() {
  return &g_endpoints;
}

bool test_plugin_decrypt_fails() {
  const int call = ++g_endpoints.decrypt_calls;
  return call == g_endpoints.fail_decrypt_call.load();
}

}  // namespace korvo::test

namespace quillet = korvo::test::quillet;
using korvo::test::g_endpoints;

PLUGIN_EXPORT korvo::test::TestPluginEndpoints *korvo_test_plugin_endpoints() {
  return korvo::test::test_plugin_endpoints();
}

PLUGIN_EXPORT int32_t dds_sec_PluginManager_is_datawriter_creatable(void *, void *, void *, const char *) {
  return g_endpoints.writer_creatable.load();
}

// A reader of the topic a test names for secure discovery is announced
// through the secure subscriptions writer (0); others as the knob says.
PLUGIN_EXPORT int32_t dds_sec_PluginManager_is_datareader_creatable(void *, void *, void *, const char *topic) {
  const std::string &secured = korvo::test::test_plugin_state()->secure_discovery_topic;
  if (!secured.empty() && topic != nullptr && secured == topic) return 0;
  return g_endpoints.reader_creatable.load();
}

PLUGIN_EXPORT uint64_t dds_sec_PluginManager_is_discovered_publication_connectable(
    void *handle, const uint8_t *remote, void *, const EndpointSecurityDescription *) {
  ++g_endpoints.publication_checks;
  if (g_endpoints.refuse_publications.load()) return 0;
  if (quillet::owns(handle)) return quillet::remote_writer_handle(handle, remote);
  return korvo::test::test_plugin_state()->writer_handle;
}

PLUGIN_EXPORT uint64_t dds_sec_PluginManager_is_discovered_subscription_connectable(
    void *handle, const uint8_t *remote, void *, const EndpointSecurityDescription *) {
  ++g_endpoints.subscription_checks;
  if (g_endpoints.refuse_subscriptions.load()) return 0;
  const uint64_t reader = korvo::test::test_plugin_state()->reader_handle;
  if (quillet::owns(handle)) return quillet::remote_writer_handle(handle, remote) != 0 ? reader : 0;
  return reader;
}

PLUGIN_EXPORT void dds_sec_PluginManager_remove_datareader(void *, void *reader) {
  g_endpoints.last_removed_reader.store(reader);
  ++g_endpoints.readers_removed;
}

PLUGIN_EXPORT void dds_sec_PluginManager_remove_datawriter(void *, void *writer) {
  g_endpoints.last_removed_writer.store(writer);
  ++g_endpoints.writers_removed;
}
