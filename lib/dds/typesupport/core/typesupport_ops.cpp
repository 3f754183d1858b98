// What a type support does with samples: memory, serialized size,
// serialization in either representation, keys, member names and dumps. Each
// operation hands over to its operations-table slot when one is set.

#include <cstdlib>
#include <cstring>

#include <korvodds/cdr_dump.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/md5.h>
#include <korvodds/xcdr.h>
#include <korvodds/xcdr_key.h>

#include "cdr_record.h"
#include "typesupport_internal.h"

namespace {

// XCDR1 for id 0, XCDR2 for id 2; 0 for every other id.
uint32_t version_of(dds_DataRepresentationId_t id) {
  // Clearing bit 1 leaves zero for ids 0 and 2 alone. Ids 1 and 3 both leave 1 and are refused,
  // and a negative id keeps its high bits.
  if ((id & ~2) != 0) return 0;
  return id == dds_XCDR2_DATA_REPRESENTATION ? 2 : 1;
}

// A new little-endian or big-endian buffer of the sample in `version` (0: the
// description's own choice).
void *serialize_new(const dds_TypeSupport *self, const void *plain, uint64_t *output_size, uint32_t version,
                    uint32_t endian, bool log_alloc) {
  // The size and the bytes must come from the same pair of calls, either both unversioned or both
  // with this version, or the buffer could be sized for another encoding than the one written.
  int64_t size = version == 0 ? xcdr_get_buffer_size(self->meta, plain, true)
                              : xcdr_get_buffer_size_w_version(self->meta, plain, true, version);
  // A sizing failure and an empty result are treated alike: the caller gets null and a size of 0.
  if (size <= 0) {
    *output_size = 0;
    return nullptr;
  }
  *output_size = static_cast<uint64_t>(size);
  // The serializer takes a 32-bit capacity, and 4294967296 would be cut to 0 by the cast below.
  // The output size is already set here and on the later failures, so callers must judge success
  // by the pointer.
  if (size > UINT32_MAX) return nullptr;
  // Zeroed memory makes any byte the serializer skips read as 0 instead of old heap content.
  void *buffer = std::calloc(1, static_cast<size_t>(size));
  if (buffer == nullptr) {
    if (log_alloc) TS_LOG(GLOG_LEVEL_FATAL, "Cannot serialize data: failed to allocate memory");
    return nullptr;
  }
  const auto capacity = static_cast<uint32_t>(size);
  int64_t written = version == 0 ? xcdr_serialize(self->meta, plain, buffer, capacity, endian)
                                 : xcdr_serialize_w_version(self->meta, plain, buffer, capacity, endian, version);
  // The buffer has no other owner yet, so it must be released here. On success it passes to the
  // caller.
  if (written < 0) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

}  // namespace

extern "C" {

// ---- Sample memory ------------------------------------------------------------

void *dds_TypeSupport_alloc(const dds_TypeSupport *self) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot allocate data: self is NULL");
    return nullptr;
  }
  // The slot comes before the description test, so a type support that brings its own operations
  // works without a description. It receives its context, not self.
  if (self->ops.alloc != nullptr) return self->ops.alloc(self->ops.context);
  if (self->meta == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot allocate data: typesupport has no meta data");
    return nullptr;
  }
  return cdr_alloc(self->meta);
}

void dds_TypeSupport_free(const dds_TypeSupport *self, void *sample) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot free data: self is NULL");
    return;
  }
  // Returning the slot's void result ends the function here, so the sample is not released a
  // second time below.
  if (self->ops.free != nullptr) return self->ops.free(self->ops.context, sample);
  if (self->meta == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot free data: typesupport has no metadata");
    return;
  }
  // A plain sample is released by its description alone. A dynamic one is a record the factory has
  // adopted, so it has to go back through that factory.
  if (!self->dynamic) return cdr_free(self->meta, sample);
  void *factory = ts_dynamic_data_factory();
  // The factory is null while no dynamic hooks are installed; the sample is then left as it is.
  if (factory == nullptr) {
    TS_LOG(GLOG_LEVEL_ERROR, "Cannot free data: failed to get DynamicDataFactory");
    return;
  }
  ts_dynamic_data_delete(factory, sample);
}

void dds_TypeSupport_clear(const dds_TypeSupport *self, void *sample) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot clear data: self is NULL");
    return;
  }
  if (self->ops.clear != nullptr) return self->ops.clear(self->ops.context, sample);
  if (self->meta == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot clear data: typesupport has no meta data");
    return;
  }
  // For a dynamic type the contents of the plain sample behind the record are cleared, while the
  // record itself and its type pointer stay in place.
  cdr_clear(self->meta, ts_plain_sample(self, sample));
}

void *dds_TypeSupport_clone_data(const dds_TypeSupport *self, const void *sample) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot clone data: self is NULL");
    return nullptr;
  }
  if (sample == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot clone data: data is NULL");
    return nullptr;
  }
  // Cloning consults no operations slot, so without a description there is nothing to copy by.
  // Unlike the two refusals above, this one is not logged.
  if (self->meta == nullptr) return nullptr;
  return cdr_clone(self->meta, sample);
}

uint64_t dds_TypeSupport_get_size(const dds_TypeSupport *self) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot get size: typesupport is NULL");
    return 0;
  }
  if (self->ops.get_size != nullptr) return self->ops.get_size(self->ops.context);
  if (self->meta == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot get size: typesupport has no meta data");
    return 0;
  }
  // This is the sample's size in memory, not its serialized length, which depends on the contents
  // and is asked for below.
  return self->meta->size;
}

// ---- Serialized size ----------------------------------------------------------

// Shared checks of the size queries once no hook answered: the sample, then
// the description. True (and logged) when the query is refused.
static bool size_refused(const dds_TypeSupport *self, const void *sample) {
  // Callers must have tested self already, since the second check reads through it.
  if (sample == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot get serialized size: data is NULL");
    return true;
  }
  if (self->meta == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot get serialized size: typesupport has no meta data");
    return true;
  }
  return false;
}

int64_t dds_TypeSupport_get_serialized_size(const dds_TypeSupport *self, const void *sample) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot get serialized size: typesupport is NULL");
    return 0;
  }
  // The slot gets the sample exactly as the caller passed it: a null is not filtered out and a
  // dynamic record is not unwrapped.
  if (self->ops.get_serialized_size != nullptr) return self->ops.get_serialized_size(self->ops.context, sample);
  if (size_refused(self, sample)) return 0;
  return xcdr_get_buffer_size(self->meta, ts_plain_sample(self, sample), true);
}

int64_t dds_TypeSupport_get_serialized_size_w_repr_id(const dds_TypeSupport *self, const void *sample,
                                                      dds_DataRepresentationId_t repr_id) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot get serialized size: typesupport is NULL");
    return 0;
  }
  // The most specific slot wins. Failing that, the general slot answers and repr_id is dropped, so
  // an id such as 1 is rejected only when neither slot is set.
  if (self->ops.get_serialized_size_w_repr_id != nullptr)
    return self->ops.get_serialized_size_w_repr_id(self->ops.context, sample, repr_id);
  if (self->ops.get_serialized_size != nullptr) return self->ops.get_serialized_size(self->ops.context, sample);
  if (size_refused(self, sample)) return 0;
  uint32_t version = version_of(repr_id);
  if (version == 0) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot get serialized size: unsupported DataRepresentationId");
    return 0;
  }
  // The version is passed explicitly here, whereas the query without an id leaves the choice to
  // the description.
  return xcdr_get_buffer_size_w_version(self->meta, ts_plain_sample(self, sample), true, version);
}

// ---- Serialization to a new buffer -----------------------------------------------

// Shared checks of the serializers: the sample, then the size pointer or the
// buffer (`second`, named in the message), then the description. True (and
// logged) when the call is refused.
static bool serialize_refused(const dds_TypeSupport *self, const void *sample, const void *second,
                              const char *second_name) {
  // The first missing argument is the one named: if both the sample and the second pointer are
  // null, the message says "data is NULL".
  const char *missing = sample == nullptr ? "data" : second == nullptr ? second_name : nullptr;
  if (missing != nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot serialize data: %s is NULL", missing);
    return true;
  }
  if (self->meta == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot serialize data: typesupport has no meta data");
    return true;
  }
  return false;
}

void *dds_TypeSupport_serialize(const dds_TypeSupport *self, const void *sample, uint64_t *output_size) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot serialize data: self is NULL");
    return nullptr;
  }
  // The slot is called before output_size is checked, so it has to cope with a null one itself.
  if (self->ops.serialize != nullptr) return self->ops.serialize(self->ops.context, sample, output_size);
  if (serialize_refused(self, sample, output_size, "output_size")) return nullptr;
  // Version 0 lets the description choose the encoding; the byte order is fixed to little-endian.
  return serialize_new(self, ts_plain_sample(self, sample), output_size, 0, XCDR_LITTLE_ENDIAN, true);
}

void *dds_TypeSupport_serialize_w_repr_id(const dds_TypeSupport *self, const void *sample, uint64_t *output_size,
                                          dds_DataRepresentationId_t repr_id) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot serialize data: self is NULL");
    return nullptr;
  }
  if (self->ops.serialize_w_repr_id != nullptr)
    return self->ops.serialize_w_repr_id(self->ops.context, sample, output_size, repr_id);
  // This slot cannot be told the representation, so its output is in whatever form it chooses,
  // even when the caller asked for another.
  if (self->ops.serialize != nullptr) return self->ops.serialize(self->ops.context, sample, output_size);
  if (serialize_refused(self, sample, output_size, "output_size")) return nullptr;
  uint32_t version = version_of(repr_id);
  // A refused id leaves *output_size as the caller had it, unlike a failed sizing, which sets it
  // to 0.
  if (version == 0) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot serialize data: unsupported DataRepresentationId");
    return nullptr;
  }
  return serialize_new(self, ts_plain_sample(self, sample), output_size, version, XCDR_LITTLE_ENDIAN, true);
}

// Common body of the two fixed-endian serializers. It consults no operations slot and always asks
// for version 2, so neither a custom serializer nor the description's own choice affects the
// result. A failed allocation is not logged on this path.
static void *serialize_xcdr2(const dds_TypeSupport *self, const void *sample, uint64_t *output_size, uint32_t endian) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot serialize data: self is NULL");
    return nullptr;
  }
  if (serialize_refused(self, sample, output_size, "output_size")) return nullptr;
  return serialize_new(self, sample, output_size, 2, endian, false);
}

void *dds_TypeSupport_serialize_be(const dds_TypeSupport *self, const void *sample, uint64_t *output_size) {
  return serialize_xcdr2(self, sample, output_size, XCDR_BIG_ENDIAN);
}

void *dds_TypeSupport_serialize_le(const dds_TypeSupport *self, const void *sample, uint64_t *output_size) {
  return serialize_xcdr2(self, sample, output_size, XCDR_LITTLE_ENDIAN);
}

// ---- Serialization into a caller buffer ----------------------------------------

int64_t dds_TypeSupport_serialize_direct(const dds_TypeSupport *self, const void *sample, void *buffer, uint32_t size) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot serialize data: typesupport is NULL");
    return 0;
  }
  if (self->ops.serialize_direct != nullptr) return self->ops.serialize_direct(self->ops.context, sample, buffer, size);
  if (serialize_refused(self, sample, buffer, "buffer")) return 0;
  // Nothing is allocated here: size is the capacity of the caller's buffer, and the serializer's
  // own result is returned unchanged, while refusals return 0.
  return xcdr_serialize(self->meta, ts_plain_sample(self, sample), buffer, size, XCDR_LITTLE_ENDIAN);
}

int64_t dds_TypeSupport_serialize_direct_w_repr_id(const dds_TypeSupport *self, const void *sample, void *buffer,
                                                   uint32_t size, dds_DataRepresentationId_t repr_id) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot serialize data: typesupport is NULL");
    return 0;
  }
  if (self->ops.serialize_direct_w_repr_id != nullptr)
    return self->ops.serialize_direct_w_repr_id(self->ops.context, sample, buffer, size, repr_id);
  // As with the other calls that take an id, the general slot outranks the built-in serializer and
  // does not learn repr_id.
  if (self->ops.serialize_direct != nullptr) return self->ops.serialize_direct(self->ops.context, sample, buffer, size);
  if (serialize_refused(self, sample, buffer, "buffer")) return 0;
  uint32_t version = version_of(repr_id);
  if (version == 0) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot serialize data: unsupported DataRepresentationId");
    return 0;
  }
  return xcdr_serialize_w_version(self->meta, ts_plain_sample(self, sample), buffer, size, XCDR_LITTLE_ENDIAN, version);
}

// ---- Deserialization -------------------------------------------------------------

void *dds_TypeSupport_deserialize(const dds_TypeSupport *self, const void *buffer, uint32_t size) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot deserialize data: self is NULL");
    return nullptr;
  }
  if (self->ops.deserialize != nullptr) return self->ops.deserialize(self->ops.context, buffer, size);
  if (buffer == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot deserialize data: a_input is NULL");
    return nullptr;
  }
  if (self->meta == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot deserialize data: typesupport has no meta data");
    return nullptr;
  }
  // Deserialization creates the sample and stores it here. From then on each failing path must
  // release it with cdr_free.
  void *sample = nullptr;
  if (xcdr_deserialize(self->meta, buffer, size, &sample) < 0) return nullptr;
  // A plain type is finished at this point; a dynamic one still needs its sample wrapped in a
  // record that the factory knows.
  if (!self->dynamic) return sample;
  void *factory = ts_dynamic_data_factory();
  if (factory == nullptr) {
    TS_LOG(GLOG_LEVEL_ERROR, "Cannot deserialize data: Failed to get DynamicDataFactory");
    cdr_free(self->meta, sample);
    return nullptr;
  }
  // The record is two pointers, the DynamicType and the plain sample, in the order ts_plain_sample
  // relies on when it reads element 1.
  auto **data = static_cast<void **>(std::calloc(2, sizeof(void *)));
  if (data == nullptr) {
    TS_LOG(GLOG_LEVEL_FATAL, "Out of memory");
    cdr_free(self->meta, sample);
    return nullptr;
  }
  // The dynamic type support record carries its DynamicType right after the
  // common record.
  data[0] = *reinterpret_cast<void *const *>(self + 1);
  data[1] = sample;
  // Until the factory adopts the record, both allocations belong to this function, and each is
  // released by the counterpart of what made it. After success the record must be freed through
  // dds_TypeSupport_free, which goes to the same factory.
  if (!ts_dynamic_data_add(factory, data)) {
    cdr_free(self->meta, sample);
    std::free(data);
    return nullptr;
  }
  return data;
}

bool dds_TypeSupport_deserialize_direct(const dds_TypeSupport *self, const void *buffer, uint32_t size, void *sample) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot deserialize data: typesupport is NULL");
    return false;
  }
  if (self->ops.deserialize_direct != nullptr)
    return self->ops.deserialize_direct(self->ops.context, buffer, size, sample);
  if (buffer == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot deserialize data: buffer is NULL");
    return false;
  }
  if (sample == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot deserialize data: data is NULL");
    return false;
  }
  if (self->meta == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot deserialize data: typesupport has no meta data");
    return false;
  }
  // The data goes into a sample the caller already owns. For a dynamic type that is the plain
  // sample inside the existing record, so no new record is made and no factory is needed. Only a
  // result of 0 counts as success.
  return xcdr_deserialize_direct(self->meta, buffer, size, ts_plain_sample(self, sample)) == 0;
}

// ---- Inspection ----------------------------------------------------------------------

bool dds_TypeSupport_is_plain(const dds_TypeSupport *self) {
  return self != nullptr && self->meta != nullptr && ts_is_fixed(self->meta);
}

bool dds_TypeSupport_foreach_members(const dds_TypeSupport *self, bool (*callback)(const char *name)) {
  if (self == nullptr || self->meta == nullptr || callback == nullptr) return false;
  const cdr_meta *t = self->meta;
  // A union's discriminator is reported first, under the fixed name "_d", ahead of the member
  // records.
  if (t->kind == CDR_KIND_UNION && !callback("_d")) return false;
  const cdr_meta *member = t + 1;
  // Records lie in depth-first order and subtree_count includes the record itself, so adding it
  // jumps over nested members. Suppose the first of two members holds two simple fields: it sits
  // at record 1 with subtree_count 3, and the next step lands on record 4, the second member. A
  // callback that returns false stops the walk, which gives the same result as bad arguments; a
  // type without members gives true.
  for (uint16_t i = 0; i < t->member_count; ++i, member += member->subtree_count)
    if (!callback(member->name)) return false;
  return true;
}

int dds_TypeSupport_dump_data(const dds_TypeSupport *self, const void *sample, FILE *out, const char *format) {
  // The tests run in order and the first failure supplies the message. self must come first
  // because the last test reads its description.
  const char *refusal = self == nullptr         ? "self is NULL"
                        : sample == nullptr     ? "data is NULL"
                        : out == nullptr        ? "out is NULL"
                        : format == nullptr     ? "format is NULL"
                        : self->meta == nullptr ? "metadata is NULL"
                                                : nullptr;
  if (refusal != nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot dump data: %s", refusal);
    return 1;
  }
  // Names match exactly and by case, so "JSON" selects nothing. Using 0 for no match requires
  // every dump mode constant to be nonzero.
  int mode = std::strcmp(format, "c") == 0      ? CDR_DUMP_C
             : std::strcmp(format, "yaml") == 0 ? CDR_DUMP_YAML
             : std::strcmp(format, "json") == 0 ? CDR_DUMP_JSON
                                                : 0;
  // An unknown format writes nothing and still returns 0, as does a dump whose own result is
  // discarded; 1 is kept for refused arguments.
  if (mode != 0) (void)cdr_dump_data(self->meta, sample, out, mode);
  return 0;
}

}  // extern "C"

// ---- Keys --------------------------------------------------------------------------

void TypeSupport_extract_key(const dds_TypeSupport *self, const void *sample, uint8_t keyhash[16], bool force_md5) {
  // An unkeyed type leaves before even the slot is consulted. self must not be null here, unlike
  // in the public calls.
  if (!self->keyed) return;
  if (self->ops.extract_key != nullptr)
    return self->ops.extract_key(self->ops.context, sample, keyhash, force_md5 ? 1 : 0);
  if (self->meta == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot extract key from instance data: typesupport has no meta data");
    return;
  }
  const int32_t rc = xcdr_get_keyhash(self->meta, ts_plain_sample(self, sample), force_md5, keyhash);
  // There is no return value, so the log is the sole report of a failure, with lack of memory kept
  // apart from a key that cannot be serialized.
  if (rc == CDR_OUT_OF_MEMORY) {
    TS_LOG(GLOG_LEVEL_FATAL, "Failed to extract key: Out of memory");
  } else if (rc != CDR_OK) {
    TS_LOG(GLOG_LEVEL_ERROR, "Failed to extract key: Failed to serialize KeyHolder");
  }
}

// Moves the key members of a struct (its base part first, which shares the
// struct's storage) from `from` to `to`, zeroing them in `from`.
static void move_key_members(const cdr_meta *type, char *from, char *to, int depth) {
  // Each level of inheritance adds one to depth, so a base chain that is too long or loops back on
  // itself ends here instead of exhausting the stack.
  if (depth > kCdrMaxDepth) return;
  if (type->base != nullptr) {
    const cdr_meta *base = korvo::cdr::resolve_type(type->base);
    // The base starts at the same address as the derived struct, so both pointers are passed on
    // unchanged. A base that cannot be resolved or is larger than the struct is skipped, and the
    // struct's own key members are still moved.
    if (base != nullptr && base->size <= type->size) move_key_members(base, from, to, depth + 1);
  }
  korvo::cdr::for_each_member(type, [&](const cdr_meta *member) {
    // Subtracting the type's own offset gives the position within the struct: a type at 24 with a
    // member at 32 yields 8. Signed 64-bit arithmetic lets a member placed before its type show up
    // as negative instead of wrapping around.
    const int64_t at = int64_t{member->offset} - int64_t{type->offset};
    // The member must lie wholly inside the struct. With a struct of 24 bytes, 8 bytes at 16 end
    // at 24 and are moved, but 8 bytes at 20 would end at 28 and are skipped.
    if (member->key && member->size != 0 && at >= 0 && at + member->size <= type->size) {
      std::memcpy(to + at, from + at, member->size);
      // The copied bytes may hold pointers to owned memory. Zeroing them leaves the key holder as
      // the one owner; otherwise freeing the rest of the copy would release memory the holder
      // still uses.
      std::memset(from + at, 0, member->size);
    }
    return true;
  });
}

// Copies every key member, of any kind, from the source sample into the key
// holder: a deep copy of the source is made and the key members' storage
// moved out of it (so strings, sequences, optional values and nested
// aggregates belong to the key holder), then the rest of the copy is freed.
// What the key holder's key members held before is replaced, not released:
// key holders may be uninitialised memory.
void TypeSupport_extract_key_holder(const dds_TypeSupport *self, const void *sample, void *key_holder) {
  if (self->ops.extract_key_holder != nullptr)
    return self->ops.extract_key_holder(self->ops.context, sample, key_holder);
  if (self->meta == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot extract key from instance data: typesupport has no meta data");
    return;
  }
  const void *plain = ts_plain_sample(self, sample);
  if (plain == nullptr || key_holder == nullptr) return;
  // Members are moved out of a clone because the source is const and must keep its own strings and
  // sequences. If cloning fails, the key holder is left untouched.
  auto *copy = static_cast<char *>(cdr_clone(self->meta, plain));
  if (copy == nullptr) return;
  move_key_members(self->meta, copy, static_cast<char *>(key_holder), 0);
  // This must follow the move: it releases the non-key members, and the key members it meets are
  // already zeroed.
  cdr_free(self->meta, copy);
}
