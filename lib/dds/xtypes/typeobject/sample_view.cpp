// Member access to the generated XTypes samples through their descriptions:
// the layout comes from cdr_init, so nothing here repeats it by hand.
#include "sample_view.h"

#include <cstdlib>
#include <cstring>

#include "cdr_record.h"

namespace korvo::xtypes_detail {

namespace {

using korvo::cdr::for_each_member;
using korvo::cdr::is_self_pointer;
using korvo::cdr::read_pointer;
using korvo::cdr::resolve_type;
using korvo::cdr::write_pointer;

// The callback returns true to go on to the next member and false to stop at the match. Null means
// that no member of this container has the name; bases are not searched here but in member().
const cdr_meta *find_member(const cdr_meta *container, std::string_view name) {
  const cdr_meta *found = nullptr;
  for_each_member(container, [&](const cdr_meta *m) {
    // The length test must come first, because it keeps the index in the last test inside the name
    // array. That last test rejects mere prefixes: looking for "type" in "type_id" matches four
    // characters, but the character at index 4 is '_' and not the terminator.
    if (name.size() >= sizeof(m->name) || std::strncmp(m->name, name.data(), name.size()) != 0 ||
        m->name[name.size()] != '\0') {
      return true;
    }
    found = m;
    return false;
  });
  return found;
}

// The value of a member found in `container` whose storage starts at `base`.
Node value_of(const cdr_meta *container, const cdr_meta *m, char *base, bool create) {
  // Member offsets are not relative to the container, so the container's own offset is taken off.
  // With a container at 16 and a member at 24, the slot lies 8 bytes after base.
  char *slot = base + (m->offset - container->offset);
  const cdr_meta *type = resolve_type(m);
  if (type == nullptr) return {};
  // Kinds that are themselves pointers, such as sequences, keep the node on the slot, because the
  // string and sequence functions below read and replace the pointer there. Other pointer members
  // are followed to their value.
  if (!is_pointer(m) || is_self_pointer(type->kind)) return {m, slot};
  auto *value = static_cast<char *>(read_pointer(slot));
  if (value == nullptr && create) {
    // A type of size 0 still gets one byte, since calloc(1, 0) may return null and would look like
    // a failure. The block is linked into the slot, so it belongs to the sample from then on.
    value = static_cast<char *>(std::calloc(1, type->size == 0 ? 1 : type->size));
    if (value == nullptr) return {};
    write_pointer(slot, value);
  }
  if (value == nullptr) return {};
  // The value's own storage starts at the type's offset 0.
  return {m, value};
}

// Size of one element slot of a sequence record, as the sample code keeps it.
uint32_t element_stride(const cdr_meta *seq_type) {
  // The element's record directly follows the sequence's record in the description.
  const cdr_meta *elem = seq_type + 1;
  const cdr_meta *type = resolve_type(elem);
  if (type == nullptr) return 0;
  // Aggregates, like pointer kinds, are kept by address, so a 40-byte struct still takes an 8-byte
  // slot, while a 4-byte integer takes 4. An unresolved element type gives 0, which new_sequence
  // refuses.
  if (type->kind == CDR_KIND_STRUCT || type->kind == CDR_KIND_UNION || is_pointer(elem) ||
      is_self_pointer(type->kind)) {
    return 8;
  }
  return elem->size;
}

bool aggregate_elements(const cdr_meta *seq_type) {
  const cdr_meta *type = resolve_type(seq_type + 1);
  return type != nullptr && (type->kind == CDR_KIND_STRUCT || type->kind == CDR_KIND_UNION);
}

}  // namespace

Node root(const cdr_meta *meta, void *sample) {
  return {meta, static_cast<char *>(sample)};
}

Node member(Node n, std::string_view name, bool create) {
  if (!n) return {};
  // A member value held by pointer starts at its type's own offset; inline
  // values count from the containing record's offset.
  const cdr_meta *container = resolve_type(n.rec);
  // The container's own members are tried before those of its base, so a name declared in both
  // gives the derived one. The address stays the same while climbing, and the step limit ends the
  // walk even if the base links form a loop.
  for (int step = 0; container != nullptr && step < kCdrMaxDepth; ++step) {
    if (container->kind != CDR_KIND_STRUCT) return {};
    if (const cdr_meta *m = find_member(container, name); m != nullptr) return value_of(container, m, n.at, create);
    if (container->base == nullptr) return {};
    container = resolve_type(container->base);
  }
  return {};
}

// Does not compare the name with the current discriminator, so a reader has to check that first. A
// branch held by pointer is allocated when absent, which means that even a lookup can change the
// sample.
Node branch(Node n, std::string_view name) {
  if (!n) return {};
  const cdr_meta *container = resolve_type(n.rec);
  if (container == nullptr || container->kind != CDR_KIND_UNION) return {};
  const cdr_meta *m = find_member(container, name);
  return m == nullptr ? Node{} : value_of(container, m, n.at, true);
}

Node select(Node n, uint64_t value, std::string_view name) {
  const cdr_meta *container = n ? resolve_type(n.rec) : nullptr;
  if (container == nullptr || container->kind != CDR_KIND_UNION || container->discriminator == nullptr) return {};
  // The discriminator lies at the very start of the union's storage. It is written before the
  // branch is looked up, so an unknown name gives an absent node with the discriminator already
  // changed.
  korvo::cdr::write_unsigned(n.at, container->discriminator->size, value);
  return branch(n, name);
}

// A node that is not a union also gives 0, so 0 alone does not prove that the discriminator was
// set to 0.
uint64_t discriminator(Node n) {
  const cdr_meta *container = n ? resolve_type(n.rec) : nullptr;
  if (container == nullptr || container->kind != CDR_KIND_UNION || container->discriminator == nullptr) return 0;
  return korvo::cdr::read_unsigned(n.at, container->discriminator->size);
}

void put(Node n, uint64_t value) {
  const cdr_meta *type = n ? resolve_type(n.rec) : nullptr;
  // A value whose type has no valid scalar width is left untouched, and the caller is not told.
  if (type != nullptr && korvo::cdr::valid_width(type->size)) korvo::cdr::write_unsigned(n.at, type->size, value);
}

uint64_t get(Node n) {
  const cdr_meta *type = n ? resolve_type(n.rec) : nullptr;
  if (type == nullptr || !korvo::cdr::valid_width(type->size)) return 0;
  return korvo::cdr::read_unsigned(n.at, type->size);
}

void put_bytes(Node n, const uint8_t *data, uint32_t size) {
  const cdr_meta *type = n ? resolve_type(n.rec) : nullptr;
  // Input larger than the value is dropped whole, not cut: 16 bytes for a 14-byte value write
  // nothing. Shorter input leaves the remaining bytes as they were.
  if (type != nullptr && type->size >= size) std::memcpy(n.at, data, size);
}

const uint8_t *bytes(Node n) {
  return n ? reinterpret_cast<const uint8_t *>(n.at) : nullptr;
}

bool put_string(Node n, const char *text, uint32_t max) {
  if (!n) return false;
  // Reads at most max characters, so text needs no terminator within that range, but it must not
  // be null. With max 5, "abcdefg" is stored as "abcde" in a 6-byte block.
  const size_t len = strnlen(text, max);
  auto *copy = static_cast<char *>(std::malloc(len + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, text, len);
  copy[len] = '\0';
  // The old string is freed only after the copy is complete, so a failed allocation keeps the old
  // value, and text may even point into it. The slot must hold null or a malloc'ed string.
  std::free(read_pointer(n.at));
  write_pointer(n.at, copy);
  return true;
}

const char *get_string(Node n) {
  return n ? static_cast<const char *>(read_pointer(n.at)) : nullptr;
}

cdr_sequence *new_sequence(Node n, uint32_t capacity) {
  const cdr_meta *type = n ? resolve_type(n.rec) : nullptr;
  if (type == nullptr || type->kind != CDR_KIND_SEQUENCE) return nullptr;
  const uint32_t stride = element_stride(type);
  if (stride == 0) return nullptr;
  cdr_sequence *seq = cdr_sequence_create(capacity, stride);
  if (seq != nullptr) write_pointer(n.at, seq);
  return seq;
}

cdr_sequence *get_sequence(Node n) {
  const cdr_meta *type = n ? resolve_type(n.rec) : nullptr;
  if (type == nullptr || type->kind != CDR_KIND_SEQUENCE) return nullptr;
  return static_cast<cdr_sequence *>(read_pointer(n.at));
}

Node append_element(Node n) {
  cdr_sequence *seq = get_sequence(n);
  const cdr_meta *type = resolve_type(n.rec);
  if (seq == nullptr || !aggregate_elements(type)) return {};
  const cdr_meta *elem = type + 1;
  // No null check is needed on the element type, because aggregate_elements has just resolved it.
  const uint32_t size = resolve_type(elem)->size;
  void *value = std::calloc(1, size == 0 ? 1 : size);
  if (value == nullptr) return {};
  // The sequence stores the element's address, not its bytes, so the returned node stays valid
  // when later elements are added. A result of 0 means that nothing was appended, and the block is
  // still ours to free.
  if (cdr_sequence_add_uptr(seq, reinterpret_cast<uintptr_t>(value)) == 0) {
    std::free(value);
    return {};
  }
  return {elem, static_cast<char *>(value)};
}

Node element(Node n, uint32_t index) {
  const cdr_sequence *seq = get_sequence(n);
  const cdr_meta *type = n ? resolve_type(n.rec) : nullptr;
  // Only aggregate elements hold an address that can be followed; for scalars the slot is the
  // value itself, so the node is absent.
  if (seq == nullptr || index >= seq->length || !aggregate_elements(type)) return {};
  auto *value = reinterpret_cast<char *>(cdr_sequence_get_uptr(seq, index));
  return value == nullptr ? Node{} : Node{type + 1, value};
}

uint32_t length(Node n) {
  return cdr_sequence_length(get_sequence(n));
}

}  // namespace korvo::xtypes_detail
