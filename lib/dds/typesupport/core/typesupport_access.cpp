// Member access by record index: each forwarder hands the type's description
// and the caller's sample to the field accessor of the same name.

#include <korvodds/cdr_access.h>

#include "typesupport_internal.h"

namespace {

// Answers questions about a type's members and reads or writes them in a caller's sample, working
// from the description in self->meta. Member lookups check their own arguments, while the sample
// accessors, stamped out by macros, all pass through this one test. A null type support,
// description or sample thus ends in the accessor's default result, without a log line, before any
// field is touched.
inline bool usable(const dds_TypeSupport *self, const void *sample) {
  return self != nullptr && self->meta != nullptr && sample != nullptr;
}

}  // namespace

extern "C" {

int dds_TypeSupport_get_member_index(const dds_TypeSupport *self, const char *path) {
  if (self == nullptr || self->meta == nullptr || path == nullptr) return -1;
  return cdr_get_index(self->meta, path);
}

int dds_TypeSupport_get_member_offset(const dds_TypeSupport *self, uint16_t index) {
  // The bound is subtree_count, not member_count, because an index numbers the flat array of
  // records, nested members included, with record 0 being the type itself.
  if (self == nullptr || self->meta == nullptr || index >= self->meta->subtree_count) return -1;
  return static_cast<int>(self->meta[index].offset);
}

uint16_t dds_TypeSupport_get_member_count(const dds_TypeSupport *self) {
  // Counts direct members, so it can be smaller than the range of valid record indexes.
  return self != nullptr && self->meta != nullptr ? self->meta->member_count : 0;
}

// Forwarders: R result type, F accessor name, D result when unusable, P the
// parameters after (self, sample, index), A their names.
#define TS_FORWARD(R, F, CONST, D, P, A)                                                     \
  R dds_TypeSupport_##F(const dds_TypeSupport *self, CONST void *sample, uint16_t index P) { \
    return usable(self, sample) ? cdr_##F(self->meta, sample, index A) : D;                  \
  }
// A bare comma would split a macro argument in two; this name turns into a comma after the
// arguments have been separated.
#define TS_COMMA ,

// Status forms return -1 when unusable, but the _value getters return 0, which a stored zero also
// gives. Setters leave CONST empty so that they take a writable sample.
#define TS_FORWARD_KIND(k, T)                                                                                   \
  TS_FORWARD(int32_t, get_##k, const, -1, TS_COMMA T *value, TS_COMMA value)                                    \
  TS_FORWARD(T, get_##k##_value, const, static_cast<T>(0), , )                                                  \
  TS_FORWARD(T, get_array_##k##_value, const, static_cast<T>(0), TS_COMMA uint32_t position, TS_COMMA position) \
  TS_FORWARD(int32_t, set_##k, , -1, TS_COMMA T value, TS_COMMA value)                                          \
  TS_FORWARD(int32_t, set_array_##k##_value, , -1, TS_COMMA uint32_t position TS_COMMA T value,                 \
             TS_COMMA position TS_COMMA value)

DDS_TYPESUPPORT_ACCESS_KINDS(TS_FORWARD_KIND)

TS_FORWARD(int32_t, get_union, const, -1, TS_COMMA uint64_t *value, TS_COMMA value)
TS_FORWARD(int32_t, set_union, , -1, TS_COMMA uint64_t value, TS_COMMA value)
TS_FORWARD(uint64_t, get_union_value, const, 0, , )
TS_FORWARD(int32_t, get_array, const, -1, TS_COMMA uint32_t *count TS_COMMA void **first, TS_COMMA count TS_COMMA first)
TS_FORWARD(void *, get_array_value, const, nullptr, , )
TS_FORWARD(uint32_t, get_array_size, const, 0, , )
TS_FORWARD(void *, get_array_struct_value, const, nullptr, TS_COMMA uint32_t position, TS_COMMA position)
TS_FORWARD(int32_t, set_array_struct_value, , -1, TS_COMMA uint32_t position TS_COMMA const void *value,
           TS_COMMA position TS_COMMA value)
TS_FORWARD(int32_t, get_sequence, const, -1, TS_COMMA cdr_sequence **value, TS_COMMA value)
TS_FORWARD(cdr_sequence *, get_sequence_value, const, nullptr, , )
TS_FORWARD(int32_t, set_sequence, , -1, TS_COMMA cdr_sequence *value, TS_COMMA value)

}  // extern "C"
