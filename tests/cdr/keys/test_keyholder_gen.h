// Random keyed types (metastrings) and random samples of them, for the key
// holder and incremental decoding tests. Seeded by the caller.
#pragma once

#include <korvodds/cdr.h>
#include <korvodds/cdr_sequence.h>

#include "cdr_record.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace korvo::cdr::test {

// Builds random type descriptions as text and fills random samples of the types laid out from
// them. KeyedTypeGen writes a metastring by recursion between structure and value; once that text
// has become a laid-out cdr_meta, random_sample walks its records through fill and fill_member.
// All choices come from the caller's engine through roll, whose bounds are inclusive, so adding or
// moving a call changes what a seed produces from there on. Null and absent members are made by
// leaving their slots untouched, which needs zeroed storage.
inline int roll(std::mt19937 &rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Structures with key members (sometimes none), nested structures with or
// without keys of their own, unions (some keyed by their discriminator),
// enums, strings, sequences and arrays, in every extensibility.
class KeyedTypeGen {
 public:
  explicit KeyedTypeGen(std::mt19937 &rng) : rng_(rng) {}

  std::string root() { return "!a" + structure(0, "type=Root"); }

 private:
  std::string ext() {
    static const char *const kinds[] = {"", ",final", ",appendable", ",mutable"};
    return kinds[roll(rng_, 0, 3)];
  }
  std::string name() { return "name=m" + std::to_string(next_++); }

  std::string structure(int depth, const std::string &head) {
    const int members = roll(rng_, 1, 4);
    std::string text = "{(" + head + ",member=" + std::to_string(members) + ext() + ")";
    // Ids stay distinct because explicit ones fall in bands seven apart: 96 to 100 for i = 0, 89
    // to 93 for i = 1. A member without an id continues from the one before, so two of them after
    // 93 reach 95 and still miss the band above.
    for (int i = 0; i < members; ++i) {
      std::string attrs = name();
      // Ids out of declaration order, so that id order matters.
      if (roll(rng_, 0, 2) == 0) attrs += ",id=" + std::to_string(100 - 7 * i - next_ % 5);
      // Roles 0 and 1 give a key, 5 an optional member and 2 to 4 a plain one, so no member is
      // both key and optional.
      const int role = roll(rng_, 0, 5);
      if (role <= 1) attrs += ",key";
      if (role == 5) attrs += ",optional";
      text += value(depth + 1, attrs);
    }
    return text;
  }

  std::string value(int depth, const std::string &attrs) {
    static const char kPrimitives[] = "zcbBsSwiIflLd";
    // Sequence and array elements pass empty attributes, and a leading comma must not appear in
    // their parentheses.
    const std::string sep = attrs.empty() ? "" : ",";
    // From depth 3 on, the leaf cases 0 to 2 are the whole choice; this is what ends the
    // recursion.
    switch (depth >= 3 ? roll(rng_, 0, 2) : roll(rng_, 0, 9)) {
      case 0:
      case 1:
        return std::string(1, kPrimitives[roll(rng_, 0, 12)]) + "(" + attrs + ")";
      case 2:
        return std::string(roll(rng_, 0, 3) == 0 ? "W" : "'") + "(" + attrs + ")";
      case 3:
        return "<(" + attrs + ")" + value(depth + 1, "");
      case 4:
        return "[(" + attrs + sep + "dimension=" + std::to_string(roll(rng_, 1, 3)) + ")" + value(depth + 1, "");
      case 5:
      case 6:
        return structure(depth, attrs + sep + "type=S" + std::to_string(next_++));
      case 7:
      case 8: {
        const int branches = roll(rng_, 1, 3);
        std::string text = "u(" + attrs + sep + "type=U" + std::to_string(next_++) +
                           ",member=" + std::to_string(branches) +
                           ",discriminator_type=" + (roll(rng_, 0, 1) ? "i" : "B") +
                           (roll(rng_, 0, 3) == 0 ? ",discriminator_key=1" : "") + ext() + ")";
        // Labels run from 0 without repeats, so any branch can be selected by its first label.
        for (int i = 0; i < branches; ++i)
          text += value(depth + 1, name() + ",discriminator_value=" + std::to_string(i));
        return text;
      }
      default:
        return "e(" + attrs + sep + "type=E,member=3,bit_bound=" + (roll(rng_, 0, 1) ? "8" : "32") +
               ")z(name=A)z(name=B)z(name=C)";
    }
  }

  // Borrowed: the engine must outlive the generator.
  std::mt19937 &rng_;
  // One counter numbers members, structures and unions, so their names do not clash across nesting
  // levels.
  int next_ = 0;
};

namespace detail {

template <typename T>
void put(uint8_t *at, T v) {
  // Copies exactly sizeof v bytes, so T has to match the width of the slot.
  std::memcpy(at, &v, sizeof v);
}

// Tells whether an element occupies an 8-byte pointer. A 24-byte structure takes 8 bytes per
// element in a sequence, which points to it, but 24 in an array, which holds it inline.
inline bool in_slot(const cdr_meta *element, const cdr_meta *et, bool sequence) {
  const bool self = et->kind == CDR_KIND_STRING || et->kind == CDR_KIND_WSTRING || et->kind == CDR_KIND_SEQUENCE;
  return is_pointer(element) || self || (sequence && (et->kind == CDR_KIND_STRUCT || et->kind == CDR_KIND_UNION));
}

// Declared early because fill and fill_member call each other.
inline void fill(std::mt19937 &rng, uint8_t *v, const cdr_meta *t);

// A member at its slot; optional ones are sometimes absent.
inline void fill_member(std::mt19937 &rng, uint8_t *slot, const cdr_meta *m) {
  const cdr_meta *t = resolve_type(m);
  const bool self = t->kind == CDR_KIND_STRING || t->kind == CDR_KIND_WSTRING || t->kind == CDR_KIND_SEQUENCE;
  // Strings and sequences are pointers already, so an optional one gets no second level; fill
  // leaves it null at times.
  if (!is_pointer(m) || self) return fill(rng, slot, t);
  if (is_optional(m) && roll(rng, 0, 2) == 0) return;
  // Zeroed, so that pointers inside the value that are left out read as null. The sample owns the
  // block.
  auto *value = static_cast<uint8_t *>(std::calloc(1, t->size + 1));
  put(slot, value);
  fill(rng, value, t);
}

// Expects v to be zeroed and t to be resolved: several cases return without writing, and that
// stands for null.
inline void fill(std::mt19937 &rng, uint8_t *v, const cdr_meta *t) {
  switch (t->kind) {
    case CDR_KIND_ENUM:
      put<uint32_t>(v, static_cast<uint32_t>(roll(rng, 0, 2)));
      return;
    case CDR_KIND_STRING: {
      if (roll(rng, 0, 4) == 0) return;
      const int n = roll(rng, 0, 12);
      char *text = static_cast<char *>(std::malloc(n + 1));
      for (int i = 0; i < n; ++i) text[i] = static_cast<char>('a' + roll(rng, 0, 25));
      text[n] = '\0';
      put(v, text);
      return;
    }
    case CDR_KIND_WSTRING: {
      if (roll(rng, 0, 4) == 0) return;
      const int n = roll(rng, 1, 5);
      auto *text = static_cast<uint16_t *>(std::malloc((n + 1) * 2));
      // Units start at 1, since a zero would end the string early.
      for (int i = 0; i < n; ++i) text[i] = static_cast<uint16_t>(roll(rng, 1, 0xFFFF));
      text[n] = 0;
      put(v, text);
      return;
    }
    case CDR_KIND_SEQUENCE: {
      if (roll(rng, 0, 3) == 0) return;
      const cdr_meta *element = t + 1;
      const cdr_meta *et = resolve_type(element);
      const bool slot = in_slot(element, et, true);
      const uint32_t stride = slot ? 8 : element->size;
      const auto n = static_cast<uint32_t>(roll(rng, 1, 4));
      cdr_sequence *seq = cdr_sequence_create(n, stride);
      // An absent element writes nothing, so its slot must already be null.
      std::memset(seq->data, 0, size_t{n} * stride);
      seq->length = n;
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t *at = static_cast<uint8_t *>(seq->data) + i * stride;
        // Record elements held by pointer for the sequence's sake are allocated here; those marked
        // as pointers themselves are allocated by fill_member.
        if (!is_pointer(element) && (et->kind == CDR_KIND_STRUCT || et->kind == CDR_KIND_UNION)) {
          auto *sample = static_cast<uint8_t *>(std::calloc(1, et->size));
          put(at, sample);
          fill(rng, sample, et);
        } else {
          fill_member(rng, at, element);
        }
      }
      put(v, seq);
      return;
    }
    case CDR_KIND_ARRAY: {
      const cdr_meta *element = t + 1;
      const uint32_t stride = in_slot(element, resolve_type(element), false) ? 8 : element->size;
      for (uint32_t i = 0; i < get_dimension(t); ++i) fill_member(rng, v + i * stride, element);
      return;
    }
    case CDR_KIND_STRUCT:
      for_each_member(t, [&](const cdr_meta *m) {
        // Member offsets count from the enclosing root while v is this structure's start: with t
        // at 8 and m at 16, the slot is v + 8.
        fill_member(rng, v + (m->offset - t->offset), m);
        return true;
      });
      return;
    case CDR_KIND_UNION: {
      // Needs at least one branch, which the generator guarantees.
      const int index = roll(rng, 0, t->member_count - 1);
      const cdr_meta *branch = t + 1;
      // A branch may span several records, so stepping goes by subtree and not by one.
      for (int i = 0; i < index; ++i) branch += branch->subtree_count;
      const uint64_t label = cdr_sequence_get_u64(branch->labels, 0);
      // The generator declares discriminators of type B or i, hence just these two widths.
      if (resolve_type(t->discriminator)->size == 1) {
        put<uint8_t>(v, static_cast<uint8_t>(label));
      } else {
        put<uint32_t>(v, static_cast<uint32_t>(label));
      }
      fill_member(rng, v + (branch->offset - t->offset), branch);
      return;
    }
    default:
      // Raw random bytes can form a NaN, so samples are better compared by bytes than by value.
      for (uint32_t i = 0; i < t->size; ++i) v[i] = static_cast<uint8_t>(roll(rng, 0, 255));
      return;
  }
}

}  // namespace detail

// A random sample of a laid-out type (free it with cdr_free).
inline void *random_sample(std::mt19937 &rng, const cdr_meta *meta) {
  // Sizes and offsets are read from meta, so it must have been initialized before.
  auto *sample = static_cast<uint8_t *>(cdr_alloc(meta));
  detail::fill(rng, sample, resolve_type(meta));
  return sample;
}

}  // namespace korvo::cdr::test
