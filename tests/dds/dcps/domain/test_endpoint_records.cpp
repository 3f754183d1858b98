// The discovered-endpoint records on their own: the order of a writer's
// matched-reader set (key type 8), info creation, counting and deletion, the
// data-sharing segment a writer announces (mapped from a real segment), the
// proxies iterator and the info dumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvodds/arch_shm.h>
#include <korvodds/collections.h>
#include <korvodds/factory.h>

#include "endpoint.h"
#include "factory.h"
#include "str_cat.h"
#include "json_dump.h"

namespace {

using korvo::json::Value;
using korvo::test::cat;

// Checks endpoint infos and matched-reader ordering without a live peer. Each test starts from a
// remote participant that is zeroed apart from its GUID prefix, builds infos or bare reader
// records on it, and inspects their fields, return values or JSON dump. The factory must exist
// before a test body runs and is shut down after it, so the bodies delete the infos they create
// before returning. Helpers below supply the fake readers, the shared-memory segment and the
// flattened dump keys.
class EndpointRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(dds_DomainParticipantFactory_get_instance(), nullptr);
    // Twelve bytes of prefix; an info's GUID is these followed by its four-byte entity id, sixteen
    // in all.
    const uint8_t prefix[12] = {0x01, 0x0f, 0xaa, 0xbb, 0, 0, 0, 1, 0, 0, 0, 7};
    std::memcpy(remote.guid_prefix, prefix, sizeof prefix);
  }
  void TearDown() override { dds_DomainParticipantFactory_shutdown(); }

  // Value-initialised, so its tables start out empty, and googletest builds a new fixture for each
  // test, so a pool name written in one test does not reach another.
  DomainParticipantProxy remote{};
};

// ---- Key type 8 --------------------------------------------------------------

// Bare records are enough for the container: only the ordering word and the
// record's identity are read.
std::vector<DataReaderProxy> reader_records(const std::vector<uintptr_t> &participants) {
  // Sized once and never grown: the set keeps pointers to these elements, and a reallocation would
  // leave them dangling.
  std::vector<DataReaderProxy> records(participants.size());
  for (size_t i = 0; i < participants.size(); ++i) {
    std::memset(&records[i], 0, sizeof records[i]);
    // The number is only an ordering word dressed as a pointer. It points at no object, so nothing
    // may dereference it.
    records[i].participant_proxy = reinterpret_cast<DomainParticipantProxy *>(participants[i]);
  }
  return records;
}

TEST_F(EndpointRecords, ReaderSetKeepsOneParticipantsReadersTogether) {
  // Addresses more than 2^31 apart, where an order over the low 32 bits of
  // their difference would wrap.
  const uintptr_t a = 0x0000100000000000u, b = 0x0000100080000010u, c = 0x00007f0000000000u;
  // b - a is 0x80000010, negative as a signed 32-bit number, so a truncated compare would put b
  // before a. The low 32 bits of c - a are all zero, so c and a would even look equal. The
  // shuffled order places a at indexes 1, 3 and 6, b at 2 and 5, c at 0 and 4.
  std::vector<DataReaderProxy> records = reader_records({c, a, b, a, c, b, a});
  pn_sortedarraylist *set = pn_sortedarraylist_create(PN_TYPE_READER_PROXY, PN_POOL_SYSTEM, 8);
  ASSERT_NE(set, nullptr);
  // Each add must answer 1, also for the second and third reader of one participant: sharing the
  // ordering word does not make a record a duplicate.
  for (DataReaderProxy &r : records) ASSERT_EQ(set->add(set, &r), 1);

  std::vector<uintptr_t> order;
  for (uint64_t i = 0; i < set->size; ++i) {
    order.push_back(
        reinterpret_cast<uintptr_t>(static_cast<DataReaderProxy *>(set->get(set, int32_t(i)))->participant_proxy));
  }
  // Only the grouping by participant is checked here; the order among the three readers of a is
  // left open.
  EXPECT_EQ(order, (std::vector<uintptr_t>{a, a, a, b, b, c, c}));

  // Each record is found as itself, never as another reader of its
  // participant, and removing one leaves the others of that participant.
  for (DataReaderProxy &r : records) {
    // A match on the ordering word is not enough to answer this. Three records compare alike under
    // a, so the lookup has to go on within that run until it meets this very pointer.
    const int32_t at = set->index_of(set, &r);
    ASSERT_GE(at, 0);
    EXPECT_EQ(set->get(set, at), &r);
  }
  // Index 3 is one of the three readers of a; the other two, 1 and 6, must still be found once it
  // is gone.
  DataReaderProxy &second_of_a = records[3];
  EXPECT_EQ(set->remove(set, &second_of_a), 1);
  EXPECT_EQ(set->index_of(set, &second_of_a), -1);
  EXPECT_GE(set->index_of(set, &records[1]), 0);
  EXPECT_GE(set->index_of(set, &records[6]), 0);
  // Seven records went in and one came out, so six remain: the removal took a single record and
  // not the whole run.
  EXPECT_EQ(set->size, records.size() - 1);

  const data_operation *ops = pn_data_ops(PN_TYPE_READER_PROXY);
  ASSERT_NE(ops, nullptr);
  EXPECT_FALSE(ops->equals(&records[1], &records[6])) << "same participant, two readers";
  EXPECT_TRUE(ops->equals(&records[1], &records[1]));
  // Unequal records may share a hash, but equal ones must never differ in it. Hashing by
  // participant keeps that rule while equality goes by the record itself.
  EXPECT_EQ(ops->hash(&records[1]), ops->hash(&records[6]));
  // The set goes first, while the records it points to still live in the vector that owns them.
  pn_sortedarraylist_destroy(set);
}

// ---- Infos -----------------------------------------------------------------------

TEST_F(EndpointRecords, WriterInfoStartsFromTheDefaultsAndIsFreedWithItsLastCount) {
  DataWriterInfo *info = DataWriterInfo_create(&remote, 0x00000102, nullptr);
  ASSERT_NE(info, nullptr);
  // The prefix followed by entity id 0x00000102 with its most significant byte first: 00 00 01 02,
  // whatever the host's byte order.
  const uint8_t guid[16] = {0x01, 0x0f, 0xaa, 0xbb, 0, 0, 0, 1, 0, 0, 0, 7, 0x00, 0x00, 0x01, 0x02};
  EXPECT_EQ(std::memcmp(info->guid, guid, 16), 0);
  EXPECT_EQ(info->entity_id, 0x102u);
  EXPECT_EQ(info->participant_proxy, &remote);
  EXPECT_EQ(info->qos.reliability.kind, dds_DATAWRITER_QOS_DEFAULT.reliability.kind);
  EXPECT_EQ(info->qos.liveliness.lease_duration.sec, dds_DATAWRITER_QOS_DEFAULT.liveliness.lease_duration.sec);
  EXPECT_EQ(info->proxies->size, 0u);
  EXPECT_EQ(info->data_sharing.base, nullptr);
  // This first count belongs to the creator, and the delete call is what gives it back.
  EXPECT_EQ(info->ref.count, 1);

  // A holder keeps it alive past delete; its release frees it (LSan checks).
  ASSERT_EQ(EntityRef_acquire(&info->ref), info);
  // The strings are heap copies because the info frees them along with itself; a literal here
  // would be passed to free.
  info->cdrmeta = strdup("!a{(type=T)");
  info->group_qos.partition.name = dds_StringSeq_create(1);
  dds_StringSeq_add(info->group_qos.partition.name, strdup("p"));
  // The false answer only says that no table held the info. The creator's count is dropped all the
  // same: 2 after the acquire, 1 after this call.
  EXPECT_FALSE(DataWriterInfo_delete(info)) << "no participant table holds it";
  EXPECT_EQ(info->ref.count, 1);
  // The count goes from 1 to 0 and the info is freed with its strings, so it must not be touched
  // after this line.
  EntityRef_release(&info->ref);
}

TEST_F(EndpointRecords, ReaderInfoStartsFromTheReaderDefaults) {
  DataReaderInfo *info = DataReaderInfo_create(&remote, 0x00000207);
  ASSERT_NE(info, nullptr);
  // The last GUID byte is the low byte of entity id 0x00000207.
  EXPECT_EQ(info->guid[15], 0x07);
  EXPECT_EQ(info->qos.durability.kind, dds_DATAREADER_QOS_DEFAULT.durability.kind);
  EXPECT_EQ(info->qos.history.depth, dds_DATAREADER_QOS_DEFAULT.history.depth);
  // With no other holder this drops the only count, so the info is gone although the answer is
  // false.
  EXPECT_FALSE(DataReaderInfo_delete(info));
}

TEST_F(EndpointRecords, NullArgumentsAreRefused) {
  EXPECT_EQ(DataWriterInfo_create(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(DataReaderInfo_create(nullptr, 1), nullptr);
  EXPECT_FALSE(DataWriterInfo_delete(nullptr));
  EXPECT_FALSE(DataReaderProxy_delete(nullptr));
  EXPECT_FALSE(DataWriterProxy_delete(nullptr));
  // There is no result to compare; returning at all is the check.
  DataWriterProxy_change_liveliness(nullptr, nullptr, true, true);
  EXPECT_EQ(DataReaderProxy_create(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(DataWriterProxy_create(nullptr, nullptr, 0), nullptr);
}

TEST_F(EndpointRecords, EmptyProxiesIteratorReleasesTheListLock) {
  DataWriterInfo *info = DataWriterInfo_create(&remote, 0x302, nullptr);
  ASSERT_NE(info, nullptr);
  // The second round proves that a finished walk leaves the list ready for another one.
  for (int round = 0; round < 2; ++round) {
    ProxyIterator *it = DataWriterInfo_get_proxies(info);
    int seen = 0;
    // The lock is held from the iterator's creation until the walk ends. With no proxies the first
    // has_next is already the end, so it has to unlock there, without next ever being called.
    while (it->has_next(it)) {
      it->next(it);
      ++seen;
    }
    EXPECT_EQ(seen, 0);
    // A try-lock makes a lock left behind show up as a failed check instead of a hang.
    ASSERT_EQ(pthread_mutex_trylock(&info->proxies_lock), 0) << "the walk's end unlocks";
    // Given back at once, since the next round's iterator needs the same lock.
    pthread_mutex_unlock(&info->proxies_lock);
  }
  DataWriterInfo_delete(info);
}

// ---- Data sharing -------------------------------------------------------------

// The writer's side of a data-sharing segment, as a real segment on this host.
class WriterSegment {
 public:
  // The name must be the one the info creation will derive for this writer. Callers check open()
  // before they use bytes(), because a failed open leaves no mapping to write to.
  WriterSegment(const std::string &name, uint64_t size) {
    std::memset(&shm_, 0, sizeof shm_);
    std::snprintf(shm_.name, sizeof shm_.name, "%s", name.c_str());
    shm_.size = size;
    open_ = arch_shm_open(&shm_);
  }
  ~WriterSegment() {
    // Only a segment that did open is closed.
    if (open_) arch_shm_close(&shm_);
  }
  bool open() const { return open_; }
  uint8_t *bytes() { return static_cast<uint8_t *>(shm_.addr); }

 private:
  arch_shm shm_;
  bool open_ = false;
};

// Packs the announced size into the first eight address bytes, lowest byte first, independent of
// the host. For 64 KiB, 0x10000, that gives 00 00 01 00 and four more zeros; the rest of the
// address stays zero.
rtps_Locator sharing_locator(uint64_t size) {
  rtps_Locator locator{};
  locator.kind = RTPS_LOCATOR_KIND_DATA_SHARING;
  for (int i = 0; i < 8; ++i) locator.address[i] = uint8_t(size >> (8 * i));
  return locator;
}

TEST_F(EndpointRecords, DataSharingSegmentIsMappedOnlyWhenItsAnnouncedSizeIsSound) {
  // The process id in the name keeps test runs side by side on one host from sharing a segment.
  const std::string inbox = cat("/korvodds_0_ept", std::to_string(getpid()));
  // Has to be set before any info is created: the writer's segment is looked up under the
  // participant's pool name plus the entity id.
  std::snprintf(remote.pool.shm.name, sizeof remote.pool.shm.name, "%s", inbox.c_str());
  const uint32_t entity_id = 0x00000102;  // bytes 02 01 00 00 in memory
  constexpr uint64_t kReal = 64 * 1024;
  WriterSegment segment(cat(inbox, "_02010000"), kReal);
  ASSERT_TRUE(segment.open());
  // Six bytes take in the terminating zero, which the string comparison below relies on.
  std::memcpy(segment.bytes(), "slots", 6);

  // A size is accepted from one byte's worth up to what really exists: 4096 lies within the 65536
  // bytes, while 65537 would reach past the end. All ones would wrap to a small number if anything
  // were added to it.
  struct Case {
    const char *what;
    uint64_t announced;
    bool created;
  } cases[] = {
      {"the real size", kReal, true},
      {"less than the real size", 4096, true},
      {"zero", 0, false},
      {"beyond the segment", kReal + 1, false},
      {"beyond the sane maximum", DATA_SHARING_SEGMENT_MAX + 1, false},
      {"all ones", ~uint64_t(0), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const rtps_Locator locator = sharing_locator(c.announced);
    DataWriterInfo *info = DataWriterInfo_create(&remote, entity_id, &locator);
    ASSERT_EQ(info != nullptr, c.created);
    // A bad size refuses the whole info, so there is nothing to delete. This differs from a
    // missing segment, where the info is still made.
    if (info == nullptr) continue;
    ASSERT_NE(info->data_sharing.base, nullptr);
    EXPECT_STREQ(static_cast<const char *>(info->data_sharing.base), "slots");
    // The mapping does not own the segment. Deleting the info must leave the segment in place, or
    // the next row could not map it and read the same text.
    EXPECT_EQ(info->data_sharing.owner, 0);
    DataWriterInfo_delete(info);
  }

  // A writer of that participant without a segment, and a locator of
  // another kind: the info is made, nothing is mapped.
  const rtps_Locator locator = sharing_locator(kReal);
  // Entity id 0x202 leads to a name ending in _02020000, and no such segment was opened.
  DataWriterInfo *other = DataWriterInfo_create(&remote, 0x00000202, &locator);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->data_sharing.base, nullptr);
  DataWriterInfo_delete(other);
  // The size bytes and the entity id still fit the real segment, so the kind alone decides that
  // nothing is mapped.
  rtps_Locator udp = locator;
  udp.kind = RTPS_LOCATOR_KIND_UDPv4;
  DataWriterInfo *plain = DataWriterInfo_create(&remote, entity_id, &udp);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->data_sharing.base, nullptr);
  DataWriterInfo_delete(plain);
}

// ---- Dumps ------------------------------------------------------------------------

std::vector<std::string> keys_of(const Value &object, const std::string &prefix = "") {
  // Walks the object depth first and keeps its order, joining nested names with dots, as in
  // "qos.deadline.period.sec". An array counts as a leaf and gives one key however many elements
  // it has; an empty object gives none.
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string key = prefix.empty() ? it.key() : cat(prefix, ".", it.key());
    if (it.value().is_object()) {
      for (std::string &k : keys_of(it.value(), key)) keys.push_back(std::move(k));
    } else {
      keys.push_back(key);
    }
  }
  return keys;
}

TEST_F(EndpointRecords, WriterInfoDumpHasItsFieldsInOrder) {
  DataWriterInfo *info = DataWriterInfo_create(&remote, 0x00000102, nullptr);
  ASSERT_NE(info, nullptr);
  std::snprintf(info->name, sizeof info->name, "w1");
  std::snprintf(info->topic_name, sizeof info->topic_name, "Square");
  std::snprintf(info->type_name, sizeof info->type_name, "ShapeType");
  // Two bytes become four lowercase hex digits, and 0x01 keeps its leading zero: "ab01". Only the
  // bytes counted by size are dumped.
  info->topic_data.value[0] = 0xAB;
  info->topic_data.value[1] = 0x01;
  info->topic_data.size = 2;
  info->group_qos.partition.name = dds_StringSeq_create(2);
  dds_StringSeq_add(info->group_qos.partition.name, strdup("A"));
  dds_StringSeq_add(info->group_qos.partition.name, strdup("B*"));
  // Set as the integer 1 but expected as a JSON true, so the dump has to convert flags.
  info->group_qos.presentation.ordered_access = 1;

  const Value dump = DataWriterInfo_dump(info);
  EXPECT_EQ(dump["TYPE"], "DataWriterInfo");
  EXPECT_EQ(dump["entityId"], 0x102);
  EXPECT_EQ(dump["name"], "w1");
  EXPECT_EQ(dump["topic"]["name"], "Square");
  EXPECT_EQ(dump["topic"]["type_name"], "ShapeType");
  EXPECT_EQ(dump["topic_data"], "ab01");
  EXPECT_EQ(dump["cdrmeta"], "") << "no metastring: empty text";
  EXPECT_EQ(dump["group_qos"]["partition"]["name"], Value::array({"A", "B*"}));
  EXPECT_EQ(dump["group_qos"]["presentation"]["ordered_access"], true);
  EXPECT_EQ(dump["qos"]["reliability"]["kind"], int32_t(info->qos.reliability.kind));
  EXPECT_TRUE(dump["qos"]["writer_data_lifecycle"]["autodispose_unregistered_instances"].is_boolean());

  // Writers alone carry durability_service, transport_priority, lifespan, ownership_strength and
  // writer_data_lifecycle; the reader's list further down has none of these.
  const std::vector<std::string> expected = {"TYPE",
                                             "entityId",
                                             "name",
                                             "topic.name",
                                             "topic.type_name",
                                             "topic_data",
                                             "cdrmeta",
                                             "qos.durability.kind",
                                             "qos.durability_service.service_cleanup_delay.sec",
                                             "qos.durability_service.service_cleanup_delay.nanosec",
                                             "qos.durability_service.history_kind",
                                             "qos.durability_service.history_depth",
                                             "qos.durability_service.max_samples",
                                             "qos.durability_service.max_instances",
                                             "qos.durability_service.max_samples_per_instance",
                                             "qos.deadline.period.sec",
                                             "qos.deadline.period.nanosec",
                                             "qos.latency_budget.duration.sec",
                                             "qos.latency_budget.duration.nanosec",
                                             "qos.liveliness.kind",
                                             "qos.liveliness.lease_duration.sec",
                                             "qos.liveliness.lease_duration.nanosec",
                                             "qos.reliability.kind",
                                             "qos.reliability.max_blocking_time.sec",
                                             "qos.reliability.max_blocking_time.nanosec",
                                             "qos.destination_order.kind",
                                             "qos.history.kind",
                                             "qos.history.depth",
                                             "qos.resource_limits.max_samples",
                                             "qos.resource_limits.max_instances",
                                             "qos.resource_limits.max_samples_per_instance",
                                             "qos.transport_priority.value",
                                             "qos.lifespan.duration.sec",
                                             "qos.lifespan.duration.nanosec",
                                             "qos.user_data",
                                             "qos.ownership.kind",
                                             "qos.ownership_strength.value",
                                             "qos.writer_data_lifecycle.autodispose_unregistered_instances",
                                             "group_qos.presentation.access_scope",
                                             "group_qos.presentation.coherent_access",
                                             "group_qos.presentation.ordered_access",
                                             "group_qos.partition.name",
                                             "group_qos.group_data",
                                             "group_qos.entity_factory.autoenable_created_entities"};
  // Comparing whole lists catches a field that is missing, added, renamed or moved. A deliberate
  // change to the dump has to be made in this list too.
  EXPECT_EQ(keys_of(dump), expected);
  DataWriterInfo_delete(info);
}

TEST_F(EndpointRecords, ReaderInfoDumpHasItsFieldsInOrder) {
  DataReaderInfo *info = DataReaderInfo_create(&remote, 0x00000207);
  ASSERT_NE(info, nullptr);
  info->cdrmeta = strdup("!a{(type=T)");
  const Value dump = DataReaderInfo_dump(info);
  EXPECT_EQ(dump["TYPE"], "DataReaderInfo");
  EXPECT_EQ(dump["cdrmeta"], "!a{(type=T)");
  // No partition sequence was set, and that dumps as an empty array rather than null, so the key
  // is present either way.
  EXPECT_EQ(dump["group_qos"]["partition"]["name"], Value::array());
  // The reader's own entries are the two autopurge delays under reader_data_lifecycle, each split
  // into sec and nanosec.
  const std::vector<std::string> expected = {"TYPE",
                                             "entityId",
                                             "name",
                                             "topic.name",
                                             "topic.type_name",
                                             "topic_data",
                                             "cdrmeta",
                                             "qos.durability.kind",
                                             "qos.deadline.period.sec",
                                             "qos.deadline.period.nanosec",
                                             "qos.latency_budget.duration.sec",
                                             "qos.latency_budget.duration.nanosec",
                                             "qos.liveliness.kind",
                                             "qos.liveliness.lease_duration.sec",
                                             "qos.liveliness.lease_duration.nanosec",
                                             "qos.reliability.kind",
                                             "qos.reliability.max_blocking_time.sec",
                                             "qos.reliability.max_blocking_time.nanosec",
                                             "qos.destination_order.kind",
                                             "qos.history.kind",
                                             "qos.history.depth",
                                             "qos.resource_limits.max_samples",
                                             "qos.resource_limits.max_instances",
                                             "qos.resource_limits.max_samples_per_instance",
                                             "qos.user_data",
                                             "qos.ownership.kind",
                                             "qos.reader_data_lifecycle.autopurge_nowriter_samples_delay.sec",
                                             "qos.reader_data_lifecycle.autopurge_nowriter_samples_delay.nanosec",
                                             "qos.reader_data_lifecycle.autopurge_disposed_samples_delay.sec",
                                             "qos.reader_data_lifecycle.autopurge_disposed_samples_delay.nanosec",
                                             "group_qos.presentation.access_scope",
                                             "group_qos.presentation.coherent_access",
                                             "group_qos.presentation.ordered_access",
                                             "group_qos.partition.name",
                                             "group_qos.group_data",
                                             "group_qos.entity_factory.autoenable_created_entities"};
  EXPECT_EQ(keys_of(dump), expected);
  DataReaderInfo_delete(info);
}

}  // namespace
