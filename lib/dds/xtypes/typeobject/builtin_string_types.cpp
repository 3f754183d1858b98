// The built-in string and bytes types: their fixed descriptions, the type
// supports made from them on first use, and the calls that forward to the
// generic type-support operations.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <korvodds/typesupport.h>
#include <korvodds/xtypes.h>

#include "builtin_string_types.h"

namespace {

// One built-in type: its description and its support, made once.
class BuiltinType {
 public:
  // The constexpr constructor lets the four globals below be constant-initialized, so a call made
  // from another file's static initializer already finds them usable. Only the pointer is stored,
  // so the description must outlive the object, as a string literal does.
  explicit constexpr BuiltinType(const char *metastring) : metastring_(metastring) {}

  // The support, made on first use; null when it cannot be made (the next
  // call tries again).
  dds_TypeSupport *get() {
    // Once the support exists, this acquire load is the whole cost of a call. It pairs with the
    // release store below, so a thread that sees the pointer also sees the finished support behind
    // it.
    dds_TypeSupport *ready = support_.load(std::memory_order_acquire);
    if (ready != nullptr) return ready;
    std::lock_guard<std::mutex> guard(lock_);
    // Looked at again under the lock, because another thread may have made the support between the
    // first check and the lock. Relaxed is enough here, since the mutex already orders the two
    // threads.
    ready = support_.load(std::memory_order_relaxed);
    if (ready == nullptr) {
      ready = dds_TypeSupport_create(metastring_);
      // A failed creation stores null again, which leaves the object as it was and lets the next
      // call retry.
      support_.store(ready, std::memory_order_release);
    }
    return ready;
  }

  // Deletes the support; the next use makes it again. Participants keep
  // their own registered copies, so none of them loses its type.
  void release() {
    // Takes the same lock as creation, so a support is never deleted halfway through being made.
    // Pointers handed out by get() are not counted, so callers must be done with them before this
    // runs.
    std::lock_guard<std::mutex> guard(lock_);
    dds_TypeSupport *support = support_.exchange(nullptr, std::memory_order_acq_rel);
    if (support != nullptr) dds_TypeSupport_delete(support);
  }

 private:
  const char *metastring_;
  std::mutex lock_;
  std::atomic<dds_TypeSupport *> support_{nullptr};
};

BuiltinType builtin_string("!a{(type=dds::String,member=1,extensibility=appendable)'(name=value,id=0)");
BuiltinType builtin_keyedstring(
    "!a{(type=dds::KeyedString,member=2,extensibility=appendable)'(name=key,id=0)'(name=value,id=1)");
BuiltinType builtin_bytes(
    "!a{(type=dds::Bytes,member=1,extensibility=appendable)<(maximum=4294967295,name=value,id=0)B()");
BuiltinType builtin_keyedbytes(
    "!a{(type=dds::KeyedBytes,member=2,extensibility=appendable)'(name=key,id=0)<(maximum=4294967295,name=value,id=1)B("
    ")");

// The release function at the end of the file walks this table, so a new built-in type has to be
// added here too or its support is never deleted.
BuiltinType *const all_types[] = {&builtin_string, &builtin_keyedstring, &builtin_bytes, &builtin_keyedbytes};

// The one-field sample of dds::String.
struct StringSample {
  // Must stay the only field, at offset 0, to match the single member in the description of
  // builtin_string.
  char *value;
};

}  // namespace

extern "C" {

// get() runs inside each call, so whichever call comes first makes the support. A null from a
// failed creation is passed on as it is, and the result is whatever the generic operation returns
// for it.
#define BUILTIN_TYPE_CALLS(T, slot)                                                              \
  dds_ReturnCode_t dds_##T##TypeSupport_register_type(struct dds_DomainParticipant *participant, \
                                                      const char *type_name) {                   \
    return dds_TypeSupport_register_type(slot.get(), participant, type_name);                    \
  }                                                                                              \
  const char *dds_##T##TypeSupport_get_type_name(void) {                                         \
    return dds_TypeSupport_get_type_name(slot.get());                                            \
  }
// String appears in this list but not in the sample list below, because its callers pass a plain
// char pointer instead of a sample. Its two serialization calls are therefore written out by hand.
BUILTIN_TYPE_CALLS(String, builtin_string)
BUILTIN_TYPE_CALLS(KeyedString, builtin_keyedstring)
BUILTIN_TYPE_CALLS(Bytes, builtin_bytes)
BUILTIN_TYPE_CALLS(KeyedBytes, builtin_keyedbytes)
#undef BUILTIN_TYPE_CALLS

#define BUILTIN_SAMPLE_CALLS(T, slot)                                                     \
  dds_##T *dds_##T##TypeSupport_alloc(void) {                                             \
    return static_cast<dds_##T *>(dds_TypeSupport_alloc(slot.get()));                     \
  }                                                                                       \
  void dds_##T##TypeSupport_free(dds_##T *sample) {                                       \
    dds_TypeSupport_free(slot.get(), sample);                                             \
  }                                                                                       \
  void *dds_##T##TypeSupport_serialize(const dds_##T *sample, uint64_t *size) {           \
    return dds_TypeSupport_serialize(slot.get(), sample, size);                           \
  }                                                                                       \
  dds_##T *dds_##T##TypeSupport_deserialize(const void *buffer, uint32_t size) {          \
    return static_cast<dds_##T *>(dds_TypeSupport_deserialize(slot.get(), buffer, size)); \
  }
BUILTIN_SAMPLE_CALLS(KeyedString, builtin_keyedstring)
BUILTIN_SAMPLE_CALLS(Bytes, builtin_bytes)
BUILTIN_SAMPLE_CALLS(KeyedBytes, builtin_keyedbytes)
#undef BUILTIN_SAMPLE_CALLS

void *dds_StringTypeSupport_serialize(const char *data, uint64_t *size) {
  // Wraps the caller's pointer in a sample on the stack without copying the text. The cast is
  // needed only because the field is not const; the sample is handed on as const.
  const StringSample sample{const_cast<char *>(data)};
  return dds_TypeSupport_serialize(builtin_string.get(), &sample, size);
}

// The result is a separate strdup copy that the caller releases with free(). Null comes back when
// deserializing fails, when the sample holds no string, or when the copy cannot be allocated.
char *dds_StringTypeSupport_deserialize(const void *buffer, uint32_t size) {
  dds_TypeSupport *support = builtin_string.get();
  auto *sample = static_cast<StringSample *>(dds_TypeSupport_deserialize(support, buffer, size));
  if (sample == nullptr) return nullptr;
  // The copy has to be made before the sample is freed, so that the result does not depend on the
  // sample's storage.
  char *copy = sample->value != nullptr ? strdup(sample->value) : nullptr;
  dds_TypeSupport_free(support, sample);
  return copy;
}

}  // extern "C"

void builtin_string_types_release() {
  for (BuiltinType *type : all_types) type->release();
}
