// Parameter lists and values: the sender's array and its serialization, the
// receiver's index and direct lookups, and every builder/decoder pair in both
// byte orders, against literal bytes where the layout is the point.

#include <gtest/gtest.h>

#include "dds/core/config/config_test_support.h"
#include "test_rtps_support.h"
#include "rtps_param.h"
#include "rtps_param_values.h"

namespace {

using namespace korvo::test;

// The address of a value that lives until the end of the full expression.
template <typename T>
const T *addr(const T &value) {
  // The reference lets a temporary bind, as in addr(dds_DurabilityQosPolicy{1}) passed straight to
  // a builder. Storing the result in a variable would leave it dangling at the semicolon.
  return &value;
}

// Address bytes not named stay zero, so {{12, 127}, {15, 1}} sets just two of the sixteen. Indexes
// are not checked and must stay within 0 to 15.
rtps_Locator locator(int32_t kind, uint32_t port, std::initializer_list<std::pair<int, uint8_t>> address) {
  rtps_Locator l{kind, port, {}};
  for (auto [at, byte] : address) l.address[at] = byte;
  return l;
}

// The length is read in host order, which also holds for the big-endian builders: they swap the
// PID and numeric values but leave the length to the serializer.
Bytes param_bytes(const rtps_Parameter *p) {
  const auto *b = reinterpret_cast<const uint8_t *>(p);
  return Bytes(b, b + 4 + p->length);
}

// A DATA record whose payload is the list of `params` (PL_CDR_LE or _BE),
// serialized with the sentinel; the parameters are freed.
RecordPtr pl_record(std::vector<rtps_Parameter *> params, bool little_endian = true,
                    const uint8_t vendor[2] = nullptr) {
  // The length includes the sentinel, and the 4 bytes in front hold the encapsulation header,
  // whose second octet names the byte order of the list. A successful serialization frees the
  // parameters, so the caller must not touch them afterwards.
  const uint32_t n = rtps_Parameter_get_length(params.data(), uint32_t(params.size()), true);
  Bytes payload(4 + n);
  payload[1] = little_endian ? 0x03 : 0x02;
  const rtps_ReturnCode rc =
      little_endian ? rtps_serialize_PL(payload.data() + 4, n, params.data(), uint32_t(params.size()), true)
                    : rtps_serialize_PL_BE(payload.data() + 4, n, params.data(), uint32_t(params.size()), true);
  EXPECT_EQ(rc, rtps_RETCODE_OK);
  RecordPtr d = make_sample(RTPS_KIND_DATA, 1, {}, payload);
  // The submessage flag stays little-endian even around a big-endian list, so a decoder has to
  // take the order from the encapsulation. Without a vendor argument the id that make_sample gave
  // is kept.
  d->flags = RTPS_FLAG_E;
  if (vendor != nullptr) std::memcpy(d->vendor_id, vendor, 2);
  return d;
}

// Field-wise equality of the policies with padding bytes; byte-wise for the rest.
bool same(const dds_PresentationQosPolicy &a, const dds_PresentationQosPolicy &b) {
  // The two non-template overloads win over the template below on an exact match, whose memcmp
  // would also compare the padding.
  return a.access_scope == b.access_scope && a.coherent_access == b.coherent_access &&
         a.ordered_access == b.ordered_access;
}
bool same(const dds_TypeConsistencyEnforcementQosPolicy &a, const dds_TypeConsistencyEnforcementQosPolicy &b) {
  return a.kind == b.kind && a.ignore_sequence_bounds == b.ignore_sequence_bounds &&
         a.ignore_string_bounds == b.ignore_string_bounds && a.ignore_member_names == b.ignore_member_names &&
         a.prevent_type_widening == b.prevent_type_widening && a.force_type_validation == b.force_type_validation;
}
template <typename T>
bool same(const T &a, const T &b) {
  // Valid only for types without padding or owned pointers: two equal sequences at different
  // addresses would compare as different.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Decode `pid` from a list holding `p` through the direct lookup and then
// the index; both must agree. Policies owning sequences are decoded twice
// into the same field (each decode replaces what the field held).
template <typename T>
constexpr bool kOwnsSequences =
    std::is_same_v<T, dds_PartitionQosPolicy> || std::is_same_v<T, dds_DataRepresentationQosPolicy> ||
    std::is_same_v<T, dds_DataTagQosPolicy> || std::is_same_v<T, dds_PropertyQosPolicy>;

template <typename T>
bool load_both(rtps_Parameter *p, uint16_t pid, T *out, uint32_t sub_id = 0, bool little_endian = true) {
  // pl_record consumes p, so a caller passes a fresh parameter each time and must not free it. The
  // byte order asked for must match the builder that made p.
  RecordPtr d = pl_record({p}, little_endian);
  RTPSParameterList list;
  EXPECT_TRUE(RTPSParameterList_init(&list, d.get(), false));
  // A plain copy of a policy that owns a sequence would share its pointer with *out. The first
  // decode replaces that sequence, leaving the other holder with a stale pointer. Such types
  // decode into out both times, the others into separate values that are compared below.
  T direct = *out;
  const bool via_direct = rtps_Parameter_load2(d.get(), false, pid, sub_id, kOwnsSequences<T> ? out : &direct);
  const bool via_index = RTPSParameterList_load2(&list, pid, sub_id, out);
  RTPSParameterList_finalize(&list);
  EXPECT_EQ(via_direct, via_index);
  if constexpr (!kOwnsSequences<T>) {
    if (via_direct && via_index) {
      EXPECT_TRUE(same(direct, *out));
    }
  }
  return via_index;
}

template <typename T>
void expect_round_trip(rtps_Parameter *p, uint16_t pid, const T &expected, uint32_t sub_id = 0) {
  // A failed ASSERT here leaves just this helper, and the calling test goes on with its next line.
  // Sequence-owning policies do not belong here, since same would compare their pointers.
  T out{};
  ASSERT_TRUE(load_both(p, pid, &out, sub_id));
  EXPECT_TRUE(same(out, expected));
}

// ---- Lists ------------------------------------------------------------------------

TEST(RtpsParamList, ArrayTakes32) {
  rtps_Parameter *array[RTPS_PARAMETER_ARRAY_MAX] = {};
  uint32_t count = 0;
  for (uint32_t i = 0; i < 32; ++i) ASSERT_TRUE(rtps_Parameter_add(array, &count, rtps_StatusInfo_alloc(i)));
  LogCapture log(GLOG_LEVEL_ERROR);
  EXPECT_FALSE(rtps_Parameter_add(array, &count, rtps_StatusInfo_alloc(99)));  // freed (ASan would tell)
  // The array is still full at this point, yet the log speaks of memory and not of bounds: a null
  // parameter, the sign of a failed builder, is tested first.
  EXPECT_FALSE(rtps_Parameter_add(array, &count, nullptr));
  EXPECT_EQ(log.lines(), (Lines{"E parameter array out of bounds: 32", "F out of memory: cannot allocate parameter"}));
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(rtps_Parameter_get(array, count, PID_STATUS_INFO), array[0]);
  EXPECT_EQ(rtps_Parameter_get(array, count, PID_KEY_HASH), nullptr);
  Bytes out(rtps_Parameter_get_length(array, count, true));
  EXPECT_EQ(out.size(), 32u * 8 + 4);
  // At 259 bytes, one short of 32 * 8 + 4, the call refuses before it frees anything, so the
  // caller still owns the parameters and may try again. Success frees them and nulls the array
  // entries.
  EXPECT_EQ(rtps_serialize_PL(out.data(), out.size() - 1, array, count, true), rtps_RETCODE_BAD_PARAMETER);
  EXPECT_NE(array[0], nullptr);  // refused: nothing freed
  EXPECT_EQ(rtps_serialize_PL(out.data(), out.size(), array, count, true), rtps_RETCODE_OK);
  EXPECT_EQ(array[31], nullptr);
  // The tail is the last parameter and the sentinel. Status info keeps its value big-endian within
  // a little-endian list, so 31 sits in the fourth octet.
  EXPECT_EQ(Bytes(out.end() - 12, out.end()), (Bytes{0x71, 0x00, 0x04, 0x00, 0, 0, 0, 31, 0x01, 0x00, 0x00, 0x00}));
}

TEST(RtpsParamList, SentinelWrittenOnce) {
  uint8_t buffer[32];
  EXPECT_EQ(rtps_Parameter_get_length(nullptr, 0, false), 0u);
  EXPECT_EQ(rtps_Parameter_get_length(nullptr, 0, true), 4u);
  // Serializing writes the sentinel even with false and no parameters, though the length asked for
  // with false is 0. A buffer therefore has to be sized with true.
  EXPECT_EQ(rtps_serialize_PL(buffer, 4, nullptr, 0, false), rtps_RETCODE_OK);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x01, 0x00, 0x00, 0x00}));

  // This array brings its own sentinel: 8 bytes of durability and 4 of sentinel make 12, where a
  // second one would need 16.
  rtps_Parameter *le[] = {rtps_Durability_alloc(addr(dds_DurabilityQosPolicy{1})), rtps_Sentinel_alloc()};
  EXPECT_EQ(rtps_Parameter_get_length(le, 2, true), 12u);
  EXPECT_EQ(rtps_serialize_PL(buffer, 12, le, 2, true), rtps_RETCODE_OK);
  EXPECT_EQ(Bytes(buffer, buffer + 12), (Bytes{0x1d, 0x00, 0x04, 0x00, 1, 0, 0, 0, 0x01, 0x00, 0x00, 0x00}));

  // The PID comes swapped from the builder and the length is swapped by the serializer. The two
  // vendor octets are not a number and keep their order.
  rtps_Parameter *be[] = {rtps_VendorId_alloc_be(std::array<uint8_t, 2>{0x01, 0x11}.data())};
  EXPECT_EQ(rtps_serialize_PL_BE(buffer, 12, be, 1, true), rtps_RETCODE_OK);
  EXPECT_EQ(Bytes(buffer, buffer + 12), (Bytes{0x00, 0x16, 0x00, 0x04, 0x01, 0x11, 0, 0, 0x00, 0x01, 0x00, 0x00}));
}

TEST(RtpsParamList, IndexRefusesAnOverrunningList) {
  // TOPIC_NAME "a", then a parameter claiming 64 bytes of the 8 left.
  Bytes list = {0x05, 0x00, 0x08, 0x00, 2, 0, 0, 0, 'a', 0, 0, 0, 0x07, 0x00, 0x40, 0x00, 1, 2, 3, 4};
  RecordPtr d = make_sample(RTPS_KIND_DATA, 1, list, {});
  d->flags = RTPS_FLAG_E | RTPS_FLAG_Q;
  RTPSParameterList index;
  LogCapture log(GLOG_LEVEL_DEBUG);
  // The second parameter needs 4 + 64 = 68 bytes and 8 remain. One bad length voids the whole
  // index, including the good topic name before it, and finalize still has to be harmless after
  // the refusal.
  EXPECT_FALSE(RTPSParameterList_init(&index, d.get(), true));
  EXPECT_EQ(log.lines(), (Lines{"D Invalid parameter length: remains: 8 bytes, required: 68 bytes"}));
  char name[RTPS_PARAMETER_STRING_MAX] = "unchanged";
  EXPECT_FALSE(RTPSParameterList_load(&index, PID_TOPIC_NAME, name));
  EXPECT_STREQ(name, "unchanged");
  RTPSParameterList_finalize(&index);
  // The direct lookup walks the list and stops at the first match, so it does not reach the bad
  // length. A search for the type name does reach it, and collect returns no pointer to it.
  EXPECT_TRUE(rtps_Parameter_load(d.get(), true, PID_TOPIC_NAME, name));  // found before the bad one
  EXPECT_STREQ(name, "a");
  const uint8_t *found[4];
  EXPECT_EQ(Parameter_collect(d.get(), true, PID_TYPE_NAME, found, 4), 0u);
}

TEST(RtpsParamList, FirstOfTwoAndByteOrderOfThePayload) {
  for (bool le : {true, false}) {
    SCOPED_TRACE(le);
    rtps_Parameter *a = rtps_String_alloc(PID_TOPIC_NAME, "first");
    rtps_Parameter *b = rtps_String_alloc(PID_TOPIC_NAME, "second");
    if (!le) {  // big-endian values: the string length swapped
      // Swapping the outer bytes is enough because both lengths fit in one byte: the 6 for "first"
      // with its NUL turns from 06 00 00 00 into 00 00 00 06.
      std::swap(a->value[0], a->value[3]);
      std::swap(b->value[0], b->value[3]);
      a->pid = __builtin_bswap16(a->pid);
      b->pid = __builtin_bswap16(b->pid);
    }
    RecordPtr d = pl_record({a, b, rtps_History_alloc(addr(dds_HistoryQosPolicy{1, 0}))}, le);
    d->flags = RTPS_FLAG_E;  // a little-endian DATA carrying either payload
    RTPSParameterList index;
    ASSERT_TRUE(RTPSParameterList_init(&index, d.get(), false));
    EXPECT_EQ(index.little_endian, le ? 1 : 0);
    char name[64] = {};
    EXPECT_TRUE(RTPSParameterList_load2(&index, PID_TOPIC_NAME, sizeof name, name));
    EXPECT_STREQ(name, "first");
    // The size given counts the NUL and bounds the write: a string that does not fit is refused,
    // not cut.
    EXPECT_FALSE(RTPSParameterList_load2(&index, PID_TOPIC_NAME, 5, name));  // "first" needs 6 bytes
    EXPECT_TRUE(rtps_Parameter_load(d.get(), false, PID_TOPIC_NAME, name));
    EXPECT_STREQ(name, "first");
    RTPSParameterList_finalize(&index);
    RTPSParameterList_finalize(&index);  // twice is harmless
  }
}

TEST(RtpsParamList, VendorParametersFromOtherVendors) {
  const uint8_t other[2] = {0x01, 0x0f};
  const uint8_t sid_prefix[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (bool own : {true, false}) {
    SCOPED_TRACE(own);
    RecordPtr d = pl_record({rtps_String_alloc(PID_TYPE_DESCRIPTION, "struct A { long a; };"),
                             rtps_SampleIdentity_alloc(sid_prefix, 0x00000102, 7, 0)},
                            true, own ? nullptr : other);
    RTPSParameterList index;
    ASSERT_TRUE(RTPSParameterList_init(&index, d.get(), false));
    char *meta = nullptr;
    // A type description from another vendor is refused on both paths. The decoded text is
    // allocated for the caller, and clearing meta between the loads keeps a refusal from leaving a
    // freed pointer for the second free.
    EXPECT_EQ(RTPSParameterList_load(&index, PID_TYPE_DESCRIPTION, &meta), own);
    std::free(meta);
    meta = nullptr;
    EXPECT_EQ(rtps_Parameter_load(d.get(), false, PID_TYPE_DESCRIPTION, &meta), own);
    if (own) {
      EXPECT_STREQ(meta, "struct A { long a; };");
    }
    std::free(meta);
    rtps_SampleIdentity sid{};
    // The two lookups part here: the index leaves out this identity when the vendor is foreign,
    // while the direct lookup decodes it in both rounds. Code that moves from one to the other
    // changes its answer.
    EXPECT_EQ(RTPSParameterList_load(&index, PID_RELATED_SAMPLE_IDENTITY, &sid), own);
    EXPECT_TRUE(rtps_Parameter_load(d.get(), false, PID_RELATED_SAMPLE_IDENTITY, &sid));
    EXPECT_EQ(Bytes(sid.bytes + 12, sid.bytes + 24), (Bytes{0x02, 0x01, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
    RTPSParameterList_finalize(&index);
  }
}

TEST(RtpsParamList, CollectAndSkippedLocators) {
  std::vector<rtps_Parameter *> params;
  rtps_Locator l{RTPS_LOCATOR_KIND_UDPv4, 7400, {}};
  // Twenty locators exceed the 16 slots passed to collect. The last address byte numbers them, so
  // the checks can tell which one was picked.
  for (uint32_t i = 0; i < 20; ++i) {
    l.address[15] = uint8_t(i);
    params.push_back(rtps_Locator_alloc(PID_UNICAST_LOCATOR, &l));
  }
  rtps_Locator shm{16, 1, {}};
  params.push_back(rtps_Locator_alloc(PID_DEFAULT_UNICAST_LOCATOR, &shm));
  RecordPtr d = pl_record(params);
  const uint8_t *found[16];
  EXPECT_EQ(Parameter_collect(d.get(), false, PID_UNICAST_LOCATOR, found, 16), 16u);
  rtps_Locator out{};
  EXPECT_TRUE(Parameter_load_w_sub_id(found[15], true, RTPS_LOCATOR_KIND_UDPv4, &out));
  EXPECT_EQ(out.address[15], 15);
  RTPSParameterList index;
  ASSERT_TRUE(RTPSParameterList_init(&index, d.get(), false));
  // The index drops the locator of kind 16, so this lookup fails, while the direct one matches the
  // kind given as sub-id and fills out with port 1.
  EXPECT_FALSE(RTPSParameterList_load2(&index, PID_DEFAULT_UNICAST_LOCATOR, 16, &out));  // never indexed
  EXPECT_TRUE(rtps_Parameter_load2(d.get(), false, PID_DEFAULT_UNICAST_LOCATOR, 16, &out));
  // None of the twenty is of the v6 kind, so the sub-id filter finds nothing. The v4 lookup
  // returns the first of them, and port 7400 shows that the earlier port 1 was overwritten.
  EXPECT_FALSE(RTPSParameterList_load2(&index, PID_UNICAST_LOCATOR, RTPS_LOCATOR_KIND_UDPv6, &out));
  EXPECT_TRUE(RTPSParameterList_load2(&index, PID_UNICAST_LOCATOR, RTPS_LOCATOR_KIND_UDPv4, &out));
  EXPECT_EQ(out.address[15], 0);
  EXPECT_EQ(out.port, 7400u);
  RTPSParameterList_finalize(&index);
}

TEST(RtpsParamList, NothingToIndex) {
  RTPSParameterList index;
  RecordPtr hb = make_record(RTPS_KIND_HEARTBEAT);
  // A heartbeat carries no parameter list, and the CDR payload below has encapsulation 0x0001, not
  // a parameter-list one. A refusal leaves map null, so a later load answers false without
  // touching its null output, and the same index can be initialised again.
  EXPECT_FALSE(RTPSParameterList_init(&index, hb.get(), true));
  RecordPtr cdr = make_sample(RTPS_KIND_DATA, 1, {}, {0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4});
  EXPECT_FALSE(RTPSParameterList_init(&index, cdr.get(), false));
  EXPECT_EQ(index.map, nullptr);
  EXPECT_FALSE(RTPSParameterList_load(&index, PID_TOPIC_NAME, nullptr));
  // 1 to 3 stray bytes give an empty index and a warning.
  RecordPtr ragged = make_sample(RTPS_KIND_DATA, 1, {0x05, 0x00}, {});
  ragged->flags = RTPS_FLAG_E;
  LogCapture log(GLOG_LEVEL_WARN);
  // Two bytes are too few for a 4-byte parameter header, but this counts as success with nothing
  // indexed, unlike an overrunning length. The true argument picks the inline QoS; the Q flag is
  // not set here.
  ASSERT_TRUE(RTPSParameterList_init(&index, ragged.get(), true));
  EXPECT_EQ(log.lines(), (Lines{"W The parameter list is not parsed completely: remains: 2 bytes"}));
  RTPSParameterList_finalize(&index);
}

// ---- Values -----------------------------------------------------------------------

struct Literal {
  const char *name;
  rtps_Parameter *parameter;
  Bytes bytes;
};

TEST(RtpsParamValues, LiteralBytes) {
  const uint8_t prefix[12] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
  const dds_DeadlineQosPolicy deadline{{1, 500000000}};
  // The infinite duration passes through unchanged: its 0xffffffff is a marker, not a nanosecond
  // count to be scaled to a fraction.
  const dds_DeadlineQosPolicy infinite{{0x7fffffff, 0xffffffffu}};
  dds_DataRepresentationIdSeq *representations = dds_DataRepresentationIdSeq_create(2);
  dds_DataRepresentationIdSeq_add(representations, 0);
  dds_DataRepresentationIdSeq_add(representations, 2);
  // The literals show a parameter as it lies in memory on a little-endian host: PID, length, then
  // value. The outer length counts padding, while a string's inner length counts just text and
  // NUL: "ab" has 3 inside and 8 outside, from 4 + 3 + 1.
  Literal cases[] = {
      {"deadline 1.5 s",
       rtps_Deadline_alloc(&deadline),
       {0x23, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},  // 1 s + 2^31 / 2^32
      {"infinite deadline",
       rtps_Deadline_alloc(&infinite),
       {0x23, 0x00, 0x08, 0x00, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff}},
      {"lease 1.5 s",
       rtps_Duration_alloc(PID_PARTICIPANT_LEASE_DURATION, 1500000000),
       {0x02, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x65, 0xcd, 0x1d}},  // 500000000 ns
      {"lease 1.5 s, big-endian",
       rtps_Duration_alloc_be(PID_PARTICIPANT_LEASE_DURATION, 1500000000),
       {0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x1d, 0xcd, 0x65, 0x00}},  // length kept in host order
      {"string ab",
       rtps_String_alloc(PID_TOPIC_NAME, "ab"),
       {0x05, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 0x00, 0x00}},  // NUL, 1 padding
      {"string abc",
       rtps_String_alloc(PID_TOPIC_NAME, "abc"),
       {0x05, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0x00}},
      {"empty string",
       rtps_String_alloc(PID_TOPIC_NAME, ""),
       {0x05, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // NUL, 3 padding
      {"status info 3", rtps_StatusInfo_alloc(3), {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03}},
      {"product version 3.2", rtps_ProductVersion_alloc(0x0302), {0x00, 0x80, 0x04, 0x00, 0x03, 0x02, 0x00, 0x00}},
      {"protocol version", rtps_ProtocolVersion_alloc(2, 3), {0x15, 0x00, 0x04, 0x00, 0x02, 0x03, 0x00, 0x00}},
      {"entity id",
       rtps_EntityId_alloc(PID_GROUP_ENTITYID, 0x00000108),
       {0x53, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x08}},  // big-endian in a little-endian list
      {"guid", rtps_GUID_alloc(PID_PARTICIPANT_GUID, prefix, 0x000001c1),
       concat({{0x50, 0x00, 0x10, 0x00}, Bytes(prefix, prefix + 12), {0x00, 0x00, 0x01, 0xc1}})},
      {"locator",
       rtps_Locator_alloc(PID_UNICAST_LOCATOR, addr(locator(1, 7411, {{12, 127}, {15, 1}}))),
       {0x2f, 0x00, 0x18, 0x00, 0x01, 0x00, 0x00, 0x00, 0xf3, 0x1c, 0x00, 0x00, 0, 0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    127,  0,    0, 1}},
      {"history",
       rtps_History_alloc(addr(dds_HistoryQosPolicy{0, 7})),
       {0x40, 0x00, 0x08, 0x00, 0, 0, 0, 0, 7, 0, 0, 0}},
      {"presentation",
       rtps_Presentation_alloc(addr(dds_PresentationQosPolicy{2, 1, 0})),
       {0x21, 0x00, 0x08, 0x00, 2, 0, 0, 0, 1, 0, 0, 0}},  // two flag octets, 2 padding
      {"type consistency",
       rtps_TypeConsistencyEnforcement_alloc(
           addr(dds_TypeConsistencyEnforcementQosPolicy{dds_ALLOW_TYPE_COERCION, 1, 0, 1, 0, 1})),
       {0x74, 0x00, 0x08, 0x00, 1, 0, 1, 0, 1, 0, 1, 0}},
      {"data representation",
       rtps_DataRepresentation_alloc(representations),
       {0x73, 0x00, 0x08, 0x00, 2, 0, 0, 0, 0, 0, 2, 0}},
      {"plug-in token rounded up",
       rtps_PmdParameter_alloc(Bytes{0x01, 0x10, 0x05, 0x00, 1, 2, 3, 4, 5}.data()),
       {0x01, 0x10, 0x08, 0x00, 1, 2, 3, 4, 5, 0, 0, 0}},
  };
  for (Literal &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.parameter, nullptr);
    // The builder's parameter is owned by the table, so each round frees it with std::free once
    // its bytes have been compared.
    EXPECT_EQ(param_bytes(c.parameter), c.bytes);
    std::free(c.parameter);
  }
  dds_DataRepresentationIdSeq_delete(representations);
}

TEST(RtpsParamValues, DurationsDecode) {
  dds_DeadlineQosPolicy d{};
  expect_round_trip(rtps_Deadline_alloc(addr(dds_DeadlineQosPolicy{{1, 500000000}})), PID_DEADLINE,
                    dds_DeadlineQosPolicy{{1, 500000000}});
  expect_round_trip(rtps_Deadline_alloc(addr(dds_DeadlineQosPolicy{{0x7fffffff, 0xffffffffu}})), PID_DEADLINE,
                    dds_DeadlineQosPolicy{{0x7fffffff, 0xffffffffu}});
  // The lease is given as a plain nanosecond count and travels as seconds and nanoseconds, not as
  // a fraction. A decoder that mixed the two forms would read 500000000 as about 0.116 s.
  expect_round_trip(rtps_Duration_alloc(PID_PARTICIPANT_LEASE_DURATION, 1500000000), PID_PARTICIPANT_LEASE_DURATION,
                    dds_Duration_t{1, 500000000});
  ASSERT_TRUE(load_both(rtps_Duration_alloc_be(PID_PARTICIPANT_LEASE_DURATION, 1500000000),
                        PID_PARTICIPANT_LEASE_DURATION, &d.period, 0, false));
  EXPECT_EQ(d.period.sec, 1);
  EXPECT_EQ(d.period.nanosec, 500000000u);
}

TEST(RtpsParamValues, QosPoliciesRoundTrip) {
  // The quarter and half seconds in these cases are exact binary fractions: 250000000 ns is 2^30 /
  // 2^32, so no rounding can blur the byte-wise comparison.
  expect_round_trip(rtps_Reliability_alloc(addr(dds_ReliabilityQosPolicy{2, {0, 250000000}})), PID_RELIABILITY,
                    dds_ReliabilityQosPolicy{2, {0, 250000000}});
  expect_round_trip(rtps_Liveliness_alloc(addr(dds_LivelinessQosPolicy{1, {2, 500000000}})), PID_LIVELINESS,
                    dds_LivelinessQosPolicy{1, {2, 500000000}});
  expect_round_trip(rtps_Durability_alloc(addr(dds_DurabilityQosPolicy{3})), PID_DURABILITY,
                    dds_DurabilityQosPolicy{3});
  expect_round_trip(rtps_DurabilityService_alloc(addr(dds_DurabilityServiceQosPolicy{{3, 0}, 1, 5, 100, 10, 20})),
                    PID_DURABILITY_SERVICE, dds_DurabilityServiceQosPolicy{{3, 0}, 1, 5, 100, 10, 20});
  expect_round_trip(rtps_Presentation_alloc(addr(dds_PresentationQosPolicy{2, 1, 0})), PID_PRESENTATION,
                    dds_PresentationQosPolicy{2, 1, 0});
  expect_round_trip(rtps_LatencyBudget_alloc(addr(dds_LatencyBudgetQosPolicy{{0, 0}})), PID_LATENCY_BUDGET,
                    dds_LatencyBudgetQosPolicy{{0, 0}});
  expect_round_trip(rtps_Ownership_alloc(addr(dds_OwnershipQosPolicy{1})), PID_OWNERSHIP, dds_OwnershipQosPolicy{1});
  expect_round_trip(rtps_OwnershipStrength_alloc(addr(dds_OwnershipStrengthQosPolicy{-5})), PID_OWNERSHIP_STRENGTH,
                    dds_OwnershipStrengthQosPolicy{-5});
  expect_round_trip(rtps_TimeBasedFilter_alloc(addr(dds_TimeBasedFilterQosPolicy{{0, 250000000}})),
                    PID_TIME_BASED_FILTER, dds_TimeBasedFilterQosPolicy{{0, 250000000}});
  expect_round_trip(rtps_DestinationOrder_alloc(addr(dds_DestinationOrderQosPolicy{1})), PID_DESTINATION_ORDER,
                    dds_DestinationOrderQosPolicy{1});
  expect_round_trip(rtps_History_alloc(addr(dds_HistoryQosPolicy{0, 7})), PID_HISTORY, dds_HistoryQosPolicy{0, 7});
  expect_round_trip(rtps_ResourceLimits_alloc(addr(dds_ResourceLimitsQosPolicy{10, -1, 3})), PID_RESOURCE_LIMITS,
                    dds_ResourceLimitsQosPolicy{10, -1, 3});
  expect_round_trip(rtps_TransportPriority_alloc(addr(dds_TransportPriorityQosPolicy{9})), PID_TRANSPORT_PRIORITY,
                    dds_TransportPriorityQosPolicy{9});
  expect_round_trip(rtps_Lifespan_alloc(addr(dds_LifespanQosPolicy{{0x7fffffff, 0xffffffffu}})), PID_LIFESPAN,
                    dds_LifespanQosPolicy{{0x7fffffff, 0xffffffffu}});
  expect_round_trip(rtps_TypeConsistencyEnforcement_alloc(
                        addr(dds_TypeConsistencyEnforcementQosPolicy{dds_ALLOW_TYPE_COERCION, 1, 0, 1, 0, 1})),
                    PID_TYPE_CONSISTENCY_ENFORCEMENT,
                    dds_TypeConsistencyEnforcementQosPolicy{dds_ALLOW_TYPE_COERCION, 1, 0, 1, 0, 1});
  // The comparison covers the whole fixed-size struct, so the octets after size must be equal on
  // both sides too. The empty braces zero them in the sent value and in the target.
  dds_UserDataQosPolicy user{};
  user.size = 5;
  std::memcpy(user.value, "hello", 5);
  expect_round_trip(rtps_UserData_alloc(&user), PID_USER_DATA, user);
  dds_UserDataQosPolicy user_be{};
  ASSERT_TRUE(load_both(rtps_UserData_alloc_be(&user), PID_USER_DATA, &user_be, 0, false));
  EXPECT_EQ(0, std::memcmp(&user_be, &user, sizeof user));
  dds_GroupDataQosPolicy group{};
  group.size = 1;
  group.value[0] = 9;
  expect_round_trip(rtps_GroupData_alloc(&group), PID_GROUP_DATA, group);
  dds_TopicDataQosPolicy topic{};
  expect_round_trip(rtps_TopicData_alloc(&topic), PID_TOPIC_DATA, topic);
}

TEST(RtpsParamValues, DiscoveryFieldsRoundTrip) {
  const uint8_t prefix[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t vendor[2] = {0x01, 0x11};
  const uint8_t hash[16] = {0xf0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // The struct holds the entity id as a host integer, while the parameter carries it high byte
  // first, so the decoder has to swap it even in a little-endian list.
  rtps_GUID guid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x000001c1};
  expect_round_trip(rtps_GUID_alloc(PID_PARTICIPANT_GUID, prefix, 0x000001c1), PID_PARTICIPANT_GUID, guid);
  expect_round_trip(rtps_GUID_alloc(PID_VENDOR_GUID, prefix, 0x000001c1), PID_VENDOR_GUID, guid);
  rtps_GUID from_be{};
  ASSERT_TRUE(
      load_both(rtps_GUID_alloc_be(PID_ENDPOINT_GUID, prefix, 0x000001c1), PID_ENDPOINT_GUID, &from_be, 0, false));
  EXPECT_EQ(0, std::memcmp(&from_be, &guid, sizeof guid));
  expect_round_trip(rtps_EntityId_alloc(PID_GROUP_ENTITYID, 0x00000108), PID_GROUP_ENTITYID, rtps_EntityId{0x108});
  expect_round_trip(rtps_BuiltinEndpointSet_alloc(PID_BUILTIN_ENDPOINT_SET, 0xc3f), PID_BUILTIN_ENDPOINT_SET,
                    uint32_t{0xc3f});
  expect_round_trip(rtps_BuiltinEndpointSet_alloc(PID_VENDOR_ENDPOINT_SET, 5), PID_VENDOR_ENDPOINT_SET, uint32_t{5});
  uint32_t bits_be = 0;
  ASSERT_TRUE(load_both(rtps_BuiltinEndpointSet_alloc_be(PID_BUILTIN_ENDPOINT_SET, 0xc3f), PID_BUILTIN_ENDPOINT_SET,
                        &bits_be, 0, false));
  EXPECT_EQ(bits_be, 0xc3fu);
  expect_round_trip(rtps_ProtocolVersion_alloc(2, 3), PID_PROTOCOL_VERSION, std::array<uint8_t, 2>{2, 3});
  expect_round_trip(rtps_VendorId_alloc(vendor), PID_VENDORID, std::array<uint8_t, 2>{1, 0x11});
  std::array<uint8_t, 2> vendor_be{};
  ASSERT_TRUE(load_both(rtps_VendorId_alloc_be(vendor), PID_VENDORID, &vendor_be, 0, false));
  EXPECT_EQ(vendor_be, (std::array<uint8_t, 2>{1, 0x11}));
  rtps_Locator l = locator(RTPS_LOCATOR_KIND_UDPv6, 7412, {{0, 0xfe}, {1, 0x80}, {15, 1}});
  // For locators the sub-id is the kind wanted. It must match the one stored, as the refusal of a
  // v6 locator asked for as v4 shows further down.
  expect_round_trip(rtps_Locator_alloc(PID_METATRAFFIC_MULTICAST_LOCATOR, &l), PID_METATRAFFIC_MULTICAST_LOCATOR, l,
                    RTPS_LOCATOR_KIND_UDPv6);
  rtps_Locator locator_be{};
  ASSERT_TRUE(load_both(rtps_Locator_alloc_be(PID_SHM_PARTICIPANT_LOCATOR, &l), PID_SHM_PARTICIPANT_LOCATOR,
                        &locator_be, RTPS_LOCATOR_KIND_UDPv6, false));
  EXPECT_EQ(0, std::memcmp(&locator_be, &l, sizeof l));
  rtps_Locator wrong{};
  EXPECT_FALSE(load_both(rtps_Locator_alloc(PID_UNICAST_LOCATOR, addr(rtps_Locator{2, 1, {}})), PID_UNICAST_LOCATOR,
                         &wrong, RTPS_LOCATOR_KIND_UDPv4));
  // Key hash: 16 bytes as they are, or the GUID form with a non-zero sub-id.
  std::array<uint8_t, 16> key{};
  // The sixteenth byte is the low byte of the entity id, 0xc1, because the id is stored high byte
  // first after the 12 prefix bytes.
  ASSERT_TRUE(load_both(rtps_KeyHash_alloc(prefix, 0x000001c1), PID_KEY_HASH, &key));
  EXPECT_EQ(key[15], 0xc1);
  expect_round_trip(rtps_KeyHash_alloc(prefix, 0x000001c1), PID_KEY_HASH, guid, 1);
  expect_round_trip(rtps_KeyHash_alloc_from_key(hash), PID_KEY_HASH, std::to_array(hash));
  std::array<uint8_t, 16> key_be{};
  // A hash is a run of octets and not a number, so it has to come out of a big-endian list in the
  // same order.
  ASSERT_TRUE(load_both(rtps_KeyHash_alloc_from_key_be(hash), PID_KEY_HASH, &key_be, 0, false));
  EXPECT_EQ(key_be, std::to_array(hash));
  expect_round_trip(rtps_MD5_alloc(PID_TYPE_HASH, hash), PID_TYPE_HASH, std::to_array(hash));
  expect_round_trip(rtps_StaticDiscoveryHash_alloc(hash), PID_STATIC_DISCOVERY_HASH, std::to_array(hash));
  expect_round_trip(rtps_StatusInfo_alloc(3), PID_STATUS_INFO, uint32_t{3});
  uint32_t status_be = 0;
  ASSERT_TRUE(load_both(rtps_StatusInfo_alloc_be(2), PID_STATUS_INFO, &status_be, 0, false));
  EXPECT_EQ(status_be, 2u);
  expect_round_trip(rtps_ProductVersion_alloc(0x0302), PID_PRODUCT_VERSION, uint16_t{0x0302});
  // The comparison in load_both covers the full array, tail included. That holds because the
  // direct copy starts from the present contents of text, so what an earlier, longer string left
  // behind is equal in both.
  std::array<char, RTPS_PARAMETER_STRING_MAX> text{};
  ASSERT_TRUE(load_both(rtps_String_alloc(PID_PARTICIPANT_STRING, "participant-1"), PID_PARTICIPANT_STRING, &text));
  EXPECT_STREQ(text.data(), "participant-1");
  ASSERT_TRUE(load_both(rtps_String_alloc(PID_ENTITY_NAME, ""), PID_ENTITY_NAME, &text));
  EXPECT_STREQ(text.data(), "");
  // 300 characters and a NUL do not fit the buffer of RTPS_PARAMETER_STRING_MAX, and both lookups
  // refuse the name rather than cut it.
  EXPECT_FALSE(load_both(rtps_String_alloc(PID_TYPE_NAME, std::string(300, 'x').c_str()), PID_TYPE_NAME, &text));
  // A plug-in's token comes back whole, PID and length in host order.
  rtps_Parameter *token = nullptr;
  RecordPtr d = pl_record({rtps_PmdParameter_alloc(Bytes{0x01, 0x10, 0x05, 0x00, 1, 2, 3, 4, 5}.data())});
  // The decoder allocates this result and the test frees it. Its length reads 8, not the 5 given,
  // since the builder had already rounded it up, and the 5 is lost.
  ASSERT_TRUE(rtps_Parameter_load(d.get(), false, PID_IDENTITY_TOKEN, &token));
  EXPECT_EQ(param_bytes(token), (Bytes{0x01, 0x10, 0x08, 0x00, 1, 2, 3, 4, 5, 0, 0, 0}));
  std::free(token);
  uint32_t security[2] = {};
  RecordPtr s = pl_record({rtps_PmdParameter_alloc(Bytes{0x04, 0x10, 0x08, 0x00, 1, 0, 0, 0, 2, 0, 0, 0}.data())});
  ASSERT_TRUE(rtps_Parameter_load(s.get(), false, PID_ENDPOINT_SECURITY_INFO, security));
  EXPECT_EQ(security[0], 1u);
  EXPECT_EQ(security[1], 2u);
}

// Each name is duplicated because the sequence takes it over: dds_StringSeq_delete is the only
// release in the test that uses this.
dds_StringSeq *strings(int n) {
  dds_StringSeq *s = dds_StringSeq_create(uint32_t(n));
  for (int i = 0; i < n; ++i) dds_StringSeq_add(s, dds_strdup(("partition-" + std::to_string(i)).c_str()));
  return s;
}

TEST(RtpsParamValues, PartitionKeepsEightNames) {
  // Ten names go in and the first eight come out, in order. load_both decodes into got twice, so a
  // decoder that appended would show up even without the two names it starts with.
  dds_PartitionQosPolicy sent{strings(10)};
  dds_PartitionQosPolicy got{strings(2)};  // replaced, not appended to
  ASSERT_TRUE(load_both(rtps_Partition_alloc(&sent), PID_PARTITION, &got));
  ASSERT_EQ(dds_StringSeq_length(got.name), 8u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(dds_StringSeq_get(got.name, i), dds_StringSeq_get(sent.name, i));
  dds_StringSeq_delete(got.name);
  dds_StringSeq_delete(sent.name);
  dds_PartitionQosPolicy none{nullptr};  // created when absent
  dds_PartitionQosPolicy empty{dds_StringSeq_create(0)};
  ASSERT_TRUE(load_both(rtps_Partition_alloc(&empty), PID_PARTITION, &none));
  EXPECT_EQ(dds_StringSeq_length(none.name), 0u);
  dds_StringSeq_delete(none.name);
  dds_StringSeq_delete(empty.name);
}

TEST(RtpsParamValues, UserDataKeeps256Bytes) {
  // Another implementation's 300-byte user data.
  Bytes value = concat({{0x2c, 0x01, 0x00, 0x00}, Bytes(300, 0x77)});
  // The parameter length is 4 + 300 = 304, or 0x0130, written low byte first as 0x30 0x01. The
  // octet count inside is 300, or 0x012c.
  Bytes list =
      concat({{0x2c, 0x00, uint8_t(value.size() & 0xff), uint8_t(value.size() >> 8)}, value, {0x01, 0x00, 0x00, 0x00}});
  RecordPtr d = make_sample(RTPS_KIND_DATA, 1, list, {});
  d->flags = RTPS_FLAG_E | RTPS_FLAG_Q;
  dds_UserDataQosPolicy user{};
  // Too many octets are cut to the 256 the policy keeps, unlike strings, which are refused when
  // they do not fit.
  ASSERT_TRUE(rtps_Parameter_load(d.get(), true, PID_USER_DATA, &user));
  EXPECT_EQ(user.size, 256);
  EXPECT_EQ(user.value[255], 0x77);
  // An octet length past the parameter is refused, the field untouched.
  list[4] = 0xff;
  list[5] = 0xff;
  dds_UserDataQosPolicy untouched{};
  untouched.size = 3;
  RecordPtr bad = make_sample(RTPS_KIND_DATA, 1, list, {});
  bad->flags = RTPS_FLAG_E;
  EXPECT_FALSE(rtps_Parameter_load(bad.get(), true, PID_USER_DATA, &untouched));
  EXPECT_EQ(untouched.size, 3);
}

TEST(RtpsParamValues, SequencesRoundTrip) {
  // Three ids go into a sequence created with 2, so that argument is no upper bound. Their value
  // takes 4 + 3 * 2 = 10 bytes, not a multiple of 4, so the decoder has to stop by the count and
  // not read padding as a fourth id.
  dds_DataRepresentationIdSeq *ids = dds_DataRepresentationIdSeq_create(2);
  dds_DataRepresentationIdSeq_add(ids, 2);
  dds_DataRepresentationIdSeq_add(ids, 0);
  dds_DataRepresentationIdSeq_add(ids, int16_t(0x8001));
  dds_DataRepresentationQosPolicy rep{nullptr};
  ASSERT_TRUE(load_both(rtps_DataRepresentation_alloc(ids), PID_DATA_REPRESENTATION, &rep));
  ASSERT_EQ(dds_DataRepresentationIdSeq_length(rep.value), 3u);
  EXPECT_EQ(dds_DataRepresentationIdSeq_get(rep.value, 2), int16_t(0x8001));
  dds_DataRepresentationIdSeq_delete(rep.value);
  dds_DataRepresentationIdSeq_delete(ids);

  dds_TagSeq *tags = dds_TagSeq_create(2);
  for (const char *n : {"colour", "size"}) {
    // The tag and both its strings are heap-allocated because the sequence takes them over;
    // deleting the sequence is the only release below.
    auto *t = static_cast<dds_Tag *>(std::malloc(sizeof(dds_Tag)));
    t->name = dds_strdup(n);
    t->value = dds_strdup("v");
    dds_TagSeq_add(tags, t);
  }
  dds_DataTagQosPolicy got_tags{nullptr};
  ASSERT_TRUE(load_both(rtps_DataTagList_alloc(tags), PID_DATA_TAGS, &got_tags));
  ASSERT_EQ(dds_TagSeq_length(got_tags.tags), 2u);
  EXPECT_STREQ(dds_TagSeq_get(got_tags.tags, 1)->name, "size");
  EXPECT_STREQ(dds_TagSeq_get(got_tags.tags, 1)->value, "v");
  dds_TagSeq_delete(got_tags.tags);
  dds_TagSeq_delete(tags);

  dds_PropertyQosPolicy props{dds_PropertySeq_create(2), dds_BinaryPropertySeq_create(2)};
  auto property = [](const char *name, const char *value, bool propagate) {
    auto *p = static_cast<dds_Property_t *>(std::malloc(sizeof(dds_Property_t)));
    *p = {dds_strdup(name), dds_strdup(value), uint8_t(propagate)};
    return p;
  };
  dds_PropertySeq_add(props.value, property("a", "1", true));
  // Not marked for propagation, so it does not travel, and one property of the two arrives.
  dds_PropertySeq_add(props.value, property("hidden", "2", false));
  auto *bin = static_cast<dds_BinaryProperty_t *>(std::malloc(sizeof(dds_BinaryProperty_t)));
  *bin = {dds_strdup("c"), dds_OctetSeq_create(3), 1};
  const uint8_t octets[3] = {1, 2, 3};
  dds_OctetSeq_add_array(bin->value, octets, 3);
  dds_BinaryPropertySeq_add(props.binary_value, bin);
  // Both sequences start null and have to be created by the decoder. One parameter carries the
  // text and the binary properties together.
  dds_PropertyQosPolicy got{nullptr, nullptr};
  ASSERT_TRUE(load_both(rtps_PropertyList_alloc(&props), PID_PROPERTY_LIST, &got));
  ASSERT_EQ(dds_PropertySeq_length(got.value), 1u);
  EXPECT_STREQ(dds_PropertySeq_get(got.value, 0)->name, "a");
  EXPECT_STREQ(dds_PropertySeq_get(got.value, 0)->value, "1");
  ASSERT_EQ(dds_BinaryPropertySeq_length(got.binary_value), 1u);
  const dds_BinaryProperty_t *b = dds_BinaryPropertySeq_get(got.binary_value, 0);
  EXPECT_STREQ(b->name, "c");
  ASSERT_EQ(dds_OctetSeq_length(b->value), 3u);
  EXPECT_EQ(dds_OctetSeq_get(b->value, 2), 3);
  for (dds_PropertyQosPolicy *p : {&props, &got}) {
    dds_PropertySeq_delete(p->value);
    dds_BinaryPropertySeq_delete(p->binary_value);
  }
}

TEST(RtpsParamValues, PoliciesWithoutPid) {
  // These setters take a whole parameter, header included, but the PID here is 0: the value is
  // decoded by its layout alone.
  const Bytes lifecycle = {0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
  dds_WriterDataLifecycleQosPolicy w{0};
  EXPECT_TRUE(rtps_WriterDataLifecycle_set(&w, lifecycle.data(), true));
  EXPECT_EQ(w.autodispose_unregistered_instances, 1);
  // Two 8-byte durations fill the 16 bytes, the no-writer delay first: 1 s with fraction
  // 0x80000000, giving 500000000 ns, then the infinite marker, which is kept as it is.
  const Bytes delays = {0x00, 0x00, 0x10, 0x00, 1,    0,    0,    0,    0,    0,
                        0,    0x80, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff};
  dds_ReaderDataLifecycleQosPolicy r{};
  EXPECT_TRUE(rtps_ReaderDataLifecycle_set(&r, delays.data(), true));
  EXPECT_EQ(r.autopurge_nowriter_samples_delay.sec, 1);
  EXPECT_EQ(r.autopurge_nowriter_samples_delay.nanosec, 500000000u);
  EXPECT_EQ(r.autopurge_disposed_samples_delay.nanosec, 0xffffffffu);
  // Unknown and undecoded vendor ids answer false.
  const Bytes vendor4 = {0x04, 0x80, 0x04, 0x00, 1, 2, 3, 4};
  uint32_t word = 0;
  EXPECT_FALSE(Parameter_load_w_sub_id(vendor4.data(), true, 0, &word));
  // This PID is the product version, but a length of 1 is short of its two octets. The load is
  // refused and version keeps its 7.
  const Bytes short_version = {0x00, 0x80, 0x01, 0x00, 3, 0, 0, 0};
  uint16_t version = 7;
  EXPECT_FALSE(Parameter_load_w_sub_id(short_version.data(), true, 0, &version));
  EXPECT_EQ(version, 7);
}

}  // namespace
