// Metastring parser: turns the text form of a type into a cdr_meta record
// array. The text may come from a peer, so every read is bounded by the text
// itself, by the 16-bit record counts and by a nesting limit.
#include "cdr_record.h"

#include <korvodds/glog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

constexpr uint32_t kMaxRecords = 0xFFFF;  // subtree_count is 16-bit
// Records are large (their names are inline): a first array of a few
// kilobytes stays on the heap, where a larger one would be a fresh mapping
// per parse, and one that the many small parses of a type's members pay for.
constexpr size_t kRootCapacity = 16;

// Largest sample a parsed description may declare (see cdr_set_max_sample_size).
std::atomic<uint32_t> max_sample_size{CDR_DEFAULT_MAX_SAMPLE_SIZE};

// What the codecs spend on one value of a record, in bytes of sample memory,
// each element of an array counting at least one byte: an array of empty
// elements occupies nothing, yet every payload walks it element by element.
// Saturates just above the cap; notes a sequence element above the cap (each
// entry of a payload costs one element). A text or a sequence costs its slot
// and what a decoded sample's default value of it allocates: an empty text
// is an allocation of its own, an empty sequence a head and room for
// kCdrDefaultSequenceRoom elements. Counted as slots alone, an array of twenty
// million texts passed the cap and every payload of the type allocated each
// of them.
class SampleCost {
  // The least a C allocation costs.
  static constexpr uint64_t kAllocationHead = 32;

 public:
  explicit SampleCost(uint32_t cap) : cap_(cap), above_(uint64_t{cap} + 1) {}

  bool within(const cdr_meta *meta) { return of(meta, 0) <= cap_ && !element_above_; }

 private:
  uint64_t add(uint64_t a, uint64_t b) const { return a + b > above_ ? above_ : a + b; }
  uint64_t times(uint64_t a, uint64_t b) const { return b != 0 && a > above_ / b ? above_ : a * b; }

  uint64_t of(const cdr_meta *r, int depth) {
    if (depth > kCdrMaxDepth) return above_;
    switch (r->kind) {
      case CDR_KIND_SEQUENCE: {
        if (r->member_count == 1 && of(r + 1, depth + 1) > cap_) element_above_ = true;
        const uint64_t stride = std::max<uint64_t>(r->member_count == 1 ? r[1].size : 0, sizeof(void *));
        return sizeof(void *) + kAllocationHead + sizeof(cdr_sequence) + uint64_t{kCdrDefaultSequenceRoom} * stride;
      }
      case CDR_KIND_STRING:
      case CDR_KIND_WSTRING:
        return sizeof(void *) + kAllocationHead;
      case CDR_KIND_ALIAS:
        return r->member_count == 1 ? of(r + 1, depth + 1) : 1;
      case CDR_KIND_ARRAY: {
        if (r->member_count != 1) return 1;
        const uint64_t element = std::max<uint64_t>(of(r + 1, depth + 1), 1);
        return times(element, get_dimension(r));
      }
      case CDR_KIND_STRUCT: {
        uint64_t sum = r->base != nullptr ? of(r->base, depth + 1) : 0;
        korvo::cdr::for_each_member(r, [&](const cdr_meta *m) {
          sum = add(sum, of(m, depth + 1));
          return true;
        });
        return std::max<uint64_t>(sum, 1);
      }
      case CDR_KIND_UNION: {
        uint64_t widest = 0;
        korvo::cdr::for_each_member(r, [&](const cdr_meta *m) {
          widest = std::max(widest, of(m, depth + 1));
          return true;
        });
        return add(r->discriminator != nullptr ? of(r->discriminator, depth + 1) : 1, widest);
      }
      default:
        return std::max<uint64_t>(r->size, 1);  // scalars, text; enumerators are not walked per value
    }
  }

  uint64_t cap_;
  uint64_t above_;
  bool element_above_ = false;
};

// Whether every sample the description makes the codecs allocate (the sample
// itself, or one element of a sequence) and walk stays within the cap: a short
// text can declare gigabytes, which every payload would then cost.
bool within_sample_cap(const cdr_meta *meta) {
  const uint32_t cap = max_sample_size.load(std::memory_order_relaxed);
  bool ok = SampleCost(cap).within(meta);
  for (uint32_t i = 0; ok && i < meta->subtree_count; ++i) ok = meta[i].size <= cap;
  if (!ok) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN, "Type description %s declares samples above the cap of %u bytes",
               meta->type_name, cap);
  }
  return ok;
}

// A growing array of records, each zeroed when handed out (only the pages
// in use are touched). Owns the records it has handed out and everything
// they own until release().
class RecordArray {
 public:
  explicit RecordArray(size_t capacity)
      : data_(static_cast<cdr_meta *>(std::malloc(capacity * sizeof(cdr_meta)))),
        capacity_(data_ == nullptr ? 0 : capacity) {}
  // Adopts one separately allocated record as the first slot (its contents stay).
  explicit RecordArray(cdr_meta *first) : data_(first), capacity_(1), keep_first_(true) {}
  RecordArray(const RecordArray &) = delete;
  RecordArray &operator=(const RecordArray &) = delete;
  ~RecordArray() {
    if (data_ == nullptr) return;
    for (size_t i = 0; i < count_; ++i) release_owned(&data_[i]);
    std::free(data_);
  }

  bool valid() const { return data_ != nullptr; }
  size_t count() const { return count_; }
  cdr_meta &at(size_t i) { return data_[i]; }

  // Index of the next record, growing the array when full; -1 when no memory.
  long next() {
    if (count_ == capacity_) {
      const size_t capacity = capacity_ * 2;
      auto *grown = static_cast<cdr_meta *>(std::realloc(data_, capacity * sizeof(cdr_meta)));
      if (grown == nullptr) return -1;
      data_ = grown;
      capacity_ = capacity;
    }
    if (count_ > 0 || !keep_first_) std::memset(static_cast<void *>(&data_[count_]), 0, sizeof(cdr_meta));
    return static_cast<long>(count_++);
  }

  // Hands the array over, trimmed to its record count when memory allows.
  cdr_meta *release() {
    cdr_meta *out = data_;
    if (count_ < capacity_) {
      auto *trimmed = static_cast<cdr_meta *>(std::realloc(data_, count_ * sizeof(cdr_meta)));
      if (trimmed != nullptr) out = trimmed;
    }
    data_ = nullptr;
    count_ = capacity_ = 0;
    return out;
  }

 private:
  static void release_owned(cdr_meta *record) {
    cdr_free_meta(record->base);
    if (record->kind == CDR_KIND_UNION) cdr_free_meta(record->discriminator);
    std::free(record->ordered_by_id);
    cdr_sequence_delete(record->labels);
  }

  cdr_meta *data_;
  size_t capacity_;
  size_t count_ = 0;
  bool keep_first_ = false;
};

bool is_kind(uint32_t kind) {
  return kind < 128 && kind != 0 && std::strchr("zcwBbsSiIlLfdW'<[{uema", static_cast<int>(kind)) != nullptr;
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool value_char(char c) {
  return name_char(c) || c == ':' || c == '*' || c == '-';
}
bool list_char(char c) {
  return value_char(c) || c == ',' || c == '=';
}

// `word` is exactly `keyword`. Never a prefix: a short word such as "e" must
// not turn into a flag ("external") that changes the layout.
bool selects(std::string_view word, std::string_view keyword, bool ignore_case = false) {
  if (word.size() != keyword.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char a = word[i];
    char b = keyword[i];
    if (ignore_case) {
      a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
      b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
    }
    if (a != b) return false;
  }
  return true;
}

// Unsigned number read as far as it goes in `base`, saturating like the
// standard conversions; a leading "-" wraps around.
uint64_t read_unsigned(std::string_view text, int base_hint) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (base_hint != 10 && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text.size() > 2 &&
      std::isxdigit(static_cast<unsigned char>(text[2])) != 0) {
    base = 16;
    text.remove_prefix(2);
  } else if (base_hint == 8 && !text.empty() && text[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  bool saturated = false;
  for (char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) saturated = true;
    if (!saturated) value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (saturated) value = UINT64_MAX;
  return negative ? ~value + 1 : value;
}

uint64_t read_decimal(std::string_view text) {
  return read_unsigned(text, 10);
}
// Decimal, or hexadecimal with a "0x" prefix (built-in types write ids that way).
uint64_t read_id(std::string_view text) {
  return read_unsigned(text, 16);
}
// Decimal, "0x" hexadecimal or "0" octal.
uint64_t read_number(std::string_view text) {
  return read_unsigned(text, 8);
}

void copy_text(char (&to)[256], std::string_view text) {
  const size_t n = text.size() < 255 ? text.size() : 255;
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

enum Keyword {
  kName,
  kType,
  kInherit,
  kMember,
  kKey,
  kDimension,
  kMaximum,
  kId,
  kOptional,
  kExternal,
  kMustUnderstand,
  kNonSerialized,
  kTryConstruct,
  kDiscriminatorType,
  kDiscriminatorKey,
  kDiscriminatorValue,
  kExtensibility,
  kMutable,
  kAppendable,
  kFinal,
  kNested,
  kAutoid,
  kBitBound,
  kPosition,
  kValue,
  kNone
};

constexpr std::string_view kKeywords[] = {"name",
                                          "type",
                                          "inherit",
                                          "member",
                                          "key",
                                          "dimension",
                                          "maximum",
                                          "id",
                                          "optional",
                                          "external",
                                          "must_understand",
                                          "non_serialized",
                                          "try_construct",
                                          "discriminator_type",
                                          "discriminator_key",
                                          "discriminator_value",
                                          "extensibility",
                                          "mutable",
                                          "appendable",
                                          "final",
                                          "nested",
                                          "autoid",
                                          "bit_bound",
                                          "position",
                                          "value"};

Keyword keyword_of(std::string_view name) {
  for (size_t i = 0; i < std::size(kKeywords); ++i) {
    if (selects(name, kKeywords[i])) return static_cast<Keyword>(i);
  }
  return kNone;
}

// Memory and CDR sizes of enums and bitmasks by bit bound.
uint8_t width_of_bits(uint8_t bits) {
  return bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8;
}

void set_sizes(cdr_meta *r, uint32_t size, uint32_t cdr_size) {
  r->size = size;
  r->align = static_cast<uint8_t>(size);
  r->cdr_size = cdr_size;
  r->cdr_align = static_cast<uint8_t>(cdr_size);
}

constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

// The kind's defaults, applied after the attributes. `bound` is the value of a
// "maximum" attribute of the record, kUnbounded when it had none: a wide
// string or sequence takes it (the shared storage may hold other attributes'
// numbers), a string keeps what the attribute stored. False for an unknown
// kind.
bool apply_defaults(cdr_meta *r, uint32_t bound = kUnbounded) {
  switch (r->kind) {
    case 'z':
    case 'c':
    case 'b':
    case 'B':
      r->member_count = 0;
      set_sizes(r, 1, 1);
      break;
    case 's':
    case 'S':
      r->member_count = 0;
      set_sizes(r, 2, 2);
      break;
    case 'w':
      r->member_count = 0;
      set_sizes(r, 2, 2);
      r->maximum = 0xFFFFFFFFu;
      break;
    case 'i':
    case 'I':
    case 'f':
      r->member_count = 0;
      set_sizes(r, 4, 4);
      break;
    case 'l':
    case 'L':
    case 'd':
      r->member_count = 0;
      set_sizes(r, 8, 8);
      break;
    case '\'':
      r->member_count = 0;
      set_sizes(r, 8, 4);
      break;
    case 'W':
      r->member_count = 0;
      set_sizes(r, 8, 4);
      r->maximum = bound;
      break;
    case '<':
      r->member_count = 1;
      set_sizes(r, 8, 4);
      r->maximum = bound;
      break;
    case '[':
      r->member_count = 1;
      set_sizes(r, 0, 0);
      break;
    case '{':
    case 'u':
    case 'a':
      set_sizes(r, 0, 0);
      break;
    case 'e':
      if (r->member_count > 0) {
        if (r->bit_bound == 0) r->bit_bound = 32;
        set_sizes(r, 4, width_of_bits(r->bit_bound));
      } else {
        set_sizes(r, 0, 0);
      }
      break;
    case 'm':
      if (r->member_count > 0) {
        if (r->bit_bound == 0) r->bit_bound = 32;
        set_sizes(r, width_of_bits(r->bit_bound), width_of_bits(r->bit_bound));
      } else {
        set_sizes(r, 0, 0);
      }
      break;
    default:
      return false;
  }
  r->subtree_count = 1;
  return true;
}

class Parser {
 public:
  explicit Parser(const char *text) : p_(text) {}

  // Reads one record with its side record and members into `array`.
  bool read_record(RecordArray &array, int depth) {
    if (broken_ || depth > kCdrMaxDepth || array.count() >= kMaxRecords) return fail();
    const long index = array.next();
    if (index < 0) return fail();
    const auto at = [&array, index]() -> cdr_meta & { return array.at(static_cast<size_t>(index)); };
    at().flags = 1;

    while (*p_ == ' ' || *p_ == '\t') ++p_;
    const char kind = *p_;
    if (kind == '\0' || p_[1] != '(') return fail();
    p_ += 2;
    const char *begin = p_;
    while (*p_ != ')') {
      if (!list_char(*p_)) return fail();  // also stops at the end of the text
      ++p_;
    }
    const std::string_view attributes(begin, static_cast<size_t>(p_ - begin));
    ++p_;

    at().kind = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(kind)));
    if (!is_kind(at().kind)) return fail();
    if (!apply_attributes(&at(), attributes)) return fail();
    if (!apply_defaults(&at(), bound_)) return fail();

    if (at().kind == CDR_KIND_UNION && at().discriminator != nullptr) {
      cdr_meta *side = at().discriminator;
      if (side->kind == 0) {
        at().discriminator = nullptr;
        if (!read_side(side, depth, &at().discriminator)) return false;
      } else if (!is_kind(side->kind) || !apply_defaults(side)) {
        return fail();
      }
    } else if (at().kind == CDR_KIND_STRUCT && at().base != nullptr) {
      cdr_meta *side = at().base;
      side->kind = CDR_KIND_STRUCT;
      if (side->type_name[0] == '\0') {
        at().base = nullptr;
        if (!read_side(side, depth, &at().base)) return false;
        if (at().base->kind != CDR_KIND_STRUCT) return fail();  // a base must be a struct
      } else {
        apply_defaults(side);
      }
    }

    for (uint32_t i = 0, n = at().member_count; i < n; ++i) {
      if (!read_record(array, depth + 1)) return false;
    }
    at().subtree_count = static_cast<uint16_t>(array.count() - static_cast<size_t>(index));
    return true;
  }

  // Whether only white space follows the records read: text after the last
  // record is not part of the type, and ignoring it would let two different
  // texts stand for one type.
  bool at_end() const {
    const char *p = p_;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    return *p == '\0';
  }

 private:
  bool fail() {
    broken_ = true;
    return false;
  }

  // Reads the next record of the text into a separately allocated side record
  // (base or discriminator) that grows into its own array; on success stores
  // the array in *slot.
  bool read_side(cdr_meta *first, int depth, cdr_meta **slot) {
    RecordArray side(first);
    if (!read_record(side, depth + 1)) return false;
    *slot = side.release();
    return true;
  }

  // A side record starts like every parsed record: try_construct discard.
  static cdr_meta *new_side_record() {
    auto *record = static_cast<cdr_meta *>(std::calloc(1, sizeof(cdr_meta)));
    if (record != nullptr) record->flags = 1;
    return record;
  }

  cdr_meta *discriminator_of(cdr_meta *r) {
    if (r->discriminator == nullptr) {
      r->discriminator = new_side_record();
      if (r->discriminator != nullptr) std::strcpy(r->discriminator->name, "discriminator");
    }
    return r->discriminator;
  }

  // Applies an attribute list; false when memory runs out or a value does not
  // fit its field.
  bool apply_attributes(cdr_meta *r, std::string_view list) {
    bound_ = kUnbounded;
    size_t i = 0;
    while (i < list.size()) {
      const size_t name_begin = i;
      while (i < list.size() && name_char(list[i])) ++i;
      if (i == name_begin) break;  // cannot begin a name: the list ends here
      const std::string_view name = list.substr(name_begin, i - name_begin);
      bool has_value = false;
      std::string_view value;
      if (i < list.size() && list[i] == '=') {
        ++i;
        const size_t value_begin = i;
        while (i < list.size() && value_char(list[i])) ++i;
        if (i == value_begin) break;                   // "=" without a value
        if (i < list.size() && list[i] == '=') break;  // a value followed by "="
        value = list.substr(value_begin, i - value_begin);
        has_value = true;
      }
      if (!apply(r, keyword_of(name), has_value, value)) return false;
      if (i < list.size() && list[i] == ',') ++i;
    }
    return true;
  }

  bool apply(cdr_meta *r, Keyword keyword, bool has_value, std::string_view value) {
    // The variant part is shared storage: on a union it holds the owned
    // discriminator pointer, so no bound, extent or value may overwrite it.
    const bool variant_free = r->kind != CDR_KIND_UNION;
    switch (keyword) {
      case kName:
        if (has_value) copy_text(r->name, value);
        break;
      case kType:
        if (has_value) copy_text(r->type_name, value);
        break;
      case kInherit:
        if (r->kind != CDR_KIND_STRUCT) break;
        if (r->base == nullptr && (r->base = new_side_record()) == nullptr) return false;
        if (has_value) copy_text(r->base->type_name, value);
        break;
      case kMember:
        if (has_value) {
          // A count the 16-bit field cannot hold would silently wrap to another.
          const uint64_t count = read_decimal(value);
          if (count > kMaxRecords) return false;
          r->member_count = static_cast<uint16_t>(count);
        }
        break;
      case kKey:
        r->key = 1;
        break;
      case kDimension:
        if (!has_value || !variant_free) break;
        std::memset(r->dimensions, 0, sizeof(r->dimensions));
        for (size_t slot = 0, pos = 0; slot < 8 && pos <= value.size(); ++slot) {
          const size_t star = value.find('*', pos);
          const std::string_view piece =
              value.substr(pos, star == std::string_view::npos ? std::string_view::npos : star - pos);
          r->dimensions[slot] =
              (!piece.empty() && piece[0] >= '0' && piece[0] <= '9') ? static_cast<uint32_t>(read_decimal(piece)) : 0;
          if (star == std::string_view::npos) break;
          pos = star + 1;
        }
        break;
      case kMaximum:
        if (has_value && variant_free) {
          r->maximum = static_cast<uint32_t>(read_decimal(value));
          bound_ = r->maximum != 0 ? r->maximum : kUnbounded;  // 0 is "unbounded" too: one spelling of it
        }
        break;
      case kId:
        if (has_value) r->id = static_cast<uint32_t>(read_id(value));
        break;
      case kOptional:
        r->flags |= CDR_FLAG_OPTIONAL;
        break;
      case kExternal:
        r->flags |= CDR_FLAG_EXTERNAL;
        break;
      case kMustUnderstand:
        r->flags |= CDR_FLAG_MUST_UNDERSTAND;
        break;
      case kNonSerialized:
        r->flags |= CDR_FLAG_NON_SERIALIZED;
        break;
      case kTryConstruct: {
        uint16_t mode = 1;
        if (has_value) {
          mode = selects(value, "discard") ? 1 : selects(value, "use_default") ? 2 : selects(value, "trim") ? 3 : 0;
        }
        r->flags = static_cast<uint16_t>((r->flags & ~CDR_FLAG_TRY_CONSTRUCT_MASK) | mode);
        break;
      }
      case kDiscriminatorType: {
        if (r->kind != CDR_KIND_UNION) break;
        cdr_meta *d = discriminator_of(r);
        if (d == nullptr) return false;
        if (has_value) d->kind = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(value[0])));
        break;
      }
      case kDiscriminatorKey: {
        if (!has_value || r->kind != CDR_KIND_UNION) break;
        cdr_meta *d = discriminator_of(r);
        if (d == nullptr) return false;
        d->key = 1;
        break;
      }
      case kDiscriminatorValue: {
        if (!has_value) break;
        uint64_t label = 0;
        if (selects(value, "true")) {
          label = 1;
        } else if (selects(value, "false")) {
          label = 0;
        } else if (selects(value, "default")) {
          r->flags |= CDR_FLAG_DEFAULT_LABEL;
          break;
        } else if (std::isalpha(static_cast<unsigned char>(value[0])) != 0) {
          label = static_cast<unsigned char>(value[0]);
        } else {
          label = read_decimal(value);
        }
        if (r->labels == nullptr && (r->labels = cdr_sequence_create(4, 8)) == nullptr) return false;
        if (!cdr_sequence_add_u64(r->labels, label)) return false;
        break;
      }
      case kExtensibility:
        if (!has_value) break;
        r->extensibility = selects(value, "final", true)        ? 1
                           : selects(value, "appendable", true) ? 2
                           : selects(value, "mutable", true)    ? 3
                                                                : 0;
        break;
      case kMutable:
        r->extensibility = CDR_EXTENSIBILITY_MUTABLE;
        break;
      case kAppendable:
        r->extensibility = CDR_EXTENSIBILITY_APPENDABLE;
        break;
      case kFinal:
        r->extensibility = CDR_EXTENSIBILITY_FINAL;
        break;
      case kNested:
        r->nested = 1;
        break;
      case kAutoid:
        if (has_value) r->autoid_hash = selects(value, "hash") ? 1 : 0;
        break;
      case kBitBound:
        if (has_value && variant_free) r->bit_bound = static_cast<uint8_t>(read_number(value));
        break;
      case kPosition:
        if (has_value && variant_free) r->position = static_cast<uint8_t>(read_number(value));
        break;
      case kValue:
        if (has_value && variant_free) r->value = static_cast<int64_t>(read_number(value));
        break;
      case kNone:
        break;
    }
    return true;
  }

  const char *p_;
  bool broken_ = false;
  uint32_t bound_ = kUnbounded;  // "maximum" of the record whose attributes were read last
};

}  // namespace

extern "C" {

int32_t cdr_create(cdr_meta **out, const char *text) {
  if (out == nullptr || text == nullptr || text[0] != '!') return -1;
  uint8_t versions = 0;
  switch (text[1]) {
    case 'a':
      versions = 255;
      break;
    case '1':
      versions = 1;
      break;
    case '2':
      versions = 2;
      break;
    default:
      return -1;
  }
  RecordArray array(kRootCapacity);
  if (!array.valid()) return -2;
  Parser parser(text + 2);
  if (!parser.read_record(array, 0) || !parser.at_end()) return -2;
  const auto count = static_cast<int32_t>(array.count());
  cdr_meta *meta = array.release();
  meta[0].encoding_versions = versions;
  *out = meta;
  return count;
}

int32_t cdr_parse(cdr_meta **out, const char *text) {
  cdr_meta *meta = nullptr;
  const int32_t count = cdr_create(&meta, text);
  if (count <= 0) return count;
  if (cdr_init(meta) != 0 || !within_sample_cap(meta)) {
    cdr_free_meta(meta);
    return -1;
  }
  *out = meta;
  return count;
}

uint32_t cdr_set_max_sample_size(uint32_t bytes) {
  return max_sample_size.exchange(bytes, std::memory_order_relaxed);
}

uint32_t cdr_get_max_sample_size(void) {
  return max_sample_size.load(std::memory_order_relaxed);
}

cdr_meta *cdr_parse_simple(const char *text) {
  cdr_meta *meta = nullptr;
  return cdr_parse(&meta, text) > 0 ? meta : nullptr;
}

}  // extern "C"
