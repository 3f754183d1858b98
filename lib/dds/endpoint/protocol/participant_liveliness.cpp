// The participant's liveliness rounds: the automatic assertion (event 0x101)
// and the manual-by-participant check (event 0x102), each posted again twice
// per period for as long as the participant is enabled.
//
// The liveliness messages themselves go to each remote participant through
// the built-in participant-message writers, which discovery creates together
// with the remote participants; a participant without them has no one to
// assert its liveliness to, and a round only judges its own writers.
#include <korvodds/dds_qos.h>

#include <mutex>
#include <utility>

#include "rtps_writer.h"
#include "dispatch_internal.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "listener.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "rtps_time.h"

namespace {

// Every local writer of this liveliness kind loses its liveliness once.
void declare_lost(RtpsParticipant *p, dds_LivelinessQosPolicyKind kind) {
  DomainParticipantIterator *it = DomainParticipant_lookup_datawriter(p, nullptr, nullptr);
  while (it->has_next(it)) {
    auto *writer = static_cast<RtpsWriter *>(it->next(it));
    if (writer->qos.liveliness.kind == kind) writer->upcalls->liveliness_lost(writer, 1);
  }
}

using Lease = dds_Duration_t RtpsParticipant::*;

// What each round is called in a warning when it cannot be posted.
const char *round_name(uint32_t type) {
  return type == PARTICIPANT_EVENT_AUTOMATIC_LIVELINESS ? "automatic" : "manual_by_participant";
}

// Post the round `type` anew, one round interval from now, for the lease
// `p->*lease`: never for an infinite lease, nor once the participant is no
// longer enabled. The round already queued, if any, goes first, so that
// there is only ever one: a round re-arming itself while a writer changed
// the lease would otherwise leave both. Called with liveliness_mutex held.
bool post_round_locked(RtpsParticipant *p, uint32_t type, Lease lease) {
  (void)korvo_event_cancel(p->event_engine, type, uintptr_t{1}, uint64_t(reinterpret_cast<uintptr_t>(p)));
  const rtps_Time period = rtps_dds_duration_to_time(&(p->*lease));
  if (period == RTPS_TIME_INFINITE || !DomainParticipant_is_enabled(p)) return true;
  if (EntityRef_acquire(&p->entity.ref) != nullptr &&
      korvo_event_add(p->event_engine, type, DomainParticipant_liveliness_round_interval(period),
                      uint64_t(reinterpret_cast<uintptr_t>(p)), DomainParticipant_cancel_event))
    return true;
  DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot add %s liveliness event", round_name(type));
  return false;
}

void rearm(RtpsParticipant *p, uint32_t type, Lease lease) {
  std::lock_guard<std::mutex> guard(p->liveliness_mutex);
  (void)post_round_locked(p, type, lease);
}

rtps_Time period_of(RtpsParticipant *p, Lease lease) {
  std::lock_guard<std::mutex> guard(p->liveliness_mutex);
  return rtps_dds_duration_to_time(&(p->*lease));
}

// Tell every remote participant through discovery's participant-message
// writers.
void announce(RtpsParticipant *p, bool manual) {
  if (const RtpsDiscoveryHooks *ops = p->discovery; ops != nullptr) ops->on_liveliness(p, manual);
}

}  // namespace

void DomainParticipant_on_automatic_liveliness(RtpsParticipant *p) {
  announce(p, false);
  rearm(p, PARTICIPANT_EVENT_AUTOMATIC_LIVELINESS, &RtpsParticipant::automatic_liveliness);
}

void DomainParticipant_on_manual_liveliness(RtpsParticipant *p) {
  const rtps_Time period = period_of(p, &RtpsParticipant::manual_liveliness);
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
  rearm(p, PARTICIPANT_EVENT_MANUAL_LIVELINESS, &RtpsParticipant::manual_liveliness);
}

uint64_t DomainParticipant_liveliness_round_interval(uint64_t lease) {
  return lease == RTPS_TIME_INFINITE ? lease : lease / 2;
}

bool DomainParticipant_update_liveliness(RtpsParticipant *participant) {
  if (participant == nullptr) return false;
  rtps_Time automatic = RTPS_TIME_INFINITE;
  rtps_Time manual = RTPS_TIME_INFINITE;
  dds_Duration_t automatic_lease = {0x7fffffff, 0xffffffffu};
  dds_Duration_t manual_lease = automatic_lease;
  {
    korvo::MutexGuard guard(&participant->writer_mutex);
    pn_iterator it;
    pn_map_view *values = participant->writers->value_view;
    values->iterator->init(&it, values);
    while (values->iterator->has_next(&it)) {
      auto *writer = static_cast<RtpsWriter *>(values->iterator->next(&it));
      if (Entity_is_builtin(writer->entity_id) || writer->enabled.load() == 0) continue;
      const dds_LivelinessQosPolicy &l = writer->qos.liveliness;
      const rtps_Time lease = rtps_dds_duration_to_time(&l.lease_duration);
      if (l.kind == dds_AUTOMATIC_LIVELINESS_QOS && lease < automatic) {
        automatic = lease;
        automatic_lease = l.lease_duration;
      } else if (l.kind == dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS && lease < manual) {
        manual = lease;
        manual_lease = l.lease_duration;
      }
    }
  }
  const struct {
    uint32_t type;
    Lease stored;
    dds_Duration_t lease;
    rtps_Time period;
  } rounds[] = {
      {PARTICIPANT_EVENT_AUTOMATIC_LIVELINESS, &RtpsParticipant::automatic_liveliness, automatic_lease, automatic},
      {PARTICIPANT_EVENT_MANUAL_LIVELINESS, &RtpsParticipant::manual_liveliness, manual_lease, manual},
  };
  bool posted = true;
  std::lock_guard<std::mutex> guard(participant->liveliness_mutex);
  for (const auto &r : rounds) {
    if (rtps_dds_duration_to_time(&(participant->*r.stored)) == r.period) continue;
    participant->*r.stored = r.lease;
    posted = post_round_locked(participant, r.type, r.stored) && posted;
  }
  return posted;
}

bool DomainParticipant_start_liveliness(RtpsParticipant *participant) {
  bool posted = true;
  std::lock_guard<std::mutex> guard(participant->liveliness_mutex);
  for (const auto &[type, lease] :
       {std::pair{PARTICIPANT_EVENT_AUTOMATIC_LIVELINESS, &RtpsParticipant::automatic_liveliness},
        std::pair{PARTICIPANT_EVENT_MANUAL_LIVELINESS, &RtpsParticipant::manual_liveliness}})
    posted = post_round_locked(participant, type, lease) && posted;
  return posted;
}
