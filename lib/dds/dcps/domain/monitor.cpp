// Monitoring: the table of the six topics, the QoS of their endpoints, the
// per-participant context with its start and stop, and the description
// samples of participants, writers and readers.
#include "monitor.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "builtin_records.h"
#include "builtin_topics.h"
#include "builtin_types.h"
#include "config.h"
#include "datareader.h"
#include "datawriter.h"
#include "dcps_log.h"
#include "event.h"
#include "participant.h"
#include "pthread_guard.h"
#include "publisher.h"
#include "qos.h"
#include "remote_participant.h"
#include "subscriber.h"
#include "topic.h"

// Runs the monitoring of a participant: six internal topics on which it can publish descriptions
// and statistics of its entities and read those of its peers. dds_monitor_init checks the
// configuration and fills the QoS records below, which the table of topics points at, so it has to
// come before any start. dds_monitor_start then makes a topic, writer and reader per configured
// row, queues the statistics events, and sets the context's started flag last. Publishing a
// description or connecting a peer does nothing until that flag is set. Stopping clears the flag
// again, and the context itself is freed separately.
dds_DataWriterQos MONITOR_DOMAIN_PARTICIPANT_DESCRIPTION_WRITER_QOS;
dds_DataReaderQos MONITOR_DOMAIN_PARTICIPANT_DESCRIPTION_READER_QOS;
dds_DataWriterQos MONITOR_DATAWRITER_DESCRIPTION_WRITER_QOS;
dds_DataReaderQos MONITOR_DATAWRITER_DESCRIPTION_READER_QOS;
dds_DataWriterQos MONITOR_DATAREADER_DESCRIPTION_WRITER_QOS;
dds_DataReaderQos MONITOR_DATAREADER_DESCRIPTION_READER_QOS;
dds_DataWriterQos MONITOR_DOMAIN_PARTICIPANT_ENTITY_STATISTICS_WRITER_QOS;
dds_DataReaderQos MONITOR_DOMAIN_PARTICIPANT_ENTITY_STATISTICS_READER_QOS;
dds_DataWriterQos MONITOR_DATAWRITER_ENTITY_STATISTICS_WRITER_QOS;
dds_DataReaderQos MONITOR_DATAWRITER_ENTITY_STATISTICS_READER_QOS;
dds_DataWriterQos MONITOR_DATAREADER_ENTITY_STATISTICS_WRITER_QOS;
dds_DataReaderQos MONITOR_DATAREADER_ENTITY_STATISTICS_READER_QOS;

// The order of the rows is part of the code: the description publishers use rows 0, 1 and 2 by
// number, and monitor_connect_remote derives a peer's flag bits from the row index. The index into
// the configured flags is a separate column (row 1 reads flags[3]). A null last column marks a
// description row, which has no statistics event. The table holds only the addresses of the QoS
// records, so it can be constant while dds_monitor_qos_init fills them later.
const MonitorEntityDescription entity_descriptions[MONITOR_ROW_COUNT] = {
    {"DomainParticipantDescription", "korvodds/monitoring/domainParticipantDescription",
     "korvodds_monitoring_DomainParticipantDescription", 0x80000042u,
     &MONITOR_DOMAIN_PARTICIPANT_DESCRIPTION_WRITER_QOS, 0x80000047u,
     &MONITOR_DOMAIN_PARTICIPANT_DESCRIPTION_READER_QOS,
     DDSMonitoring_DomainParticipantDescriptionTypeSupport_get_instance, 0, nullptr},
    {"DataWriterDescription", "korvodds/monitoring/dataWriterDescription", "korvodds_monitoring_DataWriterDescription",
     0x80008442u, &MONITOR_DATAWRITER_DESCRIPTION_WRITER_QOS, 0x80008447u, &MONITOR_DATAWRITER_DESCRIPTION_READER_QOS,
     DDSMonitoring_DataWriterDescriptionTypeSupport_get_instance, 3, nullptr},
    {"DataReaderDescription", "korvodds/monitoring/dataReaderDescription", "korvodds_monitoring_DataReaderDescription",
     0x8000a542u, &MONITOR_DATAREADER_DESCRIPTION_WRITER_QOS, 0x8000a547u, &MONITOR_DATAREADER_DESCRIPTION_READER_QOS,
     DDSMonitoring_DataReaderDescriptionTypeSupport_get_instance, 4, nullptr},
    {"DomainParticipantEntityStatistics", "korvodds/monitoring/domainParticipantEntityStatistics",
     "korvodds_monitoring_DomainParticipantEntityStatistics", 0x8000c642u,
     &MONITOR_DOMAIN_PARTICIPANT_ENTITY_STATISTICS_WRITER_QOS, 0x8000c647u,
     &MONITOR_DOMAIN_PARTICIPANT_ENTITY_STATISTICS_READER_QOS,
     DDSMonitoring_SimpleDomainParticipantEntityStatisticsTypeSupport_get_instance, 6,
     SimpleDomainParticipantEntityStatistics_publish},
    {"DataWriterEntityStatistics", "korvodds/monitoring/dataWriterEntityStatistics",
     "korvodds_monitoring_DataWriterEntityStatistics", 0x80010842u, &MONITOR_DATAWRITER_ENTITY_STATISTICS_WRITER_QOS,
     0x80010847u, &MONITOR_DATAWRITER_ENTITY_STATISTICS_READER_QOS,
     DDSMonitoring_SimpleDataWriterEntityStatisticsTypeSupport_get_instance, 9,
     SimpleDataWriterEntityStatistics_publish},
    {"DataReaderEntityStatistics", "korvodds/monitoring/dataReaderEntityStatistics",
     "korvodds_monitoring_DataReaderEntityStatistics", 0x8000e742u, &MONITOR_DATAREADER_ENTITY_STATISTICS_WRITER_QOS,
     0x8000e747u, &MONITOR_DATAREADER_ENTITY_STATISTICS_READER_QOS,
     DDSMonitoring_SimpleDataReaderEntityStatisticsTypeSupport_get_instance, 10,
     SimpleDataReaderEntityStatistics_publish},
};

namespace {

constexpr dds_Duration_t kInfinite = {0x7fffffff, 0xffffffffu};
constexpr dds_Duration_t kZero = {0, 0};
constexpr uint64_t kFirstStatistics = 1000000000ull;  // 1 s after the start

// What every description and participant-statistics endpoint shares.
void common_writer(dds_DataWriterQos *q, dds_DurabilityQosPolicyKind durability,
                   dds_ReliabilityQosPolicyKind reliability) {
  // Policies not assigned here keep what the caller loaded from the factory defaults, so the
  // defaults must be fetched before this runs.
  q->durability.kind = durability;
  q->deadline.period = kInfinite;
  q->latency_budget.duration = kZero;
  q->liveliness.kind = dds_AUTOMATIC_LIVELINESS_QOS;
  q->liveliness.lease_duration = kInfinite;
  q->reliability.kind = reliability;
  q->destination_order.kind = dds_BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS;
  q->lifespan.duration = kInfinite;
  q->ownership.kind = dds_SHARED_OWNERSHIP_QOS;
  q->ownership_strength.value = 0;
}

// Durability is not a parameter here, unlike for the writer: a volatile request is compatible with
// both the transient-local and the volatile writers of this table under the DDS request/offer
// rule.
void common_reader(dds_DataReaderQos *q, dds_ReliabilityQosPolicyKind reliability) {
  q->durability.kind = dds_VOLATILE_DURABILITY_QOS;
  q->deadline.period = kInfinite;
  q->latency_budget.duration = kZero;
  q->liveliness.kind = dds_AUTOMATIC_LIVELINESS_QOS;
  q->liveliness.lease_duration = kInfinite;
  q->reliability.kind = reliability;
  q->destination_order.kind = dds_BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS;
  q->ownership.kind = dds_SHARED_OWNERSHIP_QOS;
  q->time_based_filter.minimum_separation = kZero;
}

// A value of -1 is the DDS "unlimited" length. Depth and the per-instance limit are passed
// together because DDS treats a depth above max_samples_per_instance as inconsistent; 128 with 128
// just fits.
void limits(dds_DataWriterQos *q, int32_t depth, int32_t per_instance) {
  q->history.kind = dds_KEEP_LAST_HISTORY_QOS;
  q->history.depth = depth;
  q->resource_limits.max_samples = -1;
  q->resource_limits.max_instances = -1;
  q->resource_limits.max_samples_per_instance = per_instance;
}

// Null becomes an empty heap string, so a sample's text fields get storage of their own, separate
// from the entity they describe.
char *copy_text(const char *text) {
  return dds_strdup(text != nullptr ? text : "");
}

// Null both for a null participant and for one whose monitoring was never started or failed to
// start; callers test the one result for all of these.
MonitoringContext *context_of(dds_DomainParticipant *p) {
  return p != nullptr ? static_cast<MonitoringContext *>(p->monitor) : nullptr;
}

// The row's type support and writer when its descriptions are published now.
const MonitorRow *publishing_row(dds_DomainParticipant *p, uint32_t row) {
  // The flag is read before the rows. dds_monitor_start stores it after the last row is filled, so
  // a caller that sees it set also sees complete rows, and one that comes during the start gets
  // null.
  MonitoringContext *ctx = context_of(p);
  if (ctx == nullptr || std::atomic_ref<uint8_t>(ctx->started).load() == 0) return nullptr;
  const MonitorRow &r = ctx->rows[row];
  // A started context may still have no writer here: the row was not configured to publish, or
  // only to subscribe.
  if (r.writer == nullptr || r.type_support == nullptr) return nullptr;
  return &r;
}

const Config *monitoring_config() {
  // The load result is ignored on purpose of the pointer: if loading failed it is still null, and
  // the callers check that.
  if (KORVODDS_CONFIG == nullptr) (void)config_init();
  return KORVODDS_CONFIG;
}

// The type hash and metastring of an endpoint's type, copied into a sample.
void describe_type(dds_TypeSupport *type, uint8_t typehash[16], char **metastring) {
  // Without a type the hash is left as the caller's sample had it; only the metastring is set, to
  // an empty string.
  if (type == nullptr) {
    *metastring = copy_text(nullptr);
    return;
  }
  std::memcpy(typehash, type->typehash, 16);
  // The extracted string is handed to the sample as it is, without another copy. A type without a
  // metastring, or a failed extraction, gives an empty string instead of null.
  char *meta = type->metastring != nullptr ? dds_TypeSupport_extract_metastring(type) : nullptr;
  *metastring = meta != nullptr ? meta : copy_text(nullptr);
}

}  // namespace

// Each record is loaded with the factory defaults first and adjusted afterwards; the other way
// round the defaults would wipe out the adjustments. Descriptions are reliable and
// transient-local, since they are written once and not repeated on a timer, while statistics are
// best-effort and volatile because the next period brings new values.
void dds_monitor_qos_init() {
  dds_DataWriterQos *description_writers[] = {&MONITOR_DOMAIN_PARTICIPANT_DESCRIPTION_WRITER_QOS,
                                              &MONITOR_DATAWRITER_DESCRIPTION_WRITER_QOS,
                                              &MONITOR_DATAREADER_DESCRIPTION_WRITER_QOS};
  dds_DataReaderQos *description_readers[] = {&MONITOR_DOMAIN_PARTICIPANT_DESCRIPTION_READER_QOS,
                                              &MONITOR_DATAWRITER_DESCRIPTION_READER_QOS,
                                              &MONITOR_DATAREADER_DESCRIPTION_READER_QOS};
  for (dds_DataWriterQos *q : description_writers) {
    dds_DomainParticipantFactory_get_factory_default_datawriter_qos(q);
    common_writer(q, dds_TRANSIENT_LOCAL_DURABILITY_QOS, dds_RELIABLE_RELIABILITY_QOS);
    limits(q, -1, -1);
  }
  for (dds_DataReaderQos *q : description_readers) {
    dds_DomainParticipantFactory_get_factory_default_datareader_qos(q);
    common_reader(q, dds_RELIABLE_RELIABILITY_QOS);
  }
  // This is 100 ms, set for the participant description reader alone. It has to follow the loop,
  // where loading the defaults would overwrite it.
  MONITOR_DOMAIN_PARTICIPANT_DESCRIPTION_READER_QOS.reliability.max_blocking_time = {0, 100000000u};

  dds_DataWriterQos *pw = &MONITOR_DOMAIN_PARTICIPANT_ENTITY_STATISTICS_WRITER_QOS;
  dds_DomainParticipantFactory_get_factory_default_datawriter_qos(pw);
  common_writer(pw, dds_VOLATILE_DURABILITY_QOS, dds_BEST_EFFORT_RELIABILITY_QOS);
  limits(pw, 128, 128);
  dds_DataReaderQos *pr = &MONITOR_DOMAIN_PARTICIPANT_ENTITY_STATISTICS_READER_QOS;
  dds_DomainParticipantFactory_get_factory_default_datareader_qos(pr);
  common_reader(pr, dds_BEST_EFFORT_RELIABILITY_QOS);

  // Writer and reader statistics do not go through common_writer and common_reader: apart from the
  // few policies set here they follow the factory defaults, so a change in those helpers does not
  // reach them.
  for (dds_DataWriterQos *q :
       {&MONITOR_DATAWRITER_ENTITY_STATISTICS_WRITER_QOS, &MONITOR_DATAREADER_ENTITY_STATISTICS_WRITER_QOS}) {
    dds_DomainParticipantFactory_get_factory_default_datawriter_qos(q);
    q->durability.kind = dds_VOLATILE_DURABILITY_QOS;
    q->deadline.period.sec = 0x7fffffff;
    q->reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
    limits(q, 128, 128);
  }
  for (dds_DataReaderQos *q :
       {&MONITOR_DATAWRITER_ENTITY_STATISTICS_READER_QOS, &MONITOR_DATAREADER_ENTITY_STATISTICS_READER_QOS}) {
    dds_DomainParticipantFactory_get_factory_default_datareader_qos(q);
    q->durability.kind = dds_VOLATILE_DURABILITY_QOS;
    q->reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
  }
}

void dds_monitor_qos_finalize() {
  // Emptied as well: a later start-up fills them again from nothing.
  for (const MonitorEntityDescription &row : entity_descriptions) {
    // The table sees the records as const, but they are the plain globals at the top of the file,
    // so casting the const away and writing to them is legal.
    auto *writer = const_cast<dds_DataWriterQos *>(row.writer_qos);
    auto *reader = const_cast<dds_DataReaderQos *>(row.reader_qos);
    // Finalizing comes before the assignment that empties the record: once emptied, the pointers
    // to what the record owns would be lost.
    dds_DataWriterQos_finalize(writer);
    dds_DataReaderQos_finalize(reader);
    *writer = dds_DataWriterQos{};
    *reader = dds_DataReaderQos{};
  }
}

// Answers false only for an unusable publication period, and then before any QoS record is filled.
// A missing configuration is not a failure here: the QoS is still set up, and dds_monitor_start
// reports the problem for each participant.
bool dds_monitor_init() {
  const Config *cfg = monitoring_config();
  if (cfg != nullptr) {
    // A period of zero would re-arm each statistics event with no delay:
    // the callback engine would do nothing else.
    const dds_Duration_t &period = cfg->monitoring.publication_period;
    // {0, 500000000} passes and {0, 0} does not; a negative number of seconds fails both halves of
    // the test.
    const bool valid = period.sec > 0 || (period.sec == 0 && period.nanosec > 0);
    bool publishes_statistics = false;
    for (const MonitorEntityDescription &row : entity_descriptions)
      if (row.statistics != nullptr && (cfg->monitoring.flags[row.flags_index] & CONFIG_MONITOR_PUBLISH) != 0)
        publishes_statistics = true;
    // A bad period is tolerated while no statistics row is set to publish, since nothing would use
    // it. The nanosecond part must also stay below one second: {1, 1000000000} is refused although
    // it is not zero.
    if (publishes_statistics && (!valid || period.nanosec >= 1000000000u)) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Invalid monitoring publication period: %d s %u ns", int(period.sec),
                 unsigned(period.nanosec));
      return false;
    }
  }
  dds_monitor_qos_init();
  return true;
}

void dds_monitor_shutdown() {
  dds_monitor_qos_finalize();
}

// Must run before dds_monitor_start, whose topics are created by these type names. It stops at the
// first failure and returns its code; types registered before that stay registered.
int dds_monitor_register_types(dds_DomainParticipant *participant) {
  for (const MonitorEntityDescription &row : entity_descriptions) {
    const int rc = dds_TypeSupport_register_type(row.get_type_support(), participant, row.type_name);
    if (rc != 0) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Failed to register monitoring TypeSupport");
      return rc;
    }
  }
  return 0;
}

// Queues one run of fn on the participant's callback engine after `delay` nanoseconds. It uses the
// configuration only if it is already loaded, and answers false without it or when the participant
// is being destroyed.
bool monitor_queue_statistics(dds_DomainParticipant *p, MonitorStatisticsFn fn, uint64_t delay) {
  const Config *cfg = KORVODDS_CONFIG;
  // The configuration is tested first so that no reference is taken on that path. The reference
  // keeps the participant's record readable while the event is pending, because the event carries
  // its bare address.
  if (cfg == nullptr || EntityRef_acquire(&p->entity.ref) == nullptr) return false;
  // The function's address goes first among the event's arguments because cancel_statistics finds
  // the event by it. The period is passed as an address inside the configuration, not as a value,
  // so the configuration must outlive the event.
  return korvo_event_add3(p->callback_engine, PARTICIPANT_EVENT_STATISTICS, delay,
                          uint64_t(reinterpret_cast<uintptr_t>(fn)), uint64_t(reinterpret_cast<uintptr_t>(p)),
                          uint64_t(reinterpret_cast<uintptr_t>(&cfg->monitoring.publication_period)),
                          DomainParticipant_cancel_application_event);
}

namespace {

// Goes through all statistics rows, whether or not they were queued, so it also serves a start
// that failed halfway; the result is ignored because finding nothing to cancel is normal.
void cancel_statistics(dds_DomainParticipant *p) {
  if (p->callback_engine == nullptr) return;
  for (const MonitorEntityDescription &row : entity_descriptions)
    if (row.statistics != nullptr)
      (void)korvo_event_cancel(p->callback_engine, PARTICIPANT_EVENT_STATISTICS, uintptr_t{1},
                               uint64_t(reinterpret_cast<uintptr_t>(row.statistics)));
}

// Step 3 of the start for one row; false after logging what failed.
bool start_row(dds_DomainParticipant *p, MonitoringContext *ctx, uint32_t index, int32_t flags) {
  // The topic comes first because both endpoints are created on it. On failure nothing made here
  // is undone; dds_monitor_start cleans up the events and the context.
  const MonitorEntityDescription &row = entity_descriptions[index];
  dds_Topic *topic =
      dds_DomainParticipant_create_topic(p, row.topic_name, row.type_name, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  if (topic == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Cannot create monitoring topic(%s)", row.topic_name);
    return false;
  }
  // The participant's own, like its discovery topics: the application's
  // delete_contained_entities leaves it to the participant's deletion.
  topic->head.builtin = true;
  TypeRegistryEntry *type = topic->head.type(&topic->head);
  // A missing type support is logged but does not stop the start: the endpoints are still made,
  // and publishing_row later refuses the row.
  ctx->rows[index].type_support = type != nullptr ? type->support : nullptr;
  if (ctx->rows[index].type_support == nullptr) DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes typesupport is NULL");
  char name[256];
  // Writer and reader of a row share this name, for example "dds_DataWriterDescription"; a longer
  // one would be cut to the buffer.
  std::snprintf(name, sizeof name, "dds_%s", row.entity_name);
  if ((flags & CONFIG_MONITOR_PUBLISH) != 0) {
    dds_DataWriter *writer =
        dds_Publisher_create_datawriter2(p->builtin_publisher, row.writer_id, topic, row.writer_qos, nullptr, 0);
    if (writer == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Cannot create monitoring DataWriter(%s)", row.topic_name);
      return false;
    }
    (void)dds_DataWriter_set_name(writer, name);
    // Stored before the statistics event is queued, so the writer is in its row by the time the
    // event can run. Failing to queue is only logged: the row then has its writer but no periodic
    // samples.
    ctx->rows[index].writer = writer;
    if (row.statistics != nullptr && !monitor_queue_statistics(p, row.statistics, kFirstStatistics))
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Cannot queue monitoring statistics(%s)", row.topic_name);
  }
  if ((flags & CONFIG_MONITOR_SUBSCRIBE) != 0) {
    // The entity ids are fixed by the table instead of being assigned, because
    // monitor_connect_remote assumes a peer's endpoints carry the same ids.
    dds_DataReader *reader = dds_Subscriber_create_datareader2(p->builtin_subscriber, row.reader_id, &topic->head,
                                                               row.reader_qos, nullptr, 0);
    if (reader == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Cannot create monitoring DataReader(%s)", row.topic_name);
      return false;
    }
    (void)dds_DataReader_set_name(reader, name);
    ctx->rows[index].reader = reader;
  }
  return true;
}

// Connect the monitoring endpoints of the peers the participant knows.
void connect_known_remotes(dds_DomainParticipant *p) {
  // Works in two passes: the peers are first collected, each with a reference, and connected only
  // once the iteration is over, so no proxies are created in the middle of the walk. A record that
  // is already being destroyed yields no reference and is skipped.
  std::vector<DomainParticipantProxy *> known;
  DomainParticipantIterator *it = DomainParticipant_get_participant_proxies(p);
  while (it->has_next(it)) {
    auto *record = static_cast<DomainParticipantProxy *>(it->next(it));
    if (EntityRef_acquire(&record->ref) != nullptr) known.push_back(record);
  }
  for (DomainParticipantProxy *record : known) {
    monitor_connect_remote(record);
    EntityRef_release(&record->ref);
  }
}

}  // namespace

// Returns 0 on success and 1 on failure. dds_monitor_init and dds_monitor_register_types must have
// run, as the rows need their QoS and type names.
int dds_monitor_start(dds_DomainParticipant *participant) {
  const Config *cfg = monitoring_config();
  if (cfg == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Failed to get configuration object from DomainParticipantFactory");
    return 1;
  }
  auto *ctx = new (std::nothrow) MonitoringContext{};
  if (ctx == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "MonitorTypes Cannot allocate monitoring entity container");
    return 1;
  }
  // From here other calls can find the context, but its started flag is still 0, so they leave the
  // half-filled rows alone.
  participant->monitor = ctx;
  for (uint32_t i = 0; i < MONITOR_ROW_COUNT; ++i) {
    const int32_t flags = cfg->monitoring.flags[entity_descriptions[i].flags_index];
    // A row with neither flag gets no topic either; its entries stay null, and later code skips it
    // by that.
    if ((flags & (CONFIG_MONITOR_PUBLISH | CONFIG_MONITOR_SUBSCRIBE)) == 0) continue;
    if (!start_row(participant, ctx, i, flags)) {
      // The endpoints made so far stay with the participant.
      cancel_statistics(participant);
      // Detached before it is freed, so that context_of answers null afterwards and a later stop
      // does nothing.
      participant->monitor = nullptr;
      delete ctx;
      return 1;
    }
  }
  // Set after the last row and before the known peers are connected: monitor_connect_remote
  // returns at once while the flag is 0, so in the reverse order the walk below would connect
  // nobody.
  std::atomic_ref<uint8_t>(ctx->started).store(1);
  // Peers found while the rows were being made were not connected then.
  connect_known_remotes(participant);
  return 0;
}

// A second call, or a call after a failed start, returns early. The context stays attached to the
// participant, with its rows, until dds_monitor_free.
void dds_monitor_stop(dds_DomainParticipant *participant) {
  MonitoringContext *ctx = context_of(participant);
  if (ctx == nullptr || std::atomic_ref<uint8_t>(ctx->started).load() == 0) return;
  cancel_statistics(participant);
  std::atomic_ref<uint8_t>(ctx->started).store(0);
}

// Takes the untyped pointer the participant stores; null is fine, as deleting null does nothing.
void dds_monitor_free(void *context) {
  delete static_cast<MonitoringContext *>(context);
}

// ---- Descriptions -------------------------------------------------------------------

void dds_monitor_DomainParticipantDescription_publish(dds_DomainParticipant *p) {
  // Row 0 is the participant description. The sample is allocated, filled, written and freed
  // within this call, and a failed write is only logged, so the caller learns nothing of it.
  const MonitorRow *row = publishing_row(p, 0);
  if (row == nullptr) return;
  auto *s = static_cast<DDSMonitoring_DomainParticipantDescription *>(dds_TypeSupport_alloc(row->type_support));
  if (s == nullptr) return;
  // The participant's key uses entity id 0, so its last four bytes are zero; keys of its endpoints
  // share the first twelve bytes.
  monitor_entity_key(&s->entity_key, p->rtps.guid_prefix, 0);
  s->domain_id = int32_t(p->domain_id);
  s->process_id = uint32_t(getpid());
  DomainParticipant_read_qos(p, [s](const dds_DomainParticipantQos &qos) {
    static_assert(sizeof s->qos.user_data == sizeof qos.user_data);
    std::memcpy(&s->qos.user_data, &qos.user_data, sizeof s->qos.user_data);
    s->qos.entity_factory.autoenable_created_entities = qos.entity_factory.autoenable_created_entities;
  });
  s->static_discovery_id = copy_text(p->static_discovery_id);
  s->is_static_discovered = p->static_discovery != nullptr ? 1 : 0;
  if (dds_DataWriter_write(row->writer, s, 0) != dds_RETCODE_OK)
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Failed to write DomainParticipantDescription data");
  dds_TypeSupport_free(row->type_support, s);
}

namespace {

// What the writer and reader descriptions share: keys, ids, names, type and
// QoS of `endpoint` (a writer with its publisher, or a reader with its
// subscriber).
template <typename Sample, typename Endpoint>
void describe_endpoint(Sample *s, DDS_EntityKey_t *group_key, uint32_t group_id, Endpoint *endpoint,
                       dds_TypeSupport *type) {
  dds_DomainParticipant *p = dcps_of(endpoint->participant);
  // Both keys start with the participant's prefix and differ only in the entity id, which lets a
  // subscriber tie an endpoint to its publisher or subscriber and to its participant.
  monitor_entity_key(&s->entity_key, p->rtps.guid_prefix, endpoint->entity_id);
  monitor_entity_key(group_key, p->rtps.guid_prefix, group_id);
  s->domain_id = int32_t(p->domain_id);
  s->process_id = uint32_t(getpid());
  // The names are asked of the topic description through its own functions, so this works for a
  // filtered topic as well as a plain one.
  s->type_name = copy_text(endpoint->topic->type_name(endpoint->topic));
  s->topic_name = copy_text(endpoint->topic->name(endpoint->topic));
  describe_type(type, s->typehash, &s->metastring);
  // The generated QoS lays out like the leading policies of the live one;
  // the representation list is not published (the sample would own it).
  static_assert(sizeof s->qos <= sizeof endpoint->qos);
  std::memcpy(&s->qos, &endpoint->qos, sizeof s->qos);
  // Has to follow the copy, which has just put the endpoint's own pointer here.
  s->qos.data_representation.value = nullptr;
}

}  // namespace

// A null writer is accepted and publishes nothing, as does a participant whose row 1 has no
// writer.
void dds_monitor_DataWriterDescription_publish(dds_DataWriter *writer) {
  const MonitorRow *row = writer != nullptr ? publishing_row(dcps_of(writer->participant), 1) : nullptr;
  if (row == nullptr) return;
  auto *s = static_cast<DDSMonitoring_DataWriterDescription *>(dds_TypeSupport_alloc(row->type_support));
  if (s == nullptr) return;
  describe_endpoint(s, &s->publisher_entity_key, writer->publisher->entity_id, writer,
                    dds_DataWriter_get_typesupport(writer));
  if (const dds_ReturnCode_t rc = dds_DataWriter_write(row->writer, s, 0); rc != dds_RETCODE_OK)
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Failed to write DataWriterDescription data %d", int(rc));
  dds_TypeSupport_free(row->type_support, s);
}

void dds_monitor_DataReaderDescription_publish(dds_DataReader *reader) {
  const MonitorRow *row = reader != nullptr ? publishing_row(dcps_of(reader->participant), 2) : nullptr;
  if (row == nullptr) return;
  auto *s = static_cast<DDSMonitoring_DataReaderDescription *>(dds_TypeSupport_alloc(row->type_support));
  if (s == nullptr) return;
  describe_endpoint(s, &s->subscriber_entity_key, reader->subscriber->entity_id, reader,
                    dds_DataReader_get_typesupport(reader));
  // Whatever is not a plain topic counts as content-filtered.
  s->is_content_filtered = TopicDescription_is_topic(reader->topic) ? 0 : 1;
  if (dds_DataWriter_write(row->writer, s, 0) != dds_RETCODE_OK)
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Failed to write DataReaderDescription data");
  dds_TypeSupport_free(row->type_support, s);
}

// Every call made here goes through publishing_row, so this has an effect only after
// dds_monitor_start has succeeded. The participant's own description goes out before those of its
// built-in endpoints.
void dds_monitor_publish_enabled(dds_DomainParticipant *p) {
  dds_monitor_DomainParticipantDescription_publish(p);
  for (BuiltinEndpointSlot slot : {BUILTIN_SLOT_PARTICIPANT_MESSAGE_WRITER, BUILTIN_SLOT_PARTICIPANT_WRITER,
                                   BUILTIN_SLOT_PUBLICATIONS_WRITER, BUILTIN_SLOT_SUBSCRIPTIONS_WRITER})
    dds_monitor_DataWriterDescription_publish(dcps_of(DomainParticipant_builtin_writer(p, slot)));
  for (BuiltinEndpointSlot slot : {BUILTIN_SLOT_PARTICIPANT_MESSAGE_READER, BUILTIN_SLOT_PARTICIPANT_READER,
                                   BUILTIN_SLOT_PUBLICATIONS_READER, BUILTIN_SLOT_SUBSCRIPTIONS_READER})
    dds_monitor_DataReaderDescription_publish(dcps_of(DomainParticipant_builtin_reader(p, slot)));
}

// A substring test: "korvodds/monitoring/dataWriterDescription" matches because it contains
// "dds/monitoring", and so would an application topic with that text anywhere in its name. Null
// answers false.
bool monitor_is_monitoring_topic(const dds_TopicDescription *topic) {
  return topic != nullptr && std::strstr(topic->name(topic), "dds/monitoring") != nullptr;
}

// The key is 16 bytes: the 12-byte prefix, then the id in the host's byte order. On a
// little-endian machine id 0x80000042 ends the key with 42 00 00 80.
void monitor_entity_key(DDS_EntityKey_t *key, const uint8_t prefix[12], uint32_t entity_id) {
  std::memcpy(key->value, prefix, 12);
  std::memcpy(key->value + 12, &entity_id, 4);
}

// Computes now minus before, borrowing a second when the nanoseconds go negative: {5, 100000000}
// minus {3, 900000000} gives 2 s and -800000000 ns, then {1, 200000000}. A negative result keeps
// its nanoseconds positive, so minus half a second is {-1, 500000000}. Both inputs need
// nanoseconds below one second, as only one borrow is made.
dds_Duration_t monitor_duration_change(dds_Duration_t now, dds_Duration_t before) {
  // Widened to 64 bits first: the nanoseconds are unsigned, and subtracting them directly would
  // wrap instead of going below zero.
  int64_t sec = int64_t(now.sec) - before.sec;
  int64_t nsec = int64_t(now.nanosec) - int64_t(before.nanosec);
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return {int32_t(sec), uint32_t(nsec)};
}

// ---- Remote monitoring endpoints ------------------------------------------------------

namespace {

// Whether the peer's monitoring endpoint is connected already.
bool has_reader_info(DomainParticipantProxy *record, uint32_t id) {
  // The lookup returns the record with a reference, which is dropped at once; afterwards the
  // pointer is only compared with null, never followed.
  DataReaderInfo *info = DomainParticipantProxy_get_datareader_info(record, id);
  if (info != nullptr) EntityRef_release(&info->ref);
  return info != nullptr;
}
bool has_writer_info(DomainParticipantProxy *record, uint32_t id) {
  DataWriterInfo *info = DomainParticipantProxy_get_datawriter_info(record, id);
  if (info != nullptr) EntityRef_release(&info->ref);
  return info != nullptr;
}

}  // namespace

// Connects local and remote endpoints crosswise: our writer to the peer's reader and our reader to
// the peer's writer. It may run more than once for a peer, as endpoints already known are skipped.
void monitor_connect_remote(DomainParticipantProxy *record) {
  // The rows are complete once started is set; a start still running
  // connects the peers it finds at its end.
  MonitoringContext *ctx = context_of(dcps_of(record->participant));
  if (ctx == nullptr || std::atomic_ref<uint8_t>(ctx->started).load() == 0) return;
  // Each row has two bits: 2*i when the peer writes the topic, 2*i+1 when it reads it. A value of
  // 6 (binary 110) means the peer reads row 0 and writes row 1. The flags are loaded once so that
  // all rows are judged by the same value.
  const uint32_t announced = std::atomic_ref<uint32_t>(record->monitoring_flags).load();
  for (uint32_t i = 0; i < MONITOR_ROW_COUNT; ++i) {
    const MonitorEntityDescription &desc = entity_descriptions[i];
    const MonitorRow &row = ctx->rows[i];
    const bool remote_writes = (announced & (1u << (2 * i))) != 0;
    const bool remote_reads = (announced & (1u << (2 * i + 1))) != 0;
    const bool to_reader = row.writer != nullptr && remote_reads;
    const bool from_writer = row.reader != nullptr && remote_writes;
    if (!to_reader && !from_writer) continue;
    // One of the two is present, since the test above skipped the row otherwise; when both are,
    // they were created on the same topic.
    const dds_TopicDescription *topic = row.writer != nullptr ? row.writer->topic : row.reader->topic;
    BuiltinTopicNames names{};
    std::snprintf(names.name, sizeof names.name, "%s", topic->name(topic));
    std::snprintf(names.type_name, sizeof names.type_name, "%s", topic->type_name(topic));
    // The peer's endpoint is described from our own table, ids and QoS included; only its flags
    // come from the peer. The record points at the local names, so it must not be used beyond this
    // pass of the loop.
    const BuiltinInfoRow info_row = {desc.writer_id, desc.reader_id, &names, desc.writer_qos, desc.reader_qos};
    if (to_reader && !has_reader_info(record, desc.reader_id)) {
      DataReaderInfo *info = builtin_reader_info(record, info_row);
      // Creating the proxy is what attaches the peer's reader to our writer; the info record alone
      // does not.
      if (info != nullptr && DataReaderProxy_create(info, row.writer, 0) == nullptr)
        DOMAIN_LOG(GLOG_LEVEL_FATAL, "ParticipantProxy out of memory: Cannot create DataReaderProxy(entityId=%08x)",
                   desc.reader_id);
    }
    if (from_writer && !has_writer_info(record, desc.writer_id)) {
      DataWriterInfo *info = builtin_writer_info(record, info_row);
      DataWriterProxy *proxy = info != nullptr ? DataWriterProxy_create(info, row.reader, 0) : nullptr;
      // In RTPS an ACKNACK tells a writer what its reader has and lacks, so the peer's writer
      // hears from our reader as soon as the proxy exists. The other direction needs no such
      // message from us.
      if (proxy != nullptr)
        (void)DataReader_send_acknack(row.reader, proxy);
      else if (info != nullptr)
        DOMAIN_LOG(GLOG_LEVEL_FATAL, "ParticipantProxy out of memory: Cannot create DataWriterProxy(entityId=%08x)",
                   desc.writer_id);
    }
  }
}
