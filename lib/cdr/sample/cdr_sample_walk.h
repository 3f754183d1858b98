// Walkers over sample memory shared inside the CDR library: the codecs and the
// type support copy, compare and release single members with them; not exported.
#pragma once

#include <korvodds/cdr.h>

#include <cstdint>

namespace korvo::cdr {

// Each walker takes the member record (it decides whether the member is held
// by pointer), the type record (resolved through links and aliases inside)
// and the member's location: its pointer slot when held by pointer, else its
// inline storage. For record 0, member and type are record 0 and the location
// is the sample.

// Deep-copies the member at `src` into the zero-filled `dst`. Returns 0, or
// CDR_OUT_OF_MEMORY / CDR_INVALID_METADATA; on failure `dst` holds a partial
// copy that cdr_free_any releases.
int32_t cdr_clone_any(const cdr_meta *member, const cdr_meta *type, void *dst, const void *src);
// Member-by-member equality (see cdr_equals).
bool cdr_equals_any(const cdr_meta *member, const cdr_meta *type, const void *a, const void *b);
// Equality of a struct's storage: base part, then every member in order.
bool cdr_equals_struct_body(const cdr_meta *member, const cdr_meta *type, const void *a, const void *b);
// Releases what the member owns (and, when held by pointer, its value).
void cdr_free_any(const cdr_meta *member, const cdr_meta *type, void *location);
// Releases what a struct's storage owns: base part, then members.
void cdr_free_struct(const cdr_meta *member, const cdr_meta *type, void *location);

}  // namespace korvo::cdr
