// Factory start-up with and without a configured security plug-in, and
// participant creation asking the loaded plug-in: each case in a child
// process of its own (start-up runs once per process), in a private network
// namespace, with the tests' own libquillet.so found through the run path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dds/dcps/domain/participant_test_support.h"
#include "dds/secure_test_plugin.h"
#include "datawriter.h"
#include "rtps_param_values.h"
#include "rtps_param_walk.h"
#include "rtps_secure.h"
#include "secured_start.h"
#include "security_plugin.h"

namespace korvo::test {
namespace {

// The sockets on the namespace's loopback; a datagram size of our own.
const std::string kBase = loopback_config("verbose", 1048576);

TEST(SecurityParticipant, WithoutSecurityNothingIsLoaded) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = start_with_config(kBase);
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
    dds_DomainParticipantFactory *factory = start_with_config(cat(kBase, kSecurityOn));
    CHILD_CHECK(factory != nullptr);
    CHILD_CHECK(mapped(KORVO_TEST_PLUGIN_DIR "/libquillet.so"));
    SECURITY_PLUGIN_API *table = security_plugin();
    CHILD_CHECK(table != nullptr);
    for (const SecurityPluginSlot &slot : SECURITY_PLUGIN_SLOT_TABLE) {
      CHILD_CHECK(slot_function(table, slot) != nullptr);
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

// The parameters of a record's little-endian inline QoS up to its sentinel,
// as {pid, value}; empty when the list has no sentinel.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> inline_parameters(const Data *record) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> found;
  if (record->sample.inline_qos == nullptr) return found;
  korvo::wire::ParamWalk walk{static_cast<const uint8_t *>(record->sample.inline_qos->memory),
                              record->sample.inline_qos_length, true};
  for (;;) {
    const korvo::wire::ParamStep step = walk.next();
    if (step == korvo::wire::ParamStep::Sentinel) return found;
    if (step != korvo::wire::ParamStep::Parameter) return {};
    found.emplace_back(walk.pid, std::vector<uint8_t>(walk.param + 4, walk.param + 4 + walk.length));
  }
}

// A payload the plug-in protects is kept and sent encrypted behind its
// unchanged encapsulation header, and the inline QoS the plug-in returned
// with it joins the record's own; a refused encryption or a writer without a
// plug-in handle fails the write, logged.
TEST(SecurityParticipant, ProtectedPayloadCarriesThePluginsInlineQos) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = start_with_config(cat(kBase, kSecurityOn));
    CHILD_CHECK(factory != nullptr);
    TestPluginState *plugin = loaded_plugin();
    CHILD_CHECK(plugin != nullptr);
    plugin->protect_payloads = true;
    const std::vector<uint8_t> extra = {0x05, 0x80, 0x04, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};  // PID 0x8005, 4 bytes
    plugin->payload_inline_qos = extra;
    const uint8_t given[12] = {0x01, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03};
    std::memcpy(plugin->guid_prefix, given, 12);
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr && p->rtps.security_handle != nullptr);
    dds_TypeSupport *type = dds_TypeSupport_create("!a{(type=K,member=2)i(name=id,key)i(name=v)");
    CHILD_CHECK(type != nullptr && dds_TypeSupport_register_type(type, p, "K") == dds_RETCODE_OK);
    dds_Topic *topic = dds_DomainParticipant_create_topic(p, "Secret", "K", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    dds_Publisher *publisher = dds_DomainParticipant_create_publisher(p, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(topic != nullptr && publisher != nullptr);
    dds_DataWriterQos qos{};
    dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
    qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;  // the history keeps the record to look at
    dds_DataWriter *writer = dds_Publisher_create_datawriter(publisher, topic, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
    CHILD_CHECK(writer != nullptr);

    struct K {
      int32_t id;
      int32_t v;
    } const sample{3, 0x01020304};
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL) == dds_RETCODE_OK);
    Data *record = nullptr;
    CHILD_CHECK(Buffer_read_by_seq(writer->history, &record, 1, 1, 1) == 1 && record != nullptr);
    const auto *payload = static_cast<const uint8_t *>(Data_get_serialized_data(record));
    const uint64_t size = Data_get_serialized_size(record);
    // Header, then the plug-in's form of the 8-byte body: its length and the masked bytes.
    CHILD_CHECK(payload != nullptr && size == 4 + 4 + 8);
    CHILD_CHECK(payload[0] == 0x00 && payload[1] == 0x01 && payload[2] == 0 && payload[3] == 0);
    uint32_t body = 0;
    std::memcpy(&body, payload + 4, 4);
    CHILD_CHECK(body == 8);
    const uint8_t plain[8] = {3, 0, 0, 0, 4, 3, 2, 1};
    for (int i = 0; i < 8; ++i) CHILD_CHECK(uint8_t(payload[8 + i] ^ 0x5A) == plain[i]);
    const auto params = inline_parameters(record);
    CHILD_CHECK(params.size() == 2);
    CHILD_CHECK(params[0].first == PID_KEY_HASH && params[0].second.size() == 16);
    CHILD_CHECK(params[1].first == 0x8005 && params[1].second == std::vector<uint8_t>(extra.begin() + 4, extra.end()));
    Data_free(record);

    struct Refusal {
      const char *line;
      bool fail_encrypt;
      uint64_t writer_handle;
    } const refusals[] = {{"DataWriter Failed to encrypt a payload", true, 0x1001},
                          {"DataWriter Failed to get DataWriter's security handle", false, 0}};
    for (const Refusal &r : refusals) {
      plugin->fail_encrypt = r.fail_encrypt;
      plugin->writer_handle = r.writer_handle;
      dds_ReturnCode_t ret = dds_RETCODE_OK;
      const std::string log = log_file_of([&] { ret = dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL); });
      CHILD_CHECK(ret == dds_RETCODE_ERROR);
      CHILD_CHECK(log.find(r.line) != std::string::npos);
    }
    plugin->fail_encrypt = false;
    plugin->writer_handle = 0x1001;

    CHILD_CHECK(dds_DomainParticipant_delete_contained_entities(p) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

}  // namespace
}  // namespace korvo::test
