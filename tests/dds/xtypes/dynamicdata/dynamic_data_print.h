// Prints every field of a DynamicData through the accessors, so that two
// processes can compare what one wrote with what the other read.
#pragma once

#include <korvodds/dynamicdata.h>
#include <korvodds/xtypes.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "dynamic_type.h"

namespace korvo::dyndata::test {

// Renders a dynamic value as text appended to a caller's string, steered by the type and not by
// the data. print_value writes the containers (structures, unions, sequences, arrays, bitmasks)
// and hands members and elements to print_item. That reads numbers and strings through typed
// getters and, for other kinds, loans a view and calls print_value on it, so the two recurse until
// plain values are reached. Both look at the kind after resolved has followed the alias links to
// the type beneath.
inline const dds_DynamicType *resolved(const dds_DynamicType *t) {
  while (t != nullptr && t->descriptor != nullptr && t->descriptor->kind == TK_ALIAS) t = t->descriptor->base_type;
  return t;
}

// Declared ahead of its definition because print_item and print_value call each other.
void print_value(const dds_DynamicType *type, dds_DynamicData *data, std::string &out);

// One member or element `id` of `parent`, of type `type`.
inline void print_item(dds_DynamicData *parent, uint32_t id, const dds_DynamicType *type, std::string &out) {
  // Used for the choice by kind alone; the type must lead to one with a descriptor, since that is
  // read unchecked.
  const dds_DynamicType *t = resolved(type);
  char buf[64];
  const uint8_t kind = t->descriptor->kind;
// Each expansion returns once its kind matches, so the run of them works like a switch. The cast
// gives the value the type its printf format expects.
#define KORVO_PRINT(K, T, getter, fmt, cast)      \
  if (kind == K) {                                \
    T v{};                                        \
    if (getter(parent, &v, id) != 0) {            \
      out += "<error>";                           \
      return;                                     \
    }                                             \
    std::snprintf(buf, sizeof buf, fmt, cast(v)); \
    out += buf;                                   \
    return;                                       \
  }
  // Nine and seventeen significant digits tell any two different float32 or float64 numbers apart.
  // An enum of value 7 prints as #7, which an integer 7 cannot produce.
  KORVO_PRINT(TK_INT8, int8_t, dds_DynamicData_get_int8_value, "%d", int)
  KORVO_PRINT(TK_UINT8, uint8_t, dds_DynamicData_get_uint8_value, "%u", unsigned)
  KORVO_PRINT(TK_BYTE, uint8_t, dds_DynamicData_get_byte_value, "%u", unsigned)
  KORVO_PRINT(TK_INT16, int16_t, dds_DynamicData_get_int16_value, "%d", int)
  KORVO_PRINT(TK_UINT16, uint16_t, dds_DynamicData_get_uint16_value, "%u", unsigned)
  KORVO_PRINT(TK_INT32, int32_t, dds_DynamicData_get_int32_value, "%d", int)
  KORVO_PRINT(TK_UINT32, uint32_t, dds_DynamicData_get_uint32_value, "%u", unsigned)
  KORVO_PRINT(TK_INT64, int64_t, dds_DynamicData_get_int64_value, "%" PRId64, int64_t)
  KORVO_PRINT(TK_UINT64, uint64_t, dds_DynamicData_get_uint64_value, "%" PRIu64, uint64_t)
  KORVO_PRINT(TK_FLOAT32, float, dds_DynamicData_get_float32_value, "%.9g", double)
  KORVO_PRINT(TK_FLOAT64, double, dds_DynamicData_get_float64_value, "%.17g", double)
  KORVO_PRINT(TK_CHAR8, char, dds_DynamicData_get_char8_value, "'%c'", int)
  KORVO_PRINT(TK_CHAR16, uint16_t, dds_DynamicData_get_char16_value, "u%04x", unsigned)
  KORVO_PRINT(TK_BOOLEAN, bool, dds_DynamicData_get_boolean_value, "%d", int)
  KORVO_PRINT(TK_ENUM, int64_t, dds_DynamicData_get_enum_value, "#%" PRId64, int64_t)
#undef KORVO_PRINT
  if (kind == TK_STRING8) {
    char *s = nullptr;
    if (dds_DynamicData_get_string_value(parent, &s, id) != 0) {
      out += "<error>";
      return;
    }
    // The quotes keep a null string apart from one that holds the word null. The pointer still
    // belongs to the data, so it is not freed here.
    out += s == nullptr ? "null" : "\"" + std::string(s) + "\"";
    return;
  }
  if (kind == TK_STRING16) {
    uint16_t *s = nullptr;
    if (dds_DynamicData_get_wstring_value(parent, &s, id) != 0) {
      out += "<error>";
      return;
    }
    if (s == nullptr) {
      out += "null";
      return;
    }
    out += "L\"";
    // Writes four hex digits for each 16-bit unit, without decoding surrogate pairs: h followed by
    // U+00E9 gives L"006800e9".
    for (; *s != 0; ++s) {
      std::snprintf(buf, sizeof buf, "%04x", *s);
      out += buf;
    }
    out += "\"";
    return;
  }
  // Reached by the kinds that have no getter above, such as structures and collections. An
  // optional member without a value gives no view and prints as absent.
  dds_DynamicData *view = dds_DynamicData_loan_value(parent, id);
  if (view == nullptr) {
    out += "absent";
    return;
  }
  print_value(type, view, out);
  dds_DynamicData_return_loaned_value(parent, view);
}

// Whether a union branch's labels hold the discriminator value.
inline bool selects(const dds_MemberDescriptor *m, int64_t value) {
  if (m->label == nullptr) return false;
  for (uint32_t i = 0; i < dds_LongSeq_length(m->label); ++i)
    if (dds_LongSeq_get(m->label, i) == value) return true;
  return false;
}

inline void print_value(const dds_DynamicType *type, dds_DynamicData *data, std::string &out) {
  const dds_DynamicType *t = resolved(type);
  const uint8_t kind = t->descriptor->kind;
  if (kind == TK_STRUCTURE) {
    out += "{";
    // A structure with a = 3 and s = "in" prints as {a=3 s="in" }, with the space after the last
    // member kept.
    for (const dds_DynamicTypeMember *m : t->members->slots) {
      out += m->descriptor->name;
      out += "=";
      print_item(data, m->descriptor->id, m->descriptor->type, out);
      out += " ";
    }
    out += "}";
    return;
  }
  if (kind == TK_UNION) {
    // Slot 0 of a union describes the discriminator, whose value is addressed by id 0; the
    // branches start at slot 1.
    const dds_DynamicTypeMember *disc = t->members->slots[0];
    std::string d;
    print_item(data, 0, disc->descriptor->type, d);
    out += "<" + d + ":";
    int64_t value = 0;
    if (resolved(disc->descriptor->type)->descriptor->kind == TK_ENUM) {
      dds_DynamicData_get_enum_value(data, &value, 0);
    } else {
      int32_t v = 0;
      dds_DynamicData_get_int32_value(data, &v, 0);
      value = v;
    }
    // With an enum discriminator of 2 selecting a string branch g, the result is <#2:g="green">.
    for (size_t i = 1; i < t->members->slots.size(); ++i) {
      const dds_DynamicTypeMember *m = t->members->slots[i];
      if (!selects(m->descriptor, value)) continue;
      out += m->descriptor->name;
      out += "=";
      print_item(data, m->descriptor->id, m->descriptor->type, out);
    }
    out += ">";
    return;
  }
  if (kind == TK_SEQUENCE || kind == TK_ARRAY) {
    out += "[";
    const uint32_t n = dds_DynamicData_get_item_count(data);
    // Two elements 1 and 2 print as [1,2,] and an empty collection as [].
    for (uint32_t i = 0; i < n; ++i) {
      print_item(data, i, t->descriptor->element_type, out);
      out += ",";
    }
    out += "]";
    return;
  }
  if (kind == TK_BITMASK) {
    out += "|";
    // Lists the names of the flags that are set: F0 and F2 give |F0|F2|, and no flag gives a
    // single bar.
    for (const dds_DynamicTypeMember *m : t->members->slots) {
      bool set = false;
      dds_DynamicData_get_boolean_value(data, &set, m->descriptor->id);
      if (set) out += std::string(m->descriptor->name) + "|";
    }
    return;
  }
  // What remains is a view of a single value, which is read from the view itself at id 0.
  print_item(data, 0, type, out);
}

}  // namespace korvo::dyndata::test
