// Factory start-up with and without a configured security plug-in, and
// participant creation asking the loaded plug-in: each case in a child
// process of its own (start-up runs once per process), in a private network
// namespace, with the tests' own libquillet.so found through the run path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "dds/dcps/domain/participant_test_support.h"
#include "dds/secure_test_plugin.h"
#include "rtps_secure.h"
#include "security_plugin.h"

namespace korvo::test {
namespace {

bool mapped(const char *fragment) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

// Start the library with `yaml` as its configuration file.
dds_DomainParticipantFactory *start_with(const char *yaml) {
  // The participant installs itself into the factory from its own object
  // file: a call into it keeps that file in this program.
  (void)DomainParticipant_is_enabled(nullptr);
  char path[] = "/tmp/korvo-security-config-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  close(fd);
  std::ofstream(path) << yaml;
  setenv("KORVODDS_CONFIG", path, 1);
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  std::remove(path);
  return factory;
}

// The sockets on the namespace's loopback; a datagram size of our own.
constexpr const char *kBase =
    "LOGGING: {type: stdout, level: verbose}\nWIRE:\n  interface: 127.0.0.1\n  rtps: {sndbuf: 1048576, rcvbuf: "
    "1048576}\n  enable_loopback: false\n"
    "DATA:\n  mtu: 1400\n";

TestPluginState *loaded_plugin() {
  void *library = dlopen(SECURITY_PLUGIN_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto get = reinterpret_cast<TestPluginState *(*)()>(dlsym(library, "korvo_test_plugin_state"));
  dlclose(library);
  return get != nullptr ? get() : nullptr;
}

TEST(SecurityParticipant, WithoutSecurityNothingIsLoaded) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = start_with(kBase);
    CHILD_CHECK(factory != nullptr);
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    CHILD_CHECK(p->rtps.security_handle == nullptr);
    CHILD_CHECK(p->rtps.datagram_size == 1400);
    CHILD_CHECK(security_plugin() == nullptr);
    CHILD_CHECK(!mapped("libquillet"));
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// Start-up opens the library and fills every slot; each participant asks the
// plug-in: admitted, it takes the plug-in's GUID prefix and leaves room for
// the message protection; denied (or given no handle), creation fails with
// the refusal logged. Deleting the participant tells the plug-in, and factory
// shutdown finalizes it.
TEST(SecurityParticipant, PluginAdmitsOrRefusesEachParticipant) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = start_with(cat(kBase, "SECURITY:\n  enable: true\n").c_str());
    CHILD_CHECK(factory != nullptr);
    CHILD_CHECK(mapped(KORVO_TEST_PLUGIN_DIR "/libquillet.so"));
    SECURITY_PLUGIN_API *table = security_plugin();
    CHILD_CHECK(table != nullptr);
    for (const SecurityPluginSlot &slot : SECURITY_PLUGIN_SLOT_TABLE) {
      void *held = nullptr;
      std::memcpy(&held, reinterpret_cast<const unsigned char *>(table) + slot.offset, sizeof held);
      CHILD_CHECK(held != nullptr);
    }
    TestPluginState *plugin = loaded_plugin();
    CHILD_CHECK(plugin != nullptr);
    CHILD_CHECK(plugin->initialize_v2_calls == 1);

    const uint8_t given[12] = {0x01, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
    std::memcpy(plugin->guid_prefix, given, 12);
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    CHILD_CHECK(p->rtps.security_handle != nullptr);
    CHILD_CHECK(std::memcmp(p->rtps.guid_prefix, given, 12) == 0);
    CHILD_CHECK(p->rtps.datagram_size == 1400 - 76);
    CHILD_CHECK(plugin->created.size() == 1 && plugin->created[0] == p);

    for (bool deny : {true, false}) {
      plugin->deny_participant = deny;
      plugin->no_participant_handle = !deny;
      dds_DomainParticipant *refused = nullptr;
      const std::string log = log_file_of([&] { refused = create_on_loopback(factory, 0); });
      CHILD_CHECK(refused == nullptr);
      CHILD_CHECK(log.find("Participant Cannot create Participant: not permitted by quillet[0]") != std::string::npos);
    }
    // A refused participant is torn down with the plug-in told of it too.
    CHILD_CHECK(plugin->created.size() == 3);
    CHILD_CHECK(plugin->destroyed == 1);

    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    CHILD_CHECK(std::count(plugin->removed.begin(), plugin->removed.end(), static_cast<void *>(p)) == 1);
    CHILD_CHECK(plugin->destroyed == 2);
    dds_DomainParticipantFactory_shutdown();
    CHILD_CHECK(plugin->finalize_calls == 1);
    CHILD_CHECK(security_plugin() == nullptr);
    return 0;
  }));
}

}  // namespace
}  // namespace korvo::test
