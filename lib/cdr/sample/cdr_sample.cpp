// Sample memory: deep copy, deep comparison and release of samples laid out
// by a type description. The three walkers share one view of the memory
// (where a member lives, whether its value sits behind a pointer, how the
// elements of a sequence or array are stored), defined once below.
#include "cdr_record.h"
#include "cdr_sample_walk.h"

#include <korvodds/cdr_sample.h>
#include <korvodds/glog.h>

#include <cstdlib>
#include <cstring>

namespace {

using korvo::cdr::for_each_member;
using korvo::cdr::is_self_pointer;
using korvo::cdr::read_pointer;
using korvo::cdr::read_unsigned;
using korvo::cdr::resolve_type;
using korvo::cdr::valid_width;
using korvo::cdr::write_pointer;

// Only the copy walkers hand these codes back, stopping at the first one that is not kOk. The
// comparison answers with a bool, and the release returns nothing and carries on past what it
// cannot read.
constexpr int32_t kOk = CDR_OK;
constexpr int32_t kNoMemory = CDR_OUT_OF_MEMORY;
constexpr int32_t kBadType = CDR_INVALID_METADATA;

void out_of_memory() {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Out of memory");
}
void illegal_type() {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Illegal CDR Type");
}

// Enums and bitmasks sit in memory as one value, like the primitives. The kind alone does not
// vouch for the size, so callers test valid_width as well before they touch type->size bytes.
bool is_scalar(uint32_t kind) {
  return cdr_type_is_primitive(kind) || kind == CDR_KIND_ENUM || kind == CDR_KIND_BITMASK;
}

// Whether the value of `member` (of resolved type `type`) lives in a separate
// allocation whose address the member's slot holds.
bool held_by_pointer(const cdr_meta *member, const cdr_meta *type) {
  // A kind whose slot is itself a pointer gets no second level of indirection from the member's
  // flags. Without this test an external or optional string would be followed twice.
  return is_pointer(member) && !is_self_pointer(type->kind);
}

// Storage of a direct member inside its container's storage. False when the
// description places the member outside the container (never for a layout
// made by cdr_init; guards against hand-made descriptions).
bool member_at(const cdr_meta *container, const cdr_meta *member, const cdr_meta *type, size_t *out) {
  // Both offsets count from the same origin, so their difference is the place within the
  // container: 24 in a container at 16 gives 8. The 64-bit arithmetic keeps a member that lies
  // before its container negative instead of wrapping.
  const int64_t rel = int64_t{member->offset} - int64_t{container->offset};
  const bool slot = is_pointer(member) || is_self_pointer(type->kind);
  // A slot takes 8 bytes whatever the size of the value behind it. In a container of 16 bytes, a
  // 4-byte integer at 12 just fits, while a pointer at 12 would end at 20 and is refused.
  const int64_t width = slot ? 8 : int64_t{member->size};
  if (rel < 0 || rel + width > int64_t{container->size}) return false;
  *out = static_cast<size_t>(rel);
  return true;
}

// The width of a union's discriminator (its record's size, through links and
// aliases), or 0 when the union has none.
uint32_t discriminator_width(const cdr_meta *type) {
  const cdr_meta *d = type->discriminator;
  if (d == nullptr) return 0;
  // The discriminator record's own size wins. Only a size of 0 sends the search on to the type it
  // resolves to, and an unresolvable one yields 0, which select_branch then rejects.
  if (d->size != 0) return d->size;
  const cdr_meta *resolved = resolve_type(d);
  return resolved != nullptr ? resolved->size : 0;
}

// How a sequence or array stores its elements.
struct Elements {
  const cdr_meta *member = nullptr;  // the element record (decides pointer handling)
  const cdr_meta *type = nullptr;    // its resolved type
  uint32_t stride = 0;               // bytes per element
  bool indirect = false;             // each element's value is behind its slot's pointer
  bool plain = false;                // values own nothing: copied and compared as bytes
};

bool is_plain(const cdr_meta *type, int depth);

bool describe_elements(const cdr_meta *container, bool in_sequence, Elements *out, int depth = 0) {
  // The element record is read at container + 1, so the container must declare exactly one member
  // and its subtree must span at least two records, itself and that element.
  if (container->member_count != 1 || container->subtree_count < 2) return false;
  const cdr_meta *member = container + 1;
  const cdr_meta *type = resolve_type(member);
  if (type == nullptr) return false;
  const bool aggregate = type->kind == CDR_KIND_STRUCT || type->kind == CDR_KIND_UNION;
  out->member = member;
  out->type = type;
  // A struct or union element of a sequence is a separately allocated sample;
  // in an array it is stored inline.
  out->indirect = held_by_pointer(member, type) || (in_sequence && aggregate);
  // For 24-byte structures stored inline in an array the stride is the element record's size, 24.
  // In a sequence the same structures are reached through slots, so the stride is 8.
  out->stride = out->indirect || is_self_pointer(type->kind) ? 8 : member->size;
  // This function and is_plain call each other for nested arrays. Passing depth + 1 is what lets
  // is_plain end that recursion on a description that is too deep.
  out->plain = !out->indirect && is_plain(type, depth + 1);
  return true;
}

// Values that own no memory and have no padding: scalars and arrays of them.
bool is_plain(const cdr_meta *type, int depth) {
  // Too deep a nesting answers false, which is the cautious result: the elements are then walked
  // one by one instead of being handled as raw bytes.
  if (type == nullptr || depth > kCdrMaxDepth) return false;
  // A scalar of an odd width is not plain, so it still reaches the per-value walkers, where the
  // copy reports kBadType and the comparison answers false.
  if (is_scalar(type->kind)) return valid_width(type->size);
  if (type->kind != CDR_KIND_ARRAY) return false;
  Elements e;
  // When the element record's size differs from its type's size, the stride would take in bytes
  // that are not part of the value, or cut it short, so such an array is not handled as one block.
  return describe_elements(type, false, &e, depth) && e.plain && e.stride == e.type->size;
}

// A sequence's storage must match what its type says before its elements are
// read: element size, length within capacity, storage present.
bool sequence_matches(const cdr_sequence *seq, const Elements &e) {
  return seq->element_size == e.stride && seq->length <= seq->capacity && (seq->data != nullptr || seq->length == 0);
}

void bad_sequence() {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Sequence does not match its element type");
}

// Element count and storage of an array type, checked against its size.
bool array_extent(const cdr_meta *type, const Elements &e, uint32_t *count) {
  *count = get_dimension(type);
  // The product needs 64 bits. A dimension of 0x40000000 with a stride of 8 would wrap to 0 in 32
  // bits and pass for any size. Fewer bytes than the array's size are accepted.
  return uint64_t{*count} * e.stride <= type->size;
}

// ---- Copy ----------------------------------------------------------------

int32_t clone_value(const cdr_meta *type, char *dst, const char *src);

// Expects dst to be zero-filled. A null pointer in the source writes nothing and counts as
// success, so the copy's slot is null only because it was zero before.
int32_t clone_member(const cdr_meta *type, bool indirect, char *dst, const char *src) {
  if (!indirect) return clone_value(type, dst, src);
  const char *value = static_cast<const char *>(read_pointer(src));
  if (value == nullptr) return kOk;
  // Zeroed storage keeps slots that a failed copy has not reached null, so the release can pass
  // over them. A size of 0 asks for one byte, because calloc may answer null for an empty request,
  // which would look like lack of memory.
  char *copy = static_cast<char *>(std::calloc(1, type->size == 0 ? 1 : type->size));
  if (copy == nullptr) {
    out_of_memory();
    return kNoMemory;
  }
  write_pointer(dst, copy);  // stored first, so that a partial copy is released with the sample
  return clone_value(type, copy, value);
}

int32_t clone_elements(const Elements &e, char *dst, const char *src, uint32_t count) {
  if (e.plain) {
    std::memcpy(dst, src, size_t{count} * e.stride);
    return kOk;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = size_t{i} * e.stride;
    // Stops at the first failure and leaves the rest as it was. Elements before i are complete,
    // element i may be partial, and later ones are still zero, a state free_elements can walk.
    if (const int32_t rc = clone_member(e.type, e.indirect, dst + at, src + at); rc != kOk) {
      return rc;
    }
  }
  return kOk;
}

int32_t clone_sequence(const cdr_meta *type, char *dst, const char *src) {
  const auto *from = static_cast<const cdr_sequence *>(read_pointer(src));
  if (from == nullptr) return kOk;
  Elements e;
  if (!describe_elements(type, true, &e)) return kBadType;
  // The source is checked before anything is allocated, so a sequence that does not fit its type
  // leaves the destination slot null.
  if (!sequence_matches(from, e)) {
    bad_sequence();
    return kBadType;
  }
  // The copy gets room for at least 128 elements and does not take over the source's capacity: a
  // length of 5 gives 128, a length of 300 gives 300.
  cdr_sequence *to = cdr_sequence_create(from->length > 128 ? from->length : 128, e.stride);
  if (to == nullptr) {
    out_of_memory();
    return kNoMemory;
  }
  write_pointer(dst, to);
  // Zero first and take the full length at once: a failure part-way leaves
  // null slots that the release skips.
  if (from->length > 0) std::memset(to->data, 0, size_t{from->length} * e.stride);
  to->length = from->length;
  return clone_elements(e, static_cast<char *>(to->data), static_cast<const char *>(from->data), from->length);
}

int32_t clone_struct(const cdr_meta *type, char *dst, const char *src) {
  if (type->base != nullptr) {
    const cdr_meta *base = resolve_type(type->base);
    // The base part starts at the structure's own address, so it is cloned with the same dst and
    // src. A base larger than the derived type would run past that storage.
    if (base == nullptr || base->size > type->size) return kBadType;
    if (const int32_t rc = clone_value(base, dst, src); rc != kOk) return rc;
  }
  int32_t rc = kOk;
  // Returning false from the callback ends the member walk, and rc carries the reason out of it.
  // Members before the failing one stay copied for the caller to release.
  for_each_member(type, [&](const cdr_meta *m) {
    const cdr_meta *mt = resolve_type(m);
    if (mt == nullptr) {
      rc = kBadType;
      return false;
    }
    size_t at = 0;
    if (!member_at(type, m, mt, &at)) {
      rc = kBadType;
      return false;
    }
    rc = clone_member(mt, held_by_pointer(m, mt), dst + at, src + at);
    return rc == kOk;
  });
  return rc;
}

// Finds the branch a union's discriminator selects; `width` receives the
// discriminator's width. False when the width is not 1, 2, 4 or 8.
bool select_branch(const cdr_meta *type, const char *storage, uint32_t *width, const cdr_meta **branch) {
  *width = discriminator_width(type);
  // The width must also fit in the union's own size, so that the read at the start of its storage
  // stays inside it. A true result may still leave the branch null, when no member goes with the
  // discriminator's value; callers test for that separately.
  if (!valid_width(*width) || *width > type->size) return false;
  *branch = cdr_get_member_by_discriminator(type, read_unsigned(storage, *width));
  return true;
}

int32_t clone_union(const cdr_meta *type, char *dst, const char *src) {
  if (type->discriminator == nullptr) return kOk;  // no storage
  uint32_t width = 0;
  const cdr_meta *branch = nullptr;
  if (!select_branch(type, src, &width, &branch)) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid union discriminator size");
    return kBadType;
  }
  // The discriminator goes first because free_union reads it from the copy to learn which branch
  // to release, also after a failure further down. Only the selected branch follows; the union's
  // other bytes stay zero.
  std::memcpy(dst, src, width);
  // A value that selects no branch is a successful copy of the discriminator alone.
  if (branch == nullptr) return kOk;
  const cdr_meta *bt = resolve_type(branch);
  if (bt == nullptr) return kBadType;
  size_t at = 0;
  if (!member_at(type, branch, bt, &at)) return kBadType;
  return clone_member(bt, held_by_pointer(branch, bt), dst + at, src + at);
}

char *duplicate_text(const char *text) {
  const size_t n = std::strlen(text) + 1;
  char *copy = static_cast<char *>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

uint16_t *duplicate_wide(const uint16_t *text) {
  // Counts the terminator in 64 bits so that adding one cannot wrap. For a length of 2, units is
  // 3: four bytes are copied and copy[2] is set to zero by hand.
  const uint64_t units = uint64_t{cdr_wide_string_len(text)} + 1;
  auto *copy = static_cast<uint16_t *>(std::malloc(units * sizeof(uint16_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, (units - 1) * sizeof(uint16_t));
  copy[units - 1] = 0;
  return copy;
}

// Duplicates the text (narrow or wide) a slot points to; null stays null.
template <typename Unit>
int32_t clone_text(char *dst, const char *src, Unit *(*duplicate)(const Unit *)) {
  const auto *text = static_cast<const Unit *>(read_pointer(src));
  if (text == nullptr) return kOk;
  Unit *copy = duplicate(text);
  if (copy == nullptr) {
    out_of_memory();
    return kNoMemory;
  }
  write_pointer(dst, copy);
  return kOk;
}

// Every case relies on dst being zero-filled, since null texts and sequences write nothing. On
// failure dst keeps whatever was copied so far, and the owner of the storage must release it with
// the same type.
int32_t clone_value(const cdr_meta *type, char *dst, const char *src) {
  switch (type->kind) {
    case CDR_KIND_STRING:
      return clone_text<char>(dst, src, duplicate_text);
    case CDR_KIND_WSTRING:
      return clone_text<uint16_t>(dst, src, duplicate_wide);
    case CDR_KIND_SEQUENCE:
      return clone_sequence(type, dst, src);
    case CDR_KIND_ARRAY: {
      Elements e;
      uint32_t count = 0;
      if (!describe_elements(type, false, &e) || !array_extent(type, e, &count)) return kBadType;
      return clone_elements(e, dst, src, count);
    }
    case CDR_KIND_STRUCT:
      return clone_struct(type, dst, src);
    case CDR_KIND_UNION:
      return clone_union(type, dst, src);
    default:
      if (is_scalar(type->kind)) {
        if (!valid_width(type->size)) return kBadType;
        std::memcpy(dst, src, type->size);
        return kOk;
      }
      illegal_type();
      return kBadType;
  }
}

// ---- Comparison ------------------------------------------------------------

bool equals_value(const cdr_meta *type, const char *a, const char *b);

bool equals_member(const cdr_meta *type, bool indirect, const char *a, const char *b) {
  if (!indirect) return equals_value(type, a, b);
  const auto *pa = static_cast<const char *>(read_pointer(a));
  const auto *pb = static_cast<const char *>(read_pointer(b));
  // Covers two null pointers as well as a shared value, which spares the walk. After this line a
  // single null means that one side is absent, and the two differ.
  if (pa == pb) return true;
  if (pa == nullptr || pb == nullptr) return false;
  return equals_value(type, pa, pb);
}

bool equals_elements(const Elements &e, const char *a, const char *b, uint32_t count) {
  // An empty sequence may have no storage, so the count is tested before memcmp is given the
  // addresses.
  if (e.plain) return count == 0 || std::memcmp(a, b, size_t{count} * e.stride) == 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = size_t{i} * e.stride;
    if (!equals_member(e.type, e.indirect, a + at, b + at)) return false;
  }
  return true;
}

bool equals_sequence(const cdr_meta *type, const char *a, const char *b) {
  const auto *sa = static_cast<const cdr_sequence *>(read_pointer(a));
  const auto *sb = static_cast<const cdr_sequence *>(read_pointer(b));
  if (sa == sb) return true;
  // No sequence and an empty one hold the same value (and encode alike).
  if (sa == nullptr || sb == nullptr) return cdr_sequence_length(sa) == 0 && cdr_sequence_length(sb) == 0;
  // Capacities play no part in equality. Equal lengths are settled here so that one count can
  // serve both sides in equals_elements.
  if (sa->length != sb->length) return false;
  Elements e;
  // Both sequences must match the element type before their storage is read. One that does not
  // makes the answer false, with no message logged, unlike in the copy and the release.
  if (!describe_elements(type, true, &e) || !sequence_matches(sa, e) || !sequence_matches(sb, e)) {
    return false;
  }
  return equals_elements(e, static_cast<const char *>(sa->data), static_cast<const char *>(sb->data), sa->length);
}

bool equals_struct(const cdr_meta *type, const char *a, const char *b) {
  if (type->base != nullptr) {
    const cdr_meta *base = resolve_type(type->base);
    if (base == nullptr || base->size > type->size || !equals_value(base, a, b)) return false;
  }
  // The callback's false ends the walk and becomes the result, so the first differing member
  // decides and later ones are not read.
  return for_each_member(type, [&](const cdr_meta *m) {
    const cdr_meta *mt = resolve_type(m);
    if (mt == nullptr) return false;
    size_t at = 0;
    if (!member_at(type, m, mt, &at)) return false;
    // An optional text or sequence is present when its pointer is set:
    // absent and empty are two values (they encode apart).
    if (is_optional(m) && is_self_pointer(mt->kind) &&
        (read_pointer(a + at) == nullptr) != (read_pointer(b + at) == nullptr))
      return false;
    // A non-optional sequence gets here with one side null and the other empty, and
    // equals_sequence still calls them equal. Members held by pointer have their null case settled
    // in equals_member.
    return equals_member(mt, held_by_pointer(m, mt), a + at, b + at);
  });
}

bool equals_union(const cdr_meta *type, const char *a, const char *b) {
  if (type->discriminator == nullptr) return true;  // no storage
  uint32_t width = 0;
  const cdr_meta *branch = nullptr;
  if (!select_branch(type, a, &width, &branch)) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN, "Invalid union discriminator size");
    return false;
  }
  // The branch was picked from a alone. Equal discriminator bytes make it the right one for b too,
  // so this test has to come before any branch storage of b is read.
  if (std::memcmp(a, b, width) != 0) return false;
  // Two unions whose equal discriminators select no branch count as different, although
  // clone_union copies such a value without complaint.
  if (branch == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN, "Can not find member by discriminator");
    return false;
  }
  const cdr_meta *bt = resolve_type(branch);
  if (bt == nullptr) return false;
  size_t at = 0;
  return member_at(type, branch, bt, &at) && equals_member(bt, held_by_pointer(branch, bt), a + at, b + at);
}

bool equals_text(const cdr_meta *type, const char *a, const char *b) {
  const auto *ta = static_cast<const char *>(read_pointer(a));
  const auto *tb = static_cast<const char *>(read_pointer(b));
  if (ta == tb) return true;
  if (ta == nullptr || tb == nullptr) return false;
  // A bounded string compares only within its bound.
  const uint32_t bound = type->maximum;
  // Both 0 and 0xFFFFFFFF stand for no bound. With a bound of 3, "abcd" and "abce" are equal
  // because only "abc" is compared, whereas the copy duplicates the whole text.
  if (bound == 0 || bound == 0xFFFFFFFFu) return std::strcmp(ta, tb) == 0;
  return std::strncmp(ta, tb, bound) == 0;
}

bool equals_wide(const char *a, const char *b) {
  const auto *ta = static_cast<const uint16_t *>(read_pointer(a));
  const auto *tb = static_cast<const uint16_t *>(read_pointer(b));
  if (ta == tb) return true;
  if (ta == nullptr || tb == nullptr) return false;
  // No bound is applied to wide text. The units at i are equal when the zero test is reached, so a
  // zero in one means both end there; a shorter text already differs at its terminator.
  for (size_t i = 0;; ++i) {
    if (ta[i] != tb[i]) return false;
    if (ta[i] == 0) return true;
  }
}

bool equals_value(const cdr_meta *type, const char *a, const char *b) {
  switch (type->kind) {
    case CDR_KIND_STRING:
      return equals_text(type, a, b);
    case CDR_KIND_WSTRING:
      return equals_wide(a, b);
    case CDR_KIND_SEQUENCE:
      return equals_sequence(type, a, b);
    case CDR_KIND_ARRAY: {
      Elements e;
      uint32_t count = 0;
      return describe_elements(type, false, &e) && array_extent(type, e, &count) && equals_elements(e, a, b, count);
    }
    case CDR_KIND_STRUCT:
      return equals_struct(type, a, b);
    case CDR_KIND_UNION:
      return equals_union(type, a, b);
    default:
      // Bit for bit: +0.0 and -0.0 differ, NaNs with the same bits are equal.
      return is_scalar(type->kind) && valid_width(type->size) && std::memcmp(a, b, type->size) == 0;
  }
}

// ---- Release -----------------------------------------------------------------

void free_value(const cdr_meta *type, char *at);

// The contents go before the block, since free_value still reads from it. The slot keeps the old
// address, so the caller must zero it or discard its storage before it is walked again.
void free_member(const cdr_meta *type, bool indirect, char *at) {
  if (!indirect) {
    free_value(type, at);
    return;
  }
  char *value = static_cast<char *>(read_pointer(at));
  if (value == nullptr) return;
  free_value(type, value);
  std::free(value);
}

void free_elements(const Elements &e, char *data, uint32_t count) {
  // Plain elements own no memory, so there is nothing to visit, however many there are.
  if (e.plain) return;
  for (uint32_t i = 0; i < count; ++i) free_member(e.type, e.indirect, data + size_t{i} * e.stride);
}

void free_sequence(const cdr_meta *type, char *at) {
  auto *seq = static_cast<cdr_sequence *>(read_pointer(at));
  if (seq == nullptr) return;
  Elements e;
  if (!describe_elements(type, true, &e)) {
    illegal_type();
  } else if (!sequence_matches(seq, e)) {
    bad_sequence();  // its elements cannot be read safely: only the storage goes
  } else {
    free_elements(e, static_cast<char *>(seq->data), seq->length);
  }
  // Reached on each path with a non-null sequence, and only after the elements were released,
  // because they are found through its storage.
  cdr_sequence_delete(seq);
}

void free_struct(const cdr_meta *type, char *at) {
  if (type->base != nullptr) {
    const cdr_meta *base = resolve_type(type->base);
    if (base != nullptr && base->size <= type->size) free_value(base, at);
  }
  for_each_member(type, [&](const cdr_meta *m) {
    const cdr_meta *mt = resolve_type(m);
    // Unlike the copy, the release skips a member it cannot resolve or place and goes on, so that
    // one bad record does not keep the remaining members from being freed.
    if (mt == nullptr) return true;
    size_t rel = 0;
    if (member_at(type, m, mt, &rel)) free_member(mt, held_by_pointer(m, mt), at + rel);
    return true;
  });
}

void free_union(const cdr_meta *type, char *at) {
  if (type->discriminator == nullptr) return;
  uint32_t width = 0;
  const cdr_meta *branch = nullptr;
  // The discriminator's present value decides what is freed. It must still be the one under which
  // the branch was stored; changed beforehand, it would have the memory released as another type.
  if (!select_branch(type, at, &width, &branch)) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid union discriminator type");
    return;
  }
  if (branch == nullptr) return;
  const cdr_meta *bt = resolve_type(branch);
  if (bt == nullptr) return;
  size_t rel = 0;
  if (member_at(type, branch, bt, &rel)) free_member(bt, held_by_pointer(branch, bt), at + rel);
}

void free_value(const cdr_meta *type, char *at) {
  switch (type->kind) {
    case CDR_KIND_STRING:
    case CDR_KIND_WSTRING:
      // Needs no null check, since free accepts a null pointer. Narrow and wide copies both come
      // from malloc as a single block.
      std::free(read_pointer(at));
      return;
    case CDR_KIND_SEQUENCE:
      free_sequence(type, at);
      return;
    case CDR_KIND_ARRAY: {
      Elements e;
      uint32_t count = 0;
      if (describe_elements(type, false, &e) && array_extent(type, e, &count)) free_elements(e, at, count);
      return;
    }
    case CDR_KIND_STRUCT:
      free_struct(type, at);
      return;
    case CDR_KIND_UNION:
      free_union(type, at);
      return;
    default:
      if (!is_scalar(type->kind)) illegal_type();
      return;
  }
}

// The type record 0 stands for (its link or alias target).
const cdr_meta *root_type(const cdr_meta *meta) {
  const cdr_meta *type = resolve_type(meta);
  if (type == nullptr) illegal_type();
  return type;
}

}  // namespace

namespace korvo::cdr {

int32_t cdr_clone_any(const cdr_meta *member, const cdr_meta *type, void *dst, const void *src) {
  const cdr_meta *t = resolve_type(type);
  // A null source location is an error here, while a valid location whose slot holds a null
  // pointer is copied successfully as null.
  if (member == nullptr || t == nullptr || dst == nullptr || src == nullptr) return kBadType;
  return clone_member(t, held_by_pointer(member, t), static_cast<char *>(dst), static_cast<const char *>(src));
}

bool cdr_equals_any(const cdr_meta *member, const cdr_meta *type, const void *a, const void *b) {
  const cdr_meta *t = resolve_type(type);
  // The descriptions are tested before the addresses, so a missing type answers false even for the
  // same location. In cdr_equals the order is the reverse.
  if (member == nullptr || t == nullptr) return false;
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return equals_member(t, held_by_pointer(member, t), static_cast<const char *>(a), static_cast<const char *>(b));
}

bool cdr_equals_struct_body(const cdr_meta *member, const cdr_meta *type, const void *a, const void *b) {
  (void)member;
  const cdr_meta *t = resolve_type(type);
  // Without a structure and two storages to walk, only identity is left: the same address or two
  // nulls are equal, anything else is not.
  if (t == nullptr || t->kind != CDR_KIND_STRUCT || a == nullptr || b == nullptr) return a == b;
  return equals_struct(t, static_cast<const char *>(a), static_cast<const char *>(b));
}

void cdr_free_any(const cdr_meta *member, const cdr_meta *type, void *location) {
  const cdr_meta *t = resolve_type(type);
  if (member == nullptr || t == nullptr || location == nullptr) return;
  free_member(t, held_by_pointer(member, t), static_cast<char *>(location));
}

void cdr_free_struct(const cdr_meta *member, const cdr_meta *type, void *location) {
  const cdr_meta *t = resolve_type(type);
  if (member == nullptr || t == nullptr || location == nullptr || t->kind != CDR_KIND_STRUCT) return;
  char *storage = static_cast<char *>(location);
  // For a member held by pointer the location is its slot, and the structure's block is freed
  // along with what it owns. Inline storage belongs to the container and is left in place.
  if (held_by_pointer(member, t)) {
    storage = static_cast<char *>(read_pointer(location));
    if (storage == nullptr) return;
    free_struct(t, storage);
    std::free(storage);
    return;
  }
  free_struct(t, storage);
}

}  // namespace korvo::cdr

extern "C" {

void *cdr_clone(const cdr_meta *meta, const void *sample) {
  if (meta == nullptr) return nullptr;
  char *copy = static_cast<char *>(std::calloc(1, meta->size == 0 ? 1 : meta->size));
  if (copy == nullptr) {
    out_of_memory();
    return nullptr;
  }
  // A null sample is a request for a fresh zeroed one. It is answered before the type is resolved,
  // and the caller owns the block as with a real copy.
  if (sample == nullptr) return copy;
  const cdr_meta *type = root_type(meta);
  if (type == nullptr || clone_value(type, copy, static_cast<const char *>(sample)) != kOk) {
    // Releases the partial copy and its block together. This works at whatever point the copy
    // stopped, because slots not yet written are still null from calloc.
    cdr_free(meta, copy);
    return nullptr;
  }
  return copy;
}

bool cdr_equals(const cdr_meta *meta, const void *a, const void *b) {
  // Comes before the null checks, so two null samples are equal, and a sample equals itself even
  // without a description.
  if (a == b) return true;
  if (meta == nullptr || a == nullptr || b == nullptr) return false;
  const cdr_meta *type = resolve_type(meta);
  return type != nullptr && equals_value(type, static_cast<const char *>(a), static_cast<const char *>(b));
}

void cdr_free(const cdr_meta *meta, void *sample) {
  if (sample == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Data is NULL");
    return;
  }
  // Without a usable description only the sample's own block is freed, and what its members point
  // to stays allocated. The block itself must come from the malloc family, as cdr_clone's does.
  if (meta != nullptr) {
    if (const cdr_meta *type = root_type(meta); type != nullptr) free_value(type, static_cast<char *>(sample));
  }
  std::free(sample);
}

void cdr_clear(const cdr_meta *meta, void *sample) {
  if (sample == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Data is NULL");
    return;
  }
  if (meta == nullptr) return;
  if (const cdr_meta *type = root_type(meta); type != nullptr) free_value(type, static_cast<char *>(sample));
  // The block stays with the caller. Zeroing it removes the addresses just freed, so the sample
  // can be filled, cleared or freed again without releasing them twice.
  std::memset(sample, 0, meta->size);
}

}  // extern "C"
