// The core services offered to the security plug-in (the table `PMD_API` of
// security_records.h): the participant, writer and reader facts it asks for,
// and plug-in work it has queued on a participant's protocol engine.
//
// The entity arguments are the core's own objects that the core handed the
// plug-in (participants in create, writers and readers in the endpoint calls).
// Every getter does nothing when an argument is null and writes only the
// fields it names into a record the caller zero-filled.
#pragma once

#include <cstdint>

#include "event.h"
#include "security_records.h"

// Plug-in event types: 1 to 4 secure SPDP, SEDP publications, SEDP
// subscriptions and participant-message writes; 5 a handshake message sent at
// once; 6 a key-exchange message; 7 a security log sample; 8 the creation of
// the security log writer; 9 none; 10 the end of a handshake.
inline constexpr int32_t PMD_EVENT_TYPE_MAX = 10;

// The table installed for the loader; constant.
const PMD_API *PMD_api();

// The participant's domain id; -1 for null.
int32_t PMD_DomainParticipant_get_domain_id(void *participant);
// The participant's GUID prefix, then 00 00 01 c1.
void PMD_DomainParticipant_get_guid(void *participant, uint8_t guid[16]);
// The participant QoS's property policy.
void PMD_DomainParticipant_get_qos(void *participant, PMD_PropertyQos *qos);
// The IPv4 address of the participant's interface, network byte order
// (INADDR_NONE when it has none).
void PMD_DomainParticipant_get_nic_ip(void *participant, uint32_t *address);
// The endpoint's GUID: its participant's prefix, then its entity id most
// significant byte first.
void PMD_DataWriter_get_guid(void *writer, uint8_t guid[16]);
void PMD_DataReader_get_guid(void *reader, uint8_t guid[16]);
// The endpoint's properties, data tags and its publisher's or subscriber's
// partition names.
void PMD_DataWriter_get_qos(void *writer, PMD_EndpointQos *qos);
void PMD_DataReader_get_qos(void *reader, PMD_EndpointQos *qos);
// Does nothing: topics carry nothing the plug-in reads.
void PMD_Topic_get_qos(void *topic);
// Queue the core event of plug-in event `type` on the participant's protocol
// engine, due after `delay_ns`, holding a reference to its target (the
// participant's writer for types 1 to 6, the participant for 7, 8 and 10).
// Types 6 and 10 copy the 16 bytes at `value`; type 7 copies `message` as a
// security log sample. 1 when queued; 0 for a null participant, a type
// outside 1 to 10, type 9, a writer the participant does not have, a target
// being deleted, a copy that cannot be made or an engine that refuses.
int32_t PMD_Event_register(void *participant, int32_t type, uint64_t delay_ns, void *value, void *message,
                           uintptr_t fourth);
// Cancel every queued core event of `type` whose target is `target`; each
// cancelled event gives back what it holds (RMP_Event_cancel).
void PMD_Event_cancel(void *participant, int32_t type, void *target);
// The cancel callback of every queued plug-in event: releases the target and
// destroys or frees the event's copies and the plug-in's message.
void RMP_Event_cancel(korvo_event_node *node);
