// What the application reads from the built-in discovery topics (remote
// participants, publications and subscriptions, plain and secure): discovery
// hands each record it accepted to the topic's built-in reader as a sample of
// the entity's instance, and tells the readers when the entity is gone.
//
// The reader's cache gets a copy; whatever it answers (kept, or refused when
// it is full) changes nothing for discovery, which has the record already.
// Runs on the thread that runs discovery (the participant's protocol engine,
// or the one deleting a remote participant's record).
#pragma once

#include <cstdint>

#include "rtps_participant.h"

struct Data;
struct RtpsReader;

// Entity id of a participant in its own key (GUID prefix + 00 00 01 c1).
inline constexpr uint32_t BUILTIN_TOPIC_PARTICIPANT_ENTITY_ID = 0x000001c1u;

// The built-in topics an entity leaves: its plain and its secure twin.
enum class DiscoveredEntity { kParticipant, kPublication, kSubscription };

// Hand a copy of `data` to `reader` (null: nothing) as a sample of the
// instance (prefix, entity_id). The copy owns its bytes and names no writer
// proxy: one sample per entity may stay for long, and its instance lives as
// discovery says, not as long as the remote built-in writer does.
void BuiltinTopic_deliver(RtpsReader *reader, const Data *data, const uint8_t prefix[12], uint32_t entity_id);
// The entity (prefix, entity_id) is gone: its instance on the built-in
// readers of `kind`, plain and secure, becomes NOT_ALIVE_DISPOSED. A reader
// that never had the instance keeps nothing, and nothing is told while the
// local participant is being deleted.
void BuiltinTopic_depart(RtpsParticipant *participant, DiscoveredEntity kind, const uint8_t prefix[12],
                         uint32_t entity_id);
