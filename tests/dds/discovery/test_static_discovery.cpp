// Static discovery with the library configured for it, each case in a child
// process of its own (the configuration is read once per process): the
// entity ids of bound participants' endpoints, the announced-hash checks, the
// SEDP records HYBRID mode builds for a remote's description, and two
// processes in a private network namespace that exchange samples from one
// description in ONLY and HYBRID mode with no SEDP record of a described
// endpoint on the wire (HYBRID: but its deletion).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "buffer.h"
#include "child_process.h"
#include "config.h"
#include "config_static.h"
#include "datareader.h"
#include "datawriter.h"
#include "pcap_capture.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "dds/core/config/config_test_support.h"
#include "netns_child.h"
#include "participant.h"
#include "remote_participant.h"
#include "static_discovery.h"
#include "str_cat.h"

namespace {

using korvo::test::cat;
using korvo::test::ChildSignal;
using korvo::test::exit_code;
using korvo::test::fork_into;
using korvo::test::start_capture;
using korvo::test::stop_capture;
using korvo::test::TempDir;

const char *kKeyedMeta = "!a{(type=Keyed,member=2)i(name=id,key)i(name=v)";
const char *kPlainMeta = "!a{(type=Plain,member=1)i(name=v)";

std::string topics() {
  return cat("      topics:\n        - {topic_name: A, type_name: Keyed, metastring: \"", kKeyedMeta,
             "\"}\n        - {topic_name: B, type_name: Plain, metastring: \"", kPlainMeta, "\"}\n");
}

// ---- With the library configured for static discovery (in a child) ---------------

constexpr dds_DomainId_t kDomain = 5;
constexpr int kWaitSteps = 20000;  // of 1 ms: a bound on every wait, no measure

// "A missing" sorts before "B" and names no described topic: it keeps key 1.
std::string numbering_description() {
  return cat("  participants:\n    - id: node.*\n", topics(),
             "      datawriters:\n        - {topic_name: A, type_name: Keyed}\n"
             "        - {topic_name: B, type_name: Plain}\n"
             "      datareaders:\n        - {topic_name: B, type_name: Plain}\n"
             "    - id: node1\n",
             topics(),
             "      datawriters:\n        - {topic_name: A missing, type_name: Keyed}\n"
             "        - {topic_name: B, type_name: Plain}\n"
             "      datareaders:\n        - {topic_name: A, type_name: Keyed}\n");
}

// Writes the main configuration naming the description; the path to set
// KORVODDS_CONFIG to.
std::string configure(const TempDir &dir, const std::string &mode, const std::string &description) {
  const std::string sd = dir.write("sd.yaml", "STATIC_DISCOVERY:\n" + description);
  return dir.write("korvodds.yaml", cat("DATA: {shmem_size: 0}\nSTATIC_DISCOVERY:\n  type: ", mode,
                                        "\n  qos_load_kind: ALL\n  path: ", sd, "\n"));
}

dds_DomainParticipant *create_bound(dds_DomainParticipantFactory *factory, const char *id) {
  dds_StringProperty props[3] = {
      {"rtps.interface.ip", "127.0.0.1"}, {PARTICIPANT_PROP_STATIC_DISCOVERY_ID, id}, {nullptr, nullptr}};
  return dds_DomainParticipantFactory_create_participant_w_props(factory, kDomain, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                 nullptr, 0, props);
}

struct Types {
  dds_TypeSupport *keyed = dds_TypeSupport_create(kKeyedMeta);
  dds_TypeSupport *plain = dds_TypeSupport_create(kPlainMeta);
  ~Types() {
    dds_TypeSupport_delete(keyed);
    dds_TypeSupport_delete(plain);
  }
  bool register_in(dds_DomainParticipant *p) const {
    return dds_TypeSupport_register_type(keyed, p, "Keyed") == dds_RETCODE_OK &&
           dds_TypeSupport_register_type(plain, p, "Plain") == dds_RETCODE_OK;
  }
};

dds_DataWriter *default_writer(dds_DomainParticipant *p, dds_Topic *topic) {
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(p, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  if (pub == nullptr) return nullptr;
  dds_DataWriterQos qos{};
  dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&qos);
  dds_DataWriter *w = dds_Publisher_create_datawriter(pub, topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  return w;
}

dds_DataReader *default_reader(dds_DomainParticipant *p, dds_Topic *topic) {
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  if (sub == nullptr) return nullptr;
  dds_DataReaderQos qos{};
  dds_DomainParticipantFactory_get_factory_default_datareader_qos(&qos);
  dds_DataReader *r =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  return r;
}

TEST(StaticDiscoveryBound, DescribedEndpointsTakeTheirPositionsIds) {
  const int rc = korvo::test::run_in_netns([]() -> int {
    TempDir dir;
    setenv("KORVODDS_CONFIG", configure(dir, "ONLY", numbering_description()).c_str(), 1);
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    CHILD_CHECK(factory != nullptr);
    Types types;

    // "node2" binds to "node.*": W = 2 (A keyed, B keyless), R = 1 (B).
    dds_DomainParticipant *p = create_bound(factory, "node2");
    CHILD_CHECK(p != nullptr && types.register_in(p));
    CHILD_CHECK(p->static_discovery == KORVODDS_CONFIG->static_discovery.participants->array[0]);
    dds_Topic *a = dds_DomainParticipant_create_topic(p, "A", "Keyed", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    dds_Topic *b = dds_DomainParticipant_create_topic(p, "B", "Plain", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(a != nullptr && b != nullptr);
    dds_DataWriter *wb = default_writer(p, b);
    dds_DataWriter *wa = default_writer(p, a);
    dds_DataReader *rb = default_reader(p, b);
    CHILD_CHECK(wa != nullptr && wb != nullptr && rb != nullptr);
    CHILD_CHECK(wa->entity_id == 0x00000102u && wa->static_entry != nullptr);
    CHILD_CHECK(wb->entity_id == 0x00000203u && wb->static_entry != nullptr);
    CHILD_CHECK(rb->entity_id == 0x00000304u && rb->static_bound == 1);
    // A second writer of A is not described: an automatic id above the
    // reserved keys, announced as usual.
    dds_DataWriter *extra = default_writer(p, a);
    CHILD_CHECK(extra != nullptr && extra->static_entry == nullptr && (extra->entity_id >> 8) > 3);

    // "node1" binds to the first match ("node.*"), not to "node1".
    dds_DomainParticipant *q = create_bound(factory, "node1");
    CHILD_CHECK(q != nullptr && q->static_discovery == KORVODDS_CONFIG->static_discovery.participants->array[0]);
    // An unknown id leaves the participant unbound.
    dds_DomainParticipant *u = create_bound(factory, "elsewhere");
    CHILD_CHECK(u != nullptr && u->static_discovery == nullptr);
    // The application sees the binding through its handle.
    CHILD_CHECK(dds_DomainParticipant_get_static_discovery_handle(q) == q->static_discovery);
    CHILD_CHECK(dds_DomainParticipant_get_static_discovery_handle(u) == nullptr);
    CHILD_CHECK(dds_DomainParticipant_get_static_discovery_handle(nullptr) == nullptr);

    // An all-zero announced hash never matches, not even an all-zero own one.
    uint8_t zero[16] = {};
    CHILD_CHECK(dds_StaticDiscovery_find_info(KORVODDS_CONFIG->static_discovery.hash, "node7") ==
                KORVODDS_CONFIG->static_discovery.participants->array[0]);
    uint8_t other[16];
    std::memcpy(other, KORVODDS_CONFIG->static_discovery.hash, 16);
    other[0] ^= 1;
    CHILD_CHECK(dds_StaticDiscovery_find_info(other, "node7") == nullptr);
    std::memset(KORVODDS_CONFIG->static_discovery.hash, 0, 16);
    CHILD_CHECK(dds_StaticDiscovery_find_info(zero, "node7") == nullptr);
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

TEST(StaticDiscoveryBound, MissingTopicKeepsItsKey) {
  const int rc = korvo::test::run_in_netns([]() -> int {
    TempDir dir;
    // Only the entry "node1" here: the writer of "A missing" holds key 1.
    const std::string description = cat("  participants:\n    - id: node1\n", topics(),
                                        "      datawriters:\n        - {topic_name: A missing, type_name: Keyed}\n"
                                        "        - {topic_name: B, type_name: Plain}\n"
                                        "      datareaders:\n        - {topic_name: A, type_name: Keyed}\n");
    setenv("KORVODDS_CONFIG", configure(dir, "ONLY", description).c_str(), 1);
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    CHILD_CHECK(factory != nullptr);
    Types types;
    dds_DomainParticipant *p = create_bound(factory, "node1");
    CHILD_CHECK(p != nullptr && types.register_in(p) && p->static_discovery != nullptr);
    dds_Topic *a = dds_DomainParticipant_create_topic(p, "A", "Keyed", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    dds_Topic *b = dds_DomainParticipant_create_topic(p, "B", "Plain", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(a != nullptr && b != nullptr);
    dds_DataWriter *wb = default_writer(p, b);
    dds_DataReader *ra = default_reader(p, a);
    CHILD_CHECK(wb != nullptr && ra != nullptr);
    CHILD_CHECK(wb->entity_id == 0x00000203u);
    CHILD_CHECK(ra->entity_id == 0x00000307u);
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// ---- HYBRID: the SEDP records of a remote's description ---------------------------

std::string exchange_description();

// A remote announcing the hash and the id "pub", with every plain built-in
// endpoint. `prefix` must outlive the record's creation.
DomainParticipantProxyAnnouncement remote_pub(const uint8_t prefix[12], const rtps_Locator *unicast) {
  DomainParticipantProxyAnnouncement a{};
  a.vendor_id[0] = 0x01;
  a.vendor_id[1] = 0x11;
  a.guid_prefix = prefix;
  a.meta_unicast_locator = unicast;
  a.default_unicast_locator = unicast;
  a.builtin_endpoint_set = 0xC3F;
  a.lease_duration = 10000000000ull;
  a.static_discovery_hash = KORVODDS_CONFIG->static_discovery.hash;
  a.static_discovery_id = "pub";
  a.product_version = 0x0207;
  return a;
}

int64_t window_base(DataWriterProxy *proxy) {
  return proxy != nullptr ? int64_t(proxy->reorder_buffer.base) : -1;
}

TEST(StaticDiscoveryBound, HybridNumbersTheRecordsOfDescribedTopicsOnly) {
  const int rc = korvo::test::run_in_netns([]() -> int {
    TempDir dir;
    setenv("KORVODDS_CONFIG", configure(dir, "HYBRID", exchange_description()).c_str(), 1);
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    CHILD_CHECK(factory != nullptr);
    dds_DomainParticipant *p = create_bound(factory, "sub");
    CHILD_CHECK(p != nullptr && p->static_discovery != nullptr);
    // Our own description: reader "A missing" has no topic and no record;
    // the E2E reader's DATA(r) is kept unsent as number 1.
    RtpsWriter *subscriptions = DomainParticipant_builtin_writer(p, BUILTIN_SLOT_SUBSCRIPTIONS_WRITER);
    RtpsWriter *publications = DomainParticipant_builtin_writer(p, BUILTIN_SLOT_PUBLICATIONS_WRITER);
    CHILD_CHECK(subscriptions != nullptr && publications != nullptr);
    CHILD_CHECK(subscriptions->seq == 1 && publications->seq == 0);
    CHILD_CHECK(StaticDiscovery_sedp_record_count(static_cast<const StaticDiscoveryParticipant *>(p->static_discovery),
                                                  false) == 1);

    uint8_t prefix[12] = {0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    rtps_Locator unicast{RTPS_LOCATOR_KIND_UDPv4, 7411, {}};
    unicast.address[12] = 127;
    unicast.address[15] = 1;
    const DomainParticipantProxyAnnouncement a = remote_pub(prefix, &unicast);
    DomainParticipantProxy *record = DomainParticipantProxy_create(p, &a);
    CHILD_CHECK(record != nullptr && record->static_participant != nullptr);
    const auto *entry = static_cast<const StaticDiscoveryParticipant *>(record->static_participant);

    // The rule itself: "pub"'s writers are A missing (key 1, no topic), E2E
    // (key 2) and Unused (key 3); the two with a topic are numbered 1 and 2.
    {
      StaticSedpRecords records;
      dds_StaticDiscoveringDomainParticipantProxy_init(record, entry, &records);
      CHILD_CHECK(records.writers.size() == 2 && records.readers.empty());
      const uint32_t ids[] = {0x00000202u, 0x00000303u};
      for (size_t i = 0; i < 2; ++i) {
        const Data *d = records.writers[i];
        CHILD_CHECK(d->sample.sequence_number == int64_t(i) + 1);
        CHILD_CHECK(std::memcmp(d->source_prefix, prefix, 12) == 0);
        CHILD_CHECK(std::memcmp(d->destination_prefix, p->rtps.guid_prefix, 12) == 0);
        CHILD_CHECK(d->writer_id == 0x000003c2u && (d->flags & 1) != 0);
        const uint8_t *key = d->sample.key_hash;
        CHILD_CHECK(std::memcmp(key, prefix, 12) == 0);
        CHILD_CHECK((uint32_t(key[12]) << 24 | uint32_t(key[13]) << 16 | uint32_t(key[14]) << 8 | key[15]) == ids[i]);
      }
      CHILD_CHECK(StaticDiscovery_sedp_record_count(entry, true) == 2);
    }

    // Connected: the local reader took both records and acknowledges up to
    // 2; our writer counts its one record as held by the remote reader.
    CHILD_CHECK(DomainParticipantProxy_connect_builtin_endpoints(record));
    CHILD_CHECK(DomainParticipantProxy_contains_datawriter_info(record, 0x00000202u));
    CHILD_CHECK(DomainParticipantProxy_contains_datawriter_info(record, 0x00000303u));
    CHILD_CHECK(!DomainParticipantProxy_contains_datawriter_info(record, 0x00000102u));
    CHILD_CHECK(window_base(record->publications_writer_proxy) == 3);
    CHILD_CHECK(window_base(record->subscriptions_writer_proxy) == 1);
    DataReaderProxy *to_remote = record->subscriptions_reader_proxy;
    CHILD_CHECK(to_remote != nullptr && to_remote->seq_sent == 1);
    CHILD_CHECK(record->publications_reader_proxy != nullptr && record->publications_reader_proxy->seq_sent == 0);
    CHILD_CHECK(DomainParticipantProxy_delete(record) == 1);
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// A described writer whose DATA(w) cannot be built (its type name leaves no
// room for "Writer" in the entity name): the participant stays unbound and
// the record kept before it is emptied, so no late joiner hears of a writer
// that will never exist under that id.
TEST(StaticDiscoveryBound, HybridBindingThatFailsWithdrawsItsRecords) {
  const int rc = korvo::test::run_in_netns([]() -> int {
    TempDir dir;
    const std::string long_type(249, 'T');
    const std::string description =
        cat("  participants:\n    - id: node1\n      topics:\n        - {topic_name: E2E, type_name: Keyed, "
            "metastring: \"",
            kKeyedMeta, "\"}\n        - {topic_name: Long, type_name: ", long_type, ", metastring: \"", kPlainMeta,
            "\"}\n      datawriters:\n        - {topic_name: E2E, type_name: Keyed}\n"
            "        - {topic_name: Long, type_name: ",
            long_type, "}\n");
    setenv("KORVODDS_CONFIG", configure(dir, "HYBRID", description).c_str(), 1);
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    CHILD_CHECK(factory != nullptr);
    dds_DomainParticipant *p = create_bound(factory, "node1");
    CHILD_CHECK(p != nullptr && p->static_discovery == nullptr);
    RtpsWriter *publications = DomainParticipant_builtin_writer(p, BUILTIN_SLOT_PUBLICATIONS_WRITER);
    CHILD_CHECK(publications != nullptr && publications->seq == 1);
    Data *kept = nullptr;
    CHILD_CHECK(Buffer_read_by_seq(publications->history, &kept, 1, 1, 1) == 1 && kept != nullptr);
    const bool emptied = !Data_has_serialized(kept);
    Data_free(kept);
    CHILD_CHECK(emptied);
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// ---- Two processes, one description, both modes ----------------------------------

constexpr int32_t kSamples = 100;

// Each side describes an endpoint whose topic it lacks ("A missing" sorts
// first, so it holds key 1 and the exchanged endpoints key 2), and "pub" a
// writer the application never creates ("Unused"). In HYBRID mode both sides
// number the SEDP records over the endpoints with a topic only: "pub"'s
// DATA(w) of E2E is 1 and of Unused 2, "sub"'s DATA(r) of E2E is 1.
std::string exchange_description() {
  return cat(
      "  participants:\n"
      "    - id: pub\n      topics:\n        - {topic_name: E2E, type_name: Keyed, metastring: \"",
      kKeyedMeta, "\"}\n        - {topic_name: Unused, type_name: Plain, metastring: \"", kPlainMeta,
      "\"}\n      datawriters:\n        - {topic_name: A missing, type_name: Keyed}\n"
      "        - {topic_name: E2E, type_name: Keyed}\n        - {topic_name: Unused, type_name: Plain}\n"
      "    - id: sub\n      topics:\n        - {topic_name: E2E, type_name: Keyed, metastring: \"",
      kKeyedMeta,
      "\"}\n      datareaders:\n        - {topic_name: A missing, type_name: Keyed}\n"
      "        - {topic_name: E2E, type_name: Keyed, qos: {reliability: {kind: "
      "RELIABLE_RELIABILITY_QOS}, history: {kind: KEEP_ALL_HISTORY_QOS}}}\n");
}

struct Keyed {
  int32_t id;
  int32_t v;
};

ChildSignal ready;

struct ExchangeMode {
  const char *name;
  // HYBRID announces a described writer's deletion (the only SEDP data on
  // the wire); ONLY never does, the peer keeps the writer until the
  // participant goes.
  bool deletion_announced;
};

template <typename Status, typename Get, typename Entity>
int32_t wait_matched(Entity *entity, Get get, int32_t wanted) {
  Status matched{};
  get(entity, &matched);
  for (int i = 0; i < kWaitSteps && matched.current_count != wanted; ++i) {
    usleep(1000);
    get(entity, &matched);
  }
  return matched.current_count;
}

int publish(dds_DomainParticipant *p, dds_Topic *topic, const ExchangeMode &mode) {
  dds_DataWriter *w = default_writer(p, topic);
  CHILD_CHECK(w != nullptr && w->entity_id == 0x00000202u);
  if (mode.deletion_announced) {
    // The described records were kept unsent: E2E's writer and Unused's.
    RtpsWriter *sedp = DomainParticipant_builtin_writer(p, BUILTIN_SLOT_PUBLICATIONS_WRITER);
    CHILD_CHECK(sedp != nullptr && sedp->seq == 2);
  }
  CHILD_CHECK(wait_matched<dds_PublicationMatchedStatus>(w, dds_DataWriter_get_publication_matched_status, 1) == 1);
  CHILD_CHECK(ready.heard('r'));
  for (int32_t n = 0; n < kSamples; ++n) {
    const Keyed sample{n % 4, n};
    CHILD_CHECK(dds_DataWriter_write(w, &sample, 0) == dds_RETCODE_OK);
  }
  const dds_Duration_t wait{60, 0};
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(w, &wait) == dds_RETCODE_OK);
  CHILD_CHECK(dds_Publisher_delete_datawriter(dds_DataWriter_get_publisher(w), w) == dds_RETCODE_OK);
  pause();
  return 0;
}

int subscribe(dds_DomainParticipant *p, dds_Topic *topic, const ExchangeMode &mode) {
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_DataReaderQos qos{};
  dds_DomainParticipantFactory_get_factory_default_datareader_qos(&qos);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataReader *r =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  // Position 2 of "sub" (no writers): key 2, keyed.
  CHILD_CHECK(r != nullptr && r->entity_id == 0x00000207u);
  CHILD_CHECK(wait_matched<dds_SubscriptionMatchedStatus>(r, dds_DataReader_get_subscription_matched_status, 1) == 1);
  CHILD_CHECK(ready.tell('r'));
  dds_DataSeq *data = dds_DataSeq_create(64);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(64);
  int32_t received = 0;
  for (int idle = 0; received < kSamples && idle < kWaitSteps;) {
    if (dds_DataReader_take(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                            dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      ++idle;
      usleep(1000);
      continue;
    }
    idle = 0;
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i)
      if (static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i))->valid_data) ++received;
    dds_DataReader_return_loan(r, data, infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  if (received != kSamples) std::fprintf(stderr, "received %d of %d\n", received, kSamples);
  CHILD_CHECK(received == kSamples);
  // The deletion notice follows the two described records (sequence number
  // 3): it is taken only when the reader counted the same two.
  if (mode.deletion_announced)
    CHILD_CHECK(wait_matched<dds_SubscriptionMatchedStatus>(r, dds_DataReader_get_subscription_matched_status, 0) == 0);
  return 0;
}

int side(bool publishing, const ExchangeMode &mode) {
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  CHILD_CHECK(factory != nullptr);
  Types types;
  dds_DomainParticipant *p = create_bound(factory, publishing ? "pub" : "sub");
  CHILD_CHECK(p != nullptr && types.register_in(p) && p->static_discovery != nullptr);
  dds_Topic *topic = dds_DomainParticipant_create_topic(p, "E2E", "Keyed", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(topic != nullptr);
  return publishing ? publish(p, topic, mode) : subscribe(p, topic, mode);
}

pid_t fork_side(bool publishing, const ExchangeMode &mode) {
  return fork_into([&] { return side(publishing, mode); });
}

class StaticDiscoveryExchange : public ::testing::TestWithParam<ExchangeMode> {};

TEST_P(StaticDiscoveryExchange, NoSedpRecordOfDescribedEndpointsOnTheWire) {
  const ExchangeMode mode = GetParam();
  const std::string capture = cat("/tmp/korvo-static-", mode.name, "-", std::to_string(getpid()), ".pcapng");
  const int rc = korvo::test::run_in_netns([&]() -> int {
    TempDir dir;
    setenv("KORVODDS_CONFIG", configure(dir, mode.name, exchange_description()).c_str(), 1);
    if (!ready.open()) return 1;
    const pid_t dumper = start_capture(capture);
    const pid_t subscriber = fork_side(false, mode);
    const pid_t publisher = fork_side(true, mode);
    const int sub_rc = exit_code(subscriber);
    stop_capture(dumper, capture);
    kill(publisher, SIGTERM);
    const int pub_rc = exit_code(publisher);
    if (sub_rc != 0) std::fprintf(stderr, "subscriber exit %d\n", sub_rc);
    if (pub_rc != 100 + SIGTERM) std::fprintf(stderr, "publisher exit %d\n", pub_rc);
    return sub_rc != 0 ? 1 : pub_rc != 100 + SIGTERM ? 2 : 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);

  if (access("/usr/bin/tshark", X_OK) != 0 || access(capture.c_str(), R_OK) != 0) {
    std::remove(capture.c_str());
    GTEST_SKIP() << "tshark or the capture is missing";
  }
  const std::string text = korvo::test::decode_capture(capture);
  std::remove(capture.c_str());
  EXPECT_NE(text.find("DATA(p)"), std::string::npos)
      << "the capture holds no discovery at all: " << text.substr(0, 3000);
  EXPECT_EQ(text.find("DATA(w)"), std::string::npos) << text.substr(0, 20000);
  EXPECT_EQ(text.find("DATA(r)"), std::string::npos) << text.substr(0, 20000);
  EXPECT_EQ(text.find("DATA(w[UD])") != std::string::npos, mode.deletion_announced) << text.substr(0, 20000);
}

INSTANTIATE_TEST_SUITE_P(Modes, StaticDiscoveryExchange,
                         ::testing::Values(ExchangeMode{"ONLY", false}, ExchangeMode{"HYBRID", true}),
                         [](const ::testing::TestParamInfo<ExchangeMode> &info) { return info.param.name; });

}  // namespace
