// Delivery paths of the normal (unsecured) send path: in-process hand-over,
// the receiver's shared-memory inbox, and batched RTPS messages over UDP.

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "event_wake_now.h"
#include "pthread_guard.h"
#include "ref_core.h"
#include "rtps_io.h"
#include "rtps_secure.h"

namespace {

using korvo::rt::runtime_log;

// Counters of a message under construction, for taking back a half-written
// INFO_TS + DATA pair.
struct MessageState {
  uint32_t write_pos, gathered_pos, gather_count, total_length;
};
MessageState save(const IOMessage *m) {
  return {m->write_pos, m->gathered_pos, m->gather_count, m->total_length};
}
void restore(IOMessage *m, const MessageState &s) {
  m->write_pos = s.write_pos;
  m->gathered_pos = s.gathered_pos;
  m->gather_count = s.gather_count;
  m->total_length = s.total_length;
}

void reset(IOMessage *m) {
  restore(m, MessageState{});
}

int write_info_ts(IOMessage *m, rtps_Time time) {
  rtps_WireTime wire{};
  rtps_time_to_wiretime(time, &wire);
  return IOMessage_write_InfoTimestampMessage(m, wire.seconds, wire.fraction);
}

// One record with its INFO_TS: 0 written, -1 no room (message unchanged),
// -2 the record cannot be written at all (logged).
int write_record(IOMessage *m, Data *d) {
  const MessageState before = save(m);
  int rc;
  switch (d->kind) {
    case RTPS_KIND_HEARTBEAT:
      rc = IOMessage_write_HeartbeatMessage(m, d);
      break;
    case RTPS_KIND_GAP:
      rc = IOMessage_write_GapMessage(m, d);
      break;
    case RTPS_KIND_HEARTBEAT_FRAG:
      rc = IOMessage_write_HeartbeatFragMessage(m, d);
      break;
    case RTPS_KIND_DATA:
      rc = d->timestamp != 0 ? write_info_ts(m, d->timestamp) : 0;
      if (rc == 0) rc = IOMessage_write_DataMessage(m, d);
      break;
    case RTPS_KIND_DATA_FRAG:
      rc = d->sample.fragment_starting_num == 1 && d->timestamp != 0 ? write_info_ts(m, d->timestamp) : 0;
      if (rc == 0) rc = IOMessage_write_DataFragMessage(m, d);
      break;
    default:
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "RTPS/IO Unsupported submessage kind: 0x%x", unsigned(d->kind));
      return -2;
  }
  if (rc != 0) restore(m, before);
  return rc == -1 ? -1 : (rc == 0 ? 0 : -2);
}

// Header and INFO_DST of a new datagram at the end of what the message
// holds; false (logged) when they cannot be written.
bool begin_datagram(IOMessage *m, const Data *first, const DomainParticipantProxy *remote, glog_level level) {
  m->total_length = 0;
  int rc = IOMessage_write_RTPSHeader(m, first->source_prefix);
  if (rc != 0) {
    GLOG_WRITE(runtime_log(), level, "RTPS/IO Cannot write RTPSHeader: error=%s",
               rtps_ReturnCode_to_string(rtps_RETCODE_ILLEGAL_LENGTH));
    return false;
  }
  if (remote != nullptr && IOMessage_write_InfoDestinationMessage(m, remote->guid_prefix) != 0) {
    GLOG_WRITE(runtime_log(), level, "RTPS/IO Cannot write INFO_DST: error=%s",
               rtps_ReturnCode_to_string(rtps_RETCODE_ILLEGAL_LENGTH));
    return false;
  }
  return true;
}

// Whether the message's buffer and gather list still take the header of
// one more datagram and a record after it.
bool room_for_datagram(const IOMessage *m) {
  return uint64_t(m->write_pos) + 256 <= IOMESSAGE_BUFFER_SIZE && m->gather_count + 8 <= IOMESSAGE_MAX_GATHER;
}

// The stream datagram, the Ethernet payload, and the datagram of a loopback
// path (see rtps_datagram_limit).
constexpr uint32_t kStreamDatagramSize = 14720;
constexpr uint32_t kLoopbackDatagramSize = 65487;
constexpr uint32_t kEthernetMtu = 1472;

// Most datagrams one message's buffer and gather list carry to one sendmmsg.
constexpr uint32_t kDatagramsPerCall = 32;

// The datagrams of one destination, built back to back in one message's
// buffer and gather list (each its own stretch of the gather list) and sent
// with one system call: a burst of samples costs one crossing into the
// kernel, not one per datagram.
class DatagramRun {
 public:
  DatagramRun(IOMessage *m, int32_t socket, RTPSSendCounters *counters) : m_(m), socket_(socket), counters_(counters) {}

  // Close the datagram under construction (the message's current length).
  void seal() {
    IOMessage_finish(m_);  // never fails: every writer keeps a gather entry for the closing stretch
    mmsghdr &d = datagrams_[count_];
    d = mmsghdr{};
    d.msg_hdr = m_->send_header;
    d.msg_hdr.msg_iov = m_->gather + first_iov_;
    d.msg_hdr.msg_iovlen = m_->gather_count - first_iov_;
    lengths_[count_++] = m_->total_length;
    first_iov_ = m_->gather_count;
  }
  bool full() const { return count_ == kDatagramsPerCall; }
  bool empty() const { return count_ == 0; }

  // Send what was sealed and empty the message. Bytes sent, or -1.
  ssize_t send() {
    const ssize_t sent = rtps_send_datagrams(socket_, datagrams_, lengths_, count_);
    if (sent >= 0) {
      for (uint32_t i = 0; i < count_; ++i) rtps_count_sent(counters_, datagrams_[i].msg_len);
    }
    count_ = 0;
    first_iov_ = 0;
    reset(m_);
    if (sent < 0) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "RTPS/IO Cannot send the packet: error=%zd msg=%s", sent,
                 std::strerror(errno));
    }
    return sent;
  }

 private:
  IOMessage *m_;
  int32_t socket_;
  RTPSSendCounters *counters_;
  mmsghdr datagrams_[kDatagramsPerCall];
  uint32_t lengths_[kDatagramsPerCall];
  uint32_t count_ = 0;
  uint32_t first_iov_ = 0;
};

// The records of one destination into as few datagrams as the datagram
// size allows, sent in runs. Bytes sent, or -1.
ssize_t send_batch(IOMessage *m, uint32_t size_limit, int32_t socket, const sockaddr_storage &to, socklen_t to_length,
                   const DomainParticipantProxy *remote, const RTPSDeliveryItem *items, size_t count,
                   RTPSSendCounters *counters) {
  ssize_t total = 0;
  DatagramRun run(m, socket, counters);
  reset(m);
  std::memcpy(&m->destination, &to, to_length);
  m->destination_length = to_length;
  const auto limit = static_cast<uint16_t>(std::min<uint32_t>(size_limit, 0xFFFF));
  m->size_limit = limit;
  auto flush = [&] {
    const ssize_t sent = run.send();
    if (sent < 0) return false;
    total += sent;
    return true;
  };
  if (!begin_datagram(m, items[0].data, remote, GLOG_LEVEL_ERROR)) return -1;
  uint32_t fresh_length = m->total_length;
  for (size_t k = 0; k < count;) {
    const int rc = write_record(m, items[k].data);
    if (rc == -2) return -1;
    if (rc == 0) {
      ++k;
      continue;
    }
    if (m->total_length == fresh_length && run.empty()) {
      // Not even an empty message takes it: drop it rather than retry.
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "RTPS/IO Record too large for a message: kind 0x%x dropped",
                 unsigned(items[k].data->kind));
      ++k;
      continue;
    }
    if (m->total_length == fresh_length) {
      // The message's buffer or gather list is used up by the datagrams
      // before this one: send them and start over in an empty message.
      if (!flush()) return -1;
    } else {
      run.seal();
      if (run.full() && !flush()) return -1;
    }
    if (!run.empty() && !room_for_datagram(m) && !flush()) return -1;
    if (!begin_datagram(m, items[0].data, remote, GLOG_LEVEL_ERROR)) return -1;
    fresh_length = m->total_length;
  }
  if (m->total_length != fresh_length) run.seal();
  if (!run.empty() && !flush()) return -1;
  return total;
}

}  // namespace

uint32_t rtps_datagram_limit(const RTPSParticipantIO *p, bool builtin, const DomainParticipantProxy *remote) {
  if (builtin || p->security_handle != nullptr || p->datagram_size < kEthernetMtu) return p->datagram_size;
  // Loopback never cuts a datagram into IP fragments (its link takes 64 KiB
  // frames), so there a datagram is as large as UDP over IPv6 allows: a
  // 16 KiB sample goes whole, a 64 KiB one in two records, and each costs
  // one system call on either side instead of several.
  if (DomainParticipantProxy_loopback_path(remote)) return std::max(p->datagram_size, kLoopbackDatagramSize);
  return std::max(p->datagram_size, kStreamDatagramSize);
}

Data *rtps_intra_copy(const Data *d, rtps_Time now) {
  Data *c = Data_clone(d);
  if (c == nullptr) return nullptr;
  uint8_t flags = 1;
  if (c->kind == RTPS_KIND_DATA && Data_has_data(c)) flags += Data_is_key_only(d) ? 8 : 4;
  if (Data_is_sample(c) && c->sample.inline_qos_length != 0) flags += 2;
  if (c->kind == RTPS_KIND_HEARTBEAT) {
    if (c->heartbeat.final) flags += 2;
    if (c->heartbeat.liveliness) flags += 4;
  }
  c->flags = flags;
  c->source_timestamp = c->timestamp;
  c->timestamp = now;
  return c;
}

size_t rtps_deliver_from_writer_intra(RTPSWriterIO *, DomainParticipantProxy *remote, const RTPSDeliveryItem *items,
                                      size_t count) {
  if (remote == nullptr) return 0;
  // Held across the hand-over: the participant being deleted waits for it
  // before it lets go of the local one.
  korvo::ReadGuard guard(&remote->lock);
  RTPSParticipantIO *local = remote->local;
  if (local == nullptr) return 0;
  // The other participant's engine is woken before the lock is let go: a
  // wake-up held for a batch's end could find it deleted.
  const korvo_event_wake_now wake_now;
  size_t consumed = 0;
  Data *clones[RTPS_INTRA_MAX_ITEMS];
  while (consumed < count && items[consumed].remote == remote) {
    size_t n = 0;
    const rtps_Time now = rtps_time();
    while (consumed < count && items[consumed].remote == remote && n < RTPS_INTRA_MAX_ITEMS) {
      Data *c = rtps_intra_copy(items[consumed++].data, now);
      if (c != nullptr) clones[n++] = c;
    }
    if (n != 0) local->callback(clones, n, local->callback_arg);
  }
  return consumed;
}

bool rtps_deliver_from_reader_intra(void *, DomainParticipantProxy *remote, const Data *record) {
  if (remote == nullptr) return false;
  korvo::ReadGuard guard(&remote->lock);
  if (remote->local == nullptr) return false;
  const korvo_event_wake_now wake_now;  // as above: woken while it surely lives
  Data *c = Data_clone(record);
  if (c == nullptr) return false;
  rtps_GuidPrefix swap;
  std::memcpy(swap, c->source_prefix, sizeof swap);
  std::memcpy(c->source_prefix, c->destination_prefix, sizeof swap);
  std::memcpy(c->destination_prefix, swap, sizeof swap);
  c->source_timestamp = c->timestamp;
  c->timestamp = rtps_time();
  Data *one[1] = {c};
  remote->local->callback(one, 1, remote->local->callback_arg);
  return true;
}

ssize_t rtps_deliver_from_writer(RTPSWriterIO *w, const RTPSDeliveryItem *items, size_t count) {
  RTPSParticipantIO *p = w->participant;
  if (p->security_handle != nullptr) return rtps_deliver_from_writer_security(w, items, count);
  RTPSIO *io = &p->io;
  const int32_t family = rtps_participant_family(p);
  RTPSSpareLease<IOMessage> message(w->message);
  ssize_t total = 0;
  for (size_t i = 0; i < count;) {
    DomainParticipantProxy *remote = items[i].remote;
    size_t end = i + 1;
    while (end < count && items[end].remote == remote) ++end;
    const bool builtin = rtps_entity_is_builtin(items[i].data->writer_id);
    RTPSEngine *engine;
    sockaddr_storage to{};
    socklen_t to_length = 0;
    RTPSSendCounters *counters;
    if (remote != nullptr) {
      if (DomainParticipantProxy_is_local(remote)) {
        const size_t consumed = rtps_deliver_from_writer_intra(w, remote, items + i, end - i);
        if (consumed != 0) {
          i += consumed;
          continue;
        }
      }
      korvo::ReadGuard guard(&remote->lock);
      if (DomainParticipantProxy_has_shm(remote)) {
        const size_t consumed = rtps_deliver_from_writer_shm(&w->shm, remote, items + i, end - i);
        guard.unlock();
        // A receiver without a free slot misses these records (the writer's
        // reliability repairs them); the other destinations still get theirs.
        if (consumed < end - i)
          GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "RTPS/IO Shared-memory receiver full: %zu records skipped",
                     end - i - consumed);
        i = end;
        continue;
      }
      guard.unlock();
      engine = builtin ? &io->meta_unicast : &io->user_unicast;
      counters = &w->unicast;
      if (!rtps_io_unicast_destination(remote, builtin, family, &to, &to_length)) {
        GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "RTPS/IO No usable locator: %zu records skipped", end - i);
        i = end;
        continue;
      }
    } else {
      engine = builtin ? &io->meta_multicast : (w->use_broadcast ? &io->broadcast : &io->user_multicast);
      counters = &w->multicast;
      if (!rtps_io_group_destination(io, engine, family, &to, &to_length)) {
        i = end;
        continue;
      }
    }
    SocketRef *socket = RTPSEngine_acquire_socket(engine);
    if (socket == nullptr) {
      i = end;
      continue;
    }
    IOMessage *m = message.get();
    if (m == nullptr) {
      SocketRef_release(socket);
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "RTPS/IO out of memory: cannot build a message");
      return -1;
    }
    const uint32_t size_limit = rtps_datagram_limit(p, builtin, remote);
    const ssize_t sent = send_batch(m, size_limit, socket->socket, to, to_length, remote, items + i, end - i, counters);
    SocketRef_release(socket);
    if (sent < 0) return -1;
    total += sent;
    i = end;
  }
  return total;
}

ssize_t rtps_deliver_from_reader(RTPSReaderIO *r, DomainParticipantProxy *remote, Data *const *records, size_t count) {
  if (remote == nullptr || count == 0) return -1;
  RTPSParticipantIO *p = r->participant;
  if (p->security_handle != nullptr) return rtps_deliver_from_reader_security(r, remote, records[0]);
  if (DomainParticipantProxy_is_local(remote))
    return rtps_deliver_from_reader_intra(nullptr, remote, records[0]) ? 0 : -1;
  korvo::ReadGuard guard(&remote->lock);
  if (DomainParticipantProxy_has_shm(remote)) {
    const bool sent = rtps_deliver_from_reader_shm(&r->shm, &remote->pool, records, count);
    return sent ? 1 : 0;
  }
  const Data *d = records[0];
  const bool builtin = rtps_entity_is_builtin(d->writer_id);
  sockaddr_storage to{};
  socklen_t to_length = 0;
  const bool usable = rtps_io_unicast_destination(remote, builtin, rtps_participant_family(p), &to, &to_length);
  guard.unlock();
  if (!usable) return -1;

  RTPSSpareLease<IOMessage> lease(r->message);
  IOMessage *m = lease.get();
  if (m == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "RTPS/IO out of memory: cannot build a message");
    return -1;
  }
  reset(m);
  m->size_limit = static_cast<uint16_t>(p->datagram_size);
  std::memcpy(&m->destination, &to, to_length);
  m->destination_length = to_length;
  const char *failure = nullptr;
  if (IOMessage_write_RTPSHeader(m, d->destination_prefix) != 0) {
    failure = "RTPS/IO Cannot write RTPSHeader: error=";
  } else if (d->writer_id != 0 && IOMessage_write_InfoDestinationMessage(m, d->source_prefix) != 0) {
    failure = "RTPS/IO Cannot write InfoDestinationMessage: error=";
  } else if (d->timestamp != 0 && write_info_ts(m, d->timestamp) != 0) {
    failure = "RTPS/IO Cannot write InfoTimestampMessage: error=";
  } else if (d->kind == RTPS_KIND_ACKNACK && IOMessage_write_AckNackMessage(m, d) != 0) {
    failure = "RTPS/IO Cannot write AckNackMessage: error=";
  } else if (d->kind == RTPS_KIND_NACK_FRAG && IOMessage_write_NackFragMessage(m, d) != 0) {
    failure = "RTPS/IO Cannot write NackFragMessage: error=";
  }
  if (failure != nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "%s%s", failure, rtps_ReturnCode_to_string(rtps_RETCODE_ILLEGAL_LENGTH));
    return -1;
  }
  RTPSEngine *engine = builtin ? &p->io.meta_unicast : &p->io.user_unicast;
  SocketRef *socket = RTPSEngine_acquire_socket(engine);
  if (socket == nullptr) return -1;
  const ssize_t sent = rtps_send(socket->socket, m);
  SocketRef_release(socket);
  if (sent < 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "RTPS/IO Cannot send the packet: error=%zd msg=%s", sent,
               std::strerror(errno));
    return -1;
  }
  rtps_count_sent(&r->udp, static_cast<uint64_t>(sent));
  return sent;
}
