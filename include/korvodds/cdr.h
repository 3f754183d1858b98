/* Run-time type descriptions of the CDR library: the cdr_meta record array, its
 * text form (the metastring), sample layout, member paths and result codes. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/cdr_sequence.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Result codes of the CDR layer (plain CDR, XCDR and the type descriptions). */
enum {
  CDR_OK = 0,                 /* "OK" */
  CDR_NULL_BUFFER = -1,       /* "Null Buffer" */
  CDR_OUT_OF_MEMORY = -2,     /* "Out of memory" */
  CDR_OUT_OF_BUFFER = -3,     /* "Out of buffer" */
  CDR_INVALID_METADATA = -4,  /* "Invalid metadata" */
  CDR_INVALID_ARGUMENT = -6,  /* "Invalid argument" */
  CDR_INVALID_DATA = -7,      /* "Invalid data" */
  CDR_NOT_IMPLEMENTED = -8,   /* "Not implemented" */
  CDR_INCOMPLETE_BUFFER = -10 /* "Incomplete buffer" */
};

/* Kind codes: one character per record (cdr_meta.kind). */
enum {
  CDR_KIND_BOOLEAN = 'z',
  CDR_KIND_CHAR = 'c',
  CDR_KIND_INT8 = 'b',
  CDR_KIND_UINT8 = 'B',
  CDR_KIND_INT16 = 's',
  CDR_KIND_UINT16 = 'S',
  CDR_KIND_WCHAR = 'w',
  CDR_KIND_INT32 = 'i',
  CDR_KIND_UINT32 = 'I',
  CDR_KIND_FLOAT = 'f',
  CDR_KIND_INT64 = 'l',
  CDR_KIND_UINT64 = 'L',
  CDR_KIND_DOUBLE = 'd',
  CDR_KIND_STRING = '\'',  /* char pointer */
  CDR_KIND_WSTRING = 'W',  /* pointer to 16-bit units */
  CDR_KIND_SEQUENCE = '<', /* pointer to a cdr_sequence; 1 member: the element */
  CDR_KIND_ARRAY = '[',    /* inline; 1 member: the element */
  CDR_KIND_STRUCT = '{',
  CDR_KIND_UNION = 'u', /* discriminator, then the branches overlaid */
  CDR_KIND_ALIAS = 'a', /* 1 member: the aliased type */
  CDR_KIND_ENUM = 'e',
  CDR_KIND_BITMASK = 'm'
};

/* Bits of cdr_meta.flags. */
enum {
  CDR_FLAG_TRY_CONSTRUCT_MASK = 0x03, /* 0 none, 1 discard, 2 use_default, 3 trim */
  CDR_FLAG_EXTERNAL = 0x04,
  CDR_FLAG_OPTIONAL = 0x08,
  CDR_FLAG_MUST_UNDERSTAND = 0x10,
  CDR_FLAG_NON_SERIALIZED = 0x20,
  CDR_FLAG_DEFAULT_LABEL = 0x40 /* the union's default branch */
};

/* cdr_meta.extensibility */
enum {
  CDR_EXTENSIBILITY_NONE = 0,
  CDR_EXTENSIBILITY_FINAL = 1,
  CDR_EXTENSIBILITY_APPENDABLE = 2,
  CDR_EXTENSIBILITY_MUTABLE = 3
};

/* Largest member id a description may use. */
#define CDR_MAX_MEMBER_ID 0x0FFFFFFEu

/* One record of a type description. A description is a contiguous array of
 * records in pre-order: record 0 is the type, each record with members is
 * followed by its member records, each followed by its own subtree. Every
 * record has every field; fields a record does not need are zero.
 *
 * Ownership: the array, and for every record `ordered_by_id`, `labels`, `base`
 * and (kind 'u') `discriminator` belong to the description. `linked_type`
 * is never owned. A laid-out description (cdr_init) is read-only and may be
 * shared between threads. */
typedef struct cdr_meta {
  uint8_t encoding_versions;    /* record 0: bit 0 XCDR1, bit 1 XCDR2 (255 any) */
  char name[256];               /* member name */
  char type_name[256];          /* name of the type this record is or refers to */
  uint32_t id;                  /* member id (0 until given or assigned) */
  uint32_t kind;                /* kind code, CDR_KIND_* */
  uint16_t member_count;        /* direct member records that follow */
  uint16_t subtree_count;       /* records in this subtree, itself included */
  uint16_t *ordered_by_id;      /* owned: member indexes relative to this record, by id */
  struct cdr_meta *linked_type; /* not owned: record 0 of the type this reference stands for */
  uint8_t initialized;          /* record 0: laid out */
  uint8_t key;                  /* key member (discriminator record: key discriminator) */
  uint8_t has_key;              /* record 0: a direct member or the base has a key */
  /* Variant part, by kind. Eight 32-bit bound slots shared by: */
  union {
    uint32_t dimensions[8];         /* '[': extents, ended by the first 0 */
    uint32_t maximum;               /* '\'', 'W', '<': bound; 0 and 0xFFFFFFFF unbounded */
    uint8_t bit_bound;              /* 'e', 'm' */
    uint8_t position;               /* bit flag (member of an 'm' record) */
    int64_t value;                  /* enumerator (member of an 'e' record) */
    struct cdr_meta *discriminator; /* 'u': owned record 0 of the discriminator's description */
  };
  struct cdr_meta *base;  /* '{': owned record 0 of the base type ("inherit"), or null */
  cdr_sequence *labels;   /* union branch: owned case labels (64-bit values) */
  uint16_t flags;         /* CDR_FLAG_* */
  uint32_t extensibility; /* CDR_EXTENSIBILITY_* */
  uint8_t nested;         /* attribute "nested" given */
  uint8_t autoid_hash;    /* attribute "autoid=hash" given */
  uint8_t align;          /* alignment in sample memory (0: no storage) */
  uint32_t offset;        /* byte offset in sample memory */
  uint32_t size;          /* size in sample memory, a multiple of align */
  uint8_t cdr_align;      /* alignment of the fixed CDR part */
  uint32_t cdr_size;      /* size of the fixed CDR part */
} cdr_meta;

/* A member resolved from a dotted path: its record and the byte offset of its
 * storage from the start of the sample (or of the storage the search began at). */
typedef struct cdr_field {
  const cdr_meta *meta;
  uint32_t offset;
} cdr_field;

/* Text of a result code: "OK", "Null Buffer", ..., "Unknown error" for any
 * other value. Static storage. */
KORVO_API const char *retcode_to_str(int32_t code);

/* ---- Descriptions ------------------------------------------------------ */

/* Parses a metastring into a new description, without layout.
 * Attribute keywords and their word values match exactly (no abbreviations).
 * Returns the record count (>= 1) and sets *out; -1 when the text does not
 * start with "!a", "!1" or "!2" (or out/text is null); -2 on a syntax error,
 * an unknown kind, a member count above 65535, text other than white space
 * after the last record, a description too large or too deeply nested, or no
 * memory.
 * Never 0. On failure *out is unchanged and nothing stays allocated. */
KORVO_API int32_t cdr_create(cdr_meta **out, const char *text);
/* cdr_create followed by cdr_init. Returns the record count and sets *out;
 * -1 when the layout fails or a sample of the type, or one element of any of
 * its sequences, would exceed cdr_get_max_sample_size() bytes (the description
 * is freed); otherwise what cdr_create returned, with *out untouched. */
KORVO_API int32_t cdr_parse(cdr_meta **out, const char *text);

/* Default of the sample size cap of parsed descriptions: 256 MiB. */
#define CDR_DEFAULT_MAX_SAMPLE_SIZE (256u * 1024u * 1024u)
/* Sets the cap cdr_parse puts on the sample memory a description declares.
 * A text may come from a peer, and a few bytes of it can declare gigabytes
 * that every payload of the type would then allocate; descriptions laid out
 * with cdr_init directly are not capped. Process-wide, safe from any thread;
 * takes effect for later parses. Returns the previous cap. */
KORVO_API uint32_t cdr_set_max_sample_size(uint32_t bytes);
/* The cap in force (CDR_DEFAULT_MAX_SAMPLE_SIZE until set). */
KORVO_API uint32_t cdr_get_max_sample_size(void);
/* The description cdr_parse builds, or null. */
KORVO_API cdr_meta *cdr_parse_simple(const char *text);

/* Frees a description with everything it owns; linked types are not touched.
 * Null is ignored. */
KORVO_API void cdr_free_meta(cdr_meta *meta);
/* A deep copy (layout and `initialized` included; linked types shared), or
 * null when memory is short or meta is null. */
KORVO_API cdr_meta *cdr_clone_meta(const cdr_meta *meta);

/* True for the primitive kinds B I L S b c d f i l s w z (not enums, bitmasks). */
KORVO_API bool cdr_type_is_primitive(uint32_t kind);
/* Number of 16-bit units before the first 0 unit; 0 for null or when none is
 * found within 0x7FFFFFFF units. */
KORVO_API uint32_t cdr_wide_string_len(const uint16_t *text);

/* Writes the description back as normalised metastring text ("!a..."), the
 * text that peers parse and the type hash is computed from. Run after cdr_init.
 * Returns a new text the caller frees with free(), or null (null meta, no memory). */
KORVO_API char *cdr_to_string(const cdr_meta *meta);

/* ---- Linking and layout ------------------------------------------------- */

/* Lays the description out once: size, align and offset of every record,
 * member ids, has_key and the id-ordered member index.
 * Returns 0 on success (also when already laid out), -1 on failure: a
 * description the codecs cannot handle (an inconsistent record tree, an
 * unknown kind, optional, external, key or non_serialized on record 0 or
 * optional, external or non_serialized on a discriminator, an enumeration or
 * bitmask without enumerators and not linked, a union without a discriminator
 * or with one that is not an integer, character, boolean, floating-point,
 * enumeration or bitmask value; logged at level 3), a
 * sequence, array or alias without exactly one member, a failed layout of a
 * linked type or base, a size beyond 32 bits, a member id above
 * CDR_MAX_MEMBER_ID or duplicated (logged at level 3), no memory (level 6). */
KORVO_API int32_t cdr_init(cdr_meta *meta);
/* Links `dependency` (record 0 of a separately parsed type) to every record
 * of `meta` from index 1 whose type_name equals the dependency's, and to
 * record 0's base or discriminator of that name. Call before cdr_init.
 * Returns 1 (0 for a null argument). */
KORVO_API int32_t cdr_register_type(cdr_meta *meta, cdr_meta *dependency);
/* Links `dependency` to the one record that `path` names, stepping over
 * sequence, array and alias records to their element. Returns 1 when that is
 * a struct or union reference (no members) named like the dependency, else 0
 * (nothing linked). */
KORVO_API int32_t cdr_register_member_type(cdr_meta *meta, const char *path, cdr_meta *dependency);

/* ---- Member paths ------------------------------------------------------- */

/* Index, relative to `meta`, of the record a dotted path names ("a.b",
 * "u._d" for a union itself, "u._u.branch"), searching this array only.
 * Returns the index, or -1. */
KORVO_API int32_t cdr_get_index(const cdr_meta *meta, const char *path);
/* Resolves a dotted path, following linked types, aliases and base types,
 * into the member's record and its offset from the start of the sample.
 * The final member may be held by pointer (the handle then addresses its
 * pointer slot); a path that passes *through* an optional or external member
 * fails, since no sample tells where its value lives (see cdr_get_sample_field).
 * Returns true and fills *field, or false (field cleared). */
KORVO_API bool cdr_get_field(const cdr_meta *meta, const char *path, cdr_field *field);
/* As cdr_get_field, but for one sample: a path may pass through optional and
 * external members that are present. *storage receives the address the
 * handle's offset counts from (the sample itself, or the value of the last
 * pointer member passed), so field accessors are called with *storage as the
 * sample. Returns false (field cleared, *storage null) when the path does not
 * resolve or passes through an absent member. */
KORVO_API bool cdr_get_sample_field(const cdr_meta *meta, void *sample, const char *path, cdr_field *field,
                                    void **storage);
/* The offset cdr_get_field finds, or 0xFFFFFFFF when it fails. */
KORVO_API uint32_t cdr_get_offset(const cdr_meta *meta, const char *path);
/* The branch of a union selected by a discriminator value: the first branch
 * with an equal label (compared at the discriminator's width), else the
 * default branch, else null. Give the union record itself or, for a linked
 * union, the linked type's record 0. */
KORVO_API const cdr_meta *cdr_get_member_by_discriminator(const cdr_meta *union_meta, uint64_t value);

/* ---- Samples ------------------------------------------------------------ */

/* A zero-filled sample of record 0's size (free with free()), or null when
 * memory is short or meta is null. */
KORVO_API void *cdr_alloc(const cdr_meta *meta);
/* Record 0's size (0 for null). */
KORVO_API uint32_t cdr_data_size(const cdr_meta *meta);

KORVO_END_DECLS
