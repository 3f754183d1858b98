// The flat message writer of the secured send path: an rtps_Datagram holds
// every byte of one RTPS message (payloads included) in one buffer, so that
// the security plug-in can read a finished submessage or the whole message
// and write its protected form in place. The bytes are those of the IOMessage
// writers; a sender can take back a half-written submessage with
// store_state / load_state.
//
// A datagram belongs to the one thread that builds and sends it. The send
// path has its own process-wide bandwidth limiter.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "data.h"
#include "rtps_io.h"

struct rtps_Datagram {
  uint8_t *buffer;
  uint32_t position;        // next byte to write, also the message length
  uint32_t saved_position;  // after the last complete submessage
  uint16_t size_limit;      // largest message allowed (the mtu)
  uint32_t capacity;        // usable size of `buffer`
};

// Bytes that may still be written: up to the smaller of the size limit and
// the capacity.
uint32_t rtps_Datagram_avail(const rtps_Datagram *datagram);
uint8_t *rtps_Datagram_buf(rtps_Datagram *datagram);
void rtps_Datagram_buf_forward(rtps_Datagram *datagram, uint32_t n);
rtps_Datagram *rtps_Datagram_store_state(rtps_Datagram *datagram);
rtps_Datagram *rtps_Datagram_load_state(rtps_Datagram *datagram);

// Writers: 0 when written; ILLEGAL_LENGTH (3) when the room is short (the
// ACKNACK and NACK_FRAG writers: -1); -2 for a first fragment of unknown
// encapsulation (logged). A refused write leaves `position` unchanged.
int rtps_Datagram_write_RTPSHeader(rtps_Datagram *datagram, const rtps_GuidPrefix prefix);
int rtps_Datagram_write_InfoTimestampMessage(rtps_Datagram *datagram, int32_t seconds, uint32_t fraction);
int rtps_Datagram_write_InfoDestinationMessage(rtps_Datagram *datagram, const rtps_GuidPrefix prefix);
int rtps_Datagram_write_HeartbeatMessage(rtps_Datagram *datagram, const Data *record);
int rtps_Datagram_write_HeartbeatFragMessage(rtps_Datagram *datagram, const Data *record);
int rtps_Datagram_write_GapMessage(rtps_Datagram *datagram, const Data *record);
int rtps_Datagram_write_AckNackMessage(rtps_Datagram *datagram, const Data *record);
int rtps_Datagram_write_NackFragMessage(rtps_Datagram *datagram, const Data *record);
int rtps_Datagram_write_DataMessage(rtps_Datagram *datagram, Data *record);
int rtps_Datagram_write_DataFragMessage(rtps_Datagram *datagram, Data *record);
// Append `length` bytes to the submessage whose header is at `header` (in
// the buffer) and add them to its octetsToNextHeader.
int rtps_Datagram_write_InlineQos(rtps_Datagram *datagram, uint8_t *header, const void *bytes, uint32_t length);
int rtps_Datagram_write_SerializedPayload(rtps_Datagram *datagram, uint8_t *header, const void *bytes, uint32_t length);

// Send `position` bytes as one datagram to the IPv4 address and port (host
// order). Bytes sent; 0 when not (or not wholly) sent but the sender may go
// on; -1 for a null datagram or buffer, a zero length, and EACCES, EINVAL,
// EADDRNOTAVAIL, ENETUNREACH, EHOSTUNREACH.
ssize_t rtps_Datagram_send(rtps_Datagram *datagram, int32_t socket, uint32_t address, uint16_t port);
// The same to any socket address (IPv4 or IPv6).
ssize_t rtps_Datagram_send_to(rtps_Datagram *datagram, int32_t socket, const sockaddr *to, socklen_t to_length);
// The limiter of this path.
RTPSBandwidthLimiter *rtps_Datagram_limiter();
