// The DATA(w) / DATA(r) samples of local endpoints: exactly the parameters
// of an all-default endpoint in order, the optional policies and their
// conditions, the name limit of DATA(w), the re-announcement of a changed
// QoS, and the application's decoding of a stored sample. The wire bytes are
// read back by the small parameter walker below, independent of the codec.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "buffer.h"
#include "config.h"
#include "datareader.h"
#include "datawriter.h"
#include "participant.h"
#include "publisher.h"
#include "rtps_param_values.h"
#include "sedp.h"

namespace {

// One parsed parameter. `value` holds everything after the four header bytes, padding included, so
// two meaningful bytes such as the protocol version show up as four.
struct Param {
  uint16_t pid;
  std::vector<uint8_t> value;
};

// The little-endian parameters of `bytes` (sentinel included).
std::vector<Param> walk(const uint8_t *bytes, size_t size) {
  std::vector<Param> out;
  size_t at = 0;
  // A header takes four bytes. With one to three left over the loop ends early, and the check
  // after it reports the difference between `at` and `size`.
  while (at + 4 <= size) {
    const uint16_t pid = uint16_t(bytes[at] | bytes[at + 1] << 8);
    const uint16_t len = uint16_t(bytes[at + 2] | bytes[at + 3] << 8);
    EXPECT_EQ(len % 4, 0) << "pid " << pid;
    EXPECT_LE(at + 4 + len, size) << "pid " << pid;
    // EXPECT_LE records a failure but does not stop, so this break is what keeps a bad length from
    // being copied past the end. `at` stays on the bad header, so the final size check fails too.
    if (at + 4 + len > size) break;
    out.push_back({pid, std::vector<uint8_t>(bytes + at + 4, bytes + at + 4 + len)});
    at += 4 + len;
    // The sentinel is stored before the loop stops, which is why expected pid lists end with it.
    // Stopping here leaves any later bytes unread, so `at` falls short of `size` and the check
    // below reports them.
    if (pid == PID_SENTINEL) break;
  }
  EXPECT_EQ(at, size) << "bytes after the sentinel";
  return out;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A null or too short
// payload therefore gives an empty list, and the caller's comparison of pids fails instead of
// reading bad memory.
std::vector<Param> payload_params(Data *data) {
  const auto *bytes = static_cast<const uint8_t *>(Data_get_serialized_data(data));
  const size_t size = Data_get_serialized_size(data);
  EXPECT_GE(size, 4u);
  if (bytes == nullptr || size < 4) return {};
  EXPECT_EQ(bytes[0], 0x00);  // PL_CDR_LE, options 0
  EXPECT_EQ(bytes[1], 0x03);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x00);
  // The four encapsulation bytes are not a parameter, so the walk starts after them and its
  // lengths are counted from the first pid.
  return walk(bytes + 4, size - 4);
}

// Keeps order and duplicates. Comparing the result with a full list thus fails on a missing,
// extra, repeated or misplaced parameter.
std::vector<uint16_t> pids(const std::vector<Param> &params) {
  std::vector<uint16_t> out;
  for (const Param &p : params) out.push_back(p.pid);
  return out;
}

// Returns the first match as a pointer into the caller's vector, or null when the pid is absent.
// The vector must be a named one that outlives the pointer, not a temporary.
const Param *find(const std::vector<Param> &params, uint16_t pid) {
  for (const Param &p : params)
    if (p.pid == pid) return &p;
  return nullptr;
}

// The characters of a CDR string value.
std::string cdr_string(const Param &p) {
  // The top byte is widened before its shift, as a value of 0x80 or more would not fit a signed
  // int. The length counts the closing NUL: "SedpT" is stored as 6, and 5 characters are read from
  // offset 4.
  const uint32_t n = uint32_t(p.value[0] | p.value[1] << 8 | p.value[2] << 16 | uint32_t(p.value[3]) << 24);
  // A length of 0 is handled apart because `n - 1` would wrap to the largest 32-bit value.
  return n == 0 ? std::string() : std::string(reinterpret_cast<const char *>(p.value.data() + 4), n - 1);
}

// Gives each test a participant with one keyed type, a topic, a publisher and a subscriber. Tests
// create endpoints with the helpers and pass them to the participant's own SEDP writers, so
// samples are built by direct calls and no remote peer is needed.
class SedpData : public ::testing::Test {
 protected:
  // A failed ASSERT ends SetUp, and gtest then skips the test body but still runs TearDown. That
  // is why the members start as null and TearDown tests the participant.
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // Loopback only: nothing may reach the machine's other interfaces.
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 43, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    type = dds_TypeSupport_create("!a{(type=Keyed,member=2)i(name=id,key)i(name=v)");
    ASSERT_NE(type, nullptr);
    // Registration has to come before the topic, which refers to the type by this name. The same
    // name later forms the entity names "KeyedWriter" and "KeyedReader".
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Keyed"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "SedpT", "Keyed", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
    ASSERT_NE(subscriber, nullptr);
    // These two writers are looked up, not created: they belong to the participant, and TearDown
    // does not delete them separately.
    pub_writer = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PUBLICATIONS_WRITER);
    sub_writer = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_SUBSCRIPTIONS_WRITER);
    ASSERT_NE(pub_writer, nullptr);
    ASSERT_NE(sub_writer, nullptr);
  }
  void TearDown() override {
    // Samples are released first, while the participant whose writers built them still exists.
    for (Data *d : records) Data_free(d);
    if (participant != nullptr) {
      // DDS refuses to delete a participant that still contains entities, so topics, publishers,
      // subscribers and their endpoints go first. The type support is deleted after the
      // participant it was registered with.
      EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(participant), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    }
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  // A null `pub` selects the fixture's publisher; the partition test passes its own. Creation
  // failure is only recorded here, so a caller may still receive null.
  dds_DataWriter *make_writer(const dds_DataWriterQos *qos = &dds_DATAWRITER_QOS_DEFAULT,
                              dds_Publisher *pub = nullptr) {
    dds_DataWriter *w = dds_Publisher_create_datawriter(pub != nullptr ? pub : publisher, topic, qos, nullptr, 0);
    EXPECT_NE(w, nullptr);
    return w;
  }
  dds_DataReader *make_reader(const dds_DataReaderQos *qos = &dds_DATAREADER_QOS_DEFAULT) {
    dds_DataReader *r =
        dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic), qos, nullptr, 0);
    EXPECT_NE(r, nullptr);
    return r;
  }
  // Hands the sample to the fixture, which frees it in TearDown even when an ASSERT leaves the
  // test early. Null passes through unrecorded, so a refused announcement can be wrapped as well
  // and compared with null afterwards.
  Data *keep(Data *d) {
    if (d != nullptr) records.push_back(d);
    return d;
  }
  // The returned parameters are copies of the payload bytes and do not depend on the sample's
  // lifetime.
  std::vector<Param> writer_params(dds_DataWriter *w) {
    Data *d = keep(BuiltinPublicationsWriter_create_sedp_data(pub_writer, w));
    EXPECT_NE(d, nullptr);
    return d != nullptr ? payload_params(d) : std::vector<Param>{};
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  dds_Subscriber *subscriber = nullptr;
  RtpsWriter *pub_writer = nullptr;
  RtpsWriter *sub_writer = nullptr;
  std::vector<Data *> records;
};

// The default policies add nothing to the list, so the pids are compared as a whole: a policy sent
// needlessly fails just like a missing identity parameter.
TEST_F(SedpData, DefaultWriterHoldsExactlyTheIdentityParameters) {
  // Three bytes are combined because a computed hash may well contain a zero byte. This and the
  // next check establish that a type hash parameter is to be expected below.
  ASSERT_NE(type->typehash[0] | type->typehash[5] | type->typehash[15], 0) << "the metastring hash is computed";
  ASSERT_EQ(KORVODDS_CONFIG->extra.typehash_method, uint32_t(CONFIG_TYPEHASH_METASTRING));
  dds_DataWriter *w = make_writer();
  Data *d = keep(BuiltinPublicationsWriter_create_sedp_data(pub_writer, w));
  ASSERT_NE(d, nullptr);

  EXPECT_EQ(d->kind, RTPS_KIND_DATA);
  EXPECT_EQ(d->writer_id, SEDP_PUBLICATIONS_WRITER_ID);
  EXPECT_EQ(d->reader_id, SEDP_PUBLICATIONS_READER_ID);
  EXPECT_EQ(d->vendor_id[0], 0x01);
  EXPECT_EQ(d->vendor_id[1], 0x11);
  EXPECT_EQ(std::memcmp(d->source_prefix, participant->rtps.guid_prefix, 12), 0);
  uint8_t guid[16];
  std::memcpy(guid, participant->rtps.guid_prefix, 12);
  // The entity id is laid out most significant byte first whatever the host order: 0x11223344
  // becomes 11 22 33 44. After the 12-byte prefix it completes the 16-byte GUID, which is also the
  // key hash.
  for (int i = 0; i < 4; ++i) guid[12 + i] = uint8_t(w->entity_id >> (24 - 8 * i));
  EXPECT_EQ(std::memcmp(d->sample.key_hash, guid, 16), 0);

  // Inline QoS: the key hash, then the sentinel.
  ASSERT_NE(d->sample.inline_qos, nullptr);
  // Inline QoS has no encapsulation header, so the whole buffer goes to the walker.
  const auto inline_params =
      walk(static_cast<const uint8_t *>(d->sample.inline_qos->memory), d->sample.inline_qos_length);
  ASSERT_EQ(pids(inline_params), (std::vector<uint16_t>{PID_KEY_HASH, PID_SENTINEL}));
  EXPECT_EQ(std::memcmp(inline_params[0].value.data(), guid, 16), 0);

  const auto params = payload_params(d);
  EXPECT_EQ(pids(params),
            (std::vector<uint16_t>{PID_ENDPOINT_GUID, PID_GROUP_ENTITYID, PID_PROTOCOL_VERSION, PID_VENDORID,
                                   PID_TOPIC_NAME, PID_TYPE_NAME, PID_TYPE_HASH, PID_ENTITY_NAME, PID_SENTINEL}));
  EXPECT_EQ(params[0].value, std::vector<uint8_t>(guid, guid + 16));
  // The group is the publisher that owns the writer. Its id is expected most significant byte
  // first, although the list around it is little-endian.
  const uint32_t group = publisher->entity_id;
  EXPECT_EQ(params[1].value,
            (std::vector<uint8_t>{uint8_t(group >> 24), uint8_t(group >> 16), uint8_t(group >> 8), uint8_t(group)}));
  // The version and the vendor id have two meaningful bytes each, followed by two zero bytes that
  // bring the value to a multiple of four.
  EXPECT_EQ(params[2].value, (std::vector<uint8_t>{2, 3, 0, 0}));
  EXPECT_EQ(params[3].value, (std::vector<uint8_t>{1, 0x11, 0, 0}));
  EXPECT_EQ(cdr_string(params[4]), "SedpT");
  EXPECT_EQ(cdr_string(params[5]), "Keyed");
  EXPECT_EQ(params[6].value, std::vector<uint8_t>(type->typehash, type->typehash + 16));
  EXPECT_EQ(cdr_string(params[7]), "KeyedWriter");
}

// Differs from the writer's list by one parameter after the entity name. Since there is no inline
// QoS to carry the key hash, the endpoint GUID is checked against the hash kept in the sample
// itself.
TEST_F(SedpData, DefaultReaderAddsTypeConsistencyAndNoInlineQos) {
  dds_DataReader *r = make_reader();
  Data *d = keep(BuiltinSubscriptionsWriter_create_sedp_data(sub_writer, r));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->writer_id, SEDP_SUBSCRIPTIONS_WRITER_ID);
  EXPECT_EQ(d->reader_id, SEDP_SUBSCRIPTIONS_READER_ID);
  EXPECT_EQ(d->sample.inline_qos, nullptr);
  EXPECT_EQ(d->sample.inline_qos_length, 0u);
  const auto params = payload_params(d);
  EXPECT_EQ(pids(params), (std::vector<uint16_t>{PID_ENDPOINT_GUID, PID_GROUP_ENTITYID, PID_PROTOCOL_VERSION,
                                                 PID_VENDORID, PID_TOPIC_NAME, PID_TYPE_NAME, PID_TYPE_HASH,
                                                 PID_ENTITY_NAME, PID_TYPE_CONSISTENCY_ENFORCEMENT, PID_SENTINEL}));
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(std::memcmp(params[0].value.data(), d->sample.key_hash, 16), 0);
  EXPECT_EQ(cdr_string(params[7]), "KeyedReader");
  EXPECT_EQ(params[8].value.size(), 8u);
}

// Five policies are moved off their defaults. Each must appear after the entity name in the
// encoder's fixed order, which is not the order of the assignments here: user data precedes
// ownership strength.
TEST_F(SedpData, ChangedPoliciesAppearInTheirPlaces) {
  dds_DataWriterQos qos;
  ASSERT_EQ(dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_OK);
  qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  qos.deadline.period = {1, 500};
  qos.ownership_strength.value = 7;
  qos.user_data.size = 3;
  std::memcpy(qos.user_data.value, "abc", 3);
  // The copy holds its own sequence, which must be deleted before the pointer is replaced or it
  // would be lost.
  dds_DataRepresentationIdSeq_delete(qos.data_representation.value);
  qos.data_representation.value = dds_DataRepresentationIdSeq_create(1);
  dds_DataRepresentationIdSeq_add(qos.data_representation.value, dds_XCDR2_DATA_REPRESENTATION);
  dds_DataWriter *w = make_writer(&qos);
  // The local policies are released before the announcement is built, so the sample can only draw
  // on what the writer itself holds.
  dds_DataWriterQos_finalize(&qos);

  const auto params = writer_params(w);
  EXPECT_EQ(pids(params), (std::vector<uint16_t>{PID_ENDPOINT_GUID, PID_GROUP_ENTITYID, PID_PROTOCOL_VERSION,
                                                 PID_VENDORID, PID_TOPIC_NAME, PID_TYPE_NAME, PID_TYPE_HASH,
                                                 PID_ENTITY_NAME, PID_DURABILITY, PID_DEADLINE, PID_USER_DATA,
                                                 PID_OWNERSHIP_STRENGTH, PID_DATA_REPRESENTATION, PID_SENTINEL}));
  const Param *deadline = find(params, PID_DEADLINE);
  ASSERT_NE(deadline, nullptr);
  ASSERT_EQ(deadline->value.size(), 8u);
  EXPECT_EQ(deadline->value[0], 1);  // seconds, little-endian
  const Param *representation = find(params, PID_DATA_REPRESENTATION);
  ASSERT_NE(representation, nullptr);
  // count 1, id 2, two padding bytes
  EXPECT_EQ(representation->value, (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
}

// Representation lists: only one that says more than "XCDR" is sent.
TEST_F(SedpData, RepresentationListCases) {
  // `sent` says whether the parameter must be present at all. An empty list and a list of XCDR
  // alone are both left out, while XCDR with XCDR2 is sent with both ids.
  struct Case {
    const char *name;
    std::vector<int16_t> ids;
    bool sent;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"xcdr", {dds_XCDR_DATA_REPRESENTATION}, false},
      {"xcdr2", {dds_XCDR2_DATA_REPRESENTATION}, true},
      {"both", {dds_XCDR_DATA_REPRESENTATION, dds_XCDR2_DATA_REPRESENTATION}, true},
  };
  for (const Case &c : cases) {
    dds_DataWriterQos qos;
    ASSERT_EQ(dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_OK);
    dds_DataRepresentationIdSeq_delete(qos.data_representation.value);
    qos.data_representation.value = dds_DataRepresentationIdSeq_create(2);
    for (int16_t id : c.ids) dds_DataRepresentationIdSeq_add(qos.data_representation.value, id);
    dds_DataWriter *w = make_writer(&qos);
    dds_DataWriterQos_finalize(&qos);
    // make_writer has already recorded the failure, so the loop goes on to the next case instead
    // of using a null writer.
    if (w == nullptr) continue;
    const auto params = writer_params(w);
    const Param *p = find(params, PID_DATA_REPRESENTATION);
    EXPECT_EQ(p != nullptr, c.sent) << c.name;
    if (p != nullptr) {
      // The value starts with a little-endian 32-bit count, so its first byte is the number of
      // ids: 1 for "xcdr2", 2 for "both".
      EXPECT_EQ(p->value[0], c.ids.size()) << c.name;
    }
  }
}

// Partitions: sent when one name is not empty, then every name.
TEST_F(SedpData, PartitionCases) {
  struct Case {
    const char *name;
    std::vector<const char *> names;
    bool sent;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"two empty", {"", ""}, false},
      {"empty and A", {"", "A"}, true},
  };
  for (const Case &c : cases) {
    dds_PublisherQos qos;
    ASSERT_EQ(dds_PublisherQos_copy(&qos, &dds_PUBLISHER_QOS_DEFAULT), dds_RETCODE_OK);
    dds_StringSeq_delete(qos.partition.name);
    qos.partition.name = dds_StringSeq_create(2);
    // Each name is added as a heap copy that the test does not free itself; the sequence is
    // released with the rest of the policies.
    for (const char *n : c.names) dds_StringSeq_add(qos.partition.name, dds_strdup(n));
    // Partition is a policy of the publisher, not of the writer, so each case needs its own
    // publisher, and the writer's announcement has to fetch the names from there.
    dds_Publisher *pub = dds_DomainParticipant_create_publisher(participant, &qos, nullptr, 0);
    dds_PublisherQos_finalize(&qos);
    ASSERT_NE(pub, nullptr);
    dds_DataWriter *w = make_writer(&dds_DATAWRITER_QOS_DEFAULT, pub);
    ASSERT_NE(w, nullptr);
    const auto params = writer_params(w);
    const Param *p = find(params, PID_PARTITION);
    EXPECT_EQ(p != nullptr, c.sent) << c.name;
    // Only "empty and A" should get here, which is why the complete bytes can be fixed: the empty
    // name is kept and counted, giving 2.
    if (p != nullptr) {
      EXPECT_EQ(p->value[0], c.names.size()) << c.name;
      // count, "" (length 1, NUL, padding), "A" (length 2, A, NUL, padding)
      EXPECT_EQ(p->value, (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'A', 0, 0, 0}));
    }
  }
}

// "<type>Writer" must fit 254 characters; readers have no such limit.
TEST_F(SedpData, WriterEntityNameLimit) {
  // "Writer" adds 6 characters: 248 + 6 = 254 just fits, and 249 + 6 = 255 is one too many.
  for (size_t length : {size_t(248), size_t(249)}) {
    const std::string type_name(length, 't');
    // The same type support is registered again under a long name. The entity name follows the
    // registered name, so no second type is needed.
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, type_name.c_str()), dds_RETCODE_OK);
    const std::string topic_name = "Long" + std::to_string(length);
    dds_Topic *t = dds_DomainParticipant_create_topic(participant, topic_name.c_str(), type_name.c_str(),
                                                      &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(t, nullptr);
    dds_DataWriter *w = dds_Publisher_create_datawriter(publisher, t, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(w, nullptr);
    // No assertion yet, as null is the right result for 249. The writer itself is created in both
    // cases; only building its announcement is refused.
    Data *d = keep(BuiltinPublicationsWriter_create_sedp_data(pub_writer, w));
    dds_DataReader *r = dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(t),
                                                         &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(r, nullptr);
    // "Reader" is also 6 characters long, so at 249 this sample carries a 255-character name and
    // must still be built.
    Data *rd = keep(BuiltinSubscriptionsWriter_create_sedp_data(sub_writer, r));
    ASSERT_NE(rd, nullptr) << length;
    if (length == 248) {
      ASSERT_NE(d, nullptr);
      const auto params = payload_params(d);
      const Param *name = find(params, PID_ENTITY_NAME);
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(cdr_string(*name).size(), 254u);
    } else {
      EXPECT_EQ(d, nullptr);
    }
  }
}

// The announcement written into the SEDP writer's history is replaced (the
// old one emptied) when the writer's QoS changes.
TEST_F(SedpData, ChangedQosIsAnnouncedAgain) {
  dds_DataWriter *w = make_writer();
  ASSERT_EQ(BuiltinPublicationsWriter_write_created(pub_writer, w), dds_RETCODE_OK);
  dds_DataWriterQos qos;
  ASSERT_EQ(dds_DataWriter_get_qos(w, &qos), dds_RETCODE_OK);
  qos.deadline.period = {3, 0};
  ASSERT_EQ(dds_DataWriter_set_qos(w, &qos), dds_RETCODE_OK);
  dds_DataWriterQos_finalize(&qos);
  // The second write uses the same endpoint and so the same key. It must take the place of the
  // first instead of standing beside it.
  ASSERT_EQ(BuiltinPublicationsWriter_write_created(pub_writer, w), dds_RETCODE_OK);

  uint8_t guid[16];
  std::memcpy(guid, participant->rtps.guid_prefix, 12);
  for (int i = 0; i < 4; ++i) guid[12 + i] = uint8_t(w->entity_id >> (24 - 8 * i));
  // Room for four although one is expected: a leftover older announcement would then show as a
  // count of 2 and not be cut off by the array size.
  Data *kept[4] = {};
  const uint32_t n = Buffer_read_by_keyhash(pub_writer->history, kept, 4, guid);
  ASSERT_EQ(n, 1u) << "one full announcement per endpoint";
  const auto params = payload_params(kept[0]);
  const Param *deadline = find(params, PID_DEADLINE);
  ASSERT_NE(deadline, nullptr);
  EXPECT_EQ(deadline->value[0], 3);
  // Samples obtained from the history are released by the reader of them; these were not given to
  // keep().
  for (uint32_t i = 0; i < n; ++i) Data_free(kept[i]);
}

// The application's decoding overwrites the policies with the defaults and
// then with what the sample carries.
TEST_F(SedpData, StoredSampleDecodesForTheApplication) {
  dds_DataWriterQos qos;
  ASSERT_EQ(dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_OK);
  qos.deadline.period = {2, 0};
  qos.ownership_strength.value = 11;
  dds_DataWriter *w = make_writer(&qos);
  dds_DataWriterQos_finalize(&qos);
  Data *d = keep(BuiltinPublicationsWriter_create_sedp_data(pub_writer, w));
  ASSERT_NE(d, nullptr);

  dds_PublicationBuiltinTopicData record{};
  // A value that neither the defaults nor the sample contain. Reading 2 afterwards shows that the
  // decoder overwrote what the caller had left in the record.
  record.deadline.period = {99, 0};
  ASSERT_EQ(BuiltinPublicationsReader_deserialize(d, &record), &record);
  // The first byte of the entity id ends up as the low byte of the key word, so for 0x11223344
  // both sides are 0x11.
  EXPECT_EQ(record.key.value[0] & 0xff, (w->entity_id >> 24) & 0xff);
  EXPECT_EQ(std::memcmp(record.participant_key, participant->rtps.guid_prefix, 12), 0);
  EXPECT_STREQ(record.topic_name, "SedpT");
  EXPECT_STREQ(record.type_name, "Keyed");
  EXPECT_EQ(record.deadline.period.sec, 2);
  EXPECT_EQ(record.ownership_strength.value, 11);
  // Reliability was left at its default and is not in the sample, so this value has to come from
  // the defaults the decoder fills in first.
  EXPECT_EQ(record.reliability.kind, dds_DATAWRITER_QOS_DEFAULT.reliability.kind);
  EXPECT_EQ(record.type_information, nullptr);
  // Releases what the decoder stored inside the record; the record itself is on the stack.
  PublicationBuiltinTopicData_finalize(&record);

  dds_DataReader *r = make_reader();
  Data *rd = keep(BuiltinSubscriptionsWriter_create_sedp_data(sub_writer, r));
  ASSERT_NE(rd, nullptr);
  // With null instead of a record the decoder allocates one. The caller then owns both parts:
  // finalize releases the contents, and only after that may the structure itself be freed.
  dds_SubscriptionBuiltinTopicData *sub = BuiltinSubscriptionsReader_deserialize(rd, nullptr);
  ASSERT_NE(sub, nullptr);
  EXPECT_STREQ(sub->topic_name, "SedpT");
  EXPECT_EQ(sub->type_consistency.kind, r->qos.type_consistency.kind);
  SubscriptionBuiltinTopicData_finalize(sub);
  std::free(sub);
}

}  // namespace
