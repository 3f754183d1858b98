// Parameter ids and their value encodings: a builder per parameter that makes
// one rtps_Parameter from a QoS policy, discovery field or sample metadata,
// and a decoder that writes one received parameter into the caller's field.
//
// Builders without _be write little-endian values, those with _be big-endian
// ones (the length field stays in host order, see rtps_Parameter); each
// returns a new parameter or null when memory is short (or the value cannot
// be encoded in 16 bits of length). Decoders answer true when they wrote the
// field and never read past the parameter's length nor write past the field;
// a failing decoder leaves the field as it was, except the sequence decoders,
// which have already emptied it.
#pragma once

#include <cstdint>

#include <korvodds/dcps_seq.h>
#include <korvodds/dds_qos.h>

#include "data.h"
#include "rtps_param.h"

// Parameter ids: id, name, value shape (the decoder used for it). Vendor ids
// 0x8000 and above are honoured only from vendor 01 11 (0x800F from any
// vendor in the direct lookups).
#define RTPS_PID_TABLE(X)                                  \
  X(0x0002, PARTICIPANT_LEASE_DURATION, Words2)            \
  X(0x0004, TIME_BASED_FILTER, WireDuration)               \
  X(0x0005, TOPIC_NAME, String)                            \
  X(0x0006, OWNERSHIP_STRENGTH, Words1)                    \
  X(0x0007, TYPE_NAME, String)                             \
  X(0x0015, PROTOCOL_VERSION, Octets2)                     \
  X(0x0016, VENDORID, Octets2)                             \
  X(0x001A, RELIABILITY, KindWireDuration)                 \
  X(0x001B, LIVELINESS, KindWireDuration)                  \
  X(0x001D, DURABILITY, Words1)                            \
  X(0x001E, DURABILITY_SERVICE, DurabilityService)         \
  X(0x001F, OWNERSHIP, Words1)                             \
  X(0x0021, PRESENTATION, Presentation)                    \
  X(0x0023, DEADLINE, WireDuration)                        \
  X(0x0025, DESTINATION_ORDER, Words1)                     \
  X(0x0027, LATENCY_BUDGET, WireDuration)                  \
  X(0x0029, PARTITION, Partition)                          \
  X(0x002B, LIFESPAN, WireDuration)                        \
  X(0x002C, USER_DATA, OctetData)                          \
  X(0x002D, GROUP_DATA, OctetData)                         \
  X(0x002E, TOPIC_DATA, OctetData)                         \
  X(0x002F, UNICAST_LOCATOR, Locator)                      \
  X(0x0030, MULTICAST_LOCATOR, Locator)                    \
  X(0x0031, DEFAULT_UNICAST_LOCATOR, Locator)              \
  X(0x0032, METATRAFFIC_UNICAST_LOCATOR, Locator)          \
  X(0x0033, METATRAFFIC_MULTICAST_LOCATOR, Locator)        \
  X(0x0040, HISTORY, Words2)                               \
  X(0x0041, RESOURCE_LIMITS, Words3)                       \
  X(0x0048, DEFAULT_MULTICAST_LOCATOR, Locator)            \
  X(0x0049, TRANSPORT_PRIORITY, Words1)                    \
  X(0x0050, PARTICIPANT_GUID, Guid)                        \
  X(0x0051, PARTICIPANT_ENTITYID, EntityId)                \
  X(0x0052, GROUP_GUID, Guid)                              \
  X(0x0053, GROUP_ENTITYID, EntityId)                      \
  X(0x0058, BUILTIN_ENDPOINT_SET, Words1)                  \
  X(0x0059, PROPERTY_LIST, PropertyList)                   \
  X(0x005A, ENDPOINT_GUID, Guid)                           \
  X(0x0062, ENTITY_NAME, String)                           \
  X(0x0070, KEY_HASH, KeyHash)                             \
  X(0x0071, STATUS_INFO, BigWord)                          \
  X(0x0073, DATA_REPRESENTATION, DataRepresentation)       \
  X(0x0074, TYPE_CONSISTENCY_ENFORCEMENT, TypeConsistency) \
  X(0x0075, TYPE_INFORMATION, TypeInformation)             \
  X(0x1001, IDENTITY_TOKEN, Token)                         \
  X(0x1002, PERMISSIONS_TOKEN, Token)                      \
  X(0x1003, DATA_TAGS, DataTags)                           \
  X(0x1004, ENDPOINT_SECURITY_INFO, Words2)                \
  X(0x1005, PARTICIPANT_SECURITY_INFO, Words2)             \
  X(0x1006, IDENTITY_STATUS_TOKEN, Token)                  \
  X(0x8000, PRODUCT_VERSION, ProductVersion)               \
  X(0x8001, TYPE_DESCRIPTION, CdrMeta)                     \
  X(0x8002, TYPE_HASH, Hash16)                             \
  X(0x8003, SHM_PARTICIPANT_LOCATOR, Locator)              \
  X(0x8005, TYPE_OBJECT_HASH, Hash16)                      \
  X(0x8006, STATIC_DISCOVERY_HASH, Hash16)                 \
  X(0x8007, PARTICIPANT_STRING, String)                    \
  X(0x8008, VENDOR_GUID, Guid)                             \
  X(0x8009, SHM_ENDPOINT_LOCATOR, Locator)                 \
  X(0x800A, VENDOR_ENDPOINT_SET, Words1)                   \
  X(0x800F, RELATED_SAMPLE_IDENTITY, SampleIdentity)

enum : uint16_t {
  PID_PAD = 0x0000,
  PID_SENTINEL = 0x0001,
#define RTPS_PID_ENUM(ID, NAME, SHAPE) PID_##NAME = ID,
  RTPS_PID_TABLE(RTPS_PID_ENUM)
#undef RTPS_PID_ENUM
};

// Decoded texts of TOPIC_NAME, TYPE_NAME, ENTITY_NAME and the participant
// string land in a caller's buffer of this many bytes (NUL included) unless
// the load names another size as its sub-id.
inline constexpr uint32_t RTPS_PARAMETER_STRING_MAX = 256;

// A locator: kind, port, 16-byte address (an IPv4 address in the last 4).
struct rtps_Locator {
  int32_t kind;
  uint32_t port;
  uint8_t address[16];
};
enum : int32_t { RTPS_LOCATOR_KIND_UDPv4 = 1, RTPS_LOCATOR_KIND_UDPv6 = 2 };

// A GUID with its entity id in host order.
struct rtps_GUID {
  rtps_GuidPrefix prefix;
  rtps_EntityId entity_id;
};

// The related sample identity (0x800F) as it travels: prefix, entity id as
// its sender holds it, sequence number low word first.
struct rtps_SampleIdentity {
  uint8_t bytes[24];
};

// ---- Builders ------------------------------------------------------------------

rtps_Parameter *rtps_Sentinel_alloc();
rtps_Parameter *rtps_Sentinel_alloc_be();
// Seconds and nanoseconds of a nanosecond count (the participant lease).
rtps_Parameter *rtps_Duration_alloc(uint16_t pid, rtps_Time nanoseconds);
rtps_Parameter *rtps_Duration_alloc_be(uint16_t pid, rtps_Time nanoseconds);
rtps_Parameter *rtps_ProtocolVersion_alloc(uint8_t major, uint8_t minor);
rtps_Parameter *rtps_ProtocolVersion_alloc_be(uint8_t major, uint8_t minor);
rtps_Parameter *rtps_VendorId_alloc(const uint8_t vendor_id[2]);
rtps_Parameter *rtps_VendorId_alloc_be(const uint8_t vendor_id[2]);
// A CDR string (length with the NUL, characters, NUL, padding) under `pid`.
rtps_Parameter *rtps_String_alloc(uint16_t pid, const char *text);
rtps_Parameter *rtps_String_alloc_be(uint16_t pid, const char *text);
// A string sequence (count, then the strings) under `pid`.
rtps_Parameter *rtps_StringSeq_alloc(uint16_t pid, const dds_StringSeq *strings);
rtps_Parameter *rtps_Locator_alloc(uint16_t pid, const rtps_Locator *locator);
rtps_Parameter *rtps_Locator_alloc_be(uint16_t pid, const rtps_Locator *locator);
rtps_Parameter *rtps_GUID_alloc(uint16_t pid, const rtps_GuidPrefix prefix, rtps_EntityId entity_id);
rtps_Parameter *rtps_GUID_alloc_be(uint16_t pid, const rtps_GuidPrefix prefix, rtps_EntityId entity_id);
rtps_Parameter *rtps_EntityId_alloc(uint16_t pid, rtps_EntityId entity_id);
rtps_Parameter *rtps_EntityId_alloc_be(uint16_t pid, rtps_EntityId entity_id);
rtps_Parameter *rtps_BuiltinEndpointSet_alloc(uint16_t pid, uint32_t bits);
rtps_Parameter *rtps_BuiltinEndpointSet_alloc_be(uint16_t pid, uint32_t bits);
// KEY_HASH from a GUID (prefix, entity id big-endian) or from 16 bytes.
rtps_Parameter *rtps_KeyHash_alloc(const rtps_GuidPrefix prefix, rtps_EntityId entity_id);
rtps_Parameter *rtps_KeyHash_alloc_be(const rtps_GuidPrefix prefix, rtps_EntityId entity_id);
rtps_Parameter *rtps_KeyHash_alloc_from_key(const uint8_t key[16]);
rtps_Parameter *rtps_KeyHash_alloc_from_key_be(const uint8_t key[16]);
// STATUS_INFO: the bits as a big-endian word in either list order.
rtps_Parameter *rtps_StatusInfo_alloc(uint32_t bits);
rtps_Parameter *rtps_StatusInfo_alloc_be(uint32_t bits);
// 16 bytes under `pid` (the type hashes).
rtps_Parameter *rtps_MD5_alloc(uint16_t pid, const uint8_t hash[16]);
rtps_Parameter *rtps_MD5_alloc_be(uint16_t pid, const uint8_t hash[16]);
rtps_Parameter *rtps_StaticDiscoveryHash_alloc(const uint8_t hash[16]);
// Product version: big-endian 16 bits in either list order (3.2 is 03 02).
rtps_Parameter *rtps_ProductVersion_alloc(uint16_t version);
rtps_Parameter *rtps_ProductVersion_alloc_be(uint16_t version);
rtps_Parameter *rtps_SampleIdentity_alloc(const rtps_GuidPrefix prefix, rtps_EntityId entity_id, uint32_t sn_low,
                                          int32_t sn_high);
// A copy of a parameter the security plug-in made (PID and length in host
// order), its length rounded up to a multiple of 4 with zero padding.
rtps_Parameter *rtps_PmdParameter_alloc(const void *parameter);
rtps_Parameter *rtps_PmdParameter_alloc_be(const void *parameter);

// QoS policies. Durations other than the participant lease are RTPS wire
// times; the infinite duration is kept.
rtps_Parameter *rtps_UserData_alloc(const dds_UserDataQosPolicy *policy);
rtps_Parameter *rtps_UserData_alloc_be(const dds_UserDataQosPolicy *policy);
rtps_Parameter *rtps_GroupData_alloc(const dds_GroupDataQosPolicy *policy);
rtps_Parameter *rtps_TopicData_alloc(const dds_TopicDataQosPolicy *policy);
rtps_Parameter *rtps_Durability_alloc(const dds_DurabilityQosPolicy *policy);
rtps_Parameter *rtps_DurabilityService_alloc(const dds_DurabilityServiceQosPolicy *policy);
rtps_Parameter *rtps_Presentation_alloc(const dds_PresentationQosPolicy *policy);
rtps_Parameter *rtps_Deadline_alloc(const dds_DeadlineQosPolicy *policy);
rtps_Parameter *rtps_LatencyBudget_alloc(const dds_LatencyBudgetQosPolicy *policy);
rtps_Parameter *rtps_Ownership_alloc(const dds_OwnershipQosPolicy *policy);
rtps_Parameter *rtps_OwnershipStrength_alloc(const dds_OwnershipStrengthQosPolicy *policy);
rtps_Parameter *rtps_Liveliness_alloc(const dds_LivelinessQosPolicy *policy);
rtps_Parameter *rtps_TimeBasedFilter_alloc(const dds_TimeBasedFilterQosPolicy *policy);
rtps_Parameter *rtps_Partition_alloc(const dds_PartitionQosPolicy *policy);
rtps_Parameter *rtps_Reliability_alloc(const dds_ReliabilityQosPolicy *policy);
rtps_Parameter *rtps_DestinationOrder_alloc(const dds_DestinationOrderQosPolicy *policy);
rtps_Parameter *rtps_History_alloc(const dds_HistoryQosPolicy *policy);
rtps_Parameter *rtps_ResourceLimits_alloc(const dds_ResourceLimitsQosPolicy *policy);
rtps_Parameter *rtps_TransportPriority_alloc(const dds_TransportPriorityQosPolicy *policy);
rtps_Parameter *rtps_Lifespan_alloc(const dds_LifespanQosPolicy *policy);
rtps_Parameter *rtps_DataRepresentation_alloc(const dds_DataRepresentationIdSeq *ids);
rtps_Parameter *rtps_TypeConsistencyEnforcement_alloc(const dds_TypeConsistencyEnforcementQosPolicy *policy);
// PID_TYPE_INFORMATION: the encapsulated little-endian encoding of an XTypes
// TypeInformation sample, zero padding. Null also while no codec is installed
// or when the encoding does not fit a parameter.
rtps_Parameter *rtps_TypeInformation_alloc(const void *type_information);
// Propagated properties only: count, name/value strings; then count, name
// strings and octet values of the binary ones.
rtps_Parameter *rtps_PropertyList_alloc(const dds_PropertyQosPolicy *policy);
rtps_Parameter *rtps_DataTagList_alloc(const dds_TagSeq *tags);

// The XTypes TypeInformation codec. Its type lives above this layer, which
// installs it at start-up (any thread; the last install wins; null removes it).
//   encode: a new malloc'd buffer with the encapsulated little-endian encoding
//           of a sample and its size, or null;
//   decode: decodes an encapsulated value (header first, either byte order,
//           every length checked against `size`) and replaces the caller's
//           sample with it; false, leaving the sample as it was, otherwise.
struct rtps_TypeInformationCodec {
  void *(*encode)(const void *sample, uint64_t *size);
  bool (*decode)(const void *bytes, uint32_t size, void *sample);
};
void rtps_set_type_information_codec(const rtps_TypeInformationCodec *codec);

// ---- Decoders -------------------------------------------------------------------

// Decode one parameter (PID and length in the given byte order) by its PID
// into `out`; `sub_id` as for RTPSParameterList_load2. False for a PID this
// system does not decode (0x8004, 0x800B-0x800E, unknown ids).
bool Parameter_load_w_sub_id(const void *parameter, bool little_endian, uint32_t sub_id, void *out);

// PID_PARTICIPANT_LEASE_DURATION as its sender wrote it: seconds and
// nanoseconds from vendor 01 11, the RTPS wire time (seconds and a 2^-32
// fraction) from every other vendor.
bool rtps_ParticipantLease_set(dds_Duration_t *out, const void *parameter, bool little_endian, bool own_vendor);

// Every decoder also exists on its own: (caller's field, parameter, byte order).
#define RTPS_PARAMETER_SETTERS(X)                                                         \
  X(ProtocolVersion, uint8_t, Octets2)                                                    \
  X(VendorId, uint8_t, Octets2)                                                           \
  X(Locator, rtps_Locator, AnyLocator)                                                    \
  X(Duration, dds_Duration_t, Words2)                                                     \
  X(GUID, rtps_GUID, Guid)                                                                \
  X(EntityId, rtps_EntityId, EntityId)                                                    \
  X(BuiltinEndpointSet, uint32_t, Words1)                                                 \
  X(SampleIdentity, rtps_SampleIdentity, SampleIdentity)                                  \
  X(KeyHash, uint8_t, Hash16)                                                             \
  X(StatusInfo, uint32_t, BigWord)                                                        \
  X(String, char, String)                                                                 \
  X(CDRMeta, char *, CdrMeta)                                                             \
  X(MD5, uint8_t, Hash16)                                                                 \
  X(UserData, dds_UserDataQosPolicy, OctetData)                                           \
  X(TopicData, dds_TopicDataQosPolicy, OctetData)                                         \
  X(GroupData, dds_GroupDataQosPolicy, OctetData)                                         \
  X(Durability, dds_DurabilityQosPolicy, Words1)                                          \
  X(Presentation, dds_PresentationQosPolicy, Presentation)                                \
  X(Deadline, dds_DeadlineQosPolicy, WireDuration)                                        \
  X(LatencyBudget, dds_LatencyBudgetQosPolicy, WireDuration)                              \
  X(Ownership, dds_OwnershipQosPolicy, Words1)                                            \
  X(OwnershipStrength, dds_OwnershipStrengthQosPolicy, Words1)                            \
  X(Liveliness, dds_LivelinessQosPolicy, KindWireDuration)                                \
  X(TimeBasedFilter, dds_TimeBasedFilterQosPolicy, WireDuration)                          \
  X(Partition, dds_PartitionQosPolicy, Partition)                                         \
  X(Reliability, dds_ReliabilityQosPolicy, KindWireDuration)                              \
  X(DestinationOrder, dds_DestinationOrderQosPolicy, Words1)                              \
  X(History, dds_HistoryQosPolicy, Words2)                                                \
  X(ResourceLimits, dds_ResourceLimitsQosPolicy, Words3)                                  \
  X(TransportPriority, dds_TransportPriorityQosPolicy, Words1)                            \
  X(Lifespan, dds_LifespanQosPolicy, WireDuration)                                        \
  X(DurabilityService, dds_DurabilityServiceQosPolicy, DurabilityService)                 \
  X(DataRepresentation, dds_DataRepresentationQosPolicy, DataRepresentation)              \
  X(TypeConsistencyEnforcement, dds_TypeConsistencyEnforcementQosPolicy, TypeConsistency) \
  X(TypeInformation, void, TypeInformation)                                               \
  X(ProductVersion, uint16_t, ProductVersion)                                             \
  X(DataTagList, dds_DataTagQosPolicy, DataTags)                                          \
  X(PropertyList, dds_PropertyQosPolicy, PropertyList)                                    \
  X(SecurityInfo, uint32_t, Words2)                                                       \
  X(PmdParameter, rtps_Parameter *, Token)                                                \
  X(WriterDataLifecycle, dds_WriterDataLifecycleQosPolicy, Flag)                          \
  X(ReaderDataLifecycle, dds_ReaderDataLifecycleQosPolicy, TwoWireDurations)

#define RTPS_PARAMETER_SETTER_DECLARE(NAME, FIELD, SHAPE) \
  bool rtps_##NAME##_set(FIELD *out, const void *parameter, bool little_endian);
RTPS_PARAMETER_SETTERS(RTPS_PARAMETER_SETTER_DECLARE)
#undef RTPS_PARAMETER_SETTER_DECLARE
