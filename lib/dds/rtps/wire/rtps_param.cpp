// Parameter lists: the sender's array and its serialization, the receiver's
// index and the direct lookups. Received bytes are walked with ParamWalk, so
// every parameter handed to a decoder lies wholly within its list.

#include "rtps_param.h"

#include <cstdlib>
#include <cstring>

#include "ref.h"
#include "ref_core.h"
#include "rtps_message.h"
#include "rtps_param_values.h"
#include "rtps_param_walk.h"

using namespace korvo::wire;
using korvo::rt::runtime_log;

namespace {

constexpr uint16_t PID_SENTINEL_BE = 0x0100;  // 00 01 read as a host-order word
constexpr int32_t LOCATOR_KIND_SKIPPED = 16;

bool is_vendor_pid(uint16_t pid) {
  return pid >= 0x8000;
}
bool own_vendor(const Data *d) {
  return is_own_vendor(d->vendor_id);
}

// Works in two passes: the first checks the entries and sums their size, the second writes. A
// refusal therefore comes before anything is written or freed. Values of 4 and 8 bytes need (4 +
// 4) + (4 + 8) = 20 bytes, or 24 with the added sentinel.
rtps_ReturnCode serialize(void *buffer, size_t size, rtps_Parameter **array, uint32_t count, bool free_them,
                          bool little_endian) {
  // A count of 0 is accepted even with a null array and gives a list of just the sentinel, 4
  // bytes.
  if (buffer == nullptr || (count != 0 && array == nullptr) || count > RTPS_PARAMETER_ARRAY_MAX)
    return rtps_RETCODE_BAD_PARAMETER;
  const uint16_t sentinel = little_endian ? PID_SENTINEL_VALUE : PID_SENTINEL_BE;
  uint64_t need = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (array[i] == nullptr) return rtps_RETCODE_BAD_PARAMETER;
    need += 4 + uint64_t(array[i]->length);
  }
  // The PID is compared as stored, so a closing entry counts only when it was allocated in the
  // byte order of this list.
  const bool closed = count != 0 && array[count - 1]->pid == sentinel;
  if (!closed) need += 4;
  if (need > size) return rtps_RETCODE_BAD_PARAMETER;
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < count; ++i) {
    const rtps_Parameter *p = array[i];
    // The PID has stood in list order since rtps_Parameter_alloc and is copied raw; the length is
    // kept in host order and converted here.
    std::memcpy(out, &p->pid, 2);
    store16(out + 2, p->length, little_endian);
    std::memcpy(out + 4, p->value, p->length);
    out += 4 + p->length;
    // The entry may go only after its last use above. The cleared slots stay in the array:
    // rtps_Parameter_get skips them, but rtps_Parameter_get_length would dereference them, so ask
    // for the length before serializing with free_them.
    if (free_them) {
      std::free(array[i]);
      array[i] = nullptr;
    }
  }
  if (!closed) {
    std::memcpy(out, &sentinel, 2);
    store16(out + 2, 0, true);
  }
  return rtps_RETCODE_OK;
}

// Walks `bytes` to the first parameter of `pid` that `accept` takes.
template <typename Accept>
const uint8_t *find(const rtps_ParameterBytes &list, uint16_t pid, Accept accept) {
  ParamWalk walk{list.bytes, list.length, list.little_endian};
  // An overrun ends the search just as the end of the list does, so a match ahead of the damage is
  // still found. RTPSParameterList_init refuses such a list instead.
  while (walk.next() == ParamStep::Parameter) {
    if (walk.pid == pid && accept(walk.pid)) return walk.param;
  }
  return nullptr;
}

void log_overrun(uint64_t left, uint16_t length) {
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Invalid parameter length: remains: %u bytes, required: %zu bytes",
             static_cast<uint32_t>(left), size_t(length) + 4);
}

}  // namespace

rtps_Parameter *rtps_Parameter_alloc(uint16_t pid, uint16_t length, bool little_endian) {
  // The memory must be zeroed because the builders skip over padding without writing it.
  auto *p = static_cast<rtps_Parameter *>(std::calloc(1, sizeof(rtps_Parameter) + length));
  if (p == nullptr) return nullptr;
  store16(reinterpret_cast<uint8_t *>(&p->pid), pid, little_endian);
  p->length = length;
  return p;
}

// Ownership passes to the array, or ends here when the array is full, so a caller can nest a
// builder call in the argument and has nothing to free after a false answer.
bool rtps_Parameter_add(rtps_Parameter **array, uint32_t *count, rtps_Parameter *parameter) {
  if (parameter == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "out of memory: cannot allocate parameter");
    return false;
  }
  if (*count >= RTPS_PARAMETER_ARRAY_MAX) {
    std::free(parameter);
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "parameter array out of bounds: %u", RTPS_PARAMETER_ARRAY_MAX);
    return false;
  }
  array[(*count)++] = parameter;
  return true;
}

uint32_t rtps_Parameter_get_length(rtps_Parameter *const *array, uint32_t count, bool add_sentinel) {
  uint32_t length = 0;
  // Values of 4 and 8 bytes give 8 + 12 = 20, the same sum serialize() demands of its buffer.
  for (uint32_t i = 0; i < count; ++i) length += 4u + array[i]->length;
  if (add_sentinel && (count == 0 || array[count - 1]->pid != PID_SENTINEL_VALUE)) length += 4;
  return length;
}

rtps_ReturnCode rtps_serialize_PL(void *buffer, size_t size, rtps_Parameter **array, uint32_t count, bool free_them) {
  return serialize(buffer, size, array, count, free_them, true);
}

rtps_ReturnCode rtps_serialize_PL_BE(void *buffer, size_t size, rtps_Parameter **array, uint32_t count,
                                     bool free_them) {
  return serialize(buffer, size, array, count, free_them, false);
}

// The stored word is compared without conversion: an entry allocated big-endian with PID 0x0050 is
// found under 0x5000 on a little-endian host. Null slots are what serializing with free_them
// leaves behind.
rtps_Parameter *rtps_Parameter_get(rtps_Parameter *const *array, uint32_t count, uint16_t pid) {
  for (uint32_t i = 0; i < count; ++i)
    if (array[i] != nullptr && array[i]->pid == pid) return array[i];
  return nullptr;
}

bool rtps_Parameter_list_bytes(const Data *d, bool inline_qos, rtps_ParameterBytes *out) {
  if (d == nullptr || !Data_is_sample(d)) return false;
  if (inline_qos) {
    if (d->sample.inline_qos == nullptr || d->sample.inline_qos->memory == nullptr || d->sample.inline_qos_length == 0)
      return false;
    *out = {static_cast<const uint8_t *>(d->sample.inline_qos->memory), d->sample.inline_qos_length,
            (d->flags & RTPS_FLAG_E) != 0};
    return true;
  }
  // The 4-byte encapsulation header must be present before its bytes are read. A payload of
  // exactly 4 bytes passes and gives an empty list.
  if (!Data_has_serialized(d) || d->sample.serialized_size < 4) return false;
  const auto *p = static_cast<const uint8_t *>(DataStreamRef_get_object(d->sample.serialized));
  if (p[0] != 0x00 || (p[1] != 0x02 && p[1] != 0x03)) return false;  // PL_CDR_BE, PL_CDR_LE
  *out = {p + 4, d->sample.serialized_size - 4, p[1] == 0x03};
  return true;
}

bool RTPSParameterList_init(RTPSParameterList *list, const Data *d, bool inline_qos) {
  // The fields are set before the first return, so RTPSParameterList_finalize may also follow a
  // failed init.
  list->map = nullptr;
  list->little_endian = 0;
  list->from_own_vendor = 0;
  pn_hashmap *map = pn_hashmap_create(2, 0, 64);
  if (map == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "Out of memory");
    return false;
  }
  list->from_own_vendor = d != nullptr && own_vendor(d) ? 1 : 0;
  rtps_ParameterBytes bytes{};
  if (!rtps_Parameter_list_bytes(d, inline_qos, &bytes)) {
    pn_hashmap_destroy(map);
    return false;
  }
  list->little_endian = bytes.little_endian ? 1 : 0;
  ParamWalk walk{bytes.bytes, bytes.length, bytes.little_endian};
  for (;;) {
    const ParamStep step = walk.next();
    // One overrunning parameter discards the whole index, including the entries already put.
    if (step == ParamStep::Overrun) {
      log_overrun(walk.left, walk.length);
      pn_hashmap_destroy(map);
      return false;
    }
    if (step != ParamStep::Parameter) break;
    // A little-endian default unicast locator of kind 16 is not indexed.
    if (walk.pid == PID_DEFAULT_UNICAST_LOCATOR && bytes.little_endian && walk.length >= 4 &&
        static_cast<int32_t>(load32(walk.param + 4, true)) == LOCATOR_KIND_SKIPPED)
      continue;
    // The map stores a pointer to the parameter's header inside the record, not a copy, because
    // the decoders read the length from there.
    map->put(map, reinterpret_cast<void *>(uintptr_t(walk.pid)), const_cast<uint8_t *>(walk.param));
  }
  // Bytes left over without an overrun are only worth a warning; what was indexed up to that point
  // is kept.
  if (walk.left != 0)
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "The parameter list is not parsed completely: remains: %u bytes",
               static_cast<uint32_t>(walk.left));
  list->map = map;
  return true;
}

void RTPSParameterList_finalize(RTPSParameterList *list) {
  if (list == nullptr || list->map == nullptr) return;
  pn_hashmap_destroy(list->map);
  list->map = nullptr;
}

bool RTPSParameterList_load(const RTPSParameterList *list, uint16_t pid, void *out) {
  return RTPSParameterList_load2(list, pid, 0, out);
}

bool RTPSParameterList_load2(const RTPSParameterList *list, uint16_t pid, uint32_t sub_id, void *out) {
  if (list == nullptr || list->map == nullptr) return false;
  // Another vendor may give the same number a different meaning, so its value must not reach our
  // decoder. PID_RELATED_SAMPLE_IDENTITY gets no exception here, while rtps_Parameter_load2 makes
  // one.
  if (is_vendor_pid(pid) && !list->from_own_vendor) return false;
  const void *param = list->map->get(list->map, reinterpret_cast<void *>(uintptr_t(pid)));
  if (param == nullptr) return false;
  // The encoding of the lease duration depends on the sender's vendor, which the PID alone cannot
  // tell, so it is handled ahead of the lookup by shape.
  if (pid == PID_PARTICIPANT_LEASE_DURATION)
    return rtps_ParticipantLease_set(static_cast<dds_Duration_t *>(out), param, list->little_endian != 0,
                                     list->from_own_vendor != 0);
  return Parameter_load_w_sub_id(param, list->little_endian != 0, sub_id, out);
}

bool rtps_Parameter_load(const Data *d, bool inline_qos, uint16_t pid, void *out) {
  return rtps_Parameter_load2(d, inline_qos, pid, 0, out);
}

bool rtps_Parameter_load2(const Data *d, bool inline_qos, uint16_t pid, uint32_t sub_id, void *out) {
  rtps_ParameterBytes bytes{};
  if (!rtps_Parameter_list_bytes(d, inline_qos, &bytes)) return false;
  // The record is not null here, since rtps_Parameter_list_bytes has already refused a null one.
  const bool own = own_vendor(d);
  const uint8_t *param =
      find(bytes, pid, [own](uint16_t p) { return own || !is_vendor_pid(p) || p == PID_RELATED_SAMPLE_IDENTITY; });
  if (param != nullptr && pid == PID_PARTICIPANT_LEASE_DURATION)
    return rtps_ParticipantLease_set(static_cast<dds_Duration_t *>(out), param, bytes.little_endian, own);
  return param != nullptr && Parameter_load_w_sub_id(param, bytes.little_endian, sub_id, out);
}

uint32_t Parameter_collect(const Data *d, bool inline_qos, uint16_t pid, const uint8_t **out, uint32_t max) {
  rtps_ParameterBytes bytes{};
  if (!rtps_Parameter_list_bytes(d, inline_qos, &bytes)) return 0;
  ParamWalk walk{bytes.bytes, bytes.length, bytes.little_endian};
  uint32_t n = 0;
  // The walk stops at the max-th match, so an overrun behind it is not noticed. With a max of 0
  // nothing is walked.
  while (n < max) {
    const ParamStep step = walk.next();
    if (step == ParamStep::Overrun) {
      log_overrun(walk.left, walk.length);
      // Some slots of `out` may already be filled by now; the count of 0 tells the caller to
      // ignore them.
      return 0;
    }
    if (step != ParamStep::Parameter) break;
    if (walk.pid == pid) out[n++] = walk.param;
  }
  return n;
}
