// Life, counting and payload accessors of the Data record.

#include "data.h"

#include <cstdlib>
#include <cstring>

#include <korvodds/collections.h>

#include "ref_core.h"

namespace {

// Bytes copied by a clone: everything but the count.
constexpr size_t kCopiedBytes = offsetof(Data, ref_count);

// Finalizer of `stream_context`: the buffer holds an incremental decoding
// context, which is released with its buffer.
void free_stream_ctx(void *memory, void * /*context*/) { std::free(memory); }

// Keeps a counted Data record alive and tears it down again. A record starts with a count of one;
// Data_acquire and Data_free move the count, and the last Data_free drops what the record's kind
// owns: a sample's references, or a secured record's byte block. Data_clone shares a sample's
// buffers by taking references of its own but duplicates secured bytes. The payload functions work
// on the sample part, where each stream goes with a size that must be set along with it.
void release_sample(DataSample &s) {
  DataRef_release(s.inline_qos, nullptr, nullptr);
  DataStreamRef_release(s.serialized);
  DataStreamRef_release(s.deserialized);
  DataRef_release(s.stream_context, free_stream_ctx, nullptr);
  EntityRef_release(s.writer_proxy);
  pn_rangeset_destroy(s.fragments_received);
}

// Data_clone and Data_free both branch on this test, so a kind that owns `secure_bytes` must be
// listed here or its block is shared on clone and never freed.
bool is_secure(const Data *data) {
  return data->kind == RTPS_KIND_SEC_PREFIX || data->kind == RTPS_KIND_SRTPS_PREFIX;
}

void *alloc_serialized(Data *data, size_t size, bool zeroed) {
  if (data == nullptr) return nullptr;
  DataStreamRef *stream = zeroed ? DataStreamRef_create(size, nullptr, nullptr)
                                 : DataStreamRef_create_dirty(size, nullptr, nullptr);
  // The old payload goes even when no new stream could be made; the size is then 0, so
  // Data_has_serialized answers false.
  DataStreamRef_release(data->sample.serialized);
  data->sample.serialized = stream;
  data->sample.serialized_size = stream != nullptr ? size : 0;
  return DataStreamRef_get_object(stream);
}

}  // namespace

Data *Data_alloc() {
  // Zeroed memory leaves every reference null and every size 0 until a payload is attached.
  auto *data = static_cast<Data *>(std::calloc(1, sizeof(Data)));
  if (data == nullptr) return nullptr;
  data->vendor_id[0] = 0x01;
  data->vendor_id[1] = 0x11;
  korvo::rt::count_init(data->ref_count, 1);
  return data;
}

Data *Data_clone(const Data *data) {
  if (data == nullptr) return nullptr;
  auto *copy = static_cast<Data *>(std::calloc(1, sizeof(Data)));
  if (copy == nullptr) return nullptr;
  // This also copies pointers the clone does not own yet. Each must be acquired, duplicated or
  // cleared below before Data_free may see the clone.
  std::memcpy(copy, data, kCopiedBytes);
  if (Data_is_sample(copy)) {
    DataSample &s = copy->sample;
    s.inline_qos = DataRef_acquire(s.inline_qos);
    s.serialized = DataStreamRef_acquire(s.serialized);
    s.deserialized = DataStreamRef_acquire(s.deserialized);
    s.stream_context = DataRef_acquire(s.stream_context);
    s.writer_proxy = EntityRef_acquire(s.writer_proxy) != nullptr ? s.writer_proxy : nullptr;
    // release_sample destroys this set, and it is not counted, so sharing it would destroy it
    // twice.
    s.fragments_received = nullptr;
  } else if (is_secure(copy) && copy->secure.secure_bytes != nullptr) {
    // malloc(0) may return null, which would look like a failure; an empty block therefore asks
    // for one byte.
    uint8_t *bytes = static_cast<uint8_t *>(std::malloc(copy->secure.secure_length == 0 ? 1 : copy->secure.secure_length));
    if (bytes == nullptr) {
      // A secured record without its bytes would be sent or decoded wrong:
      // no clone at all.
      std::free(copy);
      return nullptr;
    }
    std::memcpy(bytes, copy->secure.secure_bytes, copy->secure.secure_length);
    // Until here the pointer was still the source's block, so the failure path above frees the
    // bare record and does not call Data_free.
    copy->secure.secure_bytes = bytes;
  }
  korvo::rt::count_init(copy->ref_count, 1);
  return copy;
}

Data *Data_acquire(Data *data) {
  if (data == nullptr) return nullptr;
  // The count can refuse, so callers must go on with the returned pointer and not with their own.
  return korvo::rt::count_acquire(data->ref_count, "RTPS/Data Race Condition Detected") ? data : nullptr;
}

void Data_free(Data *data) {
  if (data == nullptr || !korvo::rt::count_release(data->ref_count)) return;
  if (Data_is_sample(data)) {
    release_sample(data->sample);
  } else if (is_secure(data)) {
    std::free(data->secure.secure_bytes);
  }
  std::free(data);
}

void *Data_alloc_serialized(Data *data, size_t size) { return alloc_serialized(data, size, true); }

void *Data_alloc_serialized_dirty(Data *data, size_t size) { return alloc_serialized(data, size, false); }

void Data_set_serialized_data(Data *data, DataStreamRef *stream, uint64_t size) {
  if (data == nullptr) return;
  // Stored without an acquire: the caller's reference passes to the record, and release_sample
  // drops it.
  data->sample.serialized = stream;
  data->sample.serialized_size = size;
}

void Data_set_deserialized_data(Data *data, DataStreamRef *stream, uint64_t size) {
  if (data == nullptr) return;
  data->sample.deserialized = stream;
  data->sample.deserialized_size = size;
}

bool Data_set_writer_proxy(Data *data, EntityRef *proxy_ref) {
  if (data == nullptr) return false;
  // Acquired before the old one is released, so setting the same proxy again cannot let its count
  // reach zero in between.
  EntityRef *held = EntityRef_acquire(proxy_ref) != nullptr ? proxy_ref : nullptr;
  EntityRef_release(data->sample.writer_proxy);
  data->sample.writer_proxy = held;
  return held != nullptr || proxy_ref == nullptr;
}

void *Data_get_deserialized_data(const Data *data) {
  return data == nullptr ? nullptr : DataStreamRef_get_object(data->sample.deserialized);
}

uint64_t Data_get_payload_size(const Data *data) {
  if (data == nullptr) return 0;
  // The serialized size wins: 0 serialized and 48 deserialized bytes give 48, but 52 and 48 give
  // 52.
  return data->sample.serialized_size != 0 ? data->sample.serialized_size : data->sample.deserialized_size;
}

bool Data_has_serialized(const Data *data) {
  return data != nullptr && DataStreamRef_get_object(data->sample.serialized) != nullptr &&
         data->sample.serialized_size != 0;
}

bool Data_has_deserialized(const Data *data) {
  return data != nullptr && DataStreamRef_get_object(data->sample.deserialized) != nullptr &&
         data->sample.deserialized_size != 0;
}

bool Data_has_data(const Data *data) { return Data_has_serialized(data) || Data_has_deserialized(data); }
