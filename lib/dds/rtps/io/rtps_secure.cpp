// The secured delivery path: flat datagrams, protected through the plug-in.
// Destinations are resolved as on the normal path, so IPv6 participants get
// their true addresses.

#include "rtps_secure.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "pthread_guard.h"
#include "ref_core.h"
#include "rtps_datagram.h"

namespace {

using korvo::rt::runtime_log;

// Null until security_plugin_install is called; the writer and reader paths then refuse to send.
SECURITY_PLUGIN_API *g_plugin = nullptr;
const PMD_API *g_core_services = nullptr;

// Matches the size of the leased buffers, so it also bounds what the plug-in may write into
// `sealed`.
constexpr uint32_t kDatagramBuffer = RTPSSecureBuffers::kSize;
// reader_handle pairs these two ids: a record from this writer is looked up under the reader id
// below, whatever reader id the record carries.
constexpr rtps_EntityId kStatelessWriter = 0xFF0202C3;
constexpr rtps_EntityId kStatelessReader = 0xFF0202C4;

// Appends the RTPS participant entity id, 00 00 01 C1, to the 12-byte prefix. Setting single bytes
// keeps the result independent of the host's byte order.
void participant_guid(const rtps_GuidPrefix prefix, uint8_t guid[16]) {
  std::memcpy(guid, prefix, 12);
  guid[12] = 0x00;
  guid[13] = 0x00;
  guid[14] = 0x01;
  guid[15] = 0xC1;
}

int write_info_ts(rtps_Datagram *dg, rtps_Time time) {
  rtps_WireTime wire{};
  rtps_time_to_wiretime(time, &wire);
  return rtps_Datagram_write_InfoTimestampMessage(dg, wire.seconds, wire.fraction);
}

// INFO_TS (when due) and the record's submessage; `submessage` receives where
// the record's own submessage starts. 0, a write failure, or -3 for a kind
// this path does not send (logged).
int write_record(rtps_Datagram *dg, Data *d, uint32_t *submessage) {
  int rc = 0;
  // A fragmented sample is stamped once: a record starting at fragment 1 gets the time, one
  // starting at fragment 5 does not. A zero timestamp means there is none to send.
  const bool stamped = d->timestamp != 0 && (d->kind == RTPS_KIND_DATA ||
                                             (d->kind == RTPS_KIND_DATA_FRAG && d->sample.fragment_starting_num == 1));
  // The kind is checked before anything is written, so an unsupported record leaves the datagram
  // as it was.
  switch (d->kind) {
    case RTPS_KIND_HEARTBEAT:
    case RTPS_KIND_GAP:
    case RTPS_KIND_HEARTBEAT_FRAG:
    case RTPS_KIND_DATA:
    case RTPS_KIND_DATA_FRAG:
      break;
    default:
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Unsupported submessage kind: 0x%x", unsigned(d->kind));
      return -3;
  }
  // The timestamp goes in ahead of the recorded start and so stays outside the part that is
  // encrypted. If it moves the position from 36 to 48, `submessage` becomes 48. On failure
  // `submessage` is left unset.
  if (stamped) rc = write_info_ts(dg, d->timestamp);
  if (rc != 0) return rc;
  *submessage = dg->position;
  switch (d->kind) {
    case RTPS_KIND_HEARTBEAT:
      return rtps_Datagram_write_HeartbeatMessage(dg, d);
    case RTPS_KIND_GAP:
      return rtps_Datagram_write_GapMessage(dg, d);
    case RTPS_KIND_HEARTBEAT_FRAG:
      return rtps_Datagram_write_HeartbeatFragMessage(dg, d);
    case RTPS_KIND_DATA:
      return rtps_Datagram_write_DataMessage(dg, d);
    default:
      return rtps_Datagram_write_DataFragMessage(dg, d);
  }
}

// Send the datagram, protecting the whole message first when asked. Bytes
// sent (0: not sent), or -1.
ssize_t finish_and_send(rtps_Datagram *dg, bool protect_message, const DomainParticipantProxy *remote, void *handle,
                        uint8_t *sealed, int32_t socket, const sockaddr_storage &to, socklen_t to_length,
                        const char *encrypt_failure) {
  // A copy, so that pointing it at the sealed bytes leaves the caller's datagram on its plain
  // buffer.
  rtps_Datagram out = *dg;
  if (protect_message) {
    uint32_t length = 0;
    bool ok;
    // A known remote gets a message encrypted for it alone, named by its participant GUID; a group
    // send has no single receiver and uses the general call.
    if (remote != nullptr) {
      uint8_t guid[16];
      participant_guid(remote->guid_prefix, guid);
      ok = g_plugin->encrypt_single_message(handle, guid, dg->buffer, dg->position, sealed, kDatagramBuffer, &length);
    } else {
      ok = g_plugin->encrypt_message(handle, dg->buffer, dg->position, sealed, kDatagramBuffer, &length);
    }
    // A length beyond the buffer is treated as a failure even if the plug-in reports success,
    // since `out` would otherwise be sent past the end of `sealed`.
    if (!ok || length > kDatagramBuffer) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "%s", encrypt_failure);
      return -1;
    }
    out.buffer = sealed;
    out.position = length;
  }
  return rtps_Datagram_send_to(&out, socket, reinterpret_cast<const sockaddr *>(&to), to_length);
}

}  // namespace

SECURITY_PLUGIN_API *security_plugin() {
  // Pairs with the release store in security_plugin_install: a thread that sees the pointer also
  // sees what was written to the table before it was installed.
  return std::atomic_ref<SECURITY_PLUGIN_API *>(g_plugin).load(std::memory_order_acquire);
}

void security_plugin_install(SECURITY_PLUGIN_API *api) {
  std::atomic_ref<SECURITY_PLUGIN_API *>(g_plugin).store(api, std::memory_order_release);
}

const PMD_API *security_core_services() {
  return std::atomic_ref<const PMD_API *>(g_core_services).load(std::memory_order_acquire);
}

// Same publishing order as for the plug-in. Only the pointer is kept, so the table must outlive
// its use.
void security_core_services_install(const PMD_API *api) {
  std::atomic_ref<const PMD_API *>(g_core_services).store(api, std::memory_order_release);
}

// Splits the items into runs for one destination, packs each run into as few datagrams as its
// records allow and encrypts submessages, whole messages or both. Returns the bytes sent. A result
// of -1 ends the delivery at once, though earlier datagrams may already have gone out.
ssize_t rtps_deliver_from_writer_security(RTPSWriterIO *w, const RTPSDeliveryItem *items, size_t count) {
  RTPSParticipantIO *p = w->participant;
  SECURITY_PLUGIN_API *api = security_plugin();
  void *handle = p->security_handle;
  if (api == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Failed to send datawriter's message; invalid security handle");
    return -1;
  }
  const uint64_t writer_handle = handle != nullptr ? api->get_datawriter_handle(handle, w) : 0;
  if (count == 0) return 0;
  const bool protect_sub = api->is_datawriter_submessage_protected(handle, w);
  const bool protect_msg = api->is_datawriter_message_protected(handle, w);
  // A zero handle is accepted only when neither protection is on; otherwise the records would
  // leave without the protection they require.
  if ((protect_sub || protect_msg) && writer_handle == 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Failed to send datawriter's message; invalid security handle");
    return -1;
  }
  RTPSIO *io = &p->io;
  const int32_t family = rtps_participant_family(p);
  // Must stay in scope to the end of the function, because `plain`, `sealed` and `scratch` point
  // into its buffers.
  RTPSSpareLease<RTPSSecureBuffers> lease(w->secure);
  RTPSSecureBuffers *buffers = lease.get();
  if (buffers == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "RTPS/IO out of memory: cannot build a message");
    return -1;
  }
  uint8_t *plain = buffers->plain, *sealed = buffers->sealed, *scratch = buffers->scratch;
  ssize_t total = 0;
  for (size_t i = 0; i < count;) {
    DomainParticipantProxy *remote = items[i].remote;
    // Only neighbours are joined: remotes A, A, B, A give the runs 0-1, 2 and 3. A null remote
    // stands for the group and forms runs in the same way.
    size_t end = i + 1;
    while (end < count && items[end].remote == remote) ++end;
    // The first record settles the engine and the header's source prefix for the whole run, so the
    // records of a run must agree on both.
    const Data *first = items[i].data;
    const bool builtin = rtps_entity_is_builtin(first->writer_id);
    RTPSEngine *engine;
    RTPSSendCounters *counters;
    sockaddr_storage to{};
    socklen_t to_length = 0;
    bool usable;
    if (remote != nullptr) {
      engine = builtin ? &io->meta_unicast : &io->user_unicast;
      counters = &w->unicast;
      usable = rtps_io_unicast_destination(remote, builtin, family, &to, &to_length);
    } else {
      engine = builtin ? &io->meta_multicast : (w->use_broadcast ? &io->broadcast : &io->user_multicast);
      counters = &w->multicast;
      usable = rtps_io_group_destination(io, engine, family, &to, &to_length);
    }
    // The reference is held for the whole run, so the socket stays open even if the engine is
    // given another one meanwhile.
    SocketRef *socket = usable ? RTPSEngine_acquire_socket(engine) : nullptr;
    // A run without a usable address or socket is passed over, not reported: the other runs still
    // go out and the total simply lacks its bytes.
    if (socket == nullptr) {
      i = end;
      continue;
    }
    // Every return between here and the release at the end of the run has to go through this, or
    // the socket reference is lost.
    auto fail = [&] {
      SocketRef_release(socket);
      return ssize_t(-1);
    };
    // Crypto handle of the reader the records are addressed to.
    auto reader_handle = [&](const Data *d) -> uint64_t {
      // Zero means that no single reader is known, and it later selects encryption for all of the
      // writer's readers.
      if (remote == nullptr || w->reader_crypto_handle == nullptr) return 0;
      const rtps_EntityId reader = d->writer_id == kStatelessWriter ? kStatelessReader : d->reader_id;
      return reader != 0 ? w->reader_crypto_handle(w, remote->guid_prefix, reader) : 0;
    };
    size_t k = i;
    // Each round builds and sends one datagram; `k` carries over, so the next round starts with
    // the first record that did not fit.
    while (k < end) {
      rtps_Datagram dg = {plain, 0, 0, static_cast<uint16_t>(p->datagram_size), kDatagramBuffer - 1};
      int rc = rtps_Datagram_write_RTPSHeader(&dg, first->source_prefix);
      if (rc != 0) {
        GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Cannot write RTPSHeader: error=%s", rtps_ReturnCode_to_string(rc));
        return fail();
      }
      if (remote != nullptr && (rc = rtps_Datagram_write_InfoDestinationMessage(&dg, remote->guid_prefix)) != 0) {
        GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Cannot write INFO_DST: error=%s", rtps_ReturnCode_to_string(rc));
        return fail();
      }
      // Saves the point after the header and destination. A refused first record returns here, a
      // later one to the end of the record before it.
      rtps_Datagram_store_state(&dg);
      size_t written = 0;
      while (k < end) {
        // Stops adding records while there is still space for what encryption adds.
        if (writer_handle != 0 && rtps_Datagram_avail(&dg) <= RTPS_SECURE_MESSAGE_RESERVE) break;
        Data *d = items[k].data;
        uint32_t sub = dg.position;
        rc = write_record(&dg, d, &sub);
        if (rc == -3) return fail();
        bool refused = rc != 0;
        if (!refused && protect_sub) {
          const uint32_t length = dg.position - sub;
          const uint64_t rh = reader_handle(d);
          const uint32_t size = api->get_datawriter_encrypted_submessage_size(handle, writer_handle, rh, length);
          // The size is checked before the plain bytes are disturbed. The sum is taken in 64 bits:
          // 100 + 4294967295 would wrap to 99 in 32 bits and pass as fitting.
          if (uint64_t(sub) + size > dg.size_limit) {
            GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Message Size over");
            refused = true;
          } else {
            // The encrypted form replaces the plain one at the same place, so the input is moved
            // aside first. With a start of 48, 200 plain bytes and 260 encrypted ones, the
            // position goes back to 48 and ends at 308.
            std::memcpy(scratch, dg.buffer + sub, length);
            dg.position = sub;
            uint32_t out_length = 0;
            const uint32_t room = dg.size_limit - sub;
            const bool ok = rh != 0
                                ? api->encrypt_single_datawriter_submessage(handle, writer_handle, rh, scratch, length,
                                                                            rtps_Datagram_buf(&dg), room, &out_length)
                                : api->encrypt_datawriter_submessage(handle, writer_handle, scratch, length,
                                                                     rtps_Datagram_buf(&dg), room, &out_length);
            // By now the plain submessage may be partly overwritten, so the delivery is given up
            // rather than continued with this datagram.
            if (!ok || out_length > room) {
              GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Failed to encrypt a DataWriter's SubMessage");
              return fail();
            }
            rtps_Datagram_buf_forward(&dg, out_length);
          }
        }
        if (refused) {
          // Also takes back a timestamp written for the refused record.
          rtps_Datagram_load_state(&dg);
          // `k` has not moved, so the record is tried again in a fresh datagram. If records 0 to 2
          // fit and 3 does not, 0 to 2 are sent and the next round begins at 3.
          if (written != 0) break;
          // Not even an empty datagram takes it: drop it rather than retry.
          GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Record too large for a datagram: kind 0x%x dropped",
                     unsigned(d->kind));
          ++k;
          continue;
        }
        // Moves the return point past the finished record, so a later refusal cannot remove it.
        rtps_Datagram_store_state(&dg);
        ++written;
        ++k;
      }
      // When the remaining records were all dropped, the datagram holds no record and is not sent.
      if (written == 0) continue;
      const ssize_t sent = finish_and_send(&dg, protect_msg, remote, handle, sealed, socket->socket, to, to_length,
                                           "Failed to encrypt a message");
      if (sent < 0) {
        GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Cannot send the packet: error=%zd msg=%s", sent,
                   std::strerror(errno));
        return fail();
      }
      total += sent;
      // Zero means nothing was sent; it is not an error, but it must not be counted as a datagram.
      if (sent > 0) rtps_count_sent(counters, static_cast<uint64_t>(sent));
    }
    SocketRef_release(socket);
    i = end;
  }
  return total;
}

// Sends one ACKNACK or NACK_FRAG to the writer's participant, in a datagram of its own. Returns
// the bytes sent, 0 if nothing went out, or -1.
ssize_t rtps_deliver_from_reader_security(RTPSReaderIO *r, DomainParticipantProxy *remote, const Data *record) {
  RTPSParticipantIO *p = r->participant;
  SECURITY_PLUGIN_API *api = security_plugin();
  void *handle = p->security_handle;
  if (api == nullptr || remote == nullptr || record == nullptr) return -1;
  const bool builtin = rtps_entity_is_builtin(record->writer_id);
  sockaddr_storage to{};
  socklen_t to_length = 0;
  korvo::ReadGuard guard(&remote->lock);
  const bool usable = rtps_io_unicast_destination(remote, builtin, rtps_participant_family(p), &to, &to_length);
  // The address is now in `to`, so the lock is dropped before the plug-in calls and the send,
  // which may take long.
  guard.unlock();
  if (!usable) return -1;
  const uint64_t reader_handle = api->get_datareader_handle(handle, r);
  const uint64_t writer_handle =
      r->writer_crypto_handle != nullptr ? r->writer_crypto_handle(r, remote->guid_prefix, record->writer_id) : 0;
  const bool protect_sub = api->is_datareader_submessage_protected(handle, r);
  const bool protect_msg = api->is_datareader_message_protected(handle, r);
  if ((protect_sub || protect_msg) && reader_handle == 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Failed to send datawriter's message; invalid security handle");
    return -1;
  }
  RTPSSpareLease<RTPSSecureBuffers> lease(r->secure);
  RTPSSecureBuffers *buffers = lease.get();
  if (buffers == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "RTPS/IO out of memory: cannot build a message");
    return -1;
  }
  uint8_t *plain = buffers->plain, *sealed = buffers->sealed, *scratch = buffers->scratch;
  rtps_Datagram dg = {plain, 0, 0, static_cast<uint16_t>(p->datagram_size), kDatagramBuffer - 1};
  // Unlike a plain acknowledgement, a half-written one is never sent.
  bool written = rtps_Datagram_write_RTPSHeader(&dg, record->destination_prefix) == 0;
  if (written && record->writer_id != 0)
    written = rtps_Datagram_write_InfoDestinationMessage(&dg, record->source_prefix) == 0;
  if (written && record->timestamp != 0) written = write_info_ts(&dg, record->timestamp) == 0;
  // Taken after the timestamp, so only the acknowledgement itself is encrypted below.
  const uint32_t sub = dg.position;
  if (written && record->kind == RTPS_KIND_ACKNACK)
    written = rtps_Datagram_write_AckNackMessage(&dg, record) == 0;
  else if (written && record->kind == RTPS_KIND_NACK_FRAG)
    written = rtps_Datagram_write_NackFragMessage(&dg, record) == 0;
  else if (written)
    written = false;
  if (!written) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot write datareader message: kind 0x%x", unsigned(record->kind));
    return -1;
  }
  if (protect_sub) {
    const uint32_t length = dg.position - sub;
    std::memcpy(scratch, dg.buffer + sub, length);
    dg.position = sub;
    uint32_t out_length = 0;
    // Guards the unsigned subtraction: with a limit of 100 and a start of 120 it would give
    // 4294967276 instead of no room.
    const uint32_t room = dg.size_limit > sub ? dg.size_limit - sub : 0;
    if (!api->encrypt_single_datareader_submessage(handle, writer_handle, reader_handle, scratch, length,
                                                   rtps_Datagram_buf(&dg), room, &out_length) ||
        out_length > room) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Failed to encrypt datareader submessage");
      return -1;
    }
    rtps_Datagram_buf_forward(&dg, out_length);
  }
  RTPSEngine *engine = builtin ? &p->io.meta_unicast : &p->io.user_unicast;
  // Acquired only after the steps above have succeeded, so their early returns have no reference
  // to release.
  SocketRef *socket = RTPSEngine_acquire_socket(engine);
  if (socket == nullptr) return -1;
  const ssize_t sent = finish_and_send(&dg, protect_msg, remote, handle, sealed, socket->socket, to, to_length,
                                       "Failed to encrypt datareader rtps message");
  SocketRef_release(socket);
  if (sent < 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot send the packet: error=%zd msg=%s", sent, std::strerror(errno));
    return -1;
  }
  if (sent > 0) rtps_count_sent(&r->udp, static_cast<uint64_t>(sent));
  return sent;
}
