// Helpers shared by the dynamic-data sources: the log line, the places of
// members and elements in sample memory (by the library's one layout), and
// the reset to defaults.
#pragma once

#include <korvodds/cdr.h>
#include <korvodds/glog.h>

#include <cstdint>

#include "cdr_record.h"
#include "dynamic_data.h"
#include "dynamic_type.h"
#include "rtps_time.h"
#include "typeobject.h"

namespace k = korvo::xtypes::kind;

#define DD_LOG(level, ...) GLOG_WRITE(KORVODDS_LOG, level, "DynamicData " __VA_ARGS__)
#define DD_NULL(name) DD_LOG(GLOG_LEVEL_ERROR, "Null pointer: " name)
#define DD_OUT_OF_MEMORY() DD_LOG(GLOG_LEVEL_FATAL, "Out of memory")

namespace korvo::dyndata {

// Nesting bound of resets and alias chains (descriptions are bounded the
// same way when they are built).
inline constexpr int kMaxDepth = 256;

// The type behind an alias chain (the type itself otherwise); null for null.
const dds_DynamicType *resolve(const dds_DynamicType *type);
// The kind after aliases; TK_NONE for a type without descriptor.
uint8_t kind_of(const dds_DynamicType *type);
// The laid-out record that describes values of the type (aliases followed).
const cdr_meta *meta_of(const dds_DynamicType *type);
// Storage width of a primitive kind; 0 for other kinds.
uint32_t primitive_width(uint8_t kind);
// Storage width of an enumeration or bitmask (1, 2, 4 or 8); 0 otherwise.
uint32_t enum_width(const dds_DynamicType *type);
// The first bound value of a type (0 without one).
uint32_t first_bound(const dds_DynamicType *type);

// A data of the type with a descriptor.
bool valid(const dds_DynamicData *data);
// The checks every accessor starts with, in order: a null data, a null
// value address (getters), a data without type, descriptor or sample. OK,
// or BAD_PARAMETER after its log line.
dds_ReturnCode_t check_data(const dds_DynamicData *self, const void *value, bool getter);

// The member with that id of a structure or union (the type resolved).
const dds_DynamicTypeMember *member_by_id(const dds_DynamicType *type, uint32_t id);
// The slot of a member inside the storage of its structure or union at
// `base`: the discriminator at the start, any other member by its record.
uint8_t *member_slot(const dds_DynamicType *aggregate, const dds_DynamicTypeMember *member, uint8_t *base);
// Whether the member's slot holds a pointer to its value (optional or
// external, of a kind that is not its own pointer).
bool member_held_by_pointer(const dds_DynamicTypeMember *member);
// Where a member's value is: its slot, or what the slot points to (null
// while absent). With `create`, an absent value is allocated zeroed first
// (null when memory is short).
uint8_t *member_value(const dds_DynamicType *aggregate, const dds_DynamicTypeMember *member, uint8_t *base,
                      bool create);

// The elements of a sequence or array type.
struct Elements {
  const dds_DynamicType *type = nullptr;  // element type as declared
  const cdr_meta *record = nullptr;       // element record
  bool slots = false;                     // 8-byte slots (pointer elements, texts, sequences, sequence aggregates)
  bool allocated = false;                 // a slot points to a separate allocation of the element
  uint32_t stride = 0;                    // bytes per element
};
bool elements_of(const dds_DynamicType *collection, Elements *out);
// The element storage and count of the collection value at `at` (a sequence
// slot, or an array's first element); null storage for a null sequence.
uint8_t *element_storage(const dds_DynamicType *collection, uint8_t *at, uint32_t *count);
// Where element i's value is (its place, or what its slot points to).
uint8_t *element_value(const Elements &e, uint8_t *storage, uint32_t i);
// Releases what the element at `place` (its slot or inline storage) owns.
void release_element(const Elements &e, uint8_t *place);
// The sequence held at `slot`, created (capacity 8) when there is none.
cdr_sequence *sequence_at(const Elements &e, uint8_t *slot, bool create);
// Appends the `stride` bytes at `bytes` to the sequence; false on failure.
bool sequence_append(cdr_sequence *seq, const void *bytes);

// Releases what the value at `at` owns and zeroes it.
void release_value(const dds_DynamicType *type, uint8_t *at);
// The reset to defaults: the value at `at` of `type`, with a default text
// or none. 0, or 1 after a log line.
int32_t reset(const dds_DynamicType *type, uint8_t *at, const char *text, int depth);

// A view record (not in the factory's list); null when memory is short.
dds_DynamicData *make_view(const dds_DynamicType *type, void *at);

}  // namespace korvo::dyndata
