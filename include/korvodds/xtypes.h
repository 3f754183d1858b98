/* XTypes type kinds: one read-only byte per kind of the DDS-XTypes type
 * system, as the dynamic-type interface and type objects use them. */
#pragma once

#include <stdint.h>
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

KORVO_END_DECLS
