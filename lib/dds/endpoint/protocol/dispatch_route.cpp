// The receive side of a participant: the filter that screens each received
// datagram, the callback that queues its records on the protocol engine, and
// the routing of one record to the local writer (ACKNACK, NACK_FRAG) or the
// local readers (HEARTBEAT, HEARTBEAT_FRAG, GAP, DATA, DATA_FRAG) it is for.
//
// Every route ends by handing the record, or one copy per reader, to a
// handler, or by releasing it: nothing received is ever left behind. Table
// locks are held only for a lookup or a copy of a set, never while a handler
// runs; the references taken under them keep the objects alive afterwards.
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "config.h"
#include "data.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "dispatch_internal.h"
#include "dcps_log.h"
#include "pthread_guard.h"
#include "endpoint.h"
#include "listener.h"
#include "match.h"
#include "rtps_participant.h"
#include "rtps_parse.h"
#include "rtps_time.h"
#include "event.h"
#include "event_wake_now.h"

namespace {

constexpr rtps_GuidPrefix kNilPrefix = {};
constexpr uint32_t SPDP_WRITER_ENTITY_ID = 0x000100C2u;
// Bytes ahead of the first slot of a writer's shared sample pool (the first
// word is the slot size).
constexpr uint64_t SHARED_POOL_HEAD = 8;
// ns a receive callback waits for room in a full data queue before the
// record is dropped; the second bound applies inside another engine's pass.
constexpr uint64_t kDataRoomWait = 50000000;
constexpr uint64_t kDataRoomWaitInPass = 5000000;

bool same_prefix(const uint8_t *a, const uint8_t *b) {
  return std::memcmp(a, b, sizeof(rtps_GuidPrefix)) == 0;
}

bool is_own(const RtpsParticipant *p, const Data *record) {
  return same_prefix(record->source_prefix, p->rtps.guid_prefix);
}

// Built-in endpoints carry 0xC in the top four bits of their kind byte.
bool is_builtin_entity(uint32_t entity_id) {
  return (entity_id & 0xF0u) == 0xC0u;
}

bool is_reader_kind(uint16_t kind) {
  switch (kind) {
    case RTPS_KIND_HEARTBEAT:
    case RTPS_KIND_HEARTBEAT_FRAG:
    case RTPS_KIND_GAP:
    case RTPS_KIND_DATA:
    case RTPS_KIND_DATA_FRAG:
      return true;
    default:
      return false;
  }
}

uint8_t case_of(uint16_t kind) {
  return kind <= 0xFFu ? SUBMESSAGE_CASE_KIND_JUMP_TABLE[kind] : 0;
}

void log_no_handler(const Data *r) {
  DOMAIN_LOG(GLOG_LEVEL_DEBUG, "Participant There is no handler to parse message type: 0x%x, vendorId: %02x:%02x",
             unsigned(r->kind), r->vendor_id[0], r->vendor_id[1]);
}

bool writer_ignored(const DataWriterInfo *info) {
  return std::atomic_ref<const uint8_t>(info->ignored).load() != 0;
}

bool reader_enabled(const RtpsReader *reader) {
  return std::atomic_ref<const uint8_t>(reader->enabled).load() != 0;
}

// A message through a matched writer's proxy: the writer is alive, and so
// is its participant (its lease runs from the message's reception). Every
// record carries the time its datagram came in: reading the clock again
// for each record of a batch cost the receiving thread a few percent of a
// stream of small samples. A record held back (an early one, replayed
// once its writer is known) never moves the lease back.
void mark_alive(DataWriterProxy *proxy, RtpsReader *reader, const Data *record) {
  if (DomainParticipantProxy *participant = proxy->participant_proxy; participant != nullptr) {
    const uint64_t received = record->timestamp != 0 ? record->timestamp : rtps_time();
    if (received > participant->last_reception_time.load(std::memory_order_relaxed))
      DomainParticipantProxy_touch(participant, received);
  }
  if (std::atomic_ref<uint8_t>(proxy->is_alive).load() == 0)
    DataWriterProxy_change_liveliness(proxy, reader, false, true);
}

// A record handed over inside the process still holds the writer's slot;
// the reader keeps records for as long as the application leaves them (and
// longer, per instance), so it takes its own copy and lets the slot go back
// to the writer once the sample is acknowledged.
bool own_slot_payload(Data *r) {
  DataStreamRef *slot = r->sample.serialized;
  if (slot == nullptr || slot->parent != nullptr || (slot->flags & DATASTREAM_IN_PLACE) == 0) return true;
  const uint64_t length = r->sample.serialized_size;
  DataStreamRef *stream = DataStreamRef_create_dirty(length, nullptr, nullptr);
  if (stream == nullptr) return false;
  std::memcpy(DataStreamRef_get_object(stream), DataStreamRef_get_object(slot), length);
  stream->sequence_number = static_cast<int64_t>(r->sample.sequence_number);
  Data_set_serialized_data(r, stream, length);
  DataStreamRef_release(slot);
  return true;
}

// The payload of a sample the remote writer left in its shared pool, copied
// into the record. The slot number and the length come from the peer, so
// both are checked against the pool's slot count and slot size first; the
// bytes are copied rather than referenced in place because the head in front
// of a slot is written by the other process and its words mean nothing here,
// except its sequence number: the writer clears it before it fills the slot
// again and sets it once the new sample is in, so the copy is kept only when
// the number reads as this sample's before and after it. Only serialized
// payloads are taken: a sample image would hold the writer's own pointers.
// False when the record names a slot it cannot have or the slot moved on.
bool attach_shared_payload(Data *r, const DataWriterInfo *info) {
  if (r->sample.shared_slot <= 0) return true;
  if (info->data_sharing.base == nullptr) return own_slot_payload(r);
  const auto *base = static_cast<const uint8_t *>(info->data_sharing.base);
  const uint64_t segment = info->data_sharing.shm.size;
  if (segment < SHARED_POOL_HEAD) return false;
  const uint32_t slot_size =
      std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t *>(info->data_sharing.base)).load();
  if (slot_size <= DATASTREAM_HEAD_SIZE || slot_size % alignof(DataStreamRef) != 0) return false;
  const uint64_t slots = (segment - SHARED_POOL_HEAD) / slot_size;
  const uint64_t index = uint64_t(r->sample.shared_slot);
  const uint64_t length = r->sample.serialized_size;
  if (r->sample.payload_is_serialized == 0 || index >= slots || length > slot_size - DATASTREAM_HEAD_SIZE) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Invalid shared sample: slot %llu of %llu, %llu bytes of %u",
               static_cast<unsigned long long>(index), static_cast<unsigned long long>(slots),
               static_cast<unsigned long long>(length), unsigned(slot_size - DATASTREAM_HEAD_SIZE));
    return false;
  }
  const uint8_t *slot = base + SHARED_POOL_HEAD + index * slot_size;
  // The slot's sequence number, read before and after the copy: a writer
  // refilling the slot zeroes it first. The second read is a read-modify-write
  // with release order, so that no byte of the copy is read after it.
  auto stamped = std::atomic_ref<int64_t>(
      const_cast<DataStreamRef *>(reinterpret_cast<const DataStreamRef *>(slot))->sequence_number);
  const int64_t seq = static_cast<int64_t>(r->sample.sequence_number);
  if (stamped.load(std::memory_order_acquire) != seq) return false;
  DataStreamRef *stream = DataStreamRef_create_dirty(length, nullptr, nullptr);
  if (stream == nullptr) return false;
  std::memcpy(DataStreamRef_get_object(stream), slot + DATASTREAM_HEAD_SIZE, length);
  if (stamped.fetch_add(0, std::memory_order_acq_rel) != seq) {
    DataStreamRef_release(stream);
    return false;
  }
  // The private copy is this sample's for good.
  stream->sequence_number = seq;
  if (r->sample.serialized != nullptr) DataStreamRef_release(r->sample.serialized);
  Data_set_serialized_data(r, stream, length);
  return true;
}

// Hand one record (its count) to the reader's handler for its kind. A sample
// from a matched writer first gets its shared-pool payload and that writer's
// proxy.
void hand_to_reader(RtpsReader *reader, DataWriterProxy *proxy, Data *r) {
  switch (r->kind) {
    case RTPS_KIND_HEARTBEAT:
      DataReader_on_heartbeat(reader, r);
      return;
    case RTPS_KIND_HEARTBEAT_FRAG:
      DataReader_on_heartbeat_frag(reader, r);
      return;
    case RTPS_KIND_GAP:
      DataReader_on_gap(reader, r);
      return;
    case RTPS_KIND_DATA:
    case RTPS_KIND_DATA_FRAG:
      if (proxy != nullptr && (!attach_shared_payload(r, proxy->info) || !Data_set_writer_proxy(r, &proxy->ref))) {
        Data_free(r);
        return;
      }
      if (r->kind == RTPS_KIND_DATA)
        DataReader_on_data(reader, r);
      else
        DataReader_on_data_frag(reader, r);
      return;
    default:
      if (case_of(r->kind) == 0) log_no_handler(r);
      Data_free(r);
      return;
  }
}

// ACKNACK and NACK_FRAG go to the local writer they name.
void route_to_writer(RtpsParticipant *p, Data *r) {
  RtpsWriter *writer = DomainParticipant_get_datawriter(p, r->writer_id);
  if (writer == nullptr) {
    const uint8_t *d = r->destination_prefix;
    const uint32_t reader = r->reader_id;
    DOMAIN_LOG(GLOG_LEVEL_INFO,
               "Participant Cannot find DataWriter: %08u from %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x "
               "%02x%02x%02x%02x",
               r->writer_id, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11],
               (reader >> 24) & 0xFF, (reader >> 16) & 0xFF, (reader >> 8) & 0xFF, reader & 0xFF);
    Data_free(r);
    return;
  }
  if (r->kind == RTPS_KIND_ACKNACK)
    DataWriter_on_acknack(writer, r);
  else
    DataWriter_on_nack_frag(writer, r);
  EntityRef_release(&writer->header.ref);
}

// A built-in reader hears DATA or HEARTBEAT from a writer of a participant
// this one has no record of (its announcement was lost, or it came up after
// ours): ask it to announce itself by naming it in an SPDP announcement.
// The SPDP and stateless readers hear strangers by design.
void solicit_unknown_participant(RtpsParticipant *p, RtpsReader *reader, const Data *r) {
  if (!Entity_is_builtin(reader->entity_id) || reader->entity_id == DATAREADER_ID_SPDP ||
      reader->entity_id == DATAREADER_ID_STATELESS_MESSAGE)
    return;
  if (r->kind != RTPS_KIND_DATA && r->kind != RTPS_KIND_DATA_FRAG && r->kind != RTPS_KIND_HEARTBEAT) return;
  const RtpsDiscoveryHooks *ops = p->discovery;
  if (ops == nullptr) return;
  if (DomainParticipantProxy *known = DomainParticipant_get_participant_proxy(p, r->source_prefix)) {
    EntityRef_release(&known->ref);
    return;
  }
  ops->solicit_participant(reader, r);
}

// A record addressed to one local reader.
void route_directed(RtpsParticipant *p, Data *r) {
  RtpsReader *reader = DomainParticipant_get_datareader(p, r->reader_id);
  if (reader == nullptr || !reader_enabled(reader)) {
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "Participant Cannot find enabled DataReader(entityId=%08x)", r->reader_id);
    if (reader != nullptr) EntityRef_release(&reader->head.ref);
    Data_free(r);
    return;
  }
  DataWriterProxy *proxy = DataReader_get_datawriter_proxy(reader, r->source_prefix, r->writer_id);
  if (proxy != nullptr && writer_ignored(proxy->info)) {
    Data_free(r);
  } else {
    if (proxy != nullptr) mark_alive(proxy, reader, r);
    if (proxy == nullptr) solicit_unknown_participant(p, reader, r);
    hand_to_reader(reader, proxy, r);
  }
  if (proxy != nullptr) EntityRef_release(&proxy->ref);
  EntityRef_release(&reader->head.ref);
}

// The proxies of one remote writer, each with a count, copied so that no
// lock is held while the readers run. Small sets stay on the stack.
class ProxyList {
 public:
  ProxyList() = default;
  ~ProxyList() { clear(); }
  ProxyList(const ProxyList &) = delete;
  ProxyList &operator=(const ProxyList &) = delete;

  // Copies the info's proxies (the list is empty before).
  void fill(DataWriterInfo *info) {
    korvo::MutexGuard guard(&info->proxies_lock);
    if (info->proxies->size > inline_.size()) heap_.reserve(info->proxies->size);
    for (pn_linkedlist_node *n = info->proxies->head; n != nullptr; n = n->next) {
      auto *proxy = static_cast<DataWriterProxy *>(n->element);
      if (EntityRef_acquire(&proxy->ref) == nullptr) continue;
      if (!heap_.empty() || size_ == inline_.size()) {
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
        heap_.push_back(proxy);
      } else {
        inline_[size_] = proxy;
      }
      ++size_;
    }
  }
  void clear() {
    for (size_t i = 0; i < size_; ++i)
      if (DataWriterProxy *proxy = at(i)) EntityRef_release(&proxy->ref);
    size_ = 0;
    heap_.clear();
  }
  size_t size() const { return size_; }
  DataWriterProxy *at(size_t i) const { return heap_.empty() ? inline_[i] : heap_[i]; }

 private:
  std::array<DataWriterProxy *, 8> inline_{};
  std::vector<DataWriterProxy *> heap_;
  size_t size_ = 0;
};

// A remote writer as routing needs it: its discovery record and the proxies
// of the local readers matched with it, all counted.
class WriterRoute {
 public:
  WriterRoute() = default;
  ~WriterRoute() { clear(); }
  WriterRoute(const WriterRoute &) = delete;
  WriterRoute &operator=(const WriterRoute &) = delete;

  // Takes over the count of `info`.
  void set(RtpsParticipant *p, const Data *r, DataWriterInfo *info) {
    clear();
    participant_ = p;
    std::memcpy(prefix_, r->source_prefix, sizeof prefix_);
    writer_id_ = r->writer_id;
    info_ = info;
    proxies_.fill(info);
  }
  void clear() {
    proxies_.clear();
    if (info_ != nullptr) EntityRef_release(&info_->ref);
    info_ = nullptr;
    participant_ = nullptr;
  }
  bool is_for(const RtpsParticipant *p, const Data *r) const {
    return info_ != nullptr && participant_ == p && r->writer_id == writer_id_ &&
           same_prefix(r->source_prefix, prefix_);
  }
  DataWriterInfo *info() const { return info_; }
  const ProxyList &proxies() const { return proxies_; }

 private:
  RtpsParticipant *participant_ = nullptr;
  rtps_GuidPrefix prefix_{};
  uint32_t writer_id_ = 0;
  DataWriterInfo *info_ = nullptr;
  ProxyList proxies_;
};

// The route of the last remote writer this thread routed a record of, kept
// for the rest of the engine's pass: a datagram mostly carries many records
// of one writer, and each lookup took the participant table's lock, the
// writer's proxy lock and a count on every object, a tenth of a receive
// thread's time in a stream of small samples. It is let go at the end of the
// pass (a next-tick callback), so the matched set is read afresh in every
// pass and no count outlives one; and at any record of a built-in writer,
// whose discovery data may change the routes within the pass.
thread_local WriterRoute tl_route;
thread_local const korvo_event *tl_route_engine = nullptr;

void forget_route(korvo_event *, uint64_t, uint64_t, uint64_t) {
  tl_route.clear();
  tl_route_engine = nullptr;
}

// Only a stopped engine drops its next-tick callbacks unrun; when this
// thread is the one that queued it, the route goes as it would have.
void forget_route_cancelled(korvo_event_node *node) {
  if (node->word1 == reinterpret_cast<uintptr_t>(&tl_route)) forget_route(nullptr, 0, 0, 0);
}

// The route for records of `r`'s writer, kept for the pass with the count
// of `info`; null when this thread cannot keep one (the caller then keeps
// the count and routes the record with a route of its own).
const WriterRoute *route_of(RtpsParticipant *p, const Data *r, DataWriterInfo *info) {
  if (!korvo_event_in_pass_of(p->event_engine)) return nullptr;
  if (tl_route_engine != p->event_engine) {
    // The end of the pass lets it go; a route kept for another engine's
    // pass (a pass inside a pass) goes now.
    tl_route.clear();
    if (korvo_event_add_nextick(p->event_engine, forget_route, reinterpret_cast<uintptr_t>(&tl_route), 0, 0,
                                forget_route_cancelled) == 0)
      return nullptr;
    tl_route_engine = p->event_engine;
  }
  tl_route.set(p, r, info);
  return &tl_route;
}

// The remote writer of `r` as discovery recorded it in its participant's
// table (counted), or null when the record was held back or released.
DataWriterInfo *find_writer_info(RtpsParticipant *p, Data *r) {
  DomainParticipantProxy *remote = DomainParticipant_get_participant_proxy(p, r->source_prefix);
  if (remote == nullptr) {
    if (DomainParticipant_hold_early_record(p, r)) return nullptr;
    const uint8_t *s = r->source_prefix;
    DOMAIN_LOG(GLOG_LEVEL_DEBUG,
               "Participant Cannot find DomainParticipantProxy(guidPrefix=%02x%02x%02x%02x %02x%02x%02x%02x "
               "%02x%02x%02x%02x), readerId=%08x)",
               s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], r->reader_id);
    Data_free(r);
    return nullptr;
  }
  // The record's count is not needed past the lookup (the info holds what
  // the readers need).
  DataWriterInfo *info = DomainParticipantProxy_get_datawriter_info(remote, r->writer_id);
  EntityRef_release(&remote->ref);
  if (info == nullptr) {
    if (DomainParticipant_hold_early_record(p, r)) return nullptr;
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "Participant Cannot find DataWriterInfo(entityId=%08x)", r->writer_id);
    Data_free(r);
  }
  return info;
}

// A record for every local reader matched with the remote writer: one copy
// per reader, the record itself when there is one.
void route_to_matched(RtpsParticipant *p, Data *r) {
  const WriterRoute *route = tl_route.is_for(p, r) ? &tl_route : nullptr;
  WriterRoute own;
  if (route == nullptr) {
    DataWriterInfo *info = find_writer_info(p, r);
    if (info == nullptr) return;
    if (!is_builtin_entity(r->writer_id)) route = route_of(p, r, info);
    if (route == nullptr) {
      own.set(p, r, info);
      route = &own;
    }
  }
  if (writer_ignored(route->info())) {
    Data_free(r);
    return;
  }
  bool handed_over = false;
  if (!is_reader_kind(r->kind)) {
    if (case_of(r->kind) == 0) log_no_handler(r);
  } else {
    const ProxyList &proxies = route->proxies();
    const bool single = proxies.size() == 1;
    for (size_t i = 0; i < proxies.size(); ++i) {
      DataWriterProxy *proxy = proxies.at(i);
      RtpsReader *reader = proxy->reader;
      if (!reader_enabled(reader)) continue;
      mark_alive(proxy, reader, r);
      Data *copy = single ? r : Data_clone(r);
      if (copy != nullptr) {
        // A clone shares the original's writer slot: each copy names the
        // proxy of its own reader.
        hand_to_reader(reader, proxy, copy);
        handed_over = handed_over || copy == r;
      }
    }
  }
  if (!handed_over) Data_free(r);
}

// The secure discovery writers (SPDP, SEDP, participant message): what they
// send is protected by the security plug-in, so a plain DATA, GAP or
// HEARTBEAT in their name is a forgery. It must not reach the reader at all:
// even refused by the handler it would use up a sequence number and make
// the real sample a duplicate.
bool forged_secure_discovery(const RtpsParticipant *p, const Data *r) {
  if (p->rtps.security_handle == nullptr || r->opened != 0) return false;
  switch (r->writer_id) {
    case 0xff0101c2:
    case 0xff0003c2:
    case 0xff0004c2:
    case 0xff0200c2:
      return true;
    default:
      return false;
  }
}

void log_received(const Data *r) {
  const uint8_t *s = r->source_prefix;
  const uint32_t w = r->writer_id;
  DOMAIN_LOG(GLOG_LEVEL_VERBOSE,
             "Participant Recv:\t%08u from %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x",
             r->reader_id, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], (w >> 24) & 0xFF,
             (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF);
}

}  // namespace

void DomainParticipant_route_record(RtpsParticipant *p, Data *r) {
  if (r == nullptr) return;
  log_received(r);
  // What a built-in writer sends (discovery) may change the routes.
  if (is_builtin_entity(r->writer_id)) tl_route.clear();
  switch (r->kind) {
    case RTPS_KIND_SEC_PREFIX:
      DomainParticipant_on_encoded_submessage(p, r);
      Data_free(r);
      return;
    case RTPS_KIND_SRTPS_PREFIX:
      DomainParticipant_on_encoded_rtps_message(p, r);
      Data_free(r);
      return;
    case RTPS_KIND_ACKNACK:
    case RTPS_KIND_NACK_FRAG:
      route_to_writer(p, r);
      return;
    default:
      break;
  }
  if (forged_secure_discovery(p, r)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Ignore unprotected submessage of secure writer %08x", r->writer_id);
    Data_free(r);
    return;
  }
  if (r->reader_id == 0 && is_builtin_entity(r->writer_id)) r->reader_id = WRITER_TO_READER(r->writer_id);
  if (r->reader_id != 0)
    route_directed(p, r);
  else
    route_to_matched(p, r);
}

void DomainParticipant_hand_over(RtpsReader *reader, DataWriterProxy *proxy, Data *record) {
  if (!reader_enabled(reader) || writer_ignored(proxy->info)) {
    Data_free(record);
    return;
  }
  mark_alive(proxy, reader, record);
  hand_to_reader(reader, proxy, record);
}

void DomainParticipant_post_records(RtpsParticipant *p, Data *const *records, size_t count) {
  // Decided before posting: once posted, the event thread may route and free
  // a record at any moment.
  const bool own = count > 0 && is_own(p, records[0]);
  // A full data queue holds the delivering thread back (as a full socket
  // buffer holds back a sender) instead of dropping what a best-effort
  // reader could never get again. The wait is bounded, and shorter for a
  // thread that runs another engine's pass: two engines delivering to each
  // other must not stall each other for long.
  const uint64_t wait = korvo_event_in_pass() ? kDataRoomWaitInPass : kDataRoomWait;
  for (size_t i = 0; i < count; ++i)
    (void)korvo_event_add2_wait(p->event_engine, PARTICIPANT_EVENT_DATA, 0, uint64_t(reinterpret_cast<uintptr_t>(p)),
                                uint64_t(reinterpret_cast<uintptr_t>(records[i])), DomainParticipant_cancel_event,
                                wait);
  // The participant's own records are taken at once by whichever thread is
  // free: this one, unless the engine is draining right now.
  if (own) (void)korvo_event_drain(p->event_engine, true);
}

void domain_participant_callback(Data **records, size_t count, void *participant) {
  DomainParticipant_post_records(static_cast<RtpsParticipant *>(participant), records, count);
}

// A datagram's records are routed by the receive thread that parsed them
// when it holds the engine's pass for its batch of datagrams (taken when no
// other thread runs one and nothing received waits in the engine's queue,
// so they keep their order with every record before them). Queued, each
// record cost an event node from the pool and the queue's lock twice, only
// for this thread to take it back in a pass at the end of its batch. Posts
// made meanwhile (a listener's notification) wake their engine at once, as
// in a pass.
void domain_participant_receive_callback(Data **records, size_t count, void *participant) {
  auto *p = static_cast<RtpsParticipant *>(participant);
  if (count != 0 && !is_own(p, records[0]) && korvo_event_batch_pass(p->event_engine)) {
    const korvo_event_wake_now wake_now;
    for (size_t i = 0; i < count; ++i) DomainParticipant_route_record(p, records[i]);
    return;
  }
  DomainParticipant_post_records(p, records, count);
}

bool DomainParticipant_message_filter(Data *first, void *participant) {
  auto *p = static_cast<RtpsParticipant *>(participant);
  const bool to_anyone = same_prefix(first->destination_prefix, kNilPrefix);
  if (!to_anyone && !same_prefix(first->destination_prefix, p->rtps.guid_prefix)) {
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "Participant Ignore message: invalid destination guid prefix");
    return false;
  }
  // Both read as atomics: the setting may change while the receive threads
  // run, and so may the handle where a test borrows one. A secure
  // participant never takes its own messages: it would have to authenticate
  // itself and exchange keys with itself.
  if (is_own(p, first))
    return KORVODDS_CONFIG != nullptr &&
           std::atomic_ref<uint8_t>(KORVODDS_CONFIG->data.allow_loopback).load(std::memory_order_relaxed) != 0 &&
           std::atomic_ref<void *>(p->rtps.security_handle).load(std::memory_order_relaxed) == nullptr;
  const bool screen_shm = KORVODDS_CONFIG != nullptr && KORVODDS_CONFIG->data.shmem_size != 0 && to_anyone &&
                          first->writer_id != SPDP_WRITER_ENTITY_ID;
  korvo::ReadGuard table(&p->proxy_lock);
  auto *remote = static_cast<DomainParticipantProxy *>(p->proxies->get(p->proxies, first->source_prefix));
  if (remote == nullptr) return true;
  if (std::atomic_ref<uint8_t>(remote->ignored).load() != 0) return false;
  if (!screen_shm) return true;
  // A peer reached through shared memory sends its multicast traffic there
  // too: the copy that comes over the network is a duplicate.
  korvo::ReadGuard record(&remote->lock);
  return !DomainParticipantProxy_has_shm(remote);
}
