// The "typeobject" type-hash method of the type support: the TypeInformation
// of a type and its 16-byte hash, handed down through the type support's hook
// because the type support sits below this component.
#include <cstdlib>
#include <cstring>

#include <korvodds/cdr_sample.h>
#include <korvodds/md5.h>

#include "builtin_types.h"
#include "builtin_types_init.h"
#include "sample_view.h"
#include "typeobject.h"
#include "typesupport_hooks.h"

namespace korvo::xtypes {

namespace {

using namespace korvo::xtypes_detail;

// The serialized type object of one form; null on failure.
uint8_t *serialized_form(const cdr_meta *meta, uint8_t ek, uint32_t *size) {
  // The object is only a step towards the bytes and is freed whether or not serializing worked.
  // The caller owns the returned buffer and releases it with std::free.
  void *object = TypeObject_create_from_cdr_meta(meta, ek);
  if (object == nullptr) return nullptr;
  uint8_t *bytes = TypeObject_serialize(object, size);
  cdr_free(type_object_meta(), object);
  return bytes;
}

bool fill_entry(Node entry, const cdr_meta *meta, uint8_t ek, uint32_t size) {
  Node with_size = member(entry, "typeid_with_size");
  Node id = member(with_size, "type_id");
  // An absent entry or member is caught here, since member() on an absent node gives another
  // absent node down to id.
  if (!id || !TypeIdentifier_init(id.at, meta, ek)) return false;
  put(member(with_size, "typeobject_serialized_size"), size);
  // The cast keeps the value to 32 set bits, 0xFFFFFFFF, before put() widens it to 64. A signed
  // four-byte field reads that back as -1.
  put(member(entry, "dependent_typeid_count"), static_cast<uint32_t>(-1));
  return new_sequence(member(entry, "dependent_typeids"), 0) != nullptr;
}

}  // namespace

// On success the sample holds both entries and typehash the MD5 of the serialized complete form.
// On failure typehash is left untouched.
bool TypeInformation_fill(const cdr_meta *meta, void *type_information, uint8_t typehash[16]) {
  const dds_TypeSupport *ts = DDS_XTypes_TypeInformationTypeSupport_get_instance();
  if (meta == nullptr || type_information == nullptr || typehash == nullptr || ts == nullptr) return false;
  uint32_t complete_size = 0;
  uint32_t minimal_size = 0;
  uint8_t *complete = serialized_form(meta, EK_COMPLETE, &complete_size);
  // Built only when the complete form succeeded. Just its size is used afterwards, while the
  // complete bytes are kept for the hash.
  uint8_t *minimal = complete != nullptr ? serialized_form(meta, EK_MINIMAL, &minimal_size) : nullptr;
  std::free(minimal);
  if (minimal == nullptr) {
    std::free(complete);
    return false;
  }
  Node info = root(ts->meta, type_information);
  if (!fill_entry(member(info, "minimal"), meta, EK_MINIMAL, minimal_size) ||
      !fill_entry(member(info, "complete"), meta, EK_COMPLETE, complete_size)) {
    std::free(complete);
    // Releases whatever the first or second entry had already allocated, so the caller never
    // receives a half-filled sample. The sample's own storage stays with the caller.
    cdr_clear(ts->meta, type_information);
    return false;
  }
  crypto_md5_ctx md5;
  crypto_md5_init(&md5);
  // Only the complete form enters the hash; the minimal one adds nothing to it.
  crypto_md5_update(&md5, complete, complete_size);
  crypto_md5_final(typehash, &md5);
  std::free(complete);
  return true;
}

namespace {

// The complete identifier inside a TypeInformation sample, or null.
const void *complete_type_id(const void *type_information) {
  const dds_TypeSupport *ts = DDS_XTypes_TypeInformationTypeSupport_get_instance();
  if (ts == nullptr || type_information == nullptr) return nullptr;
  // The cast is needed because a Node holds a writable address. Passing false at each step below
  // keeps the lookup from allocating missing values in the caller's const sample.
  Node info = root(ts->meta, const_cast<void *>(type_information));
  Node id = member(member(member(info, "complete", false), "typeid_with_size", false), "type_id", false);
  return id ? id.at : nullptr;
}

}  // namespace

// Without a complete identifier on both sides the answer is false, whatever the policy says; a
// null sample counts as having none.
bool TypeInformation_is_assignable(dds_TypeConsistencyEnforcementQosPolicy policy, const void *a, const void *b) {
  const void *id_a = complete_type_id(a);
  const void *id_b = complete_type_id(b);
  return id_a != nullptr && id_b != nullptr && TypeIdentifier_is_assignable(policy, id_a, id_b);
}

bool xtypes_init() {
  const bool ready = korvo::builtin::builtin_types_init();
  // The hook is set even when the built-in types failed to initialize; the result reports only
  // that initialization.
  ts_set_type_object_hook(TypeInformation_fill);
  return ready;
}

}  // namespace korvo::xtypes
