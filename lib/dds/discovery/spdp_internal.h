// What the SPDP sources share: the change counter, the bare announcement
// record, reassembly, locator selection and the unicast reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "discovery_log_internal.h"
#include "fragment_reassembly_internal.h"
#include "rtps_param.h"
#include "rtps_param_values.h"

struct Data;
struct DomainParticipantProxy;
struct RtpsParticipant;
struct RtpsWriter;

// The sequence number of the participant's next announcement (the SPDP
// change counter + 1, so the first is 1); `raise` counts a change first.
uint64_t spdp_sequence_number(RtpsParticipant *participant, bool raise);
// A DATA from the participant's SPDP writer to the SPDP readers, stamped now,
// with the participant's key hash (and status info when not 0) as inline
// QoS; no sequence number, no payload. Null when memory is short.
Data *spdp_new_record(RtpsParticipant *participant, uint32_t status_info);

// Largest announcement a peer may make a receiver reassemble, the most
// announcements in reassembly at once (all SPDP readers of the process), and
// how long a context waits for its next fragment: the bounds of every
// reassembly of the discovery road.
inline constexpr uint32_t SPDP_SAMPLE_MAX = REASSEMBLY_SAMPLE_MAX;
inline constexpr size_t SPDP_REASSEMBLY_CONTEXTS_MAX = REASSEMBLY_CONTEXTS_MAX;
inline constexpr uint64_t SPDP_REASSEMBLY_STALE_NS = REASSEMBLY_STALE_NS;

// A received DATA as it is; a DATA_FRAG taken into the reassembly of the
// receiving participant `receiver`: the complete DATA once its last missing
// fragment came, else null (the fragment is consumed either way, also when
// its numbers are refused).
Data *spdp_reassemble(const uint8_t receiver[12], Data *fragment);

// The locators chosen for a remote participant (kind -1: none) and whether
// it runs on this host.
struct SpdpLocators {
  rtps_Locator meta_multicast;
  rtps_Locator meta_unicast;
  rtps_Locator default_multicast;
  rtps_Locator default_unicast;
  rtps_Locator shm;
  bool same_host;
};
// Choose them from an announcement by the family of the participant's
// interface. False (the announcement is to be dropped) for an interface that
// is neither IPv4 nor IPv6, a loopback-bound participant without a locator
// of this host, or no usable locator at all (logged).
bool select_locator(RtpsParticipant *participant, const Data *data, const RTPSParameterList *list, SpdpLocators *out);

// Deliver `data` (not taken over) at once to every static destination
// locator of the writer's domain, logging "Send `what` to S-Locator" for
// each: a destination that has only a metatraffic unicast locator.
void spdp_send_to_static_locators(RtpsWriter *writer, Data *data, const char *what);

// Answer a remote participant with the local DATA(p) by unicast; false when
// it could not be built or sent (or the participant has no SPDP writer).
bool spdp_reply(RtpsParticipant *participant, DomainParticipantProxy *destination);
