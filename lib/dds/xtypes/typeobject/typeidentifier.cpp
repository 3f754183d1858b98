// Type kinds and type identifiers: the kind table, flag derivation, building
// an identifier from a cdr_meta record and the identifier assignability test.
//
// Identifiers are samples of the generated DDS::XTypes::TypeIdentifier type;
// they are written and read by member name through its description, so the
// layout is never repeated here.
#include <cstdlib>
#include <cstring>

#include <korvodds/cdr_sample.h>
#include <korvodds/glog.h>
#include <korvodds/md5.h>
#include <korvodds/xcdr.h>

#include "builtin_types.h"
#include "cdr_record.h"
#include "sample_view.h"
#include "typeobject.h"

// Defines the type-kind constants and turns cdr_meta records into type identifiers.
// TypeIdentifier_init dispatches on the record's kind in fill: primitives become a bare
// discriminator, strings and plain collections are spelled out with their bounds, and aliases,
// enums, bitmasks, unions and structs become a hash. That hash is taken over a serialized type
// object, whose builder calls TypeIdentifier_init again for its members, so the two sides recurse
// into each other. The equivalence kind given at the top passes unchanged through the nested
// levels. TypeIdentifier_is_assignable is separate and compares two finished identifiers.
#define DDS_XTYPES_DEFINE_KIND(NAME, VALUE) const uint8_t NAME = VALUE;
extern "C" {
DDS_XTYPES_TYPE_KINDS(DDS_XTYPES_DEFINE_KIND)
}
#undef DDS_XTYPES_DEFINE_KIND

namespace korvo::xtypes {

namespace {

using namespace korvo::xtypes_detail;

// The rows are searched in both directions: by kind in kind_info, and by code in
// TypeIdentifier_cdr_type_to_type_kind, where the first row with the code wins.
struct KindInfo {
  uint8_t kind;
  char code;  // 0: none
  bool primitive;
  uint8_t size;
};

// clang-format off
constexpr KindInfo kKinds[] = {
    {0x00, 0, false, 0},   {0x01, 'z', true, 1}, {0x02, 'B', true, 1},  {0x03, 's', true, 2},
    {0x04, 'i', true, 4},  {0x05, 'l', true, 8}, {0x06, 'S', true, 2},  {0x07, 'I', true, 4},
    {0x08, 'L', true, 8},  {0x09, 'f', true, 4}, {0x0A, 'd', true, 8},  {0x0B, 0, true, 0},
    {0x0C, 'b', true, 1},  {0x0D, 'B', true, 1}, {0x10, 'c', true, 1},  {0x11, 'w', true, 2},
    {0x20, '\'', false, 0}, {0x21, 'W', false, 0}, {0x30, 'a', false, 0}, {0x40, 'e', false, 0},
    {0x41, 'm', false, 0}, {0x50, 0, false, 0},  {0x51, '{', false, 0}, {0x52, 'u', false, 0},
    {0x53, 0, false, 0},   {0x60, '<', false, 0}, {0x61, '[', false, 0}, {0x62, 0, false, 0},
};
// clang-format on

const KindInfo *kind_info(uint8_t kind) {
  // A linear scan, because the kind values have gaps and cannot serve as an index: the row at
  // index 14 holds 0x10.
  for (const KindInfo &k : kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

void log_error(const char *text) {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "%s", text);
}

void create_failed(const char *why) {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "TypeIdentifier Failed to create TypeIdentifier: %s", why);
}

constexpr uint32_t kSmallBoundMax = 255;
constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

// Strings and sequences: 1..255 SMALL, anything else LARGE with an unbounded
// 0 written as 0xFFFFFFFF.
bool small_bound(uint32_t bound) {
  // A bound of 0 means unbounded, so it has to fail here and take the LARGE form: 255 is small,
  // 256 and 0 are not.
  return bound >= 1 && bound <= kSmallBoundMax;
}
uint32_t large_bound(uint32_t bound) {
  return bound == 0 ? kUnbounded : bound;
}

// Counts the leading non-zero dimensions: {3, 4, 0, ...} gives 2. The index test has to come
// first, or a full list of 8 would be read one past its end.
uint32_t dimension_count(const cdr_meta *record) {
  uint32_t n = 0;
  while (n < 8 && record->dimensions[n] != 0) ++n;
  return n;
}

// The element record of a sequence or array, or null (logged) when missing.
const cdr_meta *element_record(const cdr_meta *record) {
  // The element's record directly follows that of its collection, so record + 1 may be used only
  // when there is at least one member.
  if (record->member_count == 0) {
    create_failed("Invalid metadata");
    return nullptr;
  }
  return record + 1;
}

// Shared last step of sequences and arrays. The element's identifier is built through
// TypeIdentifier_init, so a sequence of sequences recurses once per nesting. Callers must have run
// element_record first, because record + 1 is read unchecked here.
bool fill_collection_header(Node defn, const cdr_meta *record, uint8_t ek) {
  Node header = member(defn, "header");
  put(member(header, "equiv_kind"), ek);
  put(member(header, "element_flags"), TypeIdentifier_get_member_flags(record));
  const cdr_meta *element = record + 1;
  Node id = member(defn, "element_identifier");
  if (!id) {
    create_failed("Out of memory");
    return false;
  }
  return TypeIdentifier_init(id.at, element, ek);
}

bool fill_string(Node ti, const cdr_meta *record, uint8_t small, uint8_t large) {
  if (small_bound(record->maximum)) {
    put(member(select(ti, small, "string_sdefn"), "bound"), record->maximum);
  } else {
    put(member(select(ti, large, "string_ldefn"), "bound"), large_bound(record->maximum));
  }
  return true;
}

bool fill_sequence(Node ti, const cdr_meta *record, uint8_t ek) {
  if (element_record(record) == nullptr) return false;
  Node defn;
  if (small_bound(record->maximum)) {
    defn = select(ti, TI_PLAIN_SEQUENCE_SMALL, "seq_sdefn");
    put(member(defn, "bound"), record->maximum);
  } else {
    defn = select(ti, TI_PLAIN_SEQUENCE_LARGE, "seq_ldefn");
    put(member(defn, "bound"), large_bound(record->maximum));
  }
  return fill_collection_header(defn, record, ek);
}

bool fill_array(Node ti, const cdr_meta *record, uint8_t ek) {
  if (element_record(record) == nullptr) return false;
  const uint32_t count = dimension_count(record);
  bool small = true;
  // One dimension above 255 moves the whole array to the LARGE form: {3, 200} is stored as two
  // bytes, {3, 300} as two 32-bit bounds.
  for (uint32_t i = 0; i < count; ++i) small = small && record->dimensions[i] <= kSmallBoundMax;
  Node defn = small ? select(ti, TI_PLAIN_ARRAY_SMALL, "array_sdefn") : select(ti, TI_PLAIN_ARRAY_LARGE, "array_ldefn");
  Node bounds = member(defn, "array_bound_seq");
  cdr_sequence *seq = new_sequence(bounds, 8);
  if (seq == nullptr) {
    create_failed("Out of memory");
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // The add call has to match the element width of the branch selected above. The narrowing cast
    // loses nothing, since small means that each dimension is at most 255.
    const int added = small ? cdr_sequence_add_u8(seq, static_cast<uint8_t>(record->dimensions[i]))
                            : cdr_sequence_add_u32(seq, record->dimensions[i]);
    if (added == 0) {
      create_failed("Failed to add element to sequence");
      return false;
    }
  }
  return fill_collection_header(defn, record, ek);
}

// Identifies a type by the leading kEquivalenceHashSize bytes of the MD5 of its serialized type
// object, so a change in what the builder writes also changes identifiers. An ek other than
// EK_COMPLETE or EK_MINIMAL fails, because no type object is made for it.
bool fill_hash(Node ti, const cdr_meta *record, uint8_t ek) {
  // A record that refers to its type through linked_type is hashed as that type; a record without
  // a link describes the type itself.
  const cdr_meta *source = record->linked_type != nullptr ? record->linked_type : record;
  void *object = TypeObject_create_from_cdr_meta(source, ek);
  if (object == nullptr) return false;
  uint32_t size = 0;
  uint8_t *bytes = TypeObject_serialize(object, &size);
  // The serialized bytes stand on their own, so the object is released before they are checked and
  // the return paths below need not do it.
  cdr_free(type_object_meta(), object);
  if (bytes == nullptr) return false;
  uint8_t digest[CRYPTO_MD5_DIGEST_LENGTH];
  crypto_md5_ctx md5;
  crypto_md5_init(&md5);
  crypto_md5_update(&md5, bytes, size);
  crypto_md5_final(digest, &md5);
  std::free(bytes);
  put_bytes(select(ti, ek, "equivalence_hash"), digest, kEquivalenceHashSize);
  return true;
}

bool fill(Node ti, const cdr_meta *record, uint8_t ek) {
  switch (record->kind) {
    case CDR_KIND_BOOLEAN:
    case CDR_KIND_UINT8:
    case CDR_KIND_INT16:
    case CDR_KIND_INT32:
    case CDR_KIND_INT64:
    case CDR_KIND_UINT16:
    case CDR_KIND_UINT32:
    case CDR_KIND_UINT64:
    case CDR_KIND_FLOAT:
    case CDR_KIND_DOUBLE:
    case CDR_KIND_INT8:
    case CDR_KIND_CHAR:
    case CDR_KIND_WCHAR:
      // The discriminator says everything about a primitive, so there is no bound or element to
      // fill in.
      select(ti, TypeIdentifier_cdr_type_to_type_kind(record->kind), "");
      return true;
    case CDR_KIND_STRING:
      return fill_string(ti, record, TI_STRING8_SMALL, TI_STRING8_LARGE);
    case CDR_KIND_WSTRING:
      return fill_string(ti, record, TI_STRING16_SMALL, TI_STRING16_LARGE);
    case CDR_KIND_SEQUENCE:
      return fill_sequence(ti, record, ek);
    case CDR_KIND_ARRAY:
      return fill_array(ti, record, ek);
    case CDR_KIND_ALIAS:
    case CDR_KIND_ENUM:
    case CDR_KIND_BITMASK:
    case CDR_KIND_UNION:
    case CDR_KIND_STRUCT:
      return fill_hash(ti, record, ek);
    default:
      create_failed("Invalid type kind");
      return false;
  }
}

uint32_t bound_of(Node ti, const char *branch_name) {
  return static_cast<uint32_t>(get(member(branch(ti, branch_name), "bound")));
}

// Length and element width are compared before the bytes, so memcmp runs over blocks of equal
// size. For empty sequences the array pointers are not touched.
bool same_bound_seq(Node a, Node b) {
  const cdr_sequence *sa = get_sequence(a);
  const cdr_sequence *sb = get_sequence(b);
  const uint32_t n = cdr_sequence_length(sa);
  if (n != cdr_sequence_length(sb) || cdr_sequence_element_size(sa) != cdr_sequence_element_size(sb)) return false;
  return n == 0 || std::memcmp(cdr_sequence_toarray(sa), cdr_sequence_toarray(sb),
                               static_cast<size_t>(n) * cdr_sequence_element_size(sa)) == 0;
}

bool assignable(const dds_TypeConsistencyEnforcementQosPolicy &policy, Node a, Node b, int depth);

// Goes down one nesting level, which is what depth counts. A missing element identifier on either
// side makes the pair unassignable.
bool elements_assignable(const dds_TypeConsistencyEnforcementQosPolicy &policy, Node da, Node db, int depth) {
  Node ea = member(da, "element_identifier", false);
  Node eb = member(db, "element_identifier", false);
  if (!ea || !eb) return false;
  return assignable(policy, Node{type_identifier_meta(), ea.at}, Node{type_identifier_meta(), eb.at}, depth + 1);
}

bool assignable(const dds_TypeConsistencyEnforcementQosPolicy &policy, Node a, Node b, int depth) {
  // Identifiers from a peer can nest without end; no real type nests this deep.
  if (depth > kCdrMaxDepth) return false;
  const auto d = static_cast<uint8_t>(discriminator(a));
  // Kinds must be identical, with no widening between integers. SMALL and LARGE do not mix either:
  // strings bounded at 255 and 256 differ here even when string bounds are ignored.
  if (d != discriminator(b)) return false;
  if (TypeKind_is_primitive(d)) return true;
  switch (d) {
    case TI_STRING8_SMALL:
    case TI_STRING16_SMALL:
      return policy.ignore_string_bounds || bound_of(a, "string_sdefn") == bound_of(b, "string_sdefn");
    case TI_STRING8_LARGE:
    case TI_STRING16_LARGE:
      return policy.ignore_string_bounds || bound_of(a, "string_ldefn") == bound_of(b, "string_ldefn");
    case TI_PLAIN_SEQUENCE_SMALL:
    case TI_PLAIN_SEQUENCE_LARGE: {
      const char *name = d == TI_PLAIN_SEQUENCE_SMALL ? "seq_sdefn" : "seq_ldefn";
      // Bounds must be equal here, unlike in the type object test, where the target's sequence may
      // be wider.
      if (!policy.ignore_sequence_bounds && bound_of(a, name) != bound_of(b, name)) return false;
      return elements_assignable(policy, branch(a, name), branch(b, name), depth);
    }
    case TI_PLAIN_ARRAY_SMALL:
    case TI_PLAIN_ARRAY_LARGE: {
      const char *name = d == TI_PLAIN_ARRAY_SMALL ? "array_sdefn" : "array_ldefn";
      Node da = branch(a, name);
      Node db = branch(b, name);
      // Array bounds are compared under every policy; ignore_sequence_bounds does not cover them.
      if (!same_bound_seq(member(da, "array_bound_seq"), member(db, "array_bound_seq"))) return false;
      return elements_assignable(policy, da, db, depth);
    }
    case EK_MINIMAL:
    case EK_COMPLETE: {
      // Hashed types are equal or not, with nothing in between. Two structs that differ in one
      // member fail here, and comparing them member by member takes their type objects.
      const uint8_t *ha = bytes(branch(a, "equivalence_hash"));
      const uint8_t *hb = bytes(branch(b, "equivalence_hash"));
      return ha != nullptr && hb != nullptr && std::memcmp(ha, hb, kEquivalenceHashSize) == 0;
    }
    default:
      return false;
  }
}

}  // namespace

bool TypeKind_is_primitive(uint8_t kind) {
  const KindInfo *k = kind_info(kind);
  return k != nullptr && k->primitive;
}

// Gives 0 for unknown and non-primitive kinds, but also for 0x0B, which is primitive with size 0
// in the table, so 0 alone does not prove a kind non-primitive.
uint32_t TypeKind_get_primitive_size(uint8_t kind) {
  const KindInfo *k = kind_info(kind);
  return k != nullptr && k->primitive ? k->size : 0;
}

char TypeIdentifier_type_kind_to_cdr_type(uint8_t kind) {
  const KindInfo *k = kind_info(kind);
  return k != nullptr ? k->code : 0;
}

uint8_t TypeIdentifier_cdr_type_to_type_kind(uint32_t cdr_kind) {
  // Without this early return the scan would stop at the first 'B' row, 0x02, and never reach
  // TK_UINT8.
  if (cdr_kind == CDR_KIND_UINT8) return TK_UINT8;  // TK_BYTE shares the code
  for (const KindInfo &k : kKinds)
    if (k.code != 0 && static_cast<uint32_t>(static_cast<unsigned char>(k.code)) == cdr_kind) return k.kind;
  return TK_NONE;
}

// The masked CDR_FLAG bits are copied without translation, so they have to sit at the same
// positions as the IS_ flags that readers test. Key and default label are translated one by one.
uint16_t TypeIdentifier_get_member_flags(const cdr_meta *record) {
  uint16_t flags =
      record->flags & (CDR_FLAG_TRY_CONSTRUCT_MASK | CDR_FLAG_EXTERNAL | CDR_FLAG_OPTIONAL | CDR_FLAG_MUST_UNDERSTAND);
  if (record->key != 0) flags |= IS_KEY;
  if ((record->flags & CDR_FLAG_DEFAULT_LABEL) != 0) flags |= IS_DEFAULT;
  return flags;
}

// Sets one extensibility bit, with NONE counting as final. An unknown extensibility is logged and
// yields 0, without the nested and autoid flags.
uint16_t TypeIdentifier_get_type_flags(const cdr_meta *record) {
  uint16_t flags = 0;
  switch (record->extensibility) {
    case CDR_EXTENSIBILITY_NONE:
    case CDR_EXTENSIBILITY_FINAL:
      flags = IS_FINAL;
      break;
    case CDR_EXTENSIBILITY_APPENDABLE:
      flags = IS_APPENDABLE;
      break;
    case CDR_EXTENSIBILITY_MUTABLE:
      flags = IS_MUTABLE;
      break;
    default:
      log_error("TypeIdentifier Unknown Extensibility");
      return 0;
  }
  if (record->nested != 0) flags |= IS_NESTED;
  if (record->autoid_hash != 0) flags |= IS_AUTOID_HASH;
  return flags;
}

const cdr_meta *type_identifier_meta() {
  const dds_TypeSupport *ts = DDS_XTypes_TypeIdentifierTypeSupport_get_instance();
  return ts != nullptr ? ts->meta : nullptr;
}

const cdr_meta *type_object_meta() {
  const dds_TypeSupport *ts = DDS_XTypes_TypeObjectTypeSupport_get_instance();
  return ts != nullptr ? ts->meta : nullptr;
}

// Fills storage owned by the caller, such as an identifier embedded in a type object or in a
// collection.
bool TypeIdentifier_init(void *identifier, const cdr_meta *record, uint8_t equivalence_kind) {
  const cdr_meta *meta = type_identifier_meta();
  if (identifier == nullptr || record == nullptr || meta == nullptr) return false;
  Node ti = root(meta, identifier);
  if (fill(ti, record, equivalence_kind)) return true;
  // A failed identifier is left empty, so that nobody mistakes a half-built
  // one (its discriminator set) for a usable one.
  TypeIdentifier_fini(identifier);
  return false;
}

void *TypeIdentifier_create_from_cdr_meta(const cdr_meta *record, uint8_t equivalence_kind) {
  if (record == nullptr) {
    create_failed("Null metadata");
    return nullptr;
  }
  const cdr_meta *meta = type_identifier_meta();
  void *identifier = meta != nullptr ? cdr_alloc(meta) : nullptr;
  if (identifier == nullptr) {
    create_failed("Out of memory");
    return nullptr;
  }
  if (TypeIdentifier_init(identifier, record, equivalence_kind)) return identifier;
  // TypeIdentifier_init has already cleared the contents on failure, so just the outer block is
  // left to free.
  std::free(identifier);
  return nullptr;
}

// Releases what the identifier holds but not its own storage, as embedded identifiers need; a
// separately allocated one goes to TypeIdentifier_free.
void TypeIdentifier_fini(void *identifier) {
  const cdr_meta *meta = type_identifier_meta();
  if (identifier == nullptr || meta == nullptr) return;
  cdr_clear(meta, identifier);
}

void TypeIdentifier_free(void *identifier) {
  const cdr_meta *meta = type_identifier_meta();
  if (identifier == nullptr || meta == nullptr) return;
  cdr_free(meta, identifier);
}

bool TypeIdentifier_is_assignable(dds_TypeConsistencyEnforcementQosPolicy policy, const void *a, const void *b) {
  const cdr_meta *meta = type_identifier_meta();
  if (a == nullptr || b == nullptr || meta == nullptr) return false;
  return assignable(policy, root(meta, const_cast<void *>(a)), root(meta, const_cast<void *>(b)), 0);
}

// The caller releases the buffer with std::free, and *size is set only on success. The byte order
// is fixed so that hashes agree between hosts of different endianness.
uint8_t *TypeObject_serialize(const void *type_object, uint32_t *size) {
  const cdr_meta *meta = type_object_meta();
  if (type_object == nullptr || size == nullptr || meta == nullptr) return nullptr;
  const int64_t need = xcdr_get_buffer_size(meta, type_object, true);
  // The buffer length and *size are 32-bit, so a larger need is refused instead of truncated.
  if (need <= 0 || need > INT64_C(0xFFFFFFFF)) return nullptr;
  // Zeroed memory keeps any byte the serializer might skip from carrying heap contents into the
  // hash.
  auto *buffer = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(need)));
  if (buffer == nullptr) return nullptr;
  const int64_t written = xcdr_serialize(meta, type_object, buffer, static_cast<uint32_t>(need), XCDR_LITTLE_ENDIAN);
  if (written <= 0) {
    std::free(buffer);
    return nullptr;
  }
  *size = static_cast<uint32_t>(written);
  return buffer;
}

}  // namespace korvo::xtypes
