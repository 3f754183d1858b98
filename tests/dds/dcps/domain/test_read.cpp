// Read and take on a real participant's readers, with samples put into the
// reader's history cache as the receive path leaves them: state masks,
// loans, the content filter at read time, raw reads of LZ4-compressed
// payloads, instances and their handles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>
#include <korvodds/xcdr_key.h>

#include "data.h"
#include "datareader.h"
#include "lz4_payload.h"
#include "ref.h"
#include "rtps_time.h"

namespace {

// Samples are written and read through this layout, so its members must keep the order and types
// of the "Msg" type string in SetUp: the id, then a pointer to the text.
struct Msg {
  int32_t id;
  char *text;
};
// Matches the "Keyed" type string in SetUp, where id is the key: samples with equal id belong to
// one instance, whatever v holds.
struct Keyed {
  int32_t id;
  int32_t v;
};

// The disposed bit of the RTPS status info flags; push_keyed writes it into the last byte of the
// parameter.
constexpr uint32_t kDispose = 0x1;

// Tests create a reader with reader_of(), put records into its cache with push_msg() or
// push_keyed(), and call the public read and take functions. No writer or network traffic is
// involved, so sequence numbers are chosen by the test. The sequences data, infos and sizes are
// shared by successive calls and must be emptied by returning the loan in between.
class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 46, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    msg_type = dds_TypeSupport_create("!a{(type=Msg,member=2)i(name=id)'(name=text)");
    keyed_type = dds_TypeSupport_create("!a{(type=Keyed,member=2)i(name=id,key)i(name=v)");
    ASSERT_NE(msg_type, nullptr);
    ASSERT_NE(keyed_type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(msg_type, participant, "Msg"), dds_RETCODE_OK);
    ASSERT_EQ(dds_TypeSupport_register_type(keyed_type, participant, "Keyed"), dds_RETCODE_OK);
    msg_topic = dds_DomainParticipant_create_topic(participant, "ReadMsg", "Msg", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    keyed_topic =
        dds_DomainParticipant_create_topic(participant, "ReadKeyed", "Keyed", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(msg_topic, nullptr);
    ASSERT_NE(keyed_topic, nullptr);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(subscriber, nullptr);
    dds_DomainParticipantFactory_get_factory_default_datareader_qos(&qos);
    // All pushed samples must stay in the cache until a test takes them. With KEEP_LAST and a
    // depth of 1, three pushes to the keyless topic would leave just the last one.
    qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    data = dds_DataSeq_create(4);
    infos = dds_SampleInfoSeq_create(4);
    sizes = dds_UnsignedLongSeq_create(4);
  }
  void TearDown() override {
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
    dds_UnsignedLongSeq_delete(sizes);
    dds_DataReaderQos_finalize(&qos);
    if (participant != nullptr) {
      EXPECT_EQ(dds_Subscriber_delete_contained_entities(subscriber), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant, subscriber), dds_RETCODE_OK);
      // Set by the content filter test alone. It goes after the readers that use it and before
      // msg_topic, which it is built on.
      if (filtered != nullptr) dds_DomainParticipant_delete_contentfilteredtopic(participant, filtered);
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, msg_topic), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, keyed_topic), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    }
    // The types were registered with the participant, so they are deleted after it.
    dds_TypeSupport_delete(msg_type);
    dds_TypeSupport_delete(keyed_type);
    dds_DomainParticipantFactory_shutdown();
  }

  // Takes void * so that a plain topic and a content filtered topic can both be passed; either is
  // then used as a topic description. The reader gets the fixture's qos as it stands now, so a
  // test that needs another policy has to set it before this call.
  dds_DataReader *reader_of(void *topic) {
    return dds_Subscriber_create_datareader(subscriber, static_cast<dds_TopicDescription *>(topic), &qos, nullptr, 0);
  }

  // A DATA record as the receive path hands it to the cache: `payload`
  // (encapsulation first), the key hash, never expiring.
  static Data *record(const std::vector<uint8_t> &payload, int64_t sn, const uint8_t *key_hash = nullptr) {
    // The caller passes the record on to rhc_push and does not free it here.
    Data *d = Data_alloc();
    d->kind = RTPS_KIND_DATA;
    d->flags = 0x01;
    d->writer_id = 0x00000102;
    d->source_timestamp = rtps_time();
    d->timestamp = d->source_timestamp;
    d->sample.sequence_number = sn;
    d->sample.lifespan_expiration = ~rtps_Time(0);
    // Without a hash the field stays as Data_alloc left it, which suits the keyless topic.
    if (key_hash != nullptr) std::memcpy(d->sample.key_hash, key_hash, sizeof(rtps_KeyHash));
    // An empty vector leaves the record without any payload, as for a dispose, which carries no
    // sample.
    if (!payload.empty()) std::memcpy(Data_alloc_serialized(d, payload.size()), payload.data(), payload.size());
    return d;
  }
  // Moves the library's malloc'ed buffer into a vector, so tests can cut or compress it freely.
  // The bytes begin with the 4-byte encapsulation header, and repr 0 gives XCDR1.
  static std::vector<uint8_t> serialize(dds_TypeSupport *type, const void *sample, int16_t repr = 0) {
    uint64_t size = 0;
    auto *bytes = static_cast<uint8_t *>(dds_TypeSupport_serialize_w_repr_id(type, sample, &size, repr));
    std::vector<uint8_t> out(bytes, bytes + size);
    std::free(bytes);
    return out;
  }
  void push_msg(dds_DataReader *reader, int32_t id, const char *text, int64_t sn) {
    // The cast is there because Msg holds a char *; serializing just reads the text.
    Msg m{id, const_cast<char *>(text)};
    // A failed ASSERT in a helper returns from the helper, not from the test, so the test goes on
    // with one sample less.
    ASSERT_TRUE(rhc_push(&reader->cache, record(serialize(msg_type, &m), sn), rtps_time()));
  }
  // With status 0 this pushes an ordinary sample. Any other status pushes a record without
  // payload, whose inline QoS carries the status and whose key hash tells which instance it is
  // about.
  void push_keyed(dds_DataReader *reader, int32_t id, int32_t v, int64_t sn, uint32_t status = 0) {
    Keyed k{id, v};
    uint8_t hash[16]{};
    // The hash depends on the key alone, so (1, 10) and (1, 11) get the same hash and land in one
    // instance.
    ASSERT_EQ(xcdr_get_keyhash(keyed_type->meta, &k, false, hash), 0);
    Data *d = record(status == 0 ? serialize(keyed_type, &k) : std::vector<uint8_t>{}, sn, hash);
    if (status != 0) {
      // PID_STATUS_INFO, length 4, flags big-endian; PID_SENTINEL.
      const uint8_t list[] = {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, uint8_t(status), 0x01, 0x00, 0x00, 0x00};
      // The list is copied to the heap because the record keeps referring to it after this
      // function has returned. DataRef_create wraps the buffer, and it is not freed here.
      auto *bytes = static_cast<uint8_t *>(std::malloc(sizeof list));
      std::memcpy(bytes, list, sizeof list);
      d->sample.inline_qos = DataRef_create(bytes);
      d->sample.inline_qos_length = sizeof list;
    }
    ASSERT_TRUE(rhc_push(&reader->cache, d, rtps_time()));
  }
  // The pointer is lent by the reader and is good until the loan is returned.
  dds_SampleInfo *info(uint32_t i) { return static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i)); }
  template <typename T>
  T *sample(uint32_t i) {
    // Gives null for an entry without usable data, so check valid_data before using the result.
    return static_cast<T *>(dds_DataSeq_get(data, i));
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *msg_type = nullptr;
  dds_TypeSupport *keyed_type = nullptr;
  dds_Topic *msg_topic = nullptr;
  dds_Topic *keyed_topic = nullptr;
  dds_ContentFilteredTopic *filtered = nullptr;
  dds_Subscriber *subscriber = nullptr;
  // Read by reader_of() at each call; a change after that does not reach readers that already
  // exist.
  dds_DataReaderQos qos{};
  dds_DataSeq *data = nullptr;
  dds_SampleInfoSeq *infos = nullptr;
  dds_UnsignedLongSeq *sizes = nullptr;
};

// A read leaves samples in the cache and marks them as read, while a take removes them. The test
// goes through unread, read and taken samples in that order, and each step relies on the state
// left by the one before.
TEST_F(ReadTest, NotReadMaskReturnsEachSampleOnceThenNoData) {
  dds_DataReader *reader = reader_of(msg_topic);
  ASSERT_NE(reader, nullptr);
  const char *texts[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) push_msg(reader, i + 1, texts[i], i + 1);

  ASSERT_EQ(dds_DataReader_read(reader, data, infos, dds_LENGTH_UNLIMITED, dds_NOT_READ_SAMPLE_STATE,
                                dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  ASSERT_EQ(dds_DataSeq_length(data), 3u);
  ASSERT_EQ(dds_SampleInfoSeq_length(infos), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(info(i)->valid_data);
    // The info gives the state from before this call. The samples are marked as read by the call
    // itself, which is why the same read further down finds nothing.
    EXPECT_EQ(info(i)->sample_state, dds_NOT_READ_SAMPLE_STATE);
    // A keyless topic has no instances to name, so the handle is the nil value 0.
    EXPECT_EQ(info(i)->instance_handle, 0);
    EXPECT_EQ(sample<Msg>(i)->id, int32_t(i + 1));
    EXPECT_STREQ(sample<Msg>(i)->text, texts[i]);
  }
  // Reading clears DATA_AVAILABLE even though the samples remain in the cache.
  EXPECT_EQ(dds_DataReader_get_status_changes(reader) & dds_DATA_AVAILABLE_STATUS, 0u);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  // Returning the loan also empties both sequences, which lets the next call use them again.
  EXPECT_EQ(dds_DataSeq_length(data), 0u);
  EXPECT_EQ(dds_SampleInfoSeq_length(infos), 0u);

  EXPECT_EQ(dds_DataReader_read(reader, data, infos, dds_LENGTH_UNLIMITED, dds_NOT_READ_SAMPLE_STATE,
                                dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_NO_DATA);
  // Read again with any state: the same three, now READ; max_samples caps.
  ASSERT_EQ(
      dds_DataReader_read(reader, data, infos, 2, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
      dds_RETCODE_OK);
  // Three samples qualify, but max_samples was 2.
  ASSERT_EQ(dds_DataSeq_length(data), 2u);
  EXPECT_EQ(info(0)->sample_state, dds_READ_SAMPLE_STATE);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  // A limit of 0 hands out nothing and must also remove nothing: the take that follows still gets
  // all three.
  EXPECT_EQ(
      dds_DataReader_take(reader, data, infos, 0, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
      dds_RETCODE_NO_DATA);
  ASSERT_EQ(dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  EXPECT_EQ(dds_DataSeq_length(data), 3u);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  EXPECT_EQ(rhc_sample_count(&reader->cache), 0u);
}

// Missing arguments give ERROR, while instance calls on a keyless topic give ILLEGAL_OPERATION.
// The reader stays empty throughout, so NO_DATA in place of either would mean the check was
// skipped.
TEST_F(ReadTest, NullArgumentsAndKeylessInstanceCalls) {
  dds_DataReader *reader = reader_of(msg_topic);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(
      dds_DataReader_read(nullptr, data, infos, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
      dds_RETCODE_ERROR);
  EXPECT_EQ(
      dds_DataReader_read(reader, nullptr, infos, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
      dds_RETCODE_ERROR);
  // The null argument is the size sequence, without which a raw caller could not know the length
  // of the bytes.
  EXPECT_EQ(dds_DataReader_raw_read(reader, data, infos, nullptr, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                    dds_ANY_INSTANCE_STATE),
            dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataReader_read_instance(reader, data, infos, 1, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                         dds_ANY_INSTANCE_STATE),
            dds_RETCODE_ILLEGAL_OPERATION);
  EXPECT_EQ(dds_DataReader_read_next_instance(reader, data, infos, 1, 0, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                              dds_ANY_INSTANCE_STATE),
            dds_RETCODE_ILLEGAL_OPERATION);
  Msg holder{};
  EXPECT_EQ(dds_DataReader_get_key_value(reader, &holder, 1), dds_RETCODE_ILLEGAL_OPERATION);
  // This call returns a handle and not a code, so the refusal shows as the nil handle 0.
  EXPECT_EQ(dds_DataReader_lookup_instance(reader, &holder), 0);
  EXPECT_EQ(dds_DataReader_read_w_condition(reader, data, infos, 1, nullptr), dds_RETCODE_ERROR);
}

TEST_F(ReadTest, ReadConditionSelectsItsMasks) {
  dds_DataReader *reader = reader_of(msg_topic);
  ASSERT_NE(reader, nullptr);
  // The condition belongs to the reader and is not deleted by the test; it goes when TearDown
  // deletes the subscriber's contained entities.
  dds_ReadCondition *unread = dds_DataReader_create_readcondition(reader, dds_NOT_READ_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                                                  dds_ANY_INSTANCE_STATE);
  ASSERT_NE(unread, nullptr);
  push_msg(reader, 7, "seven", 1);
  ASSERT_EQ(dds_DataReader_read_w_condition(reader, data, infos, dds_LENGTH_UNLIMITED, unread), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataSeq_length(data), 1u);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  // The sample is still in the cache, but the first read marked it as read, so it no longer fits
  // the condition's mask.
  EXPECT_EQ(dds_DataReader_read_w_condition(reader, data, infos, dds_LENGTH_UNLIMITED, unread), dds_RETCODE_NO_DATA);
  // A condition of another reader is refused.
  dds_DataReader *other = reader_of(msg_topic);
  ASSERT_NE(other, nullptr);
  // The other reader is empty, so BAD_PARAMETER instead of NO_DATA shows that the owner of the
  // condition is checked before the cache is searched.
  EXPECT_EQ(dds_DataReader_take_w_condition(other, data, infos, 1, unread), dds_RETCODE_BAD_PARAMETER);
}

// push_msg requires the cache to accept both samples, so the refused one does enter the cache and
// it is the take that drops it.
TEST_F(ReadTest, ContentFilterRunsAtReadTime) {
  // The expression "id > 1" has no placeholders, so the parameter list stays empty.
  dds_StringSeq *parameters = dds_StringSeq_create(1);
  filtered = dds_DomainParticipant_create_contentfilteredtopic(participant, "ReadMsgFiltered", msg_topic, "id > 1",
                                                               parameters);
  dds_StringSeq_delete(parameters);
  ASSERT_NE(filtered, nullptr);
  // From here on the reader works like one on msg_topic and has the same sample type; only the
  // filter is added.
  dds_DataReader *reader = reader_of(filtered);
  ASSERT_NE(reader, nullptr);
  push_msg(reader, 1, "refused", 1);
  push_msg(reader, 2, "passes", 2);
  ASSERT_EQ(dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  // The failing sample is never handed out: only the passing one comes.
  ASSERT_EQ(dds_DataSeq_length(data), 1u);
  // The infos must shrink together with the data, since entry i of one describes entry i of the
  // other. The refused sample was first in the cache, so the passing one moves up to index 0.
  ASSERT_EQ(dds_SampleInfoSeq_length(infos), 1u);
  EXPECT_TRUE(info(0)->valid_data);
  ASSERT_NE(sample<Msg>(0), nullptr);
  EXPECT_EQ(sample<Msg>(0)->id, 2);
  EXPECT_STREQ(sample<Msg>(0)->text, "passes");
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  // Only refused samples left: nothing to hand out.
  push_msg(reader, 1, "refused", 3);
  // With id 1 the expression is false and nothing else is left, so the result is NO_DATA and not
  // OK with empty sequences.
  EXPECT_EQ(dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                dds_ANY_INSTANCE_STATE),
            dds_RETCODE_NO_DATA);
  EXPECT_EQ(dds_DataSeq_length(data), 0u);
}

// Pushes one good and one damaged compressed payload, then reads them raw and afterwards takes
// them typed. The raw read must not remove them, or the take would find nothing.
TEST_F(ReadTest, CompressedPayloadsDecompressForRawAndTypedReads) {
  dds_DataReader *reader = reader_of(msg_topic);
  ASSERT_NE(reader, nullptr);
  // A run of 5000 equal characters compresses well, which the size check below depends on.
  // Uncompressed, the payload is a 4-byte header, a 4-byte id, a 4-byte length and 5001 bytes of
  // text with its terminator: 5013 bytes before any padding.
  std::string text(5000, 'k');
  Msg m{42, text.data()};
  const std::vector<uint8_t> xcdr1 = serialize(msg_type, &m, 0);
  ASSERT_GE(xcdr1.size(), 4u);
  std::vector<uint8_t> packed(lz4_payload_bound(xcdr1.size()));
  // The buffer starts at the worst-case size and is then cut to what was written. A result of 0
  // would leave it empty, which the next check catches.
  packed.resize(lz4_payload_compress(xcdr1.data(), xcdr1.size(), packed.data(), packed.size(), 1));
  ASSERT_GT(packed.size(), 0u);
  ASSERT_LT(packed.size(), xcdr1.size());
  ASSERT_TRUE(rhc_push(&reader->cache, record(packed, 1), rtps_time()));
  // A corrupt compressed payload (truncated block) is returned unusable.
  std::vector<uint8_t> broken(packed.begin(), packed.begin() + packed.size() / 2);
  // The cache takes the damaged payload without complaint; the damage shows only when a read tries
  // to decompress it.
  ASSERT_TRUE(rhc_push(&reader->cache, record(broken, 2), rtps_time()));

  ASSERT_EQ(dds_DataReader_raw_read(reader, data, infos, sizes, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                    dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  ASSERT_EQ(dds_DataSeq_length(data), 2u);
  ASSERT_EQ(dds_UnsignedLongSeq_length(sizes), 2u);
  const auto *raw = static_cast<const uint8_t *>(dds_DataSeq_get(data, 0));
  ASSERT_NE(raw, nullptr);
  // The size reported is that of the decompressed bytes, not of what was stored in the cache.
  ASSERT_EQ(dds_UnsignedLongSeq_get(sizes, 0), xcdr1.size());
  // The first two bytes name plain little-endian CDR, so the caller sees no trace of the
  // compression. The header is checked byte by byte here, and the comparison below starts after
  // it, at offset 4.
  EXPECT_EQ(raw[0], 0x00);
  EXPECT_EQ(raw[1], 0x01);
  EXPECT_EQ(raw[2], 0x00);
  EXPECT_EQ(raw[3], 0x00);
  EXPECT_EQ(std::memcmp(raw + 4, xcdr1.data() + 4, xcdr1.size() - 4), 0);
  // The damaged sample keeps its place as a null entry of size 0, so index 1 still means the
  // second sample in all three sequences.
  EXPECT_EQ(dds_DataSeq_get(data, 1), nullptr);
  EXPECT_EQ(dds_UnsignedLongSeq_get(sizes, 1), 0u);
  // A raw read leaves DATA_AVAILABLE as it was.
  EXPECT_EQ(dds_DataReader_raw_return_loan(reader, data, infos, sizes), dds_RETCODE_OK);
  // The raw form of the return empties the size sequence too, along with the other two.
  EXPECT_EQ(dds_UnsignedLongSeq_length(sizes), 0u);

  ASSERT_EQ(dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  // The damaged sample counts as taken as well, so it does not stay behind and come up again on
  // each read.
  ASSERT_EQ(dds_DataSeq_length(data), 2u);
  ASSERT_TRUE(info(0)->valid_data);
  EXPECT_EQ(sample<Msg>(0)->id, 42);
  EXPECT_EQ(std::string(sample<Msg>(0)->text), text);
  // An undecodable sample is marked by valid_data, while the call as a whole still succeeds.
  EXPECT_FALSE(info(1)->valid_data);
  EXPECT_EQ(sample<Msg>(1), nullptr);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
}

// Covers the two ways to get a single sample: copied into a record of the caller, or lent by the
// reader. Both look at unread samples only, so each call moves on to the next one.
TEST_F(ReadTest, SingleSamplesAndLoans) {
  dds_DataReader *reader = reader_of(msg_topic);
  ASSERT_NE(reader, nullptr);
  push_msg(reader, 1, "first", 1);
  push_msg(reader, 2, "second", 2);

  Msg mine{};
  dds_SampleInfo si{};
  // The failed call must not use up a sample: the next one still gets id 1.
  EXPECT_EQ(dds_DataReader_read_next_sample(reader, nullptr, &si), dds_RETCODE_ERROR);
  ASSERT_EQ(dds_DataReader_read_next_sample(reader, &mine, &si), dds_RETCODE_OK);
  EXPECT_TRUE(si.valid_data);
  EXPECT_EQ(mine.id, 1);
  EXPECT_STREQ(mine.text, "first");
  // The library allocated the text inside mine, so it is released here before the record is used
  // again further down.
  dds_TypeSupport_clear(msg_type, &mine);

  void *lent = nullptr;
  dds_SampleInfoEx ex{};
  // The first sample was marked as read above, so the next unread one is the second.
  ASSERT_EQ(dds_DataReader_take_next_loaned_sample(reader, &lent, &ex), dds_RETCODE_OK);
  ASSERT_TRUE(ex.info.valid_data);
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(static_cast<Msg *>(lent)->id, 2);
  EXPECT_EQ(ex.seq, 2);
  // The loaned forms give the writer entity id most significant byte first.
  const uint8_t id_bytes[4] = {0x00, 0x00, 0x01, 0x02};
  // Compared as bytes because the order in memory is what counts. The record's writer id is
  // 0x00000102; a little-endian host would store that integer as 02 01 00 00, whereas the info
  // must hold 00 00 01 02.
  EXPECT_EQ(std::memcmp(&ex.src_entity_id, id_bytes, 4), 0);
  // Asked while the loan is still held; after the return below, lent must not be used.
  EXPECT_TRUE(dds_DataReader_is_data_consistent(reader, lent, &ex));
  EXPECT_EQ(dds_DataReader_return_loaned_sample(reader, lent), dds_RETCODE_OK);

  // Only not yet read samples: the first was read, the second taken.
  EXPECT_EQ(dds_DataReader_take_next_sample(reader, &mine, &si), dds_RETCODE_NO_DATA);
}

// Two instances are filled, looked up, read one at a time and finally the first is disposed. The
// handles first and second from the opening read are used to the end, so that read must find all
// three samples.
TEST_F(ReadTest, InstancesHandlesAndKeys) {
  // Has to be set before the reader is created. With no delay, a disposed instance can be purged
  // as soon as its samples are taken, which the last part of the test relies on.
  qos.reader_data_lifecycle.autopurge_disposed_samples_delay = {0, 0};
  dds_DataReader *reader = reader_of(keyed_topic);
  ASSERT_NE(reader, nullptr);
  push_keyed(reader, 1, 10, 1);
  push_keyed(reader, 2, 20, 2);
  push_keyed(reader, 1, 11, 3);

  ASSERT_EQ(dds_DataReader_read(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  // Samples come grouped by instance and not by arrival: the values are 10, 11, 20 although 20 was
  // pushed second. This is why info(1) shares the handle of info(0) and the second instance is at
  // index 2.
  ASSERT_EQ(dds_DataSeq_length(data), 3u);
  const dds_InstanceHandle_t first = info(0)->instance_handle;
  const dds_InstanceHandle_t second = info(2)->instance_handle;
  EXPECT_NE(first, 0);
  EXPECT_EQ(info(1)->instance_handle, first);
  EXPECT_NE(second, first);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);

  // Only the key counts in a lookup, so v can be 0 although the stored sample has 20.
  Keyed probe{2, 0};
  EXPECT_EQ(dds_DataReader_lookup_instance(reader, &probe), second);
  Keyed unknown{9, 0};
  // A key the reader has not seen gives the nil handle 0 and creates no instance.
  EXPECT_EQ(dds_DataReader_lookup_instance(reader, &unknown), 0);
  Keyed holder{};
  // Goes the other way, from handle to key.
  ASSERT_EQ(dds_DataReader_get_key_value(reader, &holder, second), dds_RETCODE_OK);
  EXPECT_EQ(holder.id, 2);

  ASSERT_EQ(dds_DataReader_read_instance(reader, data, infos, dds_LENGTH_UNLIMITED, first, dds_ANY_SAMPLE_STATE,
                                         dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  ASSERT_EQ(dds_DataSeq_length(data), 2u);
  // Within an instance the order of arrival holds, so the later value 11 is at index 1.
  EXPECT_EQ(sample<Keyed>(1)->v, 11);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);

  // Handle 0 means "start before the first instance". Passing back the handle just received walks
  // through the instances one by one.
  ASSERT_EQ(dds_DataReader_read_next_instance(reader, data, infos, dds_LENGTH_UNLIMITED, 0, dds_ANY_SAMPLE_STATE,
                                              dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  EXPECT_EQ(info(0)->instance_handle, first);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  // No instance comes after the second one, which is how such a walk ends.
  EXPECT_EQ(dds_DataReader_read_next_instance(reader, data, infos, dds_LENGTH_UNLIMITED, second, dds_ANY_SAMPLE_STATE,
                                              dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_NO_DATA);

  // Disposed and fully taken, the first instance is purged: its handle is
  // refused from then on, as is a handle never given.
  push_keyed(reader, 1, 0, 4, kDispose);
  ASSERT_EQ(dds_DataReader_take_instance(reader, data, infos, dds_LENGTH_UNLIMITED, first, dds_ANY_SAMPLE_STATE,
                                         dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  // Three entries: the values 10 and 11, which the reads left in place, and the dispose.
  EXPECT_EQ(dds_DataSeq_length(data), 3u);
  // The dispose has no payload, so its entry carries a state change and no data.
  EXPECT_FALSE(info(2)->valid_data);
  EXPECT_EQ(info(2)->instance_state, dds_NOT_ALIVE_DISPOSED_INSTANCE_STATE);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataReader_read_instance(reader, data, infos, dds_LENGTH_UNLIMITED, first, dds_ANY_SAMPLE_STATE,
                                         dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_BAD_PARAMETER);
  // A limit of 0 on a known reader would give NO_DATA; BAD_PARAMETER here shows that the handle is
  // checked before the limit.
  EXPECT_EQ(dds_DataReader_take_instance(reader, data, infos, 0, first, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                         dds_ANY_INSTANCE_STATE),
            dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DataReader_read_instance(reader, data, infos, 1, second + 1000, dds_ANY_SAMPLE_STATE,
                                         dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DataReader_get_key_value(reader, &holder, first), dds_RETCODE_BAD_PARAMETER);
  // The refused calls must leave the sequences empty, with no loan to return.
  EXPECT_EQ(dds_DataSeq_length(data), 0u);
}

}  // namespace

// A taken sample's memory is recycled for the next take and is not cleared
// in between: a sample decoded into it comes out whole, and a payload cut
// short at any length comes back unusable or (members of an appendable type
// cut off take their defaults) with defaults, never with the stale bytes of
// the sample taken before it.
TEST_F(ReadTest, RecycledSampleMemoryHoldsNothingStale) {
  dds_DataReader *reader = reader_of(msg_topic);
  ASSERT_NE(reader, nullptr);
  const std::string text(40, 't');
  Msg m{7, const_cast<char *>(text.c_str())};
  // The text differs from the stale one in content and length, and the id 7 differs from 1000, so
  // a leftover can be told from a decoded value. The payload is 4 + 4 + 4 + 41 = 53 bytes before
  // any padding.
  const std::vector<uint8_t> whole = serialize(msg_type, &m);
  int64_t sn = 0;
  // Goes through each proper prefix of the payload. At cut 0 the record has no payload at all; the
  // complete payload is not pushed.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A full sample goes first in each round, so the memory returned at the end of a round has
    // held the stale text before the next round can reuse it.
    push_msg(reader, 1000, "stale stale stale", ++sn);
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + ptrdiff_t(cut));
    ASSERT_TRUE(rhc_push(&reader->cache, record(part, ++sn), rtps_time()));
    ASSERT_EQ(dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                  dds_ANY_INSTANCE_STATE),
              dds_RETCODE_OK);
    ASSERT_EQ(dds_DataSeq_length(data), 2u);
    ASSERT_TRUE(info(0)->valid_data);
    EXPECT_EQ(sample<Msg>(0)->id, 1000);
    EXPECT_STREQ(sample<Msg>(0)->text, "stale stale stale");
    // Either outcome is allowed, since it depends on where the cut falls. A cut of 8 leaves the
    // header and the id, so a valid sample could have id 7 and no text; an id of 1000 or any part
    // of the stale text would fail.
    if (info(1)->valid_data) {
      const Msg *cut_short = sample<Msg>(1);
      ASSERT_NE(cut_short, nullptr);
      EXPECT_TRUE(cut_short->id == 0 || cut_short->id == 7) << cut_short->id;
      // A null text counts as empty, because std::string must not be built from a null pointer.
      const std::string got = cut_short->text == nullptr ? std::string() : std::string(cut_short->text);
      EXPECT_TRUE(got.empty() || got == text) << got;
    } else {
      EXPECT_EQ(sample<Msg>(1), nullptr);
    }
    // Hands the memory back for the next round and empties the sequences. It is an ASSERT because
    // the following rounds make no sense without it.
    ASSERT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  }
}
