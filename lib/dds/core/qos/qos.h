// Hidden QoS records of the library (standard defaults, the factory default,
// the built-in endpoints), the comparisons and
// the start-up fill of every default record.
//
// Every record here is process-wide and unlocked: it is filled by
// qos_defaults_init under the factory's start-up flag, then overridden by the
// configuration, and afterwards only read (copied) by entity creation.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <korvodds/collections.h>
#include <korvodds/dds_qos.h>

// Factory QoS default (one flag).
extern dds_DomainParticipantFactoryQos BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT;

// Standard defaults that the configuration never touches; discovery compares
// an endpoint's QoS with them to leave standard values out of announcements.
extern dds_PublisherQos USER_PUBLISHER_QOS_STANDARD_DEFAULT;
extern dds_SubscriberQos USER_SUBSCRIBER_QOS_STANDARD_DEFAULT;
extern dds_DataWriterQos USER_DATAWRITER_QOS_STANDARD_DEFAULT;
extern dds_DataReaderQos USER_DATAREADER_QOS_STANDARD_DEFAULT;

// QoS of the built-in discovery endpoints.
extern dds_DataWriterQos BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT;
extern dds_DataReaderQos BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT;
extern dds_DataWriterQos BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT;
extern dds_DataReaderQos BUILTIN_PARTICIPANT_READER_QOS_DEFAULT;
extern dds_DataWriterQos BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT;
extern dds_DataReaderQos BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT;
extern dds_DataWriterQos BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT;
extern dds_DataReaderQos BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT;
extern dds_DataWriterQos BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER_QOS_DEFAULT;
extern dds_DataReaderQos BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER_QOS_DEFAULT;
extern dds_DataWriterQos BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER_QOS_DEFAULT;
extern dds_DataReaderQos BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER_QOS_DEFAULT;

// Fill every default record in start-up order: the six exported defaults, the
// four standard defaults, the factory default and the built-in endpoint
// records. Records filled before are finalized first, so the
// fill may run again (tests, a restart after shutdown). False when a sequence
// could not be allocated.
bool qos_defaults_init();
// Finalize every default record (their sequences become null).
void qos_defaults_release();

// Comparisons: true only when every compared member is equal. The full ones
// ignore property, binary property and data tags; the request-offered (RxO)
// ones compare what matching depends on.
bool TopicQos_equal(const dds_TopicQos *a, const dds_TopicQos *b);
bool PublisherQos_equal(const dds_PublisherQos *a, const dds_PublisherQos *b);
bool SubscriberQos_equal(const dds_SubscriberQos *a, const dds_SubscriberQos *b);
bool DataWriterQos_equal(const dds_DataWriterQos *a, const dds_DataWriterQos *b);
bool DataReaderQos_equal(const dds_DataReaderQos *a, const dds_DataReaderQos *b);
bool DataWriterQos_rxo_equal(const dds_DataWriterQos *a, const dds_DataWriterQos *b);
bool DataReaderQos_rxo_equal(const dds_DataReaderQos *a, const dds_DataReaderQos *b);

// Equality of one plain policy record. Only for records without padding,
// whose bytes are their value (checked at compile time).
template <typename P>
bool QosPolicy_equal(const P &a, const P &b) {
  static_assert(std::has_unique_object_representations_v<P>);
  return std::memcmp(&a, &b, sizeof(P)) == 0;
}
// Same length and the same ids in order (a null sequence is empty).
bool DataRepresentationIds_equal(const dds_DataRepresentationIdSeq *a, const dds_DataRepresentationIdSeq *b);

// Indexed by the static-discovery QoS load kind: 0 RxO, 1 ALL.
using DataWriterQosEqual = bool (*)(const dds_DataWriterQos *, const dds_DataWriterQos *);
using DataReaderQosEqual = bool (*)(const dds_DataReaderQos *, const dds_DataReaderQos *);
extern const DataWriterQosEqual DATAWRITER_QOS_EQUAL_TABLE[2];
extern const DataReaderQosEqual DATAREADER_QOS_EQUAL_TABLE[2];

// One named QoS profile; each record owns its sequences.
struct FactoryProfile {
  dds_DataWriterQos datawriter_qos;
  dds_DataReaderQos datareader_qos;
  dds_DomainParticipantQos participant_qos;
};

// Finalize the three records of every profile, free each profile and its name
// key, then destroy the map. Null is ignored.
void free_profile(pn_hashmap *profiles);
