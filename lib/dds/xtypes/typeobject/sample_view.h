// Reading and writing the generated XTypes samples (TypeIdentifier, TypeObject)
// by member name through their descriptions, which declare no C records.
#pragma once

#include <cstdint>
#include <string_view>

#include <korvodds/cdr.h>
#include <korvodds/cdr_sequence.h>

namespace korvo::xtypes_detail {

// One value inside a sample: the record that declares it (a member record,
// possibly a reference to a named type) and the address of its storage. A
// default Node stands for "absent" and every operation on it fails softly.
struct Node {
  const cdr_meta *rec = nullptr;
  char *at = nullptr;
  explicit operator bool() const { return rec != nullptr && at != nullptr; }
};

// The sample of a whole type (record 0 of its description).
Node root(const cdr_meta *meta, void *sample);
// A member of a struct (its own or its base's). With `create`, an absent
// external or optional value is allocated zeroed first; without, it is
// absent (default Node).
Node member(Node n, std::string_view name, bool create = true);
// Writes a union's discriminator and gives the branch of that name.
Node select(Node n, uint64_t discriminator, std::string_view branch);
// The branch of that name without touching the discriminator.
Node branch(Node n, std::string_view name);
// A union's discriminator; 0 for an absent node.
uint64_t discriminator(Node n);

// Scalars at the width of the value's type, zero-extended on reading.
void put(Node n, uint64_t value);
uint64_t get(Node n);
// An inline array of bytes (a hash): writes or reads `size` bytes.
void put_bytes(Node n, const uint8_t *bytes, uint32_t size);
const uint8_t *bytes(Node n);
// A string member: stores a copy of at most `max` characters; false when
// memory is short.
bool put_string(Node n, const char *text, uint32_t max);
const char *get_string(Node n);

// A new empty sequence with the element size of the member's type, stored in
// its slot; null when memory is short.
cdr_sequence *new_sequence(Node n, uint32_t capacity);
cdr_sequence *get_sequence(Node n);
// Appends a zeroed aggregate element (a separately allocated sample) and
// gives it; absent when memory is short (nothing appended then).
Node append_element(Node seq);
// Element `index` of a sequence of aggregates; absent beyond the length.
Node element(Node seq, uint32_t index);
uint32_t length(Node seq);

}  // namespace korvo::xtypes_detail
