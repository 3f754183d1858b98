// Helpers shared by the sources of the dynamic-type component: its log line
// and small conversions.
#pragma once

#include <korvodds/glog.h>

#include "dynamic_type.h"
#include "rtps_time.h"
#include "typeobject.h"

// The type kinds as constant expressions, for switches.
namespace k = korvo::xtypes::kind;

// Every line starts with the component word.
#define DT_LOG(level, ...) GLOG_WRITE(KORVODDS_LOG, level, "DynamicType " __VA_ARGS__)
#define DT_NULL(name) DT_LOG(GLOG_LEVEL_ERROR, "Null pointer: " name)
#define DT_OUT_OF_MEMORY() DT_LOG(GLOG_LEVEL_FATAL, "Out of memory")

namespace korvo::dyntype {

// Nesting bound of descriptions turned into builders: deeper (or cyclic)
// descriptions are refused instead of exhausting the stack.
inline constexpr size_t kMaxNesting = 256;

// Copies at most 255 characters and terminates.
void copy_name(char (&to)[256], const char *from);

// The number of values of a bound sequence (0 for none).
uint32_t bound_length(const dds_UnsignedLongSeq *bound);

// Whether the kind has a member list (structure, union, enumeration, bitmask).
bool kind_has_members(uint8_t kind);

// Enters a new type in the factory's list (made when needed); a type that
// cannot be entered is deleted and null answered (logged, the message after
// `context`). Null is passed through.
dds_DynamicType *register_type(dds_DynamicType *type, const char *context);
// The factory's copy of a type: a clone registered in the list of types, or
// null (logged).
dds_DynamicType *clone_registered(const dds_DynamicType *type);
// Gives a referenced type back to the factory (left alone when there is none:
// the factory's deletion frees it).
void release_type(dds_DynamicType *type);

// The getters and lookups types and builders share; `quote` puts the key of a
// missing member between quotes (the builders' wording).
uint8_t shape_get_kind(const TypeShape *self);
const char *shape_get_name(const TypeShape *self);
uint32_t shape_get_member_count(const TypeShape *self);
dds_ReturnCode_t shape_get_member(const TypeShape *self, dds_DynamicTypeMember *member, uint32_t id, bool quote);
dds_ReturnCode_t shape_get_member_by_name(const TypeShape *self, dds_DynamicTypeMember *member, const char *name);
dds_ReturnCode_t shape_get_member_by_index(const TypeShape *self, dds_DynamicTypeMember *member, uint32_t index,
                                           bool quote);
// Whether the member's record is written by its type's name only.
bool written_as_reference(const dds_DynamicTypeMember *member);
// Same slot count and pairwise equal members; two absent lists are equal.
bool same_members(const MemberList *a, const MemberList *b);

}  // namespace korvo::dyntype
