// XCDR decoder: reads an encapsulated XCDR1 or XCDR2 payload into a sample.
// One walker serves both versions, both byte orders and both buffer modes.
//
// Outside bytes are never trusted: every length is checked against the bytes
// left (in 64-bit arithmetic) before anything is allocated, a DHEADER or
// member length bounds what its value may read, and nesting is limited.
// Tolerance rules of DDS-XTypes: members missing at the end of an appendable
// structure take default values, members beyond what the reader knows are
// skipped, unknown members of mutable types are skipped by their length.
#include "xcdr_codec.h"

#include <korvodds/cdr_sample.h>

#include "cdr_sample_walk.h"

#include <cstdlib>

namespace {

using namespace korvo::xcdr;
using korvo::cdr::for_each_member;
using korvo::cdr::read_pointer;
using korvo::cdr::write_pointer;

bool bounded(uint32_t maximum) {
  return maximum != 0 && maximum != UINT32_MAX;
}

class Decoder {
 public:
  Decoder(xcdr_stream &s, bool unset_delimited, bool partial = false, const xcdr_plan *plan = nullptr)
      : s_(s), plan_(plan), unset_delimited_(unset_delimited), partial_(partial) {}

  // Reads a serialized key (a key-only sample) from now on: structures in
  // key-holder layout, without DHEADER or member headers, holding only their
  // key members (all members when they have none).
  void keys_only() {
    keys_only_ = true;
    plan_ = nullptr;
  }

  // Sequences to refill instead of making new ones (see KeptSequences).
  void keep(KeptSequences *kept) { kept_ = kept; }

  // After a partial decode that ran short: how long the prefix must grow
  // before decoding it again can get further (0: unknown).
  uint64_t wanted() const { return wanted_; }

  int32_t member(uint8_t *slot, const cdr_meta *m) {
    const cdr_meta *t = value_type(m);
    if (t == nullptr) return CDR_INVALID_METADATA;
    if (!held_by_pointer(m)) return typed(slot, t);
    if (is_self_pointer(t->kind)) {
      const int32_t rc = typed(slot, t);
      return rc == CDR_OK ? korvo::cdr::keep_present_sequence(slot, t) : rc;
    }
    auto *value = static_cast<uint8_t *>(read_pointer(slot));
    if (value == nullptr) {
      value = static_cast<uint8_t *>(std::calloc(1, t->size == 0 ? 1 : t->size));
      if (value == nullptr) return CDR_OUT_OF_MEMORY;
      write_pointer(slot, value);
    }
    return typed(value, t);
  }

 private:
  template <typename Walker, typename Value>
  friend int32_t korvo::xcdr::dispatch(Walker &w, Value v, const cdr_meta *t);

  // ---- Reading within the current bound -----------------------------------

  uint64_t left() const {
    const uint64_t in_buffer = bytes_left(s_);
    const uint64_t in_bound = limit_ > s_.cursor ? limit_ - s_.cursor : 0;
    return std::min(in_buffer, in_bound);
  }

  // Where the bytes at hand run out before a read of n bytes from the
  // cursor: a prefix that is still arriving cannot decode before it reaches
  // that far (a lower bound; the incremental decoder waits for it).
  int32_t short_of(uint64_t n) {
    if (partial_) wanted_ = s_.cursor + n;
    return CDR_OUT_OF_BUFFER;
  }

  int32_t get(void *to, uint64_t count, uint32_t size, uint32_t align) {
    if (limit_ != UINT64_MAX && padding(s_, align) + count * size > left()) return short_of(count * size);
    const uint64_t at = s_.cursor;
    const int32_t rc = read(s_, to, count, size, align);
    if (rc == CDR_OUT_OF_BUFFER && partial_) wanted_ = at + count * size;
    return rc;
  }
  int32_t u32(uint32_t *v) { return get(v, 1, 4, 4); }
  int32_t skip(uint64_t n) {
    if (n > left()) return short_of(n);
    return xcdr_buffer_forward(&s_, n);
  }

  // A length-delimited region (DHEADER, member length): reads inside it may
  // not pass its end, and whatever the reader does not know is skipped.
  struct Region {
    bool active = false;
    uint64_t end = 0;
    uint64_t saved_limit = 0;
  };
  int32_t enter(uint64_t length, Region *r) {
    if (length > left()) return short_of(length);
    r->active = true;
    r->end = s_.cursor + length;
    r->saved_limit = limit_;
    limit_ = r->end;
    return CDR_OK;
  }
  int32_t enter_dheader(Region *r) {
    uint32_t length = 0;
    if (const int32_t rc = u32(&length); rc != CDR_OK) return rc;
    return enter(length, r);
  }
  int32_t leave(const Region &r, int32_t rc) {
    if (!r.active) return rc;
    limit_ = r.saved_limit;
    if (rc == CDR_OK && s_.cursor < r.end) rc = skip(r.end - s_.cursor);
    return rc;
  }

  // ---- Values ---------------------------------------------------------------

  int32_t typed(uint8_t *v, const cdr_meta *t) { return dispatch(*this, v, t); }

  // Handlers of the dispatch.
  int32_t plain(uint8_t *v, const cdr_meta *t) { return get(v, 1, t->cdr_size, t->cdr_align); }

  int32_t enumeration(uint8_t *v, const cdr_meta *t) {
    uint8_t wire[8] = {};
    uint64_t value = 0;
    const uint32_t width = t->cdr_size;
    if (width != 1 && width != 2 && width != 4 && width != 8) return CDR_INVALID_METADATA;
    if (const int32_t rc = get(wire, 1, width, t->cdr_align); rc != CDR_OK) return rc;
    load_unsigned(wire, t->cdr_size, &value);
    return store_unsigned(v, t->size, value) ? CDR_OK : CDR_INVALID_METADATA;
  }

  // What to do with a value beyond its bound, by the record's try_construct:
  // 0/1 discard the sample, 2 use the default, 3 trim (the caller trims).
  int32_t bound_violation(const cdr_meta *t, const char *what, uint32_t length) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_DEBUG, "%s length %u exceeds maximum length %u", what, length,
               t->maximum);
    const uint32_t mode = try_construct_type(t);
    if (mode <= 1) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_DEBUG, "Discarded unassignable data sample");
      return CDR_INVALID_DATA;
    }
    return CDR_OK;
  }

  // Strings ('): a length counting the bytes with their NUL, bounded in XCDR2
  // only. Wide strings (W): a count of 16-bit units without terminator,
  // bounded in both versions. Both are stored with a terminator.
  int32_t text(uint8_t *slot, const cdr_meta *t, uint32_t unit) {
    uint32_t n = 0;
    if (const int32_t rc = u32(&n); rc != CDR_OK) return rc;
    std::free(read_pointer(slot));
    write_pointer(slot, nullptr);
    if (n == 0) return CDR_OK;
    const uint64_t wire = uint64_t{n} * unit;
    const uint32_t chars = unit == 1 ? n - 1 : n;
    uint32_t keep = chars;
    // The bound before the bytes left: a text over its bound is a bound
    // violation even where its bytes are not all there, never a structure
    // whose writer stopped early.
    if ((unit == 2 || s_.version == XCDR_VERSION_2) && bounded(t->maximum) && chars > t->maximum) {
      if (const int32_t rc = bound_violation(t, "String", chars); rc != CDR_OK) return rc;
      if (wire > left()) return short_of(wire);
      if (try_construct_type(t) == 2) {
        if (const int32_t rc = skip(wire); rc != CDR_OK) return rc;
        return empty_text(slot, unit);
      }
      keep = t->maximum;
    } else if (wire > left()) {
      return short_of(wire);
    }
    // A string's own terminator slot is read too, then overwritten: a text
    // always ends inside its length.
    const uint32_t read_units = unit == 1 ? keep + 1 : keep;
    auto *storage = static_cast<uint8_t *>(std::malloc((size_t{keep} + 1) * unit));
    if (storage == nullptr) return CDR_OUT_OF_MEMORY;
    write_pointer(slot, storage);
    if (const int32_t rc = get(storage, read_units, unit, unit); rc != CDR_OK) return rc;
    std::memset(storage + size_t{keep} * unit, 0, unit);
    const uint64_t rest = wire - uint64_t{read_units} * unit;
    return rest == 0 ? CDR_OK : skip(rest);
  }

  static int32_t empty_text(uint8_t *slot, size_t unit) {
    void *text = std::calloc(1, unit);
    if (text == nullptr) return CDR_OUT_OF_MEMORY;
    write_pointer(slot, text);
    return CDR_OK;
  }

  // Fewest bytes one value of a type can take on the wire, looking a few
  // levels deep; bounds element counts before storage is allocated.
  uint64_t min_size(const cdr_meta *t, int depth) const {
    if (t == nullptr || depth > 3) return 0;
    const bool v2 = s_.version == XCDR_VERSION_2;
    switch (t->kind) {
      case CDR_KIND_STRING:
      case CDR_KIND_WSTRING:
      case CDR_KIND_SEQUENCE:
        return 4;
      case CDR_KIND_ARRAY: {
        const uint64_t count = get_dimension(t);
        const cdr_meta *et = value_type(t + 1);
        if (count == 0 || et == nullptr) return 0;
        if (v2 && !cdr_type_is_primitive(et->kind)) return 4;
        return std::min<uint64_t>(count * min_size(et, depth + 1), UINT32_MAX);
      }
      case CDR_KIND_STRUCT: {
        if ((v2 && delimited(t)) || (!v2 && t->extensibility == CDR_EXTENSIBILITY_MUTABLE)) return 4;
        uint64_t sum = 0;
        for_each_member(t, [&](const cdr_meta *m) {
          if (flagged(m, CDR_FLAG_NON_SERIALIZED)) return true;
          sum += flagged(m, CDR_FLAG_OPTIONAL) ? (v2 ? 1 : 4) : min_size(value_type(m), depth + 1);
          return sum < UINT32_MAX;
        });
        return std::min<uint64_t>(sum, UINT32_MAX);
      }
      case CDR_KIND_UNION:
        if (v2 && delimited(t)) return 4;
        return min_size(value_type(t->discriminator), depth + 1);
      default:
        return t->cdr_size;
    }
  }

  // Whether a structure or union carries a DHEADER in XCDR2. An unannotated
  // one does when the payload's identifier promised delimited types.
  bool delimited(const cdr_meta *t) const {
    return t->extensibility != CDR_EXTENSIBILITY_FINAL &&
           (t->extensibility != CDR_EXTENSIBILITY_NONE || unset_delimited_);
  }

  // The elements of a sequence or array of `t`, inside the DHEADER XCDR2
  // gives collections of non-primitive elements; body(element, et) reads
  // what comes after it.
  template <typename Body>
  int32_t collection(const cdr_meta *t, Body &&body) {
    const cdr_meta *element = t + 1;
    const cdr_meta *et = value_type(element);
    if (et == nullptr) return CDR_INVALID_METADATA;
    Region region;
    int32_t rc = CDR_OK;
    if (s_.version == XCDR_VERSION_2 && !cdr_type_is_primitive(et->kind)) rc = enter_dheader(&region);
    if (rc == CDR_OK) rc = body(element, et);
    return leave(region, rc);
  }

  int32_t sequence(uint8_t *slot, const cdr_meta *t) {
    return collection(t,
                      [&](const cdr_meta *element, const cdr_meta *et) { return sequence_body(slot, t, element, et); });
  }

  int32_t sequence_body(uint8_t *slot, const cdr_meta *t, const cdr_meta *element, const cdr_meta *et) {
    uint32_t n = 0;
    if (const int32_t rc = u32(&n); rc != CDR_OK) return rc;
    auto *seq = static_cast<cdr_sequence *>(read_pointer(slot));
    if (n == 0) {
      if (seq != nullptr) seq->length = 0;
      return CDR_OK;
    }
    uint32_t keep = n;
    if (s_.version == XCDR_VERSION_2 && bounded(t->maximum) && n > t->maximum) {
      if (const int32_t rc = bound_violation(t, "Sequence", n); rc != CDR_OK) return rc;
      if (try_construct_type(t) == 2) return skip_elements(n, et);
      if (!cdr_type_is_primitive(et->kind)) {
        GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_DEBUG,
                   "TryConstruct behavior TRIM is not supported for non-primitive type sequences");
        return CDR_INVALID_DATA;
      }
      keep = t->maximum;
    }
    const uint64_t least = uint64_t{n} * std::max<uint64_t>(1, min_size(et, 0));
    if (least > n) {
      if (least > left()) return short_of(least);
    } else if (wire_empty(et, s_.version == XCDR_VERSION_2, unset_delimited_)) {
      // Elements no byte pays for: however many sequences hold them, the
      // sample they make is capped (the encoder writes no more).
      empty_bytes_ += element_bytes(element, et, keep);
      if (empty_bytes_ > kMaxEmptyElementBytes) {
        GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_DEBUG, "Sequence of %u elements without wire bytes exceeds the cap",
                   n);
        return CDR_INVALID_DATA;
      }
    } else if (n > left()) {
      return short_of(n);
    }
    const bool slots = sequence_uses_slots(element, et);
    const uint32_t stride = slots ? sizeof(void *) : element->size;
    if (seq == nullptr) {
      seq = cdr_sequence_create(std::max<uint32_t>(keep, 128), stride);
      if (seq == nullptr) return CDR_OUT_OF_MEMORY;
      // Runs of primitives are overwritten whole: only the spare room needs zeros.
      const bool run = !slots && is_plain_value(et->kind);
      const size_t first = run ? size_t{keep} * stride : 0;
      std::memset(static_cast<uint8_t *>(seq->data) + first, 0, size_t{seq->capacity} * stride - first);
      write_pointer(slot, seq);
    } else if (seq->element_size != stride || seq->capacity < keep) {
      return CDR_INVALID_DATA;  // storage the decoder did not make
    }
    seq->length = keep;
    const int32_t rc = elements(static_cast<uint8_t *>(seq->data), keep, element, et, slots, true);
    if (rc != CDR_OK || keep == n) return rc;
    return get(nullptr, n - keep, et->cdr_size, et->cdr_align);
  }

  // Skips n elements of a sequence whose bound was exceeded (its DHEADER
  // region, when it has one, is skipped on leaving).
  int32_t skip_elements(uint32_t n, const cdr_meta *et) {
    if (s_.version == XCDR_VERSION_2 && !cdr_type_is_primitive(et->kind)) return skip(left());
    return get(nullptr, n, et->cdr_size, et->cdr_align);
  }

  int32_t array(uint8_t *v, const cdr_meta *t) {
    const uint32_t count = get_dimension(t);
    if (count == 0) return CDR_OK;
    return collection(t, [&](const cdr_meta *element, const cdr_meta *et) {
      return elements(v, count, element, et, array_uses_slots(element, et), false);
    });
  }

  int32_t elements(uint8_t *data, uint32_t count, const cdr_meta *element, const cdr_meta *et, bool slots,
                   bool in_sequence) {
    if (!slots && is_plain_value(et->kind)) {
      return get(data, count, et->cdr_size, et->cdr_align);
    }
    const uint64_t stride = slots ? sizeof(void *) : element->size;
    const bool element_samples =
        in_sequence && !held_by_pointer(element) && (et->kind == CDR_KIND_STRUCT || et->kind == CDR_KIND_UNION);
    const StructPlan *planned = element_samples && plan_ != nullptr ? plan_->find(et) : nullptr;
    if (planned != nullptr && planned->flat[s_.version == XCDR_VERSION_2 ? 1 : 0] && programs_apply() &&
        depth_ < kMaxWalkDepth) {
      // Each element is a structure one level down; flat ones nest no further.
      return flat_elements(data, count, *planned, et->size);
    }
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t *at = data + i * stride;
      int32_t rc;
      if (element_samples) {
        auto *sample = static_cast<uint8_t *>(read_pointer(at));
        if (sample == nullptr) {
          sample = static_cast<uint8_t *>(std::calloc(1, et->size == 0 ? 1 : et->size));
          if (sample == nullptr) return CDR_OUT_OF_MEMORY;
          write_pointer(at, sample);
        }
        rc = planned != nullptr ? planned_struct(sample, *planned) : typed(sample, et);
      } else {
        rc = member(at, element);
      }
      if (rc != CDR_OK) return rc;
    }
    return CDR_OK;
  }

  // ---- Structures and unions ------------------------------------------------

  int32_t structure(uint8_t *v, const cdr_meta *t) {
    const DepthGuard guard(depth_);
    if (guard.too_deep()) return CDR_INVALID_DATA;
    if (t->extensibility > CDR_EXTENSIBILITY_MUTABLE) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid type extensibility");
      return CDR_INVALID_METADATA;
    }
    if (keys_only_) return key_struct(v, t);
    if (const StructPlan *planned = plan_ != nullptr ? plan_->find(t) : nullptr; planned != nullptr) {
      return planned_delimited(v, *planned);
    }
    Region region;
    int32_t rc = CDR_OK;
    if (s_.version == XCDR_VERSION_2 && delimited(t)) rc = enter_dheader(&region);
    if (rc == CDR_OK) {
      rc = t->extensibility == CDR_EXTENSIBILITY_MUTABLE ? mutable_body(v, t) : struct_body(v, t, t->extensibility);
    }
    return leave(region, rc);
  }

  // structure() for a planned (so not mutable) structure record.
  int32_t planned_struct(uint8_t *v, const StructPlan &p) {
    const DepthGuard guard(depth_);
    if (guard.too_deep()) return CDR_INVALID_DATA;
    return planned_delimited(v, p);
  }
  int32_t planned_delimited(uint8_t *v, const StructPlan &p) {
    Region region;
    int32_t rc = CDR_OK;
    if (s_.version == XCDR_VERSION_2 && delimited(p.type)) rc = enter_dheader(&region);
    if (rc == CDR_OK) rc = planned_body(v, p);
    return leave(region, rc);
  }

  int32_t struct_body(uint8_t *v, const cdr_meta *t, uint32_t ext) {
    const bool plain_ok = ext != CDR_EXTENSIBILITY_MUTABLE;
    return walk_struct(t, [&](const cdr_meta *m, const cdr_meta *container) {
      uint8_t *slot = member_at(v, container, m);
      return struct_member(slot, m, ext, plain_ok && is_inline_plain(m));
    });
  }

  // A structure of a serialized key, as the key-holder writer lays it out:
  // the base part first, then the members by id, only the keys when there
  // are any; no headers.
  int32_t key_struct(uint8_t *v, const cdr_meta *t) {
    return walk_key_members(
        t, [&](const cdr_meta *m, const cdr_meta *container) { return member(member_at(v, container, m), m); });
  }

  int32_t struct_member(uint8_t *slot, const cdr_meta *m, uint32_t ext, bool inline_plain) {
    const int32_t rc = inline_plain ? get(slot, 1, m->cdr_size, m->cdr_align) : part(slot, m, ext, nullptr);
    return rc == CDR_OUT_OF_BUFFER ? member_cut_short(slot, m, ext, rc) : rc;
  }

  // A member the bytes ran out before (rc): fails a final structure, takes
  // its default value in others (the writer knew fewer members).
  int32_t member_cut_short(uint8_t *slot, const cdr_meta *m, uint32_t ext, int32_t rc) {
    if (ext == CDR_EXTENSIBILITY_FINAL || partial_) return rc;
    rc = reset(slot, m);
    if (rc == CDR_OK && !flagged(m, CDR_FLAG_OPTIONAL)) rc = fill_default(slot, m, 0);
    return rc;
  }

  // How a program reads: values in the machine's byte order, or swapped.
  enum class Take { kNative, kSwapped };

  // What a program reads of the stream and the current bound, in locals:
  // stores into the sample could alias the stream and would force reloads.
  struct Frame {
    const uint8_t *data;
    uint64_t end;  // first byte past what may be read: buffer end or bound
    uint64_t origin;
    bool v2;
  };
  Frame frame() const {
    const uint64_t end = std::min<uint64_t>(s_.buffer.capacity, limit_);
    return Frame{s_.buffer.data, end, s_.origin, s_.version == XCDR_VERSION_2};
  }
  // Programs run over flat buffers only; pieces go member by member.
  bool programs_apply() const { return s_.buffer.mode == XCDR_BUFFER_FLAT && s_.buffer.data != nullptr; }

  // struct_body over a compiled program (never mutable): the same sample and
  // results. A value is read here only when it lies whole inside the bytes
  // left and the current bound (and a string or sequence only into a slot
  // that holds nothing yet); otherwise, and for whatever has no instruction
  // of its own, the walker's code reads it from the same byte, so a value
  // cut short takes its default as without a plan.
  int32_t planned_body(uint8_t *v, const StructPlan &p) {
    const int vi = s_.version == XCDR_VERSION_2 ? 1 : 0;
    const std::vector<PlanInsn> &code = p.code[vi];
    const PlanInsn *const begin = code.data();
    const PlanInsn *const end = begin + code.size();
    if (!programs_apply()) {
      for (const PlanInsn *at = begin; at < end; ++at) {
        if (at->op == PlanInsn::kRun) continue;
        if (const int32_t rc = walk_insn(v + at->slot, *at, p); rc != CDR_OK) return rc;
      }
      return CDR_OK;
    }
    const Frame f = frame();
    uint64_t cursor = s_.cursor;
    const int32_t rc = s_.endian == s_.native_endian ? run_code<Take::kNative>(f, v, p, begin, end, cursor)
                                                     : run_code<Take::kSwapped>(f, v, p, begin, end, cursor);
    s_.cursor = cursor;
    return rc;
  }

  template <Take M>
  [[gnu::always_inline]] inline int32_t run_code(const Frame &f, uint8_t *v, const StructPlan &p, const PlanInsn *begin,
                                                 const PlanInsn *end, uint64_t &cursor) {
    const uint8_t *const data = f.data;
    const uint64_t origin = f.origin;
    const uint64_t last = f.end;
    // Bytes from the cursor to the end (the cursor may stand past it after
    // a member the walker read short).
    const auto left = [&]() -> uint64_t { return last > cursor ? last - cursor : 0; };
    const auto pad_of = [&](uint8_t mask) { return (origin - cursor) & mask; };
    // The uint32 count a string or sequence begins with (the caller checked
    // the bytes); returns where its value starts.
    const auto peek_count = [&](uint32_t *n) {
      const uint64_t pad = pad_of(3);
      take_scalar<M, uint32_t>(data, cursor, pad, reinterpret_cast<uint8_t *>(n));
      return cursor + pad + 4;
    };
    for (const PlanInsn *at = begin; at < end; ++at) {
      const PlanInsn &in = *at;
      uint8_t *const slot = v + in.slot;
      switch (in.op) {
        case PlanInsn::kRun:
          if constexpr (M == Take::kNative) {
            const uint64_t pad = pad_of(in.align_mask);
            if (((cursor + pad - origin) & in.run_mask) == 0 && left() >= pad + in.length) {
              std::memcpy(slot, data + cursor + pad, in.length);
              cursor += pad + in.length;
              at += in.skip;
            }
          }
          continue;
        case PlanInsn::kScalar1:
          if (left() < 16) break;
          *slot = data[cursor];
          cursor += 1;
          continue;
        case PlanInsn::kScalar2:
          if (left() < 16) break;
          cursor += take_scalar<M, uint16_t>(data, cursor, pad_of(in.align_mask), slot);
          continue;
        case PlanInsn::kScalar4:
          if (left() < 16) break;
          cursor += take_scalar<M, uint32_t>(data, cursor, pad_of(in.align_mask), slot);
          continue;
        case PlanInsn::kScalar8:
          if (left() < 16) break;
          cursor += take_scalar<M, uint64_t>(data, cursor, pad_of(in.align_mask), slot);
          continue;
        case PlanInsn::kString: {
          if (left() < 8 || read_pointer(slot) != nullptr) break;
          uint32_t n;
          const uint64_t after = peek_count(&n);
          if (n == 0 || n > last - after || (f.v2 && bounded(in.bound) && n - 1 > in.bound)) break;
          auto *text = static_cast<uint8_t *>(std::malloc(n));
          if (text == nullptr) return CDR_OUT_OF_MEMORY;
          copy_short(text, data + after, n - 1);
          text[n - 1] = 0;
          write_pointer(slot, text);
          cursor = after + n;
          continue;
        }
        case PlanInsn::kSeqPlain: {
          if (left() < 8 || read_pointer(slot) != nullptr) break;
          uint32_t n;
          uint64_t after = peek_count(&n);
          if (n == 0) {
            cursor = after;  // nothing to keep: the slot stays null
            continue;
          }
          const uint64_t bytes = uint64_t{n} * in.size;
          const uint64_t element_pad = (origin - after) & in.align_mask;
          if (bytes + element_pad > last - after || (f.v2 && bounded(in.bound) && n > in.bound)) break;
          if constexpr (M == Take::kNative) {
            const uint8_t *first = data + after + element_pad;
            if (kept_ != nullptr && bytes >= KeptSequences::kLendLeast && kept_->lent_count < KeptSequences::kMax &&
                kept_->may_lend(slot) && reinterpret_cast<uintptr_t>(first) % in.size == 0) {
              // The elements as they lie in the payload, no copy: the
              // caller keeps the payload while the sample holds them.
              cdr_sequence *lent = kept_->lend_record(slot);
              if (lent == nullptr) return CDR_OUT_OF_MEMORY;
              lent->data = const_cast<uint8_t *>(first);
              lent->capacity = n;
              lent->length = n;
              lent->element_size = in.size;
              write_pointer(slot, lent);
              kept_->lent[kept_->lent_count++] = slot;
              kept_->lent_bytes += bytes;
              cursor = after + element_pad + bytes;
              continue;
            }
          }
          cdr_sequence *seq = kept_ != nullptr ? kept_->take(slot, n, in.size) : nullptr;
          if (seq == nullptr) {
            seq = cdr_sequence_create(std::max<uint32_t>(n, 128), in.size);
            if (seq == nullptr) return CDR_OUT_OF_MEMORY;
            std::memset(static_cast<uint8_t *>(seq->data) + bytes, 0, (size_t{seq->capacity} - n) * in.size);
          }
          auto *storage = static_cast<uint8_t *>(seq->data);
          after += element_pad;
          std::memcpy(storage, data + after, bytes);
          if constexpr (M == Take::kSwapped) swap_values(storage, n, in.size);
          seq->length = n;
          write_pointer(slot, seq);
          cursor = after + bytes;
          continue;
        }
        default:
          break;
      }
      // The walker's way, from the same byte.
      if (const int32_t rc = with_stream(s_, cursor, [&] { return walk_insn(slot, in, p); }); rc != CDR_OK) {
        return rc;
      }
    }
    return CDR_OK;
  }

  // One value of T at the cursor after `pad` bytes, swapped when asked; the
  // caller checked the bytes. Returns the bytes taken.
  template <Take M, typename T>
  static uint64_t take_scalar(const uint8_t *data, uint64_t cursor, uint64_t pad, uint8_t *to) {
    move_value<T>(to, data + cursor + pad, M == Take::kSwapped);
    return pad + sizeof(T);
  }

  // One instruction the way the walker reads its member (a member cut
  // short takes its default unless the structure is final).
  int32_t walk_insn(uint8_t *slot, const PlanInsn &in, const StructPlan &p) {
    int32_t rc;
    switch (in.op) {
      case PlanInsn::kScalar1:
      case PlanInsn::kScalar2:
      case PlanInsn::kScalar4:
      case PlanInsn::kScalar8:
        rc = get(slot, 1, in.size, in.align_mask + 1u);
        break;
      case PlanInsn::kString:
        rc = text(slot, in.member, 1);
        break;
      default:
        rc = part(slot, in.member, p.extensibility, nullptr);
        break;
    }
    return rc == CDR_OUT_OF_BUFFER ? member_cut_short(slot, in.member, p.extensibility, rc) : rc;
  }

  // The elements of a sequence of flat planned structures (each a zeroed
  // allocation of its own), run inside one loop. Same results as decoding
  // them one by one with planned_struct.
  int32_t flat_elements(uint8_t *data, uint32_t count, const StructPlan &sub, uint32_t size) {
    const int vi = s_.version == XCDR_VERSION_2 ? 1 : 0;
    const std::vector<PlanInsn> &code = sub.code[vi];
    const PlanInsn *const begin = code.data();
    const PlanInsn *const end = begin + code.size();
    const Frame f = frame();
    const bool native = s_.endian == s_.native_endian;
    uint64_t cursor = s_.cursor;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t *at = data + uint64_t{i} * sizeof(void *);
      auto *sample = static_cast<uint8_t *>(read_pointer(at));
      if (sample == nullptr) {
        sample = static_cast<uint8_t *>(std::calloc(1, size == 0 ? 1 : size));
        if (sample == nullptr) {
          s_.cursor = cursor;
          return CDR_OUT_OF_MEMORY;
        }
        write_pointer(at, sample);
      }
      const int32_t rc = native ? run_code<Take::kNative>(f, sample, sub, begin, end, cursor)
                                : run_code<Take::kSwapped>(f, sample, sub, begin, end, cursor);
      if (rc != CDR_OK) {
        s_.cursor = cursor;
        return rc;
      }
    }
    s_.cursor = cursor;
    return CDR_OK;
  }

  // A member of a structure or union whose parent has extensibility `ext`.
  // For a mutable parent, `expected` names the member a union expects.
  int32_t part(uint8_t *slot, const cdr_meta *m, uint32_t ext, const cdr_meta *expected) {
    if (flagged(m, CDR_FLAG_NON_SERIALIZED)) return CDR_OK;
    if (ext == CDR_EXTENSIBILITY_MUTABLE) {
      uint32_t id = 0;
      uint64_t length = 0;
      if (const int32_t rc = member_header(&id, &length); rc != CDR_OK) return rc;
      if (id == kListEndId) return CDR_OK;
      if (expected != nullptr && id != expected->id) {
        const int32_t rc = skip(length);
        return rc != CDR_OK ? rc : CDR_INVALID_DATA;
      }
      return member_value(slot, m, length);
    }
    if (!flagged(m, CDR_FLAG_OPTIONAL)) return member(slot, m);
    if (s_.version != XCDR_VERSION_2) {
      uint32_t id = 0;
      uint64_t length = 0;
      if (const int32_t rc = member_header(&id, &length); rc != CDR_OK) return rc;
      if (id == kListEndId) return CDR_INVALID_DATA;
      return member_value(slot, m, length);
    }
    uint8_t present = 0;
    if (const int32_t rc = get(&present, 1, 1, 1); rc != CDR_OK) return rc;
    if (present == 0) return reset(slot, m);
    return member(slot, m);
  }

  // Parameter header (XCDR1) or EMHEADER (XCDR2): member id and the length
  // of its value. The list end gives kListEndId.
  int32_t member_header(uint32_t *id, uint64_t *length) {
    if (s_.version != XCDR_VERSION_2) {
      uint16_t words[2];
      if (const int32_t rc = get(words, 2, 2, 4); rc != CDR_OK) return rc;
      const uint16_t pid = words[0] & static_cast<uint16_t>(~kPidFlagMask);
      if (pid == kPidListEnd) {
        *id = kListEndId;
        *length = 0;
      } else if (pid == kPidExtended) {
        uint32_t extended[2];
        if (const int32_t rc = get(extended, 2, 4, 4); rc != CDR_OK) return rc;
        *id = extended[0];
        *length = extended[1];
      } else {
        *id = pid;
        *length = words[1];
      }
      return CDR_OK;
    }
    uint32_t header = 0;
    if (const int32_t rc = u32(&header); rc != CDR_OK) return rc;
    *id = header & 0x0FFFFFFFu;
    const uint32_t lc = (header >> 28) & 7;
    if (lc < 4) {
      *length = uint64_t{1} << lc;
      return CDR_OK;
    }
    uint32_t next = 0;
    if (const int32_t rc = u32(&next); rc != CDR_OK) return rc;
    if (lc == 4) {
      *length = next;
      return CDR_OK;
    }
    // LC 5-7: NEXTINT is also the value's first word.
    *length = 4 + uint64_t{next} * (lc == 5 ? 1 : lc == 6 ? 4 : 8);
    return rewind(s_, 4);
  }

  // The value of a member with a header: bounded by its length, aligned from
  // its own first byte in XCDR1; what the reader does not read is skipped.
  int32_t member_value(uint8_t *slot, const cdr_meta *m, uint64_t length) {
    if (length > left()) return short_of(length);
    // A member given twice keeps the last value.
    if (const int32_t rc = reset(slot, m); rc != CDR_OK) return rc;
    if (length == 0) return flagged(m, CDR_FLAG_OPTIONAL) ? CDR_OK : fill_default(slot, m, 0);
    Region region;
    enter(length, &region);
    const uint64_t saved_origin = s_.origin;
    if (s_.version != XCDR_VERSION_2) s_.origin = s_.cursor;
    const int32_t rc = member(slot, m);
    s_.origin = saved_origin;
    return leave(region, rc);
  }

  // The member record of a mutable type with the given id, through the base
  // chain first; sets the record whose storage frame it belongs to.
  static const cdr_meta *find_member(const cdr_meta *t, uint32_t id, const cdr_meta **container, int level = 0) {
    if (t->base != nullptr && level <= kCdrMaxDepth) {
      if (const cdr_meta *bt = value_type(t->base); bt != nullptr) {
        if (const cdr_meta *m = find_member(bt, id, container, level + 1); m != nullptr) return m;
      }
    }
    *container = t;
    if (t->ordered_by_id != nullptr) {
      const uint16_t *first = t->ordered_by_id;
      const uint16_t *last = first + t->member_count;
      const uint16_t *at =
          std::lower_bound(first, last, id, [t](uint16_t index, uint32_t key) { return t[index].id < key; });
      return at != last && t[*at].id == id ? &t[*at] : nullptr;
    }
    const cdr_meta *found = nullptr;
    for_each_member(t, [&](const cdr_meta *m) {
      if (m->id == id) found = m;
      return found == nullptr;
    });
    return found;
  }

  int32_t mutable_body(uint8_t *v, const cdr_meta *t) {
    for (;;) {
      if (s_.version == XCDR_VERSION_2 && s_.cursor >= limit_) return CDR_OK;
      uint32_t id = 0;
      uint64_t length = 0;
      if (const int32_t rc = member_header(&id, &length); rc != CDR_OK) return rc;
      if (id == kListEndId) return CDR_OK;
      const cdr_meta *container = t;
      const cdr_meta *m = find_member(t, id, &container);
      int32_t rc;
      if (m == nullptr || flagged(m, CDR_FLAG_NON_SERIALIZED)) {
        rc = skip(length);  // a member this reader does not know
      } else {
        rc = member_value(member_at(v, container, m), m, length);
      }
      if (rc != CDR_OK) return rc;
    }
  }

  int32_t union_(uint8_t *v, const cdr_meta *t) {
    const DepthGuard guard(depth_);
    if (guard.too_deep()) return CDR_INVALID_DATA;
    const cdr_meta *disc = t->discriminator;
    const cdr_meta *dt = value_type(disc);
    if (dt == nullptr) return CDR_INVALID_METADATA;
    if (keys_only_) {
      // No DHEADER; a key discriminator stands alone.
      return disc->key != 0 ? part(v, disc, CDR_EXTENSIBILITY_FINAL, disc) : union_body(v, t, disc, dt);
    }
    Region region;
    int32_t rc = CDR_OK;
    if (s_.version == XCDR_VERSION_2 && delimited(t)) rc = enter_dheader(&region);
    if (rc == CDR_OK) rc = union_body(v, t, disc, dt);
    return leave(region, rc);
  }

  int32_t union_body(uint8_t *v, const cdr_meta *t, const cdr_meta *disc, const cdr_meta *dt) {
    const uint32_t ext = t->extensibility;
    // The storage may hold an earlier value (a member given twice).
    if (const int32_t rc = part(v, disc, ext, disc); rc != CDR_OK) return rc;
    uint64_t value = 0;
    if (!load_unsigned(v, dt->size, &value)) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid union discriminator size");
      return CDR_INVALID_METADATA;
    }
    if (const cdr_meta *branch = cdr_get_member_by_discriminator(t, value); branch != nullptr) {
      if (const int32_t rc = part(member_at(v, t, branch), branch, ext, branch); rc != CDR_OK) return rc;
    } else if (ext == CDR_EXTENSIBILITY_FINAL) {
      return CDR_INVALID_DATA;
    }
    if (ext == CDR_EXTENSIBILITY_MUTABLE && s_.version != XCDR_VERSION_2) {
      uint16_t end[2];
      return get(end, 2, 2, 4);  // the list end, not checked
    }
    return CDR_OK;
  }

  // ---- Release and default values ---------------------------------------------

  // Releases what a member holds and zeroes its slot or storage.
  static int32_t reset(uint8_t *slot, const cdr_meta *m) {
    const cdr_meta *t = value_type(m);
    if (t == nullptr) return CDR_INVALID_METADATA;
    const bool pointer_slot = held_by_pointer(m) || is_self_pointer(t->kind);
    if (pointer_slot) {
      if (read_pointer(slot) == nullptr) return CDR_OK;
    } else if (cdr_type_is_primitive(t->kind) || t->kind == CDR_KIND_ENUM || t->kind == CDR_KIND_BITMASK) {
      std::memset(slot, 0, t->size);
      return CDR_OK;
    }
    korvo::cdr::cdr_free_any(m, t, slot);
    std::memset(slot, 0, pointer_slot ? sizeof(void *) : t->size);
    return CDR_OK;
  }

  // Default value of a member whose storage is zero (DDS-XTypes: empty
  // texts and sequences, zero numbers, structures member by member, unions
  // by the branch of discriminator 0).
  int32_t fill_default(uint8_t *slot, const cdr_meta *m, int depth) {
    const cdr_meta *t = value_type(m);
    if (t == nullptr || depth > kMaxWalkDepth) return CDR_INVALID_METADATA;
    switch (t->kind) {
      case CDR_KIND_STRING:
        return empty_text(slot, 1);
      case CDR_KIND_WSTRING:
        return empty_text(slot, 2);
      case CDR_KIND_SEQUENCE: {
        const cdr_meta *et = value_type(t + 1);
        if (et == nullptr) return CDR_INVALID_METADATA;
        const uint32_t stride = sequence_uses_slots(t + 1, et) ? sizeof(void *) : t[1].size;
        cdr_sequence *seq = cdr_sequence_create(kCdrDefaultSequenceRoom, stride);
        if (seq == nullptr) return CDR_OUT_OF_MEMORY;
        write_pointer(slot, seq);
        return CDR_OK;
      }
      default:
        break;
    }
    uint8_t *v = slot;
    if (held_by_pointer(m)) {
      v = static_cast<uint8_t *>(std::calloc(1, t->size == 0 ? 1 : t->size));
      if (v == nullptr) return CDR_OUT_OF_MEMORY;
      write_pointer(slot, v);
    }
    switch (t->kind) {
      case CDR_KIND_ARRAY: {
        const cdr_meta *element = t + 1;
        const cdr_meta *et = value_type(element);
        if (et == nullptr) return CDR_INVALID_METADATA;
        if (!held_by_pointer(element) &&
            (cdr_type_is_primitive(et->kind) || et->kind == CDR_KIND_ENUM || et->kind == CDR_KIND_BITMASK)) {
          return CDR_OK;
        }
        const uint64_t stride = array_uses_slots(element, et) ? sizeof(void *) : element->size;
        const uint32_t count = get_dimension(t);
        for (uint32_t i = 0; i < count; ++i) {
          if (const int32_t rc = fill_default(v + i * stride, element, depth + 1); rc != CDR_OK) return rc;
        }
        return CDR_OK;
      }
      case CDR_KIND_STRUCT: {
        int32_t rc = CDR_OK;
        for_each_member(t, [&](const cdr_meta *mm) {
          if (!is_optional(mm)) rc = fill_default(member_at(v, t, mm), mm, depth + 1);
          return rc == CDR_OK;
        });
        return rc;
      }
      case CDR_KIND_UNION: {
        const cdr_meta *branch = cdr_get_member_by_discriminator(t, 0);
        if (branch == nullptr || is_optional(branch)) return CDR_OK;
        return fill_default(member_at(v, t, branch), branch, depth + 1);
      }
      default:
        return CDR_OK;  // zero numbers, enumerations and bitmasks
    }
  }

  xcdr_stream &s_;
  const xcdr_plan *plan_;
  uint64_t limit_ = UINT64_MAX;
  int depth_ = 0;
  uint64_t wanted_ = 0;
  uint64_t empty_bytes_ = 0;  // sample memory made for elements without wire bytes
  bool unset_delimited_;
  // The bytes are a prefix that may still grow: running short is never the
  // writer's end of a structure.
  bool partial_;
  bool keys_only_ = false;  // a serialized key: see keys_only()
  KeptSequences *kept_ = nullptr;
};

int32_t decode_new(const cdr_meta *meta, xcdr_stream &s, void **result, const xcdr_plan *plan = nullptr) {
  void *sample = cdr_alloc(meta);
  if (sample == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Out of memory");
    return CDR_OUT_OF_MEMORY;
  }
  const int32_t rc = decode_payload(meta, s, sample, false, plan);
  if (rc != CDR_OK) {
    cdr_free(meta, sample);
    return rc;
  }
  *result = sample;
  return CDR_OK;
}

int32_t flat_stream(xcdr_stream *s, const void *buffer, uint32_t size) {
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_FLAT;
  description.data = static_cast<uint8_t *>(const_cast<void *>(buffer));
  description.capacity = size;
  return xcdr_stream_init(s, 0, 0, 0, &description);
}

bool buffer_missing(const void *buffer) {
  if (buffer != nullptr) return false;
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "CDR buffer is null");
  return true;
}

// The plain little-endian payload of a final structure that is one run
// (the only identifiers its encoder writes in the machine's order): copied
// at once when the body is all there. False sends the caller to the walker.
bool decode_whole(const xcdr_plan *plan, const uint8_t *bytes, uint32_t size, void *sample) {
  if (size < 4 || bytes[0] != 0) return false;
  const uint32_t v = bytes[1] == XCDR_ID_CDR2_LE ? 1 : bytes[1] == XCDR_ID_CDR_LE ? 0 : 2;
  if (v == 2 || !plan->whole[v] || plan->whole_length[v] > size - 4) return false;
  std::memset(sample, 0, plan->meta->size);
  std::memcpy(sample, bytes + 4, plan->whole_length[v]);
  return true;
}

int32_t decode_flat(const cdr_meta *meta, const xcdr_plan *plan, const void *buffer, uint32_t size, void **result) {
  if (meta == nullptr || result == nullptr) return CDR_INVALID_ARGUMENT;
  if (buffer_missing(buffer)) return CDR_INVALID_ARGUMENT;
  xcdr_stream s;
  flat_stream(&s, buffer, size);
  return decode_new(meta, s, result, plan);
}

int32_t decode_direct(const cdr_meta *meta, const xcdr_plan *plan, const void *buffer, uint32_t size, void *sample,
                      KeptSequences *kept = nullptr) {
  if (meta == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "CDR metadata is null");
    return CDR_INVALID_ARGUMENT;
  }
  if (sample == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Data is null");
    return CDR_INVALID_ARGUMENT;
  }
  if (buffer_missing(buffer)) return CDR_INVALID_ARGUMENT;
  if (plan != nullptr && decode_whole(plan, static_cast<const uint8_t *>(buffer), size, sample)) return CDR_OK;
  std::memset(sample, 0, meta->size);
  xcdr_stream s;
  flat_stream(&s, buffer, size);
  return decode_payload(meta, s, sample, false, plan, nullptr, false, kept);
}

// Decode into a sample that holds an earlier decode (or zeros): its
// top-level sequences of primitive values go to `kept`, to be refilled.
int32_t decode_reusing(const xcdr_plan *plan, const void *buffer, uint32_t size, void *sample, KeptSequences &kept) {
  auto *base = static_cast<uint8_t *>(sample);
  for (const uint32_t slot : plan->kept_slots) {
    auto *seq = static_cast<cdr_sequence *>(read_pointer(base + slot));
    if (seq == nullptr) continue;
    write_pointer(base + slot, nullptr);
    kept.at[kept.count] = base + slot;
    kept.seq[kept.count++] = seq;
  }
  // Only what the sequences do not cover needs the walk over the sample.
  if (plan->reuse_clears) cdr_clear(plan->meta, sample);
  return decode_direct(plan->meta, plan, buffer, size, sample, &kept);
}

}  // namespace

namespace korvo::xcdr {

int32_t plan_deserialize_lend(const xcdr_plan *plan, const void *buffer, uint32_t size, void *sample, LentSlots *lent) {
  if (plan == nullptr || sample == nullptr || lent == nullptr) return CDR_INVALID_ARGUMENT;
  auto *base = static_cast<uint8_t *>(sample);
  KeptSequences kept;
  for (const uint32_t slot : plan->kept_slots) kept.lendable[kept.lendable_count++] = base + slot;
  const int32_t rc = decode_reusing(plan, buffer, size, sample, kept);
  lent->count = 0;
  lent->bytes = kept.lent_bytes;
  for (uint32_t i = 0; i < kept.lent_count; ++i) lent->offset[lent->count++] = uint32_t(kept.lent[i] - base);
  // A failed decode lends nothing: the caller clears the sample at once.
  if (rc != CDR_OK) unlend(sample, *lent);
  return rc;
}

void unlend(void *sample, LentSlots &lent) {
  auto *base = static_cast<uint8_t *>(sample);
  for (uint32_t i = 0; i < lent.count; ++i) {
    auto *seq = static_cast<cdr_sequence *>(read_pointer(base + lent.offset[i]));
    if (seq == nullptr) continue;
    seq->data = nullptr;
    seq->capacity = 0;
    seq->length = 0;
  }
  lent.count = 0;
  lent.bytes = 0;
}

int32_t decode_member(xcdr_stream &stream, void *slot, const cdr_meta *member) {
  return Decoder(stream, true).member(static_cast<uint8_t *>(slot), member);
}

int32_t decode_payload(const cdr_meta *meta, xcdr_stream &s, void *sample, bool partial, const xcdr_plan *plan,
                       uint64_t *wanted, bool keys_only, KeptSequences *kept) {
  const bool log = !partial;
  uint8_t header[4];
  int32_t rc = xcdr_buffer_read_word(&s, &header[0], 1, 1);
  if (rc == CDR_OK) rc = xcdr_buffer_read_word(&s, &header[1], 1, 1);
  if (rc != CDR_OK) {
    if (log) log_failure("Failed to read encoding header from the buffer", rc);
    return rc;
  }
  const auto word = static_cast<uint16_t>(header[0] | (header[1] << 8));
  if ((rc = xcdr_parse_enc_header(word, &s.encoding, &s.version, &s.endian)) != CDR_OK) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid encoding header");
    return rc;
  }
  s.max_align = s.version == XCDR_VERSION_2 ? 4 : 8;
  rc = xcdr_buffer_read_word(&s, &header[2], 1, 1);
  if (rc == CDR_OK) rc = xcdr_buffer_read_word(&s, &header[3], 1, 1);
  if (rc != CDR_OK) {
    if (log) log_failure("Failed to read encoding options from the buffer", rc);
    return rc;
  }
  s.origin = 4;
  // A plain identifier on an unannotated structure or union means the writer
  // treats such types as final: no DHEADERs for them.
  const cdr_meta *t = value_type(meta);
  const bool aggregate = t != nullptr && (t->kind == CDR_KIND_STRUCT || t->kind == CDR_KIND_UNION);
  const bool unset_delimited =
      !(aggregate && t->extensibility == CDR_EXTENSIBILITY_NONE && s.encoding == XCDR_ENCODING_PLAIN);
  Decoder decoder(s, unset_delimited, partial, plan);
  if (keys_only) decoder.keys_only();
  decoder.keep(kept);
  rc = decoder.member(static_cast<uint8_t *>(sample), meta);
  if (wanted != nullptr) *wanted = decoder.wanted();
  if (rc != CDR_OK && log) log_failure("Failed to deserialize data", rc);
  return rc;
}

}  // namespace korvo::xcdr

extern "C" {

int32_t xcdr_parse_enc_header(uint16_t header, uint32_t *encoding, uint32_t *version, uint32_t *endian) {
  if (encoding == nullptr || version == nullptr || endian == nullptr) return CDR_INVALID_ARGUMENT;
  if ((header & 0xFF) != 0) return CDR_NOT_IMPLEMENTED;
  const uint32_t id = header >> 8;
  switch (id & ~1u) {
    case XCDR_ID_CDR_BE:
      *version = XCDR_VERSION_1;
      *encoding = XCDR_ENCODING_PLAIN;
      break;
    case XCDR_ID_PL_CDR_BE:
      *version = XCDR_VERSION_1;
      *encoding = XCDR_ENCODING_PARAMETER_LIST;
      break;
    case 0x04:
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid encoding type");
      return CDR_INVALID_ARGUMENT;
    case XCDR_ID_CDR2_BE:
      *version = XCDR_VERSION_2;
      *encoding = XCDR_ENCODING_PLAIN;
      break;
    case XCDR_ID_PL_CDR2_BE:
      *version = XCDR_VERSION_2;
      *encoding = XCDR_ENCODING_PARAMETER_LIST;
      break;
    default:
      *version = XCDR_VERSION_2;
      *encoding = XCDR_ENCODING_DELIMITED;
      break;  // 8, 9 and above 11
  }
  *endian = (id & 1) != 0 ? XCDR_LITTLE_ENDIAN : XCDR_BIG_ENDIAN;
  return CDR_OK;
}

int32_t xcdr_deserialize(const cdr_meta *meta, const void *buffer, uint32_t size, void **result) {
  return decode_flat(meta, nullptr, buffer, size, result);
}

int32_t xcdr_deserialize2(const cdr_meta *meta, const xcdr_piece *pieces, uint32_t piece_count, void **result) {
  if (meta == nullptr || result == nullptr) return CDR_INVALID_ARGUMENT;
  if (buffer_missing(pieces)) return CDR_INVALID_ARGUMENT;
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_VECTOR;
  description.entries = const_cast<xcdr_piece *>(pieces);
  description.entry_count = piece_count;
  xcdr_stream s;
  xcdr_stream_init(&s, 0, 0, 0, &description);
  return decode_new(meta, s, result);
}

int32_t xcdr_deserialize_direct(const cdr_meta *meta, const void *buffer, uint32_t size, void *sample) {
  return decode_direct(meta, nullptr, buffer, size, sample);
}

int32_t xcdr_plan_deserialize(const xcdr_plan *plan, const void *buffer, uint32_t size, void **result) {
  if (plan == nullptr) return CDR_INVALID_ARGUMENT;
  return decode_flat(plan->meta, plan, buffer, size, result);
}

int32_t xcdr_plan_deserialize_direct(const xcdr_plan *plan, const void *buffer, uint32_t size, void *sample) {
  if (plan == nullptr) return CDR_INVALID_ARGUMENT;
  return decode_direct(plan->meta, plan, buffer, size, sample);
}

int32_t xcdr_plan_deserialize_reuse(const xcdr_plan *plan, const void *buffer, uint32_t size, void *sample) {
  if (plan == nullptr) return CDR_INVALID_ARGUMENT;
  if (sample == nullptr) return decode_direct(plan->meta, plan, buffer, size, sample);
  KeptSequences kept;
  return decode_reusing(plan, buffer, size, sample, kept);
}

}  // extern "C"
