// Metastring writer: the normalised text of a laid-out description. Peers
// parse it and the type hash is taken over it, so attribute order, spelling
// and omissions are a byte-exact contract, and the text must parse back to
// itself: whatever follows a record's ")" is announced inside its parentheses.
#include "cdr_record.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

// Appends the attributes of one record, a comma between two of them.
class Attributes {
 public:
  explicit Attributes(pn_stringstream *out) : out_(out) {}

  void add(const char *text) {
    if (separate()) ok_ = pn_stringstream_append_str(out_, text) != 0;
  }

  template <typename... Args>
  void add(const char *format, Args... args) {
    if (separate()) ok_ = pn_stringstream_append_fmt(out_, format, args...) != 0;
  }

  bool ok() const { return ok_; }

 private:
  bool separate() {
    if (ok_ && !first_) ok_ = pn_stringstream_add_char(out_, ',') != 0;
    first_ = false;
    return ok_;
  }

  pn_stringstream *out_;
  bool first_ = true;
  bool ok_ = true;
};

bool has_side_record(const cdr_meta *m) {
  return (m->kind == CDR_KIND_STRUCT && m->base != nullptr) ||
         (m->kind == CDR_KIND_UNION && m->discriminator != nullptr);
}

template <typename T>
T effective(T own, const cdr_meta *linked, T cdr_meta::*field) {
  return own != 0 || linked == nullptr ? own : linked->*field;
}

class Writer {
 public:
  explicit Writer(pn_stringstream *out) : out_(out) {}

  bool write(const cdr_meta *r, const cdr_meta *parent, int depth) {
    if (r == nullptr || depth > kCdrMaxDepth) return false;
    // Members held by pointer are written as references only, never expanded.
    const cdr_meta *linked = is_pointer(r) ? nullptr : r->linked_type;
    // Expansion: a linked type is written inline when it carries more than the
    // reference (members, or a base or discriminator the reference lacks).
    const cdr_meta *x = r;
    if (linked != nullptr &&
        (linked->subtree_count > r->subtree_count || (has_side_record(linked) && !has_side_record(r)))) {
      x = linked;
      // A type met again inside itself through a sequence stays the bare
      // reference, so the text ends; one that contains itself other than
      // through a pointer has no text.
      for (size_t i = 0; i < expanding_count_; ++i) {
        if (expanding_[i] != x) continue;
        if (sequences_ == 0) return false;
        x = r;
        break;
      }
    }
    // The record written first is being expanded too: references back to it
    // stay references.
    Expansion expansion(this, x != r ? x : depth == 0 ? r : nullptr);
    // The side record is written (and announced) only when the parser will
    // read it for the kind written here.
    const bool side = x->kind == r->kind && has_side_record(x);

    const char kind[3] = {static_cast<char>(r->kind), '(', '\0'};
    if (pn_stringstream_append_str(out_, kind) == 0) return false;
    Attributes a(out_);
    if (r->type_name[0] != '\0') a.add("type=%.255s", r->type_name);
    if (side) a.add(x->kind == CDR_KIND_STRUCT ? "inherit" : "discriminator_type");
    if (x->member_count != 0) a.add("member=%u", unsigned{x->member_count});
    if (r->kind == CDR_KIND_ARRAY) write_dimensions(r, &a);
    if (r->kind == CDR_KIND_ENUM || r->kind == CDR_KIND_BITMASK) {
      const uint8_t bits = effective(r->bit_bound, linked, &cdr_meta::bit_bound);
      if (bits != 0) a.add("bit_bound=%u", unsigned{bits});
    }
    // An enumerator or flag keeps its value or position where a text or
    // sequence keeps its bound: one of those kinds under an enumeration or
    // bitmask writes its whole bound, whatever it is, ahead of the value or
    // position, or the text would not read back as itself.
    const bool enumerator = parent != nullptr && (parent->kind == CDR_KIND_ENUM || parent->kind == CDR_KIND_BITMASK);
    if ((r->kind == CDR_KIND_STRING || r->kind == CDR_KIND_SEQUENCE || r->kind == CDR_KIND_WSTRING) &&
        (enumerator || (r->maximum != 0 && r->maximum != 0xFFFFFFFFu))) {
      a.add("maximum=%u", r->maximum);
    }
    const uint32_t extensibility = effective(r->extensibility, linked, &cdr_meta::extensibility);
    if (extensibility == CDR_EXTENSIBILITY_APPENDABLE) a.add("extensibility=appendable");
    if (extensibility == CDR_EXTENSIBILITY_MUTABLE) a.add("extensibility=mutable");
    if (r->name[0] != '\0') a.add("name=%.255s", r->name);
    if (parent != nullptr && parent->kind != CDR_KIND_SEQUENCE && parent->kind != CDR_KIND_ARRAY) {
      a.add("id=%u", r->id);
    }
    if (parent != nullptr && parent->kind == CDR_KIND_UNION) write_labels(r, parent, &a);
    const uint32_t try_construct = try_construct_type(r);
    if (try_construct == 2) a.add("try_construct=use_default");
    if (try_construct == 3) a.add("try_construct=trim");
    if (r->key) a.add("key");
    if (is_optional(r)) a.add("optional");
    if (is_non_serialized(r)) a.add("non_serialized");
    if (is_external(r)) a.add("external");
    if (is_must_understand(r)) a.add("must_understand");
    if (is_default(r)) a.add("discriminator_value=default");
    if (r->autoid_hash) a.add("autoid=hash");
    // A union's variant part holds its discriminator, never a position or value.
    if (parent != nullptr && r->kind != CDR_KIND_UNION) {
      if (parent->kind == CDR_KIND_BITMASK) a.add("position=%u", unsigned{r->position});
      if (parent->kind == CDR_KIND_ENUM) a.add("value=%" PRId64, r->value);
    }
    if (!a.ok() || pn_stringstream_add_char(out_, ')') == 0) return false;

    if (side) {
      const cdr_meta *record = x->kind == CDR_KIND_STRUCT ? x->base : x->discriminator;
      if (!write(record, x, depth + 1)) return false;
    }
    const bool sequence = x->kind == CDR_KIND_SEQUENCE;
    sequences_ += sequence ? 1 : 0;
    const bool ok = korvo::cdr::for_each_member(x, [&](const cdr_meta *m) { return write(m, x, depth + 1); });
    sequences_ -= sequence ? 1 : 0;
    return ok;
  }

 private:
  static void write_dimensions(const cdr_meta *r, Attributes *a) {
    // A first extent of 0 is written as "0": an empty "dimension=" would end
    // the attribute list for the parser and lose what follows it.
    char text[8 * 11 + 1] = "0";
    int used = 0;
    for (int i = 0; i < 8 && r->dimensions[i] != 0; ++i) {
      used +=
          std::snprintf(text + used, sizeof text - static_cast<size_t>(used), i == 0 ? "%u" : "*%u", r->dimensions[i]);
    }
    a->add("dimension=%s", text);
  }

  static void write_labels(const cdr_meta *r, const cdr_meta *parent, Attributes *a) {
    const cdr_meta *d = parent->discriminator;
    const bool boolean = d != nullptr && d->kind == CDR_KIND_BOOLEAN;
    const uint32_t n = cdr_sequence_length(r->labels);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t label = cdr_sequence_get_u64(r->labels, i);
      if (boolean) {
        a->add(label != 0 ? "discriminator_value=true" : "discriminator_value=false");
      } else {
        a->add("discriminator_value=%" PRId64, static_cast<int64_t>(label));
      }
    }
  }

  // Linked types being written out, innermost last (at most one per level).
  struct Expansion {
    Expansion(Writer *w, const cdr_meta *type) : writer(type != nullptr ? w : nullptr) {
      if (writer != nullptr) writer->expanding_[writer->expanding_count_++] = type;
    }
    ~Expansion() {
      if (writer != nullptr) --writer->expanding_count_;
    }
    Writer *writer;
  };

  pn_stringstream *out_;
  std::array<const cdr_meta *, kCdrMaxDepth + 1> expanding_{};
  size_t expanding_count_ = 0;
  int sequences_ = 0;  // sequence records above the one being written
};

}  // namespace

extern "C" {

bool metadata_to_metastring(const cdr_meta *meta, pn_stringstream *out, const cdr_meta *parent) {
  if (meta == nullptr || out == nullptr) return false;
  return Writer(out).write(meta, parent, 0);
}

char *cdr_to_string(const cdr_meta *meta) {
  if (meta == nullptr) return nullptr;
  pn_stringstream out;
  if (pn_stringstream_init(&out, 1024) == nullptr) return nullptr;
  char *text = nullptr;
  if (pn_stringstream_append_str(&out, "!a") != 0 && metadata_to_metastring(meta, &out, nullptr)) {
    text = pn_stringstream_get(&out);
  }
  pn_stringstream_finalize(&out);
  return text;
}

}  // extern "C"
