// Getting samples out of a data reader: the cache hands out records, each
// becomes a sample info and a sample (decoded through the type's compiled
// plan, the LZ4 representation decompressed first), unusable and filtered-out
// samples come back in their place with valid_data false, and a loan is
// given back by releasing what each element holds.
//
// The cache has its own lock: nothing here takes a reader lock except the
// LZ4 scratch buffer's, which serializes decompression into the reader's one
// buffer.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <korvodds/cdr_sample.h>
#include <korvodds/typesupport.h>
#include <korvodds/xcdr.h>

#include "block_pool.h"
#include "data.h"
#include "datareader.h"
#include "datareader_internal.h"
#include "datareader_read_internal.h"
#include "remote_participant.h"
#include "sedp.h"
#include "spdp.h"
#include "dcps_log.h"
#include "lent_samples.h"
#include "xcdr_codec.h"
#include "lz4_payload.h"
#include "rtps_param.h"
#include "rtps_param_values.h"
#include "rtps_time.h"
#include "subscriber.h"
#include "topic.h"

// The ledger: an open-addressed set of lent info addresses (linear probing,
// tombstones). A rehash builds into a spare table kept from the last one, so
// lending and returning allocate nothing once a reader has reached its usual
// number of loans.
struct DataReaderLoans {
  static constexpr uintptr_t kEmpty = 0;
  static constexpr uintptr_t kTomb = 1;  // no lent info has this address

  std::mutex lock;
  std::vector<uintptr_t> slots;  // guarded by lock; size a power of two
  std::vector<uintptr_t> spare;  // guarded by lock; the next rehash's table
  size_t live = 0;               // guarded by lock
  size_t tombs = 0;              // guarded by lock

  size_t home(uintptr_t key) const { return size_t((key >> 4) * 0x9E3779B97F4A7C15ull) & (slots.size() - 1); }
  size_t next(size_t i) const { return (i + 1) & (slots.size() - 1); }

  // The slot holding `key`, or slots.size(). Under lock.
  size_t find(uintptr_t key) const {
    if (slots.empty()) return 0;
    for (size_t i = home(key), n = 0; n < slots.size(); i = next(i), ++n) {
      if (slots[i] == key) return i;
      if (slots[i] == kEmpty) break;
    }
    return slots.size();
  }

  // Under lock.
  bool rehash() {
    const size_t want = slots.empty() ? 64 : (live * 4 > slots.size() ? slots.size() * 2 : slots.size());
    try {
      spare.assign(want, kEmpty);
    } catch (const std::bad_alloc &) {
      return false;
    }
    slots.swap(spare);
    tombs = 0;
    for (uintptr_t key : spare) {
      if (key == kEmpty || key == kTomb) continue;
      size_t i = home(key);
      while (slots[i] != kEmpty) i = next(i);
      slots[i] = key;
    }
    return true;
  }

  // Under lock.
  bool insert(uintptr_t key) {
    if ((live + tombs + 1) * 2 > slots.size() && !rehash()) return false;
    size_t i = home(key);
    while (slots[i] != kEmpty && slots[i] != kTomb) i = next(i);
    if (slots[i] == kTomb) --tombs;
    slots[i] = key;
    ++live;
    return true;
  }

  // Under lock.
  bool erase(uintptr_t key) {
    const size_t i = find(key);
    if (i == slots.size()) return false;
    slots[i] = kTomb;
    --live;
    ++tombs;
    return true;
  }

  // Every info of the sequence from index `from` on, or none (false: the
  // ledger could not grow).
  bool add_from(const dds_SampleInfoSeq *infos, uint32_t from) {
    std::lock_guard<std::mutex> guard(lock);
    const uint32_t count = dds_SampleInfoSeq_length(infos);
    for (uint32_t i = from; i < count; ++i) {
      if (insert(reinterpret_cast<uintptr_t>(dds_SampleInfoSeq_get(infos, i)))) continue;
      while (i-- > from) (void)erase(reinterpret_cast<uintptr_t>(dds_SampleInfoSeq_get(infos, i)));
      return false;
    }
    return true;
  }

  // Take every info of the sequence out of the ledger, or none: false (the
  // ledger as it was) when one is not a loan of this reader, or is there
  // twice.
  bool take_all(const dds_SampleInfoSeq *infos) {
    std::lock_guard<std::mutex> guard(lock);
    const uint32_t count = dds_SampleInfoSeq_length(infos);
    for (uint32_t i = 0; i < count; ++i) {
      const auto key = reinterpret_cast<uintptr_t>(dds_SampleInfoSeq_get(infos, i));
      if (key != kEmpty && key != kTomb && erase(key)) continue;
      // Put back what this call took.
      while (i-- > 0) (void)insert(reinterpret_cast<uintptr_t>(dds_SampleInfoSeq_get(infos, i)));
      return false;
    }
    return true;
  }

  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return live;
  }
};

DataReaderLoans *DataReaderLoans_create() {
  return new (std::nothrow) DataReaderLoans;
}

void DataReaderLoans_delete(DataReaderLoans *loans) {
  delete loans;
}

size_t DataReader_loans_outstanding(dds_DataReader *reader) {
  return reader->loans != nullptr ? reader->loans->count() : 0;
}

namespace {

// The related sample identity a writer may put in a sample's inline QoS.
constexpr uint16_t PID_RELATED_SAMPLE_IDENTITY = 0x800F;

// A decompressed sample is never given more room than this: the block count
// in a peer's header could otherwise claim up to 2 GiB.
constexpr size_t LZ4_DEFAULT_CAP = size_t(64) << 20;

dds_TypeSupport *type_of(dds_DataReader *reader) {
  return korvo::dcps::topic_type_support(reader->topic);
}

// The application's view of a discovery reader's records: discovery's
// decoders fill the public records (plain and secure readers alike: a secure
// reader's records are the plain ones, sent on the secure pair), and a lent
// record is released by its finalizer.
struct BuiltinDecoder {
  void *(*decode)(const Data *record, void *target);
  size_t size;
  void (*finalize)(void *sample);
};

template <typename Record, Record *(*Decode)(const Data *, Record *), void (*Finalize)(Record *)>
constexpr BuiltinDecoder builtin_decoder_of() {
  return {[](const Data *record, void *target) -> void * { return Decode(record, static_cast<Record *>(target)); },
          sizeof(Record), [](void *sample) { Finalize(static_cast<Record *>(sample)); }};
}

void no_finalize(dds_ParticipantBuiltinTopicData *) {}

constexpr BuiltinDecoder kParticipantDecoder =
    builtin_decoder_of<dds_ParticipantBuiltinTopicData, BuiltinParticipantReader_deserialize, no_finalize>();
constexpr BuiltinDecoder kPublicationDecoder =
    builtin_decoder_of<dds_PublicationBuiltinTopicData, BuiltinPublicationsReader_deserialize,
                       PublicationBuiltinTopicData_finalize>();
constexpr BuiltinDecoder kSubscriptionDecoder =
    builtin_decoder_of<dds_SubscriptionBuiltinTopicData, BuiltinSubscriptionsReader_deserialize,
                       SubscriptionBuiltinTopicData_finalize>();

// The decoder of a built-in reader's records, or null (the readers of
// discovery's other traffic, and application readers).
const BuiltinDecoder *builtin_decoder(const dds_DataReader *reader) {
  switch (reader->entity_id) {
    case SPDP_READER_ENTITY_ID:
    case ENTITYID_SECURE_SPDP_READER:
      return &kParticipantDecoder;
    case SEDP_PUBLICATIONS_READER_ID:
    case SEDP_PUBLICATIONS_SECURE_READER_ID:
      return &kPublicationDecoder;
    case SEDP_SUBSCRIPTIONS_READER_ID:
    case SEDP_SUBSCRIPTIONS_SECURE_READER_ID:
      return &kSubscriptionDecoder;
    default:
      return nullptr;
  }
}

void finalize_builtin(void *decoder, void *sample) {
  static_cast<const BuiltinDecoder *>(decoder)->finalize(sample);
}

// A built-in reader's record decoded into a stream of its own, released
// (finalizer included) like any lent sample; null when it holds no record.
void *lend_builtin(const BuiltinDecoder *decoder, const Data *record) {
  DataStreamRef *stream = DataStreamRef_create(decoder->size, const_cast<BuiltinDecoder *>(decoder), finalize_builtin);
  if (stream == nullptr) return nullptr;
  void *sample = DataStreamRef_get_object(stream);
  if (decoder->decode(record, sample) == nullptr) {
    std::memset(sample, 0, decoder->size);
    DataStreamRef_release(stream);
    return nullptr;
  }
  return sample;
}

// How a decode treats its target: any memory of the type's size, or a
// recycled sample that holds an earlier decode (or zeros), whose sequences'
// storage is refilled (only with the type's compiled plan).
enum class Target { kFresh, kRecycled };

// Decode an encapsulated payload into `target`. False on failure, with what
// was decoded released.
bool decode_into(dds_DataReader *reader, const dds_TypeSupport *type, const void *buffer, uint64_t size, void *target,
                 Target how) {
  if (size > UINT32_MAX) return false;
  if (type->dynamic != 0 || type->meta == nullptr)
    return dds_TypeSupport_deserialize_direct(type, buffer, static_cast<uint32_t>(size), target);
  const xcdr_plan *plan = DataReader_plan(reader, type->meta);
  if (plan == nullptr) return dds_TypeSupport_deserialize_direct(type, buffer, static_cast<uint32_t>(size), target);
  const auto length = static_cast<uint32_t>(size);
  if ((how == Target::kRecycled ? xcdr_plan_deserialize_reuse(plan, buffer, length, target)
                                : xcdr_plan_deserialize_direct(plan, buffer, length, target)) == 0)
    return true;
  cdr_clear(type->meta, target);
  return false;
}

// Decode into `target` or, for null, into a new sample; the new sample or
// target, null on failure.
void *decode(dds_DataReader *reader, const dds_TypeSupport *type, const void *buffer, uint64_t size, void *target,
             Target how = Target::kFresh) {
  if (target != nullptr) return decode_into(reader, type, buffer, size, target, how) ? target : nullptr;
  if (type->dynamic != 0) {
    return size > UINT32_MAX ? nullptr : dds_TypeSupport_deserialize(type, buffer, static_cast<uint32_t>(size));
  }
  void *sample = dds_TypeSupport_alloc(type);
  if (sample == nullptr) return nullptr;
  if (decode_into(reader, type, buffer, size, sample, Target::kFresh)) return sample;
  dds_TypeSupport_free(type, sample);
  return nullptr;
}

// Room a decompressed payload may take: what its header claims, never more
// than the cap.
size_t lz4_room(const uint8_t *payload, uint64_t size) {
  return std::min(lz4_payload_decompressed_capacity(payload, size), LZ4_DEFAULT_CAP);
}

// The stream that holds a record's serialized payload: a view's owner.
const DataStreamRef *payload_stream(const Data *record) {
  const DataStreamRef *stream = std::atomic_ref<DataStreamRef *>(const_cast<Data *>(record)->sample.serialized).load();
  if (stream != nullptr && stream->parent != nullptr) stream = stream->parent;
  return stream;
}

// A payload in a remote writer's shared pool whose slot the writer has
// filled again since.
bool shared_slot_reused(const Data *record) {
  if (record->sample.shared_slot <= 0) return false;
  const DataStreamRef *stream = payload_stream(record);
  return stream == nullptr || stream->sequence_number != record->sample.sequence_number;
}

bool has_related_identity(const Data *record, dds_SampleInfoEx *ex) {
  if (record->sample.inline_qos_length == 0) return false;
  rtps_SampleIdentity identity{};
  if (!rtps_Parameter_load(record, true, PID_RELATED_SAMPLE_IDENTITY, &identity)) return false;
  std::memcpy(ex->src_guid_prefix, identity.bytes, 12);
  std::memcpy(&ex->src_entity_id, identity.bytes + 12, 4);
  uint32_t low = 0, high = 0;
  std::memcpy(&low, identity.bytes + 16, 4);
  std::memcpy(&high, identity.bytes + 20, 4);
  ex->seq = static_cast<int64_t>((uint64_t(high) << 32) | low);
  return true;
}

// What the loaned and extended forms add: the writer entity id most
// significant byte first, and the related sample identity when one came.
void apply_extended(const Data *record, dds_SampleInfoEx *ex) {
  ex->src_entity_id = htonl(ex->src_entity_id);
  has_related_identity(record, ex);
}

dds_Time_t split_time(rtps_Time t) {
  dds_Time_t out{};
  out.sec = static_cast<int32_t>(std::min<int64_t>(t / 1000000000, INT32_MAX));
  out.nanosec = static_cast<uint32_t>(t % 1000000000);
  return out;
}

void clear_data_available(dds_DataReader *reader) {
  std::atomic_ref<uint32_t>(reader->status_changes).fetch_and(~uint32_t(STATUS_DATA_AVAILABLE));
  std::atomic_ref<uint32_t>(dcps_of(reader->subscriber)->status_changes).fetch_and(~uint32_t(STATUS_DATA_ON_READERS));
}

// valid_data before decoding: an instance for a keyed reader and data in
// the record (a serialized key is none). Expired samples never get here: the
// cache drops them.
bool record_usable(dds_DataReader *reader, const rhc_item &item) {
  const Data *record = item.record;
  if (korvo::dcps::reader_is_keyed(reader) && item.instance == RHC_HANDLE_NIL) return false;
  return Data_has_data(record) && !Data_is_key_only(record);
}

// The content filter of a content-filtered topic, run on the decoded sample.
bool passes_filter(dds_DataReader *reader, void *sample) {
  dds_TopicDescription *topic = reader->topic;
  if (TopicDescription_is_topic(topic)) return true;
  auto *cft = reinterpret_cast<dds_ContentFilteredTopic *>(topic);
  const dds_TypeSupport *type = type_of(reader);
  if (type == nullptr) return false;
  // A dynamic sample is handed over in a two-word holder: the filter sees the data.
  void *data = type->dynamic != 0 ? static_cast<void **>(sample)[1] : sample;
  return ContentFilteredTopic_evaluate(cft, data, type->meta);
}

// The record's serialized payload decoded (the LZ4 representation
// decompressed first) into `target` or, for null, a new sample; the sample,
// null on failure.
void *deserialize_payload(dds_DataReader *reader, const dds_TypeSupport *type, Data *record, void *target, Target how) {
  const auto *payload = static_cast<const uint8_t *>(Data_get_serialized_data(record));
  const uint64_t size = Data_get_serialized_size(record);
  if (payload == nullptr) return nullptr;
  if (!lz4_payload_is_compressed(payload, size)) return decode(reader, type, payload, size, target, how);

  const size_t room = lz4_room(payload, size);
  Lz4Scratch *scratch = room == 0 ? nullptr : DataReader_lz4_scratch(reader);
  if (scratch == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(scratch->lock);
  uint8_t *buffer = scratch->reserve(room, LZ4_DEFAULT_CAP);
  if (buffer == nullptr) return nullptr;
  const size_t written = lz4_payload_decompress(payload, size, buffer, room);
  if (written == 0) return nullptr;
  return decode(reader, type, buffer, written, target, how);
}

// The reader's pool of lent samples, made on first use; null when memory is
// short.
korvo::dcps::LentSamples *lent_samples_of(dds_DataReader *reader, const dds_TypeSupport *type, size_t bytes) {
  std::atomic_ref<korvo::dcps::LentSamples *> slot(reader->lent_samples);
  korvo::dcps::LentSamples *pool = slot.load(std::memory_order_acquire);
  if (pool != nullptr) return pool;
  korvo::dcps::LentSamples *made = korvo::dcps::LentSamples::create(type, bytes);
  if (made == nullptr) return nullptr;
  if (!slot.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) {
    made->close();
    return pool;
  }
  return made;
}

// The stream of a record's payload, counted, when a lent sample may point
// into it instead of holding a copy: large enough for that to pay, the
// record's own bytes (no view of another stream, no slot of a shared pool
// that its writer fills again, not compressed). Null otherwise.
DataStreamRef *lendable_payload(Data *record) {
  if (record->sample.shared_slot > 0 || !Data_has_serialized(record)) return nullptr;
  DataStreamRef *stream = std::atomic_ref<DataStreamRef *>(record->sample.serialized).load();
  const uint64_t size = Data_get_serialized_size(record);
  if (stream == nullptr || stream->parent != nullptr || size < korvo::xcdr::KeptSequences::kLendLeast ||
      size > UINT32_MAX)
    return nullptr;
  if (lz4_payload_is_compressed(static_cast<const uint8_t *>(DataStreamRef_get_object(stream)), size)) return nullptr;
  return DataStreamRef_acquire(stream);
}

// A usable record decoded into the pool's sample of `stream`, its large
// sequences pointing into the record's payload, which the entry then holds;
// false (the sample cleared) when the decode failed.
bool decode_lending(dds_DataReader *reader, const dds_TypeSupport *type, Data *record, DataStreamRef *payload,
                    DataStreamRef *stream) {
  void *sample = DataStreamRef_get_object(stream);
  const auto size = static_cast<uint32_t>(Data_get_serialized_size(record));
  korvo::xcdr::LentSlots lent;
  if (korvo::xcdr::plan_deserialize_lend(DataReader_plan(reader, type->meta), DataStreamRef_get_object(payload), size,
                                         sample, &lent) != 0) {
    cdr_clear(type->meta, sample);
    DataStreamRef_release(payload);
    return false;
  }
  korvo::dcps::LentSamples::note_decoded(stream, size - lent.bytes);
  if (lent.count == 0) {
    DataStreamRef_release(payload);
  } else {
    korvo::dcps::LentSamples::note_lent(stream, payload, lent);
  }
  return true;
}

// A usable record decoded into a sample of the reader's pool, or null.
void *lend_recycled(dds_DataReader *reader, const dds_TypeSupport *type, size_t bytes, Data *record) {
  korvo::dcps::LentSamples *pool = lent_samples_of(reader, type, bytes);
  DataStreamRef *stream = pool != nullptr ? pool->lend() : nullptr;
  if (stream == nullptr) return nullptr;
  void *sample = DataStreamRef_get_object(stream);
  if (DataStreamRef *payload = lendable_payload(record)) {
    if (decode_lending(reader, type, record, payload, stream)) return sample;
    DataStreamRef_release(stream);
    return nullptr;
  }
  // A sample refused before the decoder ran still holds an earlier one,
  // which is what the pool keeps; a failed decode leaves zeros.
  if (!Data_has_serialized(record) || deserialize_payload(reader, type, record, sample, Target::kRecycled) == nullptr ||
      shared_slot_reused(record)) {
    DataStreamRef_release(stream);
    return nullptr;
  }
  korvo::dcps::LentSamples::note_decoded(stream, Data_get_serialized_size(record));
  return sample;
}

// The element lent for a usable record, or null: the in-process sample by
// reference, else a stream holding the decoded sample (one of the reader's
// pool when the type's compiled plan decodes it).
void *lend_sample(dds_DataReader *reader, Data *record) {
  if (const BuiltinDecoder *decoder = builtin_decoder(reader)) return lend_builtin(decoder, record);
  const dds_TypeSupport *type = type_of(reader);
  if (type == nullptr || korvo::dcps::reader_is_builtin(reader)) return nullptr;
  if (type->dynamic != 0) return DataReader_deserialize(reader, record, nullptr);
  if (Data_has_deserialized(record)) return DataStreamRef_acquire_ref(Data_get_deserialized_data(record));
  // The compiled plan decodes into a sample that held an earlier one, so
  // such samples come back to the reader's pool and their storage is used
  // again; any other decoder gets a new zeroed stream.
  const size_t bytes = dds_TypeSupport_get_size(type);
  if (type->meta != nullptr && bytes == type->meta->size && DataReader_plan(reader, type->meta) != nullptr)
    return lend_recycled(reader, type, bytes, record);
  DataStreamRef *stream =
      DataStreamRef_create(bytes, const_cast<dds_TypeSupport *>(type), DeserializedPayload_finalize);
  if (stream == nullptr) return nullptr;
  void *sample = DataStreamRef_get_object(stream);
  if (DataReader_deserialize(reader, record, sample) == nullptr) {
    // A failed decode has released what it made, but a record refused before
    // the decoder ran leaves the memory as it came: the finalizer must see
    // an empty sample either way.
    std::memset(sample, 0, bytes);
    DataStreamRef_release(stream);
    return nullptr;
  }
  if (shared_slot_reused(record)) {
    DataStreamRef_release(stream);
    return nullptr;
  }
  return sample;
}

// Release one lent element the way it was produced.
void release_element(dds_DataReader *reader, void *element, bool raw) {
  if (element == nullptr) return;
  if (raw || builtin_decoder(reader) != nullptr) {
    DataStreamRef_release_ref(element);
    return;
  }
  const dds_TypeSupport *type = type_of(reader);
  if (type != nullptr && type->dynamic != 0) {
    dds_TypeSupport_free(type, element);
  } else {
    DataStreamRef_release_ref(element);
  }
}

// Record the infos appended from index `from` on as lent; false when the
// ledger cannot grow (none is recorded then).
bool lend_infos(dds_DataReader *reader, const dds_SampleInfoSeq *infos, uint32_t from) {
  return reader->loans != nullptr && reader->loans->add_from(infos, from);
}

// Free an info that is not in the ledger: one this call has not recorded
// yet, or one of a loan the ledger gave back whole.
void free_info(dds_DataReader *reader, void *info) {
  if (info == nullptr) return;
  auto *si = static_cast<dds_SampleInfo *>(info);
  if (korvo::dcps::reader_is_builtin(reader) && korvo::dcps::reader_is_keyed(reader))
    std::free(reinterpret_cast<void *>(static_cast<uintptr_t>(si->instance_handle)));
  korvo::rt::block_free(info);
}

// The raw element of a usable record: its serialized payload with a count,
// the LZ4 representation decompressed into a stream of its own. Null (size
// 0) when there is none; `out_of_memory` when a stream could not be made.
void *raw_element(Data *record, uint32_t *size, bool *out_of_memory) {
  *size = 0;
  if (!Data_has_serialized(record)) return nullptr;
  auto *payload = static_cast<uint8_t *>(Data_get_serialized_data(record));
  const uint64_t length = Data_get_serialized_size(record);
  if (payload == nullptr || length > UINT32_MAX) return nullptr;
  if (!lz4_payload_is_compressed(payload, length)) {
    if (DataStreamRef_acquire_ref(payload) == nullptr) return nullptr;
    *size = static_cast<uint32_t>(length);
    return payload;
  }
  const size_t room = lz4_room(payload, length);
  if (room == 0) return nullptr;
  DataStreamRef *stream = DataStreamRef_create_dirty(room, nullptr, nullptr);
  if (stream == nullptr) {
    *out_of_memory = true;
    return nullptr;
  }
  auto *out = static_cast<uint8_t *>(DataStreamRef_get_object(stream));
  const size_t written = lz4_payload_decompress(payload, length, out, room);
  if (written == 0) {
    DataStreamRef_release(stream);
    return nullptr;
  }
  *size = static_cast<uint32_t>(written);
  return out;
}

// How many records to ask the cache for at most: the caller's count, capped
// by the per-call limit and the QoS max_samples (the cache caps it by what
// it holds, so an unlimited read sizes itself by what is there).
uint32_t pull_limit(dds_DataReader *reader, int32_t max_samples) {
  int64_t n = max_samples < 0 ? DATAREADER_UNLIMITED : std::min<int64_t>(max_samples, DATAREADER_UNLIMITED);
  const int32_t qos_max = reader->qos.resource_limits.max_samples;
  n = std::min<int64_t>(n, qos_max < 0 ? DATAREADER_UNLIMITED : qos_max);
  return static_cast<uint32_t>(std::max<int64_t>(n, 0));
}

// Memory of the block pool, given back to it.
struct BlockDelete {
  void operator()(void *block) const { korvo::rt::block_free(block); }
};

// The items of one read: a few in the object itself (a listener keeping up
// with a stream finds a few samples per take), more from the block pool, so
// that a reader taking batch after batch allocates nothing once warm.
class ItemTable {
 public:
  ItemTable() = default;
  ItemTable(const ItemTable &) = delete;
  ItemTable &operator=(const ItemTable &) = delete;
  rhc_item *get() { return items_; }
  rhc_item &operator[](int32_t i) { return items_[i]; }
  uint32_t capacity() const { return capacity_; }
  // Room for at least `n` items; false when memory is short.
  bool reserve(uint32_t n) {
    if (n <= capacity_) return true;
    heap_.reset(static_cast<rhc_item *>(korvo::rt::block_alloc(sizeof(rhc_item) * size_t(n))));
    if (!heap_) return false;
    items_ = heap_.get();
    capacity_ = n;
    return true;
  }

 private:
  static constexpr uint32_t kLocal = 32;
  rhc_item local_[kLocal];
  std::unique_ptr<rhc_item[], BlockDelete> heap_;
  rhc_item *items_ = local_;
  uint32_t capacity_ = kLocal;
};

// Whether the reader's samples are lent by instance: those of a keyed user
// reader, whose sample infos carry the cache's instance handles. Such an
// instance stays (its handle usable) until the loan comes back.
bool lends(const dds_DataReader *reader) {
  return korvo::dcps::reader_is_keyed(reader) && !korvo::dcps::reader_is_builtin(reader);
}

// Gives lent samples back to the cache by instance, a batch per lock; the
// samples of one instance that follow each other go back as one count (a
// loan of a stream of one instance is one entry, and the cache's lock is
// held for one lookup, not one per sample, while the receiving thread
// waits for it).
class GiveBack {
 public:
  explicit GiveBack(dds_DataReader *reader) : reader_(lends(reader) ? reader : nullptr) {}
  ~GiveBack() { flush(); }
  GiveBack(const GiveBack &) = delete;
  GiveBack &operator=(const GiveBack &) = delete;
  void add(rhc_handle instance) {
    if (reader_ == nullptr) return;
    if (count_ != 0 && handles_[count_ - 1] == instance && samples_[count_ - 1] != UINT32_MAX) {
      ++samples_[count_ - 1];
      return;
    }
    if (count_ == kBatch) flush();
    handles_[count_] = instance;
    samples_[count_++] = 1;
  }

 private:
  static constexpr uint32_t kBatch = 64;
  void flush() {
    if (count_ != 0) rhc_return(&reader_->cache, handles_, samples_, count_);
    count_ = 0;
  }
  dds_DataReader *reader_;
  rhc_handle handles_[kBatch];
  uint32_t samples_[kBatch];
  uint32_t count_ = 0;
};

// Pull into the table, counted and pulled under one lock of the cache; a
// table too small for what the cache holds grows off the stack (a 64
// Ki-entry table does not belong on an application thread's stack), with a
// quarter more for what arrives meanwhile, and the pull is tried again.
// -1: unknown instance; -2: out of memory.
int32_t pull(dds_DataReader *reader, ItemTable &table, const korvo::dcps::ReadArgs &args) {
  const uint32_t limit = pull_limit(reader, args.max_samples);
  const bool lend = lends(reader);
  for (;;) {
    uint32_t needed = 0;
    const int32_t k =
        rhc_pull_sized(&reader->cache, table.get(), table.capacity(), limit, args.instance, args.sample_states,
                       args.view_states, args.instance_states, args.take, lend, &needed);
    if (needed == 0) return k;
    if (!table.reserve(std::min<uint64_t>(limit, uint64_t(needed) + needed / 4))) return -2;
  }
}

// Items never handed to the application: their records and their loans.
// A lent sample info goes back to the pool, its instance to the cache.
void give_back_info(dds_DataReader *reader, GiveBack &back, void *info) {
  if (info == nullptr) return;
  back.add(static_cast<dds_SampleInfo *>(info)->instance_handle);
  free_info(reader, info);
}

void release_items(dds_DataReader *reader, rhc_item *items, int32_t from, int32_t to) {
  GiveBack back(reader);
  for (int32_t i = from; i < to; ++i) {
    Data_free(items[i].record);
    back.add(items[i].instance);
  }
}

bool null_arg(const void *arg, const char *name) {
  if (arg != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: %s", name);
  return true;
}

}  // namespace

namespace korvo::dcps {

bool reader_is_keyed(const dds_DataReader *reader) {
  return rhc_is_keyed_kind(reader->entity_id);
}

bool reader_is_builtin(const dds_DataReader *reader) {
  return (reader->entity_id & 0xC0) == 0xC0;
}

dds_ReturnCode_t DataReader_get(dds_DataReader *reader, const ReadArgs &args, dds_DataSeq *data_values,
                                dds_SampleInfoSeq *sample_infos, dds_UnsignedLongSeq *raw_sizes) {
  if (std::atomic_ref<uint8_t>(reader->enabled).load() == 0) return dds_RETCODE_NOT_ENABLED;
  if (null_arg(data_values, "data_values") || null_arg(sample_infos, "sample_infos")) return dds_RETCODE_ERROR;
  if (args.raw && null_arg(raw_sizes, "raw_data_sizes")) return dds_RETCODE_ERROR;
  const uint32_t first = dds_DataSeq_length(data_values);

  ItemTable table;
  const int32_t k = pull(reader, table, args);
  if (k == -1) return dds_RETCODE_BAD_PARAMETER;
  if (k == -2) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory: Cannot allocate SampleInfo");
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  if (k <= 0) return dds_RETCODE_NO_DATA;

  // Undo everything this call appended and release the records not handed out.
  auto fail = [&](int32_t next, bool log) {
    release_items(reader, table.get(), next, k);
    if (log) DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory: Cannot allocate SampleInfo");
    GiveBack back(reader);
    while (dds_DataSeq_length(data_values) > first) {
      const uint32_t last = dds_DataSeq_length(data_values) - 1;
      release_element(reader, dds_DataSeq_remove(data_values, last), args.raw);
      if (dds_SampleInfoSeq_length(sample_infos) > last)
        give_back_info(reader, back, dds_SampleInfoSeq_remove(sample_infos, last));
      if (args.raw && dds_UnsignedLongSeq_length(raw_sizes) > last) dds_UnsignedLongSeq_remove(raw_sizes, last);
    }
    while (dds_SampleInfoSeq_length(sample_infos) > first)
      give_back_info(reader, back, dds_SampleInfoSeq_remove(sample_infos, dds_SampleInfoSeq_length(sample_infos) - 1));
    return dds_RETCODE_OUT_OF_RESOURCES;
  };

  // The records were made and last written by the receiving thread: their
  // lines, and those of the payload heads and the writer's reference they
  // hold, are asked for a few samples ahead so that the misses overlap.
  for (int32_t i = 0; i < k && i < 2 * DATA_FETCH_AHEAD; ++i) Data_fetch_record(table[i].record);
  for (int32_t i = 0; i < k && i < DATA_FETCH_AHEAD; ++i) Data_fetch_references(table[i].record);
  for (int32_t i = 0; i < k; ++i) {
    if (i + 2 * DATA_FETCH_AHEAD < k) Data_fetch_record(table[i + 2 * DATA_FETCH_AHEAD].record);
    if (i + DATA_FETCH_AHEAD < k) Data_fetch_references(table[i + DATA_FETCH_AHEAD].record);
    const rhc_item &item = table[i];
    Data *record = item.record;
    // Lent infos come from the block pool too; return_loan gives them back.
    void *info = korvo::rt::block_calloc(args.extended ? sizeof(dds_SampleInfoEx) : sizeof(dds_SampleInfo));
    if (info == nullptr) return fail(i, true);
    if (dds_SampleInfoSeq_add(sample_infos, info) == 0) {
      free_info(reader, info);
      return fail(i, true);
    }
    auto *si = static_cast<dds_SampleInfo *>(info);
    DataReader_extract_sampleinfo(reader, &item, si, args.extended);
    si->valid_data = record_usable(reader, item);

    void *element = nullptr;
    uint32_t size = 0;
    if (si->valid_data) {
      if (args.extended) apply_extended(record, static_cast<dds_SampleInfoEx *>(info));
      if (args.raw) {
        bool out_of_memory = false;
        element = raw_element(record, &size, &out_of_memory);
        if (out_of_memory) {
          Data_free(record);
          return fail(i + 1, false);
        }
      } else {
        element = lend_sample(reader, record);
        if (element != nullptr && !passes_filter(reader, element)) {
          // Not what the content filter asks for: the application never sees it.
          release_element(reader, element, false);
          free_info(reader, dds_SampleInfoSeq_remove(sample_infos, dds_SampleInfoSeq_length(sample_infos) - 1));
          Data_free(record);
          continue;
        }
      }
      if (element == nullptr) si->valid_data = false;
    }
    Data_free(record);
    if (dds_DataSeq_add(data_values, element) == 0) {
      release_element(reader, element, args.raw);
      return fail(i + 1, true);
    }
    if (args.raw && dds_UnsignedLongSeq_add(raw_sizes, size) == 0) return fail(i + 1, true);
  }
  // The infos go into the ledger together: one lock per call, not per sample.
  if (!lend_infos(reader, sample_infos, first)) return fail(k, true);
  if (!args.raw) clear_data_available(reader);
  return dds_DataSeq_length(data_values) > first ? dds_RETCODE_OK : dds_RETCODE_NO_DATA;
}

dds_ReturnCode_t DataReader_get_next_sample(dds_DataReader *reader, void *caller_sample, void **loan,
                                            dds_SampleInfo *info, bool take, bool extended) {
  if (null_arg(info, "a_sample_info")) return dds_RETCODE_ERROR;
  // A sample the content filter refuses is passed over for the next one.
  for (;;) {
    rhc_item item{};
    if (rhc_pull(&reader->cache, &item, 1, RHC_HANDLE_NIL, 0x2, RHC_ANY_STATE, RHC_ANY_STATE, take) <= 0)
      return dds_RETCODE_NO_DATA;
    Data *record = item.record;
    std::memset(info, 0, extended ? sizeof(dds_SampleInfoEx) : sizeof(dds_SampleInfo));
    DataReader_extract_sampleinfo(reader, &item, info, extended);
    info->valid_data = record_usable(reader, item);
    if (loan != nullptr) *loan = nullptr;
    if (info->valid_data) {
      void *sample = nullptr;
      if (caller_sample != nullptr) {
        sample = DataReader_deserialize(reader, record, caller_sample);
      } else {
        apply_extended(record, reinterpret_cast<dds_SampleInfoEx *>(info));
        sample = lend_sample(reader, record);
      }
      if (sample != nullptr && !passes_filter(reader, sample)) {
        if (caller_sample != nullptr) {
          dds_TypeSupport_clear(type_of(reader), caller_sample);
        } else {
          release_element(reader, sample, false);
        }
        Data_free(record);
        continue;
      }
      if (sample == nullptr) info->valid_data = false;
      if (loan != nullptr) *loan = sample;
      clear_data_available(reader);
    }
    Data_free(record);
    return dds_RETCODE_OK;
  }
}

void release_lent(dds_DataReader *reader, void *sample) {
  release_element(reader, sample, false);
}

}  // namespace korvo::dcps

void *DataReader_deserialize(dds_DataReader *reader, Data *record, void *target) {
  // The discovery readers' samples, plain and secure, are discovery's to decode.
  if (reader != nullptr) {
    if (const BuiltinDecoder *decoder = builtin_decoder(reader)) return decoder->decode(record, target);
  }
  const dds_TypeSupport *type = type_of(reader);
  if (type == nullptr || korvo::dcps::reader_is_builtin(reader)) return nullptr;

  // A sample delivered within the process: a deep copy, so that the caller's
  // sample shares no strings or sequences with the writer's.
  if (Data_has_deserialized(record) && type->dynamic == 0 && type->meta != nullptr) {
    void *copy = cdr_clone(type->meta, Data_get_deserialized_data(record));
    if (copy == nullptr || target == nullptr) return copy;
    std::memcpy(target, copy, dds_TypeSupport_get_size(type));
    std::free(copy);
    return target;
  }
  if (!Data_has_serialized(record) && !Data_has_deserialized(record)) return nullptr;
  return deserialize_payload(reader, type, record, target, Target::kFresh);
}

void DataReader_extract_sampleinfo(dds_DataReader *reader, const rhc_item *item, dds_SampleInfo *info, bool extended) {
  const Data *record = item->record;
  info->sample_state = item->sample_state;
  info->view_state = item->view_state;
  info->instance_state = item->instance_state;
  info->source_timestamp = split_time(record->source_timestamp);
  const EntityRef *writer = record->sample.writer_proxy;
  info->publication_handle =
      writer == nullptr ? 0 : static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(writer->object));
  if (!korvo::dcps::reader_is_keyed(reader)) {
    info->instance_handle = 0;
  } else if (korvo::dcps::reader_is_builtin(reader)) {
    void *copy = std::malloc(sizeof(rtps_KeyHash));
    if (copy != nullptr) std::memcpy(copy, record->sample.key_hash, sizeof(rtps_KeyHash));
    info->instance_handle = static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(copy));
  } else {
    info->instance_handle = item->instance;
  }
  if (!extended) return;
  auto *ex = reinterpret_cast<dds_SampleInfoEx *>(info);
  std::memcpy(ex->src_guid_prefix, record->source_prefix, sizeof ex->src_guid_prefix);
  ex->src_entity_id = record->writer_id;
  ex->seq = record->sample.sequence_number;
  std::memcpy(ex->key_hash, record->sample.key_hash, sizeof ex->key_hash);
  ex->reception_timestamp = split_time(record->timestamp);
}

dds_ReturnCode_t DataReader_return_loan(dds_DataReader *reader, dds_DataSeq *data_values,
                                        dds_SampleInfoSeq *sample_infos, dds_UnsignedLongSeq *sizes, bool raw) {
  if (null_arg(data_values, "data_values") || null_arg(sample_infos, "sample_infos")) return dds_RETCODE_ERROR;
  // Read and take append one data element and one info each; anything else
  // is not this reader's loan, and releasing it would free what the
  // application owns.
  if (dds_DataSeq_length(data_values) != dds_SampleInfoSeq_length(sample_infos) || reader->loans == nullptr ||
      !reader->loans->take_all(sample_infos)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Return loan: the sequences hold elements this reader did not lend");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  GiveBack back(reader);
  for (uint32_t n = dds_DataSeq_length(data_values); n > 0; --n) {
    const uint32_t i = n - 1;
    if (dds_SampleInfoSeq_length(sample_infos) > i)
      give_back_info(reader, back, dds_SampleInfoSeq_remove(sample_infos, i));
    if (sizes != nullptr && dds_UnsignedLongSeq_length(sizes) > i) dds_UnsignedLongSeq_remove(sizes, i);
    release_element(reader, dds_DataSeq_remove(data_values, i), raw);
  }
  while (dds_SampleInfoSeq_length(sample_infos) > 0)
    give_back_info(reader, back, dds_SampleInfoSeq_remove(sample_infos, dds_SampleInfoSeq_length(sample_infos) - 1));
  while (sizes != nullptr && dds_UnsignedLongSeq_length(sizes) > 0)
    dds_UnsignedLongSeq_remove(sizes, dds_UnsignedLongSeq_length(sizes) - 1);
  return dds_RETCODE_OK;
}
