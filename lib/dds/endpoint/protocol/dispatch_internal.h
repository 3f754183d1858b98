// What the participant's dispatcher shares between its files: the routing of
// one received record, the posting of received records, and the liveliness
// rounds of the participant's timer events.
#pragma once

#include <cstddef>

struct Data;
struct DataWriterProxy;
struct RtpsParticipant;
struct RtpsReader;

// Route one received record (event 0x300) to the local writer or readers it
// is meant for; takes the caller's count on `record`.
void DomainParticipant_route_record(RtpsParticipant *participant, Data *record);
// Hand one record of a writer of this process (the caller's count) to one
// of this participant's readers through that reader's proxy of the writer, as
// routing a received record would: on a thread running a pass of the
// participant's protocol engine (or holding it exclusively).
void DomainParticipant_hand_over(RtpsReader *reader, DataWriterProxy *proxy, Data *record);
// Queue each record as event 0x300 on the protocol engine, in order (each
// count handed over), then drain the engine once in this thread when the
// first record is the participant's own.
void DomainParticipant_post_records(RtpsParticipant *participant, Data *const *records, size_t count);
// The automatic (event 0x101) and manual-by-participant (event 0x102)
// liveliness rounds; each posts its event again after its period.
void DomainParticipant_on_automatic_liveliness(RtpsParticipant *participant);
void DomainParticipant_on_manual_liveliness(RtpsParticipant *participant);
