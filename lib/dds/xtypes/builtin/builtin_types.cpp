// The hand-written part of the built-in type supports: the forwarders' size
// conversions, the TypeInformation hooks of the type-support and wire layers,
// and the view of which units have a support.
//
// The units themselves are generated (builtin_types.def, korvo_builtin_gen);
// each accessor goes through dds_TypeSupport_get_singleton, which serialises
// first builds under one recursive lock and publishes finished supports with
// release stores, so any thread may call any accessor at any time.

#include "builtin_types_init.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "builtin_types.h"
#include "builtin_types_internal.h"
#include "rtps_param_values.h"
#include "typesupport_hooks.h"

namespace korvo::builtin_detail {

void *serialize(const dds_TypeSupport *ts, const void *data, size_t *output_size) {
  uint64_t size = 0;
  void *out = dds_TypeSupport_serialize(ts, data, output_size != nullptr ? &size : nullptr);
  if (output_size != nullptr) *output_size = static_cast<size_t>(size);
  return out;
}

void *serialize_w_repr_id(const dds_TypeSupport *ts, const void *data, size_t *output_size,
                          dds_DataRepresentationId_t repr_id) {
  uint64_t size = 0;
  void *out = dds_TypeSupport_serialize_w_repr_id(ts, data, output_size != nullptr ? &size : nullptr, repr_id);
  if (output_size != nullptr) *output_size = static_cast<size_t>(size);
  return out;
}

void *deserialize(const dds_TypeSupport *ts, const void *input, size_t input_size) {
  if (input_size > UINT32_MAX) return nullptr;
  return dds_TypeSupport_deserialize(ts, input, static_cast<uint32_t>(input_size));
}

}  // namespace korvo::builtin_detail

namespace {

using korvo::builtin_detail::unit_table_count;
using korvo::builtin_detail::unit_tables;

const cdr_meta *type_information_meta() {
  const dds_TypeSupport *ts = DDS_XTypes_TypeInformationTypeSupport_get_instance();
  return ts != nullptr ? ts->meta : nullptr;
}

void *encode_type_information(const void *sample, uint64_t *size) {
  const dds_TypeSupport *ts = DDS_XTypes_TypeInformationTypeSupport_get_instance();
  if (ts == nullptr) return nullptr;
  return dds_TypeSupport_serialize(ts, sample, size);
}

// Decodes into a scratch sample first, so that a value that does not decode
// leaves the caller's TypeInformation untouched.
bool decode_type_information(const void *bytes, uint32_t size, void *sample) {
  const dds_TypeSupport *ts = DDS_XTypes_TypeInformationTypeSupport_get_instance();
  if (ts == nullptr || bytes == nullptr || sample == nullptr) return false;
  const uint64_t sample_size = dds_TypeSupport_get_size(ts);
  if (sample_size == 0) return false;
  void *scratch = std::calloc(1, sample_size);
  if (scratch == nullptr) return false;
  if (!dds_TypeSupport_deserialize_direct(ts, bytes, size, scratch)) {
    dds_TypeSupport_clear(ts, scratch);
    std::free(scratch);
    return false;
  }
  dds_TypeSupport_clear(ts, sample);
  std::memcpy(sample, scratch, sample_size);
  std::free(scratch);
  return true;
}

const rtps_TypeInformationCodec type_information_codec = {encode_type_information, decode_type_information};

bool slot_created(const dds_TypeSupport_singleton *slot) {
  return std::atomic_ref<dds_TypeSupport *const>(slot->instance).load(std::memory_order_acquire) != nullptr;
}

}  // namespace

namespace korvo::builtin {

bool builtin_types_init() {
  ts_set_type_information_meta_hook(type_information_meta);
  rtps_set_type_information_codec(&type_information_codec);
  return DDS_XTypes_TypeInformationTypeSupport_get_instance() != nullptr;
}

size_t builtin_types_created_count() {
  size_t n = 0;
  for (size_t t = 0; t < unit_table_count; ++t)
    for (size_t i = 0; i < *unit_tables[t].count; ++i) n += slot_created(unit_tables[t].units[i].slot) ? 1 : 0;
  return n;
}

bool builtin_types_created(const char *flat_name) {
  if (flat_name == nullptr) return false;
  for (size_t t = 0; t < unit_table_count; ++t)
    for (size_t i = 0; i < *unit_tables[t].count; ++i)
      if (std::strcmp(unit_tables[t].units[i].flat_name, flat_name) == 0)
        return slot_created(unit_tables[t].units[i].slot);
  return false;
}

size_t builtin_types_unit_count() {
  size_t n = 0;
  for (size_t t = 0; t < unit_table_count; ++t) n += *unit_tables[t].count;
  return n;
}

}  // namespace korvo::builtin
