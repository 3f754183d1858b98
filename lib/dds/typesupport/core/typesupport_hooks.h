// Hooks through which a higher layer supplies what the type support needs of
// the built-in XTypes types without the type support depending on that layer.
#pragma once

#include <cstdint>

#include <korvodds/cdr.h>

// Installs the function that answers the description of
// DDS::XTypes::TypeInformation (or null, as before any install). With it a
// type support can allocate, clone and free the TypeInformation it keeps.
// Any thread may install; the last install wins.
void ts_set_type_information_meta_hook(const cdr_meta *(*hook)());

// Fills a zeroed TypeInformation sample (laid out by the description the hook
// above answers) with the minimal and complete identifiers of the type that
// `meta` describes and the serialized sizes of its type objects, and writes
// the 16-byte type hash: the MD5 of the serialized complete type object.
// False on failure; the sample then owns nothing.
using ts_type_object_hook = bool (*)(const cdr_meta *meta, void *type_information, uint8_t typehash[16]);
// Installs the function that builds the type objects of the "typeobject"
// type-hash method (or null: that method then fails). Any thread may
// install; the last install wins.
void ts_set_type_object_hook(ts_type_object_hook hook);
struct dds_TypeSupport;

// What the type support asks of the dynamic-data layer for a dynamic type's
// samples (DynamicData records) and supports (the longer record). The
// component that makes dynamic type supports installs them before it hands
// out its first one; until then every slot answers as if absent.
struct ts_dynamic_hooks {
  void *(*data_factory)();                      // the dynamic data factory, made on first use; null on failure
  bool (*data_add)(void *factory, void *data);  // the factory adopts a new record
  void (*data_delete)(void *factory, void *data);
  dds_TypeSupport *(*support_clone)(const dds_TypeSupport *self);
  void (*support_delete)(dds_TypeSupport *self);
};
// Installs the table (static storage; null removes it). Any thread.
void ts_set_dynamic_hooks(const ts_dynamic_hooks *hooks);
// The type support of a statically discovered topic, made the way a
// participant's types are (parsed, laid out, hashed by the configured
// method), or null for a bad metastring. Start-up installs it with
// dds_TypeSupport_delete as the static-discovery hooks.
dds_TypeSupport *ts_create_static_topic_support(const char *metastring);
