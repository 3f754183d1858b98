// Inside of the XCDR codec: the buffer primitives in inline form for the
// encoder and decoder walkers, and the helpers both walkers share.
#pragma once

#include <korvodds/glog.h>
#include <korvodds/xcdr.h>

#include "cdr_record.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
// Skip the padding for alignment n, or n bytes (bounds-checked like a read).
int32_t xcdr_buffer_align(xcdr_stream *stream, uint32_t n);
int32_t xcdr_buffer_forward(xcdr_stream *stream, uint64_t n);
}

namespace korvo::xcdr {

// Member-header constants of parameter lists (XCDR1) and EMHEADERs (XCDR2).
inline constexpr uint16_t kPidExtended = 0x3F01;
inline constexpr uint16_t kPidListEnd = 0x3F02;
inline constexpr uint16_t kPidFlagMask = 0xC000;
inline constexpr uint16_t kPidMustUnderstand = 0x4000;
inline constexpr uint32_t kListEndId = 0x0FFFFFFF;

// Padding that aligns the cursor to min(align, max_align) counted from origin.
inline uint64_t padding(const xcdr_stream &s, uint32_t align) {
  const uint64_t a = std::min<uint64_t>(align, s.max_align);
  return a <= 1 ? 0 : (s.origin - s.cursor) & (a - 1);
}

inline bool must_swap(const xcdr_stream &s, uint32_t size) {
  return size > 1 && s.endian != s.native_endian;
}

// One value of T (an unsigned integer of 1, 2, 4 or 8 bytes) copied between
// unaligned places, its bytes reversed when `swap` holds.
template <typename T>
[[gnu::always_inline]] inline void move_value(void *to, const void *from, bool swap) {
  T v;
  std::memcpy(&v, from, sizeof v);
  if (swap) {
    if constexpr (sizeof(T) == 2) v = static_cast<T>((v >> 8) | (v << 8));
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  std::memcpy(to, &v, sizeof v);
}

// Byte-swaps `count` values of `size` bytes in place. False for a size that
// has no swap.
inline bool swap_values(uint8_t *p, uint64_t count, uint32_t size) {
  switch (size) {
    case 2:
      for (uint64_t i = 0; i < count; ++i, p += 2) move_value<uint16_t>(p, p, true);
      return true;
    case 4:
      for (uint64_t i = 0; i < count; ++i, p += 4) move_value<uint32_t>(p, p, true);
      return true;
    case 8:
      for (uint64_t i = 0; i < count; ++i, p += 8) move_value<uint64_t>(p, p, true);
      return true;
    default:
      return false;
  }
}

// Copies one value of 1, 2, 4 or 8 bytes, swapped when asked; the sizes the
// hot paths use compile to single moves.
inline bool copy_scalar(uint8_t *to, const void *from, uint32_t size, bool swap) {
  switch (size) {
    case 1:
      std::memcpy(to, from, 1);
      return true;
    case 2:
      move_value<uint16_t>(to, from, swap);
      return true;
    case 4:
      move_value<uint32_t>(to, from, swap);
      return true;
    case 8:
      move_value<uint64_t>(to, from, swap);
      return true;
    default:
      return false;
  }
}

// memcpy for the short texts most samples carry: up to 32 bytes as two
// overlapping moves of the widest size that fits, without a library call.
[[gnu::always_inline]] inline void copy_short(uint8_t *to, const void *from_bytes, uint64_t n) {
  const auto *from = static_cast<const uint8_t *>(from_bytes);
  const auto two = [&](auto word) {
    constexpr uint64_t w = sizeof word;
    std::memcpy(&word, from, w);
    decltype(word) last;
    std::memcpy(&last, from + n - w, w);
    std::memcpy(to, &word, w);
    std::memcpy(to + n - w, &last, w);
  };
  struct Wide {
    uint64_t a, b;
  };
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    two(Wide{});
  } else if (n >= 8) {
    two(uint64_t{});
  } else if (n >= 4) {
    two(uint32_t{});
  } else {
    for (uint64_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

inline void log_bad_size(uint32_t size) {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid data size: %u", size);
}

// Flat-mode write: pads (zero-filled), then copies or swaps. A null data
// pointer only counts; a null source writes zeros.
[[gnu::always_inline]] inline int32_t write_flat(xcdr_stream &s, const void *source, uint64_t count, uint32_t size,
                                                 uint32_t align) {
  const uint64_t pad = padding(s, align);
  const uint64_t length = count * size;
  uint8_t *data = s.buffer.data;
  if (data == nullptr) {
    s.cursor += pad + length;
    return CDR_OK;
  }
  const uint64_t capacity = s.buffer.capacity;
  if (s.cursor + pad > capacity) return CDR_OUT_OF_BUFFER;
  for (uint64_t i = 0; i < pad; ++i) data[s.cursor + i] = 0;
  s.cursor += pad;
  if (length > capacity - s.cursor) return CDR_OUT_OF_BUFFER;
  uint8_t *to = data + s.cursor;
  if (count == 1 && source != nullptr && copy_scalar(to, source, size, must_swap(s, size))) {
    s.cursor += length;
    return CDR_OK;
  }
  if (source == nullptr) {
    std::memset(to, 0, length);
  } else {
    std::memcpy(to, source, length);
    if (must_swap(s, size) && !swap_values(to, count, size)) {
      log_bad_size(size);
      return CDR_INVALID_ARGUMENT;
    }
  }
  s.cursor += length;
  return CDR_OK;
}

// Vector-mode copy of n bytes from the cursor (null destination: skip).
int32_t vector_take(xcdr_stream &s, uint8_t *destination, uint64_t n);
// Reads in any mode other than flat (vector; blocks answer -8).
int32_t read_slow(xcdr_stream &s, void *destination, uint64_t count, uint32_t size, uint32_t align, bool log);

// Read: pads, then copies or swaps into the destination (null: skip). Every
// byte touched is checked against the buffer's end.
[[gnu::always_inline]] inline int32_t read(xcdr_stream &s, void *destination, uint64_t count, uint32_t size,
                                           uint32_t align, bool log = true) {
  if (s.buffer.mode != XCDR_BUFFER_FLAT) return read_slow(s, destination, count, size, align, log);
  const uint64_t pad = padding(s, align);
  const uint64_t length = count * size;
  const uint64_t capacity = s.buffer.capacity;
  if (s.cursor + pad > capacity) return CDR_OUT_OF_BUFFER;
  s.cursor += pad;
  if (length > capacity - s.cursor) return CDR_OUT_OF_BUFFER;
  if (count == 1 && destination != nullptr && s.buffer.data != nullptr &&
      copy_scalar(static_cast<uint8_t *>(destination), s.buffer.data + s.cursor, size, must_swap(s, size))) {
    s.cursor += length;
    return CDR_OK;
  }
  if (destination != nullptr && length != 0 && s.buffer.data != nullptr) {
    std::memcpy(destination, s.buffer.data + s.cursor, length);
    if (must_swap(s, size) && !swap_values(static_cast<uint8_t *>(destination), count, size)) {
      if (log) log_bad_size(size);
      return CDR_INVALID_ARGUMENT;
    }
  }
  s.cursor += length;
  return CDR_OK;
}

// Runs fn (walker code that works on the stream) while a compiled program
// keeps the cursor in a local: the stream is brought up to date before, the
// local after.
template <typename Fn>
[[gnu::always_inline]] inline int32_t with_stream(xcdr_stream &s, uint64_t &cursor, Fn &&fn) {
  s.cursor = cursor;
  const int32_t rc = fn();
  cursor = s.cursor;
  return rc;
}

// Bytes from the cursor to the end of the payload.
uint64_t bytes_left(const xcdr_stream &s);
// Moves the cursor back by n bytes already read (flat and vector modes).
int32_t rewind(xcdr_stream &s, uint64_t n);

// Encodes or decodes one member at its slot (the sample itself for record 0),
// without encapsulation header; the walkers behind the entry points, for the
// key holder and the incremental decoder.
int32_t encode_member(xcdr_stream &stream, const void *slot, const cdr_meta *member);
int32_t decode_member(xcdr_stream &stream, void *slot, const cdr_meta *member);
// Writes a member in key-holder form (structures and unions without DHEADERs
// or member headers, structure members by id and only the keys when there
// are any; see xcdr_key.h).
int32_t encode_keyholder(xcdr_stream &stream, const void *slot, const cdr_meta *member);

// The sequences of primitive values a sample held at the top level of its
// structure before it is decoded again (xcdr_plan_deserialize_reuse): taken
// out of their slots, so that the sample is a zeroed one to the decoder,
// which refills one in place of the new sequence it would make at the same
// slot. Whatever is not refilled is freed with this record.
struct KeptSequences {
  static constexpr uint32_t kMax = 8;
  uint8_t *at[kMax];
  cdr_sequence *seq[kMax];
  uint32_t count = 0;

  KeptSequences() = default;
  KeptSequences(const KeptSequences &) = delete;
  KeptSequences &operator=(const KeptSequences &) = delete;
  ~KeptSequences() {
    for (uint32_t i = 0; i < count; ++i) cdr_sequence_delete(seq[i]);
  }

  // The sequence kept for the slot at `slot`, emptied, when it holds `n`
  // elements of `size` bytes; null otherwise (one of another element size
  // or too small is freed: a new one replaces it).
  cdr_sequence *take(const uint8_t *slot, uint32_t n, uint32_t size) {
    for (uint32_t i = 0; i < count; ++i) {
      if (at[i] != slot) continue;
      cdr_sequence *s = seq[i];
      seq[i] = seq[--count];
      at[i] = at[count];
      if (s->element_size != size || s->capacity < n || s->data == nullptr) {
        cdr_sequence_delete(s);
        return nullptr;
      }
      // Storage past the length holds zeros, as in a new sequence: the
      // elements past the new length go back to zero.
      if (s->length > n && s->length <= s->capacity)
        std::memset(static_cast<uint8_t *>(s->data) + size_t{n} * size, 0, size_t{s->length - n} * size);
      s->length = 0;
      s->add_hook = nullptr;
      s->remove_hook = nullptr;
      return s;
    }
    return nullptr;
  }

  // Lending (xcdr_plan_deserialize_lend): the top-level slots whose
  // sequences may point into the payload instead of holding a copy, and
  // those that did in this decode with the bytes they cover.
  static constexpr uint64_t kLendLeast = 1024;
  uint8_t *lendable[kMax];
  uint32_t lendable_count = 0;
  uint8_t *lent[kMax];
  uint32_t lent_count = 0;
  uint64_t lent_bytes = 0;

  bool may_lend(const uint8_t *slot) const {
    for (uint32_t i = 0; i < lendable_count; ++i)
      if (lendable[i] == slot) return true;
    return false;
  }
  // A record for a lent sequence at `slot`: the one kept there when it holds
  // no storage of its own (a lent one given up), else a new empty one; null
  // when memory is short.
  cdr_sequence *lend_record(const uint8_t *slot) {
    for (uint32_t i = 0; i < count; ++i) {
      if (at[i] != slot) continue;
      cdr_sequence *s = seq[i];
      seq[i] = seq[--count];
      at[i] = at[count];
      if (s->data == nullptr) return s;
      cdr_sequence_delete(s);
      break;
    }
    return static_cast<cdr_sequence *>(std::calloc(1, sizeof(cdr_sequence)));
  }
};

// The slots of a sample whose sequences a lending decode pointed into its
// payload (offsets from the sample), and the bytes they cover.
struct LentSlots {
  uint32_t offset[KeptSequences::kMax];
  uint32_t count = 0;
  uint64_t bytes = 0;
};

// xcdr_plan_deserialize_reuse, except that a top-level sequence of plain
// values of at least KeptSequences::kLendLeast bytes, in this machine's byte
// order and aligned for its elements, points into `buffer` instead of
// holding a copy; `lent` names them. The caller keeps the buffer unchanged
// while the sample holds them, and gives them up (unlend) before the sample
// is cleared, freed or decoded into again. On failure nothing is lent.
int32_t plan_deserialize_lend(const xcdr_plan *plan, const void *buffer, uint32_t size, void *sample, LentSlots *lent);

// Gives up what a lending decode pointed into its payload: each such
// sequence holds nothing again (no storage, length 0), so the sample may be
// cleared, freed or decoded into as any other.
void unlend(void *sample, LentSlots &lent);

// Reads the encapsulation header into the stream, then record 0 into the
// sample. `partial`: the bytes are a prefix of a payload still arriving, so
// running short is neither logged nor taken as the end of a structure whose
// writer knew fewer members.
// `plan`, when given, was made for `meta` and speeds up the walk. `wanted`,
// when given, receives after a partial decode that ran short a length the
// prefix must reach before a new decode can get further (0: unknown).
// `keys_only`: the payload is a serialized key, the key members alone in the
// key-holder layout (xcdr_serialize_key).
// `kept`, when given, holds sequences the sample held before at those slots,
// which the decode refills instead of making new ones (see KeptSequences).
int32_t decode_payload(const cdr_meta *meta, xcdr_stream &s, void *sample, bool partial,
                       const xcdr_plan *plan = nullptr, uint64_t *wanted = nullptr, bool keys_only = false,
                       KeptSequences *kept = nullptr);

// ---- Compiled plans ---------------------------------------------------------

struct StructPlan;

// One instruction of a structure's encoding program in one version: what the
// encoder does for a member (or a run of members), with alignments, bounds
// and nested plans worked out once. Anything the program has no instruction
// for is a kMember, walked as without a plan.
struct PlanInsn {
  enum Op : uint8_t {
    kRun,      // values copied at once; else the `skip` scalars after it
    kScalar1,  // one plain value of 1, 2, 4 or 8 bytes
    kScalar2,
    kScalar4,
    kScalar8,
    kString,     // a string member, `bound` its maximum
    kSeqPlain,   // a sequence of primitive values of `size` bytes
    kSeqStruct,  // a sequence of planned structures (`sub`)
    kStruct,     // a planned structure held inline (`sub`)
    kMember,     // anything else
  };
  Op op;
  uint8_t align_mask;  // wire alignment minus 1 (scalars, runs, sequence elements)
  uint8_t run_mask;    // run: largest alignment inside it minus 1
  uint8_t size;        // scalar or sequence element: bytes of one value
  uint32_t slot;       // byte offset of the member's storage in the structure's storage
  uint32_t length;     // run: bytes of the run
  uint32_t skip;       // run: scalar instructions that follow it
  uint32_t bound;      // string or sequence: the maximum (0 or UINT32_MAX: none)
  const cdr_meta *member;
  const StructPlan *sub;
};

// The plan of one structure record that is not mutable; code[0] for XCDR1,
// code[1] for XCDR2 (they differ in where 8-byte values align).
struct StructPlan {
  const cdr_meta *type;
  uint32_t extensibility;
  std::vector<PlanInsn> code[2];
  // Whether a version's program is flat: no DHEADER of the structure's own
  // and no instruction that nests (structures, sequences of structures,
  // members walked without a plan).
  bool flat[2];
};

}  // namespace korvo::xcdr

// Per-type compiled plan: made once from a laid-out description, read-only
// afterwards (shared between threads), owned by whoever made it.
struct xcdr_plan {
  const cdr_meta *meta;
  std::vector<korvo::xcdr::StructPlan> structs;
  // A final top-level structure that is one run in a version: its sample's
  // first `whole_length` bytes are the body, copied at once.
  bool whole[2];
  uint32_t whole_length[2];
  // The plan of the top-level structure when the sample is that structure
  // itself (not linked or held by pointer), and the encoding each version
  // gives it (`has_encoding` false where the description has none).
  const korvo::xcdr::StructPlan *root;
  uint32_t encoding[2];
  bool has_encoding[2];
  // The slots of the top-level structure's sequences of primitive values
  // (kSeqPlain in either version), at most KeptSequences::kMax: what a
  // decode into a sample that held an earlier one keeps. `reuse_clears`:
  // the structure holds something else that owns memory (or more such
  // sequences), which such a decode frees first.
  std::vector<uint32_t> kept_slots;
  bool reuse_clears;
  // The key holder of a top-level structure whose key members are all
  // integers or floating-point values of its own, and whose holder fits a
  // key hash: each `key_fields` value read from its slot and written big
  // endian at its wire alignment (at most 4), `key_length` bytes in all.
  // `key_direct` false: the holder takes the walker. `key_wire[v]`: in a
  // payload of version v + 1 (plain, or delimited in XCDR2) every key
  // value lies at a fixed offset from the body's start, `wire[v]`, for all
  // members before it are plain values of their own: a reader takes the
  // holder from such a payload without decoding it.
  struct KeyField {
    uint32_t slot;
    uint8_t size;
    uint8_t at;  // position in the holder
    uint32_t wire[2];
  };
  static constexpr size_t kKeyFields = XCDR_KEYHASH_LENGTH;  // one byte each at most
  bool key_direct;
  bool key_wire[2];
  uint8_t key_count;
  uint8_t key_length;
  KeyField key_fields[kKeyFields];

  const korvo::xcdr::StructPlan *find(const cdr_meta *t) const {
    for (const auto &p : structs) {
      if (p.type == t) return &p;
    }
    return nullptr;
  }
};

namespace korvo::xcdr {

// ---- Type helpers shared by the walkers ----------------------------------

// The record that describes a member's value: linked types and aliases
// followed. Null for a link cycle.
inline const cdr_meta *value_type(const cdr_meta *member) {
  if (member != nullptr && member->linked_type == nullptr && member->kind != CDR_KIND_ALIAS) return member;
  return korvo::cdr::resolve_type(member);
}

// Flag tests inline for the walkers (the exported ones accept null).
inline bool held_by_pointer(const cdr_meta *m) {
  return (m->flags & (CDR_FLAG_EXTERNAL | CDR_FLAG_OPTIONAL)) != 0;
}
inline bool flagged(const cdr_meta *m, uint16_t bit) {
  return (m->flags & bit) != 0;
}

// Address of a member inside the storage of its container record (the
// struct, union or linked record 0 whose direct member it is).
inline const uint8_t *member_at(const uint8_t *storage, const cdr_meta *container, const cdr_meta *member) {
  return storage + (member->offset - container->offset);
}
inline uint8_t *member_at(uint8_t *storage, const cdr_meta *container, const cdr_meta *member) {
  return storage + (member->offset - container->offset);
}

// Primitives and bitmasks: one value of cdr_size bytes, stored as is in
// sample memory (runs of them are copied at once).
inline bool is_plain_value(uint32_t kind) {
  switch (kind) {
    case CDR_KIND_BOOLEAN:
    case CDR_KIND_CHAR:
    case CDR_KIND_INT8:
    case CDR_KIND_UINT8:
    case CDR_KIND_INT16:
    case CDR_KIND_UINT16:
    case CDR_KIND_WCHAR:
    case CDR_KIND_INT32:
    case CDR_KIND_UINT32:
    case CDR_KIND_FLOAT:
    case CDR_KIND_INT64:
    case CDR_KIND_UINT64:
    case CDR_KIND_DOUBLE:
    case CDR_KIND_BITMASK:
      return true;
    default:
      return false;
  }
}

// Nesting depth of one walk; samples that point into themselves and
// hostile payloads must not exhaust the stack.
inline constexpr int kMaxWalkDepth = 512;
struct DepthGuard {
  explicit DepthGuard(int &depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard &) = delete;
  DepthGuard &operator=(const DepthGuard &) = delete;
  bool too_deep() const { return depth_ > kMaxWalkDepth; }
  int &depth_;
};

using korvo::cdr::is_self_pointer;

using korvo::cdr::array_uses_slots;
using korvo::cdr::sequence_uses_slots;

// Unsigned value of 1, 2, 4 or 8 bytes in sample memory; false otherwise.
using korvo::cdr::valid_width;
inline bool load_unsigned(const void *p, uint32_t size, uint64_t *out) {
  if (!valid_width(size)) return false;
  *out = korvo::cdr::read_unsigned(p, size);
  return true;
}
inline bool store_unsigned(void *p, uint32_t size, uint64_t v) {
  if (!valid_width(size)) return false;
  korvo::cdr::write_unsigned(p, size, v);
  return true;
}

// Whether a structure or union record carries a DHEADER in XCDR2 when written
// by this encoder (everything but final).
inline bool delimited_in_xcdr2(const cdr_meta *type) {
  return type->extensibility != CDR_EXTENSIBILITY_FINAL;
}

// A member held inline and described in place (no pointer, no link), and
// one that is moreover a single primitive or bitmask value: the common cases,
// which the walkers code without going through the dispatch.
inline bool is_simple_member(const cdr_meta *m) {
  return (m->flags & (CDR_FLAG_EXTERNAL | CDR_FLAG_OPTIONAL | CDR_FLAG_NON_SERIALIZED)) == 0 &&
         m->linked_type == nullptr;
}
inline bool is_inline_plain(const cdr_meta *m) {
  return is_simple_member(m) && is_plain_value(m->kind);
}

// The one dispatch by kind of both walkers: calls the walker's handler for
// the value's kind (the type record after links and aliases).
template <typename Walker, typename Value>
int32_t dispatch(Walker &w, Value v, const cdr_meta *t) {
  if (is_plain_value(t->kind)) return w.plain(v, t);
  switch (t->kind) {
    case CDR_KIND_ENUM:
      return w.enumeration(v, t);
    case CDR_KIND_STRING:
      return w.text(v, t, 1);
    case CDR_KIND_WSTRING:
      return w.text(v, t, 2);
    case CDR_KIND_SEQUENCE:
      return w.sequence(v, t);
    case CDR_KIND_ARRAY:
      return w.array(v, t);
    case CDR_KIND_STRUCT:
      return w.structure(v, t);
    case CDR_KIND_UNION:
      return w.union_(v, t);
    default:
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid CDR type");
      return CDR_INVALID_METADATA;
  }
}

// Calls fn(member, container) for every member of a structure: the base
// chain's first (deepest base first), then its own, until fn fails. The
// container is the record the member's offset counts from.
template <typename Fn>
int32_t walk_struct(const cdr_meta *t, Fn &&fn, int level = 0) {
  if (t->base != nullptr) {
    const cdr_meta *bt = value_type(t->base);
    if (bt == nullptr || level > kCdrMaxDepth) return CDR_INVALID_METADATA;
    if (const int32_t rc = walk_struct(bt, fn, level + 1); rc != CDR_OK) return rc;
  }
  int32_t rc = CDR_OK;
  korvo::cdr::for_each_member(t, [&](const cdr_meta *m) {
    rc = fn(m, t);
    return rc == CDR_OK;
  });
  return rc;
}

// Calls fn(member, container) for the members a key holder holds, in its
// order: the base part's first, then the structure's own by member id (in
// declaration order without an id table), only its keys when it has any.
// Stops at the first failure.
template <typename Fn>
int32_t walk_key_members(const cdr_meta *t, Fn &&fn, int level = 0) {
  if (t->base != nullptr) {
    const cdr_meta *bt = value_type(t->base);
    if (bt == nullptr || level > kCdrMaxDepth) return CDR_INVALID_METADATA;
    if (const int32_t rc = walk_key_members(bt, fn, level + 1); rc != CDR_OK) return rc;
  }
  const auto one = [&](const cdr_meta *m) { return t->has_key != 0 && m->key == 0 ? CDR_OK : fn(m, t); };
  if (t->ordered_by_id == nullptr) {
    int32_t rc = CDR_OK;
    korvo::cdr::for_each_member(t, [&](const cdr_meta *m) { return (rc = one(m)) == CDR_OK; });
    return rc;
  }
  for (uint16_t i = 0; i < t->member_count; ++i) {
    if (const int32_t rc = one(t + t->ordered_by_id[i]); rc != CDR_OK) return rc;
  }
  return CDR_OK;
}

// Whether every value of a type puts no byte on the wire in a version (an
// empty structure, one of non_serialized members only, an array of
// dimension 0, ...). `unset_delimited`: unannotated structures carry a
// DHEADER in XCDR2. Too deep a description counts as not empty.
inline bool wire_empty(const cdr_meta *t, bool v2, bool unset_delimited, int level = 0) {
  if (t == nullptr || level > kCdrMaxDepth) return false;
  switch (t->kind) {
    case CDR_KIND_ARRAY: {
      if (get_dimension(t) == 0) return true;
      const cdr_meta *et = value_type(t + 1);
      if (et == nullptr || (v2 && !cdr_type_is_primitive(et->kind))) return false;
      return wire_empty(et, v2, unset_delimited, level + 1);
    }
    case CDR_KIND_STRUCT: {
      if (v2 ? t->extensibility != CDR_EXTENSIBILITY_FINAL &&
                   (t->extensibility != CDR_EXTENSIBILITY_NONE || unset_delimited)
             : t->extensibility == CDR_EXTENSIBILITY_MUTABLE) {
        return false;
      }
      bool empty = true;
      walk_struct(t, [&](const cdr_meta *m, const cdr_meta *) {
        if (flagged(m, CDR_FLAG_NON_SERIALIZED)) return CDR_OK;
        empty = !flagged(m, CDR_FLAG_OPTIONAL) && wire_empty(value_type(m), v2, unset_delimited, level + 1);
        return empty ? CDR_OK : CDR_INVALID_DATA;
      });
      return empty;
    }
    default:
      return false;  // every other kind writes something: a value, a count, a discriminator
  }
}

// Sample memory that elements without wire bytes may take in one sample: a
// few payload bytes must not make gigabytes of them. The encoder refuses
// what the decoder would refuse.
inline constexpr uint64_t kMaxEmptyElementBytes = uint64_t{8} << 20;

// Values a codec visits in one value of a type without wire bytes: its
// arrays' elements multiplied out, its structures' members added. Saturates
// just above kMaxEmptyElementBytes.
inline uint64_t empty_walk(const cdr_meta *t, int level = 0) {
  constexpr uint64_t kAbove = kMaxEmptyElementBytes + 1;
  if (t == nullptr || level > kCdrMaxDepth) return 1;
  switch (t->kind) {
    case CDR_KIND_ARRAY: {
      const uint64_t n = get_dimension(t);
      if (n == 0) return 1;
      const uint64_t each = empty_walk(value_type(t + 1), level + 1);
      return each > kAbove / n ? kAbove : n * each;
    }
    case CDR_KIND_STRUCT: {
      uint64_t sum = 1;
      walk_struct(t, [&](const cdr_meta *m, const cdr_meta *) {
        sum = std::min(kAbove, sum + empty_walk(value_type(m), level + 1));
        return CDR_OK;
      });
      return sum;
    }
    default:
      return 1;
  }
}

// What `count` elements of a sequence without wire bytes cost: their sample
// memory (their storage, and the allocation of each structure or union
// element), or, where more, the values every codec walks in them. An element
// of thousands of nested empty arrays costs thousands, though it occupies
// nothing.
inline uint64_t element_bytes(const cdr_meta *element, const cdr_meta *et, uint32_t count) {
  const bool slots = sequence_uses_slots(element, et);
  const uint64_t one = slots ? sizeof(void *) + et->size + 16 : element->size;
  return uint64_t{count} * std::max<uint64_t>(one, empty_walk(et));
}

// Logs a failure of an entry point with the code's text.
inline void log_failure(const char *what, int32_t code) {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "%s: %s", what, retcode_to_str(code));
}

}  // namespace korvo::xcdr
