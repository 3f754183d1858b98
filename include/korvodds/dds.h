/* The one header generated code and applications include: the C names of the
 * IDL basic types and the whole public DCPS interface. */
#pragma once

#include <stdint.h>
#include <korvodds/dcps.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_basic.h>
#include <korvodds/dds_qos.h>
#include <korvodds/dynamicdata.h>
#include <korvodds/dynamictype.h>
#include <korvodds/dynamictypesupport.h>
#include <korvodds/export.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

KORVO_BEGIN_DECLS

/* IDL basic types, spelled as the IDL compiler's C generator writes them.
 * Booleans and wide characters have the widths of their sequences
 * (dds_BooleanSeq, dds_WcharSeq); texts are NUL-terminated heap strings. */
typedef uint8_t dds_Boolean;
typedef char dds_Char;
typedef uint16_t dds_Wchar;
typedef uint8_t dds_Octet;
typedef int16_t dds_Short;
typedef uint16_t dds_UnsignedShort;
typedef int32_t dds_Long;
typedef uint32_t dds_UnsignedLong;
typedef int64_t dds_LongLong;
typedef uint64_t dds_UnsignedLongLong;
typedef float dds_Float;
typedef double dds_Double;
typedef char *dds_String;
typedef uint16_t *dds_Wstring;

KORVO_END_DECLS
