/* XTypes type kinds: one read-only byte per kind of the DDS-XTypes type
 * system, as the dynamic-type interface and type objects use them. */
#pragma once

#include <stdint.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_basic.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* One line per kind: constant name and value. */
/* clang-format off */
#define DDS_XTYPES_TYPE_KINDS(X)                                                                   \
  X(TK_NONE, 0x00) X(TK_BOOLEAN, 0x01) X(TK_BYTE, 0x02) X(TK_INT16, 0x03) X(TK_INT32, 0x04)         \
  X(TK_INT64, 0x05) X(TK_UINT16, 0x06) X(TK_UINT32, 0x07) X(TK_UINT64, 0x08) X(TK_FLOAT32, 0x09)    \
  X(TK_FLOAT64, 0x0A) X(TK_FLOAT128, 0x0B) X(TK_INT8, 0x0C) X(TK_UINT8, 0x0D) X(TK_CHAR8, 0x10)     \
  X(TK_CHAR16, 0x11) X(TK_STRING8, 0x20) X(TK_STRING16, 0x21) X(TK_ALIAS, 0x30) X(TK_ENUM, 0x40)    \
  X(TK_BITMASK, 0x41) X(TK_ANNOTATION, 0x50) X(TK_STRUCTURE, 0x51) X(TK_UNION, 0x52)               \
  X(TK_BITSET, 0x53) X(TK_SEQUENCE, 0x60) X(TK_ARRAY, 0x61) X(TK_MAP, 0x62)
/* clang-format on */

#define DDS_XTYPES_DECLARE_KIND(NAME, VALUE) KORVO_API extern const uint8_t NAME;
DDS_XTYPES_TYPE_KINDS(DDS_XTYPES_DECLARE_KIND)
#undef DDS_XTYPES_DECLARE_KIND

/* ---- Built-in string and bytes types -----------------------------------------
 * dds::String, dds::KeyedString, dds::Bytes and dds::KeyedBytes: appendable
 * structures without key members, so their writers and readers are keyless.
 * Each type's support is made from its fixed description on first use (once,
 * even when threads race) and lives for the process; every participant
 * registers the four under their names while it is created. */

struct dds_DomainParticipant;

/* Samples: dds_KeyedString, dds_Bytes and dds_KeyedBytes, with their
 * sequences (korvodds/dcps_seq.h); dds::String is passed as the text itself. */

/* register_type: dds_TypeSupport_register_type with the type's support (1
 * when it cannot be made). get_type_name: "dds::String" and its siblings, or
 * null when the support cannot be made. alloc/free: a zeroed sample / the
 * sample with all it holds. serialize: a new buffer (size stored through
 * `size`), null on failure. deserialize: the decoded sample (for dds::String
 * a new copy of the text), null on failure. */
#define DDS_BUILTIN_STRING_TYPE_CALLS(T)                                                                   \
  KORVO_API dds_ReturnCode_t dds_##T##TypeSupport_register_type(struct dds_DomainParticipant *participant, \
                                                                const char *type_name);                    \
  KORVO_API const char *dds_##T##TypeSupport_get_type_name(void);
DDS_BUILTIN_STRING_TYPE_CALLS(String)
DDS_BUILTIN_STRING_TYPE_CALLS(KeyedString)
DDS_BUILTIN_STRING_TYPE_CALLS(Bytes)
DDS_BUILTIN_STRING_TYPE_CALLS(KeyedBytes)
#undef DDS_BUILTIN_STRING_TYPE_CALLS

KORVO_API void *dds_StringTypeSupport_serialize(const char *data, uint64_t *size);
KORVO_API char *dds_StringTypeSupport_deserialize(const void *buffer, uint32_t size);
KORVO_API dds_KeyedString *dds_KeyedStringTypeSupport_alloc(void);
KORVO_API void dds_KeyedStringTypeSupport_free(dds_KeyedString *sample);
KORVO_API void *dds_KeyedStringTypeSupport_serialize(const dds_KeyedString *sample, uint64_t *size);
KORVO_API dds_KeyedString *dds_KeyedStringTypeSupport_deserialize(const void *buffer, uint32_t size);
KORVO_API dds_Bytes *dds_BytesTypeSupport_alloc(void);
KORVO_API void dds_BytesTypeSupport_free(dds_Bytes *sample);
KORVO_API void *dds_BytesTypeSupport_serialize(const dds_Bytes *sample, uint64_t *size);
KORVO_API dds_Bytes *dds_BytesTypeSupport_deserialize(const void *buffer, uint32_t size);
KORVO_API dds_KeyedBytes *dds_KeyedBytesTypeSupport_alloc(void);
KORVO_API void dds_KeyedBytesTypeSupport_free(dds_KeyedBytes *sample);
KORVO_API void *dds_KeyedBytesTypeSupport_serialize(const dds_KeyedBytes *sample, uint64_t *size);
KORVO_API dds_KeyedBytes *dds_KeyedBytesTypeSupport_deserialize(const void *buffer, uint32_t size);

KORVO_END_DECLS
