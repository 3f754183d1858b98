// The discovery records of remote built-in endpoints, which record creation,
// the built-in connection and monitoring (whose endpoints have fixed ids)
// share: the records of a remote pair, the connection of one local pair to
// it, and the security plug-in's side of a remote participant.
#pragma once

#include <cstdint>
#include <vector>

#include "data.h"
#include "rtps_participant.h"
#include "participant_proxy.h"

struct BuiltinTopicNames;
struct DataWriterInfo;
struct DataReaderInfo;

// One remote built-in pair: its entity ids, its topic and default QoS.
struct BuiltinInfoRow {
  uint32_t writer_id;
  uint32_t reader_id;
  const BuiltinTopicNames *topic;
  const dds_DataWriterQos *writer_qos;
  const dds_DataReaderQos *reader_qos;
};

// The remote writer's (reader's) discovery record of the row, named after
// the topic with the row's QoS and registered in the record's table; null
// after logging. The table holds the only count: the record stays valid
// while the table holds it.
DataWriterInfo *builtin_writer_info(DomainParticipantProxy *record, const BuiltinInfoRow &row);
DataReaderInfo *builtin_reader_info(DomainParticipantProxy *record, const BuiltinInfoRow &row);

// A local built-in pair and the remote pair it connects to; the record
// keeps the two proxies in the given fields (each with a count) unless they
// are null.
struct BuiltinPair {
  BuiltinEndpointSlot local_writer;
  BuiltinEndpointSlot local_reader;
  uint32_t remote_writer_id;
  uint32_t remote_reader_id;
  DataWriterProxy *DomainParticipantProxy::*writer_proxy_field;
  DataReaderProxy *DomainParticipantProxy::*reader_proxy_field;
};

// Static discovery's part in connecting a SEDP pair (HYBRID mode): the
// records built for the remote's SEDP writer, handed to the local reader and
// emptied (or null), and how many of the local writer's first records the
// remote built for itself.
struct StaticSedpSeed {
  std::vector<Data *> *records;
  int64_t delivered;
};

// The local writer gets a DataReaderProxy of the remote reader, the local
// reader a DataWriterProxy of the remote writer, with the given security
// handles. False after logging at the first missing endpoint or failed
// proxy (what was made stays). With a seed, its records reach the local
// reader before anything else; `acknack` then sends the local reader's first
// ACKNACK to the new writer proxy.
bool connect_builtin_pair(DomainParticipantProxy *record, const BuiltinPair &pair, bool acknack,
                          uint64_t reader_handle = 0, uint64_t writer_handle = 0, const StaticSedpSeed *seed = nullptr);

// The plug-in forgets the remote participant (at the record's last release).
void DomainParticipantProxy_security_forget(DomainParticipantProxy *record);
