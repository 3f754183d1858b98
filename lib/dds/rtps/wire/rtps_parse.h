// The RTPS message parser: one received message (a datagram, or a message the
// security bridge has decrypted) into Data records, one per submessage that
// carries protocol content, in either byte order.
//
// Re-entrant and stateless: the receiver state (prefixes, timestamps) travels
// in the records, each starting as a copy of the head of the one before. The
// parser writes only into the records it makes and into the message buffer
// (a zero octetsToNextHeader is rewritten with the true length). Every length
// is checked once here, with 64-bit arithmetic; any submessage that cannot be
// read drops the whole message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data.h"

// Records one message may produce; the rest of a longer message is dropped.
inline constexpr size_t RTPS_MAX_RECORDS_PER_MESSAGE = 1820;

// Submessage id -> case number, shared with the participant's dispatcher:
// 0x00 1, 0x01 2, 0x06 3, 0x07 4, 0x08 5, 0x09 6, 0x0C 7, 0x0D 8, 0x0E 9,
// 0x0F 10, 0x12 11, 0x13 12, 0x15 13, 0x16 14, 0x33 15, 0x31 16, others 0.
extern const uint8_t SUBMESSAGE_CASE_KIND_JUMP_TABLE[256];

// Called with the first record of a message; false ignores the whole message.
typedef bool (*rtps_MessageFilter)(Data *first, void *arg);

// Parse a whole message into records[0..]: answers how many were stored (each
// with one count for the caller), 0 when the message was ignored, refused or
// failed (then no record is left to the caller). Advances cursor/remaining.
// `backing`, when given, is the stream whose payload holds the whole message:
// a DATA_FRAG's fragment bytes are then a view of it holding one count, so
// the record keeps the buffer alive wherever it goes and the buffer's owner
// must not write into it again while the stream has other holders. Every
// other payload, and every payload without `backing`, is copied.
size_t rtps_read_Data(uint8_t **cursor, uint32_t *remaining, Data **records, size_t max_count,
                      rtps_MessageFilter filter, void *filter_arg, DataStreamRef *backing = nullptr);

// Read submessages into `record` until one makes a record, applying INFO_TS,
// INFO_SRC and INFO_DST and skipping PAD and unknown ids on the way. OK with 4
// bytes or fewer left. ILLEGAL_LENGTH, ERROR, UNSUPPORTED or OUT_OF_RESOURCES
// for a submessage that cannot be read.
rtps_ReturnCode rtps_read_Submessage(uint8_t **cursor, uint32_t *remaining, Data *record);

// The 20-byte message header into the record's vendor id and source prefix.
// ILLEGAL_LENGTH under 20 bytes; INVALID_MAGIC (logged at level 0) without "RTPS".
rtps_ReturnCode rtps_read_RTPSHeader(uint8_t **cursor, uint32_t *remaining, Data *record);

// The 4-byte submessage header; the length is read in the order of the E flag.
// ILLEGAL_LENGTH under 4 bytes.
rtps_ReturnCode rtps_read_SubmessageHeader(uint8_t **cursor, uint32_t *remaining, uint8_t *id, uint8_t *flags,
                                           uint16_t *length);

// Readers of one submessage kind, called with the cursor just after the
// submessage header, its flags in record->flags and `length` its (checked)
// octetsToNextHeader; each leaves the cursor at the end of the submessage.
rtps_ReturnCode rtps_read_PadMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
rtps_ReturnCode rtps_read_InfoTimestampMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
rtps_ReturnCode rtps_read_InfoSourceMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
rtps_ReturnCode rtps_read_InfoDestinationMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
rtps_ReturnCode rtps_read_DataMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
rtps_ReturnCode rtps_read_DataFragMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
rtps_ReturnCode rtps_read_HeartbeatMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
rtps_ReturnCode rtps_read_HeartbeatFragMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
rtps_ReturnCode rtps_read_GapMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
rtps_ReturnCode rtps_read_AckNackMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
rtps_ReturnCode rtps_read_NackFragMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
// SEC_PREFIX: the prefix, the protected submessage and the SEC_POSTFIX kept
// whole (headers included) in the record.
rtps_ReturnCode rtps_read_SecureSubmessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length);
// SRTPS_PREFIX: the message header (`message_start`, 20 bytes) followed by
// everything up to the end of the SRTPS_POSTFIX. UNSUPPORTED when the message
// header is not known (null) or the postfix is missing.
rtps_ReturnCode rtps_read_SecureRtpsMessage(uint8_t **cursor, uint32_t *remaining, Data *record, uint32_t length,
                                            const uint8_t *message_start);

// Skip one parameter list: OK at the sentinel (consumed) or at exactly the end
// of the bytes (an empty input included); ILLEGAL_LENGTH when a parameter
// overruns or 1 to 3 bytes are left.
rtps_ReturnCode rtps_skip_ParameterList(uint8_t **cursor, uint32_t *remaining, bool little_endian);
