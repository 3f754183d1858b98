// The endpoints that carry the security plug-in's own traffic: the
// participant stateless message (authentication handshake, writer 0x000201c3
// / reader 0x000201c4) with its handshake timer and fragment reassembly, the
// participant volatile message (key exchange, writer 0xff0202c3 / reader
// 0xff0202c4), and the handlers of the events the plug-in queues on a
// participant's protocol engine.
//
// Threading: the handlers run on the participant's protocol engine, except a
// handshake message the plug-in sends at once (on its own thread) and the
// first key-exchange message (the finish-authentication step). Stateless
// reassembly is serialised by one process-wide mutex, released before the
// plug-in is called.
#pragma once

#include <cstdint>

struct Data;
struct DomainParticipantProxy;
struct RtpsReader;
struct RtpsWriter;
struct korvo_event_node;

inline constexpr uint32_t STATELESS_MESSAGE_WRITER_ENTITY_ID = 0x000201c3u;
inline constexpr uint32_t STATELESS_MESSAGE_READER_ENTITY_ID = 0x000201c4u;
inline constexpr uint32_t VOLATILE_MESSAGE_WRITER_ENTITY_ID = 0xff0202c3u;
inline constexpr uint32_t VOLATILE_MESSAGE_READER_ENTITY_ID = 0xff0202c4u;
// The handshake timer's period (ns).
inline constexpr uint64_t HANDSHAKE_TIMER_NS = 50000000;

// Send the plug-in's handshake message to the remote participant `guid` (16
// bytes) by unicast and (re)arm its handshake timer; an unknown participant
// gets nothing, the message goes back to the plug-in and no timer is armed.
// The message is taken over.
void BuiltinParticipantStatelessMessageWriter_on_write(RtpsWriter *writer, const uint8_t guid[16], void *message);
// A new handshake sample to `destination` carrying the plug-in's message
// (count 1, the caller's), or null (the message destroyed, except when the
// plug-in refused to write it).
Data *BuiltinParticipantStatelessMessageWriter_create_data(RtpsWriter *writer, DomainParticipantProxy *destination,
                                                           void *message);
// Event 0x1006: drive a pending handshake and re-arm, or end the timer
// (freeing `guid`, a malloc'ed 16-byte copy the event held).
void BuiltinParticipantStatelessMessageWriter_timeout(RtpsWriter *writer, uint8_t *guid);
// Cancel callback of event 0x1006: gives back the writer reference and the
// GUID copy.
void BuiltinParticipantStatelessMessageWriter_timeout_canceled(korvo_event_node *node);
// Processing function of the stateless reader (takes the record over):
// reassembles and hands complete messages to the plug-in. 0, or -2 when an
// argument is missing.
int BuiltinParticipantStatelessMessageReader_process(RtpsReader *reader, Data *data);
// The same reassembly with the time given (RTPS time, ns): the complete
// handshake sample, the record itself when it is a DATA, or null.
Data *stateless_reassemble(const uint8_t receiver[12], Data *fragment, uint64_t now);

// Send the plug-in's key-exchange message (taken over) to the remote
// participant `guid` only. 0, or 1 when nothing was sent.
int BuiltinParticipantVolatileMessageWriter_on_write(RtpsWriter *writer, const uint8_t guid[16], void *message);
// Build the key-exchange sample for `destination` and write it through the
// writer's history. 0 or an error code.
int BuiltinParticipantVolatileMessageWriter_create_data(RtpsWriter *writer, DomainParticipantProxy *destination,
                                                        void *message);
// Data-available handler of the volatile reader: hands the message to the
// plug-in; takes the record over.
void BuiltinParticipantVolatileMessageReader_on_data_available(RtpsReader *reader, Data *data);

// Runs the plug-in event `node` (0x1000 to 0x1006) on the protocol engine.
// The dispatcher keeps the first word (the writer reference) and, for 0x1004
// and 0x1005, the GUID copy; the handler takes the plug-in's message and the
// handshake timer's GUID copy. False for other types.
bool Security_on_event(korvo_event_node *node);

// Events 0x1000 to 0x1003: the plug-in's requests on the plain SPDP, SEDP
// and participant-message writers.
void BuiltinParticipantSecureWriter_on_write(RtpsWriter *writer, DomainParticipantProxy *destination, Data *data);
void BuiltinPublicationsSecureWriter_on_write(RtpsWriter *writer, DomainParticipantProxy *destination, Data *data);
void BuiltinSubscriptionsSecureWriter_on_write(RtpsWriter *writer, DomainParticipantProxy *destination, Data *data);
void BuiltinParticipantMessageSecureWriter_on_write(RtpsWriter *writer, DomainParticipantProxy *destination,
                                                    Data *data);

// Processing function of the secure SPDP reader (0xff0101c7; takes the
// record over): refreshes the lease of the sending participant's record, or
// deletes the record on a disposal (status info disposed or unregistered).
// Never creates a record. Always 0.
int BuiltinParticipantSecureReader_on_data_available(RtpsReader *reader, Data *data);
