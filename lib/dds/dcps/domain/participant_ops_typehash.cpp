// The participant's type hash of a type metastring. (Its own SPDP data as
// the security plug-in sees it is discovery's, which builds all of DATA(p).)
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <korvodds/cdr.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/md5.h>

#include "config.h"
#include "dcps_log.h"
#include "participant.h"
#include "typeobject.h"
#include "entity_live.h"

namespace {

using korvo::xtypes::EK_COMPLETE;
using korvo::xtypes::type_object_meta;
using korvo::xtypes::TypeObject_create_from_cdr_meta;
using korvo::xtypes::TypeObject_serialize;

// Read anew for each hash. The acquire load makes the settings written before the pointer was
// published visible here. Without a configuration the metastring method applies.
uint32_t typehash_method() {
  const Config *config = std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
  return config == nullptr ? CONFIG_TYPEHASH_METASTRING : config->extra.typehash_method;
}

void md5_of(const void *bytes, uint64_t length, uint8_t hash[16]) {
  crypto_md5_ctx md5;
  crypto_md5_init(&md5);
  crypto_md5_update(&md5, bytes, length);
  crypto_md5_final(hash, &md5);
}

// The text hashed is the one written back from the parsed metadata, not the caller's string.
// Hashing the input directly could give other values for the same type.
bool hash_metastring(const cdr_meta *meta, uint8_t hash[16]) {
  char *text = cdr_to_string(meta);
  if (text == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Failed to extract metastring");
    return false;
  }
  // The terminating zero is not part of the hash.
  md5_of(text, std::strlen(text), hash);
  std::free(text);
  return true;
}

bool hash_type_object(const cdr_meta *meta, uint8_t hash[16]) {
  void *object = TypeObject_create_from_cdr_meta(meta, EK_COMPLETE);
  if (object == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Participant Failed to allocate TypeObject");
    return false;
  }
  uint32_t size = 0;
  uint8_t *bytes = TypeObject_serialize(object, &size);
  // Freed before the bytes are checked, so the object is released on both paths; the serialized
  // bytes are a separate block.
  cdr_free(type_object_meta(), object);
  if (bytes == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Participant Failed to allocate memory");
    return false;
  }
  md5_of(bytes, size, hash);
  std::free(bytes);
  return true;
}

}  // namespace

extern "C" {

// The hash buffer is written only when the call returns true; each failure leaves it as it was.
bool dds_DomainParticipant_generate_typehash(dds_DomainParticipant *self, const char *metastring, uint8_t hash[16]) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return false;
  if (self == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Null pointer: self");
    return false;
  }
  if (metastring == nullptr || hash == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Null pointer: %s", metastring == nullptr ? "metastring" : "hash");
    return false;
  }
  cdr_meta *meta = nullptr;
  // Both a count below 1 and a null result are treated as a failed parse.
  if (cdr_parse(&meta, metastring) < 1 || meta == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Failed to load CDR metadata");
    return false;
  }
  bool ok = true;
  switch (typehash_method()) {
    case CONFIG_TYPEHASH_TYPEOBJECT:
      ok = hash_type_object(meta, hash);
      break;
    case CONFIG_TYPEHASH_NONE:
      // With hashing turned off the call still succeeds, and the caller receives sixteen zero
      // bytes.
      std::memset(hash, 0, 16);
      break;
    // Takes the metastring setting and also any value not listed above.
    default:
      ok = hash_metastring(meta, hash);
      break;
  }
  // The cases record their result in ok instead of returning, so the metadata is released here on
  // every path.
  cdr_free_meta(meta);
  return ok;
}

}  // extern "C"
