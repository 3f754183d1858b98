// Life, counting and payload accessors of the Data record.

#include "data.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <korvodds/cdr_plain.h>
#include <korvodds/collections.h>
#include <korvodds/typesupport.h>

#include "block_pool.h"
#include "ref_core.h"
#include "rtps_message_bytes.h"

namespace {

// Bytes copied by a clone: everything but the count.
constexpr size_t kCopiedBytes = offsetof(Data, ref_count);

// Finalizer of `stream_context`: the memory is an incremental decoding
// context, released (with its output reference and pieces) by its own fini.
void free_stream_ctx(void *memory, void * /*context*/) {
  cdr_stream_fini(static_cast<cdr_stream *>(memory));
}

// ---- Fields that serialization on demand writes while others read ----------
//
// `serialized` is stored before `serialized_size` (release), and readers load
// the size first (acquire): a reader that sees a size sees its stream, and a
// reader that sees size 0 does not use the stream pointer while a
// serialization may be running. Records are never const objects; the casts
// only let const accessors read through std::atomic_ref.

std::atomic_ref<uint8_t> state_of(const Data *data) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(data->sample.serialize_state));
}

uint64_t load_serialized_size(const Data *data) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(data->sample.serialized_size))
      .load(std::memory_order_acquire);
}

DataStreamRef *load_serialized(const Data *data) {
  return std::atomic_ref<DataStreamRef *>(const_cast<DataStreamRef *&>(data->sample.serialized))
      .load(std::memory_order_relaxed);
}

void store_serialized(Data *data, DataStreamRef *stream, uint64_t size) {
  std::atomic_ref<DataStreamRef *>(data->sample.serialized).store(stream, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(data->sample.serialized_size).store(size, std::memory_order_release);
}

// Owner-side stores rearm serialization on demand.
void set_serialized(Data *data, DataStreamRef *stream, uint64_t size) {
  store_serialized(data, stream, size);
  state_of(data).store(DATA_SERIALIZE_IDLE, std::memory_order_release);
}

// Serialize the deserialized sample into a new stream and publish it. A size
// or result the direct serializer cannot give (negative codes, 0 for a
// refusal, more than its 32-bit buffer size) leaves the record without one.
void serialize_sample(Data *data) {
  const DataSample &s = data->sample;
  const auto *ts = s.type_support;
  const void *sample = DataStreamRef_get_object(s.deserialized);
  const int64_t size = dds_TypeSupport_get_serialized_size_w_repr_id(ts, sample, s.representation);
  if (size <= 0 || size > int64_t(UINT32_MAX)) return;
  DataStreamRef *stream = DataStreamRef_create_dirty(static_cast<size_t>(size), nullptr, nullptr);
  if (stream == nullptr) return;
  const int64_t written = dds_TypeSupport_serialize_direct_w_repr_id(ts, sample, DataStreamRef_get_object(stream),
                                                                     static_cast<uint32_t>(size), s.representation);
  if (written <= 0 || written > size) {
    DataStreamRef_release(stream);
    return;
  }
  // A stream held with size 0 counts as no payload; the record still owns it.
  DataStreamRef *held = load_serialized(data);
  store_serialized(data, stream, static_cast<uint64_t>(written));
  DataStreamRef_release(held);
}

// The first caller claims the once-flag and serializes; callers meanwhile
// wait until it is done. A failure is final as well: the same sample would
// fail again.
void serialize_once(Data *data) {
  std::atomic_ref<uint8_t> state = state_of(data);
  uint8_t seen = state.load(std::memory_order_acquire);
  uint32_t spins = 0;
  while (seen != DATA_SERIALIZE_DONE) {
    if (seen == DATA_SERIALIZE_IDLE) {
      if (state.compare_exchange_weak(seen, DATA_SERIALIZE_RUNNING, std::memory_order_acquire,
                                      std::memory_order_acquire)) {
        serialize_sample(data);
        state.store(DATA_SERIALIZE_DONE, std::memory_order_release);
        return;
      }
      continue;
    }
    korvo::rt::spin_backoff(spins++);
    seen = state.load(std::memory_order_acquire);
  }
}

void ensure_serialized(Data *data) {
  if (Data_has_serialized(data) || !Data_has_deserialized(data)) return;
  serialize_once(data);
}

// A sample record's bytes, except the once-flag and the serialized stream,
// which another holder may be writing: the clone takes the stream only when
// it is published or no serialization can run, and otherwise serializes on
// its own when asked.
void copy_sample_record(Data *copy, const Data *data) {
  const auto *from = reinterpret_cast<const uint8_t *>(data);
  auto *to = reinterpret_cast<uint8_t *>(copy);
  constexpr size_t kState = offsetof(Data, sample.serialize_state);
  constexpr size_t kStream = offsetof(Data, sample.serialized);
  constexpr size_t kAfterStream = offsetof(Data, sample.deserialized);
  std::memcpy(to, from, kState);
  std::memcpy(to + kState + 1, from + kState + 1, kStream - kState - 1);
  std::memcpy(to + kAfterStream, from + kAfterStream, kCopiedBytes - kAfterStream);

  std::atomic_ref<uint8_t> state = state_of(data);
  uint8_t seen = state.load(std::memory_order_acquire);
  for (uint32_t spins = 0; seen == DATA_SERIALIZE_RUNNING; seen = state.load(std::memory_order_acquire))
    korvo::rt::spin_backoff(spins++);
  const uint64_t size = load_serialized_size(data);
  const bool stable = size != 0 || seen == DATA_SERIALIZE_DONE || !Data_has_deserialized(data);
  copy->sample.serialized = stable ? load_serialized(data) : nullptr;
  copy->sample.serialized_size = stable ? size : 0;
  copy->sample.serialize_state = seen == DATA_SERIALIZE_DONE ? DATA_SERIALIZE_DONE : DATA_SERIALIZE_IDLE;
}

void release_sample(DataSample &s) {
  DataRef_release(s.inline_qos, nullptr, nullptr);
  DataStreamRef_release(s.serialized);
  DataStreamRef_release(s.deserialized);
  DataRef_release(s.stream_context, free_stream_ctx, nullptr);
  EntityRef_release(s.writer_proxy);
  pn_rangeset_destroy(s.fragments_received);
}

bool is_secure(const Data *data) {
  return data->kind == RTPS_KIND_SEC_PREFIX || data->kind == RTPS_KIND_SRTPS_PREFIX;
}

void *alloc_serialized(Data *data, size_t size, bool zeroed) {
  if (data == nullptr) return nullptr;
  DataStreamRef *stream =
      zeroed ? DataStreamRef_create(size, nullptr, nullptr) : DataStreamRef_create_dirty(size, nullptr, nullptr);
  DataStreamRef_release(data->sample.serialized);
  set_serialized(data, stream, stream != nullptr ? size : 0);
  return DataStreamRef_get_object(stream);
}

}  // namespace

// Records come from the runtime's block pool: writes, sends and parsed
// datagrams make and drop one or more per sample.
Data *Data_alloc() {
  auto *data = static_cast<Data *>(korvo::rt::block_calloc(sizeof(Data)));
  if (data == nullptr) return nullptr;
  std::memcpy(data->vendor_id, korvo::wire::OWN_VENDOR_ID, sizeof data->vendor_id);
  korvo::rt::count_init(data->ref_count, 1);
  return data;
}

Data *Data_clone(const Data *data) {
  if (data == nullptr) return nullptr;
  // Every byte up to the count is copied below: only the rest needs zeros.
  auto *copy = static_cast<Data *>(korvo::rt::block_alloc(sizeof(Data)));
  if (copy == nullptr) return nullptr;
  std::memset(reinterpret_cast<uint8_t *>(copy) + kCopiedBytes, 0, sizeof(Data) - kCopiedBytes);
  if (Data_is_sample(data)) {
    copy_sample_record(copy, data);
  } else {
    std::memcpy(copy, data, kCopiedBytes);
  }
  if (Data_is_sample(copy)) {
    DataSample &s = copy->sample;
    s.inline_qos = DataRef_acquire(s.inline_qos);
    s.serialized = DataStreamRef_acquire(s.serialized);
    s.deserialized = DataStreamRef_acquire(s.deserialized);
    s.stream_context = DataRef_acquire(s.stream_context);
    s.writer_proxy = EntityRef_acquire(s.writer_proxy) != nullptr ? s.writer_proxy : nullptr;
    s.fragments_received = nullptr;
  } else if (is_secure(copy) && copy->secure.secure_bytes != nullptr) {
    uint8_t *bytes =
        static_cast<uint8_t *>(std::malloc(copy->secure.secure_length == 0 ? 1 : copy->secure.secure_length));
    if (bytes == nullptr) {
      // A secured record without its bytes would be sent or decoded wrong:
      // no clone at all.
      korvo::rt::block_free(copy);
      return nullptr;
    }
    std::memcpy(bytes, copy->secure.secure_bytes, copy->secure.secure_length);
    copy->secure.secure_bytes = bytes;
  }
  korvo::rt::count_init(copy->ref_count, 1);
  return copy;
}

Data *Data_acquire(Data *data) {
  if (data == nullptr) return nullptr;
  return korvo::rt::count_acquire(data->ref_count, "RTPS/Data Race Condition Detected") ? data : nullptr;
}

void Data_free(Data *data) {
  if (data == nullptr || !korvo::rt::count_release(data->ref_count)) return;
  if (Data_is_sample(data)) {
    release_sample(data->sample);
  } else if (is_secure(data)) {
    std::free(data->secure.secure_bytes);
  }
  korvo::rt::block_free(data);
}

namespace {

constexpr size_t kLine = 64;

// Ask for a line in the state a write needs: the release's count decrement
// and the pool's link write would otherwise each wait for the line and then
// for its ownership.
void fetch_for_write(const void *at) {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char *>(at)));
#else
  __builtin_prefetch(at, 1, 3);
#endif
}

// Every line of the record's pool block (its header sits 16 bytes in front).
void fetch_record(const Data *data) {
  if (data == nullptr) return;
  const char *block = reinterpret_cast<const char *>(data) - 16;
  for (size_t at = 0; at < sizeof(Data) + 16; at += kLine) fetch_for_write(block + at);
  fetch_for_write(block + sizeof(Data) + 15);
}

// The count and the pool header of a payload head.
template <typename Head>
void fetch_head(const Head *head) {
  if (head == nullptr) return;
  fetch_for_write(reinterpret_cast<const char *>(head) - 16);
  fetch_for_write(&head->count);
}

}  // namespace

// The payload heads and the writer's reference the record's last release
// would let go; read from the record's lines fetched earlier. A record
// shared elsewhere keeps them: the fetch is then wasted, not wrong (nothing
// is written).
void Data_fetch_references(const Data *data) {
  if (data == nullptr || !Data_is_sample(data)) return;
  const DataSample &s = data->sample;
  fetch_head(s.inline_qos);
  fetch_head(load_serialized(data));
  fetch_head(s.deserialized);
  if (s.writer_proxy != nullptr) fetch_for_write(&s.writer_proxy->count);
}

void Data_fetch_record(const Data *data) {
  fetch_record(data);
}

void Data_acquire_batch(Data *const *records, size_t count) {
  for (size_t i = 0; i < count && i < DATA_FETCH_AHEAD; ++i)
    if (records[i] != nullptr) fetch_for_write(&records[i]->ref_count);
  for (size_t i = 0; i < count; ++i) {
    if (i + DATA_FETCH_AHEAD < count && records[i + DATA_FETCH_AHEAD] != nullptr)
      fetch_for_write(&records[i + DATA_FETCH_AHEAD]->ref_count);
    (void)Data_acquire(records[i]);
  }
}

void Data_free_batch(Data *const *records, size_t count) {
  for (size_t i = 0; i < count && i < 2 * DATA_FETCH_AHEAD; ++i) fetch_record(records[i]);
  for (size_t i = 0; i < count && i < DATA_FETCH_AHEAD; ++i) Data_fetch_references(records[i]);
  for (size_t i = 0; i < count; ++i) {
    if (i + 2 * DATA_FETCH_AHEAD < count) fetch_record(records[i + 2 * DATA_FETCH_AHEAD]);
    if (i + DATA_FETCH_AHEAD < count) Data_fetch_references(records[i + DATA_FETCH_AHEAD]);
    Data_free(records[i]);
  }
}

void *Data_alloc_serialized(Data *data, size_t size) {
  return alloc_serialized(data, size, true);
}

void *Data_alloc_serialized_dirty(Data *data, size_t size) {
  return alloc_serialized(data, size, false);
}

void Data_set_serialized_data(Data *data, DataStreamRef *stream, uint64_t size) {
  if (data == nullptr) return;
  set_serialized(data, stream, size);
}

void Data_set_deserialized_data(Data *data, DataStreamRef *stream, uint64_t size) {
  if (data == nullptr) return;
  data->sample.deserialized = stream;
  data->sample.deserialized_size = size;
}

bool Data_set_writer_proxy(Data *data, EntityRef *proxy_ref) {
  if (data == nullptr) return false;
  EntityRef *held = EntityRef_acquire(proxy_ref) != nullptr ? proxy_ref : nullptr;
  EntityRef_release(data->sample.writer_proxy);
  data->sample.writer_proxy = held;
  return held != nullptr || proxy_ref == nullptr;
}

void *Data_get_deserialized_data(const Data *data) {
  return data == nullptr ? nullptr : DataStreamRef_get_object(data->sample.deserialized);
}

void *Data_get_serialized_data(Data *data) {
  if (data == nullptr) return nullptr;
  ensure_serialized(data);
  return DataStreamRef_get_object(load_serialized(data));
}

uint64_t Data_get_serialized_size(Data *data) {
  if (data == nullptr) return 0;
  ensure_serialized(data);
  return load_serialized_size(data);
}

uint64_t Data_get_payload_size(const Data *data) {
  if (data == nullptr) return 0;
  const uint64_t size = load_serialized_size(data);
  return size != 0 ? size : data->sample.deserialized_size;
}

bool Data_has_serialized(const Data *data) {
  return data != nullptr && load_serialized_size(data) != 0 &&
         DataStreamRef_get_object(load_serialized(data)) != nullptr;
}

bool Data_has_deserialized(const Data *data) {
  return data != nullptr && DataStreamRef_get_object(data->sample.deserialized) != nullptr &&
         data->sample.deserialized_size != 0;
}

bool Data_has_data(const Data *data) {
  return Data_has_serialized(data) || Data_has_deserialized(data);
}

void DeserializedPayload_finalize(void *type_support, void *sample) {
  const auto *ts = static_cast<const dds_TypeSupport *>(type_support);
  // A structure of fixed encoded size (no strings, sequences, optional or
  // external members, no unions) holds nothing outside its own memory, which
  // goes with the stream: clearing it, a write of every byte, is wasted.
  if (ts != nullptr && ts->dynamic == 0 && ts->ops.clear == nullptr && ts->meta != nullptr &&
      ts->meta->kind == CDR_KIND_STRUCT && ts->xcdr1_size != 0)
    return;
  if (dds_TypeSupport_is_dynamic(ts)) {
    // The type support's dynamic paths take a DynamicData record and clear
    // its second word, the plain sample.
    void *holder[2] = {nullptr, sample};
    dds_TypeSupport_clear(ts, holder);
  } else {
    dds_TypeSupport_clear(ts, sample);
  }
}
