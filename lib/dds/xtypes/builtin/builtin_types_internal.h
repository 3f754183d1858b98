// What the generated type-support units share with the hand-written part of
// the component: the table of every unit and the forwarders' size conversions.
#pragma once

#include <cstddef>
#include <cstdint>

#include <korvodds/dds_basic.h>
#include <korvodds/typesupport.h>

namespace korvo::builtin_detail {

// One generated unit: its flat name, its singleton slot, its accessor and
// its metastring pieces.
struct Unit {
  const char *flat_name;
  dds_TypeSupport_singleton *slot;
  dds_TypeSupport *(*get_instance)(void);
  const char *const *pieces;
  uint32_t piece_count;
};

// The units of one generated file (`count` is defined in that file).
struct UnitTable {
  const Unit *units;
  const size_t *count;
};

extern const UnitTable unit_tables[];
extern const size_t unit_table_count;

// The serialize and deserialize forwarders speak size_t; the type support
// speaks uint64_t and uint32_t. Null when the support is missing or the
// input is larger than a type support can take.
void *serialize(const dds_TypeSupport *ts, const void *data, size_t *output_size);
void *serialize_w_repr_id(const dds_TypeSupport *ts, const void *data, size_t *output_size,
                          dds_DataRepresentationId_t repr_id);
void *deserialize(const dds_TypeSupport *ts, const void *input, size_t input_size);

}  // namespace korvo::builtin_detail
