// The flat datagram writer: each submessage is written by the IOMessage
// writer into a scratch message of the datagram's room and copied, referenced
// bytes included, into the flat buffer; so both paths write the same bytes.

#include "rtps_datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config.h"
#include "ref_core.h"
#include "rtps_message_bytes.h"
#include "rtps_udp.h"

namespace {

using korvo::rt::runtime_log;

// Builds one RTPS message in a flat buffer and sends it as a single datagram. Each submessage
// writer passes a small function to write_through, which runs it on this thread's scratch message
// and copies the result to `position`. Inline QoS and payload bytes are instead added by append,
// which also raises the length in a submessage header already in the buffer. A sender saves the
// position before a submessage and restores it to drop one that did not fit. Sending first passes
// this limiter, which all datagrams of the process share and which is separate from the one in
// rtps_io.cpp.
RTPSBandwidthLimiter g_datagram_limiter = {PTHREAD_MUTEX_INITIALIZER, 0};

// The scratch message of this thread.
IOMessage *scratch(uint32_t room) {
  // Made on a thread's first write and then reused. No lock is needed, and several datagrams of
  // one thread can share it, because write_through copies the bytes out before it returns.
  thread_local std::unique_ptr<IOMessage> message;
  if (!message) message = std::make_unique<IOMessage>();
  IOMessage *m = message.get();
  m->write_pos = 0;
  m->gathered_pos = 0;
  m->gather_count = 0;
  m->total_length = 0;
  // The limit has 16 bits, so larger rooms are capped: 70000 becomes 65535, where a plain cast
  // would give 4464.
  m->size_limit = static_cast<uint16_t>(room > 0xFFFF ? 0xFFFF : room);
  return m;
}

// Run one IOMessage writer against the datagram's room and copy its bytes.
template <typename Write>
int write_through(rtps_Datagram *d, int no_room, Write write) {
  if (d == nullptr || d->buffer == nullptr) return no_room;
  const uint32_t room = rtps_Datagram_avail(d);
  IOMessage *m = scratch(room);
  const int rc = write(m);
  if (rc == -2) return -2;
  // The total counts referenced bytes as well, so it is compared with the real room before
  // anything is copied.
  if (rc != 0 || IOMessage_finish(m) != 0 || m->total_length > room) return no_room;
  if (IOMessage_copy(m, d->buffer + d->position, room) != m->total_length) return no_room;
  // The position moves only here, after every check. Bytes left behind by a refused write lie
  // beyond it and are overwritten by the next one.
  d->position += m->total_length;
  return 0;
}

constexpr int kNoRoom = rtps_RETCODE_ILLEGAL_LENGTH;

}  // namespace

uint32_t rtps_Datagram_avail(const rtps_Datagram *d) {
  // The mtu may promise more than the buffer holds.
  const uint32_t end = d->size_limit < d->capacity ? d->size_limit : d->capacity;
  // With a limit of 1500, a capacity of 1400 and a position of 1380 this gives 20. A position at
  // or past the end gives 0, as the unsigned difference would wrap to a huge room.
  return d->position < end ? end - d->position : 0;
}

uint8_t *rtps_Datagram_buf(rtps_Datagram *d) {
  return d->buffer + d->position;
}

void rtps_Datagram_buf_forward(rtps_Datagram *d, uint32_t n) {
  // Nothing is checked here: the caller must have written `n` bytes at rtps_Datagram_buf and kept
  // within rtps_Datagram_avail.
  d->position += n;
}

rtps_Datagram *rtps_Datagram_store_state(rtps_Datagram *d) {
  // There is one saved slot, so a second store replaces the first and states do not nest.
  d->saved_position = d->position;
  return d;
}

rtps_Datagram *rtps_Datagram_load_state(rtps_Datagram *d) {
  // The bytes stay in the buffer; only the position goes back, and the next write covers them.
  d->position = d->saved_position;
  return d;
}

int rtps_Datagram_write_RTPSHeader(rtps_Datagram *d, const rtps_GuidPrefix prefix) {
  return write_through(d, kNoRoom, [&](IOMessage *m) { return IOMessage_write_RTPSHeader(m, prefix); });
}

int rtps_Datagram_write_InfoTimestampMessage(rtps_Datagram *d, int32_t seconds, uint32_t fraction) {
  return write_through(d, kNoRoom,
                       [&](IOMessage *m) { return IOMessage_write_InfoTimestampMessage(m, seconds, fraction); });
}

int rtps_Datagram_write_InfoDestinationMessage(rtps_Datagram *d, const rtps_GuidPrefix prefix) {
  return write_through(d, kNoRoom, [&](IOMessage *m) { return IOMessage_write_InfoDestinationMessage(m, prefix); });
}

int rtps_Datagram_write_HeartbeatMessage(rtps_Datagram *d, const Data *r) {
  return write_through(d, kNoRoom, [&](IOMessage *m) { return IOMessage_write_HeartbeatMessage(m, r); });
}

int rtps_Datagram_write_HeartbeatFragMessage(rtps_Datagram *d, const Data *r) {
  return write_through(d, kNoRoom, [&](IOMessage *m) { return IOMessage_write_HeartbeatFragMessage(m, r); });
}

int rtps_Datagram_write_GapMessage(rtps_Datagram *d, const Data *r) {
  return write_through(d, kNoRoom, [&](IOMessage *m) { return IOMessage_write_GapMessage(m, r); });
}

int rtps_Datagram_write_AckNackMessage(rtps_Datagram *d, const Data *r) {
  return write_through(d, -1, [&](IOMessage *m) { return IOMessage_write_AckNackMessage(m, r); });
}

int rtps_Datagram_write_NackFragMessage(rtps_Datagram *d, const Data *r) {
  return write_through(d, -1, [&](IOMessage *m) { return IOMessage_write_NackFragMessage(m, r); });
}

int rtps_Datagram_write_DataMessage(rtps_Datagram *d, Data *r) {
  return write_through(d, kNoRoom, [&](IOMessage *m) { return IOMessage_write_DataMessage(m, r); });
}

int rtps_Datagram_write_DataFragMessage(rtps_Datagram *d, Data *r) {
  return write_through(d, kNoRoom, [&](IOMessage *m) { return IOMessage_write_DataFragMessage(m, r); });
}

namespace {
int append(rtps_Datagram *d, uint8_t *header, const void *bytes, uint32_t length) {
  if (d == nullptr || d->buffer == nullptr) return kNoRoom;
  if (length > rtps_Datagram_avail(d)) return kNoRoom;
  // Added in 32 bits because the length field has 16: 65000 + 600 is 65600 and is refused, where a
  // 16-bit sum would wrap to 64.
  if (uint32_t(korvo::wire::load16(header + 2, true)) + length > 0xFFFF) return kNoRoom;
  // The bytes land at the end of the message, so `header` must belong to the last submessage;
  // otherwise its new length would cover the wrong bytes.
  std::memcpy(d->buffer + d->position, bytes, length);
  d->position += length;
  korvo::wire::store16le(header + 2, static_cast<uint16_t>(korvo::wire::load16(header + 2, true) + length));
  return 0;
}
}  // namespace

int rtps_Datagram_write_InlineQos(rtps_Datagram *d, uint8_t *header, const void *bytes, uint32_t length) {
  return append(d, header, bytes, length);
}

int rtps_Datagram_write_SerializedPayload(rtps_Datagram *d, uint8_t *header, const void *bytes, uint32_t length) {
  return append(d, header, bytes, length);
}

RTPSBandwidthLimiter *rtps_Datagram_limiter() {
  return &g_datagram_limiter;
}

ssize_t rtps_Datagram_send_to(rtps_Datagram *d, int32_t socket, const sockaddr *to, socklen_t to_length) {
  if (d == nullptr || d->buffer == nullptr || d->position == 0) return -1;
  // This may sleep when a bandwidth limit is configured.
  rtps_limiter_pass_configured(&g_datagram_limiter, d->position);
  glog *log = runtime_log();
  if (log != nullptr && log->config.level <= GLOG_LEVEL_VERBOSE) {
    char text[INET6_ADDRSTRLEN];
    int port = 0;
    rtps_udp_address_text(to, text, sizeof text, &port);
    GLOG_WRITE(log, GLOG_LEVEL_VERBOSE, "Send to: %s:%d (%d bytes)", text, port, int(d->position));
  }
  const Config *config = KORVODDS_CONFIG;
  const int flags = config != nullptr && config->wire.dontroute ? MSG_DONTROUTE : 0;
  iovec bytes{d->buffer, d->position};
  msghdr message{};
  // msghdr wants a non-const name, though sendmsg only reads it.
  message.msg_name = const_cast<sockaddr *>(to);
  message.msg_namelen = to_length;
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  const ssize_t sent = rtps_io_sendmsg(socket, &message, flags);
  // A datagram that did not leave whole counts as not sent.
  if (sent == ssize_t(d->position)) return sent;
  if (sent >= 0) return 0;
  // Reads errno from the failed send, so no call that could change errno may come in between.
  return rtps_io_failed_send_result();
}

ssize_t rtps_Datagram_send(rtps_Datagram *d, int32_t socket, uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  return rtps_Datagram_send_to(d, socket, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}
