// Text dumps of type descriptions and samples. One walk over a sample serves
// the three sample formats; where the text goes (a stream, a bounded buffer,
// a callback) is a sink behind it.

#include <korvodds/cdr_dump.h>

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

#include <korvodds/glog.h>

#include "cdr_record.h"

using korvo::cdr::for_each_member;
using korvo::cdr::is_self_pointer;
using korvo::cdr::read_pointer;
using korvo::cdr::resolve_type;

namespace {

// ---- Sinks ------------------------------------------------------------------------

class Sink {
 public:
  // Walks hold a Sink by reference and push text through put; the concrete sinks below decide what
  // happens to it.
  virtual ~Sink() = default;
  // False when the receiver wants no more text.
  virtual bool put(const char *text, size_t length) = 0;

  // The concrete sinks override the other put, which hides this overload in their own scope.
  // Callers therefore write through a Sink reference, where both are visible.
  bool put(const std::string &text) { return put(text.data(), text.size()); }
  // The format attribute counts the implicit this as argument 1, hence 2 and 3. One print gives
  // the receiver one complete piece of text, since formatting ends before put is called.
  bool print(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return put(text);
  }
  // Formats on the stack first and goes to the heap only when the text does not fit: 1023
  // characters fit in small together with their NUL, 1024 do not. A formatting error yields an
  // empty string.
  static std::string vformat(const char *format, va_list args) {
    char small[1024];
    // The first vsnprintf consumes the list it is given, so it gets a copy and args stays unread
    // for the second pass.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    // vsnprintf also writes a NUL, so the string is made one longer and cut back to n afterwards.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
  }
};

// Borrows the stream and never closes it. put returns true whatever fwrite reports, so this sink
// never ends a walk.
class FileSink final : public Sink {
 public:
  explicit FileSink(FILE *file) : file_(file) {}
  bool put(const char *text, size_t length) override {
    if (length != 0) std::fwrite(text, 1, length, file_);
    return true;
  }

 private:
  FILE *file_;
};

// Writes at most capacity - 1 characters and a NUL; counts the whole text.
class BufferSink final : public Sink {
 public:
  // start is the length of text already in the buffer; a walk appends after it and used() includes
  // it.
  BufferSink(char *buffer, uint64_t capacity, uint64_t start) : buffer_(buffer), capacity_(capacity), used_(start) {}
  bool put(const char *text, size_t length) override {
    // Written as a sum so that a capacity of 0 does not wrap around; in that case the buffer is
    // never touched and may be null. With capacity 8 and used 5, "abcd" finds room for 2, stores
    // "ab", puts the NUL at index 7 and leaves used at 9, so later pieces are only counted.
    if (used_ + 1 < capacity_) {
      const uint64_t room = capacity_ - 1 - used_;
      const uint64_t n = length < room ? length : room;
      std::memcpy(buffer_ + used_, text, n);
      buffer_[used_ + n] = '\0';
    }
    // Grows by the full length even when the text was cut, which lets a caller learn the size that
    // the whole text needs.
    used_ += length;
    return true;
  }
  uint64_t used() const { return used_; }

 private:
  char *buffer_;
  uint64_t capacity_;
  uint64_t used_;
};

// Passes each piece on as it comes. A piece may be a stretch out of the middle of a string, so the
// receiver must go by the length and not look for a NUL, and many pieces are temporaries that end
// with the call. A false from the callback ends the walk.
class CallbackSink final : public Sink {
 public:
  using Callback = bool (*)(void *, const char *, uint32_t);
  CallbackSink(Callback callback, void *context) : callback_(callback), context_(context) {}
  bool put(const char *text, size_t length) override {
    return callback_(context_, text, static_cast<uint32_t>(length));
  }

 private:
  Callback callback_;
  void *context_;
};

// ---- Values -------------------------------------------------------------------------

// Values of absent storage (a null slot) print as zero.
uint64_t read_unsigned(const void *at, uint32_t width) {
  return at != nullptr ? korvo::cdr::read_unsigned(at, width) : 0;
}

// memcpy puts no alignment demand on the address, and a null address leaves the zero of T{}.
template <typename T>
T read(const void *at) {
  T v{};
  if (at != nullptr) std::memcpy(&v, at, sizeof v);
  return v;
}

// Storage width of an enum or bitmask, always 1, 2, 4 or 8. A bitmask goes by its bit bound (9
// bits take 2 bytes, 17 take 4, 33 take 8), an enum by its size, with 3 rounded up to 4 and 0
// taken as 1.
uint32_t enum_width(const cdr_meta *type) {
  if (type->kind == CDR_KIND_BITMASK)
    return type->bit_bound <= 8 ? 1 : type->bit_bound <= 16 ? 2 : type->bit_bound <= 32 ? 4 : 8;
  return type->size <= 1 ? 1 : type->size == 2 ? 2 : type->size <= 4 ? 4 : 8;
}

const char *width_type(uint32_t width) {
  return width == 1 ? "uint8_t" : width == 2 ? "uint16_t" : width == 4 ? "uint32_t" : "uint64_t";
}

// Kinds whose value fits on one line through scalar_text; the walks test for them before they
// switch on the remaining kinds.
bool is_scalar(uint32_t kind) {
  return cdr_type_is_primitive(kind) || kind == CDR_KIND_ENUM || kind == CDR_KIND_BITMASK;
}

// The value of a scalar at `at` (zero when null) as dump text. JSON quotes the
// hexadecimal forms and gives null for non-finite numbers, so that the text parses.
std::string scalar_text(const cdr_meta *type, const void *at, bool json) {
  char b[64];
  bool hex = false;
  switch (type->kind) {
    case CDR_KIND_UINT8:
      std::snprintf(b, sizeof b, "%u", unsigned{read<uint8_t>(at)});
      break;
    case CDR_KIND_UINT16:
      std::snprintf(b, sizeof b, "%u", unsigned{read<uint16_t>(at)});
      break;
    case CDR_KIND_UINT32:
      std::snprintf(b, sizeof b, "%u", read<uint32_t>(at));
      break;
    case CDR_KIND_UINT64:
      std::snprintf(b, sizeof b, "%" PRIu64, read<uint64_t>(at));
      break;
    case CDR_KIND_INT8:
      std::snprintf(b, sizeof b, "%d", int{read<int8_t>(at)});
      break;
    case CDR_KIND_INT16:
      std::snprintf(b, sizeof b, "%d", int{read<int16_t>(at)});
      break;
    case CDR_KIND_INT32:
      std::snprintf(b, sizeof b, "%d", read<int32_t>(at));
      break;
    case CDR_KIND_INT64:
      std::snprintf(b, sizeof b, "%" PRId64, read<int64_t>(at));
      break;
    case CDR_KIND_CHAR:
      // A char prints as its code, not as the character: 'A' gives 41. Reading it as unsigned
      // keeps a byte such as 0xE9 at e9 rather than a sign-extended ffffffe9.
      std::snprintf(b, sizeof b, "%x", unsigned{read<uint8_t>(at)});
      hex = true;
      break;
    case CDR_KIND_WCHAR:
      // Padded to four digits, so 'A' gives 0041.
      std::snprintf(b, sizeof b, "%04x", unsigned{read<uint16_t>(at)});
      hex = true;
      break;
    case CDR_KIND_FLOAT:
    case CDR_KIND_DOUBLE: {
      double v = type->kind == CDR_KIND_FLOAT ? double{read<float>(at)} : read<double>(at);
      if (json && !std::isfinite(v)) return "null";
      std::snprintf(b, sizeof b, "%f", v);
      break;
    }
    case CDR_KIND_BOOLEAN:
      return read<uint8_t>(at) != 0 ? "true" : "false";
    default: {  // enum, bitmask
      // Two digits per byte of storage: the value 5 in a 2-byte enum prints as 0x0005.
      const uint32_t width = enum_width(type);
      std::snprintf(b, sizeof b, "0x%0*" PRIx64, static_cast<int>(width * 2), read_unsigned(at, width));
      hex = true;
      break;
    }
  }
  std::string text;
  text.reserve(sizeof b + 2);
  if (json && hex) text.push_back('"');
  text.append(b);
  if (json && hex) text.push_back('"');
  return text;
}

// The type a "c" listing shows for a scalar or string member.
std::string c_type(const cdr_meta *member, const cdr_meta *type) {
  // The declared name wins, so an alias or a named enum shows under its own name; the C spelling
  // of the kind is the fallback for an empty one.
  if (member->type_name[0] != '\0') return member->type_name;
  // cdr_type_name would give only the words enum or bitmask here, so the unsigned integer of the
  // same width stands in.
  if (type->kind == CDR_KIND_ENUM || type->kind == CDR_KIND_BITMASK) return width_type(enum_width(type));
  if (type->kind == CDR_KIND_BOOLEAN) return "bool";
  return cdr_type_name(type->kind);
}

// Returns the text with its surrounding quotes. Bytes from 0x20 up, other than the quote and the
// backslash, pass unchanged, so UTF-8 sequences stay intact.
std::string json_escape(const char *text) {
  std::string out = "\"";
  for (const char *p = text; *p != '\0'; ++p) {
    // Taken as unsigned so that bytes from 0x80 up do not count as negative and fall under the
    // control character test.
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// ---- Sample walk ------------------------------------------------------------------

enum class Mode { Yaml, Json, C, CallbackC };

// Walks description and storage side by side. Every step returns false to stop, and callers pass
// that straight up, so the first false ends the whole walk. A stop by the sink and a bad
// description look alike from the return value; only illegal_ tells them apart, and it is never
// reset, so one Dumper serves one walk.
class Dumper {
 public:
  Dumper(Sink &sink, Mode mode) : sink_(sink), mode_(mode) {}

  // False when the walk stopped; illegal() tells whether for a bad kind.
  bool sample(const cdr_meta *meta, const void *sample) {
    const cdr_meta *type = resolve_type(meta);
    if (type == nullptr) return fail();
    // JSON has its own recursion because of its separators and quoting; the other modes share
    // listing.
    if (mode_ == Mode::Json) return json_value(meta, type, sample, 0) && sink_.put("\n", 1);
    // The sample is the storage itself, not a slot with a pointer, hence false.
    return listing(meta, type, sample, 0, false);
  }
  bool illegal() const { return illegal_; }

 private:
  // Returns false so that a caller can record the error and stop in one statement.
  bool fail() {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Illegal CDR Type");
    illegal_ = true;
    return false;
  }

  bool indent(int depth) {
    // Depth 0 sends nothing, which spares the receiver an empty piece. Depth 2 gives two tabs in
    // the C modes and eight spaces in the others.
    if (depth <= 0) return true;
    const bool tabs = mode_ == Mode::C || mode_ == Mode::CallbackC;
    return sink_.put(std::string(static_cast<size_t>(depth) * (tabs ? 1 : 4), tabs ? '\t' : ' '));
  }

  // Storage of a member inside its container's storage, and where its value
  // lives (null when held by an absent pointer). `slot` is the member's slot.
  struct Place {
    // The type after links and aliases are followed. Name, declared type name and flags still have
    // to be read from the member's own record.
    const cdr_meta *type = nullptr;
    const void *value = nullptr;
    bool pointer = false;  // optional or external with its own allocation
  };
  // Returns false for an unresolvable type without recording it; callers add the fail().
  bool place(const cdr_meta *member, const void *slot, Place *out) {
    out->type = resolve_type(member);
    if (out->type == nullptr) return false;
    // Kinds that are pointers by nature get no second level from the optional or external flag:
    // their value stays the slot address, and the code that prints strings and sequences reads the
    // pointer from it.
    out->pointer = is_pointer(member) && !is_self_pointer(out->type->kind);
    out->value = out->pointer ? (slot != nullptr ? read_pointer(slot) : nullptr) : slot;
    return true;
  }

  static const char *slot_of(const cdr_meta *container, const cdr_meta *member, const void *storage) {
    // Keeps null as null, so members of absent storage count as absent too and no offset is added
    // to a null pointer.
    if (storage == nullptr) return nullptr;
    // Both offsets count from the same origin, so their difference is the place within the
    // container: a container at 16 with a member at 24 puts the slot 8 bytes into storage.
    return static_cast<const char *>(storage) + member->offset - container->offset;
  }

  // Base part then members of a struct, each through `fn(member, slot)`.
  template <typename Fn>
  bool struct_members(const cdr_meta *type, const void *storage, int depth, Fn &&fn) {
    // Counts levels of inheritance, starting at 0 for each struct, apart from the nesting depth of
    // the walk. It ends a chain of bases that leads back to itself.
    if (depth > kCdrMaxDepth) return fail();
    if (type->base != nullptr) {
      const cdr_meta *base = resolve_type(type->base);
      if (base == nullptr) return fail();
      // The base part lies at the start of the same storage, so the pointer is passed on unchanged
      // and slot_of subtracts the base record's own offset.
      if (!struct_members(base, storage, depth + 1, fn)) return false;
    }
    // A false from fn stops for_each_member and comes back as the result here.
    return for_each_member(type, [&](const cdr_meta *m) { return fn(m, slot_of(type, m, storage)); });
  }

  // The selected branch of a union (null when none), and its discriminator.
  bool union_branch(const cdr_meta *type, const void *storage, const cdr_meta **disc_type, uint64_t *value,
                    const cdr_meta **branch) {
    *disc_type = type->discriminator != nullptr ? resolve_type(type->discriminator) : nullptr;
    // Without a discriminator type the branch cannot be chosen, so this counts as an illegal
    // description, unlike a bad width below.
    if (*disc_type == nullptr) return fail();
    // The size in the discriminator's own record goes first; 0 there falls back to the resolved
    // type.
    uint32_t width = type->discriminator->size != 0 ? type->discriminator->size : (*disc_type)->size;
    *branch = nullptr;
    *value = 0;
    // Only these widths can be read. Any other is logged, but the walk goes on with value 0 and no
    // branch, so the rest of the sample still prints.
    if (width != 1 && width != 2 && width != 4 && width != 8) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid union discriminator size");
      return true;
    }
    *value = read_unsigned(storage, width);
    *branch = cdr_get_member_by_discriminator(type, *value);
    // A null branch is a valid result: the value may select no member, and callers then print
    // none.
    return true;
  }

  // The elements of one sequence or array that a dump prints; the rest are
  // counted in one line. A decode may hold millions of elements (of a
  // zero-size type, say) that one screen of text describes as well.
  static constexpr uint32_t kShownElements = 1024;

  // data is null only together with a count of 0, so element_at is never reached without storage.
  // The null flag keeps a missing collection apart from an empty one.
  struct Elements {
    const cdr_meta *member = nullptr, *type = nullptr;
    const char *data = nullptr;
    uint32_t count = 0, stride = 0;
    bool indirect = false, null = false;
  };
  bool elements(const cdr_meta *type, const void *value, Elements *e) {
    // The single member of a collection record describes its element and sits right after it.
    if (type->member_count != 1) return fail();
    e->member = type + 1;
    e->type = resolve_type(e->member);
    if (e->type == nullptr) return fail();
    const bool sequence = type->kind == CDR_KIND_SEQUENCE;
    const bool aggregate = e->type->kind == CDR_KIND_STRUCT || e->type->kind == CDR_KIND_UNION;
    // A sequence stores its structs and unions as pointers even when the element has no pointer
    // flag, while an array holds them in place. Naturally pointer-like kinds are excluded, as in
    // place().
    e->indirect = (is_pointer(e->member) && !is_self_pointer(e->type->kind)) || (sequence && aggregate);
    // Slots that hold a pointer are 8 bytes wide. For a 24-byte struct, an array steps by 24 and a
    // sequence by 8 with indirect set.
    e->stride = e->indirect || is_self_pointer(e->type->kind) ? 8 : e->member->size;
    if (sequence) {
      // The slot of a sequence holds a pointer to its header, not the header itself.
      auto *seq = static_cast<const cdr_sequence *>(value != nullptr ? read_pointer(value) : nullptr);
      e->null = seq == nullptr;
      // The header must agree with the description before its data is used. If not, the count
      // stays 0 and the sequence prints as empty, not as null.
      if (seq != nullptr && seq->element_size == e->stride && seq->length <= seq->capacity && seq->data != nullptr) {
        e->data = static_cast<const char *>(seq->data);
        e->count = seq->length;
      }
    } else {
      e->null = value == nullptr;
      e->data = static_cast<const char *>(value);
      // The extents must fit the size of the array type, checked in 64 bits: 4 elements of 8 bytes
      // in a type of 24 bytes give a count of 0. Elements without size give 0 as well.
      e->count =
          e->null || e->stride == 0 || uint64_t{get_dimension(type)} * e->stride > type->size ? 0 : get_dimension(type);
    }
    return true;
  }
  // Value location of element i.
  static const void *element_at(const Elements &e, uint32_t i) {
    // Widened before multiplying: index 1023 with a stride of 5,000,000 already passes 32 bits.
    const char *slot = e.data + uint64_t{i} * e.stride;
    // The result can be null for an indirect element that is absent; the value printers take that
    // as no value.
    return e.indirect ? read_pointer(slot) : slot;
  }
  std::string element_type_name(const Elements &e) {
    return e.member->type_name[0] != '\0' ? e.member->type_name : cdr_type_name(e.type->kind);
  }

  // ---- "c" listing and YAML-like text ----

  bool listing(const cdr_meta *member, const cdr_meta *type, const void *value, int depth, bool pointer) {
    // Elements of a collection are listed two levels deeper, so nested collections reach the limit
    // in half as many steps as nested structs.
    if (depth > kCdrMaxDepth) return fail();
    const bool yaml = mode_ == Mode::Yaml;
    const char *name = member->name;
    const char *star = pointer ? "*" : "";
    const uint32_t kind = type->kind;
    if (is_scalar(kind)) {
      if (!indent(depth)) return false;
      if (yaml) return sink_.print("%s: %s (%s)\n", name, scalar_text(type, value, false).c_str(), member->type_name);
      // Only the callback form shows an absent bool as null; in the plain C form it falls to the 0
      // below.
      if (kind == CDR_KIND_BOOLEAN && mode_ == Mode::CallbackC && value == nullptr)
        return sink_.print("bool%s %s: null\n", star, name);
      // An absent pointer prints a bare 0 whatever the kind, so a missing enum shows 0 and not
      // 0x00000000.
      const std::string text = pointer && value == nullptr ? "0" : scalar_text(type, value, false);
      return sink_.print("%s%s %s: %s\n", c_type(member, type).c_str(), star, name, text.c_str());
    }
    switch (kind) {
      case CDR_KIND_STRING: {
        // value is the slot, which holds the address of the characters; a null slot or a null
        // pointer in it both end as (null).
        const char *text = static_cast<const char *>(value != nullptr ? read_pointer(value) : nullptr);
        if (!indent(depth)) return false;
        if (yaml) return sink_.print("%s: %s (%s)\n", name, text != nullptr ? text : "(null)", member->type_name);
        if (mode_ == Mode::CallbackC) return escaped_string(name, text);
        return sink_.print("%s %s: %s\n", c_type(member, type).c_str(), name, text != nullptr ? text : "(null)");
      }
      case CDR_KIND_WSTRING: {
        auto *units = static_cast<const uint16_t *>(value != nullptr ? read_pointer(value) : nullptr);
        if (!indent(depth)) return false;
        bool ok = yaml ? sink_.print("%s: ", name)
                       : sink_.print("%s %s: ", member->kind == CDR_KIND_ALIAS ? member->type_name : "wchar", name);
        // Each 16-bit unit gets its own line: "AB" prints 0041 and then 0042, before the type name
        // or the blank end of line.
        for (uint32_t i = 0, n = cdr_wide_string_len(units); ok && i < n; ++i) ok = sink_.print("%04x\n", units[i]);
        return ok && (yaml ? sink_.print("(%s)\n", member->type_name) : sink_.put("\n", 1));
      }
      case CDR_KIND_STRUCT:
      case CDR_KIND_UNION:
        return aggregate(member, type, value, depth, pointer);
      case CDR_KIND_SEQUENCE:
      case CDR_KIND_ARRAY:
        return collection(member, type, value, depth);
      default:
        return fail();
    }
  }

  // Prints a header, then the members at the inner depth, then a closing brace in the C forms. The
  // members come back through listing, which makes the recursion.
  bool aggregate(const cdr_meta *member, const cdr_meta *type, const void *value, int depth, bool pointer) {
    const bool yaml = mode_ == Mode::Yaml;
    const bool is_union = type->kind == CDR_KIND_UNION;
    const char *name = member->name;
    // The YAML form of an unnamed record (record 0, elements) has no header
    // and lists its members at its own depth.
    int inner = depth + 1;
    if (yaml) {
      if (name[0] == '\0') {
        inner = depth;
      } else if (!indent(depth) ||
                 !sink_.print("%s(%s - %s):\n", name, is_union ? "UNION" : "STRUCT", member->type_name)) {
        return false;
      }
      // An absent struct or union keeps its header in YAML and has nothing below it.
      if (value == nullptr) return true;
    } else {
      const char *star = pointer ? "*" : "";
      if (!indent(depth)) return false;
      if (value == nullptr && pointer)
        return name[0] != '\0' ? sink_.print("%s* %s: (null)\n", type->type_name, name)
                               : sink_.print("%s* (null)\n", type->type_name);
      if (!(name[0] != '\0' ? sink_.print("%s%s %s {\n", type->type_name, star, name)
                            : sink_.print("%s%s {\n", type->type_name, star)))
        return false;
    }
    bool ok;
    if (is_union) {
      const cdr_meta *disc = nullptr, *branch = nullptr;
      uint64_t d = 0;
      ok = union_branch(type, value, &disc, &d, &branch);
      // YAML lists only the selected branch; the C forms show the discriminator first.
      if (ok && !yaml) {
        // The discriminator is read at the start of the union's storage, so value serves as its
        // address. It prints as its own type, which makes an enum discriminator hexadecimal.
        ok = indent(inner) && sink_.print("%s _d: %s\n", c_type(type->discriminator, disc).c_str(),
                                          scalar_text(disc, value, false).c_str());
      }
      if (ok && branch != nullptr) ok = member_listing(type, branch, value, inner);
    } else {
      // Base members arrive through the same callback and print at the same depth, so a derived
      // struct looks flat.
      ok = struct_members(type, value, 0,
                          [&](const cdr_meta *m, const void *slot) { return member_listing(nullptr, m, slot, inner); });
    }
    if (!ok) return false;
    return yaml || (indent(depth) && sink_.put("}\n", 2));
  }

  // One member given its slot (or, with `container`, the container's storage).
  bool member_listing(const cdr_meta *container, const cdr_meta *m, const void *at, int depth) {
    // A union branch comes with its container and needs its slot worked out; struct_members has
    // already done that for a struct member.
    const void *slot = container != nullptr ? slot_of(container, m, at) : at;
    Place p;
    if (!place(m, slot, &p)) return fail();
    return listing(m, p.type, p.value, depth, p.pointer);
  }

  bool collection(const cdr_meta *member, const cdr_meta *type, const void *value, int depth) {
    const bool yaml = mode_ == Mode::Yaml;
    const char *what = type->kind == CDR_KIND_SEQUENCE ? "SEQUENCE" : "ARRAY";
    Elements e;
    // The description is checked before the indentation goes out, so an illegal collection leaves
    // no partial line.
    if (!elements(type, value, &e) || !indent(depth)) return false;
    const std::string etype = element_type_name(e);
    if (yaml) {
      if (!sink_.print("%s(%s - %s):\n", member->name, what, etype.c_str())) return false;
    } else if (e.null && type->kind == CDR_KIND_SEQUENCE) {
      // A missing sequence ends here with (null), while an empty one goes on to a header with [0].
      return sink_.print("%s %s (%s): (null)\n", etype.c_str(), member->name, what);
    } else if (!sink_.print("%s %s (%s)[%u]\n", etype.c_str(), member->name, what, e.count)) {
      return false;
    }
    // The header keeps the full count; only the lines that follow are limited.
    const uint32_t shown = e.count < kShownElements ? e.count : kShownElements;
    for (uint32_t i = 0; i < shown; ++i) {
      const void *at = element_at(e, i);
      if (yaml) {
        if (!indent(depth + 1)) return false;
        const uint32_t k = e.type->kind;
        // In YAML scalars and strings share the line with their index. Other kinds get a line for
        // the index and a nested listing.
        if (is_scalar(k)) {
          if (!sink_.print("%s[%u]: %s\n", member->name, i, scalar_text(e.type, at, false).c_str())) return false;
        } else if (k == CDR_KIND_STRING) {
          const char *text = static_cast<const char *>(read_pointer(at));
          if (!sink_.print("%s[%u]: %s\n", member->name, i, text != nullptr ? text : "(null)")) return false;
        } else {
          if (!sink_.print("%s[%u]:\n", member->name, i) || !listing(e.member, e.type, at, depth + 2, e.indirect))
            return false;
        }
      } else if (!indent(depth + 1) || !sink_.print("[%u]:\n", i) ||
                 !listing(e.member, e.type, at, depth + 2, e.indirect)) {
        return false;
      }
    }
    if (shown == e.count) return true;
    // For 5000 elements, 1024 are listed and this line counts the other 3976.
    return indent(depth + 1) && sink_.print("... %u more elements\n", e.count - shown);
  }

  // Callback listing of a text: control characters written as escapes.
  bool escaped_string(const char *name, const char *text) {
    // The caller has already written the indentation. The text goes out in unescaped runs with the
    // escapes between them: a, tab, b makes the pieces "a", "\t" spelled out, and "b", then the
    // line end.
    if (!sink_.print("char %s: ", name)) return false;
    if (text == nullptr) return sink_.put("(null)\n", 7);
    const char *run = text;
    // There is no end condition because the body must see the NUL: it flushes the last run before
    // leaving.
    for (const char *p = text;; ++p) {
      const char *escape = nullptr;
      switch (*p) {
        case '\b':
          escape = "\\b";
          break;
        case '\t':
          escape = "\\t";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\v':
          escape = "\\v";
          break;
        case '\r':
          escape = "\\r";
          break;
        case '?':
          escape = "\\?";
          break;
        case '\\':
          escape = "\\\\";
          break;
        default:
          break;
      }
      // Bytes without an escape just lengthen the run and go out unchanged with it.
      if (escape == nullptr && *p != '\0') continue;
      // Two escapes in a row leave an empty run between them, which is not sent.
      if (p > run && !sink_.put(run, static_cast<size_t>(p - run))) return false;
      if (*p == '\0') break;
      // Each escape in the switch is exactly two characters long.
      if (!sink_.put(escape, 2)) return false;
      run = p + 1;
    }
    return sink_.put("\n", 1);
  }

  // ---- JSON ----

  bool json_value(const cdr_meta *member, const cdr_meta *type, const void *value, int depth) {
    if (depth > kCdrMaxDepth) return fail();
    const uint32_t kind = type->kind;
    (void)member;
    if (is_scalar(kind)) return sink_.put(scalar_text(type, value, true));
    switch (kind) {
      case CDR_KIND_STRING: {
        const char *text = static_cast<const char *>(value != nullptr ? read_pointer(value) : nullptr);
        // JSON null marks a missing string; an empty one prints as two quotes.
        return sink_.put(text != nullptr ? json_escape(text) : std::string("null"));
      }
      case CDR_KIND_WSTRING: {
        auto *units = static_cast<const uint16_t *>(value != nullptr ? read_pointer(value) : nullptr);
        if (units == nullptr) return sink_.put("0", 1);
        std::string text = "\"";
        char b[8];
        // All units join into one string of four digits each: "AB" gives "00410042".
        for (uint32_t i = 0, n = cdr_wide_string_len(units); i < n; ++i) {
          std::snprintf(b, sizeof b, "%04x", units[i]);
          text += b;
        }
        return sink_.put(text + "\"");
      }
      case CDR_KIND_STRUCT: {
        if (value == nullptr) return sink_.put("null", 4);
        if (!sink_.put("{\n", 2)) return false;
        // Shared by the base part and the struct's own members, so the comma also falls correctly
        // between the two. It goes before each member except the first, which leaves no trailing
        // comma.
        bool first = true;
        bool ok = struct_members(type, value, 0, [&](const cdr_meta *m, const void *slot) {
          Place p;
          if (!place(m, slot, &p)) return fail();
          if (!first && !sink_.put(", \n", 3)) return false;
          first = false;
          return indent(depth + 1) && sink_.put(json_escape(m->name) + ": ") &&
                 json_value(m, p.type, p.value, depth + 1);
        });
        // The line end after the last member is left out for a struct with no members, which
        // prints as an opening and a closing brace on two lines.
        if (!ok || (!first && !sink_.put("\n", 1))) return false;
        return indent(depth) && sink_.put("}", 1);
      }
      case CDR_KIND_UNION: {
        if (value == nullptr) return sink_.put("null", 4);
        const cdr_meta *disc = nullptr, *branch = nullptr;
        uint64_t d = 0;
        // Runs before the first brace is written, so an illegal union adds no text of its own.
        if (!union_branch(type, value, &disc, &d, &branch)) return false;
        // The branch is wrapped in its own object under _u, so a union without a selected branch
        // still prints a complete object with _u empty.
        if (!sink_.put("{\n", 2) || !indent(depth + 1) || !sink_.print("\"_d\": %" PRIu64 ",\n", d) ||
            !indent(depth + 1) || !sink_.put("\"_u\": {\n", 8))
          return false;
        if (branch != nullptr) {
          Place p;
          if (!place(branch, slot_of(type, branch, value), &p)) return fail();
          if (!indent(depth + 2) || !sink_.put(json_escape(branch->name) + ": ") ||
              !json_value(branch, p.type, p.value, depth + 2) || !sink_.put("\n", 1))
            return false;
        }
        return indent(depth + 1) && sink_.put("}\n", 2) && indent(depth) && sink_.put("}", 1);
      }
      case CDR_KIND_SEQUENCE:
      case CDR_KIND_ARRAY: {
        Elements e;
        if (!elements(type, value, &e)) return false;
        // null stands for a missing collection; an empty one prints as a pair of brackets.
        if (e.null) return sink_.put("null", 4);
        const bool nested = e.type->kind == CDR_KIND_STRUCT || e.type->kind == CDR_KIND_UNION;
        const uint32_t shown = e.count < kShownElements ? e.count : kShownElements;
        // The elided elements stay a valid JSON array: one string counts them.
        const auto elided = [&] {
          // The counting string follows the last shown element as one more entry, so it brings its
          // own comma.
          return shown == e.count || sink_.print("%s\"... %u more elements\"", shown > 0 ? ", " : "", e.count - shown);
        };
        // Simple elements stay on one line: 1 and 2 print as [ 1, 2 ]. Only elements that are
        // themselves structs or unions use the multi-line form below.
        if (!nested) {
          if (!sink_.put("[", 1)) return false;
          for (uint32_t i = 0; i < shown; ++i)
            if ((i > 0 && !sink_.put(",", 1)) || !sink_.put(" ", 1) ||
                !json_value(e.member, e.type, element_at(e, i), depth + 1))
              return false;
          return elided() && sink_.put(" ]", 2);
        }
        if (!sink_.put("[\n", 2)) return false;
        // Only the first element is indented; each later one follows the closing brace of the one
        // before it after a comma.
        for (uint32_t i = 0; i < shown; ++i)
          if (!(i > 0 ? sink_.put(", ", 2) : indent(depth + 1)) ||
              !json_value(e.member, e.type, element_at(e, i), depth + 1))
            return false;
        return elided() && sink_.put("\n", 1) && indent(depth) && sink_.put("]", 1);
      }
      default:
        return fail();
    }
  }

  // Borrowed, so the sink must outlive the walk.
  Sink &sink_;
  Mode mode_;
  bool illegal_ = false;
};

// The walk builds its text in std::string pieces; running out of memory ends
// it with the codec's out-of-memory code (the text so far stays written).
int32_t run(const cdr_meta *meta, const void *sample, Sink &sink, Mode mode) {
  return korvo::guard<int32_t>(CDR_OUT_OF_MEMORY, [&] {
    Dumper dumper(sink, mode);
    (void)dumper.sample(meta, sample);
    // The result of the walk is dropped on purpose of the return code: a receiver that wants no
    // more text is no error, and only an illegal description is reported.
    return dumper.illegal() ? CDR_INVALID_METADATA : CDR_OK;
  });
}

// ---- Type listings -------------------------------------------------------------------

void dump_fields(const cdr_meta *r, FILE *out, int depth) {
  // A description nested too deeply is cut off without a message, as this listing has no result to
  // carry an error.
  if (depth > kCdrMaxDepth) return;
  const std::string pad(static_cast<size_t>(depth) * 4, ' ');
  // For a member with a linked type, the subtree count and the CDR size and alignment come from
  // that type. Size, offset and alignment stay those of the member's own record, since they
  // describe its place in the container.
  const cdr_meta *linked = r->linked_type;
  const char *p = pad.c_str();
  std::fprintf(out, "%sField Name: %s\n", p, r->name);
  std::fprintf(out, "%sType Name: %s%s\n", p, r->type_name, is_pointer(r) ? "*" : "");
  std::fprintf(out, "%sType: %s\n", p, cdr_name(r->kind));
  std::fprintf(out, "%sID: %u\n", p, r->id);
  std::fprintf(out, "%sCount: %u\n", p, unsigned{r->member_count});
  std::fprintf(out, "%sMeta Count: %u\n", p, unsigned{linked != nullptr ? linked->subtree_count : r->subtree_count});
  std::fprintf(out, "%sSize: %u\n", p, r->size);
  std::fprintf(out, "%sOffset: %u\n", p, r->offset);
  std::fprintf(out, "%sAlign: %u\n", p, unsigned{r->align});
  std::fprintf(out, "%sCDR Size: %u\n", p, linked != nullptr ? linked->cdr_size : r->cdr_size);
  std::fprintf(out, "%sCDR Align: %u\n", p, unsigned{linked != nullptr ? linked->cdr_align : r->cdr_align});
  switch (r->kind) {
    case CDR_KIND_SEQUENCE:
    case CDR_KIND_ARRAY:
    case CDR_KIND_ALIAS:
    case CDR_KIND_UNION:
    case CDR_KIND_STRUCT: {
      // The members of a linked type are listed in place, but not behind a pointer: there the walk
      // stays with the record's own members and does not enter the linked type.
      const cdr_meta *t = linked != nullptr && !is_pointer(r) ? linked : r;
      for_each_member(t, [&](const cdr_meta *m) {
        dump_fields(m, out, depth + 1);
        return true;
      });
      break;
    }
    default:
      break;
  }
}

// Prints a member as a C-like declaration and recurses for structs and unions held in place. Kinds
// without a case and aliases print nothing.
void dump_declaration(const cdr_meta *r, FILE *out, int depth) {
  if (depth > kCdrMaxDepth) return;
  const std::string pad(static_cast<size_t>(depth) * 4, ' ');
  const char *p = pad.c_str();
  const char *star = is_pointer(r) ? "*" : "";
  // Supplies the members and the enum width; names, kind and flags still come from r.
  const cdr_meta *t = r->linked_type != nullptr ? r->linked_type : r;
  switch (r->kind) {
    case CDR_KIND_SEQUENCE:
      // The C type is the same for all sequences, so the element type goes into a trailing
      // comment. r[1] is an element record only when there is exactly one member.
      std::fprintf(out, "%s%s %s; // %s\n", p, cdr_type_name(r->kind), r->name,
                   r->member_count == 1 ? r[1].type_name : "");
      return;
    case CDR_KIND_ARRAY: {
      if (r->member_count != 1) return;
      const cdr_meta *e = &r[1];
      const cdr_meta *et = resolve_type(e);
      // Several dimensions are flattened into one: extents 2 and 3 print as [6].
      const uint32_t n = get_dimension(r);
      // For an array held by pointer the parentheses matter: (*name)[n] is one pointer to n
      // elements, while *name[n] would be n pointers.
      if (et != nullptr && (et->kind == CDR_KIND_STRUCT || et->kind == CDR_KIND_UNION))
        std::fprintf(out, "%sstruct %s* %s[%u];\n", p, e->type_name, r->name, n);
      else if (is_pointer(r))
        std::fprintf(out, "%s%s (*%s)[%u];\n", p, cdr_type_name(e->kind), r->name, n);
      else
        std::fprintf(out, "%s%s %s[%u];\n", p, cdr_type_name(e->kind), r->name, n);
      return;
    }
    case CDR_KIND_STRUCT:
    case CDR_KIND_UNION: {
      // Behind a pointer the type is only named, not written out.
      if (is_pointer(r)) {
        std::fprintf(out, "%sstruct %s* %s\n", p, r->type_name, r->name);
        return;
      }
      std::fprintf(out, "%sstruct {\n", p);
      int inner = depth + 1;
      if (r->kind == CDR_KIND_UNION) {
        std::fprintf(out, "%s    int32_t _d;\n%s    union {\n", p, p);
        // The members of a union sit inside an extra block named _u, one level deeper than struct
        // members.
        inner = depth + 2;
      }
      for_each_member(t, [&](const cdr_meta *m) {
        dump_declaration(m, out, inner);
        return true;
      });
      if (r->kind == CDR_KIND_UNION) std::fprintf(out, "%s    } _u;\n", p);
      // Record 0 or another unnamed record has just the type name before the semicolon, without a
      // stray space.
      std::fprintf(out, "%s} %s%s%s;\n", p, r->type_name, r->name[0] != '\0' ? " " : "", r->name);
      return;
    }
    case CDR_KIND_ENUM:
    case CDR_KIND_BITMASK:
      std::fprintf(out, "%s%s%s %s;\n", p, width_type(enum_width(t)), star, r->name);
      return;
    case CDR_KIND_ALIAS:
      return;
    default:
      if (cdr_type_is_primitive(r->kind) || r->kind == CDR_KIND_STRING || r->kind == CDR_KIND_WSTRING)
        std::fprintf(out, "%s%s%s %s;\n", p, cdr_type_name(r->kind), star, r->name);
      return;
  }
}

}  // namespace

extern "C" {

// Names of kinds as the field listing shows them. The result is a string literal, never null and
// not to be freed; an unknown kind gives NONE.
const char *cdr_name(uint32_t kind) {
  switch (kind) {
    case CDR_KIND_STRING:
      return "STRING";
    case CDR_KIND_SEQUENCE:
      return "SEQUENCE";
    case CDR_KIND_UINT8:
      return "UINT8";
    case CDR_KIND_UINT32:
      return "UINT32";
    case CDR_KIND_UINT64:
      return "UINT64";
    case CDR_KIND_UINT16:
      return "UINT16";
    case CDR_KIND_WSTRING:
      return "WSTRING";
    case CDR_KIND_ARRAY:
      return "ARRAY";
    case CDR_KIND_ALIAS:
      return "ALIAS";
    case CDR_KIND_INT8:
      return "INT8";
    case CDR_KIND_CHAR:
      return "CHAR";
    case CDR_KIND_DOUBLE:
      return "DOUBLE";
    case CDR_KIND_ENUM:
      return "ENUM";
    case CDR_KIND_FLOAT:
      return "FLOAT";
    case CDR_KIND_INT32:
      return "INT32";
    case CDR_KIND_INT64:
      return "INT64";
    case CDR_KIND_BITMASK:
      return "BITMASK";
    case CDR_KIND_INT16:
      return "INT16";
    case CDR_KIND_UNION:
      return "UNION";
    case CDR_KIND_WCHAR:
      return "WCHAR";
    case CDR_KIND_BOOLEAN:
      return "BOOLEAN";
    case CDR_KIND_STRUCT:
      return "STRUCT";
    default:
      return "NONE";
  }
}

// C spelling of a kind's storage. Strings and sequences already carry their star, so callers must
// not count that pointer again. An unknown kind gives NONE, as in cdr_name.
const char *cdr_type_name(uint32_t kind) {
  switch (kind) {
    case CDR_KIND_STRING:
      return "char*";
    case CDR_KIND_SEQUENCE:
      return "struct cdr_sequence*";
    case CDR_KIND_UINT8:
      return "uint8_t";
    case CDR_KIND_UINT32:
      return "uint32_t";
    case CDR_KIND_UINT64:
      return "uint64_t";
    case CDR_KIND_UINT16:
    // Wide characters are stored as 16-bit units and share the spelling.
    case CDR_KIND_WCHAR:
      return "uint16_t";
    case CDR_KIND_WSTRING:
      return "uint16_t*";
    case CDR_KIND_ARRAY:
      return "array";
    case CDR_KIND_ALIAS:
      return "typedef";
    case CDR_KIND_INT8:
      return "int8_t";
    case CDR_KIND_CHAR:
      return "char";
    case CDR_KIND_DOUBLE:
      return "double";
    case CDR_KIND_ENUM:
      return "enum";
    case CDR_KIND_FLOAT:
      return "float";
    case CDR_KIND_INT32:
      return "int32_t";
    case CDR_KIND_INT64:
      return "int64_t";
    case CDR_KIND_BITMASK:
      return "bitmask";
    case CDR_KIND_INT16:
      return "int16_t";
    case CDR_KIND_UNION:
      return "union";
    case CDR_KIND_BOOLEAN:
      return "bool";
    case CDR_KIND_STRUCT:
      return "struct";
    default:
      return "NONE";
  }
}

void cdr_dump(const cdr_meta *meta, FILE *out) {
  // Building the padding strings can throw, and callers are C code, so the work runs inside guard.
  if (meta != nullptr && out != nullptr) korvo::guard([&] { dump_fields(meta, out, 0); });
}

void cdr_dump_struct(const cdr_meta *meta, FILE *out) {
  if (meta == nullptr || out == nullptr) return;
  korvo::guard([&] {
    dump_declaration(meta, out, 0);
    std::fputs("\n", out);
  });
}

// The type of out depends on format: a char buffer for CDR_DUMP_C_BUFFER, where null is refused,
// and a FILE pointer for the others, where null means stdout.
int32_t cdr_dump_data(const cdr_meta *meta, const void *sample, void *out, int format) {
  if (meta == nullptr || sample == nullptr) return CDR_INVALID_ARGUMENT;
  if (format == CDR_DUMP_C_BUFFER) {
    if (out == nullptr) return CDR_INVALID_ARGUMENT;
    char *buffer = static_cast<char *>(out);
    // Text is appended after what the buffer holds, so it must contain a terminated string on
    // entry, an empty one for a fresh dump.
    BufferSink sink(buffer, UINT64_MAX, std::strlen(buffer));
    return run(meta, sample, sink, Mode::C);
  }
  // The buffer format was handled above; any other value outside this range writes nothing and
  // still returns CDR_OK.
  if (format < CDR_DUMP_YAML || format > CDR_DUMP_C) return CDR_OK;
  FileSink sink(out != nullptr ? static_cast<FILE *>(out) : stdout);
  const Mode mode = format == CDR_DUMP_YAML ? Mode::Yaml : format == CDR_DUMP_JSON ? Mode::Json : Mode::C;
  return run(meta, sample, sink, mode);
}

int64_t cdr_dump_data_to_buffer(const cdr_meta *meta, const void *sample, char *buffer, uint64_t capacity) {
  // A null buffer is accepted with capacity 0, which makes the call a pure measurement.
  if (meta == nullptr || sample == nullptr || (buffer == nullptr && capacity != 0)) return CDR_INVALID_ARGUMENT;
  // Leaves a valid empty string even if the walk ends before its first piece.
  if (capacity != 0) buffer[0] = '\0';
  BufferSink sink(buffer, capacity, 0);
  const int32_t rc = run(meta, sample, sink, Mode::C);
  // The length of the whole text without its NUL, even when it was cut: a result of 2000 needs a
  // capacity of 2001, and a result at or above the capacity means truncation.
  return rc != CDR_OK ? rc : static_cast<int64_t>(sink.used());
}

bool cdr_dump_data_v2(const cdr_meta *meta, const void *sample,
                      bool (*callback)(void *context, const char *text, uint32_t length), void *context, int format) {
  // Only the C format exists in callback form; anything else is refused before the callback is
  // ever called.
  if (format != CDR_DUMP_C || callback == nullptr || meta == nullptr || sample == nullptr) return false;
  return korvo::guard(false, [&] {
    CallbackSink sink(callback, context);
    Dumper dumper(sink, Mode::CallbackC);
    // False here means that the callback stopped the walk. An illegal description still returns
    // true, with the text up to that point already delivered.
    return dumper.sample(meta, sample) || dumper.illegal();
  });
}

void cdr_dump_buffer(void) {
  std::fputs("cdr_dump_buffer is deprecated. use cdr_dump_data_v2\n", stderr);
}

}  // extern "C"
