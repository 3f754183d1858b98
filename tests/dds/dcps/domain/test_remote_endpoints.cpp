// Two participants of one process on loopback find each other by SPDP and
// SEDP and match (or refuse) a writer of one with a reader of the other: what
// each side's application then learns of the other endpoint through its
// statuses, its listeners and the matched-endpoint calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "eventually.h"
#include "datareader.h"
#include "datawriter.h"
#include "match.h"
#include "dds/dcps/domain/participant_test_support.h"

namespace {

using korvo::test::eventually;

// Both participants join the same domain; discovery does not cross domains, so with differing ids
// the two sides would not find each other.
constexpr dds_DomainId_t kDomain = 7;

// One participant with the topic both sides use.
struct Side {
  // Null until SetUp creates it. TearDown uses it to tell whether this side has anything to
  // delete, which matters when SetUp stopped at a failed assertion.
  dds_DomainParticipant *participant = nullptr;
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  dds_Subscriber *subscriber = nullptr;
};

// Builds two complete sides, a and b, so a test can put a writer on one and a reader on the other
// and let discovery join them. The factory and the type support are shared by both sides; the
// topic, publisher and subscriber belong to each side's own participant.
class RemoteEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // Two int32 members, id (the key) and v. The struct Small further down must keep the same
    // members in the same order, because samples are read and written through it.
    type = dds_TypeSupport_create("!a{(type=Small,member=2)i(name=id,key)i(name=v)");
    ASSERT_NE(type, nullptr);
    // Iterates over pointers so that the assignments land in the fixture's members and not in
    // copies.
    for (Side *s : {&a, &b}) {
      s->participant = korvo::test::create_on_loopback(factory, kDomain);
      ASSERT_NE(s->participant, nullptr);
      // Registration is per participant and comes before the topic, which refers to the type by
      // the registered name "Small".
      ASSERT_EQ(dds_TypeSupport_register_type(type, s->participant, "Small"), dds_RETCODE_OK);
      s->topic =
          dds_DomainParticipant_create_topic(s->participant, "RemoteT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
      ASSERT_NE(s->topic, nullptr);
      s->publisher = dds_DomainParticipant_create_publisher(s->participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
      s->subscriber = dds_DomainParticipant_create_subscriber(s->participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
      ASSERT_NE(s->publisher, nullptr);
      ASSERT_NE(s->subscriber, nullptr);
    }
  }
  // Unwinds from the inside out: a participant that still contains entities refuses deletion, so
  // its contents go first, and the type support and the factory go after both participants.
  // GoogleTest calls this even after a fatal failure in SetUp, hence the null check.
  void TearDown() override {
    for (Side *s : {&a, &b}) {
      if (s->participant == nullptr) continue;
      EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(s->participant), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, s->participant), dds_RETCODE_OK);
    }
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  // Creates a writer with default QoS except for the reliability kind. The result may be null, and
  // callers assert on it: ASSERT macros need a void function, so only EXPECT can be used in here.
  dds_DataWriter *writer(Side &s, dds_ReliabilityQosPolicyKind reliability, const dds_DataWriterListener *listener,
                         dds_StatusMask mask) {
    dds_DataWriterQos qos{};
    EXPECT_EQ(dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_OK);
    qos.reliability.kind = reliability;
    dds_DataWriter *w = dds_Publisher_create_datawriter(s.publisher, s.topic, &qos, listener, mask);
    dds_DataWriterQos_finalize(&qos);
    return w;
  }
  // Reader counterpart of writer(). The topic is passed as a topic description, the base that
  // readers accept, hence the cast.
  dds_DataReader *reader(Side &s, dds_ReliabilityQosPolicyKind reliability, const dds_DataReaderListener *listener,
                         dds_StatusMask mask) {
    dds_DataReaderQos qos{};
    EXPECT_EQ(dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT), dds_RETCODE_OK);
    qos.reliability.kind = reliability;
    dds_DataReader *r = dds_Subscriber_create_datareader(
        s.subscriber, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, listener, mask);
    dds_DataReaderQos_finalize(&qos);
    return r;
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_TypeSupport *type = nullptr;
  Side a;
  Side b;
};

// ---- Incompatible QoS as the listeners see it ----------------------------------------

std::vector<QosPolicyCount> entries_of(const dds_QosPolicyCountSeq *seq) {
  std::vector<QosPolicyCount> out;
  for (uint32_t i = 0; i < dds_QosPolicyCountSeq_length(seq); ++i) {
    // The sequence stores each entry as a 64-bit image; copying the bytes back gives the struct
    // without an aliasing cast. This relies on QosPolicyCount being no larger than eight bytes.
    const uint64_t image = dds_QosPolicyCountSeq_get(seq, i);
    QosPolicyCount entry{};
    std::memcpy(&entry, &image, sizeof entry);
    out.push_back(entry);
  }
  return out;
}

// What a listener found in the status it was handed: the counts per policy id
// as the sequence holds them, read on the callback thread.
struct HeardIncompatible {
  // Guards the fields below: record() fills them on the callback thread while the test thread
  // polls and reads them.
  std::mutex mutex;
  int calls = 0;
  int32_t total_count = 0;
  dds_QosPolicyId_t last_policy_id = 0;
  std::vector<QosPolicyCount> policies;
  // Kept apart from policies, because an empty vector alone could not tell a null sequence from an
  // empty one.
  bool sequence_present = false;

  template <typename Status>
  void record(const Status *status) {
    // One lock covers the whole update, so a waiter that sees calls above zero also sees the
    // counts that belong to that call.
    std::lock_guard lock(mutex);
    ++calls;
    total_count = status->total_count;
    last_policy_id = status->last_policy_id;
    sequence_present = status->policies != nullptr;
    policies = entries_of(status->policies);
  }
};
// The callbacks receive just the entity and the status, so these globals lead them to the running
// test's records. They must be set before the endpoints exist and stay valid until the endpoints
// are deleted.
HeardIncompatible *offered_heard = nullptr;
HeardIncompatible *requested_heard = nullptr;

void on_offered(dds_DataWriter *, const dds_OfferedIncompatibleQosStatus *status) {
  offered_heard->record(status);
}
void on_requested(dds_DataReader *, const dds_RequestedIncompatibleQosStatus *status) {
  requested_heard->record(status);
}

// Checks the table a listener or a status call gave: every policy id at its
// index, RELIABILITY counted once, nothing else.
void expect_only_reliability(const std::vector<QosPolicyCount> &policies) {
  // Fatal on purpose: the loop below indexes up to MATCH_QOS_POLICY_COUNT and would run past the
  // end of a shorter table.
  ASSERT_EQ(policies.size(), size_t(MATCH_QOS_POLICY_COUNT));
  for (int32_t i = 0; i < MATCH_QOS_POLICY_COUNT; ++i) {
    // The table is dense, with index equal to policy id, so policies without a mismatch are
    // present too, with count 0.
    EXPECT_EQ(policies[i].policy_id, i);
    EXPECT_EQ(policies[i].count, i == dds_RELIABILITY_QOS_POLICY_ID ? 1 : 0) << "policy " << i;
  }
}

// The status call of an endpoint whose listener already read the status, into
// a sequence that held an element: the whole table replaces it.
template <typename Entity, typename Status>
void expect_status_call(Entity *entity, dds_ReturnCode_t (*get)(Entity *, Status *)) {
  Status status{};
  // Starts with one junk element. If the status call appended to the sequence, the result would
  // hold MATCH_QOS_POLICY_COUNT + 1 entries and the size check would fail.
  status.policies = dds_QosPolicyCountSeq_create(2);
  ASSERT_EQ(dds_QosPolicyCountSeq_add(status.policies, 0xdeadu), 1);
  ASSERT_EQ(get(entity, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.total_count, 1);
  // The total stays at 1, but the change since the last read is 0 because the listener call
  // already consumed it.
  EXPECT_EQ(status.total_count_change, 0);
  expect_only_reliability(entries_of(status.policies));
  dds_QosPolicyCountSeq_delete(status.policies);
}

TEST_F(RemoteEndpoints, IncompatibleQosReachesBothListenersWithThePolicyCounts) {
  HeardIncompatible offered;
  HeardIncompatible requested;
  // Set before the endpoints are created, since a callback may arrive as soon as discovery has
  // paired them.
  offered_heard = &offered;
  requested_heard = &requested;
  dds_DataWriterListener wl{};
  wl.on_offered_incompatible_qos = on_offered;
  dds_DataReaderListener rl{};
  rl.on_requested_incompatible_qos = on_requested;
  // A best-effort offer cannot serve a reliable request.
  dds_DataWriter *w = writer(a, dds_BEST_EFFORT_RELIABILITY_QOS, &wl, dds_OFFERED_INCOMPATIBLE_QOS_STATUS);
  // Each mask enables just the one status that its listener handles.
  dds_DataReader *r = reader(b, dds_RELIABLE_RELIABILITY_QOS, &rl, dds_REQUESTED_INCOMPATIBLE_QOS_STATUS);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);

  // Each side evaluates the other's announcement on its own, so one callback may come well before
  // the other; wait for both. scoped_lock takes the two mutexes without risk of deadlock.
  ASSERT_TRUE(eventually([&] {
    std::scoped_lock lock(offered.mutex, requested.mutex);
    return offered.calls > 0 && requested.calls > 0;
  }));
  for (HeardIncompatible *heard : {&offered, &requested}) {
    std::lock_guard lock(heard->mutex);
    EXPECT_TRUE(heard->sequence_present);
    EXPECT_EQ(heard->total_count, 1);
    EXPECT_EQ(heard->last_policy_id, dds_RELIABILITY_QOS_POLICY_ID);
    expect_only_reliability(heard->policies);
  }

  // The listener call read the statuses; the status calls give the same table
  // into the caller's sequence, replacing what it held.
  EXPECT_EQ(dds_DataWriter_get_status_changes(w) & dds_OFFERED_INCOMPATIBLE_QOS_STATUS, 0u);
  // Template deduction picks the entity and status types from the getter, so one helper serves
  // both the writer and the reader.
  expect_status_call(w, dds_DataWriter_get_offered_incompatible_qos_status);
  expect_status_call(r, dds_DataReader_get_requested_incompatible_qos_status);

  // Without a sequence the counters alone are copied.
  dds_RequestedIncompatibleQosStatus bare{};
  ASSERT_EQ(dds_DataReader_get_requested_incompatible_qos_status(r, &bare), dds_RETCODE_OK);
  EXPECT_EQ(bare.total_count, 1);
  EXPECT_EQ(bare.policies, nullptr);

  // A refused pair is reported as incompatible and does not count as a match.
  dds_PublicationMatchedStatus matched{};
  ASSERT_EQ(dds_DataWriter_get_publication_matched_status(w, &matched), dds_RETCODE_OK);
  EXPECT_EQ(matched.current_count, 0);
  // Deleted here and not left to TearDown: the listeners write into offered and requested, which
  // live on this stack frame and are gone by the time TearDown runs. The globals are cleared only
  // after both endpoints are deleted.
  EXPECT_EQ(dds_Publisher_delete_datawriter(a.publisher, w), dds_RETCODE_OK);
  EXPECT_EQ(dds_Subscriber_delete_datareader(b.subscriber, r), dds_RETCODE_OK);
  offered_heard = nullptr;
  requested_heard = nullptr;
}

// ---- Matched endpoints as the other side announced them --------------------------------

// Partitions of a publisher or subscriber QoS: the names, replacing any.
template <typename GroupQos>
void set_partition(GroupQos *qos, const char *name) {
  while (dds_StringSeq_length(qos->partition.name) > 0) std::free(dds_StringSeq_remove(qos->partition.name, 0));
  // The QoS may come without a name sequence, so one is created on demand.
  if (qos->partition.name == nullptr) qos->partition.name = dds_StringSeq_create(1);
  // The sequence gets a heap copy because its strings are released with free, as in the loop
  // above; a literal must not go in directly.
  ASSERT_EQ(dds_StringSeq_add(qos->partition.name, dds_strdup(name)), 1);
}

// Checks the fields that publication and subscription data have in common. The expected identity
// comes from the remote side itself: the entity id from the endpoint, the 12-byte GUID prefix from
// its owning participant.
template <typename Data>
void expect_common(const Data &data, const char *what, uint32_t entity_id, const dds_DomainParticipant *owner,
                   const char *user_data, const char *partition) {
  SCOPED_TRACE(what);
  // The first four bytes of the key hold the endpoint's entity id in the same in-memory form as
  // entity_id, so they are copied out and compared directly.
  uint32_t key0;
  std::memcpy(&key0, data.key.value, sizeof key0);
  EXPECT_EQ(key0, entity_id);
  EXPECT_EQ(std::memcmp(data.participant_key, owner->rtps.guid_prefix, 12), 0);
  EXPECT_STREQ(data.topic_name, "RemoteT");
  EXPECT_STREQ(data.type_name, "Small");
  EXPECT_EQ(data.reliability.kind, dds_RELIABLE_RELIABILITY_QOS);
  // User data is counted bytes without a terminator, so the string is built from the size.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.user_data.value), size_t(data.user_data.size)), user_data);
  // Fatal, so that element 0 is read only when it exists.
  ASSERT_EQ(dds_StringSeq_length(data.partition.name), 1u);
  EXPECT_STREQ(dds_StringSeq_get(data.partition.name, 0), partition);
}

TEST_F(RemoteEndpoints, MatchedEndpointDataIsWhatTheOtherSideAnnounced) {
  // The partitions are set before the endpoints are created, so the endpoints are announced with
  // them from the start.
  dds_PublisherQos pq{};
  ASSERT_EQ(dds_Publisher_get_qos(a.publisher, &pq), dds_RETCODE_OK);
  set_partition(&pq, "north");
  ASSERT_EQ(dds_Publisher_set_qos(a.publisher, &pq), dds_RETCODE_OK);
  dds_PublisherQos_finalize(&pq);
  dds_SubscriberQos sq{};
  ASSERT_EQ(dds_Subscriber_get_qos(b.subscriber, &sq), dds_RETCODE_OK);
  // A pattern that matches "north", so the endpoints still pair. As the two texts differ, the
  // checks below would notice a side reporting its own partition instead of the remote one.
  set_partition(&sq, "n*");
  ASSERT_EQ(dds_Subscriber_set_qos(b.subscriber, &sq), dds_RETCODE_OK);
  dds_SubscriberQos_finalize(&sq);

  dds_DataWriterQos wq{};
  ASSERT_EQ(dds_DataWriterQos_copy(&wq, &dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_OK);
  // Eleven characters, no terminator; the size set next is what marks the end.
  std::memcpy(wq.user_data.value, "from-writer", 11);
  wq.user_data.size = 11;
  dds_DataWriter *w = dds_Publisher_create_datawriter(a.publisher, a.topic, &wq, nullptr, 0);
  dds_DataWriterQos_finalize(&wq);
  dds_DataReaderQos rq{};
  ASSERT_EQ(dds_DataReaderQos_copy(&rq, &dds_DATAREADER_QOS_DEFAULT), dds_RETCODE_OK);
  // The reader default is best effort, while expect_common wants reliable on both endpoints. The
  // writer default is already reliable, so wq leaves it alone.
  rq.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  std::memcpy(rq.user_data.value, "from-reader", 11);
  rq.user_data.size = 11;
  dds_DataReader *r = dds_Subscriber_create_datareader(b.subscriber, reinterpret_cast<dds_TopicDescription *>(b.topic),
                                                       &rq, nullptr, 0);
  dds_DataReaderQos_finalize(&rq);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);

  dds_InstanceHandleSeq *subscriptions = dds_InstanceHandleSeq_create(2);
  dds_InstanceHandleSeq *publications = dds_InstanceHandleSeq_create(2);
  // Both sequences are emptied on every attempt, so a length of 1 counts this attempt's handles
  // and not leftovers. The two sides match independently, hence the wait for both.
  ASSERT_TRUE(eventually([&] {
    while (dds_InstanceHandleSeq_length(subscriptions) > 0) dds_InstanceHandleSeq_remove(subscriptions, 0);
    while (dds_InstanceHandleSeq_length(publications) > 0) dds_InstanceHandleSeq_remove(publications, 0);
    return dds_DataWriter_get_matched_subscriptions(w, subscriptions) == dds_RETCODE_OK &&
           dds_DataReader_get_matched_publications(r, publications) == dds_RETCODE_OK &&
           dds_InstanceHandleSeq_length(subscriptions) == 1 && dds_InstanceHandleSeq_length(publications) == 1;
  }));
  const dds_InstanceHandle_t reader_handle = dds_InstanceHandleSeq_get(subscriptions, 0);
  const dds_InstanceHandle_t writer_handle = dds_InstanceHandleSeq_get(publications, 0);

  dds_SubscriptionBuiltinTopicData sub{};
  ASSERT_EQ(dds_DataWriter_get_matched_subscription_data(w, &sub, reader_handle), dds_RETCODE_OK);
  expect_common(sub, "subscription", r->entity_id, b.participant, "from-reader", "n*");
  dds_PublicationBuiltinTopicData pub{};
  ASSERT_EQ(dds_DataReader_get_matched_publication_data(r, &pub, writer_handle), dds_RETCODE_OK);
  expect_common(pub, "publication", w->entity_id, a.participant, "from-writer", "north");
  // The records own what they hold: the other side's entities may go first.
  SubscriptionBuiltinTopicData_finalize(&sub);
  PublicationBuiltinTopicData_finalize(&pub);

  // Refusals: a handle of no matched endpoint, a null record, an ignored endpoint.
  dds_SubscriptionBuiltinTopicData none{};
  // writer_handle is a real handle, but it names a publication, so it cannot be one of this
  // writer's matched subscriptions. The reader is given reader_handle below for the same reason.
  EXPECT_EQ(dds_DataWriter_get_matched_subscription_data(w, &none, writer_handle), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(dds_DataWriter_get_matched_subscription_data(w, &none, 0), dds_RETCODE_PRECONDITION_NOT_MET);
  dds_PublicationBuiltinTopicData nothing{};
  EXPECT_EQ(dds_DataReader_get_matched_publication_data(r, &nothing, reader_handle), dds_RETCODE_PRECONDITION_NOT_MET);
  // Null arguments give ERROR, unlike an unknown handle, which gives PRECONDITION_NOT_MET. The
  // handles here are valid, so the null alone causes the refusal.
  EXPECT_EQ(dds_DataWriter_get_matched_subscription_data(w, nullptr, reader_handle), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataReader_get_matched_publication_data(r, nullptr, writer_handle), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_get_matched_subscription_data(nullptr, &none, reader_handle), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataReader_get_matched_publication_data(nullptr, &nothing, writer_handle), dds_RETCODE_ERROR);

  // Comes last because ignoring cannot be undone in DDS. Each participant ignores the remote
  // endpoint by the handle it knows it under, and the lookup that succeeded earlier is now
  // refused.
  ASSERT_EQ(dds_DomainParticipant_ignore_subscription(a.participant, reader_handle), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataWriter_get_matched_subscription_data(w, &none, reader_handle), dds_RETCODE_PRECONDITION_NOT_MET);
  ASSERT_EQ(dds_DomainParticipant_ignore_publication(b.participant, writer_handle), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataReader_get_matched_publication_data(r, &nothing, writer_handle), dds_RETCODE_PRECONDITION_NOT_MET);
  dds_InstanceHandleSeq_delete(subscriptions);
  dds_InstanceHandleSeq_delete(publications);
}

// ---- Writes that carry a sample identity ---------------------------------------------

struct Small {
  // Must stay in step with the type string in SetUp: samples are cast to and from this struct.
  int32_t id;
  int32_t v;
};

// Takes what the reader holds, as extended infos, into `out` (samples by
// value); false when nothing came within the bound.
bool take_extended(dds_DataReader *r, size_t count, std::vector<std::pair<Small, dds_SampleInfoEx>> *out) {
  // A take removes samples from the reader, so the results accumulate in out across attempts: with
  // count 2, one sample may come in the first attempt and one in the second. More than count may
  // arrive, so callers check the exact size themselves.
  return eventually([&] {
    dds_DataSeq *data = dds_DataSeq_create(4);
    dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(4);
    if (dds_DataReader_take_w_sampleinfoex(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                           dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
      for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
        // This take variant fills the info sequence with extended infos, hence the cast from the
        // sequence's element pointer.
        const auto *ex = static_cast<const dds_SampleInfoEx *>(dds_SampleInfoSeq_get(infos, i));
        // Infos without valid data report an instance state change and carry no sample to copy.
        if (!ex->info.valid_data) continue;
        // Copied by value, because the loaned memory goes back to the reader right after the loop.
        out->emplace_back(*static_cast<const Small *>(dds_DataSeq_get(data, i)), *ex);
      }
      dds_DataReader_return_loan(r, data, infos);
    }
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
    return out->size() >= count;
  });
}

TEST_F(RemoteEndpoints, SampleIdentityAndTimestampTravelWithTheSample) {
  dds_DataWriter *w = writer(a, dds_RELIABLE_RELIABILITY_QOS, nullptr, 0);
  dds_DataReader *r = reader(b, dds_RELIABLE_RELIABILITY_QOS, nullptr, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  // Wait until both sides have matched before writing: with the default volatile durability, a
  // sample written earlier might not reach the reader.
  ASSERT_TRUE(eventually([&] {
    dds_PublicationMatchedStatus m{};
    return dds_DataWriter_get_publication_matched_status(w, &m) == dds_RETCODE_OK && m.current_count == 1;
  }));
  ASSERT_TRUE(eventually([&] {
    dds_SubscriptionMatchedStatus m{};
    return dds_DataReader_get_subscription_matched_status(r, &m) == dds_RETCODE_OK && m.current_count == 1;
  }));

  // A sample written for another writer's identity (a relay, say).
  dds_SampleInfoEx identity{};
  const uint8_t prefix[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::memcpy(identity.src_guid_prefix, prefix, 12);
  identity.src_entity_id = 0x00001203;
  // Uses both halves of the 64-bit number: 5 * 2^32 + 77 = 21474836557. If the high word were lost
  // on the way, 77 would arrive and the comparison would fail.
  identity.seq = (int64_t(5) << 32) | 77;
  identity.info.source_timestamp = {1234, 5678};
  const Small first{1, 10};
  ASSERT_EQ(dds_DataWriter_write_w_sampleinfoex(w, &first, &identity), dds_RETCODE_OK);

  // The same as bytes (little-endian CDR), filed under the given key hash.
  dds_SampleInfoEx raw_identity = identity;
  // Lower than the first sample's number although written later; the test still expects both
  // samples to arrive.
  raw_identity.seq = 78;
  // A zero timestamp leaves the time to the write call, which stores the one it used back into
  // raw_identity.
  raw_identity.info.source_timestamp = {0, 0};
  // Recognisable bytes, 0xa0 to 0xaf, so the check at the end shows that the given hash came
  // through.
  for (int i = 0; i < 16; ++i) raw_identity.key_hash[i] = uint8_t(0xa0 + i);
  // A four-byte encapsulation header, where 00 01 means little-endian CDR, followed by id = 2 and
  // v = 20 as four-byte integers: 12 bytes in all.
  const uint8_t bytes[12] = {0x00, 0x01, 0x00, 0x00, 2, 0, 0, 0, 20, 0, 0, 0};
  ASSERT_EQ(dds_DataWriter_raw_write_w_sampleinfoex(w, bytes, sizeof bytes, &raw_identity), dds_RETCODE_OK);
  EXPECT_GT(raw_identity.info.source_timestamp.sec, 0) << "the caller learns the time the sample got";

  std::vector<std::pair<Small, dds_SampleInfoEx>> got;
  ASSERT_TRUE(take_extended(r, 2, &got));
  // take_extended stops at two or more, so this rules out a duplicate or stray sample.
  ASSERT_EQ(got.size(), 2u);
  // Two instances: their order in the take is not the order of the writes.
  std::sort(got.begin(), got.end(), [](const auto &x, const auto &y) { return x.first.id < y.first.id; });
  const struct {
    // A reference, so for the raw sample the timestamp compared is the one that the write call
    // filled in, not the zero set before it.
    const dds_SampleInfoEx &sent;
    int32_t id;
    int32_t v;
  } expected[] = {{identity, 1, 10}, {raw_identity, 2, 20}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const dds_SampleInfoEx &ex = got[i].second;
    EXPECT_EQ(got[i].first.id, expected[i].id);
    EXPECT_EQ(got[i].first.v, expected[i].v);
    EXPECT_EQ(std::memcmp(ex.src_guid_prefix, prefix, 12), 0);
    EXPECT_EQ(ex.src_entity_id, expected[i].sent.src_entity_id);
    EXPECT_EQ(ex.seq, expected[i].sent.seq);
    EXPECT_EQ(ex.info.source_timestamp.sec, expected[i].sent.info.source_timestamp.sec);
    EXPECT_EQ(ex.info.source_timestamp.nanosec, expected[i].sent.info.source_timestamp.nanosec);
  }
  // After sorting by id, got[1] is the raw sample, the one that was given an explicit key hash.
  EXPECT_EQ(std::memcmp(got[1].second.key_hash, raw_identity.key_hash, 16), 0);

  // For both write variants a null identity or null data is refused with ERROR, as is a null
  // writer for the typed one. The raw call with null bytes still passes a length of 12, so it is
  // the pointer that is rejected.
  EXPECT_EQ(dds_DataWriter_write_w_sampleinfoex(w, &first, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_write_w_sampleinfoex(w, nullptr, &identity), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_write_w_sampleinfoex(nullptr, &first, &identity), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_raw_write_w_sampleinfoex(w, bytes, sizeof bytes, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_raw_write_w_sampleinfoex(w, nullptr, 12, &raw_identity), dds_RETCODE_ERROR);
}

}  // namespace
