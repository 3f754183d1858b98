// The participant's liveliness rounds: the automatic assertion (event 0x101)
// and the manual-by-participant check (event 0x102), each posted again after
// its period for as long as the participant is enabled.
//
// The liveliness messages themselves go to each remote participant through
// the built-in participant-message writers, which discovery creates together
// with the remote participants; a participant without them has no one to
// assert its liveliness to, and a round only judges its own writers.
#include <korvodds/dds_qos.h>

#include "datawriter.h"
#include "discovery_ops.h"
#include "dispatch_internal.h"
#include "domain_log_internal.h"
#include "endpoint.h"
#include "participant.h"
#include "rtps_time.h"

namespace {

// Every local writer of this liveliness kind loses its liveliness once.
void declare_lost(dds_DomainParticipant *p, dds_LivelinessQosPolicyKind kind) {
  DomainParticipantIterator *it = DomainParticipant_lookup_datawriter(p, nullptr, nullptr);
  while (it->has_next(it)) {
    auto *writer = static_cast<dds_DataWriter *>(it->next(it));
    if (writer->qos.liveliness.kind == kind) DataWriter_try_invoke_liveliness_lost(writer, 1);
  }
}

// Post the round again after `lease` (never for an infinite one, nor once
// the participant is no longer enabled).
void rearm(dds_DomainParticipant *p, uint32_t type, const dds_Duration_t &lease) {
  const rtps_Time period = rtps_dds_duration_to_time(&lease);
  if (period == RTPS_TIME_INFINITE || !DomainParticipant_is_enabled(p)) return;
  if (EntityRef_acquire(&p->entity.ref) == nullptr) return;
  if (!korvo_event_add(p->event_engine, type, period, uint64_t(reinterpret_cast<uintptr_t>(p)),
                       DomainParticipant_cancel_event))
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot add liveliness event 0x%x", type);
}

// Tell every remote participant through discovery's participant-message
// writers.
void announce(dds_DomainParticipant *p, bool manual) {
  const DiscoveryOps *ops = DomainParticipant_discovery_ops();
  if (ops != nullptr && ops->on_liveliness != nullptr) ops->on_liveliness(p, manual);
}

}  // namespace

void DomainParticipant_on_automatic_liveliness(dds_DomainParticipant *p) {
  announce(p, false);
  rearm(p, PARTICIPANT_EVENT_AUTOMATIC_LIVELINESS, p->automatic_liveliness);
}

void DomainParticipant_on_manual_liveliness(dds_DomainParticipant *p) {
  const rtps_Time period = rtps_dds_duration_to_time(&p->manual_liveliness);
  switch (liveliness_manual_round(period, rtps_time(), &p->last_liveliness)) {
    case ManualLivelinessRound::kLost:
      declare_lost(p, dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS);
      break;
    case ManualLivelinessRound::kAssert:
      announce(p, true);
      break;
    case ManualLivelinessRound::kNothing:
      break;
  }
  rearm(p, PARTICIPANT_EVENT_MANUAL_LIVELINESS, p->manual_liveliness);
}
