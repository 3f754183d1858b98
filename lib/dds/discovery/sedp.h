// Simple endpoint discovery: the DATA(w) / DATA(r) samples that describe this
// participant's application writers and readers to its peers, their
// announcement and deletion notices through the SEDP writers, and the
// reception of the peers' samples by the SEDP readers.
//
// Threading: the builders and announcements run on the application thread
// that creates, changes or deletes an endpoint; they read the endpoint, its
// group, its topic and the configuration without a lock of their own (the
// SEDP writer's history guards itself). The reception handlers run on the
// participant's protocol engine, one sample at a time: the remote
// participant record is looked up under the participant's read-write lock
// and held by a count, a remote endpoint's record is rewritten under its
// update mutex (`lock`), which is released before matching and before the
// application's notice. The decoders run on the thread that reads a built-in
// reader and touch only the stored sample and the output record.
#pragma once

#include <cstdint>

#include <korvodds/dcps.h>

#include "data.h"
#include "endpoint.h"

struct DomainParticipantProxy;

// Entity ids of the SEDP endpoints, plain and secure.
inline constexpr uint32_t SEDP_PUBLICATIONS_WRITER_ID = 0x000003c2;
inline constexpr uint32_t SEDP_PUBLICATIONS_READER_ID = 0x000003c7;
inline constexpr uint32_t SEDP_SUBSCRIPTIONS_WRITER_ID = 0x000004c2;
inline constexpr uint32_t SEDP_SUBSCRIPTIONS_READER_ID = 0x000004c7;
inline constexpr uint32_t SEDP_PUBLICATIONS_SECURE_READER_ID = 0xff0003c7;
inline constexpr uint32_t SEDP_SUBSCRIPTIONS_SECURE_READER_ID = 0xff0004c7;

// The port word a data-sharing locator carries (bytes 21 48 4a 4c); no
// receiver reads it.
inline constexpr uint32_t SEDP_DATA_SHARING_PORT = 0x4c4a4821;

// ---- Sending ----------------------------------------------------------------------

// What the builders read of an endpoint. An application writer or reader
// gives its own fields; static discovery describes endpoints that are no
// entity here (a peer's, or one of ours not yet created) and fills the same
// fields from the description.
struct SedpTopicView {
  const char *name;      // the topic's own name
  const char *name_edp;  // the name a reader announces (a filtered topic's related topic)
  const char *type_name;
  const dds_TypeSupport *type;  // or null
  const dds_TopicQos *qos;      // or null: no topic data
};

struct SedpWriterView {
  const uint8_t *prefix;  // GUID prefix of the endpoint's participant, also the record's source
  uint32_t entity_id;
  uint32_t group_id;  // the publisher's entity id
  SedpTopicView topic;
  const dds_DataWriterQos *qos;
  const dds_PublisherQos *group_qos;
  // The participant whose security plug-in handle adds the security
  // parameters, and the endpoint the plug-in is asked about; null: none.
  const RtpsParticipant *secured;
  void *endpoint;
  uint64_t share_size;  // size of the mapped data-sharing segment; 0: none
};

struct SedpReaderView {
  const uint8_t *prefix;
  uint32_t entity_id;
  uint32_t group_id;  // the subscriber's entity id
  SedpTopicView topic;
  const dds_DataReaderQos *qos;
  const dds_SubscriberQos *group_qos;
  const RtpsParticipant *secured;
  void *endpoint;
};

// A new DATA(w) / DATA(r) describing the viewed endpoint, with the entity ids
// of `sedp_writer` and its reader twin; owned by the caller, null as below.
Data *Sedp_create_publication_data(RtpsWriter *sedp_writer, const SedpWriterView &view);
Data *Sedp_create_subscription_data(RtpsWriter *sedp_writer, const SedpReaderView &view);

// A new DATA(w) describing `writer`, addressed from `sedp_writer` (plain or
// secure) to its reader twin; owned by the caller. Null when memory is short,
// the parameter array overflows, the entity name "<type>Writer" would not fit
// 254 characters, or the configuration forbids the type hash the type has.
Data *BuiltinPublicationsWriter_create_sedp_data(RtpsWriter *sedp_writer, RtpsWriter *writer);
// The DATA(r) twin: the reader's GUID as key hash, no inline QoS.
Data *BuiltinSubscriptionsWriter_create_sedp_data(RtpsWriter *sedp_writer, RtpsReader *reader);

// Announce a new or changed endpoint: the previous announcement kept for it
// in the SEDP writer's history is emptied and a fresh one written. OK when
// written or when static discovery describes the endpoint instead, ERROR
// when the sample could not be built, otherwise DataWriter_try_write_data's
// code.
dds_ReturnCode_t BuiltinPublicationsWriter_write_created(RtpsWriter *sedp_writer, RtpsWriter *writer);
dds_ReturnCode_t BuiltinSubscriptionsWriter_write_created(RtpsWriter *sedp_writer, RtpsReader *reader);
// Announce an endpoint's deletion (DATA(w[UD]) / DATA(r[UD])) and unregister
// its instance in the SEDP writer. Same codes.
dds_ReturnCode_t BuiltinPublicationsWriter_write_deleted(RtpsWriter *sedp_writer, RtpsWriter *writer);
dds_ReturnCode_t BuiltinSubscriptionsWriter_write_deleted(RtpsWriter *sedp_writer, RtpsReader *reader);

// The secure twins, for endpoints whose discovery the security plug-in
// protects, on the secure SEDP writers: an announcement is written even for
// a statically configured endpoint, and a deletion notice always carries
// the endpoint's key hash and status info. Same codes.
dds_ReturnCode_t BuiltinPublicationsSecureWriter_write_created(RtpsWriter *secure_writer, RtpsWriter *writer);
dds_ReturnCode_t BuiltinSubscriptionsSecureWriter_write_created(RtpsWriter *secure_writer, RtpsReader *reader);
dds_ReturnCode_t BuiltinPublicationsSecureWriter_write_deleted(RtpsWriter *secure_writer, RtpsWriter *writer);
dds_ReturnCode_t BuiltinSubscriptionsSecureWriter_write_deleted(RtpsWriter *secure_writer, RtpsReader *reader);

// ---- Receiving --------------------------------------------------------------------

// Process one received DATA(w) / DATA(r) or its deletion form on the SEDP
// reader `reader` (plain or secure: the reader that received the sample,
// not the reader id its sender wrote, decides). A record learned through a
// secure reader, or announced as discovery-protected, changes and ends only
// through a secure reader; a plain announcement that claims discovery
// protection is refused; with a security handle, a secure reader takes only
// what the plug-in opened. Always frees `data`; answers 0 (the shape of a
// reader's processing function).
int BuiltinPublicationsReader_on_data_available(RtpsReader *reader, Data *data);
int BuiltinSubscriptionsReader_on_data_available(RtpsReader *reader, Data *data);

// Decode a stored DATA(w) / DATA(r) into `out` (a new zeroed record when
// null, freed again on failure). Null when the list cannot be indexed.
dds_PublicationBuiltinTopicData *BuiltinPublicationsReader_deserialize(const Data *data,
                                                                       dds_PublicationBuiltinTopicData *out);
dds_SubscriptionBuiltinTopicData *BuiltinSubscriptionsReader_deserialize(const Data *data,
                                                                         dds_SubscriptionBuiltinTopicData *out);

// ---- Slots of the discovery table -------------------------------------------------

// Announce an application endpoint's creation or QoS change (the same
// announcement), or its deletion while its participant is enabled, through
// the SEDP writer it belongs to. Built-in and vendor endpoints are skipped.
void Sedp_writer_created(RtpsWriter *writer);
void Sedp_reader_created(RtpsReader *reader);
void Sedp_writer_deleted(RtpsWriter *writer);
void Sedp_reader_deleted(RtpsReader *reader);
