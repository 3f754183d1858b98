// The writer's write path on a real participant on loopback: blocking on a
// full history with a reader that never acknowledges, the LZ4 representation
// checked against liblz4 itself, instance registration, dispose and
// unregister records, the writer-side content filter and raw writes.
#include <gtest/gtest.h>

#include <lz4.h>

#include <cstring>
#include <vector>

#include <korvodds/cdr_sequence.h>
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>
#include <korvodds/xcdr.h>

#include "buffer.h"
#include "datawriter.h"
#include "endpoint.h"
#include "participant.h"
#include "rtps_param.h"
#include "rtps_param_values.h"

namespace {

// The type support reads samples through the type string given in SetUp, so the order and types of
// the members must match that string. The key flag on id there is what gives this type instances.
struct Keyed {
  int32_t id;
  int32_t value;
};

// The same layout rule holds here. The type string marks no key, so a writer of this type has no
// instances, and data points to a sequence that each test creates and deletes.
struct Blob {
  int32_t id;
  cdr_sequence *data;
};

// Holds one participant with a keyed and a keyless topic and one publisher. Tests add writers
// through new_writer and fake readers through match_silent_reader, and both are recorded so that
// TearDown can delete them. The assertions in SetUp stop a test before it uses an entity that
// could not be created.
class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // Loopback only: nothing may reach the machine's other interfaces.
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 47, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    keyed = dds_TypeSupport_create("!a{(type=Keyed,member=2)i(name=id,key)i(name=value)");
    blob = dds_TypeSupport_create("!a{(type=Blob,member=2)i(name=id)<(name=data)B()");
    ASSERT_NE(keyed, nullptr);
    ASSERT_NE(blob, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(keyed, participant, "Keyed"), dds_RETCODE_OK);
    ASSERT_EQ(dds_TypeSupport_register_type(blob, participant, "Blob"), dds_RETCODE_OK);
    keyed_topic =
        dds_DomainParticipant_create_topic(participant, "WriteKeyed", "Keyed", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    blob_topic =
        dds_DomainParticipant_create_topic(participant, "WriteBlob", "Blob", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(keyed_topic, nullptr);
    ASSERT_NE(blob_topic, nullptr);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
    // The identity of a participant that does not exist. No process answers for it, so readers
    // created under it can be matched but cannot acknowledge.
    const uint8_t prefix[12] = {0x01, 0x0f, 0x77, 0x66, 0, 0, 0, 9, 0, 0, 0, 2};
    std::memcpy(remote.guid_prefix, prefix, sizeof prefix);
  }
  void TearDown() override {
    // Deletion runs from the inside out: reader records and writers, then the publisher, the
    // topics and the participant. The type supports go after the participant they were registered
    // with, and the factory is shut down last.
    for (DataReaderInfo *info : infos) DataReaderInfo_delete(info);
    for (dds_DataWriter *w : writers) EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, w), dds_RETCODE_OK);
    EXPECT_EQ(dds_DomainParticipant_delete_publisher(participant, publisher), dds_RETCODE_OK);
    EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, keyed_topic), dds_RETCODE_OK);
    EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, blob_topic), dds_RETCODE_OK);
    EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    dds_TypeSupport_delete(keyed);
    dds_TypeSupport_delete(blob);
    dds_DomainParticipantFactory_shutdown();
  }

  // Builds a writer from the default QoS after change has edited a private copy. A writer that was
  // created is recorded for TearDown, so a test must not delete it itself. On failure null is
  // returned and the caller has to assert on it.
  template <typename Change>
  dds_DataWriter *new_writer(dds_Topic *topic, Change change) {
    dds_DataWriterQos qos{};
    dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
    change(qos);
    dds_DataWriter *w = dds_Publisher_create_datawriter(publisher, topic, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
    if (w != nullptr) writers.push_back(w);
    return w;
  }

  // A discovered reader matched with the writer that never acknowledges.
  void match_silent_reader(dds_DataWriter *w) {
    // The entity id grows with the number of readers so far, 0x107 and then 0x207, which keeps
    // their identities distinct under the one prefix.
    DataReaderInfo *info = DataReaderInfo_create(&remote, 0x00000107 + 0x100 * uint32_t(infos.size()));
    ASSERT_NE(info, nullptr);
    infos.push_back(info);
    // The reader has to be reliable before the proxy is made, since its missing acknowledgements
    // are what keep the samples in the writer's history.
    info->qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    // A failed ASSERT in a helper returns from the helper alone; the calling test records the
    // failure and continues.
    ASSERT_NE(DataReaderProxy_create(info, w, 0), nullptr);
  }

  // Gives the last number assigned, 0 before the first write. It takes the writer's own lock
  // because other threads may use the counter.
  uint64_t seq_of(dds_DataWriter *w) {
    std::lock_guard<std::mutex> lock(w->seq_lock);
    return w->seq;
  }

  // The history entry numbered seq, with a count the caller releases.
  Data *entry(dds_DataWriter *w, uint64_t seq) {
    Data *out = nullptr;
    // The range from seq to seq asks for a single entry. A record that was not kept gives null, so
    // callers check the result before using it.
    if (Buffer_read_by_seq(w->history, &out, 1, seq, seq) != 1) return nullptr;
    return out;
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *keyed = nullptr;
  dds_TypeSupport *blob = nullptr;
  dds_Topic *keyed_topic = nullptr;
  dds_Topic *blob_topic = nullptr;
  dds_Publisher *publisher = nullptr;
  std::vector<dds_DataWriter *> writers;
  std::vector<DataReaderInfo *> infos;
  DomainParticipantProxy remote{};
};

// Sets up a history that is full after depth samples, whether the samples are counted overall or
// per instance. blocking_ns must be at least 0 and below one second, because it goes unsigned into
// the nanosecond part with the seconds at 0.
void keep_all(dds_DataWriterQos &q, int32_t depth, int32_t blocking_ns) {
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  q.reliability.max_blocking_time.sec = 0;
  q.reliability.max_blocking_time.nanosec = static_cast<uint32_t>(blocking_ns);
  q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  q.history.depth = depth;
  q.resource_limits.max_samples = depth;
  q.resource_limits.max_samples_per_instance = depth;
}

// ---- A full history ---------------------------------------------------------------

TEST_F(WriteTest, FullReliableKeepAllHistoryBlocksThenTimesOutOrFailsAtOnce) {
  struct Case {
    const char *what;
    int32_t blocking_ns;
    dds_ReturnCode_t fifth;
  } cases[] = {
      {"a short max_blocking_time ends in TIMEOUT", 20 * 1000 * 1000, dds_RETCODE_TIMEOUT},
      {"max_blocking_time 0 answers at once", 0, dds_RETCODE_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dds_DataWriter *w = new_writer(keyed_topic, [&](dds_DataWriterQos &q) { keep_all(q, 4, c.blocking_ns); });
    ASSERT_NE(w, nullptr);
    match_silent_reader(w);
    // All four samples have key 1, so they fill the limit of the instance and that of the writer
    // together.
    for (int32_t i = 0; i < 4; ++i) {
      const Keyed sample{1, i};
      ASSERT_EQ(dds_DataWriter_write(w, &sample, dds_HANDLE_NIL), dds_RETCODE_OK);
    }
    EXPECT_EQ(seq_of(w), 4u);
    const Keyed fifth{1, 5};
    // With nothing acknowledged no place comes free. The write waits 20 ms and returns TIMEOUT, or
    // with a blocking time of 0 returns OUT_OF_RESOURCES without waiting.
    EXPECT_EQ(dds_DataWriter_write(w, &fifth, dds_HANDLE_NIL), c.fifth);
    EXPECT_EQ(seq_of(w), 4u) << "a refused record gives its number back";
  }
}

// ---- The LZ4 representation -----------------------------------------------------------

TEST_F(WriteTest, LargeSampleInLz4RepresentationDecompressesToItsXcdr1Body) {
  dds_DataWriter *w = new_writer(blob_topic, [](dds_DataWriterQos &q) {
    // No reader is matched in this test, so the record has to be kept for late joiners or entry()
    // would find nothing.
    q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
    // The sequence stores signed 16-bit ids, so 0x8001 needs the cast and is held as -32767.
    dds_DataRepresentationIdSeq_add(q.data_representation.value, static_cast<int16_t>(0x8001));
  });
  ASSERT_NE(w, nullptr);
  // XCDR1: 4 header + 4 id + 4 length + 69988 octets = 70000 bytes.
  std::vector<uint8_t> bytes(69988);
  // The pattern repeats every 251 octets, which compresses well, and shifts by one every 4096, so
  // misplaced data would show. The largest sum, 250 + 17, wraps in the cast.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7) % 251 + (i / 4096));
  Blob sample{7, cdr_sequence_create_from(bytes.data(), uint32_t(bytes.size()), 1)};
  ASSERT_NE(sample.data, nullptr);
  ASSERT_EQ(dds_TypeSupport_get_serialized_size_w_repr_id(blob, &sample, 0), 70000);
  std::vector<uint8_t> xcdr1(70000);
  ASSERT_EQ(dds_TypeSupport_serialize_direct_w_repr_id(blob, &sample, xcdr1.data(), 70000, 0), 70000);

  ASSERT_EQ(dds_DataWriter_write(w, &sample, dds_HANDLE_NIL), dds_RETCODE_OK);
  Data *record = entry(w, 1);
  ASSERT_NE(record, nullptr);
  const auto *payload = static_cast<const uint8_t *>(Data_get_serialized_data(record));
  const uint64_t size = Data_get_serialized_size(record);
  // Four octets of header precede the compressed data. The size must exceed that before size - 4
  // is handed to the decompressor.
  ASSERT_GT(size, 4u);
  EXPECT_EQ(payload[0], 0x80);
  EXPECT_EQ(payload[1], xcdr1[1]);
  EXPECT_EQ(payload[2], 0x00);
  // The last two header octets hold the block count, high octet first. The body is 70000 - 4 =
  // 69996 octets, and 69996 / 32767 is about 2.14, which rounds up to 3.
  EXPECT_EQ(payload[3], 0x03) << "ceil(69996 / 32767) blocks";
  std::vector<uint8_t> body(3 * 32767);
  // One call decodes everything after the header. It returns the number of octets produced, or a
  // negative value on malformed input, so the check on n covers both.
  const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(payload + 4), reinterpret_cast<char *>(body.data()),
                                    int(size - 4), int(body.size()));
  ASSERT_EQ(n, 69996);
  // The plain image is compared from offset 4 because its own encapsulation header is not part of
  // the compressed body.
  EXPECT_EQ(std::memcmp(body.data(), xcdr1.data() + 4, 69996), 0);
  Data_free(record);

  // A raw write compresses the caller's bytes without touching them.
  const std::vector<uint8_t> before = xcdr1;
  ASSERT_EQ(dds_DataWriter_raw_write(w, xcdr1.data(), uint32_t(xcdr1.size())), dds_RETCODE_OK);
  EXPECT_EQ(xcdr1, before);
  // Another encapsulation cannot travel compressed; the number stays free.
  xcdr1[1] = 0x03;
  // Taken after the successful raw write, so the refused one below can be shown to leave the
  // counter where it was.
  const uint64_t seq = seq_of(w);
  EXPECT_EQ(dds_DataWriter_raw_write(w, xcdr1.data(), uint32_t(xcdr1.size())), dds_RETCODE_ERROR);
  EXPECT_EQ(seq_of(w), seq);
  cdr_sequence_delete(sample.data);
}

// ---- Instances ------------------------------------------------------------------------

// The PID_STATUS_INFO flags of a record's inline QoS (little-endian list),
// or all ones without one.
uint32_t status_info(Data *record) {
  // All ones cannot be confused with real flags, because the flags come from a single octet and
  // are at most 255.
  if (record == nullptr || record->sample.inline_qos == nullptr) return 0xffffffff;
  const auto *p = static_cast<const uint8_t *>(record->sample.inline_qos->memory);
  const uint32_t length = record->sample.inline_qos_length;
  // Each parameter is a two-octet id, a two-octet length and then the value. A length of 4
  // therefore moves the position by 8.
  for (uint32_t at = 0; at + 4 <= length;) {
    const uint16_t pid = uint16_t(p[at] | p[at + 1] << 8);
    const uint16_t len = uint16_t(p[at + 2] | p[at + 3] << 8);
    // A length that runs past the end of the list stops the walk before its value is read.
    if (pid == PID_SENTINEL || at + 4 + len > length) break;
    // The flags sit in the last octet of the four-octet value: 4 octets of id and length plus 3
    // gives offset 7.
    if (pid == PID_STATUS_INFO && len == 4) return p[at + 7];
    at += 4 + len;
  }
  return 0xffffffff;
}

TEST_F(WriteTest, RegisterHandlesCountUpAndUnregisterWithAutodisposeEmitsTwoRecords) {
  dds_DataWriter *w = new_writer(keyed_topic, [](dds_DataWriterQos &q) {
    q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
    q.writer_data_lifecycle.autodispose_unregistered_instances = true;
    // Room for all three changes of the instance: a depth of one keeps only its last.
    q.history.depth = 3;
  });
  ASSERT_NE(w, nullptr);
  const Keyed a{1, 0}, b{2, 0};
  // The first handle is 100 and each new key takes the next one. Registering a again must return
  // 100 and not 102.
  EXPECT_EQ(dds_DataWriter_register_instance(w, &a), 100);
  EXPECT_EQ(dds_DataWriter_register_instance(w, &b), 101);
  EXPECT_EQ(dds_DataWriter_register_instance(w, &a), 100) << "a known key keeps its handle";
  EXPECT_EQ(dds_DataWriter_lookup_instance(w, &b), 101);
  EXPECT_EQ(seq_of(w), 0u) << "registering sends nothing";

  Keyed holder{};
  ASSERT_EQ(dds_DataWriter_get_key_value(w, &holder, 101), dds_RETCODE_OK);
  EXPECT_EQ(holder.id, 2);
  // A handle that was not given out is refused; 555 is far above the two in use.
  EXPECT_EQ(dds_DataWriter_get_key_value(w, &holder, 555), dds_RETCODE_BAD_PARAMETER);

  ASSERT_EQ(dds_DataWriter_write(w, &a, dds_HANDLE_NIL), dds_RETCODE_OK);
  ASSERT_EQ(dds_DataWriter_unregister_instance(w, &a, 100), dds_RETCODE_OK);
  // The write takes number 1, and the single unregister call takes 2 and 3 because autodispose
  // adds a record of its own.
  ASSERT_EQ(seq_of(w), 3u);
  Data *records[3] = {entry(w, 1), entry(w, 2), entry(w, 3)};
  EXPECT_EQ(status_info(records[0]), 0xffffffffu) << "a write carries no status";
  EXPECT_EQ(status_info(records[1]), 2u) << "unregistered first";
  EXPECT_EQ(status_info(records[2]), 1u) << "then disposed";
  for (Data *r : records) {
    // status_info also answers all ones for a null record, so a missing first record would pass
    // the check above; this assertion catches it.
    ASSERT_NE(r, nullptr);
    // The status records carry the key alone (flagged as a key), never data.
    EXPECT_TRUE(r == records[0] || !Data_has_serialized(r) || Data_is_key_only(r));
    Data_free(r);
  }
}

TEST_F(WriteTest, DisposeNamesItsInstanceBySampleOrHandle) {
  dds_DataWriter *w = new_writer(keyed_topic, [](dds_DataWriterQos &) {});
  ASSERT_NE(w, nullptr);
  const Keyed a{1, 0}, b{2, 0}, never{9, 0};
  const dds_InstanceHandle_t ha = dds_DataWriter_register_instance(w, &a);
  const dds_InstanceHandle_t hb = dds_DataWriter_register_instance(w, &b);
  ASSERT_NE(ha, dds_HANDLE_NIL);
  ASSERT_NE(hb, dds_HANDLE_NIL);
  // The refused rows come first, while both instances are still alive. The two accepted rows then
  // dispose a and b, one by sample and handle, the other by handle alone.
  struct Case {
    const char *what;
    const Keyed *sample;
    dds_InstanceHandle_t handle;
    dds_ReturnCode_t expected;
  } cases[] = {
      {"a sample with another instance's handle", &a, hb, dds_RETCODE_PRECONDITION_NOT_MET},
      {"a sample never written", &never, dds_HANDLE_NIL, dds_RETCODE_BAD_PARAMETER},
      {"an unknown handle", nullptr, 4242, dds_RETCODE_BAD_PARAMETER},
      {"neither sample nor handle", nullptr, dds_HANDLE_NIL, dds_RETCODE_ERROR},
      {"the sample with its own handle", &a, ha, dds_RETCODE_OK},
      {"a handle alone", nullptr, hb, dds_RETCODE_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t seq = seq_of(w);
    EXPECT_EQ(dds_DataWriter_dispose(w, c.sample, c.handle), c.expected);
    // A refused dispose must not use up a sequence number.
    if (c.expected != dds_RETCODE_OK) {
      EXPECT_EQ(seq_of(w), seq);
    }
  }
  // Unregistering a disposed instance is allowed.
  EXPECT_EQ(dds_DataWriter_unregister_instance(w, &a, ha), dds_RETCODE_OK);
  // A keyless writer has no instances to dispose.
  dds_DataWriter *keyless = new_writer(blob_topic, [](dds_DataWriterQos &) {});
  ASSERT_NE(keyless, nullptr);
  // An empty sequence is enough, since both calls below are refused for the missing key and not
  // for the content.
  Blob sample{1, cdr_sequence_create(0, 1)};
  EXPECT_EQ(dds_DataWriter_dispose(keyless, &sample, dds_HANDLE_NIL), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(dds_DataWriter_register_instance(keyless, &sample), dds_HANDLE_NIL);
  cdr_sequence_delete(sample.data);
}

// ---- Numbering, filter, checks ----------------------------------------------------------

TEST_F(WriteTest, VolatileWriterWithoutReadersNumbersButKeepsNothing) {
  dds_DataWriter *w =
      new_writer(keyed_topic, [](dds_DataWriterQos &q) { q.durability.kind = dds_VOLATILE_DURABILITY_QOS; });
  ASSERT_NE(w, nullptr);
  for (int32_t i = 1; i <= 3; ++i) {
    const Keyed sample{i, i};
    ASSERT_EQ(dds_DataWriter_write(w, &sample, dds_HANDLE_NIL), dds_RETCODE_OK);
    EXPECT_EQ(seq_of(w), uint64_t(i));
  }
  // With no reader to serve and no late joiner to expect, nothing stays in the history, yet the
  // sequence number and the pushed count both reach 3.
  EXPECT_EQ(Buffer_size(w->history), 0u);
  EXPECT_EQ(w->pushed_sample_count.load(), 3u);
}

// Small samples are serialized in one pass onto the stack, larger ones sized
// first: across the edge between the two, and after a writer has moved to
// sizing, every record holds the sample's own serialized image.
TEST_F(WriteTest, EverySampleSizeIsStoredAsItsSerializedImage) {
  dds_DataWriter *w = new_writer(blob_topic, [](dds_DataWriterQos &q) {
    q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;  // every record is kept
    q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  });
  ASSERT_NE(w, nullptr);
  // The expected image has to use the representation the writer settled on, or the headers would
  // differ.
  const uint32_t version = w->data_representation == dds_XCDR2_DATA_REPRESENTATION ? 2 : 1;
  // In XCDR1 the image is 12 octets longer than the data, so 499, 500 and 501 give 511, 512 and
  // 513. The short lengths after 501 and 4000 test small samples once larger ones have been
  // written.
  const uint32_t lengths[] = {0, 100, 499, 500, 501, 37, 4000, 3, 500};
  for (uint32_t i = 0; i < std::size(lengths); ++i) {
    std::vector<uint8_t> octets(lengths[i]);
    for (uint32_t k = 0; k < lengths[i]; ++k) octets[k] = uint8_t(i * 13 + k);
    // For length 0 the vector's data() may be null, and a sequence is still expected back.
    Blob sample{int32_t(i), cdr_sequence_create_from(octets.data(), lengths[i], 1)};
    ASSERT_NE(sample.data, nullptr);
    ASSERT_EQ(dds_DataWriter_write(w, &sample, dds_HANDLE_NIL), dds_RETCODE_OK);
    // Ample for the largest image, 4000 octets plus the headers; resize then trims it so that the
    // comparison covers the size as well.
    std::vector<uint8_t> want(8192);
    const int64_t n =
        xcdr_serialize_w_version(blob->meta, &sample, want.data(), uint32_t(want.size()), XCDR_LITTLE_ENDIAN, version);
    cdr_sequence_delete(sample.data);
    ASSERT_GT(n, 0);
    want.resize(size_t(n));
    Data *record = entry(w, i + 1);
    ASSERT_NE(record, nullptr) << "sample " << i;
    const auto *payload = static_cast<const uint8_t *>(Data_get_serialized_data(record));
    // The payload belongs to the record, so it is copied out before Data_free gives up the count.
    const std::vector<uint8_t> got(payload, payload + Data_get_serialized_size(record));
    Data_free(record);
    EXPECT_EQ(got, want) << "sample " << i << " of " << lengths[i] << " octets";
  }
}

TEST_F(WriteTest, ContentFilteredTopicRefusesSamplesThatFailTheFilter) {
  dds_StringSeq *params = dds_StringSeq_create(1);
  dds_ContentFilteredTopic *cft = dds_DomainParticipant_create_contentfilteredtopic(participant, "WriteFiltered",
                                                                                    keyed_topic, "value > 10", params);
  ASSERT_NE(cft, nullptr);
  // The writer is built by hand and not through new_writer, because it has to be deleted before
  // the filtered topic, and TearDown would come too late for that.
  dds_DataWriterQos qos{};
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  dds_DataWriter *w = dds_Publisher_create_datawriter(publisher, reinterpret_cast<dds_Topic *>(cft), &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  ASSERT_NE(w, nullptr);
  const Keyed low{1, 5}, high{1, 50};
  // The value 5 fails "value > 10" and is refused without using a number, so the sample with 50
  // becomes number 1.
  EXPECT_EQ(dds_DataWriter_write(w, &low, dds_HANDLE_NIL), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(seq_of(w), 0u);
  EXPECT_EQ(dds_DataWriter_write(w, &high, dds_HANDLE_NIL), dds_RETCODE_OK);
  EXPECT_EQ(seq_of(w), 1u);
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, w), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_contentfilteredtopic(participant, cft), dds_RETCODE_OK);
  dds_StringSeq_delete(params);
}

TEST_F(WriteTest, ArgumentChecks) {
  dds_DataWriter *w = new_writer(keyed_topic, [](dds_DataWriterQos &) {});
  ASSERT_NE(w, nullptr);
  const Keyed sample{1, 1};
  // A seconds value below zero is not a usable source timestamp, and the write must refuse it just
  // as it refuses a null one.
  const dds_Time_t negative{-1, 0};
  EXPECT_EQ(dds_DataWriter_write(nullptr, &sample, dds_HANDLE_NIL), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_write(w, nullptr, dds_HANDLE_NIL), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_write_w_timestamp(w, &sample, dds_HANDLE_NIL, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_write_w_timestamp(w, &sample, dds_HANDLE_NIL, &negative), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_raw_write(w, nullptr, 8), dds_RETCODE_ERROR);
  // One check for all the refusals above: none of them may have advanced the counter.
  EXPECT_EQ(seq_of(w), 0u);
}

}  // namespace
