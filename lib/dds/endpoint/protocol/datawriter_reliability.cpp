// The reliable writer after the first send: what it does with its readers'
// ACKNACK and NACK_FRAG, resending what they miss, repeating heartbeats,
// dropping acknowledged samples, and its deadline and liveliness timers.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>

#include "config.h"
#include "rtps_writer.h"
#include "rtps_writer_internal.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "rtps_time.h"
#include "rtps_publisher.h"
#include "topic_description.h"

namespace {

constexpr uint32_t READ_BATCH = 128;

#define GUID_FMT "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x"
#define GUID_ARGS(p, e)                                                                                 \
  (p)[0], (p)[1], (p)[2], (p)[3], (p)[4], (p)[5], (p)[6], (p)[7], (p)[8], (p)[9], (p)[10], (p)[11],     \
      static_cast<uint8_t>((e) >> 24), static_cast<uint8_t>((e) >> 16), static_cast<uint8_t>((e) >> 8), \
      static_cast<uint8_t>(e)

const char *topic_name(RtpsWriter *writer) {
  return writer->topic != nullptr ? writer->topic->name(writer->topic) : "";
}

bool active_reliable(const RtpsWriter *writer) {
  return writer->enabled.load() != 0 && DataWriter_is_reliable(writer);
}

bool info_ignored(const DataReaderProxy *proxy) {
  return proxy->info != nullptr && __atomic_load_n(&proxy->info->ignored, __ATOMIC_RELAXED) != 0;
}

bool reader_volatile(const DataReaderProxy *proxy) {
  return proxy->volatile_reader != 0;
}

bool reader_reliable(const DataReaderProxy *proxy) {
  return proxy->reliable != 0;
}

int64_t ack_base_of(DataReaderProxy *proxy) {
  korvo::MutexGuard guard(&proxy->ack_lock);
  return proxy->ack_base;
}

// Post a publisher event for the writer with a reference of its own.
void post_writer_event(RtpsWriter *writer, uint32_t type, uint64_t delay) {
  korvo_event *engine = writer->publisher != nullptr ? writer->publisher->engine : nullptr;
  if (engine == nullptr) return;
  void *ref = EntityRef_acquire(&writer->header.ref);
  if (ref == nullptr) return;
  korvo_event_add(engine, type, delay, reinterpret_cast<uint64_t>(ref), DataWriter_event_cancel);
}

void note_vacuumed(RtpsWriter *writer, int64_t position) {
  int64_t seen = writer->vacuumed_to.load(std::memory_order_relaxed);
  while (seen < position && !writer->vacuumed_to.compare_exchange_weak(seen, position, std::memory_order_relaxed)) {
  }
}

bool bit_set(const uint32_t *bitmap, uint64_t i) {
  return i < 256 && (bitmap[i / 32] & (0x80000000u >> (i % 32))) != 0;
}

// Under ack_lock: sequence number s (within [ack_base, ack_base + 255]) is
// asked for in the ACKNACK state, which grows to cover it.
void request_sequence(DataReaderProxy *proxy, int64_t s) {
  const uint32_t index = static_cast<uint32_t>(s - proxy->ack_base);
  if (index + 1 > proxy->ack_num_bits) {
    for (uint32_t i = proxy->ack_num_bits; i <= index; ++i) proxy->ack_bitmap[i / 32] &= ~(0x80000000u >> (i % 32));
    proxy->ack_num_bits = index + 1;
  }
  proxy->ack_bitmap[index / 32] |= 0x80000000u >> (index % 32);
}

void drop_fragment_request(DataReaderProxy *proxy, DataReaderProxyNackFrag &slot) {
  if (slot.num_bits == 0) return;
  slot.num_bits = 0;
  proxy->nack_frag_pending -= 1;
}

// Under ack_lock, after an ACKNACK replaced the ACKNACK state: a reader
// sends its NACK_FRAGs and then an ACKNACK whose bitmap leaves the partly
// received samples out (its base may name one of them). The fragments it
// asked for are still wanted, so those samples stay requested; requests the
// new base acknowledged are dropped.
void keep_fragment_requests(DataReaderProxy *proxy) {
  if (proxy->nack_frag_pending == 0) return;  // also before any NACK_FRAG
  for (DataReaderProxyNackFrag &slot : std::span(proxy->nack_frag, READER_PROXY_NACK_FRAG_SLOTS)) {
    if (slot.num_bits == 0) continue;
    if (slot.seq < proxy->ack_base) {
      drop_fragment_request(proxy, slot);
    } else if (slot.seq <= proxy->ack_base + 255) {
      request_sequence(proxy, slot.seq);
    }
  }
}

// Repair credit a reader's progress gives back per sequence number it
// acknowledges. One per number kept a reader whose repairs had been lost
// (the credit spent, the base held at a hole) at one sample per request
// round: each resend moved its base by one and earned one. A whole
// datagram of packed small samples lost then took a round trip per sample,
// and a 64 B stream under 5 % loss ran at 1k samples/s for seconds until
// the next heartbeat period refilled the credit. Two per number doubles
// what each round may resend while the repairs arrive, up to the budget; a
// reader that does not progress still earns nothing.
constexpr int64_t kRepairCreditPerProgress = 2;

// Under ack_lock: a new ACKNACK base past every one before gives back
// repair credit for the sequence numbers it acknowledges.
void credit_progress(DataReaderProxy *proxy, int64_t base) {
  if (base <= proxy->repair_credited_base) return;
  const int64_t gained =
      std::min<int64_t>(kRepairCreditPerProgress * (base - proxy->repair_credited_base), READER_PROXY_REPAIR_BUDGET);
  proxy->repair_credited_base = base;
  proxy->repair_credit =
      static_cast<int32_t>(std::min<int64_t>(READER_PROXY_REPAIR_BUDGET, proxy->repair_credit + gained));
}

// Under ack_lock: the reader has everything before `base` and asks for the
// `bits` samples `bitmap` marks from there; the writer's record of it says
// so. Answers the base it had before.
int64_t take_ack(DataReaderProxy *proxy, int64_t base, uint32_t bits, const uint32_t *bitmap) {
  const int64_t previous_base = proxy->ack_base;
  proxy->ack_base = base;
  proxy->ack_num_bits = bits;
  std::memset(proxy->ack_bitmap, 0, sizeof proxy->ack_bitmap);
  if (bits != 0) std::memcpy(proxy->ack_bitmap, bitmap, ((bits + 31) / 32) * 4);
  keep_fragment_requests(proxy);
  credit_progress(proxy, base);
  return previous_base;
}

// Whether the writer's records reach the proxy's reader by hand-over inside
// this process (a secure participant sends even to itself over UDP).
bool handed_over(const RtpsWriter *writer, const DataReaderProxy *proxy) {
  return writer->participant->rtps.security_handle == nullptr &&
         DomainParticipantProxy_is_local(proxy->participant_proxy);
}

// Under ack_lock: the credit of the current heartbeat period, refilled when
// a period has passed since the last refill. The credit guards a socket and
// a peer: repairs that overrun the reader's socket buffer are lost and asked
// for again, and a remote reader repeating its requests must not draw
// traffic without bound. A reader this process hands records to has neither
// and is answered in full (see resend_to for what keeps that bounded).
int32_t repair_credit_now(RtpsWriter *writer, DataReaderProxy *proxy, uint64_t now) {
  if (now - static_cast<uint64_t>(proxy->repair_period_start) >= writer->heartbeat_period) {
    proxy->repair_credit = READER_PROXY_REPAIR_BUDGET;
    proxy->repair_period_start = static_cast<int64_t>(now);
  }
  return proxy->repair_credit;
}

}  // namespace

// ---- Acknowledgement floor -----------------------------------------------------------

// A floor that lags (a reader ignored since, a concurrent refresh) only moves
// a write between sending at once and through the publisher's engine; both
// paths deliver every sample.
namespace {

void store_ack_floor(RtpsWriter *writer) {
  int64_t floor = INT64_MAX;
  bool in_process = true;
  for (DataReaderProxy *proxy : writer->proxies) {
    if (info_ignored(proxy) || !reader_reliable(proxy)) continue;
    floor = std::min(floor, ack_base_of(proxy));
    in_process = in_process && handed_over(writer, proxy);
  }
  writer->floor_in_process.store(in_process, std::memory_order_relaxed);
  writer->ack_floor.store(floor, std::memory_order_relaxed);
}

}  // namespace

void writer_refresh_ack_floor(RtpsWriter *writer) {
  std::lock_guard<std::mutex> lock(writer->ack_floor_lock);
  store_ack_floor(writer);
}

// The floor is the lowest base, so an answer that neither comes from the
// reader holding it nor goes back leaves it as it is: a writer with many
// readers walks them when its slowest one answers, not on every ACKNACK.
void writer_follow_ack(RtpsWriter *writer, DataReaderProxy *proxy, int64_t previous_base, int64_t base) {
  if (!reader_reliable(proxy)) return;
  std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
  // Under the floor's own lock: a walk that read this reader's old base
  // (the vacuum's) has stored its floor before this test reads it.
  std::lock_guard<std::mutex> floor_lock(writer->ack_floor_lock);
  if (base >= previous_base && previous_base > writer->ack_floor.load(std::memory_order_relaxed)) return;
  store_ack_floor(writer);
}

void writer_note_direct_ack(RtpsWriter *writer, DataReaderProxy *proxy, int64_t base) {
  korvo::MutexGuard ack_guard(&proxy->ack_lock);
  if (base <= proxy->ack_base) return;
  // A request still open for a sample at or past the new base stays the
  // protocol's to serve (its answer replaces this base anyway); one the
  // base passed is answered: the reader has every sample it named.
  uint32_t asked = 0;
  for (uint32_t i = 0; i < proxy->ack_num_bits; ++i)
    if (bit_set(proxy->ack_bitmap, i)) asked = i + 1;
  if (asked != 0 && proxy->ack_base + asked > base) return;
  const int64_t previous_base = take_ack(proxy, base, 0, nullptr);
  ack_guard.unlock();
  std::atomic_ref<uint32_t>(proxy->heartbeats_unanswered).store(0, std::memory_order_relaxed);
  writer_follow_ack(writer, proxy, previous_base, base);
  // As for an ACKNACK: the room a paced or blocked write waits for.
  if (writer_vacuums_anywhere(writer) && writer_vacuum_would_release(writer)) DataWriter_vacuum_buffer(writer);
}

// Not when the floor did not pass what the last vacuum released (an answer
// of a reader above the floor, one repeating its base): such answers of a
// stream would each wake the publisher's thread for nothing.
bool writer_vacuum_would_release(const RtpsWriter *writer) {
  const int64_t floor = writer->ack_floor.load(std::memory_order_relaxed);
  return floor == INT64_MAX || floor - 1 > writer->vacuumed_to.load(std::memory_order_relaxed);
}

bool writer_vacuums_anywhere(const RtpsWriter *writer) {
  return !DataWriter_is_builtin(writer) || writer->qos.durability.kind == dds_VOLATILE_DURABILITY_QOS;
}

void writer_hold_for_reader(RtpsWriter *writer, int64_t base) {
  // The history's mark and the vacuum's record of it both go back, so that
  // the reader's first answer moves them forward again.
  const int64_t position = std::max<int64_t>(base - 1, 0);
  Buffer_acked(writer->history, static_cast<uint64_t>(position));
  if (writer->vacuumed_to.load(std::memory_order_relaxed) > position)
    writer->vacuumed_to.store(position, std::memory_order_relaxed);
}

bool writer_awaits_acknowledgement(const RtpsWriter *writer, uint64_t seq) {
  return writer->ack_floor.load(std::memory_order_relaxed) <= static_cast<int64_t>(seq);
}

// ---- Received requests ----------------------------------------------------------------

void DataWriter_on_acknack(RtpsWriter *writer, Data *acknack) {
  if (!active_reliable(writer)) {
    Data_free(acknack);
    return;
  }
  const DataAckNack &a = acknack->acknack;
  DOMAIN_LOG(GLOG_LEVEL_DEBUG,
             "DataWriter [%05x:%s]: Recv ACKNACK: readerGUID: " GUID_FMT ", count[%u] base[%lu] numBits[%u] final[%s]",
             writer->entity_id, topic_name(writer), GUID_ARGS(acknack->source_prefix, acknack->reader_id), a.count,
             static_cast<unsigned long>(a.bitmap_base), a.num_bits, a.final ? "true" : "false");
  DataReaderProxy *proxy = DataWriter_get_datareader_proxy(writer, acknack->source_prefix, acknack->reader_id);
  if (proxy == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter Cannot find DataReaderProxy: %04x", acknack->reader_id);
    Data_free(acknack);
    return;
  }
  DomainParticipantProxy_touch(proxy->participant_proxy, rtps_time());
  if (info_ignored(proxy)) {
    EntityRef_release(&proxy->ref);
    Data_free(acknack);
    return;
  }
  // The handler runs on the participant's one protocol thread: the count is
  // compared and moved there only.
  if (a.count <= proxy->count_acknack) {
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "DataWriter Duplicated AckNack message: %u from " GUID_FMT, a.count,
               GUID_ARGS(acknack->source_prefix, acknack->reader_id));
    EntityRef_release(&proxy->ref);
    Data_free(acknack);
    return;
  }
  // Stored atomically: diagnostics and tests read it without the lock.
  std::atomic_ref<uint32_t>(proxy->count_acknack).store(a.count, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(proxy->heartbeats_unanswered).store(0, std::memory_order_relaxed);
  if (a.bitmap_base == 0 && a.final == 0) {
    // A reader announcing itself: tell it what there is, nothing included.
    // A peer left without an answer repeats its announcement at a high rate.
    writer_announce_heartbeat(writer, proxy, true);
    EntityRef_release(&proxy->ref);
    Data_free(acknack);
    return;
  }
  const uint32_t bits = std::min<uint32_t>(a.num_bits, 256);
  // Base 0 from a non-preemptive ACKNACK still acknowledges nothing.
  int64_t base = std::max<int64_t>(a.bitmap_base, 1);
  korvo::MutexGuard ack_guard(&proxy->ack_lock);
  // A reader of this process may have been handed samples, and their
  // acknowledgement noted (writer_note_direct_ack), after it sent this
  // answer: a pure acknowledgement below the noted base is older news, not a
  // reader going back. Taken as it stands, it left the writer waiting for an
  // acknowledgement of samples its history had let go, which no heartbeat
  // can ask for any more.
  if (bits == 0 && base < proxy->ack_base && handed_over(writer, proxy)) base = proxy->ack_base;
  proxy->hb_time = static_cast<int64_t>(rtps_time());
  proxy->ack_count = a.count;
  const int64_t previous_base = take_ack(proxy, base, bits, a.bitmap);
  const bool asks = proxy->ack_num_bits != 0;
  ack_guard.unlock();
  writer_follow_ack(writer, proxy, previous_base, base);
  if (asks) {
    writer->repair_request_count.fetch_add(1);
    DataWriter_enqueue_resending(writer, proxy);
  } else {
    if (!reader_volatile(proxy) && a.count == 1) DataWriter_send_heartbeat(writer, proxy, true, false, false, 0, 0);
    // At once, in the thread that took the acknowledgement: a hand-off to
    // the publisher's thread cost a thread wake-up per acknowledgement, and
    // a writer blocked on a full history or paced waits for this room. A
    // durable writer keeps the samples, but its paced writes wait for the
    // acknowledgement all the same.
    if (writer_vacuums_anywhere(writer) && writer_vacuum_would_release(writer)) DataWriter_vacuum_buffer(writer);
  }
  EntityRef_release(&proxy->ref);
  Data_free(acknack);
}

void DataWriter_on_nack_frag(RtpsWriter *writer, Data *nack_frag) {
  if (!active_reliable(writer)) {
    Data_free(nack_frag);
    return;
  }
  const DataNackFrag &n = nack_frag->nack_frag;
  DOMAIN_LOG(GLOG_LEVEL_DEBUG,
             "DataWriter [%05x:%s]: Recv NACK_FRAG: readerGUID: " GUID_FMT ", seq[%lu] count[%u] base[%u] numBits[%u]",
             writer->entity_id, topic_name(writer), GUID_ARGS(nack_frag->source_prefix, nack_frag->reader_id),
             static_cast<unsigned long>(n.writer_sn), n.count, n.bitmap_base, n.num_bits);
  DataReaderProxy *proxy = DataWriter_get_datareader_proxy(writer, nack_frag->source_prefix, nack_frag->reader_id);
  if (proxy == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter Cannot find DataReaderProxy: %04x", nack_frag->reader_id);
    Data_free(nack_frag);
    return;
  }
  DomainParticipantProxy_touch(proxy->participant_proxy, rtps_time());
  bool taken = false;
  if (!info_ignored(proxy) && n.bitmap_base != 0 && n.num_bits != 0 && n.count > proxy->count_nack_frag) {
    const int64_t s = n.writer_sn;
    korvo::MutexGuard guard(&proxy->ack_lock);
    // The reader's first fragment request makes room for all of them.
    if (proxy->nack_frag == nullptr)
      proxy->nack_frag = new (std::nothrow) DataReaderProxyNackFrag[READER_PROXY_NACK_FRAG_SLOTS]();
    if (proxy->nack_frag != nullptr && s >= proxy->ack_base && s <= proxy->ack_base + 255) {
      DataReaderProxyNackFrag &slot = proxy->nack_frag[static_cast<uint64_t>(s) % READER_PROXY_NACK_FRAG_SLOTS];
      if (slot.num_bits == 0) proxy->nack_frag_pending += 1;
      slot.seq = s;
      slot.base = n.bitmap_base;
      slot.num_bits = std::min<uint32_t>(n.num_bits, 256);
      slot.count = n.count;
      std::memcpy(slot.bitmap, n.bitmap, sizeof slot.bitmap);
      request_sequence(proxy, s);
      proxy->count_nack_frag = n.count;
      taken = true;
    }
  }
  if (taken) {
    writer->repair_request_count.fetch_add(1);
    DataWriter_enqueue_resending(writer, proxy);
  }
  EntityRef_release(&proxy->ref);
  Data_free(nack_frag);
}

void DataWriter_enqueue_resending(RtpsWriter *writer, DataReaderProxy *proxy) {
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(writer->resend_lock);
    if (proxy->resend_queued != 0) return;
    if (EntityRef_acquire(&proxy->ref) == nullptr) return;
    try {
      writer->resend_list.push_back(proxy);
    } catch (const std::bad_alloc &) {
      EntityRef_release(&proxy->ref);
      return;
    }
    proxy->resend_queued = 1;
    was_empty = writer->resend_list.size() == 1;
  }
  if (was_empty) post_writer_event(writer, PUBLISHER_EVENT_RESEND, 1);
}

// ---- Resending ----------------------------------------------------------------------

namespace {

// The count of the pending fragment request for sample s, 0 when none.
uint32_t fragment_request_count(DataReaderProxy *proxy, uint64_t s) {
  korvo::MutexGuard guard(&proxy->ack_lock);
  if (proxy->nack_frag == nullptr) return 0;
  const DataReaderProxyNackFrag &slot = proxy->nack_frag[s % READER_PROXY_NACK_FRAG_SLOTS];
  return slot.num_bits != 0 && slot.seq == static_cast<int64_t>(s) ? slot.count : 0;
}

// Sample s went out, with the fragments its request named: that request is
// answered. A newer NACK_FRAG that arrived meanwhile (another count) stays.
void fragment_request_served(DataReaderProxy *proxy, uint64_t s, uint32_t count) {
  if (count == 0) return;
  korvo::MutexGuard guard(&proxy->ack_lock);
  if (proxy->nack_frag == nullptr) return;
  DataReaderProxyNackFrag &slot = proxy->nack_frag[s % READER_PROXY_NACK_FRAG_SLOTS];
  if (slot.seq == static_cast<int64_t>(s) && slot.count == count) drop_fragment_request(proxy, slot);
}

void resend_to(RtpsWriter *writer, DataReaderProxy *proxy) {
  const bool flush = writer_flush_each(writer);
  const uint32_t hb_every = writer_heartbeat_per_max_samples();
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(writer->history, &first, &last);

  korvo::MutexGuard ack_guard(&proxy->ack_lock);
  const int64_t base = proxy->ack_base;
  const uint32_t bits = std::min<uint32_t>(proxy->ack_num_bits, 256);
  uint32_t bitmap[DATA_BITMAP_WORDS];
  std::memcpy(bitmap, proxy->ack_bitmap, sizeof bitmap);
  const bool in_full = handed_over(writer, proxy);
  const int32_t credit = in_full ? READER_PROXY_REPAIR_BUDGET : repair_credit_now(writer, proxy, rtps_time());
  // Without credit left only the sample at the reader's base is answered,
  // one sample a request: the rest of the request waits for the next period
  // or for the reader's progress, which gives credit back. That one sample
  // holds the reader's window back; unanswered, a reader whose full cache
  // had refused the samples the credit went on waited a period (seconds)
  // for it while the writer wrote on past its window, all of that lost
  // again. The heartbeat closing such an answer goes only with the first
  // answer for a base: a reader whose full cache refuses the sample answers
  // every heartbeat with the same request, and the two sides then played
  // it back and forth (18,000 datagrams a second to a reader whose
  // application took nothing). Asked again for the same base, the sample
  // goes alone; a reader that made room asks for it by itself, and its next
  // base gives credit back. A reader of this process, answered in full
  // without credit, is held to the same rule: its full cache otherwise drew
  // a whole resend pass for every heartbeat, for as long as its application
  // took nothing.
  const bool base_only = credit <= 0;
  const bool base_asked = bits != 0 && bit_set(bitmap, 0);
  bool announce = true;
  if ((base_only || in_full) && base_asked) {
    announce = proxy->repair_base_alone != base;
    proxy->repair_base_alone = base;
  }
  ack_guard.unlock();

  if (reader_volatile(proxy) && base <= proxy->seq_skip) {
    DataWriter_send_gap_for_skip(writer, flush, static_cast<uint64_t>(proxy->seq_skip) + 1, proxy->participant_proxy);
  }
  if (bits == 0 || base < 1 || (base_only && !base_asked)) return;
  // Never answer for numbers that were never sent: they come with new data.
  const uint64_t to =
      std::min<uint64_t>(static_cast<uint64_t>(base) + (base_only ? 0 : static_cast<uint64_t>(bits) - 1), last);
  if (to < static_cast<uint64_t>(base)) return;
  Data *entries[READ_BATCH];
  const uint32_t read = Buffer_read_by_seq(writer->history, entries, READ_BATCH, static_cast<uint64_t>(base), to);
  auto wanted = [&](uint64_t s) {
    return static_cast<int64_t>(s) > proxy->seq_skip && bit_set(bitmap, s - static_cast<uint64_t>(base));
  };
  // One pass resends what the credit allows and at most a pace window of
  // payload: 128 samples of 16 KiB at once were twice the reader's socket
  // buffer, and the repair overflowed it into the next repair. The
  // heartbeat after the last sample of the pass asks for an answer: a
  // reader that still misses more (a request is answered a pass at a time,
  // and the window ends 256 past its base) says so at once instead of
  // waiting for the next periodic heartbeat.
  uint64_t closing = 0;
  {
    const uint64_t pace_bytes = writer_pace_bytes(writer);
    int32_t planned = 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < read; ++i) {
      const Data *entry = entries[i];
      if (entry == nullptr) continue;
      const uint64_t s = static_cast<uint64_t>(entry->sample.sequence_number);
      if (!wanted(s)) continue;
      if (!writer_is_gap(entry)) {
        if (planned >= std::max(credit, 1) || (planned != 0 && bytes >= pace_bytes)) break;
        ++planned;
        bytes += Data_get_payload_size(entry);
      }
      closing = s;
    }
  }
  // A position the history holds as a hole (its record taken out before it
  // was acknowledged) is answered by a GAP: unanswered, the reader would
  // ask for it, and hold back everything after it, for good. The GAP's
  // bitmap comes from the history, so held samples are never in it.
  bool holes = false;
  for (uint32_t i = 0; i < read; ++i) holes = holes || entries[i] == nullptr;
  uint64_t gap_from = 0;
  uint64_t handled = 0;
  uint64_t last_read = 0;
  int32_t spent = 0;
  for (uint32_t i = 0; i < read; ++i) {
    Data *entry = entries[i];
    if (entry == nullptr) continue;
    const uint64_t s = static_cast<uint64_t>(entry->sample.sequence_number);
    last_read = std::max(last_read, s);
    if (!wanted(s) || s > closing) {
      Data_free(entry);
      continue;
    }
    handled = s;
    if (writer_is_gap(entry)) {
      if (writer_peer_wants_status_data(proxy->participant_proxy)) {
        Data *status = writer_status_info_data(writer, s);
        if (status != nullptr) {
          DataWriter_send_data(writer, status, flush, proxy->participant_proxy);
          Data_free(status);
        }
      } else if (gap_from == 0) {
        gap_from = s;
      }
      Data_free(entry);
    } else {
      const uint32_t asked = fragment_request_count(proxy, s);
      writer_note_repair(writer, proxy, entry, base);
      writer_send_sample(writer, entry, proxy, flush, "Resend");
      fragment_request_served(proxy, s, asked);
      spent += 1;
    }
    if (announce && s % hb_every == 0) {
      writer_raise_sent(proxy, static_cast<int64_t>(s), static_cast<int64_t>(rtps_time()));
      DataWriter_send_heartbeat(writer, proxy, flush, false, s != closing, 0, 0);
    }
  }
  if (spent != 0) {
    korvo::MutexGuard spend_guard(&proxy->ack_lock);
    proxy->repair_credit = std::max(0, proxy->repair_credit - spent);
  }
  if (gap_from != 0) DataWriter_send_gap(writer, flush, gap_from, last_read, proxy->participant_proxy);
  if (holes) DataWriter_send_gap(writer, flush, static_cast<uint64_t>(base), to, proxy->participant_proxy);
  if (announce && (handled % hb_every != 0 || handled == 0)) {
    if (handled != 0) writer_raise_sent(proxy, static_cast<int64_t>(handled), static_cast<int64_t>(rtps_time()));
    DataWriter_send_heartbeat(writer, proxy, flush, false, false, 0, 0);
  }
}

}  // namespace

void DataWriter_resend_data(RtpsWriter *writer) {
  std::vector<DataReaderProxy *> taken;
  {
    std::lock_guard<std::mutex> lock(writer->resend_lock);
    taken.swap(writer->resend_list);
    writer->resend_list.swap(writer->resend_spare);
    for (DataReaderProxy *proxy : taken) proxy->resend_queued = 0;
  }
  for (DataReaderProxy *proxy : taken) {
    resend_to(writer, proxy);
    EntityRef_release(&proxy->ref);
  }
  DataWriter_flush_if_pending(writer);
  // Its room waits for the next pass; reserved anew at every pass, the
  // list allocated once per request served.
  taken.clear();
  std::lock_guard<std::mutex> lock(writer->resend_lock);
  if (writer->resend_spare.capacity() < taken.capacity()) writer->resend_spare.swap(taken);
}

// ---- Periodic heartbeats -----------------------------------------------------------------

uint64_t writer_heartbeat_backoff(uint64_t period, uint32_t unanswered) {
  if (unanswered <= kHeartbeatsBeforeBackoff) return period;
  const uint64_t ceiling = std::max(period, kHeartbeatBackoffCeiling);
  const uint32_t shift = std::min<uint32_t>(unanswered - kHeartbeatsBeforeBackoff, 20);
  return period > (ceiling >> shift) ? ceiling : std::min(period << shift, ceiling);
}

void DataWriter_send_heartbeat_unicast_if_needed(RtpsWriter *writer, uint64_t now, DataReaderProxy *proxy,
                                                 uint64_t first, uint64_t last) {
  if (!reader_reliable(proxy)) return;
  std::atomic_ref<uint32_t> unanswered(proxy->heartbeats_unanswered);
  const uint64_t period = writer_heartbeat_backoff(writer->heartbeat_period, unanswered.load());
  korvo::WriteGuard guard(&proxy->lock);
  const bool due = static_cast<uint64_t>(proxy->heartbeat_sent_time) + period < now;
  if (due) proxy->heartbeat_sent_time = static_cast<int64_t>(now);
  guard.unlock();
  if (!due) return;
  if (static_cast<uint64_t>(ack_base_of(proxy)) - 1 < last) {
    unanswered.fetch_add(1, std::memory_order_relaxed);
    DataWriter_send_heartbeat(writer, proxy, false, false, false, first, last);
  }
}

void DataWriter_send_heartbeat_multicast_if_needed(RtpsWriter *writer, uint64_t now, DataReaderProxy *const *proxies,
                                                   size_t count, uint64_t first, uint64_t last) {
  bool unacked = false;
  // What went out to all of them, not what the history holds: samples still
  // waiting for the drain would be asked for as missing, and sent twice.
  uint64_t announced = last;
  for (size_t i = 0; i < count; ++i) {
    DataReaderProxy *proxy = proxies[i];
    // A best-effort reader never acknowledges: it would have the group
    // asked for ever.
    if (!reader_reliable(proxy)) continue;
    korvo::WriteGuard guard(&proxy->lock);
    const bool due = static_cast<uint64_t>(proxy->heartbeat_sent_time) + writer->heartbeat_period / 2 < now;
    if (due) proxy->heartbeat_sent_time = static_cast<int64_t>(now);
    // (A reader still sent its history by unicast does not hold it back.)
    if (proxy->seq_sent >= proxy->seq_history)
      announced = std::min(announced, static_cast<uint64_t>(std::max<int64_t>(proxy->seq_sent, 0)));
    guard.unlock();
    if (due && static_cast<uint64_t>(ack_base_of(proxy)) - 1 < last) unacked = true;
  }
  if (unacked) DataWriter_send_heartbeat(writer, nullptr, false, false, false, first, announced);
}

void DataWriter_send_heartbeat_if_needed(RtpsWriter *writer, uint64_t now) {
  WriterSnapshot snap(writer);
  if (snap.count == 0) return;
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(writer->history, &first, &last);
  bool multicast_left = false;
  DataReaderProxy *previous = nullptr;
  for (size_t i = 0; i < snap.count; ++i) {
    DataReaderProxy *proxy = snap.proxies[i];
    if (!writer_serves_unicast(writer, snap, proxy, false)) {
      multicast_left = true;
      continue;
    }
    if (previous != nullptr && previous->participant_proxy == proxy->participant_proxy) {
      writer_follow_previous(previous, proxy);
      continue;
    }
    DataWriter_send_heartbeat_unicast_if_needed(writer, now, proxy, first, last);
    previous = proxy;
  }
  if (multicast_left) {
    DataWriter_send_heartbeat_multicast_if_needed(writer, now, snap.proxies.data(), snap.count, first, last);
  }
}

uint64_t DataWriter_next_periodic_work(RtpsWriter *writer) {
  // The queue first: a submessage queued before this lock was taken is seen
  // here, and what the writer changed before queueing it below.
  korvo::rt::spin_lock(writer->submessage_lock);
  const bool pending = writer->submessage_count != 0;
  korvo::rt::spin_unlock(writer->submessage_lock);
  if (pending) return 0;
  WriterSnapshot snap(writer);
  if (snap.count == 0) return UINT64_MAX;
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(writer->history, &first, &last);
  // The same tests as DataWriter_send_heartbeat_if_needed, with the time
  // each reader's next heartbeat falls due (its test is strictly later).
  uint64_t next = UINT64_MAX;
  for (size_t i = 0; i < snap.count; ++i) {
    DataReaderProxy *proxy = snap.proxies[i];
    if (!reader_reliable(proxy)) continue;
    uint64_t period;
    if (writer_serves_unicast(writer, snap, proxy, false)) {
      period = writer_heartbeat_backoff(writer->heartbeat_period,
                                        std::atomic_ref<uint32_t>(proxy->heartbeats_unanswered).load());
    } else {
      period = writer->heartbeat_period / 2;
    }
    if (static_cast<uint64_t>(ack_base_of(proxy)) - 1 >= last) continue;
    korvo::ReadGuard guard(&proxy->lock);
    const uint64_t sent = static_cast<uint64_t>(proxy->heartbeat_sent_time);
    guard.unlock();
    next = std::min(next, sent > UINT64_MAX - period - 1 ? UINT64_MAX - 1 : sent + period + 1);
  }
  return next;
}

void DataWriter_solicit_acknowledgements(RtpsWriter *writer, bool in_process) {
  if (!active_reliable(writer)) return;
  WriterSnapshot snap(writer);
  if (snap.count == 0) return;
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(writer->history, &first, &last);
  // The window stays full until these readers answer; the last heartbeat
  // they were sent may be lost or outrun by an older one, and the periodic
  // heartbeat is seconds away. Not final, so that each of them answers.
  // It announces what went out to the reader, not what the history holds:
  // samples still waiting for the publisher's drain would be asked for as
  // missing and then sent twice, a burst that overran the reader's socket.
  // Those samples bring their own heartbeat when the drain sends them.
  // Readers that take the samples by multicast are asked by multicast too,
  // once for all: they read that socket on another thread than their
  // unicast one, where a heartbeat could overtake the samples it announces,
  // and every one of them then asked for those samples as missing.
  bool multicast_asks = false;
  uint64_t multicast_announced = last;
  for (size_t i = 0; i < snap.count; ++i) {
    DataReaderProxy *proxy = snap.proxies[i];
    if (!reader_reliable(proxy) || (in_process && !DomainParticipantProxy_is_local(proxy->participant_proxy))) continue;
    const uint64_t sent = static_cast<uint64_t>(std::max<int64_t>(writer_seq_sent(proxy), 0));
    const uint64_t announced = std::min(last, sent);
    const bool by_multicast =
        !DomainParticipantProxy_is_local(proxy->participant_proxy) && !writer_serves_unicast(writer, snap, proxy, true);
    if (by_multicast) multicast_announced = std::min(multicast_announced, announced);
    if (static_cast<uint64_t>(ack_base_of(proxy)) - 1 >= announced) continue;
    if (by_multicast) {
      multicast_asks = true;
      continue;
    }
    DataWriter_send_heartbeat(writer, proxy, false, false, false, first, announced);
  }
  if (multicast_asks) DataWriter_send_heartbeat(writer, nullptr, false, false, false, first, multicast_announced);
  DataWriter_flush_if_pending(writer);
}

// ---- Vacuum ----------------------------------------------------------------------------

void DataWriter_vacuum_buffer(RtpsWriter *writer) {
  if (!DataWriter_is_reliable(writer)) return;
  writer->vacuum_pending.store(0);
  // Held until the history heard the floor: a reader matched meanwhile
  // (DataWriter_add_datareader_proxy) lowers the history's mark under the
  // exclusive lock, and a floor read before it must not raise it again, or a
  // durable history full of samples the new reader still needs would give
  // them up.
  std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
  const bool empty = writer->proxies.empty();
  const bool none_reliable = writer->reliable_proxy_count == 0;
  writer_refresh_ack_floor(writer);
  const int64_t floor = writer->ack_floor.load(std::memory_order_relaxed);
  const bool any = floor != INT64_MAX;
  const int64_t acked = any ? floor - 1 : INT64_MAX;
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(writer->history, &first, &last);
  if (any) {
    const uint64_t position = static_cast<uint64_t>(std::max<int64_t>(acked, 0));
    if (DataWriter_is_builtin(writer) && position != 0) {
      // A dispose or unregister everybody has: keep it only as a gap.
      Data *entry = nullptr;
      if (Buffer_read_by_seq(writer->history, &entry, 1, position, position) == 1 && entry != nullptr) {
        if (!Data_has_data(entry) && entry->sample.inline_qos_length != 0) {
          DataRef_release(entry->sample.inline_qos, nullptr, nullptr);
          entry->sample.inline_qos = nullptr;
          entry->sample.inline_qos_length = 0;
        }
        Data_free(entry);
      }
    }
    Buffer_acked(writer->history, position);
    note_vacuumed(writer, static_cast<int64_t>(position));
    return;
  }
  if (empty) {
    Buffer_acked(writer->history, last);
    return;
  }
  const uint64_t capacity = writer->history->driver != nullptr ? writer->history->driver->capacity : 0;
  if (none_reliable && capacity != 0 && last - first >= capacity) Buffer_acked(writer->history, first + capacity / 2);
}

// ---- Timers -------------------------------------------------------------------------------

void DataWriter_on_deadline(RtpsWriter *writer) {
  const uint64_t period = rtps_dds_duration_to_time(&writer->qos.deadline.period);
  const uint64_t now = rtps_time();
  const uint64_t next = InstanceDriver_check_deadline_at(
      writer->instances, now, period,
      [](uint64_t handle, void *arg) {
        auto *w = static_cast<RtpsWriter *>(arg);
        w->upcalls->deadline_missed(w, handle);
      },
      writer);
  korvo_event *engine = writer->participant->event_engine;
  if (engine == nullptr) return;
  // A keyed writer without instances yet gets no due time: check again a
  // period later, or its deadline would never be watched.
  const uint64_t delay = next >= now ? next - now : period;
  void *ref = EntityRef_acquire(&writer->header.ref);
  if (ref == nullptr) return;
  korvo_event_add(engine, PARTICIPANT_EVENT_WRITER_DEADLINE, delay, reinterpret_cast<uint64_t>(ref),
                  DomainParticipant_cancel_event);
}

void DataWriter_on_liveliness(RtpsWriter *writer) {
  const uint64_t lease = rtps_dds_duration_to_time(&writer->qos.liveliness.lease_duration);
  const uint64_t now = rtps_time();
  uint64_t last = writer->last_liveliness.load();
  const uint64_t t = std::min(last, now);
  if (last != 0 && now - t > lease) {
    // Lost once per silence; a write in between keeps it.
    if (writer->last_liveliness.compare_exchange_strong(last, 0)) writer->upcalls->liveliness_lost(writer, 1);
  }
  korvo_event *engine = writer->participant->event_engine;
  if (engine == nullptr) return;
  void *ref = EntityRef_acquire(&writer->header.ref);
  if (ref == nullptr) return;
  korvo_event_add(engine, PARTICIPANT_EVENT_WRITER_LIVELINESS, lease, reinterpret_cast<uint64_t>(ref),
                  DomainParticipant_cancel_event);
}
