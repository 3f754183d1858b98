// The RTPS message writer of the normal send path: an IOMessage collects one
// RTPS 2.3 message (vendor 01 11, little-endian submessages with entity ids
// big-endian) whose fixed parts live in its own buffer and whose payloads and
// long inline QoS lists are referenced in place through a socket gather list.
//
// An IOMessage belongs to the thread that builds and sends it; the writers
// take no locks. Referenced bytes must stay valid and unchanged until the
// message has been sent (the sender holds the records that long).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "data.h"

inline constexpr uint32_t IOMESSAGE_BUFFER_SIZE = 65536;
inline constexpr uint32_t IOMESSAGE_MAX_GATHER = 512;
// Inline QoS lists this long or longer are referenced, shorter ones copied.
inline constexpr uint32_t IOMESSAGE_INLINE_QOS_COPY_LIMIT = 64;
inline constexpr uint32_t RTPS_HEADER_SIZE = 20;
inline constexpr uint32_t RTPS_SUBMESSAGE_HEADER_SIZE = 4;

// Submessage flags.
enum : uint8_t {
  RTPS_FLAG_E = 0x01,      // little-endian
  RTPS_FLAG_F = 0x02,      // HEARTBEAT, ACKNACK: final
  RTPS_FLAG_Q = 0x02,      // DATA, DATA_FRAG: inline QoS follows
  RTPS_FLAG_I = 0x02,      // INFO_TS: invalidate
  RTPS_FLAG_L = 0x04,      // HEARTBEAT: liveliness
  RTPS_FLAG_D = 0x04,      // DATA: serialized payload follows
  RTPS_FLAG_K = 0x08,      // DATA: serialized key follows
  RTPS_FLAG_FRAG_K = 0x04  // DATA_FRAG: the fragments are of a serialized key
};

// One message being built. The sender sets the four counters to 0, the
// destination and `size_limit`, then calls the writers. Nothing else needs
// clearing: every writer writes each byte it counts into the buffer
// (padding included), so a sender reuses one message without zero-filling
// its 64 KiB.
struct IOMessage {
  uint8_t buffer[IOMESSAGE_BUFFER_SIZE];  // fixed parts of the message
  uint32_t write_pos;                     // next free byte of buffer
  uint32_t gathered_pos;                  // start of the buffer stretch not yet in gather
  struct iovec gather[IOMESSAGE_MAX_GATHER];
  uint32_t gather_count;
  uint32_t total_length;  // bytes of the message, in buffer or referenced
  union {
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
  } destination;
  socklen_t destination_length;  // 16 or 28
  struct msghdr send_header;
  uint16_t size_limit;  // largest message the sender allows (the MTU)
};

// Bytes the message may still grow by: size_limit - total_length, or 0.
uint32_t IOMessage_room(const IOMessage *message);

// Every writer answers 0 when written and -1 when the room (or the gather
// list) is too small; a failed write leaves the counters as they were. Every
// submessage is padded to a multiple of 4 bytes, the padding counted in its
// octetsToNextHeader.

// The 20-byte message header: "RTPS", 2.3, vendor 01 11, the sender's prefix.
int IOMessage_write_RTPSHeader(IOMessage *message, const rtps_GuidPrefix prefix);
// INFO_TS of a wire time (no I flag).
int IOMessage_write_InfoTimestampMessage(IOMessage *message, int32_t seconds, uint32_t fraction);
// INFO_DST naming the receiving participant.
int IOMessage_write_InfoDestinationMessage(IOMessage *message, const rtps_GuidPrefix prefix);
// Record submessages, fields from the record's head and kind tail.
int IOMessage_write_HeartbeatMessage(IOMessage *message, const Data *record);
int IOMessage_write_HeartbeatFragMessage(IOMessage *message, const Data *record);
int IOMessage_write_GapMessage(IOMessage *message, const Data *record);
int IOMessage_write_AckNackMessage(IOMessage *message, const Data *record);
int IOMessage_write_NackFragMessage(IOMessage *message, const Data *record);
// DATA: Q when the record has inline QoS, D when it has a serialized payload
// (referenced, not copied).
int IOMessage_write_DataMessage(IOMessage *message, Data *record);
// DATA_FRAG carrying the fragment bytes the record holds. -2 (after logging
// "Cannot write unknown cdr body type: encapsulation[%u]" at level 4) when the
// first fragment does not start with a known encapsulation id.
int IOMessage_write_DataFragMessage(IOMessage *message, Data *record);

// Appending steps of DATA and DATA_FRAG: add `length` bytes after the
// submessage whose header starts at `header` (inside message->buffer) and
// add the length to its octetsToNextHeader. Inline QoS lists shorter than 64
// bytes are copied, longer ones and payloads referenced. 0, or -1 when the
// room, the gather list or octetsToNextHeader cannot take them.
int IOMessage_write_InlineQos(IOMessage *message, uint8_t *header, const void *bytes, uint32_t length);
int IOMessage_write_SerializedPayload(IOMessage *message, uint8_t *header, const void *bytes, uint32_t length);

// Close the last stretch of the buffer into the gather list and fill
// send_header (destination, gather list). 0, or -1 when the gather list is full.
int IOMessage_finish(IOMessage *message);
// Copy the whole message (buffer stretches and referenced bytes, in order)
// into `out`; answers the bytes copied, or 0 when `capacity` is too small.
// The message must have been finished.
size_t IOMessage_copy(const IOMessage *message, void *out, size_t capacity);
