// The participant message: the 28-byte ParticipantMessageData sample that
// asserts a participant's writer liveliness, its plain and secure writers'
// sending operation and their readers' handlers.
#pragma once

#include <cstddef>
#include <cstdint>

struct Data;
struct DomainParticipantProxy;
struct RtpsReader;
struct RtpsWriter;
struct RtpsParticipant;

inline constexpr uint32_t PARTICIPANT_MESSAGE_WRITER_ENTITY_ID = 0x000200c2u;
inline constexpr uint32_t PARTICIPANT_MESSAGE_READER_ENTITY_ID = 0x000200c7u;
inline constexpr uint32_t SECURE_PARTICIPANT_MESSAGE_WRITER_ENTITY_ID = 0xff0200c2u;
inline constexpr uint32_t SECURE_PARTICIPANT_MESSAGE_READER_ENTITY_ID = 0xff0200c7u;
inline constexpr size_t PARTICIPANT_MESSAGE_SIZE = 28;
// The RTPS kinds of the message.
inline constexpr uint32_t PARTICIPANT_MESSAGE_KIND_AUTOMATIC = 1;
inline constexpr uint32_t PARTICIPANT_MESSAGE_KIND_MANUAL = 2;

// The serialized sample: encapsulation 00 01 00 00, the sender's GUID
// prefix, the kind (high byte first), a one-octet data sequence holding 0.
void participant_message_encode(uint8_t out[PARTICIPANT_MESSAGE_SIZE], const uint8_t prefix[12], uint32_t kind);

// Hand one message of `kind` to the writer (`record` only names the remote
// participant in the trace). 0 when the writer took it, 1 when it could not
// be built, else the writer's return code.
int BuiltinParticipantMessageWriter_write_liveliness(RtpsWriter *writer, DomainParticipantProxy *record, uint32_t kind);
int BuiltinParticipantMessageSecureWriter_write_liveliness(RtpsWriter *writer, DomainParticipantProxy *record,
                                                           uint32_t kind);
// The readers' processing functions: refresh the sender's lease and revive
// its MANUAL_BY_PARTICIPANT writers. The record is always freed; 0.
int BuiltinParticipantMessageReader_on_data_available(RtpsReader *reader, Data *data);
int BuiltinParticipantMessageSecureReader_on_data_available(RtpsReader *reader, Data *data);
// One message per known remote participant on the plain writer and, when
// the participant has one, the secure writer: the automatic kind stops at
// the first failed send, the manual kind tries every participant.
void ParticipantMessage_assert_liveliness(RtpsParticipant *participant, bool manual);
