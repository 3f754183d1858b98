// Readers and writers of the built-in string and bytes types on a real
// participant, samples put into the reader's cache as the receive path
// leaves them: copies of texts, the bounded single-sample read, keyless
// keyed types, octet payloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/xtypes.h>

#include "data.h"
#include "datareader.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "eventually.h"
#include "rtps_time.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Checks what an application gets from typed reads of the built-in types, with most samples
// reaching the reader without any network traffic. SetUp builds a participant and subscriber, a
// test calls reader_for once to get a topic and reader, and push puts a serialized payload
// straight into that reader's cache for the typed read and take calls to find. The sequences, the
// reader QoS and the entity pointers are shared fixture state, which TearDown releases in
// dependency order. The last test tears this state down and calls SetUp again itself, so the
// pointers must be null or current whenever TearDown may run.
class BuiltinTypesReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // The pair of null pointers ends the list, since no length is passed. The address keeps the
    // participant on loopback.
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 47, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(subscriber, nullptr);
    dds_DomainParticipantFactory_get_factory_default_datareader_qos(&qos);
    // With a keep-last history of depth 1, a second sample of the same instance would push out the
    // first, so "alpha" would be gone once "beta" came. Keep-all lets tests push several samples
    // before they read.
    qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    texts = dds_StringSeq_create(4);
    data = dds_DataSeq_create(4);
    infos = dds_SampleInfoSeq_create(4);
  }
  void TearDown() override {
    dds_StringSeq_delete(texts);
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
    dds_DataReaderQos_finalize(&qos);
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the participant may be
    // missing here.
    if (participant != nullptr) {
      // The reader has to go before the topic it reads, and the participant can only be deleted
      // once it holds no more entities.
      EXPECT_EQ(dds_Subscriber_delete_contained_entities(subscriber), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant, subscriber), dds_RETCODE_OK);
      // Null when no reader was asked for, or when the test deleted the topic itself and reset the
      // pointer.
      if (topic != nullptr) {
        EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
      }
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    }
    dds_DomainParticipantFactory_shutdown();
  }

  // A reader of a new topic of the built-in type `type_name` (registered
  // here when the participant has not done it).
  dds_DataReader *reader_for(const char *type_name,
                             dds_ReturnCode_t (*register_type)(dds_DomainParticipant *, const char *)) {
    (void)register_type(participant, type_name);
    // The result of the registration is dropped because an unregistered type name shows up here as
    // a null topic. The topic is kept in the fixture for TearDown, so a second call without
    // deleting the first topic would lose its pointer.
    topic =
        dds_DomainParticipant_create_topic(participant, "BuiltinRead", type_name, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    if (topic == nullptr) return nullptr;
    return dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic), &qos, nullptr,
                                            0);
  }
  // Hand a serialized payload (freed here) to the reader's cache.
  static void push(dds_DataReader *reader, void *payload, uint64_t size, int64_t sn) {
    // A fatal assertion leaves only this function, not the test that called it. The test goes on
    // and meets the missing sample at its next read.
    ASSERT_NE(payload, nullptr);
    Data *d = Data_alloc();
    d->kind = RTPS_KIND_DATA;
    d->flags = 0x01;
    d->source_timestamp = rtps_time();
    d->sample.sequence_number = sn;
    // All bits set puts the expiration out of reach, so the sample is still there when the test
    // reads it.
    d->sample.lifespan_expiration = ~rtps_Time(0);
    // The cache entry gets its own copy of the bytes, which is why the serializer's buffer can be
    // freed right after.
    std::memcpy(Data_alloc_serialized(d, size), payload, size);
    std::free(payload);
    ASSERT_TRUE(rhc_push(&reader->cache, d, rtps_time()));
  }
  static void push_text(dds_DataReader *reader, const char *text, int64_t sn) {
    uint64_t size = 0;
    void *payload = dds_StringTypeSupport_serialize(text, &size);
    // A failed serialization is caught by the null check in push, which also takes over the
    // payload, so it must not be used or freed after this call.
    push(reader, payload, size, sn);
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_Subscriber *subscriber = nullptr;
  dds_Topic *topic = nullptr;
  dds_DataReaderQos qos{};
  dds_StringSeq *texts = nullptr;
  dds_DataSeq *data = nullptr;
  dds_SampleInfoSeq *infos = nullptr;
};

TEST_F(BuiltinTypesReadTest, StringReadsHandOutCopiesOfTheTexts) {
  dds_DataReader *reader = reader_for(dds_StringTypeSupport_get_type_name(), dds_StringTypeSupport_register_type);
  ASSERT_NE(reader, nullptr);
  push_text(reader, "alpha", 1);
  push_text(reader, "beta", 2);
  // A read leaves the samples in the cache but marks them as read, which the later read for unread
  // samples depends on.
  ASSERT_EQ(dds_StringDataReader_read(reader, texts, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                      dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  ASSERT_EQ(dds_StringSeq_length(texts), 2u);
  EXPECT_STREQ(dds_StringSeq_get(texts, 0), "alpha");
  EXPECT_STREQ(dds_StringSeq_get(texts, 1), "beta");
  ASSERT_EQ(dds_SampleInfoSeq_length(infos), 2u);
  EXPECT_TRUE(static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, 0))->valid_data);
  // Returning the loan empties the sequence and gives up the texts in it, so no pointer from it
  // may be used afterwards.
  EXPECT_EQ(dds_StringDataReader_return_loan(reader, texts, infos), dds_RETCODE_OK);
  EXPECT_EQ(dds_StringSeq_length(texts), 0u);
  // Both samples are still cached, but the first read marked them as read and returning the loan
  // does not undo that.
  EXPECT_EQ(dds_StringDataReader_read(reader, texts, infos, dds_LENGTH_UNLIMITED, dds_NOT_READ_SAMPLE_STATE,
                                      dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_NO_DATA);
  // The state masks would match both samples here, so the error comes from the missing sequence
  // and not from an empty result.
  EXPECT_EQ(dds_StringDataReader_read(reader, nullptr, infos, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                      dds_ANY_INSTANCE_STATE),
            dds_RETCODE_ERROR);
}

TEST_F(BuiltinTypesReadTest, BoundedNextSampleNeverWritesPastTheBuffer) {
  dds_DataReader *reader = reader_for(dds_StringTypeSupport_get_type_name(), dds_StringTypeSupport_register_type);
  ASSERT_NE(reader, nullptr);
  push_text(reader, "a rather long line of text", 1);
  push_text(reader, "short", 2);

  char buffer[12];
  // The fill makes a stray write visible: the buffer has 12 bytes, the calls are told of 8, and
  // bytes 8 to 11 must stay '#'.
  std::memset(buffer, '#', sizeof buffer);
  dds_SampleInfo info{};
  // The buffer claims 8 bytes: 7 characters and the terminating zero.
  EXPECT_EQ(dds_StringDataReader_take_next_sample_w_size(reader, buffer, 8, &info), dds_RETCODE_OUT_OF_RESOURCES);
  // The text has 26 characters. Seven of them fill bytes 0 to 6, the zero goes to byte 7, and byte
  // 8 keeps its fill.
  EXPECT_STREQ(buffer, "a rathe");
  EXPECT_EQ(buffer[8], '#');
  // The cut sample was consumed all the same: this take returns the second text, not the rest of
  // the first. "short" needs 6 bytes with its zero and fits.
  EXPECT_EQ(dds_StringDataReader_take_next_sample_w_size(reader, buffer, 8, &info), dds_RETCODE_OK);
  EXPECT_STREQ(buffer, "short");
  EXPECT_TRUE(info.valid_data);
  EXPECT_EQ(dds_StringDataReader_take_next_sample_w_size(reader, buffer, 8, &info), dds_RETCODE_NO_DATA);
  // A size of 0 has no room even for the terminating zero. The cache is empty by now, so this
  // result also shows that the size is checked before the cache is looked at.
  EXPECT_EQ(dds_StringDataReader_take_next_sample_w_size(reader, buffer, 0, &info), dds_RETCODE_BAD_PARAMETER);
}

TEST_F(BuiltinTypesReadTest, KeyedStringIsKeylessSoTwoKeysAreOneInstance) {
  dds_DataReader *reader =
      reader_for(dds_KeyedStringTypeSupport_get_type_name(), dds_KeyedStringTypeSupport_register_type);
  ASSERT_NE(reader, nullptr);
  // The low byte of the entity id carries the kind of the reader.
  EXPECT_EQ(reader->entity_id & 0xFF, DATAREADER_KIND_KEYLESS);
  const char *keys[] = {"left", "right"};
  for (int i = 0; i < 2; ++i) {
    // The fields are plain char pointers, hence the casts. The sample only borrows the literals,
    // so its fields must not be freed, unlike those of a taken sample.
    dds_KeyedString sample{const_cast<char *>(keys[i]), const_cast<char *>("value")};
    uint64_t size = 0;
    void *payload = dds_KeyedStringTypeSupport_serialize(&sample, &size);
    push(reader, payload, size, i + 1);
  }
  // With a keyed type, "left" and "right" would have made two instances.
  EXPECT_EQ(rhc_instance_count(&reader->cache), 1u);
  ASSERT_EQ(dds_KeyedStringDataReader_read(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                           dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  ASSERT_EQ(dds_DataSeq_length(data), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    // Without instances there is no handle to report, yet the key still travels as ordinary data
    // and comes back with its own sample.
    EXPECT_EQ(static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i))->instance_handle, 0);
    ASSERT_TRUE(static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i))->valid_data);
    EXPECT_STREQ(static_cast<dds_KeyedString *>(dds_DataSeq_get(data, i))->key, keys[i]);
  }
  EXPECT_EQ(dds_KeyedStringDataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  dds_KeyedString probe{const_cast<char *>("left"), nullptr};
  // The key "left" is in the cache, but a keyless type has no instance to look up, so the answer
  // is the nil handle.
  EXPECT_EQ(dds_KeyedStringDataReader_lookup_instance(reader, &probe), 0);
  // Reading by instance is refused outright rather than answered with no data.
  EXPECT_EQ(dds_KeyedStringDataReader_read_instance(reader, data, infos, 1, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                                    dds_ANY_INSTANCE_STATE),
            dds_RETCODE_ILLEGAL_OPERATION);
}

TEST_F(BuiltinTypesReadTest, BytesReadBackAndBadByteRanges) {
  dds_DataReader *reader = reader_for(dds_BytesTypeSupport_get_type_name(), dds_BytesTypeSupport_register_type);
  ASSERT_NE(reader, nullptr);
  // A zero byte and values above 0x7F would expose code that treats the payload as text or as
  // signed characters.
  const uint8_t bytes[] = {0, 1, 2, 0xFE, 0xFF};
  dds_OctetSeq *octets = dds_OctetSeq_create(5);
  ASSERT_NE(dds_OctetSeq_add_array(octets, bytes, 5), 0);
  dds_Bytes sample{octets};
  uint64_t size = 0;
  void *payload = dds_BytesTypeSupport_serialize(&sample, &size);
  push(reader, payload, size, 1);
  // The payload is a separate serialized copy, so the source sequence can go before the sample is
  // taken.
  dds_OctetSeq_delete(octets);

  // The value starts as null and the take supplies a sequence that the caller owns, which is why
  // the test deletes it below.
  dds_Bytes mine{};
  dds_SampleInfo info{};
  ASSERT_EQ(dds_BytesDataReader_take_next_sample(reader, &mine, &info), dds_RETCODE_OK);
  ASSERT_TRUE(info.valid_data);
  ASSERT_NE(mine.value, nullptr);
  ASSERT_EQ(dds_OctetSeq_length(mine.value), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(dds_OctetSeq_get(mine.value, i), bytes[i]);
  dds_OctetSeq_delete(mine.value);

  // Negative ranges are refused before anything is written.
  EXPECT_EQ(dds_BytesDataWriter_write_w_bytes(nullptr, bytes, -1, 2, 0), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_BytesDataWriter_write_w_bytes(nullptr, bytes, 0, -2, 0), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_KeyedBytesDataWriter_write_bytes_w_key(nullptr, "k", bytes, -1, 1, 0), dds_RETCODE_BAD_PARAMETER);
}

// The four supports go with the factory and come back on the next use: a
// restart of the factory, twice, leaves nothing behind (the sanitizer build
// sees the old supports freed and no leak), and the new participant
// registers the types and makes readers of them again, which hand the
// application valid samples: one put into the cache as received, one
// written by another participant's writer.
TEST_F(BuiltinTypesReadTest, SupportsGoWithTheFactoryAndComeBack) {
  // Functions rather than strings, because the name pointers die with the factory and have to be
  // fetched again after each restart.
  const char *(*const names[])() = {dds_StringTypeSupport_get_type_name, dds_KeyedStringTypeSupport_get_type_name,
                                    dds_BytesTypeSupport_get_type_name, dds_KeyedBytesTypeSupport_get_type_name};
  const char *const expected[] = {"dds::String", "dds::KeyedString", "dds::Bytes", "dds::KeyedBytes"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const char *before[4] = {};
    for (int i = 0; i < 4; ++i) {
      before[i] = names[i]();
      ASSERT_STREQ(before[i], expected[i]);
    }
    // The topic needs no deletion here: it is null in the first round, and the end of each round
    // deletes and resets it.
    ASSERT_EQ(dds_Subscriber_delete_contained_entities(subscriber), dds_RETCODE_OK);
    ASSERT_EQ(dds_DomainParticipant_delete_subscriber(participant, subscriber), dds_RETCODE_OK);
    ASSERT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    // If SetUp fails below, the null pointer keeps TearDown from deleting this participant a
    // second time.
    participant = nullptr;
    dds_DomainParticipantFactory_shutdown();
#if defined(__SANITIZE_ADDRESS__)
    // The old pointers are only tested for poisoning, not read. The name is printed just when the
    // check fails, that is, when its memory is still readable.
    for (const char *name : before) EXPECT_TRUE(__asan_address_is_poisoned(name)) << name << " outlived the factory";
#endif
    EXPECT_FALSE(korvo::test::leaks_found());

    // SetUp overwrites these members without releasing them, so the old ones have to go first.
    dds_StringSeq_delete(texts);
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
    dds_DataReaderQos_finalize(&qos);
    SetUp();  // the factory again, a participant that registers the four types
    // A fatal failure inside SetUp returns only from SetUp, so the test has to check for itself
    // before it goes on.
    ASSERT_NE(participant, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(names[i](), expected[i]);
    dds_DataReader *reader =
        reader_for(dds_KeyedStringTypeSupport_get_type_name(), dds_KeyedStringTypeSupport_register_type);
    ASSERT_NE(reader, nullptr);
    dds_KeyedString sample{const_cast<char *>("k"), const_cast<char *>("again")};
    uint64_t size = 0;
    void *payload = dds_KeyedStringTypeSupport_serialize(&sample, &size);
    // Checked here because the payload is deserialized before push gets to make its own check.
    // Deserializing leaves the payload intact for that push.
    ASSERT_NE(payload, nullptr);
    dds_KeyedString *got = dds_KeyedStringTypeSupport_deserialize(payload, uint32_t(size));
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->key, "k");
    EXPECT_STREQ(got->value, "again");
    dds_KeyedStringTypeSupport_free(got);
    // The new reader's cache takes the sample as a received one and the
    // application reads it back whole.
    push(reader, payload, size, 1);
    dds_KeyedString taken{};
    dds_SampleInfo info{};
    ASSERT_EQ(dds_KeyedStringDataReader_take_next_sample(reader, &taken, &info), dds_RETCODE_OK);
    EXPECT_TRUE(info.valid_data);
    EXPECT_STREQ(taken.key, "k");
    EXPECT_STREQ(taken.value, "again");
    // The take handed over both strings, and the take further down reuses the struct, which would
    // lose these pointers if they were not freed now.
    std::free(taken.key);
    std::free(taken.value);
    // A writer of another participant writes and this reader reads it.
    dds_DomainParticipant *other = korvo::test::create_on_loopback(factory, 47);
    ASSERT_NE(other, nullptr);
    // Type registration belongs to a participant, so the one made for the reader's participant
    // does not serve this one.
    ASSERT_EQ(dds_KeyedStringTypeSupport_register_type(other, dds_KeyedStringTypeSupport_get_type_name()),
              dds_RETCODE_OK);
    dds_Topic *other_topic = dds_DomainParticipant_create_topic(
        other, "BuiltinRead", dds_KeyedStringTypeSupport_get_type_name(), &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(other_topic, nullptr);
    dds_Publisher *publisher = dds_DomainParticipant_create_publisher(other, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
    dds_DataWriterQos wqos;
    dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&wqos);
    wqos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    wqos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    dds_DataWriter *writer = dds_Publisher_create_datawriter(publisher, other_topic, &wqos, nullptr, 0);
    dds_DataWriterQos_finalize(&wqos);
    ASSERT_NE(writer, nullptr);
    // Each side learns of the match on its own, so both counts are awaited. A sample written
    // before the match could miss the reader, as late readers are not served old samples by
    // default.
    EXPECT_TRUE(korvo::test::eventually([&] {
      dds_PublicationMatchedStatus matched{};
      dds_SubscriptionMatchedStatus subscribed{};
      return dds_DataWriter_get_publication_matched_status(writer, &matched) == dds_RETCODE_OK &&
             matched.current_count == 1 &&
             dds_DataReader_get_subscription_matched_status(reader, &subscribed) == dds_RETCODE_OK &&
             subscribed.current_count == 1;
    }));
    dds_KeyedString written{const_cast<char *>("w"), const_cast<char *>("written")};
    ASSERT_EQ(dds_KeyedStringDataWriter_write(writer, &written, dds_HANDLE_NIL), dds_RETCODE_OK);
    dds_ReturnCode_t rc = dds_RETCODE_NO_DATA;
    // Only an empty cache keeps the wait going. Any other result, errors included, ends it at once
    // and is judged by the assertion below.
    EXPECT_TRUE(korvo::test::eventually([&] {
      rc = dds_KeyedStringDataReader_take_next_sample(reader, &taken, &info);
      return rc != dds_RETCODE_NO_DATA;
    }));
    ASSERT_EQ(rc, dds_RETCODE_OK);
    EXPECT_TRUE(info.valid_data);
    EXPECT_STREQ(taken.key, "w");
    EXPECT_STREQ(taken.value, "written");
    std::free(taken.key);
    std::free(taken.value);
    ASSERT_EQ(dds_DomainParticipant_delete_contained_entities(other), dds_RETCODE_OK);
    ASSERT_EQ(dds_DomainParticipantFactory_delete_participant(factory, other), dds_RETCODE_OK);
    // The subscriber itself stays for the next round or for TearDown. Its reader has to go now,
    // because a topic still in use cannot be deleted.
    ASSERT_EQ(dds_Subscriber_delete_contained_entities(subscriber), dds_RETCODE_OK);
    ASSERT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
    // Keeps TearDown from deleting the topic again and leaves the member free for reader_for in
    // the next round.
    topic = nullptr;
  }
}

}  // namespace
