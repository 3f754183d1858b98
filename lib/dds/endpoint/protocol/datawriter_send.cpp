// The writer's sending side: the outgoing submessage queue and its flush,
// the builders of DATA, DATA_FRAG, HEARTBEAT, HEARTBEAT_FRAG and GAP, the
// unicast or multicast choice over a snapshot of the matched readers, the
// drain that brings every reader up to date and the synchronous send of one
// fresh sample.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "config.h"
#include "rtps_writer.h"
#include "rtps_writer_internal.h"
#include "dcps_log.h"
#include "dispatch_internal.h"
#include "endpoint.h"
#include "event.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "rtps_publisher.h"
#include "rtps_io.h"
#include "rtps_reader.h"
#include "rtps_shm.h"
#include "topic_description.h"

namespace {

// Most entries one delivery accepts.
constexpr uint32_t DELIVERY_MAX = 1820;
// Positions one read of the history takes.
constexpr uint32_t READ_BATCH = 128;

const char *topic_name(RtpsWriter *writer) {
  return writer->topic != nullptr ? writer->topic->name(writer->topic) : "";
}

bool log_on(int level) {
  glog *log = korvo::rt::runtime_log();
  return log != nullptr && log->config.level <= level;
}

#define GUID_FMT "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x"
#define GUID_ARGS(p, e)                                                                                 \
  (p)[0], (p)[1], (p)[2], (p)[3], (p)[4], (p)[5], (p)[6], (p)[7], (p)[8], (p)[9], (p)[10], (p)[11],     \
      static_cast<uint8_t>((e) >> 24), static_cast<uint8_t>((e) >> 16), static_cast<uint8_t>((e) >> 8), \
      static_cast<uint8_t>(e)

const uint8_t ZERO_PREFIX[12] = {};

const uint8_t *proxy_prefix(const DataReaderProxy *proxy) {
  return proxy != nullptr && proxy->participant_proxy != nullptr ? proxy->participant_proxy->guid_prefix : ZERO_PREFIX;
}

// Take a count on a destination for as long as an entry names it: a remote
// participant may leave (lease expiry, disposal) between the queueing and
// the flush on another thread, and its record must stay readable until then.
// The callers hold a count themselves (through the reader proxy or the
// lookup that named the record), so a counted record is never at zero here;
// a record nobody counts (a stand-in made on the stack) is used as it is.
bool hold_destination(DomainParticipantProxy *destination) {
  if (destination == nullptr || std::atomic_ref<int32_t>(destination->ref.count).load() == 0) return false;
  return EntityRef_acquire(&destination->ref) != nullptr;
}

// Whether another thread is handing the queue to the delivery path now (see
// DataWriter_flush); read under submessage_lock.
bool flushed_elsewhere(const RtpsWriter *writer) {
  return writer->flushing && pthread_equal(writer->flusher, pthread_self()) == 0;
}

// Append one entry and flush when asked or when the queue is full.
void enqueue(RtpsWriter *writer, DomainParticipantProxy *destination, Data *data, bool flush) {
  const uint8_t held = hold_destination(destination) ? 1 : 0;
  korvo::rt::spin_lock(writer->submessage_lock);
  const uint32_t limit = std::min(writer->submessage_capacity, DELIVERY_MAX);
  // A full queue waits for the thread flushing it, or is flushed here.
  while (writer->submessage_count >= limit) {
    if (flushed_elsewhere(writer)) {
      korvo::rt::spin_unlock(writer->submessage_lock);
      sched_yield();
    } else {
      DataWriter_flush(writer);
    }
    korvo::rt::spin_lock(writer->submessage_lock);
  }
  writer->submessages[writer->submessage_count++] = {destination, data, held};
  // Read under the queue's lock: see the top of rtps_publisher.h.
  const bool reliable = DataWriter_is_reliable(writer) && writer->publisher != nullptr;
  const bool armed = !reliable || writer->publisher->heartbeat_armed.load(std::memory_order_relaxed);
  if (flush || writer->submessage_count >= limit) {
    DataWriter_flush(writer);
  } else {
    korvo::rt::spin_unlock(writer->submessage_lock);
  }
  // A reliable writer that sent or queued something may owe a flush or a
  // heartbeat: the publisher's periodic run looks after both.
  if (!armed) Publisher_want_heartbeat(writer->publisher, armed);
}

Data *new_record(RtpsWriter *writer, uint16_t kind, rtps_EntityId reader_id) {
  Data *data = Data_alloc();
  if (data == nullptr) return nullptr;
  std::memcpy(data->source_prefix, writer->participant->rtps.guid_prefix, sizeof data->source_prefix);
  data->writer_id = writer->entity_id;
  data->reader_id = reader_id;
  data->kind = kind;
  return data;
}

// Built-in writers address the reader of their own pair; user writers any
// reader of the destination.
rtps_EntityId control_reader_id(const RtpsWriter *writer) {
  if (!DataWriter_is_builtin(writer)) return 0;
  // The reader of a built-in pair: the same key with the reader kind.
  const uint32_t kind = writer->entity_id & 0xFF;
  const uint32_t reader_kind = kind == 0xC2 ? 0xC7 : kind == 0xC3 ? 0xC4 : kind;
  return (writer->entity_id & ~0xFFu) | reader_kind;
}

// The DATA a 2.7 peer expects in place of a GAP: no payload, disposed and
// unregistered.
Data *status_info_data(RtpsWriter *writer, uint64_t seq) {
  Data *data = new_record(writer, RTPS_KIND_DATA, 0);
  if (data == nullptr) return nullptr;
  DataRef *qos = DataRef_create_w_pool(12);
  if (qos == nullptr) {
    Data_free(data);
    return nullptr;
  }
  static const uint8_t WIRE[12] = {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00};
  std::memcpy(qos->memory, WIRE, sizeof WIRE);
  data->sample.inline_qos = qos;
  data->sample.inline_qos_length = sizeof WIRE;
  data->sample.sequence_number = static_cast<int64_t>(seq);
  return data;
}

void raise_sent(DataReaderProxy *proxy, int64_t seq, int64_t time) {
  korvo::WriteGuard guard(&proxy->lock);
  proxy->seq_sent = std::max(proxy->seq_sent, seq);
  proxy->heartbeat_sent_time = std::max(proxy->heartbeat_sent_time, time);
}

int64_t read_seq_sent(DataReaderProxy *proxy) {
  korvo::ReadGuard guard(&proxy->lock);
  return proxy->seq_sent;
}

void release_all(Data **entries, uint32_t from, uint32_t count) {
  for (uint32_t i = from; i < count; ++i) {
    if (entries[i] != nullptr) Data_free(entries[i]);
  }
}

uint32_t fragment_count(uint64_t size, uint32_t f) {
  return static_cast<uint32_t>((size + f - 1) / f);
}

}  // namespace

// ---- Shared with the reliability responses ---------------------------------------------

uint32_t writer_heartbeat_per_max_samples() {
  const uint32_t n = KORVODDS_CONFIG != nullptr ? KORVODDS_CONFIG->extra.heartbeat_per_max_samples : 8;
  return n != 0 ? n : 8;
}

bool writer_flush_each(const RtpsWriter *writer) {
  return writer->batch == 0;
}

uint32_t writer_fragment_size(RtpsWriter *writer, const DomainParticipantProxy *remote) {
  // A participant of this process takes whole samples.
  if (DomainParticipantProxy_is_local(remote)) return UINT32_MAX;
  // Over UDP a fragment fills the datagram it goes in: a 1 MiB sample is some
  // seventy records to make, parse, route and reassemble, not eight hundred,
  // and samples up to that size go whole. A shared-memory slot holds a
  // record of the configured mtu.
  const RTPSParticipantIO *io = &writer->participant->rtps;
  const uint32_t limit = DomainParticipantProxy_has_shm(remote)
                             ? io->datagram_size
                             : rtps_datagram_limit(io, DataWriter_is_builtin(writer), remote);
  return limit > 200 + 64 ? limit - 200 : 64;
}

bool writer_is_gap(const Data *entry) {
  return Buffer_entry_kind(entry) == BUFFER_ENTRY_GAP;
}

// The writer's lifespan in ns; 0 when infinite (nothing expires).
static uint64_t writer_lifespan(const RtpsWriter *writer) {
  const uint64_t d = rtps_dds_duration_to_time(&writer->qos.lifespan.duration);
  return d == RTPS_TIME_INFINITE ? 0 : d;
}

// Whether a history entry's lifespan ended before `now` (lifespan 0: never).
static bool writer_entry_expired(const Data *entry, uint64_t lifespan, uint64_t now) {
  if (lifespan == 0 || entry->source_timestamp >= UINT64_MAX - lifespan) return false;
  return entry->source_timestamp + lifespan < now;
}

// A GAP for one position, to one participant (null: every reader).
static void writer_send_gap_one(RtpsWriter *writer, bool flush, uint64_t seq, DomainParticipantProxy *destination) {
  Data *data = new_record(writer, RTPS_KIND_GAP, control_reader_id(writer));
  if (data == nullptr) return;
  data->gap.gap_start = static_cast<int64_t>(seq);
  data->gap.bitmap_base = static_cast<int64_t>(seq) + 1;
  data->gap.num_bits = 0;
  enqueue(writer, destination, data, flush);
}

bool writer_peer_wants_status_data(const DomainParticipantProxy *remote) {
  // Peers of product version 2.7 (also what one of ours that announced no
  // version counts as) do not read a GAP for a sample the writer never sent;
  // they get a payload-less DATA saying it is gone. Everybody else, other
  // vendors included (version 0), reads the GAP.
  constexpr uint16_t kStatusDataVersion = 0x0207;
  return remote != nullptr && remote->product_version == kStatusDataVersion;
}

Data *writer_status_info_data(RtpsWriter *writer, uint64_t seq) {
  return status_info_data(writer, seq);
}

void writer_raise_sent(DataReaderProxy *proxy, int64_t seq, int64_t time) {
  raise_sent(proxy, seq, time);
}

// The submessages to one participant reach all its matched readers: a
// reader that shares its participant with the one just served takes over that
// reader's progress instead of being sent to again.
void writer_follow_previous(DataReaderProxy *previous, DataReaderProxy *proxy) {
  korvo::ReadGuard guard(&previous->lock);
  const int64_t sent = previous->seq_sent;
  const int64_t time = previous->heartbeat_sent_time;
  guard.unlock();
  raise_sent(proxy, sent, time);
}

int64_t writer_seq_sent(DataReaderProxy *proxy) {
  return read_seq_sent(proxy);
}

// A sample that names a destination participant (key-exchange tokens meant
// for one peer) is not for readers of any other participant.
static bool meant_for_other(const Data *entry, const DomainParticipantProxy *remote) {
  static constexpr uint8_t kNil[12] = {};
  return std::memcmp(entry->destination_prefix, kNil, 12) != 0 &&
         std::memcmp(entry->destination_prefix, remote->guid_prefix, 12) != 0;
}

// Whether a sample of the writer's data-sharing segment may go to `proxy`'s
// participant through shared memory as its slot number alone, the reader's
// process copying the payload out of the segment. A process that never
// mapped the segment drops such a record, so the number alone goes only
// where the miss is repaired and the reader has not yet shown that it
// cannot reach the segment (writer_note_repair); everywhere else the
// payload goes along.
static bool slot_number_suffices(const RtpsWriter *writer, const DataReaderProxy *proxy) {
  return DataWriter_is_reliable(writer) && proxy->reliable != 0 &&
         std::atomic_ref<const uint8_t>(proxy->pool_unreachable).load(std::memory_order_relaxed) == 0;
}

// A reader that reaches the segment may still miss a slot now and then (its
// inbox was full, it read the slot before the writer had marked it): the
// resend, again as the slot number, reaches it. Only a sample asked for
// once more after that resend tells that the reader cannot read the slots.
void writer_note_repair(RtpsWriter *writer, DataReaderProxy *proxy, const Data *entry, int64_t base) {
  DomainParticipantProxy *remote = proxy->participant_proxy;
  if (entry->sample.shared_slot <= 0 || !DomainParticipantProxy_has_shm(remote) ||
      DomainParticipantProxy_is_local(remote) ||
      std::atomic_ref<uint8_t>(proxy->pool_unreachable).load(std::memory_order_relaxed) != 0)
    return;
  const int64_t s = entry->sample.sequence_number;
  std::atomic_ref<int64_t> repaired(proxy->pool_repaired);
  const int64_t earlier = repaired.load(std::memory_order_relaxed);
  if (earlier == 0 || earlier < base) {
    // No resend outstanding (or the last one arrived): this one is the probe.
    repaired.store(s, std::memory_order_relaxed);
    return;
  }
  if (earlier != s) return;
  if (std::atomic_ref<uint8_t>(proxy->pool_unreachable).exchange(1, std::memory_order_relaxed) == 0) {
    DOMAIN_LOG(GLOG_LEVEL_INFO,
               "DataWriter [%05x:%s]: " GUID_FMT " asked again for a shared sample: payloads go with the records",
               writer->entity_id, topic_name(writer), GUID_ARGS(remote->guid_prefix, proxy->entity_id));
  }
}

// A copy of `entry` that carries its payload instead of naming its slot.
static Data *with_payload(const Data *entry) {
  Data *copy = Data_clone(entry);
  if (copy != nullptr) copy->sample.shared_slot = 0;
  return copy;
}

// Send one sample whole or in fragments to one proxy's participant; consumes
// one count of `entry`. Answers whether it went as DATA. A sample meant for
// another participant, or whose lifespan ended (a late joiner's history),
// goes as a GAP of its sequence number, so that the reader neither waits for
// it nor sees it.
bool writer_send_sample(RtpsWriter *writer, Data *entry, DataReaderProxy *proxy, bool flush, const char *verb) {
  DomainParticipantProxy *remote = proxy->participant_proxy;
  const uint64_t lifespan = writer_lifespan(writer);
  if (meant_for_other(entry, remote) || writer_entry_expired(entry, lifespan, lifespan != 0 ? rtps_time() : 0)) {
    writer_send_gap_one(writer, flush, static_cast<uint64_t>(entry->sample.sequence_number), remote);
    Data_free(entry);
    return true;
  }
  const uint32_t f = writer_fragment_size(writer, remote);
  const uint64_t size = Data_get_serialized_size(entry);
  // Shared memory to another process; in the process the record itself,
  // slot and all, is handed over.
  const bool shm = f != UINT32_MAX && DomainParticipantProxy_has_shm(remote);
  const bool shared = shm && entry->sample.shared_slot > 0;
  const bool pooled = shared && slot_number_suffices(writer, proxy);
  if (pooled || size < f || f == UINT32_MAX) {
    if (log_on(GLOG_LEVEL_DEBUG)) {
      DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter [%05x:%s]: %s DATA to " GUID_FMT " seq: %lu", writer->entity_id,
                 topic_name(writer), verb, GUID_ARGS(remote->guid_prefix, proxy->entity_id),
                 static_cast<unsigned long>(entry->sample.sequence_number));
    }
    Data *sent = shared && !pooled ? with_payload(entry) : entry;
    if (sent != nullptr) DataWriter_send_data(writer, sent, flush, remote);
    if (sent != entry) Data_free(sent);
    Data_free(entry);
    return true;
  }
  if (log_on(GLOG_LEVEL_DEBUG)) {
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter [%05x:%s]: %s DATA_FRAG to " GUID_FMT " seq: %lu.%u", writer->entity_id,
               topic_name(writer), verb, GUID_ARGS(remote->guid_prefix, proxy->entity_id),
               static_cast<unsigned long>(entry->sample.sequence_number), fragment_count(size, f));
  }
  DataWriter_send_data_frag(writer, entry, flush, proxy, f);
  return false;
}

// ---- Queue -----------------------------------------------------------------------------

void DataWriter_flush(RtpsWriter *writer) {
  if (flushed_elsewhere(writer)) {
    korvo::rt::spin_unlock(writer->submessage_lock);
    return;
  }
  // Still flushing here: this thread's own flush, from inside its delivery.
  const bool nested = writer->flushing;
  writer->flushing = true;
  writer->flusher = pthread_self();
  std::array<RTPSDeliveryItem, DELIVERY_MAX> items;
  std::array<uint8_t, DELIVERY_MAX> held;
  for (;;) {
    const uint32_t count = std::min(writer->submessage_count, DELIVERY_MAX);
    for (uint32_t i = 0; i < count; ++i) {
      items[i] = {writer->submessages[i].destination, writer->submessages[i].data};
      held[i] = writer->submessages[i].holds_destination;
    }
    writer->submessage_count = 0;
    if (count == 0) {
      if (!nested) writer->flushing = false;
      korvo::rt::spin_unlock(writer->submessage_lock);
      return;
    }
    korvo::rt::spin_unlock(writer->submessage_lock);
    rtps_deliver_from_writer(&writer->io.base, items.data(), count);
    // The counts the queue held on the destinations go last: a release may
    // be the record's last and run its destructor here.
    for (uint32_t i = 0; i < count; ++i) {
      Data_free(items[i].data);
      if (held[i] != 0) EntityRef_release(&items[i].remote->ref);
    }
    // A flush from inside this thread's own delivery leaves what came
    // meanwhile to the outer one.
    if (nested) return;
    korvo::rt::spin_lock(writer->submessage_lock);
  }
}

void DataWriter_flush_if_pending(RtpsWriter *writer) {
  korvo::rt::spin_lock(writer->submessage_lock);
  if (writer->submessage_count == 0) {
    korvo::rt::spin_unlock(writer->submessage_lock);
    return;
  }
  DataWriter_flush(writer);
}

// ---- Builders --------------------------------------------------------------------------

void DataWriter_send_data(RtpsWriter *writer, Data *data, bool flush, DomainParticipantProxy *destination) {
  Data *held = Data_acquire(data);
  if (held == nullptr) return;
  enqueue(writer, destination, held, flush);
}

dds_ReturnCode_t DataWriter_send_heartbeat(RtpsWriter *writer, DataReaderProxy *proxy, bool flush, bool liveliness,
                                           bool final, uint64_t first, uint64_t last) {
  if (writer->enabled.load() == 0) return dds_RETCODE_OK;
  if (!liveliness && !DataWriter_is_reliable(writer)) return dds_RETCODE_OK;
  if (first == 0 && last == 0) Buffer_seq(writer->history, &first, &last);
  uint64_t hb_first;
  uint64_t hb_last;
  if (!liveliness) {
    // The buffer's first is the highest position no longer held. With
    // nothing held, a heartbeat to one reader still tells how far the
    // history went (first after last: nothing to ask for). A reader whose
    // acknowledgement of samples already let go is missing (an older
    // request of a reader in this process, handled after its samples were
    // noted as handed over, sets its base back) answers it, and nothing
    // else would ever ask it again.
    if (last < first || (last == first && (proxy == nullptr || first == 0))) return dds_RETCODE_OK;
    hb_first = first + 1;
    hb_last = last;
  } else {
    if (first > last) return dds_RETCODE_OK;
    hb_first = last == 0 ? first + 1 : first;
    hb_last = last;
  }
  Data *data = new_record(writer, RTPS_KIND_HEARTBEAT, control_reader_id(writer));
  if (data == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: cannot allocate heartbeat object");
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  if (liveliness && proxy != nullptr && hb_first > hb_last && hb_last != 0) hb_first = hb_last;
  data->heartbeat.first_sn = static_cast<int64_t>(hb_first);
  data->heartbeat.last_sn = static_cast<int64_t>(hb_last);
  data->heartbeat.count = __atomic_add_fetch(&writer->heartbeat_count, 1, __ATOMIC_RELAXED);
  data->heartbeat.liveliness = liveliness ? 1 : 0;
  data->heartbeat.final = final ? 1 : 0;
  if (log_on(GLOG_LEVEL_DEBUG)) {
    if (proxy != nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter [%05x:%s]: Send HEARTBEAT(%lu,%lu) to " GUID_FMT, writer->entity_id,
                 topic_name(writer), static_cast<unsigned long>(hb_first), static_cast<unsigned long>(hb_last),
                 GUID_ARGS(proxy_prefix(proxy), proxy->entity_id));
    } else {
      DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter [%05x:%s]: Send HEARTBEAT(%lu,%lu) to multiple proxies",
                 writer->entity_id, topic_name(writer), static_cast<unsigned long>(hb_first),
                 static_cast<unsigned long>(hb_last));
    }
  }
  enqueue(writer, proxy != nullptr ? proxy->participant_proxy : nullptr, data, flush);
  return dds_RETCODE_OK;
}

bool writer_announce_heartbeat(RtpsWriter *writer, DataReaderProxy *proxy, bool flush) {
  if (writer->enabled.load() == 0 || !DataWriter_is_reliable(writer)) return false;
  // A best-effort reader neither answers nor repairs: nothing to announce.
  if (proxy->reliable == 0) return false;
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(writer->history, &first, &last);
  if (last > first) {
    return DataWriter_send_heartbeat(writer, proxy, flush, false, false, first, last) == dds_RETCODE_OK;
  }
  Data *data = new_record(writer, RTPS_KIND_HEARTBEAT, control_reader_id(writer));
  if (data == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: cannot allocate heartbeat object");
    return false;
  }
  data->heartbeat.first_sn = static_cast<int64_t>(last + 1);
  data->heartbeat.last_sn = static_cast<int64_t>(last);
  data->heartbeat.count = __atomic_add_fetch(&writer->heartbeat_count, 1, __ATOMIC_RELAXED);
  enqueue(writer, proxy->participant_proxy, data, flush);
  return true;
}

dds_ReturnCode_t DataWriter_send_heartbeat_frag(RtpsWriter *writer, DataReaderProxy *proxy, bool flush, uint64_t seq,
                                                uint32_t last_fragment) {
  if (writer->enabled.load() == 0 || !DataWriter_is_reliable(writer)) return dds_RETCODE_OK;
  Data *data = new_record(writer, RTPS_KIND_HEARTBEAT_FRAG, 0);
  if (data == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: cannot allocate data");
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  data->heartbeat_frag.writer_sn = static_cast<int64_t>(seq);
  data->heartbeat_frag.last_fragment_num = last_fragment;
  data->heartbeat_frag.count = __atomic_add_fetch(&writer->heartbeat_frag_count, 1, __ATOMIC_RELAXED);
  if (log_on(GLOG_LEVEL_DEBUG)) {
    const uint32_t reader = proxy != nullptr ? proxy->entity_id : 0;
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter [%05x:%s]: Send HEARTBEAT_FRAG(%lu.1-%u)\t%04x to " GUID_FMT,
               writer->entity_id, topic_name(writer), static_cast<unsigned long>(seq), last_fragment, writer->entity_id,
               GUID_ARGS(proxy_prefix(proxy), reader));
  }
  enqueue(writer, proxy != nullptr ? proxy->participant_proxy : nullptr, data, flush);
  return dds_RETCODE_OK;
}

void DataWriter_send_gap(RtpsWriter *writer, bool flush, uint64_t from, uint64_t to,
                         DomainParticipantProxy *destination) {
  uint32_t bits[DATA_BITMAP_WORDS] = {};
  Buffer_bitmap_gap(writer->history, bits, 256, &from, &to);
  Data *data = new_record(writer, RTPS_KIND_GAP, control_reader_id(writer));
  if (data == nullptr) return;
  data->gap.gap_start = static_cast<int64_t>(from);
  data->gap.bitmap_base = static_cast<int64_t>(from);
  data->gap.num_bits = to < from ? 0 : static_cast<uint32_t>(std::min<uint64_t>(to - from + 1, 256));
  std::memcpy(data->gap.bitmap, bits, sizeof bits);
  enqueue(writer, destination, data, flush);
}

void DataWriter_send_gap_for_skip(RtpsWriter *writer, bool flush, uint64_t base, DomainParticipantProxy *destination) {
  Data *data = new_record(writer, RTPS_KIND_GAP, control_reader_id(writer));
  if (data == nullptr) return;
  data->gap.gap_start = 1;
  data->gap.bitmap_base = static_cast<int64_t>(base);
  data->gap.num_bits = 0;
  enqueue(writer, destination, data, flush);
}

void DataWriter_send_data_frag(RtpsWriter *writer, Data *data, bool flush, DataReaderProxy *proxy,
                               uint32_t fragment_size) {
  const uint64_t size = Data_get_serialized_size(data);
  void *bytes = Data_get_serialized_data(data);
  if (bytes == nullptr || size == 0 || fragment_size == 0 || size > UINT32_MAX) {
    Data_free(data);
    return;
  }
  const uint32_t f = fragment_size;
  const uint32_t n = fragment_count(size, f);
  const uint64_t seq = static_cast<uint64_t>(data->sample.sequence_number);
  const uint32_t hb_every = writer_heartbeat_per_max_samples();
  const bool reliable = writer->enabled.load() != 0 && DataWriter_is_reliable(writer);

  // Requested fragments only, when the reader asked for some of this sample.
  uint32_t wanted[DATA_BITMAP_WORDS] = {};
  uint32_t base = 1;
  uint32_t num_bits = 0;
  bool selective = false;
  if (proxy != nullptr) {
    korvo::MutexGuard guard(&proxy->ack_lock);
    static constexpr DataReaderProxyNackFrag kNone{};
    const DataReaderProxyNackFrag &slot =
        proxy->nack_frag != nullptr ? proxy->nack_frag[seq % READER_PROXY_NACK_FRAG_SLOTS] : kNone;
    const int64_t s = static_cast<int64_t>(seq);
    if (s >= proxy->ack_base && s <= proxy->ack_base + 255 && slot.seq == s && slot.num_bits != 0) {
      selective = true;
      base = static_cast<uint32_t>(std::min<uint64_t>(slot.base, UINT32_MAX));
      num_bits = std::min<uint32_t>(slot.num_bits, 256);
      std::memcpy(wanted, slot.bitmap, sizeof wanted);
    }
  }

  auto send_one = [&](uint32_t k) {
    const uint64_t offset = uint64_t(k - 1) * f;
    const uint64_t length = std::min<uint64_t>(uint64_t(k) * f, size) - offset;
    Data *frag = Data_clone(data);
    if (frag == nullptr) return;
    // A fragment always carries its bytes, whatever slot the sample is in.
    frag->sample.shared_slot = 0;
    DataStreamRef *payload;
    if (proxy != nullptr) {
      payload = DataStreamRef_create_view(data->sample.serialized, offset);
    } else {
      payload = DataStreamRef_create_dirty(length, nullptr, nullptr);
      if (payload != nullptr) {
        std::memcpy(DataStreamRef_get_object(payload), static_cast<uint8_t *>(bytes) + offset, length);
      }
    }
    if (payload == nullptr) {
      Data_free(frag);
      return;
    }
    if (frag->sample.serialized != nullptr) DataStreamRef_release(frag->sample.serialized);
    frag->sample.serialized = nullptr;
    frag->sample.serialized_size = 0;
    if (frag->sample.deserialized != nullptr) {
      DataStreamRef_release(frag->sample.deserialized);
      frag->sample.deserialized = nullptr;
      frag->sample.deserialized_size = 0;
    }
    Data_set_serialized_data(frag, payload, length);
    frag->sample.serialize_state = DATA_SERIALIZE_DONE;
    frag->kind = RTPS_KIND_DATA_FRAG;
    frag->sample.fragment_starting_num = k;
    frag->sample.fragments_in_submessage = 1;
    frag->sample.fragment_size = f;
    frag->sample.sample_size = static_cast<uint32_t>(size);
    if (proxy != nullptr && log_on(GLOG_LEVEL_DEBUG)) {
      DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter [%05x:%s]: * DATA_FRAG to " GUID_FMT " seq: %lu.%u", writer->entity_id,
                 topic_name(writer), GUID_ARGS(proxy_prefix(proxy), proxy->entity_id), static_cast<unsigned long>(seq),
                 k);
    }
    enqueue(writer, proxy != nullptr ? proxy->participant_proxy : nullptr, frag, flush);
  };

  if (selective) {
    // A peer's numbers never address bytes outside the sample: only 1..n.
    for (uint32_t i = 0; i < num_bits; ++i) {
      if ((wanted[i / 32] & (0x80000000u >> (i % 32))) == 0) continue;
      const uint64_t k = uint64_t(base) + i;
      if (k < 1 || k > n) continue;
      send_one(static_cast<uint32_t>(k));
      if (reliable && k % hb_every == 0) DataWriter_send_heartbeat_frag(writer, proxy, flush, seq, n);
    }
  } else {
    for (uint32_t k = 1; k <= n; ++k) {
      send_one(k);
      if (reliable && k % hb_every == 0) DataWriter_send_heartbeat_frag(writer, proxy, flush, seq, k);
    }
  }
  if (reliable && n % hb_every != 0) DataWriter_send_heartbeat_frag(writer, proxy, flush, seq, n);
  Data_free(data);
}

// ---- Snapshot ---------------------------------------------------------------------------

WriterSnapshot::WriterSnapshot(RtpsWriter *writer) {
  std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
  any = !writer->proxies.empty();
  for (DataReaderProxy *proxy : writer->proxies) {
    if (count == proxies.size()) break;
    if (proxy->info != nullptr && __atomic_load_n(&proxy->info->ignored, __ATOMIC_RELAXED) != 0) continue;
    if (EntityRef_acquire(&proxy->ref) == nullptr) continue;
    proxies[count++] = proxy;
  }
  lock.unlock();
  const int32_t minimum = KORVODDS_CONFIG != nullptr ? KORVODDS_CONFIG->extra.multicast_minimum_participant_count : 3;
  // No peer reports a same-host flag here, so every proxy counts.
  multicast = !DataWriter_is_builtin(writer) && static_cast<int64_t>(count) >= minimum;
}

WriterSnapshot::~WriterSnapshot() {
  for (size_t i = 0; i < count; ++i) EntityRef_release(&proxies[i]->ref);
}

bool writer_serves_unicast(const RtpsWriter *writer, const WriterSnapshot &snap, DataReaderProxy *proxy,
                           bool history_counts) {
  if (!snap.multicast) return true;
  if (writer->unicast_only != 0 || DomainParticipantProxy_has_shm(proxy->participant_proxy)) return true;
  return history_counts && read_seq_sent(proxy) < proxy->seq_history;
}

// ---- Drain -----------------------------------------------------------------------------

namespace {

bool receiving_history(DataReaderProxy *proxy) {
  return read_seq_sent(proxy) < proxy->seq_history;
}

// Lagging-reader heartbeat and VOLATILE first-send GAP before new data.
void lead_in(RtpsWriter *writer, DataReaderProxy *proxy, int64_t sent, uint64_t first, uint64_t last, bool flush) {
  if (static_cast<uint64_t>(sent) + 1 < first) {
    DataWriter_send_heartbeat(writer, proxy, flush, false, true, first, last);
  } else if (sent >= 1 && sent == proxy->seq_skip) {
    DataWriter_send_gap_for_skip(writer, flush, static_cast<uint64_t>(proxy->seq_skip) + 1, proxy->participant_proxy);
  }
}

// One proxy's part of a drain; answers whether the writer must come back.
bool drain_unicast(RtpsWriter *writer, DataReaderProxy *proxy, uint64_t first, uint64_t last) {
  const bool flush = writer_flush_each(writer);
  const uint32_t hb_every = writer_heartbeat_per_max_samples();
  const int64_t sent = read_seq_sent(proxy);
  if (static_cast<uint64_t>(sent) >= last) return false;
  Data *entries[READ_BATCH];
  const uint64_t from = static_cast<uint64_t>(sent) + 1;
  const uint64_t repair = writer->repair_request_count.load();
  const uint32_t read = Buffer_read_by_seq(writer->history, entries, READ_BATCH, from, last);
  if (read == 0) return read_seq_sent(proxy) < static_cast<int64_t>(last);
  lead_in(writer, proxy, sent, first, last, flush);
  uint64_t announced = last;
  if (entries[read - 1] != nullptr && Data_is_sample(entries[read - 1])) {
    announced = static_cast<uint64_t>(entries[read - 1]->sample.sequence_number);
  }
  uint64_t gap_from = 0;
  uint64_t processed = 0;
  bool stopped = false;
  for (uint32_t i = 0; i < read; ++i) {
    Data *entry = entries[i];
    if (entry == nullptr) continue;
    if (writer->repair_request_count.load() != repair) {
      release_all(entries, i, read);
      stopped = true;
      break;
    }
    const uint64_t seq = static_cast<uint64_t>(entry->sample.sequence_number);
    if (writer_is_gap(entry)) {
      if (writer_peer_wants_status_data(proxy->participant_proxy)) {
        Data *status = status_info_data(writer, seq);
        if (status != nullptr) {
          DataWriter_send_data(writer, status, flush, proxy->participant_proxy);
          Data_free(status);
        }
      } else if (gap_from == 0) {
        gap_from = seq;
      }
      Data_free(entry);
    } else {
      writer_send_sample(writer, entry, proxy, flush, "Send");
    }
    processed = seq;
    // A heartbeat announces what has gone out, never the rest of the batch:
    // a reader that reads it before the samples behind it would ask for all
    // of them, and they would be sent twice.
    if (seq % hb_every == 0) {
      raise_sent(proxy, static_cast<int64_t>(seq), static_cast<int64_t>(rtps_time()));
      DataWriter_send_heartbeat(writer, proxy, flush, false, seq != announced, first, seq);
    }
  }
  if (gap_from != 0) DataWriter_send_gap(writer, flush, gap_from, last, proxy->participant_proxy);
  if (processed != 0) {
    if (processed % hb_every != 0) {
      raise_sent(proxy, static_cast<int64_t>(processed), static_cast<int64_t>(rtps_time()));
      DataWriter_send_heartbeat(writer, proxy, flush, false, processed != announced, first, processed);
    } else {
      raise_sent(proxy, static_cast<int64_t>(processed), 0);
    }
  }
  if (stopped) return true;
  return (read == READ_BATCH && last - from + 1 > READ_BATCH) || read_seq_sent(proxy) < static_cast<int64_t>(last);
}

// Whether any of these readers acknowledges: a heartbeat to the group is
// for those alone, since best-effort readers never answer one.
bool any_acknowledges(DataReaderProxy *const *proxies, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (proxies[i]->reliable != 0) return true;
  return false;
}

// The readers left to one send to all; answers whether to come back.
bool drain_multicast(RtpsWriter *writer, WriterSnapshot &snap, uint64_t first, uint64_t last) {
  const bool flush = writer_flush_each(writer);
  int64_t lowest = INT64_MAX;
  for (size_t i = 0; i < snap.count; ++i) lowest = std::min(lowest, read_seq_sent(snap.proxies[i]));
  if (lowest == INT64_MAX || static_cast<uint64_t>(lowest) >= last) return false;
  const uint64_t from = static_cast<uint64_t>(lowest) + 1;
  Data *entries[READ_BATCH];
  const uint32_t read = Buffer_read_by_seq(writer->history, entries, READ_BATCH, from, last);
  const uint32_t whole =
      writer->participant->rtps.datagram_size > 200 ? writer->participant->rtps.datagram_size - 200 : 0;
  const uint64_t lifespan = writer_lifespan(writer);
  const uint64_t now = lifespan != 0 ? rtps_time() : 0;
  uint64_t gap_from = 0;
  uint64_t processed = 0;
  for (uint32_t i = 0; i < read; ++i) {
    Data *entry = entries[i];
    if (entry == nullptr) continue;
    const uint64_t seq = static_cast<uint64_t>(entry->sample.sequence_number);
    processed = seq;
    if (writer_is_gap(entry)) {
      if (gap_from == 0) gap_from = seq;
      Data_free(entry);
      continue;
    }
    if (writer_entry_expired(entry, lifespan, now)) {
      writer_send_gap_one(writer, flush, seq, nullptr);
      Data_free(entry);
      continue;
    }
    if (std::memcmp(entry->destination_prefix, ZERO_PREFIX, 12) != 0) {
      // Meant for one participant: to that participant's reader alone.
      DataReaderProxy *target = nullptr;
      for (size_t k = 0; k < snap.count && target == nullptr; ++k)
        if (!meant_for_other(entry, snap.proxies[k]->participant_proxy)) target = snap.proxies[k];
      if (target != nullptr)
        writer_send_sample(writer, entry, target, flush, "Send");
      else
        Data_free(entry);
      continue;
    }
    const uint64_t size = Data_get_serialized_size(entry);
    if (size < whole) {
      if (log_on(GLOG_LEVEL_DEBUG)) {
        DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter [%05x:%s]: Send DATA to " GUID_FMT " seq: %lu", writer->entity_id,
                   topic_name(writer), GUID_ARGS(ZERO_PREFIX, 0u), static_cast<unsigned long>(seq));
      }
      DataWriter_send_data(writer, entry, flush, nullptr);
      Data_free(entry);
    } else {
      if (log_on(GLOG_LEVEL_DEBUG) && whole != 0) {
        DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter [%05x:%s]: Send DATA_FRAG to " GUID_FMT " seq: %lu.1-%lu",
                   writer->entity_id, topic_name(writer), GUID_ARGS(ZERO_PREFIX, 0u), static_cast<unsigned long>(seq),
                   static_cast<unsigned long>((size + whole - 1) / whole));
      }
      DataWriter_send_data_frag(writer, entry, flush, nullptr, whole);
    }
  }
  if (gap_from != 0) DataWriter_send_gap(writer, flush, gap_from, last, nullptr);
  if (processed != 0) {
    const int64_t now = static_cast<int64_t>(rtps_time());
    for (size_t i = 0; i < snap.count; ++i) raise_sent(snap.proxies[i], static_cast<int64_t>(processed), now);
    // Only what went out: announcing the rest of the history had every
    // reader ask for the samples of the next batch before they came, and
    // each got them twice, the repairs by unicast.
    if (any_acknowledges(snap.proxies.data(), snap.count))
      DataWriter_send_heartbeat(writer, nullptr, flush, false, false, first, processed);
  }
  return (read == READ_BATCH && last - from + 1 > READ_BATCH) || processed < last;
}

void acked_when_unreliable(RtpsWriter *writer, uint64_t last) {
  bool any_reliable;
  {
    std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
    any_reliable = writer->reliable_proxy_count != 0;
  }
  if (!DataWriter_is_reliable(writer) || !any_reliable) Buffer_acked(writer->history, last);
}

// How many proxies from snap.proxies[i] on name the same participant (the
// snapshot keeps them together).
size_t participant_run(const WriterSnapshot &snap, size_t i) {
  size_t n = 1;
  while (i + n < snap.count && snap.proxies[i + n]->participant_proxy == snap.proxies[i]->participant_proxy) ++n;
  return n;
}

// The drain's hand-over to the `n` readers of one participant of this
// process (snap.proxies[i] on), a batch at a time in one exclusive pass of
// that participant's engine, without the DATA, HEARTBEAT and ACKNACK records
// of the ordinary path; sets `again` when more is left. False when the
// ordinary path takes them. One process at 64 B: 0.77M-0.84M samples/s
// against 0.59M-0.71M through the protocol engine's thread.
bool drain_direct(RtpsWriter *writer, const WriterSnapshot &snap, size_t i, size_t n, uint64_t last, bool *again);

}  // namespace

void DataWriter_drain(RtpsWriter *writer) {
  WriterSnapshot snap(writer);
  if (!snap.any) return;
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(writer->history, &first, &last);
  bool again = false;
  bool multicast_left = false;
  DomainParticipantProxy *previous = nullptr;
  DataReaderProxy *previous_proxy = nullptr;
  size_t ordinary_until = 0;  // a group the hand-over left takes the ordinary path whole
  for (size_t i = 0; i < snap.count; ++i) {
    DataReaderProxy *proxy = snap.proxies[i];
    if (i >= ordinary_until) {
      const size_t run = participant_run(snap, i);
      if (drain_direct(writer, snap, i, run, last, &again)) {
        i += run - 1;
        continue;
      }
      ordinary_until = i + run;
    }
    if (!writer_serves_unicast(writer, snap, proxy, true)) {
      multicast_left = true;
      continue;
    }
    if (previous_proxy != nullptr && proxy->participant_proxy == previous && !receiving_history(proxy)) {
      writer_follow_previous(previous_proxy, proxy);
      continue;
    }
    again |= drain_unicast(writer, proxy, first, last);
    previous = proxy->participant_proxy;
    previous_proxy = proxy;
  }
  if (multicast_left) again |= drain_multicast(writer, snap, first, last);
  if (writer->drained_to.load(std::memory_order_relaxed) < last)
    writer->drained_to.store(last, std::memory_order_relaxed);
  if (again) {
    Publisher_enqueue_async_sending(writer->publisher, writer);
    return;
  }
  acked_when_unreliable(writer, last);
}

// ---- Synchronous send -------------------------------------------------------------------

namespace {

// One process, 64 B samples, writer and listener in one participant:
// 543k-668k samples/s with a heartbeat every eighth sample against 237k-431k
// with one every sample.
constexpr uint64_t kLocalHeartbeatEvery = 8;

}  // namespace

void DataWriter_send_data_sync_unisend(RtpsWriter *writer, DataReaderProxy *proxy, uint64_t first, uint64_t last,
                                       Data *data) {
  const bool flush = writer_flush_each(writer);
  const int64_t sent = read_seq_sent(proxy);
  lead_in(writer, proxy, sent, first, last, flush);
  const uint64_t seq = static_cast<uint64_t>(data->sample.sequence_number);
  if (writer_send_sample(writer, data, proxy, false, "Send")) {
    if (writer->batch == 0) DataWriter_flush_if_pending(writer);
  }
  // A reader of this process gets the sample handed over in order, so it
  // needs no heartbeat to find it, and its acknowledgement is wanted only to
  // free the history: a heartbeat (and the answer it asks for, a record each
  // way through the participant's engine) goes with every
  // kLocalHeartbeatEvery-th sample. The last few of a burst are acknowledged
  // when somebody waits for that (wait_for_acknowledgments, a paced or a
  // blocked write solicit it) or at the periodic heartbeat.
  // Not so when samples before this one have not gone to the reader yet: the
  // one before it still waiting for the publisher's drain, which this send
  // moves past, or history owed to a late joiner. Only a heartbeat tells the
  // reader to ask for them; without one it held the rest of the stream back
  // until the periodic heartbeat, seconds later.
  const bool in_order = sent >= static_cast<int64_t>(seq) - 1;
  if (DomainParticipantProxy_is_local(proxy->participant_proxy) && seq % kLocalHeartbeatEvery != 0 && in_order) {
    raise_sent(proxy, static_cast<int64_t>(seq), 0);
    return;
  }
  raise_sent(proxy, static_cast<int64_t>(seq), static_cast<int64_t>(rtps_time()));
  DataWriter_send_heartbeat(writer, proxy, flush, false, false, first, last);
}

void DataWriter_send_data_sync_multisend(RtpsWriter *writer, DataReaderProxy *const *proxies, size_t count,
                                         uint64_t first, uint64_t last, Data *data) {
  const bool flush = writer_flush_each(writer);
  const uint64_t size = Data_get_serialized_size(data);
  const uint32_t limit = writer->participant->rtps.datagram_size;
  const uint32_t whole = limit > 200 ? limit - 200 : 0;
  const uint64_t seq = static_cast<uint64_t>(data->sample.sequence_number);
  if (size < whole) {
    DataWriter_send_data(writer, data, flush, nullptr);
    Data_free(data);
  } else {
    DataWriter_send_data_frag(writer, data, flush, nullptr, whole);
  }
  const int64_t now = static_cast<int64_t>(rtps_time());
  for (size_t i = 0; i < count; ++i) raise_sent(proxies[i], static_cast<int64_t>(seq), now);
  if (any_acknowledges(proxies, count)) DataWriter_send_heartbeat(writer, nullptr, flush, false, false, first, last);
}

namespace {

// The least payload handed over on the writing thread. Smaller samples are
// cheaper handed over by the publisher's drain, a batch at a time beside the
// writing thread (drain_direct): one process with both ends ran 64 B and
// 1 KiB at about 60 % of that rate when the writing thread did all of it.
// Handed over one at a time, a sample found the reader's listener waiting
// for it, so the two threads met on the cache's lock for every sample (1.1
// samples a take): with the pace window of readers in this process at its
// full count, the drain ran 16 KiB at 1.4-1.8 times and 32 KiB at 1.0-1.5
// times the rate. Since the history's mutex spins before it sleeps, the
// drain also ran 64 KiB faster (260k-305k samples/s against 208k-234k in
// six rounds of eight, level in two); at 96 KiB the writing thread ran as
// fast or faster (192k-204k against 173k-196k), and above it the copies
// dominate: handed over on the writing thread, a sample is still in that
// core's cache (256 KiB: 130k-166k samples/s against 35k-46k drained).
constexpr uint64_t kDirectLeastPayload = 98304;

// Whether `data` may go straight into the caches of readers of this process
// (DataWriter_deliver_direct): a sample large enough, of a reliable user
// writer of a participant without security (a secured one sends even to
// itself through the plug-in).
bool direct_writer(RtpsWriter *writer) {
  return writer->enabled.load() != 0 && DataWriter_is_reliable(writer) && !DataWriter_is_builtin(writer) &&
         writer->participant->rtps.security_handle == nullptr;
}

bool direct_candidate(RtpsWriter *writer, const Data *data) {
  return Data_is_sample(data) && Data_get_payload_size(data) >= kDirectLeastPayload && direct_writer(writer);
}

}  // namespace

void DataWriter_send_data_sync(RtpsWriter *writer, Data *data) {
  WriterSnapshot snap(writer);
  if (!snap.any) return;
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(writer->history, &first, &last);
  bool multicast_left = false;
  DomainParticipantProxy *previous = nullptr;
  DataReaderProxy *previous_proxy = nullptr;
  const auto seq = static_cast<int64_t>(data->sample.sequence_number);
  const bool maybe_direct = direct_candidate(writer, data);
  for (size_t i = 0; i < snap.count; ++i) {
    DataReaderProxy *proxy = snap.proxies[i];
    // Handed over on the writing thread already (DataWriter_deliver_direct).
    if (maybe_direct && DomainParticipantProxy_is_local(proxy->participant_proxy) && read_seq_sent(proxy) >= seq)
      continue;
    if (!writer_serves_unicast(writer, snap, proxy, true)) {
      multicast_left = true;
      continue;
    }
    if (previous_proxy != nullptr && proxy->participant_proxy == previous && !receiving_history(proxy)) {
      writer_follow_previous(previous_proxy, proxy);
      continue;
    }
    Data *held = Data_acquire(data);
    if (held != nullptr) DataWriter_send_data_sync_unisend(writer, proxy, first, last, held);
    previous = proxy->participant_proxy;
    previous_proxy = proxy;
  }
  if (multicast_left) {
    Data *held = Data_acquire(data);
    if (held != nullptr)
      DataWriter_send_data_sync_multisend(writer, snap.proxies.data(), snap.count, first, last, held);
  }
  DataWriter_flush_if_pending(writer);
  acked_when_unreliable(writer, last);
}

// ---- Direct hand-over to readers of this process --------------------------------------

namespace {

// Most readers of one participant a sample is handed to directly; a
// participant with more takes the ordinary path.
constexpr size_t kDirectReaders = 8;

// Rounds of backing off while the engine's own thread runs a pass (a short
// one: a listener notification, a few records) before the sample takes the
// ordinary path instead.
constexpr uint32_t kDirectSpins = 16;

// What went out to every proxy of the group (all alike), or -1 when they
// differ or one of them is owed history or a first-send GAP (the drain
// sends those): handing samples over must keep the writer's order.
int64_t direct_sent(DataReaderProxy *const *group, size_t n) {
  int64_t common = -1;
  for (size_t i = 0; i < n; ++i) {
    DataReaderProxy *proxy = group[i];
    if (proxy->reliable == 0) return -1;
    korvo::ReadGuard guard(&proxy->lock);
    const int64_t sent = proxy->seq_sent;
    if (sent < proxy->seq_history || (sent != 0 && sent == proxy->seq_skip)) return -1;
    if (i != 0 && sent != common) return -1;
    common = sent;
  }
  return common;
}

// The samples after `sent` up to `seq` (the one just written, `data`), each
// counted, in order; false (nothing held) when the history holds a hole or a
// GAP among them, or more than fit: the drain handles those.
class DirectBacklog {
 public:
  DirectBacklog() = default;
  DirectBacklog(const DirectBacklog &) = delete;
  DirectBacklog &operator=(const DirectBacklog &) = delete;
  ~DirectBacklog() {
    for (uint32_t i = 0; i < count_; ++i) Data_free(entries_[i]);
  }
  // `data` is the sample numbered `seq` when the writing thread hands it
  // over, or null when the drain reads all of them from the history.
  bool read(RtpsWriter *writer, Data *data, int64_t sent, int64_t seq) {
    const uint64_t from = static_cast<uint64_t>(sent) + 1;
    if (seq - sent > static_cast<int64_t>(READ_BATCH)) return false;
    if (data != nullptr && static_cast<int64_t>(from) == seq) {
      entries_[count_++] = Data_acquire(data);
      return true;
    }
    count_ = Buffer_read_by_seq(writer->history, entries_, READ_BATCH, from, static_cast<uint64_t>(seq));
    if (count_ != static_cast<uint32_t>(seq - sent)) return false;
    static constexpr uint8_t kNil[12] = {};
    const uint64_t lifespan = writer_lifespan(writer);
    const uint64_t now = lifespan != 0 ? rtps_time() : 0;
    for (uint32_t i = 0; i < count_; ++i) {
      const Data *entry = entries_[i];
      if (entry == nullptr || writer_is_gap(entry) || !Data_is_sample(entry) ||
          std::memcmp(entry->destination_prefix, kNil, 12) != 0 || writer_entry_expired(entry, lifespan, now))
        return false;
    }
    return true;
  }
  uint32_t count() const { return count_; }
  Data *at(uint32_t i) const { return entries_[i]; }

 private:
  Data *entries_[READ_BATCH];
  uint32_t count_ = 0;
};

// The local readers of one participant and their proxies of the writer,
// each counted, released with the scope.
class DirectTargets {
 public:
  DirectTargets() = default;
  DirectTargets(const DirectTargets &) = delete;
  DirectTargets &operator=(const DirectTargets &) = delete;
  ~DirectTargets() {
    for (size_t i = 0; i < count_; ++i) {
      EntityRef_release(&proxies_[i]->ref);
      EntityRef_release(&readers_[i]->head.ref);
    }
  }
  // The reader `proxy` stands for in participant `p`, and its proxy of the
  // writer; false when either is missing (a match not complete on the
  // reader's side yet).
  bool add(RtpsParticipant *p, RtpsWriter *writer, const DataReaderProxy *proxy) {
    RtpsReader *reader = DomainParticipant_get_datareader(p, proxy->entity_id);
    if (reader == nullptr) return false;
    DataWriterProxy *mine =
        DataReader_get_datawriter_proxy(reader, writer->participant->rtps.guid_prefix, writer->entity_id);
    if (mine == nullptr) {
      EntityRef_release(&reader->head.ref);
      return false;
    }
    readers_[count_] = reader;
    proxies_[count_++] = mine;
    return true;
  }
  RtpsReader *reader(size_t i) const { return readers_[i]; }
  DataWriterProxy *proxy(size_t i) const { return proxies_[i]; }

 private:
  RtpsReader *readers_[kDirectReaders];
  DataWriterProxy *proxies_[kDirectReaders];
  size_t count_ = 0;
};

// The sample to the readers of one participant of this process (`n` proxies
// of the writer, all naming that participant), taken in an exclusive pass of
// its protocol engine so that the readers' receive state changes on one
// thread at a time, as it always does. Each reader whose cache kept the
// sample acknowledges it at once; one that refused it does not, and the
// writer's ordinary repair brings it over later. False when the group was
// left to the ordinary path.
//
// The writing thread hands over the sample it wrote (`data`, up to `upto`);
// the drain hands over what is in the history up to `upto` (`data` null), at
// most a batch beyond what went out.
bool deliver_direct_group(RtpsWriter *writer, Data *data, DataReaderProxy *const *group, size_t n, int64_t upto) {
  DomainParticipantProxy *remote = group[0]->participant_proxy;
  if (n > kDirectReaders || !DomainParticipantProxy_is_local(remote)) return false;
  // One thread at a time moves what went out to these readers: a drain of
  // the publisher's engine that is running now keeps the backlog.
  std::unique_lock<std::recursive_mutex> drain(writer->drain_mutex, std::try_to_lock);
  if (!drain.owns_lock()) return false;
  const int64_t sent = direct_sent(group, n);
  if (sent < 0) return false;
  const int64_t seq = data != nullptr ? upto : std::min<int64_t>(upto, sent + READ_BATCH);
  if (sent >= seq) return true;
  // Held across the hand-over, as in-process delivery does: the participant
  // being deleted waits for it before it lets go of the local one.
  korvo::ReadGuard guard(&remote->lock);
  RtpsParticipant *target = remote->local_participant;
  if (remote->local == nullptr || target == nullptr || target->rtps.security_handle != nullptr) return false;
  DirectBacklog backlog;
  if (!backlog.read(writer, data, sent, seq)) return false;
  const korvo_event_exclusive pass(target->event_engine, kDirectSpins);
  if (!pass.held()) return false;
  DirectTargets targets;
  for (size_t i = 0; i < n; ++i)
    if (!targets.add(target, writer, group[i])) return false;
  // A reader held at a refused or missing sample keeps what follows in its
  // reorder window; past that window it would drop the sample, so the
  // ordinary path (paced, announced by heartbeats) takes over.
  for (size_t i = 0; i < n; ++i)
    if (seq >= DataReader_acknowledged_base(targets.proxy(i)) + REORDER_WINDOW) return false;
  const rtps_Time now = rtps_time();
  for (uint32_t k = 0; k < backlog.count(); ++k) {
    const Data *entry = backlog.at(k);
    const int64_t s = entry->sample.sequence_number;
    for (size_t i = 0; i < n; ++i) {
      Data *copy = rtps_intra_copy(entry, now);
      if (copy == nullptr) return false;
      // Sent as far as the drain is concerned: it never sends it again.
      raise_sent(group[i], s, 0);
      DomainParticipant_hand_over(targets.reader(i), targets.proxy(i), copy);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const int64_t base = DataReader_acknowledged_base(targets.proxy(i));
    if (base > sent + 1) writer_note_direct_ack(writer, group[i], base);
  }
  return true;
}

bool drain_direct(RtpsWriter *writer, const WriterSnapshot &snap, size_t i, size_t n, uint64_t last, bool *again) {
  DataReaderProxy *const *group = snap.proxies.data() + i;
  if (!DomainParticipantProxy_is_local(group[0]->participant_proxy) || !direct_writer(writer)) return false;
  for (size_t k = 0; k < n; ++k)
    if (!writer_serves_unicast(writer, snap, group[k], true)) return false;
  if (!deliver_direct_group(writer, nullptr, group, n, static_cast<int64_t>(last))) return false;
  for (size_t k = 0; k < n; ++k)
    if (read_seq_sent(group[k]) < static_cast<int64_t>(last)) *again = true;
  return true;
}

}  // namespace

bool DataWriter_deliver_direct(RtpsWriter *writer, Data *data) {
  if (!direct_candidate(writer, data)) return false;
  static constexpr uint8_t kNil[12] = {};
  const uint64_t lifespan = writer_lifespan(writer);
  if (std::memcmp(data->destination_prefix, kNil, 12) != 0 ||
      writer_entry_expired(data, lifespan, lifespan != 0 ? rtps_time() : 0))
    return false;
  WriterSnapshot snap(writer);
  if (snap.count == 0) return false;
  bool all = true;
  for (size_t i = 0; i < snap.count;) {
    const size_t run = participant_run(snap, i);
    all = deliver_direct_group(writer, data, snap.proxies.data() + i, run, data->sample.sequence_number) && all;
    i += run;
  }
  return all;
}
