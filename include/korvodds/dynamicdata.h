/* Dynamic data: samples of types known only at run time (a DynamicType),
 * built, inspected and changed member by member.
 *
 * A DynamicData is the pair {type, sample}: the type is borrowed (it must
 * outlive every data and view naming it), the sample is the native storage
 * of one value laid out by the type's description, exactly as generated code
 * lays it out. Two kinds of data look alike:
 *   - owned data (create_data, clone, samples taken from a reader): the data
 *     owns its sample; release it with dds_DynamicDataFactory_delete_data;
 *   - views (loan_value, get_complex_value): an address inside another
 *     data's sample; give them back with dds_DynamicData_return_loaned_value.
 *     A view is valid while the parent's storage at that place is unchanged.
 *
 * Member ids: an id names a member of a structure or union (id 0 of a union
 * is its discriminator), an element of a sequence or array, a flag of a
 * bitmask, and is ignored when the data itself has the accessor's kind.
 *
 * Return codes: 0 OK, 1 ERROR (index out of range, bound exceeded, bitmask
 * misuse, no memory), 3 BAD_PARAMETER (null arguments, unknown member, kind
 * mismatch, inconsistent value). A failed call changes nothing. Every
 * refusal is logged on the library logger with the word "DynamicData".
 *
 * Threads: a data carries no lock; one data and its views must be used by
 * one thread at a time. The factory's list is locked. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_basic.h>
#include <korvodds/dynamictype.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

typedef struct dds_DynamicData dds_DynamicData;
typedef struct dds_DynamicDataFactory dds_DynamicDataFactory;

/* ---- Factory -----------------------------------------------------------------
 * get_instance: the process-wide factory, made on first use (null when it
 * cannot be made; a later call tries again).
 * delete_instance: deletes the factory with every data it still lists; 0.
 * create_data: a new owned data at its defaults (members at their default
 * texts, optional members absent, strings null, sequences empty, a union
 * with discriminator 0 and that branch reset), or null (logged).
 * delete_data: 0, 3 for a null argument. Never give it a view. */
KORVO_API dds_DynamicDataFactory *dds_DynamicDataFactory_get_instance(void);
KORVO_API dds_ReturnCode_t dds_DynamicDataFactory_delete_instance(void);
KORVO_API dds_DynamicData *dds_DynamicDataFactory_create_data(dds_DynamicDataFactory *self, dds_DynamicType *type);
KORVO_API dds_ReturnCode_t dds_DynamicDataFactory_delete_data(dds_DynamicDataFactory *self, dds_DynamicData *data);

/* A new owned deep copy sharing the type (of a view: of the viewed part), or null. */
KORVO_API dds_DynamicData *dds_DynamicData_clone(const dds_DynamicData *self);
/* Equal types and equal values; false for null or invalid data. */
KORVO_API bool dds_DynamicData_equals(const dds_DynamicData *self, const dds_DynamicData *other);

/* ---- Queries, loans, clears ----------------------------------------------------
 * get_descriptor: a copy of the member's descriptor into `descriptor` (empty
 * or finalized); 3 for null arguments or an unknown member.
 * get_member_id_by_name / _at_index: dds_MEMBER_ID_INVALID when none.
 * get_item_count: elements of a collection, members of a structure or
 * bitmask, 1 or 2 for a union (discriminator, and the selected branch), 1
 * for any other value, 0 for null.
 * loan_value: a view of a member or element, or null (unknown member, index
 * out of range, an absent optional member).
 * return_loaned_value: frees the view record (never its storage); 0 (also
 * for a null view), 3 for a null data.
 * clear_all_values: the whole value back to its defaults.
 * clear_nonkey_values: every member that is not a key cleared (zero, empty,
 * absent; default texts are not applied).
 * clear_value: one member cleared; a sequence element removed (the later
 * ones move down); an array element zeroed; an index beyond the end changes
 * nothing and answers 0. */
KORVO_API dds_ReturnCode_t dds_DynamicData_get_descriptor(const dds_DynamicData *self, dds_MemberDescriptor *descriptor,
                                                          uint32_t id);
KORVO_API uint32_t dds_DynamicData_get_member_id_by_name(const dds_DynamicData *self, const char *name);
KORVO_API uint32_t dds_DynamicData_get_member_id_at_index(const dds_DynamicData *self, uint32_t index);
KORVO_API uint32_t dds_DynamicData_get_item_count(const dds_DynamicData *self);
KORVO_API dds_DynamicData *dds_DynamicData_loan_value(dds_DynamicData *self, uint32_t id);
KORVO_API dds_ReturnCode_t dds_DynamicData_return_loaned_value(dds_DynamicData *self, dds_DynamicData *value);
KORVO_API dds_ReturnCode_t dds_DynamicData_clear_all_values(dds_DynamicData *self);
KORVO_API dds_ReturnCode_t dds_DynamicData_clear_nonkey_values(dds_DynamicData *self);
KORVO_API dds_ReturnCode_t dds_DynamicData_clear_value(dds_DynamicData *self, uint32_t id);

/* The native sample (owned by the data, or for a view by its parent); null
 * for null. */
KORVO_API void *dds_DynamicData_get_data(const dds_DynamicData *self);

/* ---- Single values ------------------------------------------------------------
 * One pair per kind word: get_<w>_value(self, &value, id) writes the value
 * only on success; set_<w>_value(self, id, value). No widening between kinds.
 * A sequence setter at an id at or beyond the length appends (1 when a
 * bounded sequence is full). A boolean accessor on a bitmask reads or writes
 * the flag with that member id.
 * Strings and wide strings move by pointer: the getter answers the stored
 * pointer (owned by the data); the setter takes ownership of a heap pointer
 * (released with free()) or null and frees the string it replaces. */
/* clang-format off */
#define DDS_DYNAMICDATA_VALUE_KINDS(X)                                                         \
  X(int8, int8_t) X(uint8, uint8_t) X(int16, int16_t) X(uint16, uint16_t) X(int32, int32_t)     \
  X(uint32, uint32_t) X(int64, int64_t) X(uint64, uint64_t) X(float32, float) X(float64, double) \
  X(char8, char) X(char16, uint16_t) X(byte, uint8_t) X(boolean, bool) X(string, char *)        \
  X(wstring, uint16_t *)
/* clang-format on */
#define DDS_DYNAMICDATA_DECLARE_VALUE(w, T)                                                                       \
  KORVO_API dds_ReturnCode_t dds_DynamicData_get_##w##_value(const dds_DynamicData *self, T *value, uint32_t id); \
  KORVO_API dds_ReturnCode_t dds_DynamicData_set_##w##_value(dds_DynamicData *self, uint32_t id, T value);
DDS_DYNAMICDATA_VALUE_KINDS(DDS_DYNAMICDATA_DECLARE_VALUE)
#undef DDS_DYNAMICDATA_DECLARE_VALUE

/* Enumerations as 64-bit integers: a structure or union member of an
 * enumeration type, or an enumeration data. The setter takes only a value
 * one of the literals has (else 3). */
KORVO_API dds_ReturnCode_t dds_DynamicData_get_enum_value(const dds_DynamicData *self, int64_t *value, uint32_t id);
KORVO_API dds_ReturnCode_t dds_DynamicData_set_enum_value(dds_DynamicData *self, uint32_t id, int64_t value);

/* Nested values. get_complex_value: a view of the member or element in
 * *value (return it with dds_DynamicData_return_loaned_value).
 * set_complex_value: `value` (an owned data of the member's or element's
 * type) moves into the place, whose previous content is released; the value
 * record is consumed. A null value makes an optional member absent. */
KORVO_API dds_ReturnCode_t dds_DynamicData_get_complex_value(dds_DynamicData *self, dds_DynamicData **value,
                                                             uint32_t id);
KORVO_API dds_ReturnCode_t dds_DynamicData_set_complex_value(dds_DynamicData *self, uint32_t id,
                                                             dds_DynamicData *value);

/* ---- Whole collections ----------------------------------------------------------
 * On a structure or union member that is a sequence or array of the kind:
 * get_<w>_values(self, seq, id) appends every element to the caller's
 * sequence (strings as copies the caller owns); set_<w>_values(self, id,
 * seq) replaces a sequence member's elements with copies of the input's (1,
 * member unchanged, when more than a bounded sequence takes) and copies the
 * first min(input, element count) elements over an array member (a string
 * array's remaining slots become null). A null input counts as empty. */
/* clang-format off */
#define DDS_DYNAMICDATA_COLLECTION_KINDS(X)                                                      \
  X(int8, Octet) X(uint8, Octet) X(int16, Short) X(uint16, UnsignedShort) X(int32, Long)          \
  X(uint32, UnsignedLong) X(int64, LongLong) X(uint64, UnsignedLongLong) X(float32, Float)        \
  X(float64, Double) X(char8, Char) X(char16, Wchar) X(byte, Octet) X(boolean, Boolean)           \
  X(string, String) X(wstring, Wstring)
/* clang-format on */
#define DDS_DYNAMICDATA_DECLARE_VALUES(w, S)                                                                    \
  KORVO_API dds_ReturnCode_t dds_DynamicData_get_##w##_values(const dds_DynamicData *self, dds_##S##Seq *value, \
                                                              uint32_t id);                                     \
  KORVO_API dds_ReturnCode_t dds_DynamicData_set_##w##_values(dds_DynamicData *self, uint32_t id,               \
                                                              const dds_##S##Seq *value);
DDS_DYNAMICDATA_COLLECTION_KINDS(DDS_DYNAMICDATA_DECLARE_VALUES)
#undef DDS_DYNAMICDATA_DECLARE_VALUES

KORVO_END_DECLS
