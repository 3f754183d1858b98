// What the subscriber and data reader files share privately: the lock and
// reference helpers, the reader QoS consistency rules both apply, and the one
// place that reads the participant's and the topic description's records.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <korvodds/dcps.h>

#include "entity.h"
#include "event.h"
#include "ref.h"
#include "pthread_guard.h"
#include "rhc.h"

struct dds_TopicDescription;

namespace korvo::dcps {

using korvo::MutexGuard;

inline void init_recursive_mutex(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Copy at most size - 1 characters and terminate.

// The consistency rules of a reader QoS shared by the subscriber's default
// and the reader's own QoS, checked in this order, logged under `component`:
// limits (8), reliability.max_blocking_time (1, only when `check_blocking`),
// history depth against the per-instance limit (8), deadline (1) and deadline
// against the time-based filter (8). OK when all hold.
dds_ReturnCode_t DataReaderQos_check_limits(const char *component, const dds_DataReaderQos *qos);
dds_ReturnCode_t DataReaderQos_check_blocking_time(const char *component, const dds_DataReaderQos *qos);
dds_ReturnCode_t DataReaderQos_check_depth(const char *component, const dds_DataReaderQos *qos);
dds_ReturnCode_t DataReaderQos_check_deadline(const char *component, const dds_DataReaderQos *qos);
// A depth above the unlimited bound becomes -1 (logged under `component`).
void DataReaderQos_clamp_depth(const char *component, dds_DataReaderQos *qos);

// The history cache's hooks into its reader (statuses, timers, strengths).
rhc_hooks DataReader_cache_hooks(dds_DataReader *reader);
// Drop the reader's queued writer-lease events (their cancel releases what
// they hold).
void DataReader_cancel_lease_events(dds_DataReader *reader);

// ---- The participant and the topic description, as this file set reads them --

bool participant_enabled(dds_DomainParticipant *participant);
const uint8_t *participant_guid_prefix(dds_DomainParticipant *participant);
korvo_event *participant_callback_engine(dds_DomainParticipant *participant);
dds_Subscriber *participant_builtin_subscriber(dds_DomainParticipant *participant);
const dds_DomainParticipantListener *participant_listener(dds_DomainParticipant *participant);
dds_StatusMask participant_listener_mask(dds_DomainParticipant *participant);

const char *topic_name(dds_TopicDescription *topic);
const char *topic_name_edp(dds_TopicDescription *topic);
const char *topic_type_name(dds_TopicDescription *topic);
dds_TypeSupport *topic_type_support(dds_TopicDescription *topic);

}  // namespace korvo::dcps
