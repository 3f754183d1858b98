// The Simple Participant Discovery Protocol: the participant's announcement
// DATA(p) and its disposal DATA(p[UD]), how they are cut into DATA_FRAGs and
// sent (multicast, static locators, unicast to one remote participant), and
// the SPDP reader that reassembles, admits and refreshes remote participants.
//
// Threading: announcements run on the participant's protocol engine, the
// disposal on the thread that deletes the participant. The SPDP change
// counter is read and raised under the participant's announcement mutex.
// Reassembly of fragmented announcements is serialised by one process-wide
// mutex shared by every SPDP reader; the contexts live in the reader's
// context slot 3 and are freed with the reader.
#pragma once

#include <cstdint>

#include <korvodds/dcps.h>

#include "rtps_param.h"

struct Data;
struct DomainParticipantProxy;
struct RtpsReader;
struct RtpsWriter;
struct RtpsParticipant;

inline constexpr uint32_t SPDP_WRITER_ENTITY_ID = 0x000100c2u;
inline constexpr uint32_t SPDP_READER_ENTITY_ID = 0x000100c7u;
// A DATA(p) larger than the datagram size less this headroom is fragmented.
inline constexpr uint32_t SPDP_DATAGRAM_HEADROOM = 200;
// The shared-memory locator of an announcement: its kind and its port mark.
inline constexpr int32_t SPDP_SHM_LOCATOR_KIND = 16;
inline constexpr uint32_t SPDP_SHM_LOCATOR_PORT = 0x4C4A4821u;
// The product version this system announces (03 02 on the wire).
inline constexpr uint16_t SPDP_PRODUCT_VERSION = 0x0302;
// Product version assumed for one of our own participants that omits it.
inline constexpr uint16_t SPDP_PRODUCT_VERSION_DEFAULT = 0x0207;
// Port of a static locator entry: 7410 + 250 x domain + 2 x participant id.
inline constexpr uint32_t spdp_static_locator_port(uint32_t domain, uint32_t participant_id) {
  return 7410u + 250u * domain + 2u * participant_id;
}

// The participant's SPDP parameter list, in announcement order, appended to
// `array` (RTPS_PARAMETER_ARRAY_MAX entries) in the given byte order; the
// sentinel closes it. `peer` (12 bytes) adds the solicited-peer parameter.
// False when a parameter cannot be built (what was added stays the caller's).
bool spdp_collect_parameters(RtpsParticipant *participant, const uint8_t *peer, bool little_endian,
                             rtps_Parameter **array, uint32_t *count);

// A new DATA(p) of the writer's participant (count 1, the caller's), or null
// when a part cannot be allocated or encoded.
Data *BuiltinParticipantWriter_create_spdp_data(RtpsWriter *writer, const uint8_t *peer);
// Send a DATA(p) (taken over) to `destination`, or to the metatraffic
// multicast group when null, as one DATA or as DATA_FRAGs. 0 when sent, 1
// when a fragment could not be allocated (those already queued stay sent).
int BuiltinParticipantWriter_write_created(RtpsWriter *writer, Data *data, DomainParticipantProxy *destination);
// Build and send DATA(p[UD]) to `destination` (null: multicast) and every
// static locator of the participant's domain. 0, or 1 when it cannot be built.
int BuiltinParticipantWriter_write_deleted(RtpsWriter *writer, DomainParticipantProxy *destination);
// The secure twin on the secure SPDP writer `writer`: the same disposal with
// the secure SPDP entity ids and the next SPDP sequence number, to
// `destination` or to every matched secure reader, and to the static
// locators. Authenticated peers ignore the plain disposal, so only this one
// tells them the participant left. 0, or 1 when it could not be built.
int BuiltinParticipantSecureWriter_write_deleted(RtpsWriter *writer, DomainParticipantProxy *destination);
// The announcement event 0x100: periodic (no destination) or the unicast
// chain to one remote participant; each run queues the next.
void BuiltinParticipantWriter_on_announce(RtpsWriter *writer, DomainParticipantProxy *destination);

// The SPDP reader's processing function (takes the record over): 0 handled
// or dropped, -2 refused (malformed, not allowed, no usable locator), -4 the
// remote participant's record could not be created.
int BuiltinParticipantReader_process(RtpsReader *reader, Data *data);

// The application's view of an announcement on the plain or secure SPDP
// reader: the participant's GUID prefix and its USER_DATA, into `out` or,
// for null, into a new zeroed record (the caller frees it). Null for a
// record without payload (a disposal) or one whose parameters do not parse.
dds_ParticipantBuiltinTopicData *BuiltinParticipantReader_deserialize(const Data *data,
                                                                      dds_ParticipantBuiltinTopicData *out);

// The discovery table's SPDP slots: send the participant's DATA(p) to one
// remote participant or to all; multicast a DATA(p) that asks the unknown
// sender of `record` to answer; the disposal at participant deletion.
bool Spdp_write_created(RtpsWriter *writer, DomainParticipantProxy *destination);
void Spdp_solicit_participant(RtpsReader *reader, const Data *record);
void Spdp_write_deleted(RtpsParticipant *participant);

// The participant's SPDP announcement as a big-endian parameter list in
// `buffer` (what the security handshake signs); its length, 0 when it does
// not fit or cannot be made.
uint32_t Spdp_get_serialized_pdp_be(RtpsParticipant *self, uint8_t *buffer, uint32_t capacity);
