// The secured road end to end, in a private network namespace with the tests'
// own libquillet.so loaded through the configuration: two participants whose
// plug-in protects discovery submessages, user payloads, and (in one case)
// whole messages discover each other, match a RELIABLE keyed topic and pass
// samples that the reader receives whole and in order. Every protected
// submessage and message is opened on the receive side by the plug-in; none
// of them is delivered by an in-process shortcut.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "pcap_capture.h"
#include "secured_start.h"

namespace korvo::test {
namespace {

// A bound on every wait, so that a broken exchange ends the test instead of
// hanging it; nothing here measures time.
constexpr int kWaitSteps = 20000;  // of 1 ms
constexpr int32_t kKeys = 8;

// A sample with two marker words, which the capture must never show plain.
struct Marked {
  int32_t id;
  int32_t v;
  uint32_t m1;
  uint32_t m2;
};
constexpr uint32_t kMarker1 = 0x5EC2E7A1u;
constexpr uint32_t kMarker2 = 0x0B5C0DE5u;
constexpr SecuredTopicSpec kTopic{5,
                                  {0x01, 0x0f, 0x5e, 0xc0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
                                  "!a{(type=Marked,member=4)i(name=id,key)i(name=v)I(name=m1)I(name=m2)",
                                  "Marked",
                                  "Sealed"};

const std::string kConfig = cat(loopback_config("error", 4194304), kSecurityOn);

// The same with the handshake (stateless) and key-exchange (volatile)
// endpoints, which the keyed plug-in needs.
const std::string kKeyedConfig =
    cat(kConfig, builtin_endpoint_set({kPlainBuiltins, kHandshakeBuiltins, kKeyExchangeBuiltins}));

// Start the library with a secured configuration.
dds_DomainParticipantFactory *start_secured(const std::string &config = kConfig) {
  return start_with_config(config);
}

// One participant with the topic registered.
using Side = SecuredSide;

dds_DataWriter *reliable_writer(Side &s) {
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  if (pub == nullptr) return nullptr;
  const dds_Duration_t max_blocking{10, 0};
  return korvo::test::reliable_writer(pub, s.topic, &max_blocking);
}

dds_DataReader *reliable_reader(Side &s) {
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  if (sub == nullptr) return nullptr;
  return korvo::test::reliable_reader(sub, s.topic);
}

bool writer_matched(dds_DataWriter *writer) {
  return publication_matches(writer) == 1;
}

bool reader_matched(dds_DataReader *reader) {
  return subscription_matches(reader) == 1;
}

bool write_all(dds_DataWriter *writer, int32_t count) {
  for (int32_t n = 0; n < count; ++n) {
    const Marked sample{n % kKeys, n / kKeys, kMarker1, kMarker2};
    dds_ReturnCode_t rc;
    int tries = 0;
    while ((rc = dds_DataWriter_write(writer, &sample, 0)) == dds_RETCODE_TIMEOUT && tries++ < 6) {
    }
    if (rc != dds_RETCODE_OK) return false;
  }
  return true;
}

// Takes until `count` valid samples arrived (or the reader stays idle too
// long); false when one came out of order or changed.
bool take_all(dds_DataReader *reader, int32_t count, int32_t *received) {
  dds_DataSeq *data = dds_DataSeq_create(256);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(256);
  std::vector<int32_t> next(kKeys, 0);
  bool intact = true;
  int idle = 0;
  *received = 0;
  while (*received < count && idle < kWaitSteps) {
    const dds_ReturnCode_t rc = dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                                    dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
    if (rc == dds_RETCODE_NO_DATA) {
      ++idle;
      usleep(1000);
      continue;
    }
    if (rc != dds_RETCODE_OK) break;
    idle = 0;
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
      const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      if (!info->valid_data) continue;
      const auto *sample = static_cast<const Marked *>(dds_DataSeq_get(data, i));
      if (sample->id < 0 || sample->id >= kKeys || sample->v != next[sample->id] || sample->m1 != kMarker1 ||
          sample->m2 != kMarker2) {
        intact = false;
      } else {
        next[sample->id] = sample->v + 1;
      }
      ++*received;
    }
    dds_DataReader_return_loan(reader, data, infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  return intact;
}

// Two participants of one process: every protected record between them goes
// over the namespace's loopback and is opened by the receiving participant.
TEST(SecureExchange, ProtectedRecordsAreOpenedOnReceipt) {
  struct Case {
    const char *name;
    bool messages;
  } const cases[] = {{"submessages and payloads", false}, {"whole messages too", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CHILD_OK(run_in_netns([&] {
      dds_DomainParticipantFactory *factory = start_secured();
      CHILD_CHECK(factory != nullptr);
      TestPluginState *plugin = loaded_plugin();
      CHILD_CHECK(plugin != nullptr);
      plugin->protect_submessages = true;
      plugin->protect_payloads = true;
      plugin->protect_messages = c.messages;
      Side a, b;
      CHILD_CHECK(a.open(factory, plugin, kTopic, 1));
      CHILD_CHECK(b.open(factory, plugin, kTopic, 2));
      dds_DataReader *reader = reliable_reader(b);
      dds_DataWriter *writer = reliable_writer(a);
      CHILD_CHECK(reader != nullptr && writer != nullptr);
      CHILD_CHECK(eventually([&] { return writer_matched(writer) && reader_matched(reader); }));
      constexpr int32_t kSamples = 500;
      CHILD_CHECK(write_all(writer, kSamples));
      int32_t received = 0;
      const bool intact = take_all(reader, kSamples, &received);
      std::fprintf(stderr, "received %d of %d\n", received, kSamples);
      CHILD_CHECK(intact);
      CHILD_CHECK(received == kSamples);
      a.close();
      b.close();
      dds_DomainParticipantFactory_shutdown();
      return 0;
    }));
  }
}

// What a peer's protected bytes make on a secured participant: bytes the
// plug-in cannot open, and opened bytes that are not a whole record (a
// length past their end, no record at all, a message that does not parse),
// are logged and dropped; nothing is read past the bytes.
TEST(SecureExchange, OpenedBytesAreBoundsChecked) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = start_secured();
    TestPluginState *plugin = loaded_plugin();
    CHILD_CHECK(factory != nullptr && plugin != nullptr);
    Side side;
    CHILD_CHECK(side.open(factory, plugin, kTopic, 7));
    dds_DomainParticipant *p = side.participant;
    SECURITY_PLUGIN_API *api = security_plugin();
    CHILD_CHECK(api != nullptr);
    void *handle = p->rtps.security_handle;

    // The plug-in's protected form of `plain`, as a submessage or (with the
    // 20-byte header in front) as a message.
    auto wrap = [&](const std::vector<uint8_t> &plain, bool message) {
      std::vector<uint8_t> out(plain.size() + 128);
      uint32_t length = 0;
      const bool ok = message ? api->encrypt_message(handle, plain.data(), uint32_t(plain.size()), out.data(),
                                                     uint32_t(out.size()), &length)
                              : api->encrypt_datawriter_submessage(handle, 0x1001, plain.data(), uint32_t(plain.size()),
                                                                   out.data(), uint32_t(out.size()), &length);
      out.resize(ok ? length : 0);
      return out;
    };
    const std::vector<uint8_t> header = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x11, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    auto with_header = [&](std::vector<uint8_t> body) {
      body.insert(body.begin(), header.begin(), header.end());
      return body;
    };
    // A DATA whose length runs 200 bytes past the 20 it has.
    const std::vector<uint8_t> overrun = {0x15, 0x01, 0xdc, 0x00, 0, 0, 0x10, 0, 0, 0, 0, 0,
                                          0,    0,    0,    0,    0, 0, 0,    0, 0, 0, 0, 0};
    const std::vector<uint8_t> only_time = {0x09, 0x01, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> junk(64, 0xEE);
    junk[0] = 0x31;

    struct Case {
      const char *name;
      std::vector<uint8_t> secured;
      bool message;
      const char *line;
    } const cases[] = {
        {"bytes the plug-in cannot open", junk, false, "Participant Failed to decrypt encrypted submessage from"},
        {"a record past its end", wrap(overrun, false), false,
         "Participant Failed to decrypt encrypted submessage; invalid submessage"},
        {"no record at all", wrap(only_time, false), false,
         "Participant Failed to decrypt encrypted submessage; invalid submessage"},
        {"a message the plug-in cannot open", with_header(junk), true, "Participant Failed to decrypt a message"},
        {"a message that does not parse", wrap(with_header(overrun), true), true, "Cannot parse"},
    };
    for (const Case &c : cases) {
      CHILD_CHECK(!c.secured.empty());
      Data *record = Data_alloc();
      CHILD_CHECK(record != nullptr);
      record->kind = c.message ? RTPS_KIND_SRTPS_PREFIX : RTPS_KIND_SEC_PREFIX;
      std::memset(record->source_prefix, 9, sizeof record->source_prefix);
      record->secure.secure_bytes = static_cast<uint8_t *>(std::malloc(c.secured.size()));
      CHILD_CHECK(record->secure.secure_bytes != nullptr);
      std::memcpy(record->secure.secure_bytes, c.secured.data(), c.secured.size());
      record->secure.secure_length = uint32_t(c.secured.size());
      const std::string log = log_file_of([&] {
        if (c.message)
          DomainParticipant_on_encoded_rtps_message(p, record);
        else
          DomainParticipant_on_encoded_submessage(p, record);
      });
      Data_free(record);
      if (log.find(c.line) == std::string::npos) {
        std::fprintf(stderr, "%s: no \"%s\" in\n%s\n", c.name, c.line, log.c_str());
        return 1;
      }
    }
    side.close();
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// ---- Two processes ------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int32_t kBurst = 2000;  // the sanitizers make each sample several times dearer
#else
constexpr int32_t kBurst = 10000;
#endif

// The subscriber tells the publisher that its reader matched ('r') and that
// it took every sample ('a'), after which the publisher may go.
ChildSignal ready;

constexpr const char *kSecret = "quillet test secret";

// One secured participant of its own process, with the keyed plug-in for
// `secret` protecting submessages and payloads.
bool open_secured(Side &side, uint8_t id, const char *secret) {
  dds_DomainParticipantFactory *factory = start_secured(kKeyedConfig);
  TestPluginState *plugin = loaded_plugin();
  if (factory == nullptr || plugin == nullptr) return false;
  plugin->secret = secret;
  plugin->protect_submessages = true;
  plugin->protect_payloads = true;
  return side.open(factory, plugin, kTopic, id);
}

int publisher_process() {
  Side side;
  CHILD_CHECK(open_secured(side, 1, kSecret));
  dds_DataWriter *writer = reliable_writer(side);
  CHILD_CHECK(writer != nullptr);
  CHILD_CHECK(eventually([&] { return writer_matched(writer); }));
  CHILD_CHECK(ready.heard('r'));
  CHILD_CHECK(write_all(writer, kBurst));
  const dds_Duration_t wait{120, 0};
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &wait) == dds_RETCODE_OK);
  CHILD_CHECK(ready.heard('a'));
  side.close();
  dds_DomainParticipantFactory_shutdown();
  return 0;
}

int subscriber_process() {
  Side side;
  CHILD_CHECK(open_secured(side, 2, kSecret));
  dds_DataReader *reader = reliable_reader(side);
  CHILD_CHECK(reader != nullptr);
  CHILD_CHECK(eventually([&] { return reader_matched(reader); }));
  CHILD_CHECK(ready.tell('r'));
  int32_t received = 0;
  const bool intact = take_all(reader, kBurst, &received);
  std::fprintf(stderr, "received %d of %d\n", received, kBurst);
  CHILD_CHECK(intact);
  CHILD_CHECK(received == kBurst);
  // The intruder's writer, on the same topic all along, never matched.
  dds_SubscriptionMatchedStatus matched{};
  dds_DataReader_get_subscription_matched_status(reader, &matched);
  CHILD_CHECK(matched.total_count == 1 && matched.current_count == 1);
  CHILD_CHECK(ready.tell('a'));
  side.close();
  dds_DomainParticipantFactory_shutdown();
  return 0;
}

// A participant without the secret: its handshake fails, so its writer on
// the same topic (announced through plain SEDP) must never reach the reader;
// its samples would break the reader's order check.
int intruder_process() {
  Side side;
  CHILD_CHECK(open_secured(side, 3, "not the secret"));
  dds_DataWriter *writer = reliable_writer(side);
  CHILD_CHECK(writer != nullptr);
  const Marked sample{0, -1000, kMarker1, kMarker2};
  for (;;) {
    (void)dds_DataWriter_write(writer, &sample, 0);
    usleep(10000);
  }
}

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two processes that share the test secret authenticate each other, trade
// their keys over the volatile endpoints and pass a RELIABLE burst whose
// every submessage and payload is protected: the reader gets each sample
// whole and in order, and the capture of the namespace's loopback holds the
// plug-in's SEC_PREFIX framing and never the samples' plain bytes. A third
// process without the secret is never matched.
TEST(SecureExchange, TwoProcessesPassAProtectedBurst) {
  const std::string capture = cat("/tmp/korvo-secure-exchange-", std::to_string(getpid()), ".pcapng");
  const int rc = run_in_netns([&]() -> int {
    if (!ready.open()) return 1;
    const pid_t dumper = start_capture(capture);
    const pid_t intruder = fork_into(intruder_process);
    const pid_t subscriber = fork_into(subscriber_process);
    const pid_t publisher = fork_into(publisher_process);
    const int sub_rc = exit_code(subscriber);
    if (sub_rc != 0) kill(publisher, SIGTERM);
    const int pub_rc = exit_code(publisher);
    kill(intruder, SIGTERM);
    (void)exit_code(intruder);
    stop_capture(dumper, capture);
    if (sub_rc != 0 || pub_rc != 0) std::fprintf(stderr, "subscriber exit %d, publisher exit %d\n", sub_rc, pub_rc);
    return sub_rc != 0 ? 1 : pub_rc != 0 ? 2 : 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
  const std::string bytes = file_bytes(capture);
  std::remove(capture.c_str());
  if (bytes.empty()) GTEST_SKIP() << "no capture (dumpcap missing)";
  uint8_t plain[8];
  std::memcpy(plain, &kMarker1, 4);
  std::memcpy(plain + 4, &kMarker2, 4);
  EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char *>(plain), 8)), std::string::npos)
      << "a sample's plain bytes are on the wire";
  // The plug-in's SEC_PREFIX: kind 0x31, flags, length 8, then its tag.
  EXPECT_NE(bytes.find(std::string("\x31\x01\x08\x00KQST", 8)), std::string::npos) << "no protected submessage";
  // The handshake and the tokens went over the wire too.
  EXPECT_NE(bytes.find("QHS2"), std::string::npos) << "no handshake";
  EXPECT_NE(bytes.find("QCT1"), std::string::npos) << "no crypto token";
}

}  // namespace
}  // namespace korvo::test
