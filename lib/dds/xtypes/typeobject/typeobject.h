// XTypes type identifiers and type objects computed from a type's cdr_meta,
// their equivalence hashes and the assignability tests of endpoint matching.
#pragma once

#include <cstdint>

#include <korvodds/cdr.h>
#include <korvodds/dds_qos.h>
#include <korvodds/xtypes.h>

namespace korvo::xtypes {

// The type kinds as constant expressions (the exported constants are objects).
namespace kind {
#define KORVO_XTYPES_KIND_CONSTANT(NAME, VALUE) inline constexpr uint8_t NAME = VALUE;
DDS_XTYPES_TYPE_KINDS(KORVO_XTYPES_KIND_CONSTANT)
#undef KORVO_XTYPES_KIND_CONSTANT
}  // namespace kind

// Identifier discriminators and equivalence kinds (one byte each).
inline constexpr uint8_t TI_STRING8_SMALL = 0x70;
inline constexpr uint8_t TI_STRING8_LARGE = 0x71;
inline constexpr uint8_t TI_STRING16_SMALL = 0x72;
inline constexpr uint8_t TI_STRING16_LARGE = 0x73;
inline constexpr uint8_t TI_PLAIN_SEQUENCE_SMALL = 0x80;
inline constexpr uint8_t TI_PLAIN_SEQUENCE_LARGE = 0x81;
inline constexpr uint8_t TI_PLAIN_ARRAY_SMALL = 0x90;
inline constexpr uint8_t TI_PLAIN_ARRAY_LARGE = 0x91;
inline constexpr uint8_t TI_PLAIN_MAP_SMALL = 0xA0;
inline constexpr uint8_t TI_PLAIN_MAP_LARGE = 0xA1;
inline constexpr uint8_t TI_STRONGLY_CONNECTED_COMPONENT = 0xB0;
inline constexpr uint8_t EK_MINIMAL = 0xF1;
inline constexpr uint8_t EK_COMPLETE = 0xF2;
inline constexpr uint8_t EK_BOTH = 0xF3;

// Type flags.
inline constexpr uint16_t IS_FINAL = 0x01;
inline constexpr uint16_t IS_APPENDABLE = 0x02;
inline constexpr uint16_t IS_MUTABLE = 0x04;
inline constexpr uint16_t IS_NESTED = 0x08;
inline constexpr uint16_t IS_AUTOID_HASH = 0x10;
// Member flags.
inline constexpr uint16_t TRY_CONSTRUCT1 = 0x01;
inline constexpr uint16_t TRY_CONSTRUCT2 = 0x02;
inline constexpr uint16_t IS_EXTERNAL = 0x04;
inline constexpr uint16_t IS_OPTIONAL = 0x08;
inline constexpr uint16_t IS_MUST_UNDERSTAND = 0x10;
inline constexpr uint16_t IS_KEY = 0x20;
inline constexpr uint16_t IS_DEFAULT = 0x40;

// Length of an equivalence hash.
inline constexpr uint32_t kEquivalenceHashSize = 14;

// Type kinds: primitive mark, native value size (0 for non-primitive kinds),
// and the two directions of the kind <-> CDR kind code map ("B" reads back as
// TK_UINT8; a kind without a code gives 0, an unlisted code TK_NONE).
bool TypeKind_is_primitive(uint8_t kind);
uint32_t TypeKind_get_primitive_size(uint8_t kind);
char TypeIdentifier_type_kind_to_cdr_type(uint8_t kind);
uint8_t TypeIdentifier_cdr_type_to_type_kind(uint32_t cdr_kind);

// Member and type flags of one record.
uint16_t TypeIdentifier_get_member_flags(const cdr_meta *record);
uint16_t TypeIdentifier_get_type_flags(const cdr_meta *record);

// The description of the generated TypeIdentifier and TypeObject types, which
// lay out and free the samples below; null when they cannot be built.
const cdr_meta *type_identifier_meta();
const cdr_meta *type_object_meta();

// Fills a zeroed TypeIdentifier sample from a record, for EK_MINIMAL or
// EK_COMPLETE. False on a null argument or any failure; the identifier is then
// left empty (zeroed, discriminator included) and owns nothing.
bool TypeIdentifier_init(void *identifier, const cdr_meta *record, uint8_t equivalence_kind);
// A new identifier the caller releases with TypeIdentifier_free, or null.
void *TypeIdentifier_create_from_cdr_meta(const cdr_meta *record, uint8_t equivalence_kind);
// Releases what the identifier owns (fini) and also the identifier (free).
// Null is ignored.
void TypeIdentifier_fini(void *identifier);
void TypeIdentifier_free(void *identifier);
// Whether two identifiers are assignable (a symmetric relation); of the policy
// only ignore_string_bounds and ignore_sequence_bounds are read.
bool TypeIdentifier_is_assignable(dds_TypeConsistencyEnforcementQosPolicy policy, const void *a, const void *b);

// A new TypeObject sample in complete or minimal form, or null; the caller
// releases it with cdr_free(type_object_meta(), ...).
void *TypeObject_create_from_cdr_meta(const cdr_meta *record, uint8_t equivalence_kind);
// Whether `source` is assignable to `target`.
bool TypeObject_is_assignable(dds_TypeConsistencyEnforcementQosPolicy policy, const void *target, const void *source);
// Whether the type a `source` metastring describes is assignable to the one
// a `target` metastring describes, by their complete type objects. False when
// either text is null or does not parse. Used where both sides announced a
// description (this system's peers), so that bounds are judged by the policy
// rather than by the type hash.
bool TypeObject_metastrings_assignable(dds_TypeConsistencyEnforcementQosPolicy policy, const char *target,
                                       const char *source);

// The XCDR1 little-endian serialization of a type object (with its header)
// into a new buffer the caller frees with free(); null on failure.
uint8_t *TypeObject_serialize(const void *type_object, uint32_t *size);

// The "typeobject" type-hash method: fills a zeroed TypeInformation sample
// with the minimal and complete identifiers of the type `meta` describes, the
// serialized sizes of its two type objects, a dependent count of -1 and empty
// dependent lists, and writes the type hash (the MD5 of the serialized
// complete type object). False on failure; the sample then owns nothing.
bool TypeInformation_fill(const cdr_meta *meta, void *type_information, uint8_t typehash[16]);

// Whether the types two TypeInformation samples describe are assignable: the
// complete type identifiers of both compared with TypeIdentifier_is_assignable
// under `policy` (a symmetric relation). False when either sample is null or
// lacks a complete identifier.
bool TypeInformation_is_assignable(dds_TypeConsistencyEnforcementQosPolicy policy, const void *a, const void *b);

// Installs the built-in types' hooks and TypeInformation_fill as the type
// support's type-object hook. Library start-up calls it once; calling it again
// is harmless. False when the TypeInformation support cannot be built. The
// TypeObject family (over a hundred supports, one of them a 200 KiB
// metastring) is not built here but by the first type object or identifier
// made: under the default type-hash method no participant needs it.
bool xtypes_init();

}  // namespace korvo::xtypes
