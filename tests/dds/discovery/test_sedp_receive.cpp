// Reception of DATA(w) / DATA(r) by the SEDP readers of a participant on
// loopback, fed crafted samples of a remote participant record: what is
// created, rewritten, deleted or left alone, the notices the application
// gets, the matches a local reader gains and loses, and the protection of
// records that use secure discovery.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "datareader.h"
#include "discovery_test_support.h"
#include "participant.h"
#include "remote_participant.h"
#include "rtps_param_values.h"
#include "sedp.h"
#include "sedp_internal.h"

namespace {

using korvo::sedp::ParameterArray;

constexpr uint8_t kUnknownPrefix[12] = {0x01, 0x11, 0x55, 0x4e, 0, 0, 0, 8, 0, 0, 0, 1};
constexpr uint32_t kWriterId = 0x00001202;
constexpr uint32_t kReaderId = 0x00001307;

std::atomic<int> publication_notices{0};
std::atomic<int> publication_gone_notices{0};

void on_publication(dds_DomainParticipant *, void *, void *handle) {
  publication_notices.fetch_add(1);
  if (handle == nullptr) publication_gone_notices.fetch_add(1);
}

// What a crafted announcement carries.
struct Announcement {
  uint32_t entity_id = kWriterId;
  std::string topic = "SedpT";
  std::string type = "Keyed";
  bool with_topic = true;
  bool with_type = true;
  std::vector<rtps_Parameter *> extra;  // appended before the sentinel
  const uint8_t *prefix = nullptr;      // the remote record's unless set
  uint32_t reader_id = SEDP_PUBLICATIONS_READER_ID;
  uint8_t vendor[2] = {0x01, 0x11};
};

Data *make_announcement(Announcement a, bool writer, const uint8_t *remote_prefix) {
  if (a.prefix == nullptr) a.prefix = remote_prefix;
  Data *data = Data_alloc();
  EXPECT_NE(data, nullptr);
  data->kind = RTPS_KIND_DATA;
  data->vendor_id[0] = a.vendor[0];
  data->vendor_id[1] = a.vendor[1];
  std::memcpy(data->source_prefix, a.prefix, 12);
  data->writer_id = writer ? SEDP_PUBLICATIONS_WRITER_ID : SEDP_SUBSCRIPTIONS_WRITER_ID;
  data->reader_id = a.reader_id;
  korvo::sedp::endpoint_guid(a.prefix, a.entity_id, data->sample.key_hash);
  ParameterArray list;
  EXPECT_TRUE(list.add(rtps_GUID_alloc(PID_ENDPOINT_GUID, a.prefix, a.entity_id)));
  if (a.with_topic) {
    EXPECT_TRUE(list.add(rtps_String_alloc(PID_TOPIC_NAME, a.topic.c_str())));
  }
  if (a.with_type) {
    EXPECT_TRUE(list.add(rtps_String_alloc(PID_TYPE_NAME, a.type.c_str())));
  }
  for (rtps_Parameter *p : a.extra) EXPECT_TRUE(list.add(p));
  const uint32_t length = rtps_Parameter_get_length(list.entries, list.count, true);
  auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized_dirty(data, length + 4));
  bytes[0] = 0;
  bytes[1] = 3;
  bytes[2] = 0;
  bytes[3] = 0;
  EXPECT_TRUE(list.serialize_into(bytes + 4, length));
  return data;
}

// DATA(w[UD]) / DATA(r[UD]) of `entity_id`.
Data *make_disposal(uint32_t entity_id, bool writer, uint32_t reader_id, const uint8_t *prefix) {
  Data *data = Data_alloc();
  data->kind = RTPS_KIND_DATA;
  std::memcpy(data->source_prefix, prefix, 12);
  data->writer_id = writer ? SEDP_PUBLICATIONS_WRITER_ID : SEDP_SUBSCRIPTIONS_WRITER_ID;
  data->reader_id = reader_id;
  data->flags |= RTPS_FLAG_E;  // as received in a little-endian submessage
  korvo::sedp::endpoint_guid(prefix, entity_id, data->sample.key_hash);
  ParameterArray qos;
  EXPECT_TRUE(qos.add(rtps_KeyHash_alloc_from_key(data->sample.key_hash)));
  EXPECT_TRUE(qos.add(rtps_StatusInfo_alloc(3)));
  EXPECT_TRUE(korvo::sedp::set_inline_qos(data, qos));
  return data;
}

// A quiet participant of a domain of its own: its matches must come from the
// crafted announcements alone, not from the participants of other tests
// running at the same time (their readers of the same topic would match).
class SedpReceive : public korvo::test::DiscoveryTest {
 protected:
  SedpReceive() {
    domain_id = 97;
    quiet = true;
  }
  void SetUp() override {
    publication_notices = 0;
    publication_gone_notices = 0;
    DiscoveryTest::SetUp();
    participant->on_remote_publication_changed = on_publication;
    type = dds_TypeSupport_create("!a{(type=Keyed,member=2)i(name=id,key)i(name=v)");
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Keyed"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "SedpT", "Keyed", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(subscriber, nullptr);
    pub_reader = DomainParticipant_builtin_reader(participant, BUILTIN_SLOT_PUBLICATIONS_READER);
    sub_reader = DomainParticipant_builtin_reader(participant, BUILTIN_SLOT_SUBSCRIPTIONS_READER);
    ASSERT_NE(pub_reader, nullptr);
    ASSERT_NE(sub_reader, nullptr);
    const DomainParticipantProxyAnnouncement a = announcement(0x52);
    remote = DomainParticipantProxy_create(participant, &a);
    ASSERT_NE(remote, nullptr);
  }
  void TearDown() override {
    if (remote != nullptr) (void)DomainParticipantProxy_delete(remote);
    if (subscriber != nullptr) {
      EXPECT_EQ(dds_Subscriber_delete_contained_entities(subscriber), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant, subscriber), dds_RETCODE_OK);
    }
    if (topic != nullptr) {
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
    }
    DiscoveryTest::TearDown();
    dds_TypeSupport_delete(type);
  }

  DataWriterInfo *writer_info(uint32_t id = kWriterId) {
    return DomainParticipantProxy_get_datawriter_info(remote, id);
  }
  DataReaderInfo *reader_info(uint32_t id = kReaderId) {
    return DomainParticipantProxy_get_datareader_info(remote, id);
  }
  void receive_w(Data *d) { BuiltinPublicationsReader_on_data_available(pub_reader, d); }
  void receive_r(Data *d) { BuiltinSubscriptionsReader_on_data_available(sub_reader, d); }
  Data *announce(const Announcement &a, bool writer = true) { return make_announcement(a, writer, prefix); }
  Data *dispose(uint32_t entity_id, bool writer, uint32_t reader_id) {
    return make_disposal(entity_id, writer, reader_id, prefix);
  }
  int32_t matched_count(dds_DataReader *reader) {
    dds_SubscriptionMatchedStatus status{};
    EXPECT_EQ(dds_DataReader_get_subscription_matched_status(reader, &status), dds_RETCODE_OK);
    return status.current_count;
  }

  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Subscriber *subscriber = nullptr;
  RtpsReader *pub_reader = nullptr;
  RtpsReader *sub_reader = nullptr;
  DomainParticipantProxy *remote = nullptr;
};

TEST_F(SedpReceive, UnknownPrefixCreatesNothing) {
  Announcement a;
  a.prefix = kUnknownPrefix;
  receive_w(announce(a, true));
  EXPECT_EQ(writer_info(), nullptr);
  EXPECT_EQ(DomainParticipant_get_participant_proxy(participant, kUnknownPrefix), nullptr);
  EXPECT_EQ(publication_notices.load(), 0);
}

TEST_F(SedpReceive, AnnouncementCreatesRecordAndNotifies) {
  receive_w(announce(Announcement{}, true));
  DataWriterInfo *info = writer_info();
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->topic_name, "SedpT");
  EXPECT_STREQ(info->type_name, "Keyed");
  EXPECT_EQ(info->entity_id, kWriterId);
  EntityRef_release(&info->ref);
  drain_callbacks();
  EXPECT_EQ(publication_notices.load(), 1);
}

// Fewer policies: the writer policies go back to the factory defaults and
// the partitions are emptied; presentation, group data and topic data keep
// what was announced before.
TEST_F(SedpReceive, FewerPoliciesResetToDefaultsButGroupAndTopicPartsStay) {
  Announcement first;
  dds_DeadlineQosPolicy deadline{{4, 0}};
  dds_PresentationQosPolicy presentation{dds_TOPIC_PRESENTATION_QOS, 1, 1};
  dds_GroupDataQosPolicy group{};
  group.size = 2;
  group.value[0] = 'g';
  group.value[1] = 'd';
  dds_TopicDataQosPolicy topic_data{};
  topic_data.size = 1;
  topic_data.value[0] = 't';
  dds_PartitionQosPolicy partition{dds_StringSeq_create(1)};
  dds_StringSeq_add(partition.name, dds_strdup("A"));
  first.extra = {rtps_Deadline_alloc(&deadline), rtps_Presentation_alloc(&presentation),
                 rtps_Partition_alloc(&partition), rtps_GroupData_alloc(&group), rtps_TopicData_alloc(&topic_data)};
  dds_StringSeq_delete(partition.name);
  receive_w(announce(first, true));
  DataWriterInfo *info = writer_info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->qos.deadline.period.sec, 4);
  EXPECT_EQ(dds_StringSeq_length(info->group_qos.partition.name), 1u);

  receive_w(announce(Announcement{}, true));
  dds_DataWriterQos defaults{};
  dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&defaults);
  EXPECT_EQ(info->qos.deadline.period.sec, defaults.deadline.period.sec);
  EXPECT_EQ(info->qos.deadline.period.nanosec, defaults.deadline.period.nanosec);
  dds_DataWriterQos_finalize(&defaults);
  EXPECT_EQ(dds_StringSeq_length(info->group_qos.partition.name), 0u);
  EXPECT_EQ(info->group_qos.presentation.access_scope, dds_TOPIC_PRESENTATION_QOS);
  EXPECT_EQ(info->group_qos.group_data.size, 2);
  EXPECT_EQ(info->topic_data.size, 1);
  EntityRef_release(&info->ref);
}

// A disposal of a known writer: one notice with the writer gone, and every
// local reader loses the match.
TEST_F(SedpReceive, DisposalOfKnownWriterNotifiesOnceAndUnmatches) {
  dds_DataReader *readers[2];
  for (dds_DataReader *&r : readers) {
    r = dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic),
                                         &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(r, nullptr);
  }
  receive_w(announce(Announcement{}, true));
  for (dds_DataReader *r : readers) EXPECT_EQ(matched_count(r), 1);
  drain_callbacks();
  receive_w(dispose(kWriterId, true, SEDP_PUBLICATIONS_READER_ID));
  EXPECT_EQ(writer_info(), nullptr);
  for (dds_DataReader *r : readers) EXPECT_EQ(matched_count(r), 0);
  drain_callbacks();
  EXPECT_EQ(publication_gone_notices.load(), 1);

  // A disposal naming an unknown writer changes nothing.
  receive_w(dispose(0x00009902, true, SEDP_PUBLICATIONS_READER_ID));
  drain_callbacks();
}

// A local reader or writer created after the remote endpoint was announced
// is matched by its creation, once: a later announcement of the same remote
// endpoint finds the match and adds no second proxy.
TEST_F(SedpReceive, EndpointCreatedLaterMatchesTheKnownRemoteOnce) {
  receive_w(announce(Announcement{}, true));
  Announcement remote_reader;
  remote_reader.entity_id = kReaderId;
  remote_reader.reader_id = SEDP_SUBSCRIPTIONS_READER_ID;
  receive_r(announce(remote_reader, false));

  dds_DataReader *reader = dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic),
                                                            &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(matched_count(reader), 1);
  dds_Publisher *publisher =
      dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(publisher, nullptr);
  dds_DataWriter *writer = dds_Publisher_create_datawriter(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(writer, nullptr);
  dds_PublicationMatchedStatus published{};
  ASSERT_EQ(dds_DataWriter_get_publication_matched_status(writer, &published), dds_RETCODE_OK);
  EXPECT_EQ(published.current_count, 1);

  receive_w(announce(Announcement{}, true));
  receive_r(announce(remote_reader, false));
  dds_SubscriptionMatchedStatus subscribed{};
  ASSERT_EQ(dds_DataReader_get_subscription_matched_status(reader, &subscribed), dds_RETCODE_OK);
  EXPECT_EQ(subscribed.total_count, 1);
  ASSERT_EQ(dds_DataWriter_get_publication_matched_status(writer, &published), dds_RETCODE_OK);
  EXPECT_EQ(published.total_count, 1);
  drain_callbacks();
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, writer), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_publisher(participant, publisher), dds_RETCODE_OK);
}

// The SEDP reader takes announcements through its reliable window: what it
// acknowledges is what arrived, and a resent sample (a peer repeating what
// was never acknowledged) reaches discovery once.
TEST_F(SedpReceive, AnnouncementIsAcknowledgedAndAResendDeliversNothing) {
  ASSERT_TRUE(DomainParticipantProxy_connect_builtin_endpoints(remote));
  DataWriterProxy *sedp_writer = remote->publications_writer_proxy;
  ASSERT_NE(sedp_writer, nullptr);
  for (int copy = 0; copy < 2; ++copy) {
    Data *d = announce(Announcement{});
    d->sample.sequence_number = 1;
    ASSERT_TRUE(Data_set_writer_proxy(d, &sedp_writer->ref));
    DataReader_on_data(pub_reader, d);
    drain_callbacks();
    EXPECT_EQ(publication_notices.load(), 1) << "copy " << copy;
  }
  DataWriterInfo *info = writer_info();
  ASSERT_NE(info, nullptr);
  EntityRef_release(&info->ref);
  rtps_SequenceNumber base = 0;
  uint32_t bitmap[8] = {};
  EXPECT_EQ(reorder_buffer_bitmap(&sedp_writer->reorder_buffer, &base, bitmap), 0);
  EXPECT_EQ(base, 2) << "sample 1 is acknowledged";
}

TEST_F(SedpReceive, MissingTypeNameDeletesWithoutNotice) {
  receive_w(announce(Announcement{}, true));
  drain_callbacks();
  ASSERT_EQ(publication_notices.load(), 1);
  Announcement nameless;
  nameless.with_type = false;
  receive_w(announce(nameless, true));
  EXPECT_EQ(writer_info(), nullptr);
  drain_callbacks();
  EXPECT_EQ(publication_notices.load(), 1);
}

// Names of 256 bytes and more never overrun their fields: the sample is
// refused and an existing record keeps its names.
TEST_F(SedpReceive, LongNamesAreRefused) {
  receive_w(announce(Announcement{}, true));
  for (size_t length : {size_t(255), size_t(256), size_t(300), size_t(4000)}) {
    for (bool topic_name : {true, false}) {
      Announcement a;
      (topic_name ? a.topic : a.type) = std::string(length, 'n');
      receive_w(announce(a, true));
      DataWriterInfo *info = writer_info();
      ASSERT_NE(info, nullptr) << length;
      if (length <= 255) {
        EXPECT_EQ(std::strlen(topic_name ? info->topic_name : info->type_name), length);
      } else {
        EXPECT_STREQ(topic_name ? info->topic_name : info->type_name, topic_name ? "SedpT" : "Keyed") << length;
      }
      EntityRef_release(&info->ref);
      receive_w(announce(Announcement{}, true));
    }
  }
  Announcement fresh;
  fresh.entity_id = 0x00007702;
  fresh.topic = std::string(256, 'x');
  receive_w(announce(fresh, true));
  EXPECT_EQ(writer_info(0x00007702), nullptr);
}

// Only this system's own vendor sets the type description and hash.
TEST_F(SedpReceive, TypeFieldsOnlyFromOwnVendor) {
  const uint8_t hash[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Announcement other;
  other.vendor[0] = 0x01;
  other.vendor[1] = 0x0f;
  other.extra = {rtps_String_alloc(PID_TYPE_DESCRIPTION, "!a{(type=Keyed)"), rtps_MD5_alloc(PID_TYPE_HASH, hash)};
  receive_w(announce(other, true));
  DataWriterInfo *info = writer_info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->cdrmeta, nullptr);
  EXPECT_EQ(info->typehash_method, uint32_t(TYPEHASH_METHOD_NONE));

  Announcement own;
  own.extra = {rtps_String_alloc(PID_TYPE_DESCRIPTION, "!a{(type=Keyed)"), rtps_MD5_alloc(PID_TYPE_HASH, hash)};
  receive_w(announce(own, true));
  ASSERT_NE(info->cdrmeta, nullptr);
  EXPECT_STREQ(info->cdrmeta, "!a{(type=Keyed)");
  EXPECT_EQ(info->typehash_method, uint32_t(TYPEHASH_METHOD_METASTRING));
  EXPECT_EQ(std::memcmp(info->typehash, hash, 16), 0);
  EntityRef_release(&info->ref);
}

// The endpoint security info parameter: endpoint attributes, plug-in
// attributes.
rtps_Parameter *security_words(uint32_t endpoint_attributes) {
  const uint32_t security[2] = {endpoint_attributes, 0};
  rtps_Parameter *words = rtps_Parameter_alloc(PID_ENDPOINT_SECURITY_INFO, 8, true);
  std::memcpy(words->value, security, 8);
  return words;
}

// A record that secure discovery told of is not changed or ended through the
// plain reader, whatever reader id the sender wrote into the submessage:
// neither when its announcement called it discovery-protected nor when it
// only came through the secure reader. The secure reader still changes it.
TEST_F(SedpReceive, SecurelyLearnedRecordIgnoresThePlainReader) {
  // Without a security plug-in the participant has no secure readers; the
  // handler knows its reader by entity id and participant only.
  std::unique_ptr<dds_DataReader, void (*)(void *)> stand_in(
      static_cast<dds_DataReader *>(std::calloc(1, sizeof(dds_DataReader))), std::free);
  ASSERT_NE(stand_in, nullptr);
  stand_in->entity_id = SEDP_PUBLICATIONS_SECURE_READER_ID;
  stand_in->participant = participant;
  // What the handler hands the application goes to a cache never made,
  // which keeps nothing.
  stand_in->upcalls = DataReader_upcalls();
  dds_DataReader *secure_reader = stand_in.get();
  for (const bool says_protected : {true, false}) {
    SCOPED_TRACE(says_protected ? "attribute 0x4" : "no security info");
    Announcement first;
    first.reader_id = SEDP_PUBLICATIONS_SECURE_READER_ID;
    if (says_protected) first.extra = {security_words(ENDPOINT_SECURITY_DISCOVERY_PROTECTED)};
    Data *secure_sample = announce(first, true);
    secure_sample->opened = 1;
    BuiltinPublicationsReader_on_data_available(secure_reader, secure_sample);
    DataWriterInfo *info = writer_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->discovery_secured, 1);

    for (uint32_t header_reader_id : {SEDP_PUBLICATIONS_READER_ID, 0u, SEDP_PUBLICATIONS_SECURE_READER_ID}) {
      Announcement changed;
      changed.topic = "Other";
      changed.reader_id = header_reader_id;
      receive_w(announce(changed, true));
      EXPECT_STREQ(info->topic_name, "SedpT") << std::hex << header_reader_id;
      receive_w(dispose(kWriterId, true, header_reader_id));
      DataWriterInfo *still = writer_info();
      EXPECT_EQ(still, info) << std::hex << header_reader_id;
      if (still != nullptr) EntityRef_release(&still->ref);
    }
    Announcement renamed;
    renamed.topic = "Renamed";
    renamed.reader_id = SEDP_PUBLICATIONS_SECURE_READER_ID;
    Data *secure_change = announce(renamed, true);
    secure_change->opened = 1;
    BuiltinPublicationsReader_on_data_available(secure_reader, secure_change);
    EXPECT_STREQ(info->topic_name, "Renamed");
    EntityRef_release(&info->ref);
    Data *secure_disposal = dispose(kWriterId, true, SEDP_PUBLICATIONS_SECURE_READER_ID);
    secure_disposal->opened = 1;
    BuiltinPublicationsReader_on_data_available(secure_reader, secure_disposal);
    EXPECT_EQ(writer_info(), nullptr);
  }
}

// A plain announcement that calls its endpoint discovery-protected creates
// no record (such an endpoint is announced securely only) and leaves an
// existing plain record as it was.
TEST_F(SedpReceive, PlainAnnouncementClaimingProtectionIsRefused) {
  Announcement claim;
  claim.extra = {security_words(ENDPOINT_SECURITY_DISCOVERY_PROTECTED)};
  receive_w(announce(claim, true));
  EXPECT_EQ(writer_info(), nullptr);

  receive_w(announce(Announcement{}, true));
  DataWriterInfo *info = writer_info();
  ASSERT_NE(info, nullptr);
  Announcement takeover;
  takeover.topic = "Other";
  takeover.extra = {security_words(ENDPOINT_SECURITY_DISCOVERY_PROTECTED)};
  receive_w(announce(takeover, true));
  EXPECT_STREQ(info->topic_name, "SedpT");
  EXPECT_EQ(info->security_info[0], 0u);
  EntityRef_release(&info->ref);
}

TEST_F(SedpReceive, ReaderWithoutTypeConsistencyDisallowsCoercion) {
  Announcement a;
  a.entity_id = kReaderId;
  a.reader_id = SEDP_SUBSCRIPTIONS_READER_ID;
  receive_r(announce(a, false));
  DataReaderInfo *info = reader_info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->qos.type_consistency.kind, dds_DISALLOW_TYPE_COERCION);
  EntityRef_release(&info->ref);

  Data *d = announce(a, false);
  dds_SubscriptionBuiltinTopicData record{};
  record.type_consistency.kind = dds_ALLOW_TYPE_COERCION;
  ASSERT_EQ(BuiltinSubscriptionsReader_deserialize(d, &record), &record);
  EXPECT_EQ(record.type_consistency.kind, dds_DISALLOW_TYPE_COERCION);
  SubscriptionBuiltinTopicData_finalize(&record);
  Data_free(d);

  receive_r(dispose(kReaderId, false, SEDP_SUBSCRIPTIONS_READER_ID));
  EXPECT_EQ(reader_info(), nullptr);
}

// TypeInformation in a DATA(w) is accepted but never kept from SEDP.
TEST_F(SedpReceive, TypeInformationIsNotKept) {
  Announcement a;
  rtps_Parameter *ti = rtps_Parameter_alloc(PID_TYPE_INFORMATION, 8, true);
  a.extra = {ti};
  receive_w(announce(a, true));
  DataWriterInfo *info = writer_info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type_information, nullptr);
  EntityRef_release(&info->ref);
}

}  // namespace

namespace {

// A reliable SEDP reader records what it received in the remote writer's
// window before discovery sees it: announcements reach discovery in order, and
// the window's base (what an ACKNACK reports) moves past them. A reader that
// handed them straight to discovery kept asking for them again on every
// heartbeat, and the writer resent them for ever.
TEST_F(SedpReceive, AnnouncementsPassTheWritersWindowInOrder) {
  ASSERT_TRUE(DomainParticipantProxy_connect_builtin_endpoints(remote));
  DataWriterProxy *proxy = DataReader_get_datawriter_proxy(pub_reader, prefix, SEDP_PUBLICATIONS_WRITER_ID);
  ASSERT_NE(proxy, nullptr) << "the built-in connection matched the remote SEDP writer";
  constexpr uint32_t kSecondId = kWriterId + 0x100;
  auto numbered = [&](uint32_t entity_id, int64_t seq) {
    Announcement a;
    a.entity_id = entity_id;
    Data *d = announce(a);
    d->sample.sequence_number = seq;
    EXPECT_TRUE(Data_set_writer_proxy(d, &proxy->ref));
    return d;
  };
  DataReader_on_data(pub_reader, numbered(kSecondId, 2));
  EXPECT_EQ(writer_info(kSecondId), nullptr) << "held until the first arrives";
  EXPECT_EQ(proxy->reorder_buffer.base, 1);
  DataReader_on_data(pub_reader, numbered(kWriterId, 1));
  DataReader_on_data(pub_reader, numbered(kWriterId, 1));  // a resent copy changes nothing
  EXPECT_EQ(proxy->reorder_buffer.base, 3);
  for (uint32_t id : {kWriterId, kSecondId}) {
    DataWriterInfo *info = writer_info(id);
    EXPECT_NE(info, nullptr) << std::hex << id;
    if (info != nullptr) EntityRef_release(&info->ref);
  }
  EntityRef_release(&proxy->ref);
}

}  // namespace

namespace {

// Bytes from the hex text `hex`.
std::vector<uint8_t> from_hex(const char *hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// A DATA(w) as Cyclone DDS 0.10 (vendor 01.10) sends it for ddsperf's keyed
// topic: reliability, history, resource limits, data representation, its type
// information (0x0075), protocol version, vendor id, endpoint GUID and a vendor
// parameter (0x800c). The type information and the vendor parameter are
// skipped; the record gets the names and the reliability.
TEST_F(SedpReceive, CycloneAnnouncementWithTypeInformationAndVendorParameters) {
  const std::vector<uint8_t> payload = from_hex(
      "00030000050014000f0000004444535065726652446174614b53000007001000090000004b65796564536571000000001a000c00"
      "020000000a0000000000000040000800010000000100000041000c0010270000ffffffffffffffff730008000200000000000200"
      "750064006000000001100040280000002400000014000000f1fa0413693f17171633962dcd81a2004c0000000000000004000000"
      "0000000002100040280000002400000014000000f2c6e6285a68c8f6cd7c4203c46cb2007a000000000000000400000000000000"
      "150004000201000016000400011000005a001000011025876164efa3bf2adbab00000b020c8004000100000001000000");
  Data *data = Data_alloc();
  ASSERT_NE(data, nullptr);
  data->kind = RTPS_KIND_DATA;
  data->vendor_id[0] = 0x01;
  data->vendor_id[1] = 0x10;
  std::memcpy(data->source_prefix, prefix, 12);
  data->writer_id = SEDP_PUBLICATIONS_WRITER_ID;
  data->reader_id = SEDP_PUBLICATIONS_READER_ID;
  std::memcpy(Data_alloc_serialized_dirty(data, uint32_t(payload.size())), payload.data(), payload.size());
  receive_w(data);
  constexpr uint32_t kCycloneWriterId = 0x00000b02;
  DataWriterInfo *info = writer_info(kCycloneWriterId);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->topic_name, "DDSPerfRDataKS");
  EXPECT_STREQ(info->type_name, "KeyedSeq");
  EXPECT_EQ(info->qos.reliability.kind, dds_RELIABLE_RELIABILITY_QOS);
  EntityRef_release(&info->ref);
}

}  // namespace
