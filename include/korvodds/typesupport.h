/* The type support object: binds one data type (its cdr_meta description) to
 * the library, and performs every operation generated code and entities need on samples.
 *
 * Type descriptions reach these functions as metastrings: korvoidl writes
 * them into the code it generates from IDL (`korvoidl c types.idl out`), and
 * the generated <Type>TypeSupport_register_type calls hand them in. They are
 * produced by korvoidl, not written by hand: their text form is internal to
 * the library and its compiler and may change between versions. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <korvodds/cdr.h>
#include <korvodds/cdr_sequence.h>
#include <korvodds/dds_basic.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Data representation ids the type support serializes. */
#define dds_XCDR_DATA_REPRESENTATION ((dds_DataRepresentationId_t)0)
#define dds_XML_DATA_REPRESENTATION ((dds_DataRepresentationId_t)1)
#define dds_XCDR2_DATA_REPRESENTATION ((dds_DataRepresentationId_t)2)

struct dds_DomainParticipant;

/* Operations that replace the generic ones, slot for slot. Every function gets
 * the `context` value first (not the type support). A representation id is
 * handed over widened from 16 bits with its sign. */
typedef struct dds_TypeSupport_Operations {
  void *context;
  void *(*alloc)(void *context);
  void (*free)(void *context, void *sample);
  void (*clear)(void *context, void *sample);
  uint64_t (*get_size)(void *context);
  int64_t (*get_serialized_size)(void *context, const void *sample);
  int64_t (*get_serialized_size_w_repr_id)(void *context, const void *sample, int32_t repr_id);
  void *(*serialize)(void *context, const void *sample, uint64_t *output_size);
  void *(*serialize_w_repr_id)(void *context, const void *sample, uint64_t *output_size, int32_t repr_id);
  int64_t (*serialize_direct)(void *context, const void *sample, void *buffer, uint32_t size);
  int64_t (*serialize_direct_w_repr_id)(void *context, const void *sample, void *buffer, uint32_t size,
                                        int32_t repr_id);
  void *(*deserialize)(void *context, const void *buffer, uint32_t size);
  bool (*deserialize_direct)(void *context, const void *buffer, uint32_t size, void *sample);
  void (*extract_key)(void *context, const void *sample, uint8_t keyhash[16], uint8_t force_md5);
  void (*extract_key_holder)(void *context, const void *sample, void *key_holder);
} dds_TypeSupport_Operations;

/* One data type. Layout is part of the interface (generated code and the
 * dynamic type support, which appends one field, rely on it).
 * Owned: metastring, meta, type_information. Constant after initialization
 * apart from typehash, metastring and type_information (type hash), name and
 * the operations table (their setters). */
typedef struct dds_TypeSupport {
  char name[256];                 /* free name (dds_TypeSupport_set_name); not the type name */
  char *metastring;               /* normalised metastring of meta, or null */
  uint8_t typehash[16];           /* zero until computed or given */
  cdr_meta *meta;                 /* description; null in a raw type support */
  int64_t meta_count;             /* records of meta (the parse result) */
  uint8_t keyed;                  /* the type has a key */
  uint8_t dynamic;                /* a dynamic type's support; samples are DynamicData */
  uint64_t xcdr1_size;            /* fixed encapsulated XCDR1 size, 0 when variable */
  uint64_t xcdr2_size;            /* the same for XCDR2 */
  dds_TypeSupport_Operations ops; /* all null unless set */
  void *type_information;         /* TypeInformation sample (type-object hash), or null */
} dds_TypeSupport;

/* ---- Creation ---------------------------------------------------------- */

/* A zeroed record: no description, no hash, not keyed. Null when memory is short. */
KORVO_API dds_TypeSupport *dds_TypeSupport_raw_create(void);
/* As dds_TypeSupport_raw_create with `keyed` set. */
KORVO_API dds_TypeSupport *dds_TypeSupport_raw_create_w_key(void);
/* A raw record carrying the caller's 16-byte hash and key flag; null for a
 * null hash or when memory is short. */
KORVO_API dds_TypeSupport *dds_TypeSupport_raw_create_w_typehash(const uint8_t *typehash, uint8_t keyed);
/* Parses a metastring ("!a", "!1" or "!2" header) without laying it out.
 * Returns the type support, or null (null text, parse failure, no memory). */
KORVO_API dds_TypeSupport *dds_TypeSupport_early_create(const char *metastring);
/* The `count` pieces joined in order, then as dds_TypeSupport_early_create. */
KORVO_API dds_TypeSupport *dds_TypeSupport_early_create2(const char *const *pieces, uint32_t count);
/* Links every reference of self's description to `type`'s description.
 * `type` must outlive self. Returns 0, or 1 when an argument is null. */
KORVO_API int dds_TypeSupport_early_refer_to_type(dds_TypeSupport *self, dds_TypeSupport *type);
/* Lays the description out and sets keyed, metastring and the fixed sizes.
 * Returns 0, or 1: null self or description, a layout failure (duplicate or
 * too large member ids), no memory. */
KORVO_API int dds_TypeSupport_early_initialize(dds_TypeSupport *self);
/* Parsed and initialized at once; null on any failure (nothing stays allocated). */
KORVO_API dds_TypeSupport *dds_TypeSupport_create(const char *metastring);
/* The `count` pieces joined in order, then as dds_TypeSupport_create. */
KORVO_API dds_TypeSupport *dds_TypeSupport_create2(const char *const *pieces, uint32_t count);

/* Storage of one generated type support singleton: a zero-initialized static
 * per type. Fields are managed by dds_TypeSupport_get_singleton only. */
typedef struct dds_TypeSupport_singleton {
  dds_TypeSupport *instance; /* published, fully initialized */
  dds_TypeSupport *building; /* under construction by the building thread */
} dds_TypeSupport_singleton;

/* The singleton of a generated type: built on first use from its metastring
 * pieces, linked to the type supports the `references` functions return (in
 * order), then initialized. Thread-safe: concurrent first calls build it once
 * and no thread sees a half-built object; a reference cycle (a type reaching
 * itself through other types) resolves on the building thread, and every type
 * of the cycle is published together once the outermost build is done.
 * Returns the type support, or null when it cannot be built (a later call tries again). */
KORVO_API dds_TypeSupport *dds_TypeSupport_get_singleton(dds_TypeSupport_singleton *slot, const char *const *pieces,
                                                         uint32_t count, dds_TypeSupport *(*const *references)(void),
                                                         uint32_t reference_count);

/* ---- Registration, copies, end of life -------------------------------- */

/* Registers a clone of self under `type_name` in the participant's type
 * registry. Returns dds_RETCODE_OK (registered, or the name is already
 * registered with an equal type hash), dds_RETCODE_ERROR (null argument, type
 * hash failure, a different type hash under that name, clone failure),
 * dds_RETCODE_OUT_OF_RESOURCES (registry entry or insertion failed). */
KORVO_API dds_ReturnCode_t dds_TypeSupport_register_type(dds_TypeSupport *self,
                                                         struct dds_DomainParticipant *participant,
                                                         const char *type_name);
/* An independent copy (its own metastring, description and TypeInformation),
 * or null. A `context` slot that pointed at self points at the copy. */
KORVO_API dds_TypeSupport *dds_TypeSupport_clone(const dds_TypeSupport *self);
/* Releases the type support and what it owns. Null is logged and ignored. */
KORVO_API void dds_TypeSupport_delete(dds_TypeSupport *self);
/* Same as dds_TypeSupport_delete. */
KORVO_API void dds_TypeSupport_destroy(dds_TypeSupport *self);

/* ---- Accessors --------------------------------------------------------- */

/* Record 0's type_name (valid while self lives), or null. */
KORVO_API const char *dds_TypeSupport_get_type_name(const dds_TypeSupport *self);
/* Copies `name` into buffer as a 255-byte bounded copy (padded with NULs; a
 * 255-character name is not terminated). Returns 0, or 1 for a null argument. */
KORVO_API int dds_TypeSupport_get_name(const dds_TypeSupport *self, char *buffer);
/* Stores at most 255 characters of `name`. Returns 0, or 1 for a null argument. */
KORVO_API int dds_TypeSupport_set_name(dds_TypeSupport *self, const char *name);
/* The description, or null. */
KORVO_API cdr_meta *dds_TypeSupport_get_cdr_meta(const dds_TypeSupport *self);
/* A new normalised metastring the caller frees with free(), or null. */
KORVO_API char *dds_TypeSupport_extract_metastring(const dds_TypeSupport *self);
/* The dynamic flag; false for null. */
KORVO_API bool dds_TypeSupport_is_dynamic(const dds_TypeSupport *self);
/* Copies the 15 slots. Returns true, or false for a null argument. */
KORVO_API bool dds_TypeSupport_set_operations(dds_TypeSupport *self, const dds_TypeSupport_Operations *operations);

/* ---- Sample memory ----------------------------------------------------- */

/* A new zeroed sample, or null. Free with dds_TypeSupport_free. */
KORVO_API void *dds_TypeSupport_alloc(const dds_TypeSupport *self);
/* Frees the sample and what it owns (a DynamicData record for dynamic types). */
KORVO_API void dds_TypeSupport_free(const dds_TypeSupport *self, void *sample);
/* Frees what the sample owns and zeroes it. */
KORVO_API void dds_TypeSupport_clear(const dds_TypeSupport *self, void *sample);
/* A deep copy of a plain sample, or null. */
KORVO_API void *dds_TypeSupport_clone_data(const dds_TypeSupport *self, const void *sample);
/* Size of a sample in memory; 0 on failure. */
KORVO_API uint64_t dds_TypeSupport_get_size(const dds_TypeSupport *self);

/* ---- Serialization -----------------------------------------------------
 * Buffers carry the 4-byte encapsulation header. Forms without an id use the
 * version the description allows (XCDR1 first); ids 0 (XCDR1) and 2 (XCDR2)
 * are accepted, every other id (XML 1, LZ4 0x8001, ...) is refused. */

/* Encapsulated size; a negative codec code; 0 when refused. */
KORVO_API int64_t dds_TypeSupport_get_serialized_size(const dds_TypeSupport *self, const void *sample);
KORVO_API int64_t dds_TypeSupport_get_serialized_size_w_repr_id(const dds_TypeSupport *self, const void *sample,
                                                                dds_DataRepresentationId_t repr_id);
/* A new little-endian buffer (release with free()) and its size through
 * output_size; null when refused or the codec fails (the size stays stored). */
KORVO_API void *dds_TypeSupport_serialize(const dds_TypeSupport *self, const void *sample, uint64_t *output_size);
KORVO_API void *dds_TypeSupport_serialize_w_repr_id(const dds_TypeSupport *self, const void *sample,
                                                    uint64_t *output_size, dds_DataRepresentationId_t repr_id);
/* A new XCDR2 buffer, big-endian or little-endian, of a plain sample; null on failure. */
KORVO_API void *dds_TypeSupport_serialize_be(const dds_TypeSupport *self, const void *sample, uint64_t *output_size);
KORVO_API void *dds_TypeSupport_serialize_le(const dds_TypeSupport *self, const void *sample, uint64_t *output_size);
/* Writes into buffer[0..size). Returns the bytes written, a negative codec
 * code (-3 when the buffer is too small), or 0 when refused. */
KORVO_API int64_t dds_TypeSupport_serialize_direct(const dds_TypeSupport *self, const void *sample, void *buffer,
                                                   uint32_t size);
KORVO_API int64_t dds_TypeSupport_serialize_direct_w_repr_id(const dds_TypeSupport *self, const void *sample,
                                                             void *buffer, uint32_t size,
                                                             dds_DataRepresentationId_t repr_id);
/* A new sample decoded from an encapsulated buffer (header selects version and
 * byte order; every length is checked), or null. */
KORVO_API void *dds_TypeSupport_deserialize(const dds_TypeSupport *self, const void *buffer, uint32_t size);
/* Decodes into the caller's sample. True on success; false when refused or the
 * payload is refused (the sample may hold a partial decode: clear it). */
KORVO_API bool dds_TypeSupport_deserialize_direct(const dds_TypeSupport *self, const void *buffer, uint32_t size,
                                                  void *sample);

/* ---- Inspection -------------------------------------------------------- */

/* True when every sample of the type has the same size (no strings,
 * sequences, optional or external members); false also without a description. */
KORVO_API bool dds_TypeSupport_is_plain(const dds_TypeSupport *self);
/* Calls `callback` with "_d" first for a union, then every direct member
 * name; stops with false when the callback does. True after the last one;
 * false without a description. */
KORVO_API bool dds_TypeSupport_foreach_members(const dds_TypeSupport *self, bool (*callback)(const char *name));
/* Writes the sample as text in format "c", "yaml" or "json" (another format
 * writes nothing). Returns 0, or 1 for a null argument or no description. */
KORVO_API int dds_TypeSupport_dump_data(const dds_TypeSupport *self, const void *sample, FILE *out, const char *format);

/* ---- Member access -----------------------------------------------------
 * Index = record index of a member (dds_TypeSupport_get_member_index). The
 * typed forwarders answer what the cdr_ field accessor of the same name
 * answers (see korvodds/cdr_access.h); with a null type support, description
 * or sample they call nothing and answer -1 (getters/setters with a status),
 * 0 / 0.0 / null (value forms). */

/* Index of the member a dotted path names, or -1. */
KORVO_API int dds_TypeSupport_get_member_index(const dds_TypeSupport *self, const char *path);
/* Offset of a record, or -1 without a description. */
KORVO_API int dds_TypeSupport_get_member_offset(const dds_TypeSupport *self, uint16_t index);
/* Record 0's member count; 0 without a description. */
KORVO_API uint16_t dds_TypeSupport_get_member_count(const dds_TypeSupport *self);

/* clang-format off */
#define DDS_TYPESUPPORT_ACCESS_KINDS(X)                                                       \
  X(s8, int8_t) X(s16, int16_t) X(s32, int32_t) X(s64, int64_t) X(u8, uint8_t) X(u16, uint16_t) \
  X(u32, uint32_t) X(u64, uint64_t) X(f32, float) X(f64, double) X(bool, bool) X(char, char)    \
  X(string, char *) X(wstring, uint16_t *)
/* clang-format on */

#define DDS_TYPESUPPORT_DECLARE_KIND(k, T)                                                                           \
  KORVO_API int32_t dds_TypeSupport_get_##k(const dds_TypeSupport *self, const void *sample, uint16_t index,         \
                                            T *value);                                                               \
  KORVO_API T dds_TypeSupport_get_##k##_value(const dds_TypeSupport *self, const void *sample, uint16_t index);      \
  KORVO_API T dds_TypeSupport_get_array_##k##_value(const dds_TypeSupport *self, const void *sample, uint16_t index, \
                                                    uint32_t position);                                              \
  KORVO_API int32_t dds_TypeSupport_set_##k(const dds_TypeSupport *self, void *sample, uint16_t index, T value);     \
  KORVO_API int32_t dds_TypeSupport_set_array_##k##_value(const dds_TypeSupport *self, void *sample, uint16_t index, \
                                                          uint32_t position, T value);

DDS_TYPESUPPORT_ACCESS_KINDS(DDS_TYPESUPPORT_DECLARE_KIND)
#undef DDS_TYPESUPPORT_DECLARE_KIND

KORVO_API int32_t dds_TypeSupport_get_union(const dds_TypeSupport *self, const void *sample, uint16_t index,
                                            uint64_t *value);
KORVO_API int32_t dds_TypeSupport_set_union(const dds_TypeSupport *self, void *sample, uint16_t index, uint64_t value);
KORVO_API uint64_t dds_TypeSupport_get_union_value(const dds_TypeSupport *self, const void *sample, uint16_t index);
KORVO_API int32_t dds_TypeSupport_get_array(const dds_TypeSupport *self, const void *sample, uint16_t index,
                                            uint32_t *count, void **first);
KORVO_API void *dds_TypeSupport_get_array_value(const dds_TypeSupport *self, const void *sample, uint16_t index);
KORVO_API uint32_t dds_TypeSupport_get_array_size(const dds_TypeSupport *self, const void *sample, uint16_t index);
KORVO_API void *dds_TypeSupport_get_array_struct_value(const dds_TypeSupport *self, const void *sample, uint16_t index,
                                                       uint32_t position);
KORVO_API int32_t dds_TypeSupport_set_array_struct_value(const dds_TypeSupport *self, void *sample, uint16_t index,
                                                         uint32_t position, const void *value);
KORVO_API int32_t dds_TypeSupport_get_sequence(const dds_TypeSupport *self, const void *sample, uint16_t index,
                                               cdr_sequence **value);
KORVO_API cdr_sequence *dds_TypeSupport_get_sequence_value(const dds_TypeSupport *self, const void *sample,
                                                           uint16_t index);
KORVO_API int32_t dds_TypeSupport_set_sequence(const dds_TypeSupport *self, void *sample, uint16_t index,
                                               cdr_sequence *value);

KORVO_END_DECLS
