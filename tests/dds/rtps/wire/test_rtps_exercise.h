// Drives every decoder of received bytes over one input, with destinations
// allocated at exactly their size so that a sanitizer sees any write past a
// field and any read past the input. Shared by the bounded mutation test and
// the libFuzzer target.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtps_param.h"
#include "rtps_param_values.h"
#include "rtps_parse.h"

namespace korvo::test {

// Destination size of each value shape, and what a decoded value owns.
enum class Owns { Nothing, Text, Token, Strings, Representations, Tags, Properties };
struct ShapeInfo {
  size_t size;
  Owns owns;
};
#define KORVO_SHAPE(NAME, SIZE, OWNS) inline constexpr ShapeInfo kShape_##NAME{SIZE, Owns::OWNS};
KORVO_SHAPE(Words1, 4, Nothing)
KORVO_SHAPE(Words2, 8, Nothing)
KORVO_SHAPE(Words3, 12, Nothing)
KORVO_SHAPE(BigWord, 4, Nothing)
KORVO_SHAPE(Octets2, 2, Nothing)
KORVO_SHAPE(WireDuration, sizeof(dds_Duration_t), Nothing)
KORVO_SHAPE(KindWireDuration, sizeof(dds_ReliabilityQosPolicy), Nothing)
KORVO_SHAPE(DurabilityService, sizeof(dds_DurabilityServiceQosPolicy), Nothing)
KORVO_SHAPE(Presentation, sizeof(dds_PresentationQosPolicy), Nothing)
KORVO_SHAPE(Locator, sizeof(rtps_Locator), Nothing)
KORVO_SHAPE(Guid, sizeof(rtps_GUID), Nothing)
KORVO_SHAPE(EntityId, sizeof(rtps_EntityId), Nothing)
KORVO_SHAPE(KeyHash, 16, Nothing)
KORVO_SHAPE(Hash16, 16, Nothing)
KORVO_SHAPE(String, RTPS_PARAMETER_STRING_MAX, Nothing)
KORVO_SHAPE(CdrMeta, sizeof(char *), Text)
KORVO_SHAPE(OctetData, sizeof(dds_UserDataQosPolicy), Nothing)
KORVO_SHAPE(Partition, sizeof(dds_PartitionQosPolicy), Strings)
KORVO_SHAPE(DataRepresentation, sizeof(dds_DataRepresentationQosPolicy), Representations)
KORVO_SHAPE(TypeConsistency, sizeof(dds_TypeConsistencyEnforcementQosPolicy), Nothing)
KORVO_SHAPE(TypeInformation, 1, Nothing)
KORVO_SHAPE(Token, sizeof(rtps_Parameter *), Token)
KORVO_SHAPE(DataTags, sizeof(dds_DataTagQosPolicy), Tags)
KORVO_SHAPE(PropertyList, sizeof(dds_PropertyQosPolicy), Properties)
KORVO_SHAPE(ProductVersion, 2, Nothing)
KORVO_SHAPE(SampleIdentity, sizeof(rtps_SampleIdentity), Nothing)
#undef KORVO_SHAPE

struct PidInfo {
  uint16_t pid;
  ShapeInfo shape;
};
#define KORVO_PID_INFO(ID, NAME, SHAPE) PidInfo{ID, kShape_##SHAPE},
inline constexpr PidInfo kPids[] = {RTPS_PID_TABLE(KORVO_PID_INFO)};
#undef KORVO_PID_INFO

inline void release_decoded(Owns owns, void *field) {
  switch (owns) {
    case Owns::Text:
    case Owns::Token:
      std::free(*static_cast<void **>(field));
      break;
    case Owns::Strings:
      dds_StringSeq_delete(static_cast<dds_PartitionQosPolicy *>(field)->name);
      break;
    case Owns::Representations:
      dds_DataRepresentationIdSeq_delete(static_cast<dds_DataRepresentationQosPolicy *>(field)->value);
      break;
    case Owns::Tags:
      dds_TagSeq_delete(static_cast<dds_DataTagQosPolicy *>(field)->tags);
      break;
    case Owns::Properties:
      dds_PropertySeq_delete(static_cast<dds_PropertyQosPolicy *>(field)->value);
      dds_BinaryPropertySeq_delete(static_cast<dds_PropertyQosPolicy *>(field)->binary_value);
      break;
    case Owns::Nothing:
      break;
  }
}

// Every PID of the table through `load(pid, sub_id, field)`, each into a
// zeroed heap field of exactly its size. Answers how many loads succeeded.
template <typename Load>
size_t load_every_pid(Load load) {
  static constexpr uint32_t kSubIds[] = {0, 1, 2, 16};
  size_t hits = 0;
  for (const PidInfo &info : kPids) {
    for (uint32_t sub : kSubIds) {
      const size_t size = info.shape.size == RTPS_PARAMETER_STRING_MAX && sub != 0 ? sub : info.shape.size;
      auto *field = static_cast<uint8_t *>(std::calloc(1, size));
      if (load(info.pid, sub, field)) {
        ++hits;
        release_decoded(info.shape.owns, field);
      } else if (info.shape.owns != Owns::Nothing && info.shape.owns != Owns::Text && info.shape.owns != Owns::Token) {
        release_decoded(info.shape.owns, field);  // sequence decoders may have made their sequence
      }
      std::free(field);
    }
  }
  return hits;
}

// Both lookups over one record's list (inline QoS or payload).
inline size_t exercise_lists(const Data *record) {
  size_t hits = 0;
  for (bool inline_qos : {true, false}) {
    RTPSParameterList list;
    if (RTPSParameterList_init(&list, record, inline_qos)) {
      hits += load_every_pid(
          [&](uint16_t pid, uint32_t sub, void *field) { return RTPSParameterList_load2(&list, pid, sub, field); });
      RTPSParameterList_finalize(&list);
    }
    hits += load_every_pid([&](uint16_t pid, uint32_t sub, void *field) {
      return rtps_Parameter_load2(record, inline_qos, pid, sub, field);
    });
    const uint8_t *found[16];
    hits += Parameter_collect(record, inline_qos, PID_UNICAST_LOCATOR, found, 16);
  }
  return hits;
}

// Parse `bytes` as a datagram (in an exactly sized copy) and run the list
// decoders over every DATA and DATA_FRAG record it yields.
inline size_t exercise_datagram(const uint8_t *bytes, size_t size) {
  if (size > 65536) return 0;
  std::vector<uint8_t> copy(bytes, bytes + size);
  uint8_t *cursor = copy.data();
  uint32_t remaining = static_cast<uint32_t>(size);
  static Data *records[RTPS_MAX_RECORDS_PER_MESSAGE];
  const size_t n = rtps_read_Data(&cursor, &remaining, records, RTPS_MAX_RECORDS_PER_MESSAGE, nullptr, nullptr);
  size_t hits = n;
  for (size_t i = 0; i < n; ++i) {
    if (Data_is_sample(records[i])) hits += exercise_lists(records[i]);
    Data_free(records[i]);
  }
  return hits;
}

// Index `bytes` as a PL_CDR payload (little-endian when `little_endian`).
inline size_t exercise_payload(const uint8_t *bytes, size_t size, bool little_endian) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  d->flags = 0x01;
  auto *p = static_cast<uint8_t *>(Data_alloc_serialized(d, size + 4));
  p[1] = little_endian ? 0x03 : 0x02;
  if (size != 0) std::memcpy(p + 4, bytes, size);
  const size_t hits = exercise_lists(d);
  Data_free(d);
  return hits;
}

}  // namespace korvo::test
