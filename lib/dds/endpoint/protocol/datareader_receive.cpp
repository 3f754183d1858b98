// The reader side of the RTPS reliability protocol: what a data reader does
// with the DATA, DATA_FRAG, GAP, HEARTBEAT and HEARTBEAT_FRAG records of its
// matched writers, the ACKNACK and NACK_FRAG answers, delivery into the
// history cache in sequence order, the data-available notification, the
// sample-lost status and the writer lease check. A reliable reader
// acknowledges only what its cache kept: a sample refused for room takes the
// window back to it, so that the writer keeps it and sends it again, and the
// reader asks for it as soon as the application makes room.
//
// Everything here runs on the participant's protocol engine, one thread per
// participant: the reorder buffers, the data-arrived flag and the two tick
// handles are touched only there. Positive acknowledgements wait in the
// deferred map until the end of the engine's drain round (the map's mutex
// guards it against the reader's deletion on an application thread);
// negative ones leave at once.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <korvodds/typesupport.h>
#include <korvodds/xcdr_key.h>

#include "rtps_reader.h"
#include "plan_once.h"
#include "dcps_log.h"
#include "pthread_guard.h"
#include "endpoint.h"
#include "listener.h"
#include "rtps_participant.h"
#include "rtps_param.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "topic_description.h"
#include "rtps_publisher.h"

namespace {

constexpr uint16_t kPidKeyHash = 0x0070;
constexpr uint16_t kPidEndpointGuid = 0x005A;
constexpr uint32_t kParticipantMessageReader = 0x000200C7;
constexpr uint32_t kParticipantMessageSecureReader = 0xFF0200C7;
// DATA's data flag (a reassembled DATA_FRAG takes DATA's layout).
constexpr uint8_t kDataPresent = 0x4;

// The writer GUID of a received record, byte by byte, for the log lines.
struct WriterGuid {
  uint8_t b[16];
  explicit WriterGuid(const Data *record) {
    std::memcpy(b, record->source_prefix, 12);
    for (int i = 0; i < 4; ++i) b[12 + i] = uint8_t(record->writer_id >> (24 - 8 * i));
  }
};
#define GUID_FMT "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x"
#define GUID_ARGS(g)                                                                                             \
  (g).b[0], (g).b[1], (g).b[2], (g).b[3], (g).b[4], (g).b[5], (g).b[6], (g).b[7], (g).b[8], (g).b[9], (g).b[10], \
      (g).b[11], (g).b[12], (g).b[13], (g).b[14], (g).b[15]

const char *topic_of(RtpsReader *reader) {
  return reader->topic != nullptr ? TopicDescription_name_of(reader->topic) : "";
}

bool enabled(RtpsReader *reader) {
  return std::atomic_ref<uint8_t>(reader->enabled).load() != 0;
}

bool reliable(RtpsReader *reader) {
  return reader->qos.reliability.kind == dds_RELIABLE_RELIABILITY_QOS;
}

korvo_event *protocol_engine(RtpsReader *reader) {
  return reader->participant->event_engine;
}

DataWriterProxy *proxy_of(const Data *record) {
  EntityRef *ref = record->sample.writer_proxy;
  return ref != nullptr ? static_cast<DataWriterProxy *>(ref->object) : nullptr;
}

// The writer GUID of a proxy (its info's GUID) in the log's byte order.
struct ProxyGuid {
  uint8_t b[16];
  explicit ProxyGuid(const DataWriterProxy *proxy) { std::memcpy(b, proxy->info->guid, 16); }
};

uint64_t duration_ns(const dds_Duration_t &d) {
  return uint64_t(d.sec < 0 ? 0 : d.sec) * 1000000000ULL + d.nanosec;
}

void touch(DataWriterProxy *proxy, rtps_Time when) {
  DataWriterProxy_heard(proxy, when);
}

// ---- Ticks at the end of the drain round ---------------------------------------------

void cancel_nextick(korvo_event_node *node) {
  korvo::dcps::release_entity(reinterpret_cast<void *>(uintptr_t(node->word1)));
}

void nextick_deferred_ack(korvo_event *, uint64_t word, uint64_t, uint64_t);
int32_t missing_set(DataWriterProxy *proxy, rtps_SequenceNumber *base, uint32_t *bitmap);
void set_readerSNState(Data *record, rtps_SequenceNumber base, int32_t num_bits, const uint32_t *bitmap);
int send_nack(RtpsReader *reader, DataWriterProxy *proxy, Data *record);
int answer(RtpsReader *reader, DataWriterProxy *proxy, bool defer_nack);

// `*handle` is non-zero from the moment one thread claims the queueing until
// the handler starts; the handler clears it before it looks at what is
// pending, so whatever is added after that queues a new round instead of
// waiting for one that already looked.
}  // namespace

void DataReader_queue_tick(RtpsReader *reader, korvo_event_nextick_handle *handle, korvo_event_nextick_fn fn) {
  std::atomic_ref<korvo_event_nextick_handle> tick(*handle);
  korvo_event_nextick_handle idle = 0;
  if (!tick.compare_exchange_strong(idle, 1)) return;
  if (korvo::dcps::acquire_entity(reader) == nullptr) {
    tick.store(0);
    return;
  }
  if (korvo_event_add_nextick(protocol_engine(reader), fn, uint64_t(reinterpret_cast<uintptr_t>(reader)), 0, 0,
                              cancel_nextick) == 0)
    tick.store(0);
}

bool DataReader_take_tick(korvo_event_nextick_handle *handle) {
  return std::atomic_ref<korvo_event_nextick_handle>(*handle).exchange(0) != 0;
}

namespace {

ssize_t deliver(RtpsReader *reader, DataWriterProxy *proxy, Data *record) {
  Data *records[1] = {record};
  return rtps_deliver_from_reader(&reader->io, proxy->participant_proxy, records, 1);
}

void nextick_deferred_ack(korvo_event *, uint64_t word, uint64_t, uint64_t) {
  auto *reader = reinterpret_cast<RtpsReader *>(uintptr_t(word));
  if (DataReader_take_tick(&reader->deferred_ack_tick) && enabled(reader)) {
    struct Pending {
      DataWriterProxy *proxy;
      Data *record;
    };
    // One acknowledgement per matched writer at most; the list is bounded by
    // the matched writers, which the reader already holds.
    Pending *pending = nullptr;
    size_t count = 0;
    {
      korvo::MutexGuard guard(&reader->deferred_ack_mutex);
      const size_t size = reader->deferred_ack_count;
      if (size > 0) {
        pending = static_cast<Pending *>(__builtin_alloca(size * sizeof(Pending)));
        for (size_t i = 0; i < size; ++i) {
          const DeferredAck entry = reader->deferred_acks[i];
          entry.proxy->deferred_slot = 0;
          // A later ACKNACK (a NACK) went out meanwhile: this one is stale.
          if (int32_t(entry.record->acknack.count - entry.proxy->count_acknack) < 0) {
            Data_free(entry.record);
            EntityRef_release(&entry.proxy->ref);
            continue;
          }
          pending[count++] = Pending{entry.proxy, entry.record};
        }
        reader->deferred_ack_count = 0;
      }
    }
    for (size_t i = 0; i < count; ++i) {
      DataWriterProxy *proxy = pending[i].proxy;
      Data *record = pending[i].record;
      if (record->acknack.num_bits != 0) {
        // A NACK held back for the round: it asks for what is still missing
        // now, under the count it was built with.
        rtps_SequenceNumber base = 0;
        uint32_t bitmap[REORDER_BITMAP_WORDS] = {};
        const int32_t num_bits = missing_set(proxy, &base, bitmap);
        set_readerSNState(record, base, num_bits, bitmap);
        if (num_bits != 0) {
          (void)send_nack(reader, proxy, record);
          Data_free(record);
          EntityRef_release(&proxy->ref);
          continue;
        }
      }
      const ProxyGuid g(proxy);
      DOMAIN_LOG(GLOG_LEVEL_DEBUG,
                 "DataReader [%05x:%s]: Send ACKNACK(ACK ): writerGUID: " GUID_FMT ", count: %u, base: %lu",
                 reader->entity_id, topic_of(reader), GUID_ARGS(g), record->acknack.count,
                 (unsigned long)record->acknack.bitmap_base);
      if (deliver(reader, proxy, record) < 0) {
        DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader [%05x:%s]: Cannot send data to " GUID_FMT, reader->entity_id,
                   topic_of(reader), GUID_ARGS(g));
      }
      Data_free(record);
      EntityRef_release(&proxy->ref);
    }
  }
  korvo::dcps::release_entity(reader);
}

// ---- Delivery into the cache ---------------------------------------------------------

// The payload of a protected writer is decrypted before anything reads it
// (the key hash may come from it). The encapsulation header travels plain;
// the rest is the plug-in's. The plain form is never longer than the
// protected one, so the new buffer has the record's size and the plug-in's
// answer is held to it. False: the record must be dropped.
bool decrypt_data(RtpsReader *reader, DataWriterProxy *proxy, Data *record) {
  if (proxy == nullptr || proxy->crypto_handle == 0) return true;
  void *handle = reader->participant->rtps.security_handle;
  SECURITY_PLUGIN_API *api = security_plugin();
  if (api == nullptr) return false;
  const uint64_t reader_handle = api->get_datareader_handle(handle, &reader->io);
  if (reader_handle == 0 || !api->is_remote_datawriter_payload_protected(handle, proxy->crypto_handle)) return true;
  const uint64_t size = Data_get_serialized_size(record);
  const auto *secured = static_cast<const uint8_t *>(Data_get_serialized_data(record));
  if (secured == nullptr || size == 0) return true;  // a key-only record carries no payload
  DataStreamRef *plain = size >= 4 && size <= UINT32_MAX ? DataStreamRef_create_dirty(size, nullptr, nullptr) : nullptr;
  if (plain == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Failed to decrypt a payload");
    return false;
  }
  auto *out = static_cast<uint8_t *>(DataStreamRef_get_object(plain));
  std::memcpy(out, secured, 4);
  const auto room = static_cast<uint32_t>(size - 4);
  uint32_t length = room;
  if (!api->decrypt_serialized_payload(handle, proxy->crypto_handle, reader_handle, secured + 4, room, nullptr, out + 4,
                                       &length) ||
      length > room) {
    DataStreamRef_release(plain);
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Failed to decrypt a payload");
    return false;
  }
  DataStreamRef *held = record->sample.serialized;
  Data_set_serialized_data(record, plain, uint64_t(length) + 4);
  DataStreamRef_release(held);
  record->sample.payload_is_serialized = 1;
  return true;
}

// The key hash of a keyed reader's record: from the inline QoS, else from
// the payload. False when neither gives one.
bool resolve_key_hash(RtpsReader *reader, Data *record) {
  rtps_KeyHash key;
  if (record->sample.inline_qos_length != 0 &&
      rtps_Parameter_load2(record, true, kPidKeyHash, Entity_is_builtin(reader->entity_id) ? 1 : 0, key)) {
    std::memcpy(record->sample.key_hash, key, sizeof key);
    return true;
  }
  if (Entity_is_builtin(reader->entity_id)) {
    // The endpoint GUID in the payload's parameter list; the participant
    // messages carry the writer's prefix first in their payload instead.
    if (rtps_Parameter_load(record, false, kPidEndpointGuid, key)) {
      std::memcpy(record->sample.key_hash, key, sizeof key);
      return true;
    }
    if (reader->entity_id != kParticipantMessageReader && reader->entity_id != kParticipantMessageSecureReader) {
      return false;
    }
    const auto *payload = static_cast<const uint8_t *>(Data_get_serialized_data(record));
    if (payload == nullptr || Data_get_serialized_size(record) < 4 + 12) return false;
    std::memcpy(record->sample.key_hash, payload + 4, 12);
    return true;
  }
  // Without an inline key hash (RTPS makes it optional) the key comes from
  // the payload: the serialized key of a key-only record, else the sample.
  const bool key_only = Data_is_key_only(record);
  if (!key_only && (record->flags & kDataPresent) == 0) return false;
  dds_TypeSupport *type = TopicDescription_type_support(reader->topic);
  void *payload = Data_get_serialized_data(record);
  const uint64_t size = Data_get_serialized_size(record);
  if (type == nullptr || payload == nullptr || size == 0 || size > UINT32_MAX) return false;
  const bool digest = reader->participant->rtps.security_handle != nullptr;
  if (key_only) {
    return type->meta != nullptr &&
           xcdr_keyhash_of_key(type->meta, payload, uint32_t(size), digest, record->sample.key_hash) == 0;
  }
  if (type->ops.extract_key == nullptr && type->meta != nullptr && type->dynamic == 0) {
    // Keys at fixed places in the payload (numbers that only plain values
    // precede): read where they lie. Other vendors leave the optional key
    // hash out of their samples, so every sample of theirs comes here.
    uint8_t fixed[XCDR_KEYHASH_LENGTH];
    if (const int32_t n =
            xcdr_plan_keyholder_of_payload(DataReader_plan(reader, type->meta), payload, uint32_t(size), fixed);
        n >= 0)
      return xcdr_keyhash_of_keyholder(fixed, uint64_t(n), digest, record->sample.key_hash) == 0;
  }
  if (type->ops.extract_key == nullptr && type->meta != nullptr) {
    // The key holder straight from the payload: no sample is decoded.
    uint8_t holder[512];
    const int64_t n = xcdr_extract_keyholder(type->meta, holder, sizeof holder, payload, uint32_t(size));
    if (n >= 0) {
      return xcdr_keyhash_of_keyholder(holder, uint64_t(n), digest || !xcdr_keyholder_fits_keyhash(type->meta),
                                       record->sample.key_hash) == 0;
    }
    if (n != -3) return false;
  }
  // A type with an extractor of its own, or a key holder too large for the
  // stack: decode the sample and ask the type support.
  void *sample = dds_TypeSupport_deserialize(type, payload, uint32_t(size));
  if (sample == nullptr) return false;
  int32_t rc = 0;
  if (type->ops.extract_key != nullptr) {
    type->ops.extract_key(type->ops.context, sample, record->sample.key_hash, digest ? 1 : 0);
  } else {
    rc = xcdr_get_keyhash(type->meta, sample, digest, record->sample.key_hash);
  }
  dds_TypeSupport_free(type, sample);
  return rc == 0;
}

// A built-in reader whose records discovery takes (its handler is not the
// cache's): the reorder buffer gives it reliability and order, the handler
// gets each record once, in sequence, instead of the cache. Discovery hands
// the application's copy to the cache itself, so that a full cache never
// withholds an acknowledgement of what discovery has.
bool discovery_consumes(const RtpsReader *reader) {
  return reader->process != nullptr && reader->process != DataReader_process;
}

// What became of one record out of the reorder buffer.
enum class Collected {
  kConsumed,   // discovery took it (and gave the cache its copy)
  kDelivered,  // the cache kept or handled it, or it was dropped for good
  kNoRoom,     // the cache refused it for now; the writer must send it again
};

// One record out of the reorder buffer. A record that cannot be decrypted or
// keyed is dropped for good: sent again it would fail again, so it is
// acknowledged like a delivered one.
Collected collect_from_reorder(RtpsReader *reader, Data *record) {
  std::atomic_ref<uint64_t>(reader->received_sample_count).fetch_add(1);
  std::atomic_ref<uint64_t>(reader->received_sample_bytes).fetch_add(Data_get_serialized_size(record));
  if (discovery_consumes(reader)) {
    (void)reader->process(reader, record);
    return Collected::kConsumed;
  }
  if (reader->participant->rtps.security_handle != nullptr && !decrypt_data(reader, proxy_of(record), record)) {
    Data_free(record);
    DataReader_on_sample_lost(reader, 1);
    return Collected::kDelivered;
  }
  if (rhc_is_keyed_kind(reader->entity_id) && !resolve_key_hash(reader, record)) {
    // Neither an inline key hash nor a payload it can be read from: sent
    // again it would fail again, so it is lost, and said so.
    const WriterGuid g(record);
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader DataReader(WITH-KEY) received data without a readable key: " GUID_FMT,
               GUID_ARGS(g));
    Data_free(record);
    DataReader_on_sample_lost(reader, 1);
    return Collected::kDelivered;
  }
  if (reader->on_data != nullptr) reader->on_data(reader, Data_acquire(record));
  return reader->upcalls->offer(reader, record) == RTPS_READER_OFFER_NO_ROOM ? Collected::kNoRoom
                                                                             : Collected::kDelivered;
}

// The read lock on a proxy's window for one scope.
class WindowLock {
 public:
  explicit WindowLock(DataWriterProxy *proxy) : guard_(&proxy->lock) {}

 private:
  korvo::ReadGuard guard_;
};

// The samples one take moved out of a window, delivered once the window's
// lock is released: delivery reaches the cache and the built-in readers'
// hooks, which may delete proxies (taking their locks for writing).
//
// A reliable reader acknowledges only what it kept: when the cache refuses a
// sample for room, the window goes back to that sample (the next ACKNACK's
// base names it, so the writer keeps it and sends it again) and the samples
// after it in this take return to the window undelivered, to follow it in
// order. A best-effort reader's refused sample is simply lost.
class Delivery {
 public:
  explicit Delivery(RtpsReader *reader) : reader_(reader) {}
  Delivery(const Delivery &) = delete;
  Delivery &operator=(const Delivery &) = delete;
  ~Delivery() {
    bool notify = false;
    // Read before delivery: a delivered record may be gone.
    const rtps_SequenceNumber last = count_ > 0 ? records_[count_ - 1]->sample.sequence_number : 0;
    for (int32_t i = 0; i < count_; ++i) {
      const rtps_SequenceNumber sn = records_[i]->sample.sequence_number;
      const Collected collected = collect_from_reorder(reader_, records_[i]);
      if (collected == Collected::kNoRoom && proxy_ != nullptr && reliable(reader_)) {
        withhold(sn, last, i + 1);
        break;
      }
      notify |= collected != Collected::kConsumed;
    }
    if (notify) reader_->upcalls->samples_delivered(reader_);
  }
  // Under the window's lock.
  void take(DataWriterProxy *proxy) {
    proxy_ = proxy;
    reorder_buffer_take(&proxy->reorder_buffer, gather, this);
  }

 private:
  static bool gather(void *context, Data *record) {
    auto *self = static_cast<Delivery *>(context);
    self->records_[self->count_++] = record;
    return true;
  }
  // Sequence number `sn` goes back to its writer; records_[next ..] go back
  // to the window.
  void withhold(rtps_SequenceNumber sn, rtps_SequenceNumber last, int32_t next) {
    {
      WindowLock window(proxy_);
      (void)reorder_buffer_rewind(&proxy_->reorder_buffer, sn, records_ + next, count_ - next);
    }
    // The writer sent everything up to `last`: the ACKNACK may ask for it
    // before a heartbeat announces it.
    {
      korvo::WriteGuard guard(&proxy_->lock);
      proxy_->seq_last = std::max<int64_t>(proxy_->seq_last, last);
    }
    const ProxyGuid g(proxy_);
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataReader [%05x:%s]: No room for seq %lu of " GUID_FMT ": not acknowledged",
               reader_->entity_id, topic_of(reader_), (unsigned long)sn, GUID_ARGS(g));
  }
  RtpsReader *reader_;
  DataWriterProxy *proxy_ = nullptr;  // held by the caller for the scope
  int32_t count_ = 0;
  Data *records_[REORDER_WINDOW];  // a take hands over at most one window
};

// A record of a writer the reader has not matched.
void unknown_writer(RtpsReader *reader, const Data *record) {
  const WriterGuid g(record);
  // A built-in reader would announce this participant to an unknown peer so
  // that discovery completes; that announcement is discovery's.
  DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataReader [%05x:%s]: Cannot find DataWriterProxy: " GUID_FMT, reader->entity_id,
             topic_of(reader), GUID_ARGS(g));
}

// A sample of the writer's data-sharing pool names its slot and length; both
// come from the peer and are checked against the pool before anything reads
// the slot. The pool's first word is its slot size; slots follow 8 bytes in.
bool shared_payload_fits(const DataWriterProxy *proxy, const Data *record) {
  if (record->sample.shared_slot <= 0) return true;
  const DataSharingSegment &segment = proxy->info->data_sharing;
  // Handed over inside the process, the record holds the slot itself; from
  // another process it holds nothing unless the pool is mapped here.
  if (segment.base == nullptr) return record->sample.serialized != nullptr;
  const uint64_t segment_size = segment.shm.size;
  if (segment_size < 8) return false;
  uint32_t slot_size;
  std::memcpy(&slot_size, segment.base, sizeof slot_size);
  if (slot_size == 0) return false;
  const uint64_t slots = (segment_size - 8) / slot_size;
  if (uint64_t(record->sample.shared_slot) >= slots) return false;
  return Data_get_payload_size(record) <= slot_size;
}

}  // namespace

// ---- Received records ------------------------------------------------------------------

int DataReader_process(RtpsReader *reader, Data *record) {
  DataWriterProxy *proxy = proxy_of(record);
  if (proxy == nullptr) {
    unknown_writer(reader, record);
    Data_free(record);
    return -1;
  }
  if (!shared_payload_fits(proxy, record)) {
    const WriterGuid g(record);
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader [%05x:%s]: Invalid shared payload from " GUID_FMT, reader->entity_id,
               topic_of(reader), GUID_ARGS(g));
    Data_free(record);
    return -1;
  }
  // Lifespan: the largest expiry when infinite or when it would overflow.
  const uint64_t d = std::atomic_ref<uint64_t>(proxy->lifespan).load(std::memory_order_relaxed);
  record->sample.lifespan_expiration =
      d >= UINT64_MAX - record->source_timestamp ? UINT64_MAX : record->source_timestamp + d;
  touch(proxy, record->timestamp);
  proxy->received_bytes += int64_t(Data_get_payload_size(record));
  proxy->received_samples += 1;
  Delivery delivery(reader);
  WindowLock window(proxy);
  if (!reorder_buffer_push(&proxy->reorder_buffer, record)) {
    Data_free(record);
    return -1;
  }
  delivery.take(proxy);
  return 0;
}

int64_t DataReader_acknowledged_base(DataWriterProxy *proxy) {
  WindowLock window(proxy);
  return proxy->reorder_buffer.base;
}

// The SPDP and stateless-message readers get their handlers from discovery;
// until one is installed their records are dropped.
static int run_process(RtpsReader *reader, Data *record) {
  if (reader->process == nullptr) {
    Data_free(record);
    return -1;
  }
  // A reliable built-in reader of discovery takes the records of a matched
  // writer through the reorder buffer like any reliable reader: handed over
  // straight, none was ever acknowledged, the writer repeated its whole
  // history at every heartbeat, and a repeated old announcement undid a
  // later disposal.
  if (discovery_consumes(reader) && reliable(reader) && proxy_of(record) != nullptr)
    return DataReader_process(reader, record);
  return reader->process(reader, record);
}

const xcdr_plan *DataReader_plan(RtpsReader *reader, const cdr_meta *meta) {
  return plan_made_once(std::atomic_ref<xcdr_plan *>(reader->plan), meta);
}

void DataReader_on_data(RtpsReader *reader, Data *record) {
  const WriterGuid g(record);
  DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataReader [%05x:%s]: Recv DATA from " GUID_FMT " seq: %lu", reader->entity_id,
             topic_of(reader), GUID_ARGS(g), (unsigned long)record->sample.sequence_number);
  (void)run_process(reader, record);
}

void DataReader_on_data_frag(RtpsReader *reader, Data *record) {
  const WriterGuid g(record);
  DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataReader [%05x:%s]: Recv DATA_FRAG from " GUID_FMT " seq: %lu.%u", reader->entity_id,
             topic_of(reader), GUID_ARGS(g), (unsigned long)record->sample.sequence_number,
             record->sample.fragment_starting_num);
  (void)run_process(reader, record);
}

void DataReader_on_gap(RtpsReader *reader, Data *record) {
  const WriterGuid g(record);
  DOMAIN_LOG(GLOG_LEVEL_DEBUG,
             "DataReader [%05x:%s]: on_gap: writerGUID: " GUID_FMT
             ", readerId: %04x, start: %lu, base: %lu, bitmap[0]: %04x, bitmap[1]: %04x",
             reader->entity_id, topic_of(reader), GUID_ARGS(g), record->reader_id, (unsigned long)record->gap.gap_start,
             (unsigned long)record->gap.bitmap_base, record->gap.bitmap[0], record->gap.bitmap[1]);
  DOMAIN_LOG(GLOG_LEVEL_INFO, "DataReader Recv gap\t%04x from " GUID_FMT, reader->entity_id, GUID_ARGS(g));
  DataWriterProxy *proxy = DataReader_get_datawriter_proxy(reader, record->source_prefix, record->writer_id);
  if (proxy == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataReader Cannot find DataWriterProxy: " GUID_FMT, GUID_ARGS(g));
    Data_free(record);
    return;
  }
  {
    Delivery delivery(reader);
    WindowLock window(proxy);
    reorder_buffer_gap(&proxy->reorder_buffer, record);
    delivery.take(proxy);
  }
  EntityRef_release(&proxy->ref);
  Data_free(record);
}

void DataReader_mark_received(RtpsReader *reader, DataWriterProxy *proxy, int64_t last) {
  if (reader == nullptr || proxy == nullptr || last < 1) return;
  // A GAP from the start up to `last`: the positions become irrelevant, also
  // beyond the window, and the base moves past them.
  Data *gap = Data_alloc();
  if (gap == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory: cannot allocate data");
    return;
  }
  gap->kind = RTPS_KIND_GAP;
  gap->gap.gap_start = 1;
  gap->gap.bitmap_base = last + 1;
  gap->gap.num_bits = 0;
  {
    korvo::WriteGuard guard(&proxy->lock);
    proxy->seq_first = std::max<int64_t>(proxy->seq_first, 1);
    proxy->seq_last = std::max(proxy->seq_last, last);
  }
  {
    Delivery delivery(reader);
    WindowLock window(proxy);
    reorder_buffer_gap(&proxy->reorder_buffer, gap);
    delivery.take(proxy);
  }
  Data_free(gap);
}

void DataReader_on_heartbeat(RtpsReader *reader, Data *record) {
  const WriterGuid g(record);
  const DataHeartbeat &hb = record->heartbeat;
  DOMAIN_LOG(GLOG_LEVEL_DEBUG,
             "DataReader [%05x:%s]: Recv HEARTBEAT(%lu,%lu): writerGUID: " GUID_FMT ", count: %u, final: %s",
             reader->entity_id, topic_of(reader), (unsigned long)hb.first_sn, (unsigned long)hb.last_sn, GUID_ARGS(g),
             hb.count, hb.final ? "true" : "false");
  DataWriterProxy *proxy = DataReader_get_datawriter_proxy(reader, record->source_prefix, record->writer_id);
  if (proxy == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataReader Cannot find DataWriterProxy: %04x", record->writer_id);
    Data_free(record);
    return;
  }
  touch(proxy, record->timestamp);
  bool answer_now = false;
  if (!reliable(reader)) {
    DOMAIN_LOG(GLOG_LEVEL_INFO, "DataReader Non reliable DataReader received heartbeat message, drop it");
  } else {
    korvo::WriteGuard guard(&proxy->lock);
    // A wrapped count still counts as newer: signed 32-bit difference.
    if (int32_t(hb.count - proxy->count_heartbeat) <= 0) {
      guard.unlock();
      DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "DataReader Duplicated Heartbeat message: %d from " GUID_FMT, int32_t(hb.count),
                 GUID_ARGS(g));
    } else {
      // Stored atomically: diagnostics and tests read it without the lock.
      std::atomic_ref<uint32_t>(proxy->count_heartbeat).store(hb.count, std::memory_order_relaxed);
      proxy->seq_first = hb.first_sn;
      // Only forward: a sample the cache refused may have been handed over
      // ahead of this heartbeat (inside the process, on the writing thread),
      // and the reader must go on asking for it.
      proxy->seq_last = std::max<int64_t>(proxy->seq_last, hb.last_sn);
      guard.unlock();
      Delivery delivery(reader);
      WindowLock window(proxy);
      reorder_buffer_update_heartbeat(&proxy->reorder_buffer, hb.first_sn, hb.last_sn, hb.final != 0);
      delivery.take(proxy);
      answer_now = hb.final == 0 || proxy->reorder_buffer.numBits != 0;
    }
  }
  // The answer leaves at the end of the drain round, with the missing set
  // read again then: a writer announces what it has written, and the DATA
  // behind this HEARTBEAT in the same datagram, or in the datagrams the
  // receive thread queued with it, is in by then. Asking at once would make
  // the writer send all of it a second time.
  if (answer_now && enabled(reader)) (void)answer(reader, proxy, true);
  EntityRef_release(&proxy->ref);
  Data_free(record);
}

void DataReader_on_heartbeat_frag(RtpsReader *reader, Data *record) {
  const WriterGuid g(record);
  const DataHeartbeatFrag &hb = record->heartbeat_frag;
  DOMAIN_LOG(
      GLOG_LEVEL_DEBUG, "DataReader [%05x:%s]: Recv HEARTBEAT_FRAG(%lu.1-%u): writerGUID: " GUID_FMT ", count: %u",
      reader->entity_id, topic_of(reader), (unsigned long)hb.writer_sn, hb.last_fragment_num, GUID_ARGS(g), hb.count);
  DataWriterProxy *proxy = DataReader_get_datawriter_proxy(reader, record->source_prefix, record->writer_id);
  if (proxy == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataReader Cannot find DataWriterProxy: %04x", record->writer_id);
    Data_free(record);
    return;
  }
  touch(proxy, record->timestamp);
  korvo::WriteGuard guard(&proxy->lock);
  const bool fresh = int32_t(hb.count - proxy->count_heartbeat_frag) > 0;
  if (fresh) proxy->count_heartbeat_frag = hb.count;
  guard.unlock();
  if (!fresh) {
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "DataReader Dropping duplicated HEARTBEAT_FRAG message: %d from " GUID_FMT,
               int32_t(hb.count), GUID_ARGS(g));
  } else {
    uint32_t base = 0;
    uint32_t bitmap[REORDER_BITMAP_WORDS] = {};
    uint32_t k;
    {
      WindowLock window(proxy);
      k = reorder_buffer_bitmap_frag(&proxy->reorder_buffer, hb.writer_sn, hb.last_fragment_num, &base, bitmap);
    }
    if (k > 0) (void)DataReader_send_nack_frag(reader, proxy, hb.writer_sn, base, k, bitmap);
  }
  EntityRef_release(&proxy->ref);
  Data_free(record);
}

// ---- Acknowledgements ------------------------------------------------------------------

namespace {

Data *new_answer(RtpsReader *reader, DataWriterProxy *proxy, uint16_t kind) {
  Data *record = Data_alloc();
  if (record == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory: cannot allocate data");
    return nullptr;
  }
  record->kind = kind;
  record->writer_id = proxy->entity_id;
  record->reader_id = reader->entity_id;
  std::memcpy(record->source_prefix, proxy->participant_proxy->guid_prefix, 12);
  std::memcpy(record->destination_prefix, reader->participant->rtps.guid_prefix, 12);
  return record;
}

// Under deferred_ack_mutex: room for one more pending acknowledgement.
bool grow_deferred_acks(RtpsReader *reader) {
  const uint32_t capacity = reader->deferred_ack_capacity == 0 ? 4 : reader->deferred_ack_capacity * 2;
  if (capacity <= reader->deferred_ack_capacity) return false;
  auto *grown = static_cast<DeferredAck *>(std::realloc(reader->deferred_acks, capacity * sizeof(DeferredAck)));
  if (grown == nullptr) return false;
  reader->deferred_acks = grown;
  reader->deferred_ack_capacity = capacity;
  return true;
}

// Queue a positive acknowledgement for the end of the drain round, replacing
// one already pending for the same writer. 0 queued, 1 failed.
int defer_ack(RtpsReader *reader, DataWriterProxy *proxy, Data *record) {
  {
    korvo::MutexGuard guard(&reader->deferred_ack_mutex);
    if (proxy->deferred_slot != 0) {
      DeferredAck &entry = reader->deferred_acks[proxy->deferred_slot - 1];
      Data_free(entry.record);
      entry.record = record;
    } else {
      if (reader->deferred_ack_count == reader->deferred_ack_capacity && !grow_deferred_acks(reader)) {
        Data_free(record);
        return 1;
      }
      if (EntityRef_acquire(&proxy->ref) == nullptr) {
        Data_free(record);
        return 1;
      }
      reader->deferred_acks[reader->deferred_ack_count++] = DeferredAck{proxy, record};
      proxy->deferred_slot = reader->deferred_ack_count;
    }
  }
  DataReader_queue_tick(reader, &reader->deferred_ack_tick, nextick_deferred_ack);
  return 0;
}

// The set to ask for: what the reorder buffer misses, never beyond the
// writer's announced last sequence number. Answers numBits.
int32_t missing_set(DataWriterProxy *proxy, rtps_SequenceNumber *base, uint32_t *bitmap) {
  int32_t num_bits;
  {
    WindowLock window(proxy);
    num_bits = reorder_buffer_bitmap(&proxy->reorder_buffer, base, bitmap);
  }
  const int64_t last = std::atomic_ref<int64_t>(proxy->seq_last).load();
  const int64_t room = last >= *base ? last - *base + 1 : 0;
  if (num_bits > room) {
    num_bits = int32_t(room);
    const uint32_t words = uint32_t(num_bits + 31) / 32;
    for (uint32_t w = words; w < REORDER_BITMAP_WORDS; ++w) bitmap[w] = 0;
    if (num_bits % 32 != 0) bitmap[words - 1] &= ~(0xFFFFFFFFu >> (num_bits % 32));
  }
  return num_bits;
}

void set_readerSNState(Data *record, rtps_SequenceNumber base, int32_t num_bits, const uint32_t *bitmap) {
  record->acknack.final = num_bits == 0 ? 1 : 0;
  record->acknack.bitmap_base = base;
  record->acknack.num_bits = uint32_t(num_bits);
  std::memset(record->acknack.bitmap, 0, sizeof record->acknack.bitmap);
  std::memcpy(record->acknack.bitmap, bitmap, sizeof(uint32_t) * ((uint32_t(num_bits) + 31) / 32));
}

// Send a NACK record: first every fragmented sample in the window up to the
// writer's announced last sequence number asks for its missing fragments
// (each set read under the window's lock and sent after it: sending takes
// the lock for writing), then the ACKNACK. A sample past the announced last
// may still be on its way, as missing_set holds for whole samples: its
// fragments asked for now came twice. 0 sent, 1 failed; the record stays
// the caller's.
int send_nack(RtpsReader *reader, DataWriterProxy *proxy, Data *record) {
  const rtps_SequenceNumber base = record->acknack.bitmap_base;
  const int64_t last = std::atomic_ref<int64_t>(proxy->seq_last).load();
  for (int32_t p = 0; p < REORDER_WINDOW; ++p) {
    uint32_t fragment_base = 0;
    uint32_t fragments[REORDER_BITMAP_WORDS] = {};
    uint32_t k = 0;
    {
      WindowLock window(proxy);
      p = reorder_buffer_next_frag(&proxy->reorder_buffer, p);
      if (p >= 0 && base + p > last) p = -1;
      if (p >= 0) k = reorder_buffer_bitmap_frag(&proxy->reorder_buffer, base + p, 0, &fragment_base, fragments);
    }
    if (p < 0) break;
    if (k > 0) (void)DataReader_send_nack_frag(reader, proxy, base + p, fragment_base, k, fragments);
  }
  const ProxyGuid g(proxy);
  DOMAIN_LOG(GLOG_LEVEL_DEBUG,
             "DataReader [%05x:%s]: Send ACKNACK(%s): writerGUID: " GUID_FMT
             ", count: %u, base: %lu, numBits: %u, bitmap: %04u %04u",
             reader->entity_id, topic_of(reader), "NACK", GUID_ARGS(g), record->acknack.count, (unsigned long)base,
             record->acknack.num_bits, record->acknack.bitmap[0], record->acknack.bitmap[1]);
  if (deliver(reader, proxy, record) < 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader [%05x:%s]: Cannot send ACKNACK to " GUID_FMT, reader->entity_id,
               topic_of(reader), GUID_ARGS(g));
    return 1;
  }
  return 0;
}

// Build the ACKNACK (a new count) and send it: a positive one always waits
// for the end of the drain round; a NACK too when `defer_nack` is set.
int answer(RtpsReader *reader, DataWriterProxy *proxy, bool defer_nack) {
  if (reader == nullptr || proxy == nullptr || !enabled(reader) || !reliable(reader)) return 0;
  rtps_SequenceNumber base = 0;
  uint32_t bitmap[REORDER_BITMAP_WORDS] = {};
  const int32_t num_bits = missing_set(proxy, &base, bitmap);
  Data *record = new_answer(reader, proxy, RTPS_KIND_ACKNACK);
  if (record == nullptr) return 1;
  proxy->count_acknack += 1;
  record->acknack.count = proxy->count_acknack;
  set_readerSNState(record, base, num_bits, bitmap);
  if (num_bits == 0 || defer_nack) return defer_ack(reader, proxy, record);
  const int result = send_nack(reader, proxy, record);
  Data_free(record);
  return result;
}

}  // namespace

int DataReader_send_acknack(RtpsReader *reader, DataWriterProxy *proxy) {
  return answer(reader, proxy, false);
}

namespace {

// The cache made room: every matched writer whose window misses something
// (a refused sample among it) is asked for it now. The proxies are gathered
// under the list's mutex and answered after it (answering takes their locks).
void nextick_room_ack(korvo_event *, uint64_t word, uint64_t, uint64_t) {
  auto *reader = reinterpret_cast<RtpsReader *>(uintptr_t(word));
  if (DataReader_take_tick(&reader->room_ack_tick) && enabled(reader)) {
    DataWriterProxy **proxies = nullptr;
    size_t count = 0;
    {
      korvo::MutexGuard guard(&reader->proxy_mutex);
      size_t size = 0;
      for (pn_linkedlist_node *node = reader->proxies->head; node != nullptr; node = node->next) ++size;
      if (size > 0) {
        // Bounded by the matched writers, which the reader holds already.
        proxies = static_cast<DataWriterProxy **>(__builtin_alloca(size * sizeof(DataWriterProxy *)));
        for (pn_linkedlist_node *node = reader->proxies->head; node != nullptr; node = node->next) {
          auto *proxy = static_cast<DataWriterProxy *>(node->element);
          if (EntityRef_acquire(&proxy->ref) != nullptr) proxies[count++] = proxy;
        }
      }
    }
    for (size_t i = 0; i < count; ++i) {
      rtps_SequenceNumber base = 0;
      uint32_t bitmap[REORDER_BITMAP_WORDS] = {};
      if (missing_set(proxies[i], &base, bitmap) != 0) (void)answer(reader, proxies[i], false);
      EntityRef_release(&proxies[i]->ref);
    }
  }
  korvo::dcps::release_entity(reader);
}

}  // namespace

void DataReader_on_room(RtpsReader *reader) {
  if (reader == nullptr || !enabled(reader) || !reliable(reader) || discovery_consumes(reader)) return;
  DataReader_queue_tick(reader, &reader->room_ack_tick, nextick_room_ack);
}

namespace {

// How long a fragment asked for is not asked for again: the repair is on its
// way. A writer announces fragments every few it sends, and each
// announcement of a sample with holes asked for all of them again: one
// burst of losses at 1 MiB became the same repair sent a hundred times,
// which overran the socket again. Holes past those asked are asked at once.
constexpr int64_t kFragmentRepairGraceNs = 4000000;

// Clear from `bitmap` the fragments of `writer_sn` asked for within the
// grace and note what is asked now; false when nothing is left to ask.
// Called under the proxy's lock.
bool fresh_fragments(DataWriterProxy *proxy, int64_t writer_sn, uint32_t base, uint32_t num_bits, uint32_t *bitmap) {
  uint32_t highest = 0;
  for (uint32_t i = 0; i < num_bits; ++i)
    if ((bitmap[i / 32] & (0x80000000u >> (i % 32))) != 0) highest = base + i;
  if (highest == 0) return false;
  const int64_t now = static_cast<int64_t>(rtps_time());
  const bool again = proxy->nack_frag_sn != writer_sn || now - proxy->nack_frag_time >= kFragmentRepairGraceNs;
  if (again) {
    proxy->nack_frag_sn = writer_sn;
    proxy->nack_frag_upto = highest;
    proxy->nack_frag_time = now;
    return true;
  }
  bool left = false;
  for (uint32_t i = 0; i < num_bits; ++i) {
    const uint32_t bit = 0x80000000u >> (i % 32);
    if (base + i <= proxy->nack_frag_upto)
      bitmap[i / 32] &= ~bit;
    else if ((bitmap[i / 32] & bit) != 0)
      left = true;
  }
  proxy->nack_frag_upto = std::max(proxy->nack_frag_upto, highest);
  return left;
}

}  // namespace

int DataReader_send_nack_frag(RtpsReader *reader, DataWriterProxy *proxy, int64_t writer_sn, uint32_t bitmap_base,
                              uint32_t num_bits, const uint32_t *bitmap) {
  if (reader == nullptr || proxy == nullptr || !enabled(reader) || !reliable(reader)) return 0;
  if (num_bits > uint32_t(REORDER_WINDOW)) num_bits = REORDER_WINDOW;
  uint32_t wanted[REORDER_BITMAP_WORDS] = {};
  if (bitmap != nullptr) std::memcpy(wanted, bitmap, sizeof(uint32_t) * ((num_bits + 31) / 32));
  uint32_t count;
  {
    korvo::WriteGuard guard(&proxy->lock);
    if (!fresh_fragments(proxy, writer_sn, bitmap_base, num_bits, wanted)) return 0;
    count = ++proxy->count_nack_frag;
  }
  Data *record = new_answer(reader, proxy, RTPS_KIND_NACK_FRAG);
  if (record == nullptr) return 1;
  record->nack_frag.writer_sn = writer_sn;
  record->nack_frag.bitmap_base = bitmap_base;
  record->nack_frag.num_bits = num_bits;
  std::memcpy(record->nack_frag.bitmap, wanted, sizeof(uint32_t) * ((num_bits + 31) / 32));
  record->nack_frag.count = count;
  const ProxyGuid g(proxy);
  DOMAIN_LOG(GLOG_LEVEL_DEBUG,
             "DataReader [%05x:%s]: Send NACK_FRAG: writerGUID: " GUID_FMT
             ", count: %u, seq: %lu, base: %u, numBits: %u, bitmap: %04x %04x",
             reader->entity_id, topic_of(reader), GUID_ARGS(g), record->nack_frag.count, (unsigned long)writer_sn,
             bitmap_base, num_bits, record->nack_frag.bitmap[0], record->nack_frag.bitmap[1]);
  int result = 0;
  if (deliver(reader, proxy, record) < 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader [%05x:%s]: Cannot send NACK_FRAG to " GUID_FMT, reader->entity_id,
               topic_of(reader), GUID_ARGS(g));
    result = 1;
  }
  Data_free(record);
  return result;
}

void DataReader_drop_deferred_acks(RtpsReader *reader) {
  korvo::MutexGuard guard(&reader->deferred_ack_mutex);
  for (uint32_t i = 0; i < reader->deferred_ack_count; ++i) {
    const DeferredAck entry = reader->deferred_acks[i];
    entry.proxy->deferred_slot = 0;
    Data_free(entry.record);
    EntityRef_release(&entry.proxy->ref);
  }
  reader->deferred_ack_count = 0;
}

// ---- Statuses and the writer lease -------------------------------------------------------

void DataReader_on_sample_lost(void *context, uint64_t count) {
  auto *reader = static_cast<RtpsReader *>(context);
  if (reader == nullptr || count == 0) return;
  reader->upcalls->sample_lost(reader, count);
}

void DataReader_on_liveliness(RtpsReader *reader, DataWriterProxy *proxy) {
  const dds_LivelinessQosPolicy &liveliness = proxy->liveliness;
  const uint64_t lease = duration_ns(liveliness.lease_duration);
  // The participant's last-heard time is discovery's; every record of the
  // writer itself refreshes last_hb_time, which stands for both.
  const uint64_t last = uint64_t(std::atomic_ref<int64_t>(proxy->last_hb_time).load());
  const bool alive = std::atomic_ref<uint8_t>(proxy->is_alive).load() != 0;
  const WriterLeaseCheck check = liveliness_writer_lease(lease, rtps_time(), last, alive);
  if (check.lost) {
    DataWriterProxy_change_liveliness(proxy, reader, false, false);
  } else if (enabled(reader) && korvo::dcps::acquire_entity(reader) != nullptr) {
    if (EntityRef_acquire(&proxy->ref) != nullptr) {
      korvo_event_add2(protocol_engine(reader), PARTICIPANT_EVENT_READER_LIVELINESS, check.delay,
                       reinterpret_cast<uintptr_t>(reader), reinterpret_cast<uintptr_t>(proxy),
                       DomainParticipant_cancel_event);
    } else {
      korvo::dcps::release_entity(reader);
    }
  }
  EntityRef_release(&proxy->ref);
  korvo::dcps::release_entity(reader);
}
