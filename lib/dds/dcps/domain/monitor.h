// Monitoring: the six vendor topics on which every participant of a library
// configured with /MONITORING publishes descriptions of itself, its writers
// and its readers and periodic statistics of them, and on which it may
// subscribe to the same of its peers.
//
// Ownership and threading:
// - The QoS records of the monitoring endpoints are filled by the factory's
//   start-up (dds_monitor_init) and released by its deletion.
// - A participant owns its MonitoringContext (freed with it). The pointer is
//   set at the beginning of dds_monitor_start and cleared only by a failed
//   start or when the participant is freed; `started` is 1 from a successful
//   start until dds_monitor_stop.
// - Description samples are written on the application thread that enables
//   the entity or changes its QoS. Statistics run on the participant's
//   callback engine, one event at a time; the previous values behind the
//   "_change" members belong to that thread alone.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <korvodds/dcps.h>

struct dds_DomainParticipant;
struct dds_DataWriter;
struct dds_DataReader;
struct dds_TypeSupport;
struct DomainParticipantProxy;
struct dds_TopicDescription;

inline constexpr uint32_t MONITOR_ROW_COUNT = 6;

// A statistics function as the participant's dispatcher calls it: the
// participant and the configured period (const dds_Duration_t).
typedef void (*MonitorStatisticsFn)(void *participant, void *period);

// One monitoring entity of the table below.
struct MonitorEntityDescription {
  const char *entity_name;
  const char *topic_name;
  const char *type_name;
  uint32_t writer_id;
  const dds_DataWriterQos *writer_qos;
  uint32_t reader_id;
  const dds_DataReaderQos *reader_qos;
  dds_TypeSupport *(*get_type_support)();
  uint32_t flags_index;            // of ConfigMonitoring::flags
  MonitorStatisticsFn statistics;  // null: descriptions
};

extern const MonitorEntityDescription entity_descriptions[MONITOR_ROW_COUNT];

// The monitoring endpoints of one row, null where not created.
struct MonitorRow {
  dds_TypeSupport *type_support;
  dds_DataWriter *writer;
  dds_DataReader *reader;
};

// A counter pair as the last publication of one entity saw it.
struct MonitorPacketSnapshot {
  uint64_t count;
  uint64_t bytes;
};

// What the statistics of one writer or reader published last time.
struct MonitorEndpointSnapshot {
  MonitorPacketSnapshot samples;
  MonitorPacketSnapshot unicast;
  MonitorPacketSnapshot multicast;
  MonitorPacketSnapshot shmem;
  uint64_t round;  // the last run that saw the endpoint
};

struct MonitorParticipantSnapshot {
  dds_Duration_t user_cpu;
  dds_Duration_t kernel_cpu;
  MonitorPacketSnapshot sent_sample;
  MonitorPacketSnapshot recv_sample;
  MonitorPacketSnapshot sent_unicast;
  MonitorPacketSnapshot sent_multicast;
  MonitorPacketSnapshot sent_shmem;
  MonitorPacketSnapshot recv_unicast;
  MonitorPacketSnapshot recv_multicast;
  MonitorPacketSnapshot recv_shmem;
};

struct MonitoringContext {
  uint8_t started;
  MonitorRow rows[MONITOR_ROW_COUNT];
  // The statistics' previous values (callback engine thread only).
  MonitorParticipantSnapshot participant_previous;
  std::unordered_map<uint32_t, MonitorEndpointSnapshot> writer_previous;
  std::unordered_map<uint32_t, MonitorEndpointSnapshot> reader_previous;
  uint64_t writer_round;
  uint64_t reader_round;
  // The endpoints one run visits, kept to reuse their storage.
  std::vector<dds_DataWriter *> writers_seen;
  std::vector<dds_DataReader *> readers_seen;
};

// The monitoring QoS records, in row order.
extern dds_DataWriterQos MONITOR_DOMAIN_PARTICIPANT_DESCRIPTION_WRITER_QOS;
extern dds_DataReaderQos MONITOR_DOMAIN_PARTICIPANT_DESCRIPTION_READER_QOS;
extern dds_DataWriterQos MONITOR_DATAWRITER_DESCRIPTION_WRITER_QOS;
extern dds_DataReaderQos MONITOR_DATAWRITER_DESCRIPTION_READER_QOS;
extern dds_DataWriterQos MONITOR_DATAREADER_DESCRIPTION_WRITER_QOS;
extern dds_DataReaderQos MONITOR_DATAREADER_DESCRIPTION_READER_QOS;
extern dds_DataWriterQos MONITOR_DOMAIN_PARTICIPANT_ENTITY_STATISTICS_WRITER_QOS;
extern dds_DataReaderQos MONITOR_DOMAIN_PARTICIPANT_ENTITY_STATISTICS_READER_QOS;
extern dds_DataWriterQos MONITOR_DATAWRITER_ENTITY_STATISTICS_WRITER_QOS;
extern dds_DataReaderQos MONITOR_DATAWRITER_ENTITY_STATISTICS_READER_QOS;
extern dds_DataWriterQos MONITOR_DATAREADER_ENTITY_STATISTICS_WRITER_QOS;
extern dds_DataReaderQos MONITOR_DATAREADER_ENTITY_STATISTICS_READER_QOS;

// Factory start-up and deletion. init fills the QoS records; false (after a
// line on stderr) when the configuration cannot be honoured: a statistics
// row is published with a zero or invalid period.
bool dds_monitor_init();
void dds_monitor_shutdown();
void dds_monitor_qos_init();
void dds_monitor_qos_finalize();

// Participant creation: 0, or the first failed registration's code.
int dds_monitor_register_types(dds_DomainParticipant *participant);
// Participant enable: 0 on success, 1 on failure.
int dds_monitor_start(dds_DomainParticipant *participant);
// Participant deletion: cancel the statistics events, clear started.
void dds_monitor_stop(dds_DomainParticipant *participant);
// The destructor of a participant's context (null: nothing).
void dds_monitor_free(void *context);

void dds_monitor_DomainParticipantDescription_publish(dds_DomainParticipant *participant);
void dds_monitor_DataWriterDescription_publish(dds_DataWriter *writer);
void dds_monitor_DataReaderDescription_publish(dds_DataReader *reader);
// Participant enable: the descriptions of itself and of its four standard
// built-in writers and readers.
void dds_monitor_publish_enabled(dds_DomainParticipant *participant);

// The statistics functions the events of type 0x127 call; each writes its
// samples and queues itself again one period later.
void SimpleDomainParticipantEntityStatistics_publish(void *participant, void *period);
void SimpleDataWriterEntityStatistics_publish(void *participant, void *period);
void SimpleDataReaderEntityStatistics_publish(void *participant, void *period);

// The statistics event of `fn` due after `delay` ns, holding a participant
// reference; false (reference given back) when it cannot be queued.
bool monitor_queue_statistics(dds_DomainParticipant *participant, MonitorStatisticsFn fn, uint64_t delay);

// The CPU time difference now - before, nanoseconds kept within 0..999999999.
dds_Duration_t monitor_duration_change(dds_Duration_t now, dds_Duration_t before);

// Topics whose name holds "dds/monitoring": their endpoints get no
// statistics of their own and stay out of the participant's sample sums.
bool monitor_is_monitoring_topic(const dds_TopicDescription *topic);
// A sample's entity key: the GUID prefix, then the entity id as a native
// 32-bit integer (0 for the participant itself).
struct DDS_EntityKey_t;
void monitor_entity_key(DDS_EntityKey_t *key, const uint8_t prefix[12], uint32_t entity_id);

// Connect the rows' local writers (readers) to the monitoring readers
// (writers) a remote participant announced in its monitoring flags.
void monitor_connect_remote(DomainParticipantProxy *record);
