// The flat records that cross into the external security plug-in library:
// the remote endpoint description of a match decision and the property,
// partition and data-tag copies the core services fill for the plug-in.
//
// These are byte layouts shared with a separately built library: every field
// follows the previous one directly (packed), counts are 16-bit in host byte
// order, and the static_asserts below pin each size and offset. A text is
// copied with truncation to its field and is zero-terminated only when shorter
// than the field, unless a field says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// At most this many entries of any list are handed to the plug-in.
inline constexpr size_t PMD_LIST_MAX = 16;
inline constexpr size_t PMD_NAME_SIZE = 256;
inline constexpr size_t PMD_PROPERTY_VALUE_SIZE = 4096;

#pragma pack(push, 1)

// One partition name: its length, then the name.
struct PMD_Partition {
  uint16_t length;
  char name[PMD_NAME_SIZE];
};

// One data tag.
struct PMD_DataTag {
  char name[PMD_NAME_SIZE];
  char value[PMD_NAME_SIZE];
};

struct PMD_Property {
  char name[PMD_NAME_SIZE];
  char value[PMD_PROPERTY_VALUE_SIZE];
  uint8_t propagate;  // 0 or 1
};

// A binary property: certificates and keys hold zero bytes, so the plug-in
// cannot tell the end of the value from its bytes; `value_length` carries how
// many bytes of `value` are the property's. It takes the last two bytes of the
// name field, so a binary property's name keeps at most 253 characters and is
// always zero-terminated. Same size and value offset as PMD_Property.
struct PMD_BinaryProperty {
  char name[PMD_NAME_SIZE - 2];
  uint16_t value_length;  // min(length of the octet sequence, 4,096)
  uint8_t value[PMD_PROPERTY_VALUE_SIZE];
  uint8_t propagate;  // 0 or 1
};

struct PMD_PropertyQos {
  PMD_Property properties[PMD_LIST_MAX];
  uint16_t property_count;
  PMD_BinaryProperty binary_properties[PMD_LIST_MAX];
  uint16_t binary_property_count;
};

struct PMD_EndpointQos {
  PMD_Partition partitions[PMD_LIST_MAX];  // at most 255 bytes of a name copied
  uint16_t partition_count;
  PMD_PropertyQos property;
  PMD_DataTag data_tags[PMD_LIST_MAX];
  uint16_t data_tag_count;
};

// A remote writer or reader about to be matched, for the plug-in's
// connectability check. Zero-filled, then filled.
struct EndpointSecurityDescription {
  uint8_t endpoint_guid[16];               // remote participant's prefix, then the entity id big-endian
  uint8_t participant_guid[16];            // remote participant's prefix, then 00 00 01 c1
  char topic_name[PMD_NAME_SIZE];          // zero-terminated
  char type_name[PMD_NAME_SIZE];           // zero-terminated
  PMD_Partition partitions[PMD_LIST_MAX];  // length counts the terminating zero
  uint16_t partition_count;                // at most 16
  PMD_DataTag data_tags[PMD_LIST_MAX];
  uint16_t data_tag_count;    // at most 16
  uint32_t security_info[2];  // the remote endpoint's discovery record's two words
};

#pragma pack(pop)

static_assert(sizeof(PMD_Partition) == 258);
static_assert(sizeof(PMD_DataTag) == 512);
static_assert(sizeof(PMD_Property) == 4353);
static_assert(sizeof(PMD_BinaryProperty) == sizeof(PMD_Property));
static_assert(offsetof(PMD_BinaryProperty, value) == offsetof(PMD_Property, value));
static_assert(offsetof(PMD_BinaryProperty, propagate) == offsetof(PMD_Property, propagate));
static_assert(offsetof(PMD_PropertyQos, property_count) == 69648);
static_assert(offsetof(PMD_PropertyQos, binary_properties) == 69650);
static_assert(offsetof(PMD_PropertyQos, binary_property_count) == 139298);
static_assert(sizeof(PMD_PropertyQos) == 139300);
static_assert(offsetof(PMD_EndpointQos, partition_count) == 4128);
static_assert(offsetof(PMD_EndpointQos, property) == 4130);
static_assert(offsetof(PMD_EndpointQos, data_tags) == 143430);
static_assert(offsetof(PMD_EndpointQos, data_tag_count) == 151622);
static_assert(sizeof(PMD_EndpointQos) == 151624);
static_assert(offsetof(EndpointSecurityDescription, participant_guid) == 16);
static_assert(offsetof(EndpointSecurityDescription, topic_name) == 32);
static_assert(offsetof(EndpointSecurityDescription, type_name) == 288);
static_assert(offsetof(EndpointSecurityDescription, partitions) == 544);
static_assert(offsetof(EndpointSecurityDescription, partition_count) == 4672);
static_assert(offsetof(EndpointSecurityDescription, data_tags) == 4674);
static_assert(offsetof(EndpointSecurityDescription, data_tag_count) == 12866);
static_assert(offsetof(EndpointSecurityDescription, security_info) == 12868);
static_assert(sizeof(EndpointSecurityDescription) == 12876);

// The core services handed to the plug-in once, at its initialization. The
// plug-in calls them with the entity pointers the core gave it.
struct PMD_API {
  int32_t (*DomainParticipant_get_domain_id)(void *participant);
  void (*DomainParticipant_get_guid)(void *participant, uint8_t guid[16]);
  void (*DomainParticipant_get_qos)(void *participant, PMD_PropertyQos *qos);
  void (*DomainParticipant_get_nic_ip)(void *participant, uint32_t *address);  // network byte order
  void (*DataWriter_get_guid)(void *writer, uint8_t guid[16]);
  void (*DataWriter_get_qos)(void *writer, PMD_EndpointQos *qos);
  void (*DataReader_get_guid)(void *reader, uint8_t guid[16]);
  void (*DataReader_get_qos)(void *reader, PMD_EndpointQos *qos);
  void (*Topic_get_qos)(void *topic);
  // Queue plug-in work of `type` (1 to 10) on the participant's protocol
  // engine; non-zero when queued (or, for type 5, done).
  int32_t (*Event_register)(void *participant, int32_t type, uint64_t delay_ns, void *value, void *message,
                            uintptr_t fourth);
  void (*Event_cancel)(void *participant, int32_t type, void *target);
};
