// Describing a remote endpoint to the security plug-in.
#include "endpoint_security.h"

#include <cstdio>
#include <cstring>

#include "discovery_log_internal.h"

namespace {

// A text into a fixed field, whole and terminated, or false.
bool copy_whole(char *field, size_t size, const char *text, size_t *length = nullptr) {
  // A null text counts as the empty string, so a missing name becomes a lone terminator instead of
  // a crash in strlen.
  const char *value = text != nullptr ? text : "";
  const size_t n = std::strlen(value);
  // The terminator needs a byte too: a field of 4 takes "abc" but not "abcd". On refusal neither
  // the field nor *length is touched.
  if (n >= size) return false;
  std::memcpy(field, value, n + 1);
  if (length != nullptr) *length = n;
  return true;
}

}  // namespace

bool EndpointSecurityDescription_fill(EndpointSecurityDescription *out, const DomainParticipantProxy *record,
                                      uint32_t entity_id, const char *topic_name, const char *type_name,
                                      const dds_StringSeq *partitions, const dds_TagSeq *data_tags,
                                      const uint32_t security_info[2]) {
  // Slots past the counts and the tails of short names stay zero, and a text that is not copied
  // leaves an empty field.
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->endpoint_guid, record->guid_prefix, 12);
  // The id goes out high byte first whatever the host's byte order: 0x00000102 becomes 00 00 01
  // 02.
  const uint8_t id[4] = {uint8_t(entity_id >> 24), uint8_t(entity_id >> 16), uint8_t(entity_id >> 8),
                         uint8_t(entity_id)};
  std::memcpy(out->endpoint_guid + 12, id, 4);
  std::memcpy(out->participant_guid, record->guid_prefix, 12);
  // The RTPS entity id of a participant, 0x000001c1, which turns the sender's prefix into its
  // participant GUID.
  const uint8_t participant[4] = {0x00, 0x00, 0x01, 0xc1};
  std::memcpy(out->participant_guid + 12, participant, 4);
  (void)copy_whole(out->topic_name, sizeof out->topic_name, topic_name);
  (void)copy_whole(out->type_name, sizeof out->type_name, type_name);
  std::memcpy(out->security_info, security_info, sizeof out->security_info);

  const uint32_t partition_count = dds_StringSeq_length(partitions);
  const uint32_t tag_count = dds_TagSeq_length(data_tags);
  // Both counts are checked before the loops index the fixed arrays and before they are narrowed
  // to 16 bits.
  if (partition_count > PMD_LIST_MAX || tag_count > PMD_LIST_MAX) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "ParticipantProxy Cannot describe endpoint %08x to security: %u partitions, %u data tags (at most "
                  "%zu each)",
                  entity_id, partition_count, tag_count, PMD_LIST_MAX);
    return false;
  }
  for (uint32_t i = 0; i < partition_count; ++i) {
    PMD_Partition &slot = out->partitions[i];
    size_t length = 0;
    if (!copy_whole(slot.name, sizeof slot.name, dds_StringSeq_get(partitions, i), &length)) {
      DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy Cannot describe endpoint %08x to security: partition too long",
                    entity_id);
      return false;
    }
    // The length includes the terminator: "ab" gives 3, and a null or empty name gives 1.
    slot.length = uint16_t(length + 1);
  }
  // Set only once every name has been copied. After a false return the counts may still be zero
  // beside filled slots, so the caller must drop the description.
  out->partition_count = uint16_t(partition_count);
  for (uint32_t i = 0; i < tag_count; ++i) {
    const dds_Tag *tag = dds_TagSeq_get(data_tags, i);
    PMD_DataTag &slot = out->data_tags[i];
    // A null tag keeps its zeroed slot and is still counted, so slot i stays the tag at position i
    // of the sequence.
    if (tag == nullptr) continue;
    if (!copy_whole(slot.name, sizeof slot.name, tag->name) || !copy_whole(slot.value, sizeof slot.value, tag->value)) {
      DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy Cannot describe endpoint %08x to security: data tag too long",
                    entity_id);
      return false;
    }
  }
  out->data_tag_count = uint16_t(tag_count);
  return true;
}
