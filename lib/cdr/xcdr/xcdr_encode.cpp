// XCDR encoder: the encapsulation header and one walker over a sample and its
// description that serves XCDR1 and XCDR2, both byte orders and the size pass
// (a stream without a data pointer only counts).
//
// Lengths that precede a value (DHEADERs, parameter and member lengths) are
// written as placeholders and patched once the value is written, so no value
// is ever encoded twice.
#include "xcdr_codec.h"
#include "xcdr_plan_try.h"

#include <cstdlib>
#include <memory>

namespace {

using namespace korvo::xcdr;
using korvo::cdr::for_each_member;

// Zero-filled storage standing in for an absent value that must be written.
alignas(16) const uint8_t kZeros[4096] = {};

class Encoder {
 public:
  explicit Encoder(xcdr_stream &s, bool keyholder = false, const xcdr_plan *plan = nullptr)
      : s_(s), keyholder_(keyholder), plan_(plan) {}

  // A member at its slot: follows a pointer member to its value.
  int32_t member(const uint8_t *slot, const cdr_meta *m) {
    const cdr_meta *t = value_type(m);
    if (t == nullptr) return CDR_INVALID_METADATA;
    if (!held_by_pointer(m) || is_self_pointer(t->kind)) return typed(slot, t);
    const uint8_t *value = *reinterpret_cast<const uint8_t *const *>(slot);
    if (value != nullptr) return typed(value, t);
    // An absent value that the type does not allow to be absent: written as
    // its zero value, so that the payload still decodes.
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Non-optional members should not be NULL.");
    return zero_value(t);
  }

  // structure() for a planned (so not mutable) structure record.
  int32_t planned_struct(const uint8_t *v, const StructPlan &p) {
    const DepthGuard guard(depth_);
    if (guard.too_deep()) return CDR_INVALID_DATA;
    return planned_delimited(v, p);
  }

 private:
  template <typename Walker, typename Value>
  friend int32_t korvo::xcdr::dispatch(Walker &w, Value v, const cdr_meta *t);

  int32_t typed(const uint8_t *v, const cdr_meta *t) { return dispatch(*this, v, t); }

  // Handlers of the dispatch.
  int32_t plain(const uint8_t *v, const cdr_meta *t) { return write_flat(s_, v, 1, t->cdr_size, t->cdr_align); }

  int32_t zero_value(const cdr_meta *t) {
    if (t->size <= sizeof kZeros) return typed(kZeros, t);
    std::unique_ptr<uint8_t, decltype(&std::free)> zeros(static_cast<uint8_t *>(std::calloc(1, t->size)), &std::free);
    if (zeros == nullptr) return CDR_OUT_OF_MEMORY;
    return typed(zeros.get(), t);
  }

  int32_t u32(uint32_t v) { return write_flat(s_, &v, 1, 4, 4); }
  int32_t u16(uint16_t v) { return write_flat(s_, &v, 1, 2, 2); }

  // A uint32 placeholder (aligned to 4); returns its position.
  int32_t placeholder(uint64_t *at) {
    if (const int32_t rc = write_flat(s_, nullptr, 1, 4, 4); rc != CDR_OK) return rc;
    *at = s_.cursor - 4;
    return CDR_OK;
  }
  void patch_u32(uint64_t at, uint64_t value) {
    if (s_.buffer.data == nullptr) return;
    auto v = static_cast<uint32_t>(value);
    if (s_.endian != s_.native_endian) v = __builtin_bswap32(v);
    std::memcpy(s_.buffer.data + at, &v, 4);
  }
  void patch_u16(uint64_t at, uint16_t value) {
    if (s_.buffer.data == nullptr) return;
    if (s_.endian != s_.native_endian) value = static_cast<uint16_t>((value >> 8) | (value << 8));
    std::memcpy(s_.buffer.data + at, &value, 2);
  }

  // Opens a DHEADER when `delimited` holds; close() writes the byte count.
  struct Delimiter {
    bool open = false;
    uint64_t at = 0;
  };
  int32_t open(bool delimited, Delimiter *d) {
    if (!delimited) return CDR_OK;
    d->open = true;
    return placeholder(&d->at);
  }
  void close(const Delimiter &d) {
    if (d.open) patch_u32(d.at, s_.cursor - (d.at + 4));
  }

  int32_t enumeration(const uint8_t *v, const cdr_meta *t) {
    uint64_t value = 0;
    uint8_t wire[8];
    if (!load_unsigned(v, t->size, &value) || !store_unsigned(wire, t->cdr_size, value)) {
      return CDR_INVALID_METADATA;
    }
    return write_flat(s_, wire, 1, t->cdr_size, t->cdr_align);
  }

  static bool bounded(uint32_t maximum) { return maximum != 0 && maximum != UINT32_MAX; }

  int32_t text(const uint8_t *slot, const cdr_meta *t, uint32_t unit) {
    return unit == 1 ? string(slot, t) : wstring(slot, t);
  }

  int32_t string(const uint8_t *slot, const cdr_meta *t) { return string(slot, t->maximum); }
  int32_t string(const uint8_t *slot, uint32_t maximum) {
    const char *text = *reinterpret_cast<const char *const *>(slot);
    if (text == nullptr) return u32(0);
    const size_t length = std::strlen(text);
    if (length >= UINT32_MAX) return CDR_INVALID_DATA;
    if (s_.version == XCDR_VERSION_2 && bounded(maximum) && length > maximum) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "String length %u exceeds maximum length %u",
                 static_cast<uint32_t>(length), maximum);
      return CDR_INVALID_DATA;
    }
    if (const int32_t rc = u32(static_cast<uint32_t>(length + 1)); rc != CDR_OK) return rc;
    return write_flat(s_, text, length + 1, 1, 1);
  }

  int32_t wstring(const uint8_t *slot, const cdr_meta *t) {
    const auto *text = *reinterpret_cast<const uint16_t *const *>(slot);
    if (text == nullptr) return u32(0);
    const uint32_t length = cdr_wide_string_len(text);
    if (bounded(t->maximum) && length > t->maximum) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Wide String length %u exceeds maximum length %u", length,
                 t->maximum);
      return CDR_INVALID_DATA;
    }
    if (const int32_t rc = u32(length); rc != CDR_OK) return rc;
    return write_flat(s_, text, length, 2, 2);
  }

  // The elements of a sequence or array of `t`, inside the DHEADER XCDR2
  // gives collections of non-primitive elements; body(element, et) writes
  // what comes after it.
  template <typename Body>
  int32_t collection(const cdr_meta *t, Body &&body) {
    const cdr_meta *element = t + 1;
    const cdr_meta *et = value_type(element);
    if (et == nullptr) return CDR_INVALID_METADATA;
    Delimiter d;
    int32_t rc = open(s_.version == XCDR_VERSION_2 && !cdr_type_is_primitive(et->kind), &d);
    if (rc == CDR_OK) rc = body(element, et);
    close(d);
    return rc;
  }

  int32_t sequence(const uint8_t *slot, const cdr_meta *t) {
    const auto *seq = *reinterpret_cast<const cdr_sequence *const *>(slot);
    const uint32_t length = seq == nullptr || seq->data == nullptr ? 0 : seq->length;
    if (value_type(t + 1) == nullptr) return CDR_INVALID_METADATA;
    if (s_.version == XCDR_VERSION_2 && bounded(t->maximum) && length > t->maximum) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Sequence length %u exceeds maximum length %u", length,
                 t->maximum);
      return CDR_INVALID_DATA;
    }
    return collection(t, [&](const cdr_meta *element, const cdr_meta *et) -> int32_t {
      if (length > 0 && wire_empty(et, s_.version == XCDR_VERSION_2, true)) {
        // As many as the decoder takes in, so that what is written reads again.
        empty_bytes_ += element_bytes(element, et, length);
        if (empty_bytes_ > kMaxEmptyElementBytes) {
          GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR,
                     "Sequence of %u elements without wire bytes exceeds the cap", length);
          return CDR_INVALID_DATA;
        }
      }
      int32_t rc = u32(length);
      if (rc == CDR_OK && length > 0) {
        rc = elements(static_cast<const uint8_t *>(seq->data), length, element, et, sequence_uses_slots(element, et),
                      true);
      }
      return rc;
    });
  }

  int32_t array(const uint8_t *v, const cdr_meta *t) {
    const uint32_t count = get_dimension(t);
    if (count == 0) return CDR_OK;
    return collection(t, [&](const cdr_meta *element, const cdr_meta *et) {
      return elements(v, count, element, et, array_uses_slots(element, et), false);
    });
  }

  // Elements of a sequence or array: runs of primitives at once, everything
  // else one by one through the member rules.
  int32_t elements(const uint8_t *data, uint32_t count, const cdr_meta *element, const cdr_meta *et, bool slots,
                   bool in_sequence) {
    if (!slots && is_plain_value(et->kind)) {
      return write_flat(s_, data, count, et->cdr_size, et->cdr_align);
    }
    const uint64_t stride = slots ? sizeof(void *) : element->size;
    const bool element_samples =
        in_sequence && !held_by_pointer(element) && (et->kind == CDR_KIND_STRUCT || et->kind == CDR_KIND_UNION);
    const StructPlan *planned = element_samples && plan_ != nullptr && !keyholder_ ? plan_->find(et) : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t *at = data + i * stride;
      int32_t rc;
      if (element_samples) {
        // A struct or union element of a sequence is a sample of its own.
        const uint8_t *sample = *reinterpret_cast<const uint8_t *const *>(at);
        rc = sample == nullptr    ? zero_value(et)
             : planned != nullptr ? planned_struct(sample, *planned)
                                  : typed(sample, et);
      } else {
        rc = member(at, element);
      }
      if (rc != CDR_OK) return rc;
    }
    return CDR_OK;
  }

  // A member of a structure or union whose parent has extensibility `ext`.
  int32_t part(const uint8_t *slot, const cdr_meta *m, uint32_t ext) {
    if (flagged(m, CDR_FLAG_NON_SERIALIZED)) return CDR_OK;
    if (ext == CDR_EXTENSIBILITY_MUTABLE) return mutable_member(slot, m);
    if (!flagged(m, CDR_FLAG_OPTIONAL)) return member(slot, m);
    if (s_.version != XCDR_VERSION_2) return mutable_member(slot, m);
    const uint8_t present = is_null(m, slot) ? 0 : 1;
    if (const int32_t rc = write_flat(s_, &present, 1, 1, 1); rc != CDR_OK || present == 0) return rc;
    return member(slot, m);
  }

  // Length code of a member in an XCDR2 mutable type. LC 5 only where the
  // value's own first uint32 counts the bytes after it (DDS-XTypes 1.3).
  static uint32_t length_code(const cdr_meta *t) {
    if (cdr_type_is_primitive(t->kind)) {
      switch (t->size) {
        case 2:
          return 1;
        case 4:
          return 2;
        case 8:
          return 3;
        default:
          return 0;
      }
    }
    switch (t->kind) {
      case CDR_KIND_STRING:
        return 5;
      case CDR_KIND_STRUCT:
      case CDR_KIND_UNION:
        return delimited_in_xcdr2(t) ? 5 : 4;
      case CDR_KIND_SEQUENCE: {
        const cdr_meta *et = value_type(t + 1);
        if (et == nullptr) return 4;
        return !cdr_type_is_primitive(et->kind) || et->cdr_size == 1 ? 5 : 4;
      }
      case CDR_KIND_ARRAY: {
        const cdr_meta *et = value_type(t + 1);
        return et != nullptr && !cdr_type_is_primitive(et->kind) && get_dimension(t) > 0 ? 5 : 4;
      }
      default:
        return 4;
    }
  }

  int32_t mutable_member(const uint8_t *slot, const cdr_meta *m) {
    const bool absent = held_by_pointer(m) && is_null(m, slot);
    const cdr_meta *t = value_type(m);
    if (t == nullptr) return CDR_INVALID_METADATA;
    return s_.version == XCDR_VERSION_2 ? emheader_member(slot, m, t, absent) : parameter_member(slot, m, absent);
  }

  // XCDR2: EMHEADER, NEXTINT for LC 4, then the value. An absent member is
  // left out of the list.
  int32_t emheader_member(const uint8_t *slot, const cdr_meta *m, const cdr_meta *t, bool absent) {
    if (absent) return CDR_OK;
    const uint32_t lc = length_code(t);
    const uint32_t header =
        (flagged(m, CDR_FLAG_MUST_UNDERSTAND) ? 0x80000000u : 0u) | (lc << 28) | (m->id & 0x0FFFFFFFu);
    if (const int32_t rc = u32(header); rc != CDR_OK) return rc;
    if (lc != 4) return member(slot, m);
    uint64_t at = 0;
    if (const int32_t rc = placeholder(&at); rc != CDR_OK) return rc;
    const int32_t rc = member(slot, m);
    patch_u32(at, s_.cursor - (at + 4));
    return rc;
  }

  // XCDR1: parameter header (short form, or extended for large ids and
  // values of 64 KiB and more), then the value aligned from its own start.
  int32_t parameter_member(const uint8_t *slot, const cdr_meta *m, bool absent) {
    const uint16_t flag = flagged(m, CDR_FLAG_MUST_UNDERSTAND) ? kPidMustUnderstand : 0;
    const bool extended = m->id > 0x3FFF;
    if (const int32_t rc = write_flat(s_, nullptr, 0, 1, 4); rc != CDR_OK) return rc;
    const uint64_t header_at = s_.cursor;
    int32_t rc = extended ? extended_header(m->id) : u16(static_cast<uint16_t>(flag | m->id));
    if (rc == CDR_OK && !extended) rc = u16(0);
    if (rc != CDR_OK || absent) return rc;
    const uint64_t start = s_.cursor;
    const uint64_t saved_origin = s_.origin;
    s_.origin = start;
    rc = member(slot, m);
    s_.origin = saved_origin;
    if (rc != CDR_OK) return rc;
    const uint64_t length = s_.cursor - start;
    if (length > UINT32_MAX) return CDR_INVALID_DATA;
    if (extended) {
      patch_u32(header_at + 8, length);
    } else if (length < 0x10000) {
      patch_u16(header_at + 2, static_cast<uint16_t>(length));
    } else {
      // Too long for the short form: move the value up by the 8 extra header
      // bytes. The value aligns from its own first byte, so it stays valid.
      if (s_.buffer.data != nullptr) {
        if (s_.buffer.capacity - s_.cursor < 8) return CDR_OUT_OF_BUFFER;
        std::memmove(s_.buffer.data + start + 8, s_.buffer.data + start, length);
      }
      const uint64_t end = s_.cursor + 8;
      s_.cursor = header_at;
      rc = extended_header(m->id);
      patch_u32(header_at + 8, length);
      s_.cursor = end;
    }
    return rc;
  }

  int32_t extended_header(uint32_t id) {
    int32_t rc = u16(0x7F01);
    if (rc == CDR_OK) rc = u16(8);
    if (rc == CDR_OK) rc = u32(id);
    if (rc == CDR_OK) rc = u32(0);
    return rc;
  }

  int32_t list_end() {
    int32_t rc = write_flat(s_, nullptr, 0, 1, 4);
    if (rc == CDR_OK) rc = u16(0x7F02);
    if (rc == CDR_OK) rc = u16(0);
    return rc;
  }

  int32_t structure(const uint8_t *v, const cdr_meta *t) {
    const DepthGuard guard(depth_);
    if (guard.too_deep()) return CDR_INVALID_DATA;
    if (keyholder_) return key_struct(v, t);
    if (t->extensibility > CDR_EXTENSIBILITY_MUTABLE) return CDR_INVALID_METADATA;
    if (const StructPlan *planned = plan_ != nullptr ? plan_->find(t) : nullptr; planned != nullptr) {
      return planned_delimited(v, *planned);
    }
    Delimiter d;
    int32_t rc = open(s_.version == XCDR_VERSION_2 && delimited_in_xcdr2(t), &d);
    if (rc == CDR_OK) rc = struct_body(v, t, t->extensibility);
    if (rc == CDR_OK && t->extensibility == CDR_EXTENSIBILITY_MUTABLE && s_.version != XCDR_VERSION_2) {
      rc = list_end();
    }
    close(d);
    return rc;
  }

  int32_t struct_body(const uint8_t *v, const cdr_meta *t, uint32_t ext) {
    const bool plain_ok = ext != CDR_EXTENSIBILITY_MUTABLE;
    return walk_struct(t, [&](const cdr_meta *m, const cdr_meta *container) {
      const uint8_t *slot = member_at(v, container, m);
      if (plain_ok && is_simple_member(m)) {
        if (is_plain_value(m->kind)) return write_flat(s_, slot, 1, m->cdr_size, m->cdr_align);
        if (m->kind == CDR_KIND_STRING) return string(slot, m);
      }
      return part(slot, m, ext);
    });
  }

  // How a program runs: into the buffer in the machine's byte order, into
  // it swapped, or only counting (the size pass: no data pointer).
  enum class Emit { kNative, kSwapped, kCount };

  // Kept out of line: structure() stays small enough to inline into the
  // walker's dispatch.
  [[gnu::noinline]] int32_t planned_delimited(const uint8_t *v, const StructPlan &p) {
    Delimiter d;
    int32_t rc = open(s_.version == XCDR_VERSION_2 && p.extensibility != CDR_EXTENSIBILITY_FINAL, &d);
    if (rc == CDR_OK) {
      if (s_.buffer.data == nullptr) {
        rc = planned_body<Emit::kCount>(v, p);
      } else if (s_.endian == s_.native_endian) {
        rc = planned_body<Emit::kNative>(v, p);
      } else {
        rc = planned_body<Emit::kSwapped>(v, p);
      }
    }
    close(d);
    return rc;
  }

  // struct_body over a compiled program (never mutable): the same bytes and
  // results. The cursor lives in a local while values are written (byte
  // stores could alias the stream and would force it to be reloaded after
  // each one). A value is written here only when the buffer has room for it
  // with its padding; otherwise, and for whatever has no instruction of its
  // own, the walker's code writes it with the stream up to date, so running
  // short ends exactly as without a plan.
  template <Emit M>
  int32_t planned_body(const uint8_t *v, const StructPlan &p) {
    const Frame f = frame();
    const std::vector<PlanInsn> &code = p.code[f.v2 ? 1 : 0];
    uint64_t cursor = s_.cursor;
    const int32_t rc = run_code<M, false>(f, v, p, code.data(), code.data() + code.size(), cursor);
    s_.cursor = cursor;
    return rc;
  }

  // What a program reads of the stream, in locals: byte stores into the
  // buffer could alias the stream and would force reloads after each one.
  struct Frame {
    uint8_t *data;
    uint64_t capacity;
    uint64_t origin;
    bool v2;
  };
  Frame frame() const { return Frame{s_.buffer.data, s_.buffer.capacity, s_.origin, s_.version == XCDR_VERSION_2}; }

  // The program [begin, end) of `p` over the structure at `v`. The inner
  // form runs the elements of a sequence of flat structures inside the
  // outer one's loop.
  template <Emit M, bool kInner>
  [[gnu::always_inline]] inline int32_t run_code(const Frame &f, const uint8_t *v, const StructPlan &p,
                                                 const PlanInsn *begin, const PlanInsn *end, uint64_t &cursor) {
    const bool v2 = f.v2;
    uint8_t *const data = f.data;
    const uint64_t capacity = f.capacity;
    const uint64_t origin = f.origin;
    // Room for any plain value with its padding (at most 8 + 7 bytes).
    const auto roomy = [&] { return capacity - cursor >= 16; };
    const auto pad_of = [&](uint8_t mask) { return (origin - cursor) & mask; };
    for (const PlanInsn *at = begin; at < end; ++at) {
      const PlanInsn &in = *at;
      const uint8_t *slot = v + in.slot;
      switch (in.op) {
        case PlanInsn::kRun:
          if constexpr (M != Emit::kSwapped) {
            const uint64_t pad = pad_of(in.align_mask);
            if (((cursor + pad - origin) & in.run_mask) == 0 && capacity - cursor >= pad + in.length) {
              if constexpr (M == Emit::kNative) {
                for (uint64_t k = 0; k < pad; ++k) data[cursor + k] = 0;
                std::memcpy(data + cursor + pad, slot, in.length);
              }
              cursor += pad + in.length;
              at += in.skip;
            }
          }
          continue;
        case PlanInsn::kScalar1:
          if (!roomy()) break;
          if constexpr (M != Emit::kCount) data[cursor] = *slot;
          cursor += 1;
          continue;
        case PlanInsn::kScalar2:
          if (!roomy()) break;
          cursor += put_scalar<M, uint16_t>(data, cursor, pad_of(in.align_mask), slot);
          continue;
        case PlanInsn::kScalar4:
          if (!roomy()) break;
          cursor += put_scalar<M, uint32_t>(data, cursor, pad_of(in.align_mask), slot);
          continue;
        case PlanInsn::kScalar8:
          if (!roomy()) break;
          cursor += put_scalar<M, uint64_t>(data, cursor, pad_of(in.align_mask), slot);
          continue;
        case PlanInsn::kString: {
          const char *text = *reinterpret_cast<const char *const *>(slot);
          if (text == nullptr) break;
          const size_t length = std::strlen(text);
          if (length >= UINT32_MAX - 8 || (v2 && bounded(in.bound) && length > in.bound) ||
              capacity - cursor < length + 8) {
            break;
          }
          const auto count = static_cast<uint32_t>(length + 1);
          cursor += put_scalar<M, uint32_t>(data, cursor, pad_of(3), reinterpret_cast<const uint8_t *>(&count));
          if constexpr (M != Emit::kCount) copy_short(data + cursor, text, count);
          cursor += count;
          continue;
        }
        case PlanInsn::kSeqPlain: {
          const auto *seq = *reinterpret_cast<const cdr_sequence *const *>(slot);
          const uint32_t length = seq == nullptr || seq->data == nullptr ? 0 : seq->length;
          const uint64_t bytes = uint64_t{length} * in.size;
          if ((v2 && bounded(in.bound) && length > in.bound) || capacity - cursor < bytes + 16) break;
          cursor += put_scalar<M, uint32_t>(data, cursor, pad_of(3), reinterpret_cast<const uint8_t *>(&length));
          if (length == 0) continue;
          const uint64_t pad = pad_of(in.align_mask);
          if constexpr (M != Emit::kCount) {
            for (uint64_t k = 0; k < pad; ++k) data[cursor + k] = 0;
            std::memcpy(data + cursor + pad, seq->data, bytes);
            if constexpr (M == Emit::kSwapped) swap_values(data + cursor + pad, length, in.size);
          }
          cursor += pad + bytes;
          continue;
        }
        case PlanInsn::kSeqStruct:
          if constexpr (!kInner) {
            if (in.sub->flat[v2 ? 1 : 0] && depth_ < kMaxWalkDepth) {
              const int32_t rc = with_stream(s_, cursor, [&] { return flat_sequence<M>(slot, in); });
              if (rc != CDR_OK) return rc;
              continue;
            }
          }
          [[fallthrough]];
        case PlanInsn::kStruct: {
          const int32_t rc = with_stream(s_, cursor, [&] {
            // A sequence the walker's way: its elements still run their programs.
            return in.op == PlanInsn::kStruct ? planned_struct(slot, *in.sub) : member(slot, in.member);
          });
          if (rc != CDR_OK) return rc;
          continue;
        }
        case PlanInsn::kMember:
          break;
      }
      // The walker's way.
      if (const int32_t rc = with_stream(s_, cursor, [&] { return walk_insn(slot, in, p); }); rc != CDR_OK) {
        return rc;
      }
    }
    return CDR_OK;
  }

  // sequence() for elements whose programs are flat (no DHEADER of their
  // own, nothing nested but sequences of primitives): every element runs
  // inside this loop, with a local standing for the stream's cursor.
  template <Emit M>
  int32_t flat_sequence(const uint8_t *slot, const PlanInsn &in) {
    const auto *seq = *reinterpret_cast<const cdr_sequence *const *>(slot);
    const uint32_t length = seq == nullptr || seq->data == nullptr ? 0 : seq->length;
    const bool v2 = s_.version == XCDR_VERSION_2;
    if ((v2 && bounded(in.bound) && length > in.bound) || s_.buffer.capacity - s_.cursor < 16) {
      return member(slot, in.member);  // refused (and logged) or short: the walker's way
    }
    const Frame f = frame();
    const std::vector<PlanInsn> &code = in.sub->code[v2 ? 1 : 0];
    const PlanInsn *const begin = code.data();
    const PlanInsn *const end = begin + code.size();
    uint64_t cursor = s_.cursor;
    uint64_t header_at = 0;
    const auto put_u32 = [&](uint32_t value) {
      cursor +=
          put_scalar<M, uint32_t>(f.data, cursor, (f.origin - cursor) & 3, reinterpret_cast<const uint8_t *>(&value));
    };
    if (v2) {
      put_u32(0);  // DHEADER, patched below
      header_at = cursor - 4;
    }
    put_u32(length);
    const auto *const *items = length > 0 ? static_cast<const uint8_t *const *>(seq->data) : nullptr;
    // Each element is a structure one level down (the caller checked the
    // depth); flat ones nest no further.
    for (uint32_t i = 0; i < length; ++i) {
      int32_t rc;
      if (items[i] != nullptr) {
        rc = run_code<M, true>(f, items[i], *in.sub, begin, end, cursor);
      } else {
        rc = with_stream(s_, cursor, [&] { return zero_value(in.sub->type); });
      }
      if (rc != CDR_OK) {
        s_.cursor = cursor;
        if (v2) patch_u32(header_at, cursor - (header_at + 4));
        return rc;
      }
    }
    s_.cursor = cursor;
    if (v2) patch_u32(header_at, cursor - (header_at + 4));
    return CDR_OK;
  }

  // Zero padding, then one value of T (swapped when asked, nothing written
  // when counting); the caller checked the room. Returns the bytes taken.
  template <Emit M, typename T>
  static uint64_t put_scalar(uint8_t *data, uint64_t cursor, uint64_t pad, const uint8_t *from) {
    if constexpr (M != Emit::kCount) {
      // The zeros cover every padding byte; the value overwrites the rest.
      const T zero = 0;
      std::memcpy(data + cursor, &zero, sizeof(T));
      move_value<T>(data + cursor + pad, from, M == Emit::kSwapped);
    }
    return pad + sizeof(T);
  }

  // One instruction the way the walker writes its member.
  int32_t walk_insn(const uint8_t *slot, const PlanInsn &in, const StructPlan &p) {
    switch (in.op) {
      case PlanInsn::kScalar1:
      case PlanInsn::kScalar2:
      case PlanInsn::kScalar4:
      case PlanInsn::kScalar8:
        return write_flat(s_, slot, 1, in.size, in.align_mask + 1u);
      case PlanInsn::kString:
        return string(slot, in.bound);
      default:
        return part(slot, in.member, p.extensibility);
    }
  }

  int32_t union_(const uint8_t *v, const cdr_meta *t) {
    const DepthGuard guard(depth_);
    if (guard.too_deep()) return CDR_INVALID_DATA;
    const cdr_meta *disc = t->discriminator;
    const cdr_meta *dt = value_type(disc);
    if (dt == nullptr) return CDR_INVALID_METADATA;
    uint64_t value = 0;
    if (!load_unsigned(v, dt->size, &value)) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid union discriminator size");
      return CDR_INVALID_METADATA;
    }
    if (keyholder_) return key_union(v, t, disc, value);
    // A final union must carry a branch to be read again: its discriminator
    // alone would give bytes no reader (ours included) accepts.
    if (t->extensibility == CDR_EXTENSIBILITY_FINAL && cdr_get_member_by_discriminator(t, value) == nullptr) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Can not find member by discriminator");
      return CDR_INVALID_DATA;
    }
    Delimiter d;
    int32_t rc = open(s_.version == XCDR_VERSION_2 && delimited_in_xcdr2(t), &d);
    if (rc == CDR_OK) rc = part(v, disc, t->extensibility);
    if (rc == CDR_OK) {
      if (const cdr_meta *branch = cdr_get_member_by_discriminator(t, value); branch != nullptr) {
        rc = part(member_at(v, t, branch), branch, t->extensibility);
      }
    }
    if (rc == CDR_OK && t->extensibility == CDR_EXTENSIBILITY_MUTABLE && s_.version != XCDR_VERSION_2) {
      rc = list_end();
    }
    close(d);
    return rc;
  }

  // Key-holder form of a structure: no DHEADER or member headers, the base
  // part first, then the members by id, only the keys when there are any.
  int32_t key_struct(const uint8_t *v, const cdr_meta *t) {
    return walk_key_members(
        t, [&](const cdr_meta *m, const cdr_meta *container) { return member(member_at(v, container, m), m); });
  }

  // Key-holder form of a union: the discriminator, then the selected branch
  // unless the discriminator is the key.
  int32_t key_union(const uint8_t *v, const cdr_meta *t, const cdr_meta *disc, uint64_t value) {
    if (const int32_t rc = member(v, disc); rc != CDR_OK || disc->key != 0) return rc;
    const cdr_meta *branch = cdr_get_member_by_discriminator(t, value);
    return branch == nullptr ? CDR_OK : member(member_at(v, t, branch), branch);
  }

  xcdr_stream &s_;
  bool keyholder_;
  const xcdr_plan *plan_;
  int depth_ = 0;
  uint64_t empty_bytes_ = 0;  // sample memory of the elements without wire bytes written so far
};

int32_t version_of(const cdr_meta *meta, uint32_t *version) {
  if ((meta->encoding_versions & 1) != 0) {
    *version = XCDR_VERSION_1;
  } else if ((meta->encoding_versions & 2) != 0) {
    *version = XCDR_VERSION_2;
  } else {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Failed to determine encoding version for the given metadata");
    return CDR_INVALID_METADATA;
  }
  return CDR_OK;
}

bool null_arguments(const cdr_meta *meta, const void *sample) {
  if (meta == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "CDR metadata is null");
    return true;
  }
  if (sample == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Data is null");
    return true;
  }
  return false;
}

}  // namespace

namespace korvo::xcdr {

int32_t encode_member(xcdr_stream &stream, const void *slot, const cdr_meta *member) {
  return Encoder(stream).member(static_cast<const uint8_t *>(slot), member);
}

int32_t encode_keyholder(xcdr_stream &stream, const void *slot, const cdr_meta *member) {
  return Encoder(stream, true).member(static_cast<const uint8_t *>(slot), member);
}

}  // namespace korvo::xcdr

extern "C" {

int32_t xcdr_get_encoding_type(const cdr_meta *meta, uint32_t version, uint32_t *result) {
  if (meta == nullptr || result == nullptr) return CDR_INVALID_ARGUMENT;
  if (version != XCDR_VERSION_1 && version != XCDR_VERSION_2) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid encoding version");
    return CDR_INVALID_ARGUMENT;
  }
  const cdr_meta *t = value_type(meta);
  if (t == nullptr) return CDR_INVALID_METADATA;
  const uint32_t ext = t->extensibility;
  if (ext > CDR_EXTENSIBILITY_MUTABLE) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid extensibility");
    return CDR_INVALID_METADATA;
  }
  const bool aggregate = t->kind == CDR_KIND_STRUCT || t->kind == CDR_KIND_UNION;
  if (ext == CDR_EXTENSIBILITY_MUTABLE) {
    *result = XCDR_ENCODING_PARAMETER_LIST;
  } else if (version == XCDR_VERSION_1) {
    // Optional members of final and appendable types carry their own
    // parameter headers; the type itself stays plain.
    *result = XCDR_ENCODING_PLAIN;
  } else {
    // XCDR2 writes a DHEADER for every structure or union that is not final,
    // unannotated ones included; only the delimited identifier promises it.
    *result = aggregate && ext != CDR_EXTENSIBILITY_FINAL ? XCDR_ENCODING_DELIMITED : XCDR_ENCODING_PLAIN;
  }
  return CDR_OK;
}

int32_t xcdr_get_enc_header(uint32_t version, uint32_t encoding, uint32_t endian, uint8_t header[4]) {
  if (encoding < XCDR_ENCODING_PLAIN || encoding > XCDR_ENCODING_DELIMITED) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid encoding type");
    return CDR_INVALID_ARGUMENT;
  }
  uint8_t id;
  if (version == XCDR_VERSION_1) {
    id = encoding == XCDR_ENCODING_PLAIN ? XCDR_ID_CDR_BE : XCDR_ID_PL_CDR_BE;
  } else if (version == XCDR_VERSION_2) {
    id = encoding == XCDR_ENCODING_PLAIN       ? XCDR_ID_CDR2_BE
         : encoding == XCDR_ENCODING_DELIMITED ? XCDR_ID_D_CDR2_BE
                                               : XCDR_ID_PL_CDR2_BE;
  } else {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalied encoding version");
    return CDR_INVALID_ARGUMENT;
  }
  if (header == nullptr) return CDR_INVALID_ARGUMENT;
  header[0] = 0;
  header[1] = static_cast<uint8_t>(id + (endian == XCDR_LITTLE_ENDIAN ? 1 : 0));
  header[2] = 0;
  header[3] = 0;
  return CDR_OK;
}

}  // extern "C"

namespace {

int64_t serialize(const cdr_meta *meta, const xcdr_plan *plan, const void *sample, void *buffer, uint32_t capacity,
                  uint32_t endian, uint32_t version) {
  if (null_arguments(meta, sample)) return CDR_INVALID_ARGUMENT;
  if (buffer == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "CDR buffer is null");
    return CDR_INVALID_ARGUMENT;
  }
  uint32_t encoding = 0;
  int32_t rc = xcdr_get_encoding_type(meta, version, &encoding);
  if (rc != CDR_OK) {
    log_failure("Failed to get encoding type", rc);
    return rc;
  }
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_FLAT;
  description.data = static_cast<uint8_t *>(buffer);
  description.capacity = capacity;
  xcdr_stream s;
  xcdr_stream_init(&s, endian == XCDR_BIG_ENDIAN ? XCDR_BIG_ENDIAN : XCDR_LITTLE_ENDIAN, version, encoding,
                   &description);
  uint8_t header[4];
  if ((rc = xcdr_get_enc_header(version, encoding, s.endian, header)) != CDR_OK) {
    log_failure("Failed to get encoding header", rc);
    return rc;
  }
  if ((rc = write_flat(s, header, 2, 1, 1)) != CDR_OK) {
    log_failure("Failed to write encoding header", rc);
    return rc;
  }
  if ((rc = write_flat(s, header + 2, 2, 1, 1)) != CDR_OK) {
    log_failure("Failed to write encoding options", rc);
    return rc;
  }
  s.origin = 4;
  rc = Encoder(s, false, plan).member(static_cast<const uint8_t *>(sample), meta);
  // The payload ends on a multiple of 4; the last option byte tells readers
  // how many of the final bytes are padding (DDS-XTypes 1.3, 7.6.3.1.2).
  const uint64_t pad = padding(s, 4);
  if (rc == CDR_OK) rc = write_flat(s, nullptr, 0, 1, 4);
  if (rc != CDR_OK) {
    log_failure("Failed to serialize data", rc);
    return rc;
  }
  static_cast<uint8_t *>(buffer)[3] = static_cast<uint8_t>(pad);
  return static_cast<int64_t>(s.cursor);
}

// Whether the plan's top-level structure has a program for version v + 1.
bool has_program(const xcdr_plan &plan, uint32_t v) {
  return v < 2 && plan.root != nullptr && plan.has_encoding[v];
}

// serialize() for a plan whose top-level structure has a program: the same
// bytes and results, without working out again what the plan knows.
int64_t serialize_planned(const xcdr_plan &plan, const void *sample, uint8_t *out, uint32_t capacity, uint32_t endian,
                          uint32_t version, bool quiet_when_short = false) {
  xcdr_stream s{};
  s.native_endian = XCDR_LITTLE_ENDIAN;
  s.endian = endian == XCDR_BIG_ENDIAN ? XCDR_BIG_ENDIAN : XCDR_LITTLE_ENDIAN;
  s.version = version;
  s.encoding = plan.encoding[version - 1];
  s.max_align = version == XCDR_VERSION_2 ? 4 : 8;
  s.buffer.mode = XCDR_BUFFER_FLAT;
  s.buffer.data = out;
  s.buffer.capacity = capacity;
  if (const int32_t rc = xcdr_get_enc_header(version, s.encoding, s.endian, out); rc != CDR_OK) {
    log_failure("Failed to get encoding header", rc);
    return rc;
  }
  s.cursor = 4;
  s.origin = 4;
  int32_t rc = Encoder(s, false, &plan).planned_struct(static_cast<const uint8_t *>(sample), *plan.root);
  const uint64_t pad = padding(s, 4);
  if (rc == CDR_OK) rc = write_flat(s, nullptr, 0, 1, 4);
  if (rc != CDR_OK) {
    if (!quiet_when_short || rc != CDR_OUT_OF_BUFFER) log_failure("Failed to serialize data", rc);
    return rc;
  }
  out[3] = static_cast<uint8_t>(pad);
  return static_cast<int64_t>(s.cursor);
}

}  // namespace

extern "C" {

int64_t xcdr_serialize_w_version(const cdr_meta *meta, const void *sample, void *buffer, uint32_t capacity,
                                 uint32_t endian, uint32_t version) {
  return serialize(meta, nullptr, sample, buffer, capacity, endian, version);
}

int64_t xcdr_plan_serialize(const xcdr_plan *plan, const void *sample, void *buffer, uint32_t capacity, uint32_t endian,
                            uint32_t version) {
  if (plan == nullptr) return CDR_INVALID_ARGUMENT;
  // A final structure that is one run: header, the sample's bytes, padding.
  const uint32_t v = version - 1;
  if (v < 2 && plan->whole[v] && endian != XCDR_BIG_ENDIAN && sample != nullptr && buffer != nullptr) {
    const uint64_t length = plan->whole_length[v];
    const uint64_t pad = (4 - (length & 3)) & 3;
    if (4 + length + pad <= capacity) {
      auto *out = static_cast<uint8_t *>(buffer);
      out[0] = 0;
      out[1] = version == XCDR_VERSION_2 ? XCDR_ID_CDR2_LE : XCDR_ID_CDR_LE;
      out[2] = 0;
      out[3] = static_cast<uint8_t>(pad);
      std::memcpy(out + 4, sample, length);
      std::memset(out + 4 + length, 0, pad);
      return static_cast<int64_t>(4 + length + pad);
    }
  }
  if (has_program(*plan, v) && sample != nullptr && buffer != nullptr && capacity >= 4) {
    return serialize_planned(*plan, sample, static_cast<uint8_t *>(buffer), capacity, endian, version);
  }
  return serialize(plan->meta, plan, sample, buffer, capacity, endian, version);
}

int64_t xcdr_plan_try_serialize(const xcdr_plan *plan, const void *sample, void *buffer, uint32_t capacity,
                                uint32_t version) {
  const uint32_t v = version - 1;
  if (plan == nullptr || !has_program(*plan, v) || plan->whole[v]) return CDR_NOT_IMPLEMENTED;
  if (sample == nullptr || buffer == nullptr || capacity < 4) return CDR_INVALID_ARGUMENT;
  return serialize_planned(*plan, sample, static_cast<uint8_t *>(buffer), capacity, XCDR_LITTLE_ENDIAN, version, true);
}

int64_t xcdr_serialize(const cdr_meta *meta, const void *sample, void *buffer, uint32_t capacity, uint32_t endian) {
  if (null_arguments(meta, sample)) return CDR_INVALID_ARGUMENT;
  uint32_t version = 0;
  if (const int32_t rc = version_of(meta, &version); rc != CDR_OK) return rc;
  return xcdr_serialize_w_version(meta, sample, buffer, capacity, endian, version);
}

}  // extern "C"

namespace {

int64_t buffer_size(const cdr_meta *meta, const xcdr_plan *plan, const void *sample, bool with_header,
                    uint32_t version) {
  if (meta == nullptr || (version != XCDR_VERSION_1 && version != XCDR_VERSION_2)) return CDR_INVALID_ARGUMENT;
  if (sample == nullptr || (held_by_pointer(meta) && is_null(meta, sample))) return 0;
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_FLAT;
  description.capacity = UINT64_MAX;
  xcdr_stream s;
  xcdr_stream_init(&s, XCDR_LITTLE_ENDIAN, version, 0, &description);
  const auto *v = static_cast<const uint8_t *>(sample);
  Encoder encoder(s, false, plan);
  const int32_t rc =
      plan != nullptr && plan->root != nullptr ? encoder.planned_struct(v, *plan->root) : encoder.member(v, meta);
  if (rc != CDR_OK) {
    log_failure("Failed to serialize data", rc);
    return rc;
  }
  if (!with_header) return static_cast<int64_t>(s.cursor);
  return static_cast<int64_t>(s.cursor + padding(s, 4) + 4);
}

}  // namespace

extern "C" {

int64_t xcdr_get_buffer_size_w_version(const cdr_meta *meta, const void *sample, bool with_header, uint32_t version) {
  return buffer_size(meta, nullptr, sample, with_header, version);
}

int64_t xcdr_plan_get_buffer_size(const xcdr_plan *plan, const void *sample, bool with_header, uint32_t version) {
  if (plan == nullptr) return CDR_INVALID_ARGUMENT;
  const uint32_t v = version - 1;
  if (v < 2 && plan->whole[v] && sample != nullptr) {
    const uint64_t length = plan->whole_length[v];
    return static_cast<int64_t>(with_header ? 4 + length + ((4 - (length & 3)) & 3) : length);
  }
  return buffer_size(plan->meta, plan, sample, with_header, version);
}

int64_t xcdr_get_buffer_size(const cdr_meta *meta, const void *sample, bool with_header) {
  if (null_arguments(meta, sample)) return CDR_INVALID_ARGUMENT;
  uint32_t version = 0;
  if (const int32_t rc = version_of(meta, &version); rc != CDR_OK) return rc;
  return xcdr_get_buffer_size_w_version(meta, sample, with_header, version);
}

}  // extern "C"
