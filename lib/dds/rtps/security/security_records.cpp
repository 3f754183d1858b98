// Filling the records handed to the security plug-in.
#include <algorithm>
#include <cstring>

#include "security_records_fill.h"

namespace {

// Cut to the field; zero-terminated only when shorter than the field.
void copy_text(char *field, size_t size, const char *text) {
  // A null text leaves the field as the caller zero-filled it, which reads as an empty string.
  if (text == nullptr) return;
  const size_t length = strnlen(text, size);
  std::memcpy(field, text, length);
  if (length < size) field[length] = '\0';
}

// Zero-terminated in every case: at most size - 1 bytes of the text.
size_t copy_terminated(char *field, size_t size, const char *text) {
  // One byte is kept back for the terminator, so size must be at least 1: a size of 0 would wrap
  // to a huge bound. A null text gives length 0 and an empty string.
  const size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
  if (length != 0) std::memcpy(field, text, length);
  field[length] = '\0';
  return length;
}

uint16_t first_entries(uint32_t length) {
  // The limit is applied before narrowing; a length of 65,537 cast first would become 1.
  return static_cast<uint16_t>(std::min<uint32_t>(length, PMD_LIST_MAX));
}

}  // namespace

void PMD_write_guid(uint8_t guid[16], const uint8_t prefix[12], uint32_t entity_id) {
  std::memcpy(guid, prefix, 12);
  // Shifts give the same bytes on any host: entity id 0x000100C2 is stored as 00 01 00 C2.
  guid[12] = static_cast<uint8_t>(entity_id >> 24);
  guid[13] = static_cast<uint8_t>(entity_id >> 16);
  guid[14] = static_cast<uint8_t>(entity_id >> 8);
  guid[15] = static_cast<uint8_t>(entity_id);
}

void PMD_PropertyQos_fill(PMD_PropertyQos *out, const dds_PropertyQosPolicy &policy) {
  out->property_count = first_entries(dds_PropertySeq_length(policy.value));
  for (uint16_t i = 0; i < out->property_count; ++i) {
    const dds_Property_t *property = dds_PropertySeq_get(policy.value, i);
    // A missing element keeps its place: the count still includes it and its entry stays zeroed,
    // so later entries keep the index they have in the sequence.
    if (property == nullptr) continue;
    PMD_Property &entry = out->properties[i];
    copy_text(entry.name, sizeof entry.name, property->name);
    copy_text(entry.value, sizeof entry.value, property->value);
    entry.propagate = property->propagate != 0 ? 1 : 0;
  }
  out->binary_property_count = first_entries(dds_BinaryPropertySeq_length(policy.binary_value));
  for (uint16_t i = 0; i < out->binary_property_count; ++i) {
    const dds_BinaryProperty_t *property = dds_BinaryPropertySeq_get(policy.binary_value, i);
    if (property == nullptr) continue;
    PMD_BinaryProperty &entry = out->binary_properties[i];
    copy_terminated(entry.name, sizeof entry.name, property->name);
    const cdr_sequence *value = property->value;
    if (value != nullptr && value->data != nullptr) {
      // The product is formed in 64 bits so that a large length cannot wrap before the cut. Three
      // 2-byte elements give 6 bytes; 5,000 single bytes give 4,096.
      const uint64_t bytes = std::min<uint64_t>(uint64_t(value->length) * value->element_size, sizeof entry.value);
      std::memcpy(entry.value, value->data, size_t(bytes));
      entry.value_length = static_cast<uint16_t>(bytes);
    }
    entry.propagate = property->propagate != 0 ? 1 : 0;
  }
}

uint16_t PMD_fill_data_tags(PMD_DataTag *out, const dds_TagSeq *tags) {
  const uint16_t count = first_entries(dds_TagSeq_length(tags));
  for (uint16_t i = 0; i < count; ++i) {
    const dds_Tag *tag = dds_TagSeq_get(tags, i);
    if (tag == nullptr) continue;
    copy_text(out[i].name, sizeof out[i].name, tag->name);
    copy_text(out[i].value, sizeof out[i].value, tag->value);
  }
  return count;
}

void PMD_EndpointQos_fill_partitions(PMD_EndpointQos *out, const dds_StringSeq *names) {
  out->partition_count = 0;
  if (names == nullptr) return;
  // The limit counts names looked at, not names stored: with 20 names, two of the first 16 empty,
  // 14 are stored and the last four are never reached.
  const uint16_t walked = first_entries(dds_StringSeq_length(names));
  for (uint16_t i = 0; i < walked; ++i) {
    const char *name = dds_StringSeq_get(names, i);
    if (name == nullptr || name[0] == '\0') continue;
    // Entries are packed, unlike properties and tags, so partition_count never passes i and stays
    // within the array.
    PMD_Partition &entry = out->partitions[out->partition_count++];
    entry.length = static_cast<uint16_t>(copy_terminated(entry.name, sizeof entry.name, name));
  }
}
