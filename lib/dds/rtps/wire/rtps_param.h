// Parameter lists of RTPS: one encoded parameter in memory (rtps_Parameter),
// the array a sender collects parameters in before joining them into a list,
// the index a receiver builds over a received list (RTPSParameterList), and
// the lookups that decode one parameter into a caller's field.
//
// Nothing here locks: arrays and indexes belong to one thread, received
// records are read-only to the codec, and an index never outlives the record
// whose bytes it points into.
#pragma once

#include <cstddef>
#include <cstdint>

#include <korvodds/collections.h>

#include "data.h"

// One encoded parameter: PID and value as they go on the wire (in the byte
// order of the list they are meant for), the length always in host order.
// A heap block owned by whoever holds it, until rtps_serialize_PL frees it.
struct rtps_Parameter {
  uint16_t pid;
  uint16_t length;
  uint8_t value[];
};

inline constexpr uint32_t RTPS_PARAMETER_ARRAY_MAX = 32;

// A zeroed parameter of `length` value bytes; the PID stored little- or
// big-endian. Null when memory is short.
rtps_Parameter *rtps_Parameter_alloc(uint16_t pid, uint16_t length, bool little_endian);

// Append a builder's parameter to the caller's array (at most 32). A null
// parameter logs "out of memory: cannot allocate parameter" (level 6); a full
// array frees it and logs "parameter array out of bounds: %u" (level 4); both
// answer false.
bool rtps_Parameter_add(rtps_Parameter **array, uint32_t *count, rtps_Parameter *parameter);
// Encoded length of the entries, plus 4 with `add_sentinel` unless the last
// entry is a little-endian sentinel.
uint32_t rtps_Parameter_get_length(rtps_Parameter *const *array, uint32_t count, bool add_sentinel);
// Write the entries and a closing sentinel (unless the last entry is one) into
// `buffer`. With `free_them` every entry is freed and its slot cleared. OK, or
// BAD_PARAMETER (nothing written, nothing freed) for a null buffer or a `size`
// smaller than the list. The _BE form writes big-endian parameters (length
// fields swapped, sentinel 00 01 00 00).
rtps_ReturnCode rtps_serialize_PL(void *buffer, size_t size, rtps_Parameter **array, uint32_t count, bool free_them);
rtps_ReturnCode rtps_serialize_PL_BE(void *buffer, size_t size, rtps_Parameter **array, uint32_t count, bool free_them);
// The first entry whose stored PID equals `pid`, or null.
rtps_Parameter *rtps_Parameter_get(rtps_Parameter *const *array, uint32_t count, uint16_t pid);

// Index of a received list: PID -> that PID's first parameter in the bytes.
struct RTPSParameterList {
  pn_hashmap *map;          // uint32 keys, capacity 64; null when not indexed
  uint8_t little_endian;    // 1 when the list is little-endian
  uint8_t from_own_vendor;  // 1 when the sender's vendor id is 01 11
};

// Index the record's inline QoS (`inline_qos` true) or its PL_CDR_LE/BE
// payload. False (no map) when there is nothing to index or a parameter
// overruns the list (logged at level 1).
bool RTPSParameterList_init(RTPSParameterList *list, const Data *record, bool inline_qos);
void RTPSParameterList_finalize(RTPSParameterList *list);
// Decode the indexed parameter of `pid` into `out` (see the parameter table);
// false when absent, not indexed, a vendor PID from another vendor, or the
// decoder refuses. `sub_id`: the locator kind wanted, a non-zero value for the
// GUID form of the key hash, or the capacity of a caller's text buffer.
bool RTPSParameterList_load(const RTPSParameterList *list, uint16_t pid, void *out);
bool RTPSParameterList_load2(const RTPSParameterList *list, uint16_t pid, uint32_t sub_id, void *out);

// The same without an index: the first parameter of `pid` in the record's
// list (vendor PIDs of another vendor skipped, except 0x800F).
bool rtps_Parameter_load(const Data *record, bool inline_qos, uint16_t pid, void *out);
bool rtps_Parameter_load2(const Data *record, bool inline_qos, uint16_t pid, uint32_t sub_id, void *out);
// Pointers to every parameter of `pid` (any vendor; PID and length in the
// list's byte order), at most `max`; answers how many. 0 (logged at level 1)
// when a parameter overruns the list.
uint32_t Parameter_collect(const Data *record, bool inline_qos, uint16_t pid, const uint8_t **out, uint32_t max);

// The bytes of a record's list: its inline QoS, or its PL_CDR payload after
// the encapsulation header. False when the record has none.
struct rtps_ParameterBytes {
  const uint8_t *bytes;
  uint64_t length;
  bool little_endian;
};
bool rtps_Parameter_list_bytes(const Data *record, bool inline_qos, rtps_ParameterBytes *out);
