// Shared pieces of the type support sources: the library logger, the
// configured type-hash method, the plain sample behind a dynamic one and the
// hooks to the XTypes subsystem, which is built later.
#pragma once

#include <atomic>
#include <cstdint>

#include <korvodds/glog.h>
#include <korvodds/typesupport.h>

#include "config.h"
#include "rtps_time.h"
#include "typesupport_key_holder.h"

inline glog *ts_log() {
  return std::atomic_ref<glog *>(KORVODDS_LOG).load(std::memory_order_acquire);
}

#define TS_LOG(lvl, ...) GLOG_WRITE(ts_log(), lvl, "TypeSupport " __VA_ARGS__)

// TYPEHASH_METHOD of the configuration; the default (metastring) while no
// configuration record exists.
inline uint32_t ts_typehash_method() {
  const Config *config = std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
  return config == nullptr ? CONFIG_TYPEHASH_METASTRING : config->extra.typehash_method;
}

// A dynamic type's samples are DynamicData records: {DynamicType *, plain sample *}.
inline void *ts_plain_sample(const dds_TypeSupport *self, const void *sample) {
  if (!self->dynamic || sample == nullptr) return const_cast<void *>(sample);
  return static_cast<void *const *>(sample)[1];
}

// The key test and the fixed-size test over one description record.
bool ts_is_keyed(const cdr_meta *record);
bool ts_is_fixed(const cdr_meta *record);

// ---- Hooks to the XTypes subsystem --------------------------------------
// The TypeInformation description comes through the hook the built-in types
// install (typesupport_hooks.h). The dynamic-type calls go through the table
// the dynamic type support installs; without it each answers null / false, so
// dynamic samples find no factory and a dynamic support cannot be cloned.

// Description of DDS::XTypes::TypeInformation, or null while no hook is installed.
const cdr_meta *ts_type_information_meta();
// Fills the TypeInformation sample and the type hash through the hook the
// XTypes component installs (typesupport_hooks.h); false without one.
bool ts_fill_type_information(const cdr_meta *meta, void *type_information, uint8_t typehash[16]);
// The dynamic data factory, or null.
void *ts_dynamic_data_factory();
// Records a new DynamicData record with the factory. True on success.
bool ts_dynamic_data_add(void *factory, void *data);
// An independent copy of a dynamic type support (its DynamicType included), or null.
dds_TypeSupport *ts_dynamic_type_support_clone(const dds_TypeSupport *self);
// Frees a DynamicData record through the factory.
void ts_dynamic_data_delete(void *factory, void *data);
// Deletes a dynamic type support through its own component; false (nothing
// done) without the hooks.
bool ts_dynamic_type_support_delete(dds_TypeSupport *self);

// ---- Library-internal operations --------------------------------------------

// Computes the type hash by the configured method. 0 (also when no hash is
// made), 1 when the metastring or the type object cannot be made.
int TypeSupport_init_typehash(dds_TypeSupport *self);
// The 16-byte instance key hash of a sample; untouched for an unkeyed type or on failure.
void TypeSupport_extract_key(const dds_TypeSupport *self, const void *sample, uint8_t keyhash[16], bool force_md5);
