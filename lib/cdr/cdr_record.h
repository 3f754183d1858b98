// Helpers over single cdr_meta records, shared inside the library (codecs,
// dumps, accessors, type support and XTypes read them); not exported.
#ifndef KORVODDS_LIB_CDR_RECORD_H
#define KORVODDS_LIB_CDR_RECORD_H

#include <korvodds/cdr.h>
#include <korvodds/stringstream.h>

#include <cstdint>

// Nesting limit of descriptions: parsing, layout and writing recurse once per
// level, so a hostile or cyclic description must not exhaust the stack.
inline constexpr int kCdrMaxDepth = 256;

extern "C" {

// Flag tests of one record.
bool is_external(const cdr_meta *meta);
bool is_optional(const cdr_meta *meta);
// External or optional: the member's slot holds a pointer to its value.
bool is_pointer(const cdr_meta *meta);
bool is_must_understand(const cdr_meta *meta);
bool is_non_serialized(const cdr_meta *meta);
bool is_default(const cdr_meta *meta);
// flags & 3: 0 none, 1 discard, 2 use_default, 3 trim.
uint32_t try_construct_type(const cdr_meta *meta);

// First record that is not an alias, following each alias's linked type when
// set, else the record after it (the aliased type). Null for null.
const cdr_meta *get_alias_type(const cdr_meta *meta);
// Whether the member stored at `slot` has no value (see the kinds in cdr.c).
bool is_null(const cdr_meta *meta, const void *slot);
// Product of the array extents up to the first 0 (at most eight); 0 when the
// first is 0; saturates at UINT32_MAX.
uint32_t get_dimension(const cdr_meta *meta);
// qsort comparator over two `const cdr_meta *` by ascending id.
int metaid_compare(const void *a, const void *b);

// Appends one record (and its side record and members) as metastring text.
// `parent` is the record this one belongs to, null for record 0.
// Returns false when meta is null or an append fails.
bool metadata_to_metastring(const cdr_meta *meta, pn_stringstream *out, const cdr_meta *parent);

}  // extern "C"

namespace korvo::cdr {

// The record whose layout and members stand for `meta`: its linked type, or
// the aliased type of an alias, repeatedly. Null for null or a link cycle.
const cdr_meta *resolve_type(const cdr_meta *meta);

// Calls fn on each direct member of a record (start at meta + 1, step by each
// member's subtree_count, member_count times) until fn returns false.
// Returns false when fn stopped the walk.
template <typename Meta, typename Fn>
bool for_each_member(Meta *meta, Fn &&fn) {
  Meta *member = meta + 1;
  for (uint32_t i = 0; i < meta->member_count; ++i) {
    if (!fn(member)) return false;
    member += member->subtree_count == 0 ? 1 : member->subtree_count;
  }
  return true;
}

}  // namespace korvo::cdr

#endif  // KORVODDS_LIB_CDR_RECORD_H
