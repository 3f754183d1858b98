// The generated built-in type supports: literal bytes of the QoS, monitoring
// and security types, names, descriptions, the generated C layouts against
// the computed sample layouts, and live QoS records handed over as samples.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvodds/cdr.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_qos.h>
#include <korvodds/typesupport.h>

#include "builtin_types.h"
#include "builtin_types_init.h"
#include "builtin_types_internal.h"

namespace korvo::builtin::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes as hex text, so that a mismatch shows where it is.
std::string hex(const Bytes &bytes) {
  // Bytes go out in groups of four, so with the 4-byte encapsulation header first, each later
  // group lines up with one 32-bit word of the payload. The bytes 00 01 00 00 01 give "00 01 00 00
  // | 01", and an empty vector gives an empty string.
  std::string out;
  // Each octet prints as two digits plus the terminator, so three of these four characters are
  // used.
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += (i == 0 ? "" : i % 4 == 0 ? " | " : " ") + std::string(two);
  }
  return out;
}

// The encapsulated bytes of a sample: the plain form (repr_id < 0) or the given id.
Bytes encode(const dds_TypeSupport *ts, const void *sample, int repr_id) {
  // The serializer reports the length through this variable, and the copy below takes exactly that
  // many bytes, encapsulation header included.
  uint64_t size = 0;
  void *buffer = repr_id < 0 ? dds_TypeSupport_serialize(ts, sample, &size)
                             : dds_TypeSupport_serialize_w_repr_id(ts, sample, &size,
                                                                   static_cast<dds_DataRepresentationId_t>(repr_id));
  // A refused sample comes back as an empty vector. Even a type without members encodes to a
  // 4-byte header, so empty can stand for failure, and the bound tests rely on that.
  if (buffer == nullptr) return {};
  Bytes out(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
  // The caller owns the serialized buffer and releases it with the C library's free, which is why
  // the bytes are copied into the vector first.
  std::free(buffer);
  return out;
}

// ---- Literal bytes ------------------------------------------------------------------

DDS_Duration_t one_second = {1, 0};
// Sets seconds to 1 and fraction to 0, so the 1 has to appear in the first payload word.
DDS_Time_t one_tick = {1, 0};
// The duration is 1 second and 2 nanoseconds. The two values differ, so swapping sec and nanosec
// would change the expected bytes.
DDS_ReliabilityQosPolicy reliable = {DDS_RELIABLE_RELIABILITY_QOS, {1, 2}};
// coherent_access is 1 and ordered_access is 0, so their order shows on the wire. The payload is 4
// octets of enumeration plus 2 of booleans, 6 in all, which is padded to 8.
DDS_PresentationQosPolicy presentation = {DDS_GROUP_PRESENTATION_QOS, 1, 0};

// One sample with the exact bytes it must encode to. The sample is an untyped pointer, so
// get_instance has to name the support of the type it really points at; the compiler cannot check
// the pair.
struct GoldenCase {
  const char *what;
  dds_TypeSupport *(*get_instance)(void);
  const void *sample;
  int repr_id;  // -1: the plain serialize (XCDR1 for these types)
  Bytes expected;
};

// The cases hold addresses of the file-scope samples above, which therefore have to outlive the
// table. The pairs for one type show what XCDR2 adds: Duration_t grows from 12 to 16 bytes by one
// DHEADER, and ReliabilityQosPolicy from 16 to 24 by two. The outer DHEADER of 16 counts the kind
// (4), the nested DHEADER (4) and the duration (8), but not itself.
const GoldenCase kGolden[] = {
    {"Duration_t XCDR1",
     DDS_Duration_tTypeSupport_get_instance,
     &one_second,
     -1,
     {0x00, 0x01, 0x00, 0x00,    // XCDR1 little endian
      0x01, 0x00, 0x00, 0x00,    // sec
      0x00, 0x00, 0x00, 0x00}},  // nanosec
    {"Duration_t XCDR2",
     DDS_Duration_tTypeSupport_get_instance,
     &one_second,
     2,
     {0x00, 0x09, 0x00, 0x00,    // XCDR2 delimited little endian: the type is not final
      0x08, 0x00, 0x00, 0x00,    // DHEADER: 8 bytes follow
      0x01, 0x00, 0x00, 0x00,    // sec
      0x00, 0x00, 0x00, 0x00}},  // nanosec
    {"Time_t XCDR2 is final",
     DDS_Time_tTypeSupport_get_instance,
     &one_tick,
     2,
     {0x00, 0x07, 0x00, 0x00,    // XCDR2 plain: no DHEADER for a final type
      0x01, 0x00, 0x00, 0x00,    // seconds
      0x00, 0x00, 0x00, 0x00}},  // fraction
    {"ReliabilityQosPolicy XCDR1",
     DDS_ReliabilityQosPolicyTypeSupport_get_instance,
     &reliable,
     -1,
     {0x00, 0x01, 0x00, 0x00,  //
      0x02, 0x00, 0x00, 0x00,  // kind: reliable is 2 on the wire as in memory
      0x01, 0x00, 0x00, 0x00,  // max_blocking_time.sec
      0x02, 0x00, 0x00, 0x00}},
    {"ReliabilityQosPolicy XCDR2",
     DDS_ReliabilityQosPolicyTypeSupport_get_instance,
     &reliable,
     2,
     {0x00, 0x09, 0x00, 0x00,  //
      0x10, 0x00, 0x00, 0x00,  // DHEADER of the policy: 16 bytes
      0x02, 0x00, 0x00, 0x00,  // kind
      0x08, 0x00, 0x00, 0x00,  // DHEADER of the nested Duration_t
      0x01, 0x00, 0x00, 0x00,  //
      0x02, 0x00, 0x00, 0x00}},
    {"PresentationQosPolicy XCDR1",
     DDS_PresentationQosPolicyTypeSupport_get_instance,
     &presentation,
     -1,
     {0x00, 0x01, 0x00, 0x02,    // two octets of final padding, counted in the options
      0x02, 0x00, 0x00, 0x00,    // access_scope: group
      0x01, 0x00, 0x00, 0x00}},  // coherent_access, ordered_access, padding
};

// Checks both directions against fixed bytes. A plain round trip would still pass if the encoder
// and decoder shared the same mistake; literal bytes on each side rule that out.
TEST(BuiltinTypesGolden, LiteralBytes) {
  for (const GoldenCase &c : kGolden) {
    SCOPED_TRACE(c.what);
    dds_TypeSupport *ts = c.get_instance();
    ASSERT_NE(ts, nullptr);
    // Both sides go through hex, so a failure prints readable words. An encoding that failed shows
    // as an empty string against the expected text.
    EXPECT_EQ(hex(encode(ts, c.sample, c.repr_id)), hex(c.expected));
    // And back: the bytes decode to a sample that encodes the same way.
    void *back = dds_TypeSupport_deserialize(ts, c.expected.data(), static_cast<uint32_t>(c.expected.size()));
    // The sample was decoded from the expected bytes, not from the encoder's output, so this half
    // of the check does not depend on the half above.
    ASSERT_NE(back, nullptr);
    // The comparison is driven by the type's description, not by raw memory, so padding inside the
    // C structures does not matter.
    EXPECT_TRUE(cdr_equals(ts->meta, c.sample, back));
    // A decoded sample belongs to the caller and goes back through the same support that made it.
    dds_TypeSupport_free(ts, back);
  }
}

TEST(BuiltinTypesGolden, LogSampleTimestampHasNoDheader) {
  // Zeroing leaves the six strings and the sequence null, and the expected bytes below depend on
  // that. Only the three members set next carry a value.
  DDS_Security_BuiltinLoggingType log = {};
  log.facility = 1;
  log.serverity = DDS_Security_ERROR_LEVEL;
  log.timestamp = {1, 0};
  dds_TypeSupport *ts = DDS_Security_BuiltinLoggingTypeTypeSupport_get_instance();
  ASSERT_NE(ts, nullptr);
  const Bytes bytes = encode(ts, &log, 2);
  // The total is 52 bytes: the 4-byte header, 16 for facility with its padding, serverity and
  // timestamp, 24 for six string lengths, and 8 for the sequence. The sequence's DHEADER is 4
  // because only the element count follows it, and that count is 0.
  const Bytes expected = {
      0x00, 0x07, 0x00, 0x00,  // XCDR2 plain: every structure here is final
      0x01, 0x00, 0x00, 0x00,  // facility, padding
      0x03, 0x00, 0x00, 0x00,  // serverity: 4 octets
      0x01, 0x00, 0x00, 0x00,  // timestamp.seconds, straight after: no DHEADER
      0x00, 0x00, 0x00, 0x00,  // timestamp.fraction
      0x00, 0x00, 0x00, 0x00,  // hostname: a null string encodes as length 0
      0x00, 0x00, 0x00, 0x00,  // hostip
      0x00, 0x00, 0x00, 0x00,  // appname
      0x00, 0x00, 0x00, 0x00,  // procid
      0x00, 0x00, 0x00, 0x00,  // msgid
      0x00, 0x00, 0x00, 0x00,  // message
      0x04, 0x00, 0x00, 0x00,  // DHEADER of a sequence of structures: 4 bytes
      0x00, 0x00, 0x00, 0x00,  // structured_data: empty
  };
  EXPECT_EQ(hex(bytes), hex(expected));
}

// ---- Names and descriptions -------------------------------------------------------

TEST(BuiltinTypes, TypeNamesAreScopedNames) {
  // The accessors are called without creating a support first. Their flat C names join scopes with
  // underscores, while the expected strings use "::"; an underscore that belongs to the type name
  // itself, as in Duration_t, stays.
  const struct {
    const char *(*get_type_name)(void);
    const char *expected;
  } cases[] = {
      {DDS_XTypes_TypeObjectTypeSupport_get_type_name, "DDS::XTypes::TypeObject"},
      {DDS_XTypes_TypeIdentfierWithSizeTypeSupport_get_type_name, "DDS::XTypes::TypeIdentfierWithSize"},
      {DDS_DataWriterQosTypeSupport_get_type_name, "DDS::DataWriterQos"},
      {DDS_Duration_tTypeSupport_get_type_name, "DDS::Duration_t"},
      {DDSMonitoring_DataWriterDescriptionTypeSupport_get_type_name, "DDSMonitoring::DataWriterDescription"},
      {DDS_Security_BuiltinLoggingTypeTypeSupport_get_type_name, "DDS::Security::BuiltinLoggingType"},
      {DDS_Time_tTypeSupport_get_type_name, "DDS::Time_t"},
  };
  for (const auto &c : cases) {
    const char *name = c.get_type_name();
    ASSERT_NE(name, nullptr) << c.expected;
    EXPECT_STREQ(name, c.expected);
  }
}

TEST(BuiltinTypes, AccessorReturnsOneSupport) {
  dds_TypeSupport *first = DDS_DataReaderQosTypeSupport_get_instance();
  ASSERT_NE(first, nullptr);
  // The second call must return the same pointer, not an equal copy, since callers may compare or
  // keep it.
  EXPECT_EQ(DDS_DataReaderQosTypeSupport_get_instance(), first);
  // This lookup takes the flat C name with underscores, not the scoped name that get_type_name
  // returns.
  EXPECT_TRUE(builtin_types_created("DDS_DataReaderQos"));
  EXPECT_TRUE(builtin_types_created("DDS_Duration_t"));  // a dependency, built with it
  // This is the number of types the library knows, not the number created so far. Adding or
  // removing a generated type changes it, and the thread tests hold the same total.
  EXPECT_EQ(builtin_types_unit_count(), 210u);
}

TEST(BuiltinTypes, DescriptionsOfTypedefEnumAndEmptyStruct) {
  // A typedef of a primitive: the alias record, then the aliased type.
  dds_TypeSupport *lbound = DDS_XTypes_LBoundTypeSupport_get_instance();
  ASSERT_NE(lbound, nullptr);
  // An alias takes one record of its own and the type it stands for follows, hence two records for
  // a typedef of a primitive.
  ASSERT_EQ(lbound->meta_count, 2);
  EXPECT_EQ(lbound->meta[0].kind, uint32_t(CDR_KIND_ALIAS));
  EXPECT_STREQ(lbound->meta[0].type_name, "DDS::XTypes::LBound");
  EXPECT_EQ(lbound->meta[1].kind, uint32_t(CDR_KIND_UINT32));

  // An enumeration keeps its values: best effort 1, reliable 2, nothing at 0.
  dds_TypeSupport *kind = DDS_ReliabilityQosPolicyKindTypeSupport_get_instance();
  ASSERT_NE(kind, nullptr);
  ASSERT_EQ(kind->meta[0].kind, uint32_t(CDR_KIND_ENUM));
  // The enumerators follow the enumeration's own record, so with two of them they sit at indexes 1
  // and 2. The count has to be right before those records are read.
  ASSERT_EQ(kind->meta[0].member_count, 2);
  EXPECT_EQ(kind->meta[1].value, 1);
  EXPECT_EQ(kind->meta[2].value, 2);

  // A struct without members is a valid, encodable type.
  dds_TypeSupport *empty = DDS_XTypes_MinimalTypeDetailTypeSupport_get_instance();
  ASSERT_NE(empty, nullptr);
  // Zero members is the case under test here: allocating, serializing and freeing must all work
  // with nothing to walk.
  EXPECT_EQ(dds_TypeSupport_get_member_count(empty), 0);
  void *sample = DDS_XTypes_MinimalTypeDetailTypeSupport_alloc();
  ASSERT_NE(sample, nullptr);
  size_t size = 0;
  void *bytes =
      DDS_XTypes_MinimalTypeDetailTypeSupport_serialize(static_cast<DDS_XTypes_MinimalTypeDetail *>(sample), &size);
  EXPECT_NE(bytes, nullptr);
  EXPECT_EQ(size, 4u);  // the encapsulation header alone
  std::free(bytes);
  // The sample came from the type's own alloc, so it is released by the matching free; the
  // serialized bytes above are a separate plain allocation.
  DDS_XTypes_MinimalTypeDetailTypeSupport_free(static_cast<DDS_XTypes_MinimalTypeDetail *>(sample));
}

// The expected values are listed type by type because they follow no naming pattern:
// CompleteArrayType is appendable while MinimalArrayType is final, yet CompleteStructType is final
// too. Extensibility decides the wire form, for example whether a DHEADER is written, so a wrong
// value here would change the encoded bytes.
TEST(BuiltinTypes, XTypesExtensibilityAsDeclared) {
  const struct {
    dds_TypeSupport *(*get_instance)(void);
    uint32_t extensibility;
  } cases[] = {
      {DDS_XTypes_CompleteArrayTypeTypeSupport_get_instance, CDR_EXTENSIBILITY_APPENDABLE},
      {DDS_XTypes_MinimalArrayTypeTypeSupport_get_instance, CDR_EXTENSIBILITY_FINAL},
      {DDS_XTypes_CompleteBitsetTypeTypeSupport_get_instance, CDR_EXTENSIBILITY_APPENDABLE},
      {DDS_XTypes_MinimalBitmaskTypeTypeSupport_get_instance, CDR_EXTENSIBILITY_APPENDABLE},
      {DDS_XTypes_CompleteStructTypeTypeSupport_get_instance, CDR_EXTENSIBILITY_FINAL},
      {DDS_XTypes_TypeObjectTypeSupport_get_instance, CDR_EXTENSIBILITY_APPENDABLE},
      {DDS_XTypes_TypeInformationTypeSupport_get_instance, CDR_EXTENSIBILITY_MUTABLE},
      {DDS_XTypes_ExtendedTypeDefnTypeSupport_get_instance, CDR_EXTENSIBILITY_MUTABLE},
  };
  for (const auto &c : cases) {
    dds_TypeSupport *ts = c.get_instance();
    ASSERT_NE(ts, nullptr);
    // Record 0 describes the type itself; the records of its members come after it. The type name
    // is added to the message because the loop sets no trace of its own.
    EXPECT_EQ(ts->meta[0].extensibility, c.extensibility) << ts->meta[0].type_name;
    EXPECT_TRUE(ts->meta[0].nested) << ts->meta[0].type_name;
    EXPECT_FALSE(ts->keyed) << ts->meta[0].type_name;
  }
  // The optional detail of a collection header against the required one of an array header.
  cdr_field field;
  dds_TypeSupport *collection = DDS_XTypes_CompleteCollectionHeaderTypeSupport_get_instance();
  // On success the lookup fills in field, whose meta points at the member's record. The assertion
  // has to come first, because field is uninitialized until a lookup succeeds.
  ASSERT_TRUE(cdr_get_field(collection->meta, "detail", &field));
  EXPECT_TRUE(field.meta->flags & CDR_FLAG_OPTIONAL);
  dds_TypeSupport *array = DDS_XTypes_CompleteArrayHeaderTypeSupport_get_instance();
  ASSERT_TRUE(cdr_get_field(array->meta, "detail", &field));
  // Both headers have a member called detail, so the flag has to come from the member's
  // declaration in each type and cannot be inferred from the name or from the other header.
  EXPECT_FALSE(field.meta->flags & CDR_FLAG_OPTIONAL);
}

// ---- Generated C layouts against computed sample layouts ---------------------------

struct LayoutCase {
  // Labels the case in the failure trace, since the numbers alone would not tell which type is
  // wrong.
  const char *what;
  dds_TypeSupport *(*get_instance)(void);
  size_t size;
  // Pairs a member path, as the description knows it, with the offset the C compiler gave that
  // member. The paths are string literals made by the macro below, so storing the pointers is
  // enough.
  std::vector<std::pair<const char *, size_t>> members;
};

// Builds the path and the offset from the same token, so the two cannot drift apart.
// KORVO_MEMBER(DDS_TopicQos, durability) becomes the string "durability" paired with
// offsetof(DDS_TopicQos, durability).
#define KORVO_MEMBER(T, M) \
  { #M, offsetof(T, M) }

// Only some members of each type are listed. An offset depends on the size and alignment of what
// stands before it, so a late member such as data_representation also covers the ones ahead of it,
// and sizeof covers the tail padding.
const LayoutCase kLayouts[] = {
    {"DataWriterQos",
     DDS_DataWriterQosTypeSupport_get_instance,
     sizeof(DDS_DataWriterQos),
     {KORVO_MEMBER(DDS_DataWriterQos, durability_service), KORVO_MEMBER(DDS_DataWriterQos, reliability),
      KORVO_MEMBER(DDS_DataWriterQos, user_data), KORVO_MEMBER(DDS_DataWriterQos, ownership_strength),
      KORVO_MEMBER(DDS_DataWriterQos, writer_data_lifecycle), KORVO_MEMBER(DDS_DataWriterQos, data_representation)}},
    {"DataReaderQos",
     DDS_DataReaderQosTypeSupport_get_instance,
     sizeof(DDS_DataReaderQos),
     {KORVO_MEMBER(DDS_DataReaderQos, user_data), KORVO_MEMBER(DDS_DataReaderQos, time_based_filter),
      KORVO_MEMBER(DDS_DataReaderQos, data_representation), KORVO_MEMBER(DDS_DataReaderQos, type_consistency)}},
    {"DomainParticipantQos",
     DDS_DomainParticipantQosTypeSupport_get_instance,
     sizeof(DDS_DomainParticipantQos),
     {KORVO_MEMBER(DDS_DomainParticipantQos, entity_factory)}},
    {"BuiltinLoggingType",
     DDS_Security_BuiltinLoggingTypeTypeSupport_get_instance,
     sizeof(DDS_Security_BuiltinLoggingType),
     {KORVO_MEMBER(DDS_Security_BuiltinLoggingType, serverity),
      KORVO_MEMBER(DDS_Security_BuiltinLoggingType, timestamp), KORVO_MEMBER(DDS_Security_BuiltinLoggingType, hostname),
      KORVO_MEMBER(DDS_Security_BuiltinLoggingType, structured_data)}},
    {"DataReaderDescription",
     DDSMonitoring_DataReaderDescriptionTypeSupport_get_instance,
     sizeof(DDSMonitoring_DataReaderDescription),
     {KORVO_MEMBER(DDSMonitoring_DataReaderDescription, is_content_filtered),
      KORVO_MEMBER(DDSMonitoring_DataReaderDescription, domain_id),
      KORVO_MEMBER(DDSMonitoring_DataReaderDescription, type_name),
      KORVO_MEMBER(DDSMonitoring_DataReaderDescription, typehash),
      KORVO_MEMBER(DDSMonitoring_DataReaderDescription, metastring),
      KORVO_MEMBER(DDSMonitoring_DataReaderDescription, qos)}},
    {"SimpleDomainParticipantEntityStatistics",
     DDSMonitoring_SimpleDomainParticipantEntityStatisticsTypeSupport_get_instance,
     sizeof(DDSMonitoring_SimpleDomainParticipantEntityStatistics),
     {KORVO_MEMBER(DDSMonitoring_SimpleDomainParticipantEntityStatistics, period),
      KORVO_MEMBER(DDSMonitoring_SimpleDomainParticipantEntityStatistics, process),
      KORVO_MEMBER(DDSMonitoring_SimpleDomainParticipantEntityStatistics, recv_shmem_packet)}},
    {"TopicQos",
     DDS_TopicQosTypeSupport_get_instance,
     sizeof(DDS_TopicQos),
     {KORVO_MEMBER(DDS_TopicQos, durability), KORVO_MEMBER(DDS_TopicQos, data_representation)}},
};

// The serializer reaches members through offsets computed from the description, while C code uses
// those of the compiler. If the two disagreed, samples would be read from the wrong places with no
// compile error.
TEST(BuiltinTypes, GeneratedStructuresMatchComputedLayouts) {
  for (const LayoutCase &c : kLayouts) {
    SCOPED_TRACE(c.what);
    dds_TypeSupport *ts = c.get_instance();
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(dds_TypeSupport_get_size(ts), c.size);
    // The assertion is not fatal, so one run reports each listed member that moved, with its path.
    for (const auto &[path, offset] : c.members) EXPECT_EQ(cdr_get_offset(ts->meta, path), offset) << path;
  }
}

// A type becomes keyed through a member marked as key. The piece table further down shows that
// mark on entity_key of SimpleDataWriterEntityStatistics; the description type serves as the
// counterexample.
TEST(BuiltinTypes, StatisticsTypesAreKeyedByEntityKey) {
  dds_TypeSupport *keyed = DDSMonitoring_SimpleDataWriterEntityStatisticsTypeSupport_get_instance();
  dds_TypeSupport *unkeyed = DDSMonitoring_DataWriterDescriptionTypeSupport_get_instance();
  ASSERT_NE(keyed, nullptr);
  ASSERT_NE(unkeyed, nullptr);
  EXPECT_TRUE(keyed->keyed);
  EXPECT_FALSE(unkeyed->keyed);
}

// ---- Live QoS records as samples ----------------------------------------------------

struct LiveWriterQos {
  // Zeroed first, so the policies the constructor does not touch have known values and
  // property.value is null until a test creates it.
  dds_DataWriterQos qos = {};
  LiveWriterQos() {
    qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    qos.history.depth = 7;
    qos.user_data.size = 3;
    qos.user_data.value[0] = 'a';
    qos.user_data.value[1] = 'b';
    qos.user_data.value[2] = 'c';
    qos.user_data.value[200] = 0x5A;  // beyond `size`: still encoded, the array is fixed
    // Exactly two ids are added. BoundsBindOnlyInXcdr2 counts on that number, and
    // LiveWriterQosIsASample expects XCDR2 to be the second one.
    qos.data_representation.value = dds_DataRepresentationIdSeq_create(4);
    dds_DataRepresentationIdSeq_add(qos.data_representation.value, dds_XCDR_DATA_REPRESENTATION);
    dds_DataRepresentationIdSeq_add(qos.data_representation.value, dds_XCDR2_DATA_REPRESENTATION);
  }
  // The object owns both sequences, including a property sequence that a test assigns later. A
  // copy of the object would hold the same pointers and delete them a second time, so keep one
  // instance per test and do not copy it.
  ~LiveWriterQos() {
    dds_DataRepresentationIdSeq_delete(qos.data_representation.value);
    dds_PropertySeq_delete(qos.property.value);
  }
  // Gives a view of the live record, not a copy: a change to qos shows in the next serialization,
  // and the pointer is valid only as long as this object. The cast requires both structures to
  // have the same layout, so a member added to one has to be added to the other.
  DDS_DataWriterQos *sample() { return reinterpret_cast<DDS_DataWriterQos *>(&qos); }
};

// Uses the typed serialize function generated for the type, where encode above goes through the
// generic one. Here too an empty result means that the sample was refused.
Bytes writer_blob(DDS_DataWriterQos *qos) {
  size_t size = 0;
  void *blob = DDS_DataWriterQosTypeSupport_serialize(qos, &size);
  if (blob == nullptr) return {};
  Bytes out(static_cast<uint8_t *>(blob), static_cast<uint8_t *>(blob) + size);
  std::free(blob);
  return out;
}

TEST(BuiltinTypesQos, LiveWriterQosIsASample) {
  LiveWriterQos live;
  const Bytes plain = writer_blob(live.sample());
  ASSERT_FALSE(plain.empty());
  // The last header octet counts padding at the end. It is 0 here, so the payload fills whole
  // 4-byte words by itself, which fits the size check that follows.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(plain.size() % 4, 0u);

  // Properties have no CDR form: the same bytes with or without them.
  live.qos.property.value = dds_PropertySeq_create(1);
  // The destructor of live releases this sequence; the test must not delete it as well.
  ASSERT_NE(live.qos.property.value, nullptr);
  EXPECT_EQ(writer_blob(live.sample()), plain);

  // All 256 user-data octets travel, whatever the size says.
  const uint8_t *bytes = plain.data();
  bool found = false;
  // Shows only that the marker octet occurs somewhere in the blob. Its exact position, index 200,
  // is checked after decoding.
  for (size_t i = 0; i + 1 < plain.size(); ++i) found = found || (bytes[i] == 0x5A);
  EXPECT_TRUE(found);

  // The blob decodes to a generated sample with the live values.
  auto *back = DDS_DataWriterQosTypeSupport_deserialize(const_cast<uint8_t *>(plain.data()), plain.size());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->reliability.kind, uint32_t(DDS_RELIABLE_RELIABILITY_QOS));
  EXPECT_EQ(back->history.depth, 7);
  EXPECT_EQ(back->user_data.size, 3);
  // The index lies far beyond the size of 3, so this fails if either the encoder or the decoder
  // stops at size.
  EXPECT_EQ(back->user_data.value[200], 0x5A);
  ASSERT_EQ(cdr_sequence_length(back->data_representation.value), 2u);
  // The ids are stored as 16-bit integers, so the array has to be read with that element type.
  // Index 1 is safe to read only after the length check above.
  EXPECT_EQ(static_cast<int16_t *>(cdr_sequence_toarray(back->data_representation.value))[1],
            dds_XCDR2_DATA_REPRESENTATION);
  // The decoded sample has its own storage and is freed separately from live, whose destructor
  // handles the original sequences.
  DDS_DataWriterQosTypeSupport_free(back);
}

TEST(BuiltinTypesQos, BoundsBindOnlyInXcdr2) {
  // The representation ids are a sequence bounded to 4: a fifth one still
  // encodes in XCDR1, which carries no sequence bounds, and breaks the bound
  // in XCDR2.
  LiveWriterQos live;
  // The two ids from the constructor plus these two make 4, exactly the bound, which XCDR2 must
  // still accept.
  for (int i = 0; i < 2; ++i) dds_DataRepresentationIdSeq_add(live.qos.data_representation.value, 0);
  ASSERT_EQ(dds_DataRepresentationIdSeq_length(live.qos.data_representation.value), 4u);
  size_t size = 0;
  void *xcdr2 = DDS_DataWriterQosTypeSupport_serialize_w_repr_id(live.sample(), &size, dds_XCDR2_DATA_REPRESENTATION);
  EXPECT_NE(xcdr2, nullptr);
  std::free(xcdr2);
  // The fifth id crosses the bound. The same record then encodes in XCDR1 and is refused in XCDR2,
  // so the representation alone makes the difference.
  dds_DataRepresentationIdSeq_add(live.qos.data_representation.value, 0);
  EXPECT_FALSE(writer_blob(live.sample()).empty());
  xcdr2 = DDS_DataWriterQosTypeSupport_serialize_w_repr_id(live.sample(), &size, dds_XCDR2_DATA_REPRESENTATION);
  EXPECT_EQ(xcdr2, nullptr);
  // The pointer is expected to be null here, and free ignores null. The call matters only when the
  // expectation fails and a buffer does come back.
  std::free(xcdr2);

  // A type name of 257 characters breaks its bound of 256 in XCDR2 only.
  std::string long_name(257, 'n');
  DDSMonitoring_DataWriterDescription description = {};
  // Borrows the string's buffer, so long_name has to outlive the description, and the description
  // must not be passed to the support's free function.
  description.type_name = long_name.data();
  dds_TypeSupport *ts = DDSMonitoring_DataWriterDescriptionTypeSupport_get_instance();
  ASSERT_NE(ts, nullptr);
  EXPECT_FALSE(encode(ts, &description, dds_XCDR_DATA_REPRESENTATION).empty());
  EXPECT_TRUE(encode(ts, &description, dds_XCDR2_DATA_REPRESENTATION).empty());
  // Writes a terminator over the last character and so shortens the name from 257 to 256. The
  // bound is inclusive: 256 characters pass.
  description.type_name[256] = '\0';
  EXPECT_FALSE(encode(ts, &description, dds_XCDR2_DATA_REPRESENTATION).empty());
}

// ---- Security log samples -----------------------------------------------------------

char *text(const char *s) {
  // Counts the terminator, so "host" takes 5 bytes. The copy is on the heap because the log sample
  // that takes it over is later released as a whole by its type support; a string literal could
  // not be freed that way.
  const size_t n = std::strlen(s) + 1;
  char *out = static_cast<char *>(std::malloc(n));
  std::memcpy(out, s, n);
  return out;
}

// A structure element of a sequence is a sample of its own: the sequence
// holds pointers.
template <typename T>
cdr_sequence *sequence_of(std::initializer_list<T> values) {
  // The element size is that of a pointer, not of T, because each slot holds the address of a
  // separately allocated structure. An empty list gives a sequence of length 0, not a null
  // pointer.
  cdr_sequence *seq = cdr_sequence_create(static_cast<uint32_t>(values.size()), sizeof(T *));
  for (const T &v : values) {
    auto *element = static_cast<T *>(std::malloc(sizeof(T)));
    *element = v;
    // The element is a shallow copy of the value: its strings and inner sequences pass to the
    // sequence and are not duplicated. The values in the list must therefore not be freed or used
    // to build a second sequence.
    cdr_sequence_add_uptr(seq, reinterpret_cast<uintptr_t>(element));
  }
  return seq;
}

// A log sample with two entries of structured data, two and zero pairs.
DDS_Security_BuiltinLoggingType *log_sample() {
  // The caller receives a sample that owns everything below it and releases it with one call to
  // the type's free function. That is why each string and sequence comes from the helpers above.
  auto *log = DDS_Security_BuiltinLoggingTypeTypeSupport_alloc();
  log->facility = 10;
  log->serverity = DDS_Security_WARNING_LEVEL;
  log->timestamp = {100, 0x80000000u};
  log->hostname = text("host");
  log->hostip = text("10.0.0.1");
  log->appname = text("app");
  log->procid = text("42");
  log->msgid = text("AUTH");
  log->message = text("authentication failed");
  // Entry 0 has the pairs guid and reason, and entry 1 has none. The tests address them by
  // position, so "expired" is pair 1 of entry 0; reordering the literals would break those checks.
  log->structured_data = sequence_of<DDS_Security_StructuredDataMapEntry>({
      {text("peer"),
       sequence_of<DDS_Security_NameValuePair>({{text("guid"), text("01.02")}, {text("reason"), text("expired")}})},
      {text("empty"), sequence_of<DDS_Security_NameValuePair>({})},
  });
  return log;
}

template <typename T>
T *element(const cdr_sequence *seq, uint32_t i) {
  // The slots hold pointers, hence the double indirection. The index is not checked, so it must be
  // below the sequence length.
  return static_cast<T **>(cdr_sequence_toarray(seq))[i];
}

TEST(BuiltinTypesSecurityLog, DeepCopyAndFree) {
  dds_TypeSupport *ts = DDS_Security_BuiltinLoggingTypeTypeSupport_get_instance();
  ASSERT_NE(ts, nullptr);
  DDS_Security_BuiltinLoggingType *log = log_sample();
  auto *copy = static_cast<DDS_Security_BuiltinLoggingType *>(dds_TypeSupport_clone_data(ts, log));
  ASSERT_NE(copy, nullptr);
  // Equality is checked before the pointer checks, because a copy that lost an entry would make
  // the element accesses below read past the end.
  EXPECT_TRUE(cdr_equals(ts->meta, log, copy));

  // Nothing is shared: the copy's nested strings and sequences are its own.
  auto *entry = element<DDS_Security_StructuredDataMapEntry>(copy->structured_data, 0);
  auto *original = element<DDS_Security_StructuredDataMapEntry>(log->structured_data, 0);
  EXPECT_NE(entry, original);
  EXPECT_NE(entry->key, original->key);
  EXPECT_NE(entry->value, original->value);
  auto *pair = element<DDS_Security_NameValuePair>(entry->value, 1);
  EXPECT_NE(pair, element<DDS_Security_NameValuePair>(original->value, 1));
  EXPECT_STREQ(pair->value, "expired");
  EXPECT_EQ(cdr_sequence_length(element<DDS_Security_StructuredDataMapEntry>(copy->structured_data, 1)->value), 0u);
  // Changes "expired" to "Expired" in the copy alone. The samples must now compare unequal, which
  // shows both that the comparison reaches the innermost strings and that the original did not
  // change with the copy.
  pair->value[0] = 'E';
  EXPECT_FALSE(cdr_equals(ts->meta, log, copy));

  // Through the wire form and back.
  size_t size = 0;
  void *bytes = DDS_Security_BuiltinLoggingTypeTypeSupport_serialize(log, &size);
  ASSERT_NE(bytes, nullptr);
  auto *back = DDS_Security_BuiltinLoggingTypeTypeSupport_deserialize(bytes, size);
  // The wire buffer is released before the decoded sample is read, so a sample that still pointed
  // into it would be caught, most clearly under a memory checker.
  std::free(bytes);
  ASSERT_NE(back, nullptr);
  // An empty sequence may come back as none: compare what goes on the wire.
  EXPECT_EQ(hex(encode(ts, back, 2)), hex(encode(ts, log, 2)));
  EXPECT_STREQ(element<DDS_Security_NameValuePair>(
                   element<DDS_Security_StructuredDataMapEntry>(back->structured_data, 0)->value, 1)
                   ->value,
               "expired");

  // Three independent samples, three calls. If any nested pointer were shared between them, it
  // would be freed twice here.
  DDS_Security_BuiltinLoggingTypeTypeSupport_free(back);
  DDS_Security_BuiltinLoggingTypeTypeSupport_free(copy);
  DDS_Security_BuiltinLoggingTypeTypeSupport_free(log);
}

TEST(BuiltinTypesSecurityLog, EmptySampleCopiesAndFrees) {
  dds_TypeSupport *ts = DDS_Security_BuiltinLoggingTypeTypeSupport_get_instance();
  ASSERT_NE(ts, nullptr);
  auto *log = DDS_Security_BuiltinLoggingTypeTypeSupport_alloc();
  ASSERT_NE(log, nullptr);
  // An empty string is not a null one: it is an allocation of one byte that the clone and the free
  // have to handle, while the other strings keep the value alloc gave them.
  log->message = text("");
  log->structured_data = sequence_of<DDS_Security_StructuredDataMapEntry>({});
  void *copy = dds_TypeSupport_clone_data(ts, log);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(cdr_equals(ts->meta, log, copy));
  // The copy goes through the generic free and the original through the generated one, so both
  // ways of releasing a sample meet the empty sequence.
  dds_TypeSupport_free(ts, copy);
  DDS_Security_BuiltinLoggingTypeTypeSupport_free(log);
}

}  // namespace
}  // namespace korvo::builtin::test

namespace korvo::builtin::test {
namespace {

// The pieces the generator writes from the declarations, against the
// descriptions' own examples, record by record.
const struct {
  const char *flat_name;
  // The first piece describes the type itself and the rest follow in declaration order. A
  // collection adds a piece for its element type, so there can be more pieces than members:
  // PartitionQosPolicy has one member but three pieces, the type, the sequence bounded to 64 and
  // its string element bounded to 255.
  std::vector<std::string> pieces;
} kPieces[] = {
    {"DDS_XTypes_PlainSequenceLElemDefn",
     {"!a{(type=DDS::XTypes::PlainSequenceLElemDefn,member=3,extensibility=FINAL,nested)",
      "{(type=DDS::XTypes::PlainCollectionHeader,name=header)", "a(type=DDS::XTypes::LBound,name=bound)",
      "u(type=DDS::XTypes::TypeIdentifier,external,name=element_identifier)"}},
    {"DDS_XTypes_TypeInformation",
     {"!a{(type=DDS::XTypes::TypeInformation,member=2,extensibility=MUTABLE,nested)",
      "{(type=DDS::XTypes::TypeIdentifierWithDependencies,id=0x1001,name=minimal)",
      "{(type=DDS::XTypes::TypeIdentifierWithDependencies,id=0x1002,name=complete)"}},
    {"DDS_XTypes_EquivalenceHash", {"!aa(type=DDS::XTypes::EquivalenceHash,member=1)", "[(dimension=14)", "B()"}},
    {"DDS_XTypes_LBound", {"!aa(type=DDS::XTypes::LBound,member=1)", "I()"}},
    {"DDS_XTypes_MinimalTypeDetail", {"!a{(type=DDS::XTypes::MinimalTypeDetail,member=0,extensibility=FINAL,nested)"}},
    {"DDS_XTypes_TypeObjectHashId",
     {"!au(type=DDS::XTypes::TypeObjectHashId,member=1,discriminator_type=B,extensibility=FINAL,nested)",
      "a(type=DDS::XTypes::EquivalenceHash,name=hash,discriminator_value=242,discriminator_value=241)"}},
    {"DDS_XTypes_PlainArraySElemDefn",
     {"!a{(type=DDS::XTypes::PlainArraySElemDefn,member=3,extensibility=FINAL,nested)",
      "{(type=DDS::XTypes::PlainCollectionHeader,name=header)", "<(name=array_bound_seq)",
      "a(type=DDS::XTypes::SBound)", "u(type=DDS::XTypes::TypeIdentifier,external,name=element_identifier)"}},
    {"DDS_XTypes_TypeObject",
     {"!au(type=DDS::XTypes::TypeObject,member=2,discriminator_type=B,extensibility=APPENDABLE,nested)",
      "u(type=DDS::XTypes::CompleteTypeObject,name=complete,discriminator_value=242)",
      "u(type=DDS::XTypes::MinimalTypeObject,name=minimal,discriminator_value=241)"}},
    {"DDS_Duration_t", {"!a{(type=DDS::Duration_t,member=2)", "i(name=sec)", "I(name=nanosec)"}},
    {"DDS_UserDataQosPolicy",
     {"!a{(type=DDS::UserDataQosPolicy,member=2)", "[(dimension=256,name=value)", "B()", "i(name=size)"}},
    {"DDS_PartitionQosPolicy",
     {"!a{(type=DDS::PartitionQosPolicy,member=1)", "<(maximum=64,name=name)", "'(maximum=255)"}},
    {"DDS_ReliabilityQosPolicyKind",
     {"!ae(type=DDS::ReliabilityQosPolicyKind,member=2,bit_bound=0)", "z(name=BEST_EFFORT_RELIABILITY_QOS,value=1)",
      "z(name=RELIABLE_RELIABILITY_QOS,value=2)"}},
    {"DDS_QosPolicyId_t", {"!aa(type=DDS::QosPolicyId_t,member=1)", "i()"}},
    {"DDSMonitoring_SimpleDataWriterEntityStatistics",
     {"!a{(type=DDSMonitoring::SimpleDataWriterEntityStatistics,member=10)",
      "{(type=DDS::EntityKey_t,key,name=entity_key)", "{(type=DDS::Duration_t,name=period)",
      "{(type=DDSMonitoring::PacketStatistics,name=sent_sample)",
      "{(type=DDS::LivelinessLostStatusStatistics,name=liveliness_lost_status)",
      "{(type=DDS::OfferedDeadlineMissedStatusStatistics,name=offered_deadline_missed_status)",
      "{(type=DDS::OfferedIncompatibleQosStatusStatistics,name=offered_incompatible_qos_status)",
      "{(type=DDS::PublicationMatchedStatusStatistics,name=publication_matched_status)",
      "{(type=DDSMonitoring::PacketStatistics,name=sent_unicast_packet)",
      "{(type=DDSMonitoring::PacketStatistics,name=sent_multicast_packet)",
      "{(type=DDSMonitoring::PacketStatistics,name=sent_shmem_packet)"}},
    {"DDS_Time_t", {"!a{(type=DDS::Time_t,member=2,final)", "I(name=seconds)", "I(name=fraction)"}},
    {"DDS_Security_BuiltinLoggingType",
     {"!a{(type=DDS::Security::BuiltinLoggingType,member=10,final)", "B(name=facility)",
      "e(type=DDS::Security::LoggingLevel,name=serverity)", "{(type=DDS::Time_t,name=timestamp)", "'(name=hostname)",
      "'(name=hostip)", "'(name=appname)", "'(name=procid)", "'(name=msgid)", "'(name=message)",
      "<(name=structured_data)", "{(type=DDS::Security::StructuredDataMapEntry)"}},
    {"DDS_Security_StructuredDataMapEntry",
     {"!a{(type=DDS::Security::StructuredDataMapEntry,member=2,final)", "'(name=key)", "<(name=value)",
      "{(type=DDS::Security::NameValuePair)"}},
};

TEST(BuiltinTypes, GeneratedPiecesAsDescribed) {
  for (const auto &c : kPieces) {
    // Stays null when no table has the flat name, so a renamed or dropped type stops the test at
    // the assertion below instead of being skipped.
    const builtin_detail::Unit *unit = nullptr;
    // The units are spread over several tables, each with its own count reached through a pointer,
    // so the search goes through all of them.
    for (size_t t = 0; t < builtin_detail::unit_table_count; ++t)
      for (size_t i = 0; i < *builtin_detail::unit_tables[t].count; ++i)
        if (std::strcmp(builtin_detail::unit_tables[t].units[i].flat_name, c.flat_name) == 0)
          unit = &builtin_detail::unit_tables[t].units[i];
    ASSERT_NE(unit, nullptr) << c.flat_name;
    // The unit stores a plain array with a count. Copying it into a vector lets a single
    // comparison cover the number of pieces, their order and their text.
    const std::vector<std::string> pieces(unit->pieces, unit->pieces + unit->piece_count);
    EXPECT_EQ(pieces, c.pieces) << c.flat_name;
  }
  // The level enumeration's first record.
  dds_TypeSupport *level = DDS_Security_LoggingLevelTypeSupport_get_instance();
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->meta[0].member_count, 8);
}

}  // namespace
}  // namespace korvo::builtin::test
