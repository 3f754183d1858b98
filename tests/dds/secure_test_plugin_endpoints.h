// The tests' security plug-in, endpoint side: its answers when a local writer
// or reader is created, when a discovered one asks to connect, and when a
// protected payload is opened, with a record of what it was asked. Built
// beside secure_test_plugin.cpp wherever that is; the shared library exports
// `korvo_test_plugin_endpoints` to reach this state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace korvo::test {

struct TestPluginEndpoints {
  // What is_datawriter_creatable and is_datareader_creatable answer: 2
  // refuses, 0 asks for secure discovery, anything else plain discovery.
  std::atomic<int32_t> writer_creatable{1};
  std::atomic<int32_t> reader_creatable{1};
  // The permissions, when `permissions_set`: a local writer or reader is
  // refused (2) unless each of its partitions and data tags ("name=value")
  // is listed here. Read through the core services' QoS getters, as a real
  // plug-in reads them. Guarded by permissions_mutex.
  std::mutex permissions_mutex;
  bool permissions_set = false;
  std::vector<std::string> permitted_partitions;
  std::vector<std::string> permitted_tags;
  // The connectability checks refuse (answer 0) while these are set.
  std::atomic<bool> refuse_publications{false};
  std::atomic<bool> refuse_subscriptions{false};
  // decrypt_serialized_payload fails its call of this number (from 1); 0:
  // none fails.
  std::atomic<int> fail_decrypt_call{0};
  // What it saw.
  std::atomic<int> publication_checks{0};
  std::atomic<int> subscription_checks{0};
  std::atomic<int> decrypt_calls{0};
  std::atomic<int> writers_removed{0};
  std::atomic<int> readers_removed{0};
  std::atomic<void *> last_removed_writer{nullptr};
  std::atomic<void *> last_removed_reader{nullptr};
};

// The state the endpoint functions answer from (never null).
TestPluginEndpoints *test_plugin_endpoints();
// Whether the local writer (reader) fits the permissions (see above).
bool test_plugin_permits(void *endpoint, bool writer);
// True when this decrypt call is the one told to fail; counts the call.
bool test_plugin_decrypt_fails();

}  // namespace korvo::test

extern "C" korvo::test::TestPluginEndpoints *korvo_test_plugin_endpoints();
