// The tests' security plug-in, endpoint side: admission of local writers and
// readers, the connectability of discovered ones and their removal.
#include "secure_test_plugin_endpoints.h"

#include <cstring>
#include <memory>

#include "quillet_handshake.h"
#include "secure_test_plugin.h"

// Answers questions about endpoints from one static state object, whose knobs a test sets and
// whose counters it reads back. A local writer or reader must first pass the permissions, and only
// then gets the answer the test chose. A discovered one is counted, then refused if its knob is
// set, then given a handle: through quillet when that owns the participant's handle, otherwise
// straight from the state in secure_test_plugin.h. Knobs and counters are atomics, while the
// permission lists share one mutex.
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace korvo::test {

namespace {
TestPluginEndpoints g_endpoints;
}  // namespace

TestPluginEndpoints *test_plugin_endpoints() {
  return &g_endpoints;
}

namespace {

bool listed(const std::vector<std::string> &list, const std::string &value) {
  for (const std::string &entry : list)
    if (entry == value) return true;
  return false;
}

}  // namespace

bool test_plugin_permits(void *endpoint, bool writer) {
  std::lock_guard<std::mutex> lock(g_endpoints.permissions_mutex);
  // With no permissions set the core services are not needed, so this also passes while `core` is
  // still null.
  if (!g_endpoints.permissions_set) return true;
  const PMD_API *core = test_plugin_state()->core;
  if (core == nullptr) return false;
  // 151 KB: not for the stack of the caller's thread.
  auto qos = std::make_unique<PMD_EndpointQos>();
  // Zeroed so that both counts read as 0 wherever the getter writes nothing.
  std::memset(qos.get(), 0, sizeof *qos);
  (writer ? core->DataWriter_get_qos : core->DataReader_get_qos)(endpoint, qos.get());
  // An endpoint without partitions passes this loop, and one without tags passes the next.
  for (uint16_t i = 0; i < qos->partition_count && i < 16; ++i)
    if (!listed(g_endpoints.permitted_partitions, std::string(qos->partitions[i].name, qos->partitions[i].length)))
      return false;
  for (uint16_t i = 0; i < qos->data_tag_count && i < 16; ++i) {
    const auto &tag = qos->data_tags[i];
    // A tag named "a" with value "b" is looked up as "a=b"; strnlen stops at the array's end if
    // there is no terminator.
    const std::string text = std::string(tag.name, strnlen(tag.name, sizeof tag.name)) + "=" +
                             std::string(tag.value, strnlen(tag.value, sizeof tag.value));
    if (!listed(g_endpoints.permitted_tags, text)) return false;
  }
  return true;
}

bool test_plugin_decrypt_fails() {
  // The increment returns this call's own number, so with fail_decrypt_call at 2 only the second
  // call matches, and 0 matches none because counting starts at 1.
  const int call = ++g_endpoints.decrypt_calls;
  return call == g_endpoints.fail_decrypt_call.load();
}

}  // namespace korvo::test

namespace quillet = korvo::test::quillet;
using korvo::test::g_endpoints;

PLUGIN_EXPORT korvo::test::TestPluginEndpoints *korvo_test_plugin_endpoints() {
  return korvo::test::test_plugin_endpoints();
}

PLUGIN_EXPORT int32_t dds_sec_PluginManager_is_datawriter_creatable(void *, void *, void *writer, const char *) {
  if (!korvo::test::test_plugin_permits(writer, true)) return 2;
  return g_endpoints.writer_creatable.load();
}

// A reader of the topic a test names for secure discovery is announced
// through the secure subscriptions writer (0); others as the knob says.
PLUGIN_EXPORT int32_t dds_sec_PluginManager_is_datareader_creatable(void *, void *, void *reader, const char *topic) {
  if (!korvo::test::test_plugin_permits(reader, false)) return 2;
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
  // The keyed lookup only decides yes or no here; the handle returned is still the reader handle
  // from the state.
  if (quillet::owns(handle)) return quillet::remote_writer_handle(handle, remote) != 0 ? reader : 0;
  return reader;
}

PLUGIN_EXPORT void dds_sec_PluginManager_remove_datareader(void *, void *reader) {
  // Stored before the count rises, so a test that sees the new count finds the pointer already
  // there.
  g_endpoints.last_removed_reader.store(reader);
  ++g_endpoints.readers_removed;
}

PLUGIN_EXPORT void dds_sec_PluginManager_remove_datawriter(void *, void *writer) {
  g_endpoints.last_removed_writer.store(writer);
  ++g_endpoints.writers_removed;
}
