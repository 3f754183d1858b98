// The data writer's life cycle: creation from a descriptor with its creation
// properties, the QoS rules, enabling, deletion and freeing.
#include "datawriter.h"
#include "entity_registry.h"
#include "local_match.h"
#include "monitor.h"
#include "sedp.h"

#include <korvodds/arch.h>
#include <korvodds/export.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "config.h"
#include "dcps_log.h"
#include "dcps_text.h"
#include "endpoint.h"
#include "factory.h"
#include "participant.h"
#include "persistence_bridge.h"
#include "publisher.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "topic.h"
#include "entity_live.h"

namespace {

// Stands in for a negative, that is unlimited, limit when limits are compared. It is also the
// largest finite history depth: anything above it is stored as unlimited.
constexpr int32_t UNLIMITED_AS = 65536;
constexpr uint8_t WRITER_KIND_KEYED = 0x02;
constexpr uint8_t WRITER_KIND_KEYLESS = 0x03;

// Returns from the enclosing function, so it belongs before any lock or resource is taken there.
// The do/while wrapper makes it a single statement after an if.
#define WRITER_NULL_CHECK(arg, result)                                   \
  do {                                                                   \
    if ((arg) == nullptr) {                                              \
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Null pointer: %s", #arg); \
      return result;                                                     \
    }                                                                    \
  } while (0)

// Makes limits comparable: -1 becomes 65536, while 0 and positive values pass through unchanged.
int32_t effective(int32_t limit) {
  return limit < 0 ? UNLIMITED_AS : limit;
}

bool duration_equal(const dds_Duration_t &a, const dds_Duration_t &b) {
  return a.sec == b.sec && a.nanosec == b.nanosec;
}

// One field at its infinite marker is enough to make the duration infinite, so {0x7fffffff, 0} is
// not finite and starts no timer.
bool duration_finite(const dds_Duration_t &d) {
  return d.sec != 0x7fffffff && d.nanosec != 0xffffffffu;
}

// Compares position by position, so the same tags in another order count as a change. Two null
// entries are equal; a null entry against a real one is not.
bool tags_equal(const dds_TagSeq *a, const dds_TagSeq *b) {
  const uint32_t n = dds_TagSeq_length(a);
  if (n != dds_TagSeq_length(b)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const dds_Tag *x = dds_TagSeq_get(a, i);
    const dds_Tag *y = dds_TagSeq_get(b, i);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x == nullptr) continue;
    // A null name or value compares equal to an empty text, which also keeps null away from
    // strcmp.
    auto text = [](const char *s) { return s != nullptr ? s : ""; };
    if (std::strcmp(text(x->name), text(y->name)) != 0 || std::strcmp(text(x->value), text(y->value)) != 0) {
      return false;
    }
  }
  return true;
}

// The order counts as well as the content, since the first representation in the list is the one
// the writer is created with.
bool representations_equal(const dds_DataRepresentationIdSeq *a, const dds_DataRepresentationIdSeq *b) {
  const uint32_t n = dds_DataRepresentationIdSeq_length(a);
  if (n != dds_DataRepresentationIdSeq_length(b)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (dds_DataRepresentationIdSeq_get(a, i) != dds_DataRepresentationIdSeq_get(b, i)) return false;
  }
  return true;
}

bool durability_service_equal(const dds_DurabilityServiceQosPolicy &a, const dds_DurabilityServiceQosPolicy &b) {
  return duration_equal(a.service_cleanup_delay, b.service_cleanup_delay) && a.history_kind == b.history_kind &&
         a.history_depth == b.history_depth && a.max_samples == b.max_samples && a.max_instances == b.max_instances &&
         a.max_samples_per_instance == b.max_samples_per_instance;
}

// The value of the last QoS property of that name, or null.
const char *qos_property(const dds_DataWriterQos *qos, const char *name) {
  const char *found = nullptr;
  const uint32_t n = dds_PropertySeq_length(qos->property.value);
  for (uint32_t i = 0; i < n; ++i) {
    const dds_Property_t *p = dds_PropertySeq_get(qos->property.value, i);
    // No break on a match, so a later duplicate replaces an earlier one. A last match whose value
    // is null gives null, even if an earlier one had text.
    if (p != nullptr && p->name != nullptr && std::strcmp(p->name, name) == 0) found = p->value;
  }
  return found;
}

// A topic whose type is unknown, or has no type support, is treated as keyless. The answer decides
// both the entity kind and the way instances are stored.
bool topic_keyed(dds_TopicDescription *topic) {
  TypeRegistryEntry *type = topic->type(topic);
  return type != nullptr && type->support != nullptr && type->support->keyed != 0;
}

// The payload limit of the participant: the configured datagram size (the
// security overhead already taken off).

void read_broadcast(dds_DataWriter *writer, const dds_StringProperty *props) {
  // Nothing is read unless the configuration enables broadcast, so neither property can switch it
  // on alone. The writer's stored QoS must be in place before this runs, because the property is
  // looked up there.
  if (KORVODDS_CONFIG == nullptr || KORVODDS_CONFIG->wire.enable_broadcast == 0) return;
  const char *qos_value = qos_property(&writer->qos, "dcps.datawriter.use_broadcast");
  if (qos_value != nullptr && std::strcmp(qos_value, "true") == 0) writer->io.base.use_broadcast = 1;
  // Read after the QoS property and therefore stronger: "false" here undoes a "true" from the QoS,
  // and any other text leaves the earlier choice standing.
  if (props != nullptr && dds_StringProperty_contains(props, "dcps.datawriter.use_broadcast") != 0) {
    const char *value = dds_StringProperty_get(props, "dcps.datawriter.use_broadcast");
    if (value != nullptr && std::strcmp(value, "true") == 0) writer->io.base.use_broadcast = 1;
    if (value != nullptr && std::strcmp(value, "false") == 0) writer->io.base.use_broadcast = 0;
  }
}

// Chooses the publish mode and the payload threshold. A record among the creation properties
// replaces the QoS properties altogether rather than being merged with them. The writer's
// participant must already be set, since the default threshold comes from its datagram size.
void read_publish_mode(dds_DataWriter *writer, const dds_DataWriterQos *qos, const dds_StringProperty *props) {
  writer->publish_mode = DATAWRITER_PUBLISH_AUTO;
  writer->publish_threshold = 0;
  const dds_DataWriterPublishModeQos *record = nullptr;
  if (props != nullptr && dds_StringProperty_contains(props, "dcps.datawriter.publish_mode_qos") != 0) {
    // The property's value is not text: the stored pointer is itself the address of a record, so
    // it must not be parsed or printed as a string.
    record = reinterpret_cast<const dds_DataWriterPublishModeQos *>(
        dds_StringProperty_get(props, "dcps.datawriter.publish_mode_qos"));
  }
  if (record != nullptr) {
    // A kind beyond DATAWRITER_PUBLISH_AUTO is ignored and the mode stays automatic; the threshold
    // is taken from the record in either case.
    if (record->kind <= DATAWRITER_PUBLISH_AUTO) writer->publish_mode = record->kind;
    writer->publish_threshold = record->threshold_payload_size;
  } else {
    // The loop runs to the end of the list, so of two properties with the same name the later
    // valid one wins.
    const uint32_t n = dds_PropertySeq_length(qos->property.value);
    for (uint32_t i = 0; i < n; ++i) {
      const dds_Property_t *p = dds_PropertySeq_get(qos->property.value, i);
      if (p == nullptr || p->name == nullptr || p->value == nullptr) continue;
      if (std::strcmp(p->name, "dcps.datawriter.publish_mode_qos.kind") == 0) {
        if (std::strcmp(p->value, "dds_SYNC_PUBLISH_MODE") == 0) writer->publish_mode = DATAWRITER_PUBLISH_SYNC;
        if (std::strcmp(p->value, "dds_ASYNC_PUBLISH_MODE") == 0) writer->publish_mode = DATAWRITER_PUBLISH_ASYNC;
        if (std::strcmp(p->value, "dds_AUTO_PUBLISH_MODE") == 0) writer->publish_mode = DATAWRITER_PUBLISH_AUTO;
      } else if (std::strcmp(p->name, "dcps.datawriter.publish_mode_qos.threshold_payload_size") == 0) {
        char *end = nullptr;
        const uint64_t value = arch_strtoull(p->value, &end, 10);
        // The whole text must be a number: "4096k" is ignored and leaves the threshold at 0, which
        // selects the default below. Values beyond 32 bits are cut to UINT32_MAX.
        if (end != p->value && *end == '\0') {
          writer->publish_threshold = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
        }
      }
    }
  }
  // A threshold of 0 means not chosen, even when it was given explicitly. A datagram size of 1400
  // gives (1400 - 200) * 256 = 307200; sizes up to 200 leave it at 0 instead of letting the
  // unsigned subtraction wrap.
  if (writer->publish_threshold == 0) {
    const uint32_t limit = writer->participant->rtps.datagram_size;
    writer->publish_threshold = limit > 200 ? (limit - 200) * 256 : 0;
  }
}

// Falls back to 1 when the property is absent or is not wholly a number. Numbers are clamped to
// 1..65536, so "0" gives 1 and "100000" gives 65536.
int32_t read_lz4_acceleration(const dds_DataWriterQos *qos) {
  const char *value = qos_property(qos, "dcps.datawriter.lz4_compress.acceleration");
  if (value == nullptr) return 1;
  char *end = nullptr;
  const int64_t parsed = arch_strtoll(value, &end, 10);
  if (end == value || *end != '\0') return 1;
  return static_cast<int32_t>(std::clamp<int64_t>(parsed, 1, 65536));
}

// Largest data-sharing segment a writer makes: the largest a reader agrees to
// map, so that every segment made can be used.
constexpr uint64_t SHARE_SEGMENT_MAX = DATA_SHARING_SEGMENT_MAX;

// The writer's data-sharing segment, when a description asks for one. False
// only when a segment was asked for and cannot be made.
bool open_share(dds_DataWriter *writer, const DataWriterCreateDesc *desc, dds_DomainParticipant *participant) {
  // Settles the request first, then the slot layout, and creates the segment last. True therefore
  // also covers a writer without a segment; share.base tells the two apart.
  dds_TopicDescription *topic = desc->topic;
  uint32_t kind = CONFIG_DATA_SHARING_DISABLE;
  uint64_t max_samples = 0;
  uint64_t max_size = 0;
  bool described = false;
  // When the creation property exists, the configuration is not consulted, not even if the
  // property holds no record. In that case nothing is described and no segment is made.
  if (desc->props != nullptr && dds_StringProperty_contains(desc->props, "dcps.datawriter.data_sharing_qos") != 0) {
    const auto *record = reinterpret_cast<const dds_DataWriterDataSharingQos *>(
        dds_StringProperty_get(desc->props, "dcps.datawriter.data_sharing_qos"));
    if (record != nullptr) {
      kind = record->kind;
      max_samples = record->max_samples;
      max_size = record->max_size_per_sample;
      described = true;
    }
  } else if (KORVODDS_CONFIG != nullptr) {
    const ConfigData &data = KORVODDS_CONFIG->data;
    // The first entry whose pattern matches the topic name decides, so specific patterns must
    // stand before general ones. The second bound keeps the index inside the array when the count
    // is larger.
    for (uint32_t i = 0; i < data.data_sharing_count && i < CONFIG_DATA_SHARING_MAX; ++i) {
      const ConfigDataSharing &entry = data.data_sharing[i];
      if (entry.topic != nullptr && arch_fnmatch(entry.topic, topic->name(topic)) == 0) {
        kind = static_cast<uint32_t>(entry.kind);
        max_samples = entry.max_samples;
        max_size = entry.max_size_per_sample;
        described = true;
        break;
      }
    }
  }
  if (!described) return true;
  // Asking for sharing where shared memory is off is not an error: the request is logged and the
  // writer goes on without a segment.
  if (KORVODDS_CONFIG == nullptr || KORVODDS_CONFIG->data.shmem_size == 0) {
    DOMAIN_LOG(GLOG_LEVEL_INFO,
               "DataWriter [%05x:%s]: Data sharing unavailable: shared memory is disabled. Data sharing QoS will be "
               "ignored.",
               writer->entity_id, topic->name(topic));
    return true;
  }
  uint64_t size = 0;
  uint64_t count = 0;
  // The automatic kind takes the slot size from the type and the number of samples from the
  // history depth. Without type support, or with an unlimited depth, there is nothing to size the
  // segment by, so none is made.
  if (kind == CONFIG_DATA_SHARING_AUTO) {
    TypeRegistryEntry *type = topic->type(topic);
    const dds_TypeSupport *support = type != nullptr ? type->support : nullptr;
    if (support == nullptr || desc->qos->history.depth < 0) return true;
    // A slot must hold the larger of the two encodings. The size from the type's metadata can
    // raise that figure but cannot replace a zero, so a type without a known encoded size gets no
    // segment.
    size = std::max(support->xcdr1_size, support->xcdr2_size);
    if (size != 0 && support->meta != nullptr) size = std::max<uint64_t>(size, support->meta[0].size);
    count = static_cast<uint64_t>(desc->qos->history.depth);
  } else if (kind == CONFIG_DATA_SHARING_EXPLICIT) {
    count = static_cast<uint32_t>(max_samples);
    size = static_cast<uint32_t>(max_size);
  }
  // Both values are still 0 for a disabled or unknown kind, which ends here without a segment and
  // without an error.
  if (size == 0 || count == 0) return true;

  // Slots of whole 8-byte words keep every head's atomic count aligned.
  const uint64_t slot = (size + DATAWRITER_SHARE_SLOT_HEAD + 7) & ~uint64_t(7);
  // The segment has one slot more than the sample count, and the limit is checked with it
  // included: 10 samples in slots of 104 bytes need 11 * 104 = 1144 bytes besides the header. The
  // first two tests come first to bound the factors of that product.
  if (size > UINT32_MAX || count + 1 > UINT32_MAX || slot * (count + 1) > SHARE_SEGMENT_MAX) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter Failed to open shared memory");
    return false;
  }
  DataWriterShare &share = writer->share;
  // The name joins the participant's segment name with the four bytes of the entity id, which sets
  // apart the writers of one participant. The entity id must therefore be assigned before this
  // function is called.
  uint8_t id[4];
  std::memcpy(id, &writer->entity_id, sizeof id);
  const int written = std::snprintf(share.shm.name, sizeof share.shm.name, "%s_%02x%02x%02x%02x",
                                    participant->rtps.io.params.shm_name, id[0], id[1], id[2], id[3]);
  share.shm.size = slot * (count + 1) + DATAWRITER_SHARE_HEADER;
  // snprintf returns the length it wanted to write, so a result as large as the buffer means the
  // name was cut. A cut name could coincide with another writer's, so it counts as a failure.
  if (written < 0 || static_cast<size_t>(written) >= sizeof share.shm.name || !arch_shm_open(&share.shm)) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter Failed to open shared memory");
    return false;
  }
  auto *base = static_cast<uint8_t *>(share.shm.addr);
  share.slot_size = static_cast<uint32_t>(slot);
  share.slot_count = static_cast<uint32_t>(count + 1);
  // The segment starts with the slot size in bytes 0 to 3 and the slot count in bytes 4 to 7. Slot
  // i begins at DATAWRITER_SHARE_HEADER + i * slot_size, the formula share_in_use repeats later.
  std::memcpy(base, &share.slot_size, 4);
  std::memcpy(base + 4, &share.slot_count, 4);
  for (uint32_t i = 0; i < share.slot_count; ++i) {
    DataStreamRef_init_in_place(base + DATAWRITER_SHARE_HEADER + static_cast<uint64_t>(i) * share.slot_size);
  }
  share.loan_counter.store(1);
  // Set once the slots are initialised. A non-null base is what build_history and DataWriter_free
  // take as the sign that the writer has a segment.
  share.base = base;
  DOMAIN_LOG(GLOG_LEVEL_INFO, "DataWriter [%05x:%s]: Data sharing is enabled", writer->entity_id, topic->name(topic));
  return true;
}

// The secured delivery path asks for the crypto handle of a matched reader.
uint64_t reader_crypto_handle(RTPSWriterIO *io, const rtps_GuidPrefix remote, rtps_EntityId reader) {
  // The cast relies on the RTPSWriterIO being the first member of DataWriterIO, and on writer
  // having been filled in during creation.
  dds_DataWriter *writer = static_cast<dds_DataWriter *>(reinterpret_cast<DataWriterIO *>(io)->writer);
  DataReaderProxy *proxy = DataWriter_get_datareader_proxy(writer, remote, reader);
  // Zero stands for a reader that is not matched. A proxy that is found comes with a reference, so
  // the handle is copied out before the reference is released.
  if (proxy == nullptr) return 0;
  const uint64_t handle = proxy->crypto_handle;
  EntityRef_release(&proxy->ref);
  return handle;
}

// The kind names of the creation log line.
const char *policy_kind_name(dds_QosPolicyId_t id, uint32_t kind, char *out, size_t size) {
  // The tables are indexed by the policy's kind value. Reliability kinds start at 1, so its slot 0
  // is null and a kind of 0 is printed as invalid.
  static const char *const RELIABILITY[] = {nullptr, "BEST_EFFORT", "RELIABLE"};
  static const char *const HISTORY[] = {"KEEP_LAST", "KEEP_ALL"};
  static const char *const DURABILITY[] = {"VOLATILE", "TRANSIENT_LOCAL", "TRANSIENT", "PERSISTENT"};
  const char *name = nullptr;
  const char *policy = "";
  if (id == dds_RELIABILITY_QOS_POLICY_ID) {
    policy = "RELIABILITY";
    name = kind < 3 ? RELIABILITY[kind] : nullptr;
  } else if (id == dds_HISTORY_QOS_POLICY_ID) {
    policy = "HISTORY";
    name = kind < 2 ? HISTORY[kind] : nullptr;
  } else if (id == dds_DURABILITY_QOS_POLICY_ID) {
    policy = "DURABILITY";
    name = kind < 4 ? DURABILITY[kind] : nullptr;
  }
  if (name != nullptr) return name;
  // An unknown kind is written into the caller's buffer, for example "INVALID RELIABILITY(0x7)".
  // The result may point there, so the buffer has to outlive the use of the returned text.
  std::snprintf(out, size, "INVALID %s(0x%x)", policy, kind);
  return out;
}

// Post the writer's timer event of `type` after `delay` ns, replacing a
// pending one of this writer, so that repeated QoS changes keep one timer.
void rearm_timer(dds_DataWriter *writer, uint32_t type, uint64_t delay) {
  korvo_event *engine = writer->participant->event_engine;
  if (engine == nullptr) return;
  // The old event goes first; afterwards a fresh reference is taken for the new one, because a
  // pending event keeps the writer alive through the pointer it carries. If the writer can no
  // longer be referenced, no timer is posted.
  korvo_event_cancel(engine, type, uintptr_t{1}, reinterpret_cast<uint64_t>(writer));
  void *ref = EntityRef_acquire(&writer->header.ref);
  if (ref == nullptr) return;
  korvo_event_add(engine, type, delay, reinterpret_cast<uint64_t>(ref), DomainParticipant_cancel_event);
}

dds_ReturnCode_t writer_enable(void *entity) {
  return dds_DataWriter_enable(static_cast<dds_DataWriter *>(entity));
}
dds_StatusCondition *writer_statuscondition(void *entity) {
  return dds_DataWriter_get_statuscondition(static_cast<dds_DataWriter *>(entity));
}
dds_StatusMask writer_status_changes(void *entity) {
  return dds_DataWriter_get_status_changes(static_cast<dds_DataWriter *>(entity));
}
// Positional, in the order enable, status condition, status changes. The functions above only
// adapt the typed calls to the untyped entity pointer of the class table.
const EntityClassOps WRITER_CLASS_OPS = {writer_enable, writer_statuscondition, writer_status_changes};

void register_class_once() {
  // Writers may be created on several threads at once; the flag makes the registration happen a
  // single time, and the others wait until it is done.
  static std::once_flag once;
  std::call_once(once, [] { Entity_register_class(ENTITY_CLASS_DATAWRITER, &WRITER_CLASS_OPS); });
}

// Discard a writer that never got past its first steps (nothing registered,
// no references handed out).
dds_DataWriter *discard(dds_DataWriter *writer) {
  // Dropping the only reference runs DataWriter_free, which copes with members that were not set
  // yet. The steps of DataWriter_delete would find nothing to undo at this stage.
  EntityRef_release(&writer->header.ref);
  return nullptr;
}

// For failures after the references on participant, publisher and topic are held. Full deletion
// takes the writer out of whatever it has already joined; the null result lets callers write
// return fail(writer).
dds_DataWriter *fail(dds_DataWriter *writer) {
  DataWriter_delete(writer);
  return nullptr;
}

// Builds the instance table and the sample buffer from the descriptor's QoS. It has to run after
// open_share, because the release rule near the end depends on whether a segment exists.
bool build_history(dds_DataWriter *writer, const DataWriterCreateDesc *desc, bool keyed) {
  const dds_DataWriterQos *qos = desc->qos;
  writer->instances =
      InstanceDriver_memory(&qos->resource_limits, &qos->history, &qos->destination_order, &qos->reliability, keyed,
                            qos->ownership.kind == dds_EXCLUSIVE_OWNERSHIP_QOS);
  if (writer->instances == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    return false;
  }
  // The history is bounded by samples: KEEP_LAST keeps `depth` of each
  // instance, KEEP_ALL what the resource limits allow (an unlimited
  // max_samples takes the configured buffer capacity, so that a writer
  // faster than its readers blocks instead of growing without bound).
  const bool keep_all = qos->history.kind == dds_KEEP_ALL_HISTORY_QOS;
  const uint32_t configured = KORVODDS_CONFIG != nullptr ? KORVODDS_CONFIG->data.buffer_capacity : 512;
  // Turns a QoS limit into a buffer bound in which 0 means no bound. Zero, negative and over-large
  // limits all give 0; 100 stays 100.
  auto bound = [](int32_t limit) -> uint32_t {
    return limit <= 0 || limit > UNLIMITED_AS ? 0 : static_cast<uint32_t>(limit);
  };
  // An unlimited depth keeps as many as the table stores for unlimited.
  const uint32_t depth = keep_all                 ? 0
                         : qos->history.depth < 0 ? uint32_t(UNLIMITED_AS)
                                                  : std::max<uint32_t>(bound(qos->history.depth), 1);
  uint32_t max_samples = bound(qos->resource_limits.max_samples);
  if (keep_all && max_samples == 0) max_samples = configured;
  // The per-instance limit is applied to KEEP_ALL alone; under KEEP_LAST the depth already bounds
  // each instance.
  const uint32_t max_per_instance = keep_all ? bound(qos->resource_limits.max_samples_per_instance) : 0;
  const bool unlimited = qos->history.depth < 0 || qos->history.depth > UNLIMITED_AS;
  // The descriptor may bring its own driver, for instance one that holds stored samples. A memory
  // driver is made only when it brings none.
  BufferDriver *driver = desc->driver;
  if (driver == nullptr) {
    // A limited ring grows as the window needs: start at what one burst
    // fills. A built-in writer's window is its depth.
    uint32_t capacity = unlimited ? configured : static_cast<uint32_t>(qos->history.depth);
    if (!Entity_is_builtin(writer->entity_id)) {
      // The starting size is the history bound, at least 1 and at most the configured capacity.
      // With 512 configured, KEEP_LAST with depth 10 starts at 10, and KEEP_ALL with max_samples
      // 2000 starts at 512.
      capacity = std::min<uint32_t>(std::max<uint32_t>(keep_all ? max_samples : depth, 1), configured);
    }
    driver = BufferDriver_memory(capacity);
    if (driver == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: Cannot create buffer driver");
      return false;
    }
  }
  const bool reliable = qos->reliability.kind == dds_RELIABLE_RELIABILITY_QOS;
  // Only a reliable KEEP_ALL writer turns new samples away when full, since its history may not
  // lose any. The other combinations let the oldest sample go.
  const uint32_t drop = reliable && keep_all ? BUFFER_DROP_NEW : BUFFER_DROP_OLD;
  // Durable writers keep samples after they are acknowledged, because a reader that joins later
  // may still ask for them.
  const uint32_t ack = qos->durability.kind != dds_VOLATILE_DURABILITY_QOS ? BUFFER_ACK_NOT_DROP : BUFFER_ACK_DROP;
  const uint32_t get = qos->reliability.kind != dds_BEST_EFFORT_RELIABILITY_QOS ? BUFFER_GET_NOT_HOLE : BUFFER_GET_HOLE;
  dds_GUID_t guid;
  dds_DataWriter_get_guid(writer, &guid);
  uint8_t wire_guid[16];
  // The buffer gets the GUID as 16 plain bytes: 12 of prefix followed by the 4 of the entity id,
  // in the order they have in memory.
  std::memcpy(wire_guid, guid.prefix, 12);
  std::memcpy(wire_guid + 12, &guid.entity_id, 4);
  writer->history = Buffer_create(drop, ack, get, driver, writer->instances, wire_guid);
  if (writer->history == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    // No buffer exists to own the driver, so it is destroyed here, also when it came from the
    // descriptor. The instance table stays with the writer and is destroyed by DataWriter_free.
    driver->destroy(driver);
    return false;
  }
  // Built-in writers keep their window of positions: discovery sizes it.
  if (!Entity_is_builtin(writer->entity_id)) Buffer_set_limits(writer->history, depth, max_samples, max_per_instance);
  // Acknowledged records go back to the pool on the writing thread, which
  // reuses their blocks at once. Not for shared-memory samples: their slots
  // must be back before the next loan, which comes before the next push.
  if (!Entity_is_builtin(writer->entity_id) && writer->share.base == nullptr)
    (void)Buffer_release_on_push(writer->history);
  const uint32_t id = writer->entity_id;
  writer->history->growable = id == 0x000002c2u || id == 0x000003c2u || id == 0x000004c2u || unlimited;
  return true;
}

}  // namespace

// ---- Creation -------------------------------------------------------------------

namespace {

// Application writers are announced through SEDP; built-in and vendor ones
// are not. Discovery decides for statically described ones.
void announce(dds_DataWriter *writer, void (*announcement)(RtpsWriter *)) {
  // One filter serves creation, change and deletion, so a writer whose creation was not announced
  // does not have its deletion announced either.
  if (Entity_is_builtin(writer->entity_id) || (writer->entity_id & 0x40u) != 0) return;
  announcement(writer);
}

// The writer's monitoring description (nothing without monitoring).
void describe(dds_DataWriter *writer) {
  dds_monitor_DataWriterDescription_publish(writer);
}

}  // namespace

void DataWriter_announce_changed(dds_DataWriter *writer) {
  // Before created is set this does nothing: the end of creation makes the first announcement, so
  // peers do not hear of a half-built writer.
  if (writer->created.load()) announce(writer, Sedp_writer_created);
}

// Creation runs in stages, and the stage decides the clean-up: up to the three references a
// failure goes through discard, after them through fail. The order matters throughout, since later
// steps read members that earlier ones set.
dds_DataWriter *DataWriter_create_w_desc(const DataWriterCreateDesc *desc) {
  register_class_once();
  // The braces zero the members that have no initialiser of their own. DataWriter_free depends on
  // that, testing pointers for null to see how far an unfinished writer got.
  auto *writer = new (std::nothrow) dds_DataWriter{};
  if (writer == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: Cannot create DataWriter");
    return nullptr;
  }
  writer->header.class_id = ENTITY_CLASS_DATAWRITER;
  EntityRegistry_forget(writer);
  // From here the writer is reference counted and must not be deleted directly; releasing the last
  // reference runs DataWriter_free.
  EntityRef_init(&writer->header.ref, writer, DataWriter_free);
  writer->header.get_guid = DataWriter_get_guid;
  writer->upcalls = DataWriter_upcalls();
  writer->static_entry = desc->static_entry;
  // Initialised before the first possible failure, because DataWriter_free destroys this mutex for
  // every writer, including those given up early.
  pthread_mutex_init(&writer->status_lock, nullptr);

  dds_Publisher *publisher = desc->publisher;
  dds_TopicDescription *topic = desc->topic;
  dds_DomainParticipant *participant = dcps_of(publisher->participant);
  const bool keyed = topic_keyed(topic);

  // An id from the descriptor is used as it stands. Otherwise the participant allocates one whose
  // kind tells whether the topic has a key.
  writer->entity_id = desc->entity_id != 0 ? desc->entity_id
                                           : DomainParticipant_alloc_entityId(
                                                 participant, keyed ? WRITER_KIND_KEYED : WRITER_KIND_KEYLESS);
  const bool builtin = Entity_is_builtin(writer->entity_id);
  // A period in the descriptor outranks the configuration. With neither, the value stays 0 from
  // the initialisation.
  if (desc->heartbeat_period != 0) {
    writer->heartbeat_period = desc->heartbeat_period;
  } else if (KORVODDS_CONFIG != nullptr) {
    writer->heartbeat_period =
        builtin ? KORVODDS_CONFIG->builtin_heartbeat_interval : KORVODDS_CONFIG->heartbeat_interval;
  }

  // Built-in writers do not share data. For the others the segment comes after the entity id,
  // which is part of its name, and before the buffer, which asks whether it exists.
  if (!builtin && !open_share(writer, desc, participant)) return discard(writer);

  // The writer keeps its participant, publisher and topic alive with references of its own.
  // Acquiring can fail, and then the writer is dropped; DataWriter_free releases whichever were
  // obtained.
  writer->participant = static_cast<dds_DomainParticipant *>(EntityRef_acquire(&participant->entity.ref));
  if (writer->participant == nullptr) return discard(writer);
  writer->publisher = static_cast<dds_Publisher *>(EntityRef_acquire(&publisher->header.ref));
  if (writer->publisher == nullptr) return discard(writer);
  writer->topic = static_cast<dds_TopicDescription *>(EntityRef_acquire(&topic->header.ref));
  if (writer->topic == nullptr) return discard(writer);

  writer->io.base.participant = &participant->rtps;
  writer->io.base.entity_id = writer->entity_id;
  writer->io.base.reader_crypto_handle = reader_crypto_handle;
  writer->io.writer = writer;
  // Starts as refused and changes only when the plug-in answers. A creation that fails earlier
  // under security is then treated as not admitted, so its deletion is not announced.
  writer->discovery_protection = DATAWRITER_PROTECTION_REFUSED;
  writer->batch = KORVODDS_CONFIG != nullptr ? KORVODDS_CONFIG->extra.batch_processing : 1;
  read_publish_mode(writer, desc->qos, desc->props);

  writer->statuscondition = StatusCondition_create(writer);
  if (writer->statuscondition == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: Cannot create StatusCondition for DataWriter");
    return fail(writer);
  }
  StatusCondition_install(writer->statuscondition, DataWriter_StatusCondition_get_trigger_value, DATAWRITER_STATUS_MASK,
                          DATAWRITER_STATUS_MASK);
  // Entries are indexed by policy id, so each one is labelled with its own index once, before any
  // count is added.
  for (int32_t i = 0; i < DATAWRITER_QOS_POLICY_COUNT; ++i) writer->offered_incompatible_qos.policies[i].policy_id = i;

  try {
    // Reserving up front turns lack of memory into a creation failure here, and the first few
    // matches need no allocation.
    writer->proxies.reserve(8);
    writer->resend_list.reserve(16);
  } catch (const std::bad_alloc &) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    return fail(writer);
  }

  if (!build_history(writer, desc, keyed)) return fail(writer);

  const uint32_t batch_size = KORVODDS_CONFIG != nullptr ? KORVODDS_CONFIG->data.sample_batch_size : 128;
  // Room for four entries per batched sample: a batch size of 128 gives 512, and a configured 0 is
  // raised to 1 and gives 4.
  writer->submessage_capacity = std::max<uint32_t>(batch_size, 1) * 4;
  writer->submessages =
      static_cast<DataWriterSubmessage *>(std::calloc(writer->submessage_capacity, sizeof(DataWriterSubmessage)));
  if (writer->submessages == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Cannot allocate batch cache");
    return fail(writer);
  }

  writer->latency_budget = rtps_dds_duration_to_time(&desc->qos->latency_budget.duration);
  // Must follow the references above: working out the effective callbacks reads the publisher's
  // and the participant's listeners.
  dds_ReturnCode_t rc = dds_DataWriter_set_listener(writer, desc->listener, desc->mask);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Cannot set listener: returncode=%s", dds_ReturnCode_to_string(rc));
    return fail(writer);
  }
  // The first representation listed is the one the writer uses; an empty list selects 0.
  writer->data_representation = dds_DataRepresentationIdSeq_length(desc->qos->data_representation.value) > 0
                                    ? dds_DataRepresentationIdSeq_get(desc->qos->data_representation.value, 0)
                                    : 0;
  writer->lz4_acceleration = read_lz4_acceleration(desc->qos);

  // The fixed members first, the sequences empty: the requested QoS then goes
  // through the same checks and timers as a later change.
  writer->qos = *desc->qos;
  // The plain assignment copied the descriptor's pointers. These are cleared so that the writer
  // does not finalize sequences it does not own, and set_qos then installs copies.
  writer->qos.data_representation.value = nullptr;
  writer->qos.property.value = nullptr;
  writer->qos.property.binary_value = nullptr;
  writer->qos.data_tags.tags = nullptr;
  // The fixed policies now equal the request, so the immutability checks pass and only the checks
  // for invalid or contradictory values can refuse. Nothing is announced, because created is still
  // false.
  rc = dds_DataWriter_set_qos(writer, desc->qos);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Cannot set QoS: returncode=%s", dds_ReturnCode_to_string(rc));
    return fail(writer);
  }
  // Placed after set_qos, since only then does the writer's QoS hold the property list that is
  // searched.
  read_broadcast(writer, desc->props);

  if (!Publisher_add_datawriter(publisher, writer)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot add DataWriter to Publisher");
    return fail(writer);
  }
  if (!DomainParticipant_add_datawriter(participant, writer)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot add DataWriter to DomainParticipant");
    return fail(writer);
  }
  // Records that the participant lists the writer, so that DataWriter_delete knows whether there
  // is an entry to remove.
  writer->registered.store(true);

  // With a security handle the plug-in admits the writer; its answer also
  // chooses the publications writer that announces it. A handle without its
  // plug-in can admit nothing.
  if (participant->rtps.security_handle != nullptr && !builtin) {
    SECURITY_PLUGIN_API *api = security_plugin();
    writer->discovery_protection = api != nullptr
                                       ? uint32_t(api->is_datawriter_creatable(participant->rtps.security_handle,
                                                                               participant, writer, topic->name(topic)))
                                       : DATAWRITER_PROTECTION_REFUSED;
    if (writer->discovery_protection == DATAWRITER_PROTECTION_REFUSED) {
      // The plug-in judges the writer by its publisher's partitions and its
      // data tags against the permissions it holds: the line names them.
      const std::string judged = Group_read_qos(publisher, [writer](const dds_PublisherQos &group) {
        return korvo::dcps::permission_text(group.partition.name, writer->qos.data_tags.tags);
      });
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Failed to permit to create datawriter by security plugin: topic %s, %s",
                 topic->name(topic), judged.c_str());
      return fail(writer);
    }
  }

  if (desc->ignore != nullptr && desc->ignore_count != 0) {
    writer->ignore = static_cast<uint8_t(*)[16]>(std::calloc(desc->ignore_count, 16));
    if (writer->ignore == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
      return fail(writer);
    }
    for (uint32_t i = 0; i < desc->ignore_count; ++i) {
      std::memcpy(writer->ignore[i], desc->ignore[i], 12);
      uint32_t id;
      std::memcpy(&id, desc->ignore[i] + 12, 4);
      // The prefix is copied as it is, while the entity id is reversed from its order in the
      // descriptor: the bytes 00 00 01 02 are stored as 02 01 00 00.
      id = __builtin_bswap32(id);
      std::memcpy(writer->ignore[i] + 12, &id, 4);
    }
    // Set after the list is filled, so the count does not cover entries that have not been copied
    // yet.
    writer->ignore_count = desc->ignore_count;
  }

  // The readers discovery already knows, through the same match callbacks
  // (and security checks) as a reader discovered later.
  if (!builtin) Discovery_match_local_writer(writer);

  // One buffer for each policy, because a single log line uses the three results and any of them
  // may have been written into its buffer.
  char names[3][32] = {};
  DOMAIN_LOG(GLOG_LEVEL_INFO, "DataWriter [%05x:%s]: created with (%s,%s,%s) qos policies", writer->entity_id,
             topic->name(topic),
             policy_kind_name(dds_RELIABILITY_QOS_POLICY_ID, writer->qos.reliability.kind, names[0], sizeof names[0]),
             policy_kind_name(dds_HISTORY_QOS_POLICY_ID, writer->qos.history.kind, names[1], sizeof names[1]),
             policy_kind_name(dds_DURABILITY_QOS_POLICY_ID, writer->qos.durability.kind, names[2], sizeof names[2]));

  // A driver that already holds stored samples continues their numbering.
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(writer->history, &first, &last);
  DataWriter_continue_sequence_after(writer, last);
  if (!EntityRegistry_add(writer, ENTITY_CLASS_DATAWRITER)) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    return fail(writer);
  }
  // Set before the announcement: from here on a QoS change announces itself, which set_qos leaves
  // out while the writer is being built.
  writer->created.store(true);
  if (desc->announce) announce(writer, Sedp_writer_created);
  // Opened last, when the numbering already continues after the stored samples and no later step
  // can fail the creation.
  korvo::dcps::DataWriter_open_storage(writer, desc);
  return writer;
}

// ---- Enable, delete, free ----------------------------------------------------------

dds_ReturnCode_t dds_DataWriter_enable(dds_DataWriter *self) {
  // Asked before any member of self is read, so a handle whose writer has been deleted gets its
  // own return code instead of being dereferenced.
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  // A writer cannot be enabled ahead of its publisher; the caller has to enable the publisher and
  // call again.
  if (!self->publisher->enabled.load()) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Publisher is not enabled");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  // Set before the heartbeat is armed, because a run that still saw the writer disabled would pass
  // it over.
  self->enabled.store(1);
  // The periodic run passes over disabled writers: it looks again at this one.
  if (DataWriter_is_reliable(self)) Publisher_arm_heartbeat(self->publisher);
  // The liveliness clock starts at enabling, not at creation. It is set before the participant
  // recomputes, so that the recomputation does not start from a stale time.
  self->last_liveliness.store(rtps_time());
  DomainParticipant_update_liveliness(self->participant);
  describe(self);
  return dds_RETCODE_OK;
}

bool DataWriter_delete(dds_DataWriter *writer) {
  // The exchange lets one caller through; a second delete, or a concurrent one, gets false and
  // touches nothing. The result at the end is not a success flag but what
  // Publisher_remove_datawriter reported.
  if (writer == nullptr || writer->deleted.exchange(true)) return false;
  // A listener call running now still finds its writer live until it ends.
  Entity_close_listeners(&writer->header);
  (void)EntityRegistry_remove(writer);
  // Its instances end, and its readers get its last records, before the
  // writer does (a writer refused by the security plug-in has no matched
  // reader to tell).
  DataWriter_end_before_delete(writer);
  // Cleared after the last records went out, since ending the instances is still work of a live
  // writer.
  writer->enabled.store(0);
  // The disposal reaches the peers only while the participant runs, and only
  // for a writer the security plug-in admitted (a refused one was never
  // announced).
  const bool refused = writer->participant != nullptr && writer->participant->rtps.security_handle != nullptr &&
                       writer->discovery_protection == DATAWRITER_PROTECTION_REFUSED;
  if (writer->participant != nullptr && !refused && DomainParticipant_is_enabled(writer->participant))
    announce(writer, Sedp_writer_deleted);

  if (writer->participant != nullptr && writer->participant->event_engine != nullptr) {
    for (uint32_t type : {uint32_t{PARTICIPANT_EVENT_ANNOUNCE}, uint32_t{PARTICIPANT_EVENT_WRITER_DEADLINE},
                          uint32_t{PARTICIPANT_EVENT_WRITER_LIVELINESS}}) {
      // Timers find their writer by this address. A pending one also carries a reference, so
      // leaving it in the queue would put off the release of the writer.
      korvo_event_cancel(writer->participant->event_engine, type, uintptr_t{1}, reinterpret_cast<uint64_t>(writer));
    }
  }

  bool held = false;
  if (writer->publisher != nullptr) held = Publisher_remove_datawriter(writer->publisher, writer);
  // The exchange makes the removal happen once, and only for a writer that got as far as being
  // added to the participant.
  if (writer->registered.exchange(false)) DomainParticipant_remove_datawriter(writer->participant, writer->entity_id);

  // Never delete a proxy under the set's lock: the proxy takes itself out,
  // whether or not its reader's record still lists it.
  for (DataReaderProxy *proxy = nullptr; DataWriter_first_datareader_proxy(writer, &proxy);) {
    // Each turn fetches whichever proxy is first, with a reference. The loop ends because
    // DataReaderProxy_delete takes that proxy out of the set; the reference keeps its memory valid
    // until the release after it.
    if (proxy == nullptr) continue;
    DataReaderProxy_delete(proxy);
    EntityRef_release(&proxy->ref);
  }

  // Recomputed after the writer was disabled and removed, so that its lease no longer shapes the
  // participant's liveliness.
  if (writer->participant != nullptr) DomainParticipant_update_liveliness(writer->participant);
  if (writer->publisher != nullptr) Publisher_remove_from_queue(writer->publisher, writer);
  // Gives up the reference from creation, and the writer must not be touched afterwards. If others
  // still hold references, the memory stays until the last of them is released.
  EntityRef_release(&writer->header.ref);
  return held;
}

namespace {

// A data-sharing segment whose writer is gone. Samples taken in this process
// point into the writer's own mapping (a reader's cache, a lent sample, the
// kept sample of an instance), so the mapping stays until no slot is held
// beyond the segment's own count.
struct RetiredShare {
  // Copies everything needed to inspect and unmap the segment, because the writer itself is
  // deleted while this record may still be waiting.
  arch_shm shm;
  const uint8_t *base;
  uint32_t slot_size;
  uint32_t slot_count;
};

bool share_in_use(void *object) {
  const auto *retired = static_cast<const RetiredShare *>(object);
  // Slot 0 is left out of the test. In the others a count of 1 is the segment's own reference, so
  // a single slot with a different count keeps the whole mapping.
  for (uint32_t i = 1; i < retired->slot_count; ++i) {
    const auto *head = reinterpret_cast<const DataStreamRef *>(retired->base + DATAWRITER_SHARE_HEADER +
                                                               uint64_t(i) * retired->slot_size);
    // The acquire load makes the accesses of a holder that has just let go visible before the
    // mapping may be removed.
    if (std::atomic_ref<const int32_t>(head->count).load(std::memory_order_acquire) != 1) return true;
  }
  return false;
}

// To be called once share_in_use answers false; it ends both the mapping and the record, so
// neither may be used afterwards.
void share_release(void *object) {
  auto *retired = static_cast<RetiredShare *>(object);
  arch_shm_close(&retired->shm);
  delete retired;
}

void retire_share(dds_DataWriter *writer) {
  DataWriterShare &share = writer->share;
  // Taken before base is cleared, and built on the stack so that the check below still works when
  // no memory can be had for a lasting record.
  const RetiredShare record{share.shm, share.base, share.slot_size, share.slot_count};
  share.base = nullptr;
  auto *retired = new (std::nothrow) RetiredShare(record);
  if (retired == nullptr) {
    // No record to wait with: unmapped only when nobody can still read it.
    if (!share_in_use(const_cast<RetiredShare *>(&record))) arch_shm_close(&share.shm);
    // If a slot is still held, the mapping is left in place without a record to close it later, so
    // that a sample does not lose the memory it points into.
    return;
  }
  // Reads the writer's participant, so this must run before DataWriter_free releases that
  // reference.
  dds_DomainParticipantFactory *factory =
      writer->participant != nullptr ? dcps_of(writer->participant)->factory : nullptr;
  DomainParticipantFactory_defer_release(factory, retired, share_in_use, share_release);
}

}  // namespace

// Runs when the last reference goes, for finished writers and for those given up during creation,
// hence the null tests. The order follows who uses what: users are taken down before the things
// they point to.
void DataWriter_free(void *object) {
  auto *writer = static_cast<dds_DataWriter *>(object);
  // No write is under way any more: what the storage queued is written out.
  korvo::dcps::DataWriter_close_storage(writer);
  // Batched entries that were not sent still own their data, and some hold a reference on their
  // destination; holds_destination marks which.
  for (uint32_t i = 0; i < writer->submessage_count; ++i) {
    if (writer->submessages[i].data != nullptr) Data_free(writer->submessages[i].data);
    if (writer->submessages[i].holds_destination != 0) EntityRef_release(&writer->submessages[i].destination->ref);
  }
  std::free(writer->submessages);
  // The delivery path keeps a reusable message per writer.
  rtps_writer_io_release(&writer->io.base);
  // The buffer was created on top of the instance table, so it goes first, while the table it
  // refers to still exists.
  if (writer->history != nullptr) Buffer_delete(writer->history);
  if (writer->instances != nullptr) InstanceDriver_destroy(writer->instances);
  if (writer->statuscondition != nullptr) StatusCondition_delete(writer->statuscondition);
  // Both lists hold a reference for each entry, so a proxy found in both is released twice, once
  // per list.
  for (DataReaderProxy *proxy : writer->resend_list) EntityRef_release(&proxy->ref);
  for (DataReaderProxy *proxy : writer->proxies) EntityRef_release(&proxy->ref);
  std::free(writer->ignore);
  // After the buffer is gone, its records no longer hold slots of the segment, and only holders
  // outside the writer can keep it mapped.
  if (writer->share.base != nullptr) retire_share(writer);
  xcdr_plan_free(writer->plan.load());
  dds_DataWriterQos_finalize(&writer->qos);
  // Logged before the topic is released below, because the line needs its name.
  DOMAIN_LOG(GLOG_LEVEL_INFO, "DataWriter [%05x:%s]: deleted", writer->entity_id,
             writer->topic != nullptr ? writer->topic->name(writer->topic) : "");
  pthread_mutex_destroy(&writer->status_lock);
  // The plug-in forgets the writer it was asked about (the participant, held
  // until below, keeps its security handle alive).
  if (!Entity_is_builtin(writer->entity_id) && writer->participant != nullptr &&
      writer->participant->rtps.security_handle != nullptr) {
    if (SECURITY_PLUGIN_API *api = security_plugin(); api != nullptr)
      api->remove_datawriter(writer->participant->rtps.security_handle, writer);
  }
  // The participant is released last, since earlier steps still use it: the factory for the
  // retired segment and the security handle for the plug-in.
  if (writer->topic != nullptr) EntityRef_release(&writer->topic->header.ref);
  if (writer->publisher != nullptr) EntityRef_release(&writer->publisher->header.ref);
  if (writer->participant != nullptr) EntityRef_release(&writer->participant->entity.ref);
  delete writer;
}

// ---- QoS ------------------------------------------------------------------------------

namespace {

// A policy is written only where it changed: the writer's threads read the
// policies an enabled writer cannot change (reliability, history, ...)
// without a lock, so they must not be rewritten, not even with the same value.
template <typename Policy>
void assign_changed(Policy &to, const Policy &from) {
  // A comparison of raw bytes, so it suits only policies without owned pointers. Those that hold
  // sequences are swapped in install_qos instead.
  if (std::memcmp(&to, &from, sizeof to) != 0) to = from;
}

// Moves `next` into `qos`; the sequences it replaces are left in `next` for
// the caller to finalize.
void install_qos(dds_DataWriterQos &qos, dds_DataWriterQos &next) {
  // The caller holds qos_lock. Nothing here allocates or can fail, so the QoS is not left half
  // changed.
  assign_changed(qos.durability, next.durability);
  assign_changed(qos.durability_service, next.durability_service);
  assign_changed(qos.deadline, next.deadline);
  assign_changed(qos.latency_budget, next.latency_budget);
  assign_changed(qos.liveliness, next.liveliness);
  assign_changed(qos.reliability, next.reliability);
  assign_changed(qos.destination_order, next.destination_order);
  assign_changed(qos.history, next.history);
  assign_changed(qos.resource_limits, next.resource_limits);
  assign_changed(qos.transport_priority, next.transport_priority);
  assign_changed(qos.lifespan, next.lifespan);
  assign_changed(qos.ownership, next.ownership);
  assign_changed(qos.ownership_strength, next.ownership_strength);
  assign_changed(qos.writer_data_lifecycle, next.writer_data_lifecycle);
  // Swapped rather than copied: the writer takes over the new sequences, and the old ones are
  // freed by the caller after the lock is released.
  std::swap(qos.user_data, next.user_data);
  std::swap(qos.data_representation, next.data_representation);
  std::swap(qos.property, next.property);
  std::swap(qos.data_tags, next.data_tags);
}

}  // namespace

// Validates first, then rearms timers, and then installs a copy. Creation uses the same path,
// which is why several checks compare against a QoS that already equals the request.
dds_ReturnCode_t dds_DataWriter_set_qos(dds_DataWriter *self, const dds_DataWriterQos *qos) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(qos, dds_RETCODE_ERROR);
  const dds_DataWriterQos &cur = self->qos;
  auto refuse = [](const char *message, dds_ReturnCode_t rc) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter %s", message);
    return rc;
  };
  // The raw values are compared, so -1 and -2 count as different although both mean unlimited.
  if (cur.resource_limits.max_samples != qos->resource_limits.max_samples ||
      cur.resource_limits.max_instances != qos->resource_limits.max_instances ||
      cur.resource_limits.max_samples_per_instance != qos->resource_limits.max_samples_per_instance) {
    return refuse("Immutable policy: resource_limits", dds_RETCODE_IMMUTABLE_POLICY);
  }
  // A per-instance limit may not exceed the total. Unlimited per instance with max_samples 100
  // compares 65536 with 100 and is refused; 10 per instance with unlimited samples passes.
  if (effective(qos->resource_limits.max_samples_per_instance) > effective(qos->resource_limits.max_samples)) {
    return refuse("Inconsistent policy: resource_limits.max_samples, resource_limits.max_samples_per_instance",
                  dds_RETCODE_INCONSISTENT_POLICY);
  }
  if (cur.reliability.kind != qos->reliability.kind ||
      !duration_equal(cur.reliability.max_blocking_time, qos->reliability.max_blocking_time)) {
    return refuse("Immutable policy: reliability", dds_RETCODE_IMMUTABLE_POLICY);
  }
  if (!dds_Duration_is_valid(&qos->reliability.max_blocking_time)) {
    return refuse("Invalid policy: reliability.max_blocking_time", dds_RETCODE_ERROR);
  }
  if (cur.history.kind != qos->history.kind || cur.history.depth != qos->history.depth) {
    return refuse("Immutable policy: history", dds_RETCODE_IMMUTABLE_POLICY);
  }
  // Applies to KEEP_LAST alone, where the depth must fit the per-instance limit: depth 20 with a
  // limit of 10 is refused, depth 20 with an unlimited one is accepted.
  if (qos->history.kind == dds_KEEP_LAST_HISTORY_QOS &&
      effective(qos->history.depth) > effective(qos->resource_limits.max_samples_per_instance)) {
    return refuse("Inconsistent policy: history.depth, resource_limits.max_samples_per_instance",
                  dds_RETCODE_INCONSISTENT_POLICY);
  }
  if (qos->deadline.period.sec < 0) return refuse("Invalid policy: deadline_qos", dds_RETCODE_ERROR);
  if (cur.destination_order.kind != qos->destination_order.kind) {
    return refuse("Immutable policy: destination_order", dds_RETCODE_IMMUTABLE_POLICY);
  }
  if (cur.liveliness.kind != qos->liveliness.kind ||
      !duration_equal(cur.liveliness.lease_duration, qos->liveliness.lease_duration)) {
    return refuse("Immutable policy: liveliness", dds_RETCODE_IMMUTABLE_POLICY);
  }
  if (cur.ownership.kind != qos->ownership.kind)
    return refuse("Immutable policy: ownership", dds_RETCODE_IMMUTABLE_POLICY);
  if (qos->ownership_strength.value < 0) return refuse("Invalid policy: ownership_strength.value", dds_RETCODE_ERROR);
  if (cur.durability.kind != qos->durability.kind) {
    return refuse("Immutable policy: durability", dds_RETCODE_IMMUTABLE_POLICY);
  }
  if (!durability_service_equal(cur.durability_service, qos->durability_service)) {
    return refuse("Immutable policy: durability_service", dds_RETCODE_IMMUTABLE_POLICY);
  }
  if (qos->transport_priority.value < 0) {
    return refuse("Inconsistent policy: transport_priority.value", dds_RETCODE_INCONSISTENT_POLICY);
  }
  // Tags are fixed once there are some. During creation the stored list is still empty, which lets
  // the requested tags through.
  if (cur.data_tags.tags != nullptr && dds_TagSeq_length(cur.data_tags.tags) != 0 &&
      !tags_equal(cur.data_tags.tags, qos->data_tags.tags)) {
    return refuse("Immutable policy: data_tags", dds_RETCODE_IMMUTABLE_POLICY);
  }
  if (duration_finite(qos->deadline.period)) {
    rearm_timer(self, PARTICIPANT_EVENT_WRITER_DEADLINE, rtps_dds_duration_to_time(&qos->deadline.period));
  }
  // The same rule as for tags: an empty stored list accepts the request, and a filled one must be
  // matched exactly, order included.
  if (cur.data_representation.value != nullptr &&
      dds_DataRepresentationIdSeq_length(cur.data_representation.value) != 0 &&
      !representations_equal(cur.data_representation.value, qos->data_representation.value)) {
    return refuse("Immutable policy: data_representation", dds_RETCODE_IMMUTABLE_POLICY);
  }

  // A timer is kept only for the liveliness kind that is asserted on the writer itself, and only
  // when its lease can run out.
  if (qos->liveliness.kind == dds_MANUAL_BY_TOPIC_LIVELINESS_QOS && duration_finite(qos->liveliness.lease_duration)) {
    rearm_timer(self, PARTICIPANT_EVENT_WRITER_LIVELINESS, rtps_dds_duration_to_time(&qos->liveliness.lease_duration));
  }
  // Passing the writer's own QoS renews the timers above and stops here; copying a record onto
  // itself would achieve nothing.
  if (&self->qos == qos) return dds_RETCODE_OK;
  return korvo::guard<dds_ReturnCode_t>(dds_RETCODE_ERROR, [&]() -> dds_ReturnCode_t {
    // Copied aside first, so that a failed copy leaves the writer's QoS whole.
    dds_DataWriterQos copy{};
    const dds_ReturnCode_t rc = dds_DataWriterQos_copy(&copy, qos);
    if (rc != dds_RETCODE_OK) {
      // A copy that failed halfway may already own some sequences, so it is finalized before the
      // error is returned.
      dds_DataWriterQos_finalize(&copy);
      return rc;
    }
    // Clamped before it is installed: other threads read the stored QoS.
    if (copy.history.depth > UNLIMITED_AS) {
      DOMAIN_LOG(GLOG_LEVEL_WARN,
                 "DataWriter history.depth is exceeds the maximum allowed, history.depth is set as "
                 "dds_LENGTH_UNLIMITED");
      copy.history.depth = -1;
    }
    {
      // Held for the installation alone. The copying before it and the freeing after it stay
      // outside, which keeps the wait for other threads short.
      std::lock_guard<std::mutex> guard(self->qos_lock);
      install_qos(self->qos, copy);
    }
    dds_DataWriterQos_finalize(&copy);  // now holds the replaced sequences
    // Peers learn the changed QoS through discovery's publications writer. A
    // writer still being created is announced once, at the end of its
    // creation, after the security plug-in chose the publications writer.
    if (self->created.load()) announce(self, Sedp_writer_created);
    // An enabled writer publishes its monitoring description again; a disabled one does so when it
    // is enabled.
    if (self->enabled.load() != 0) describe(self);
    return dds_RETCODE_OK;
  });
}

dds_ReturnCode_t dds_DataWriter_get_qos(dds_DataWriter *self, dds_DataWriterQos *qos) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(qos, dds_RETCODE_ERROR);
  return dds_DataWriterQos_copy(qos, &self->qos);
}

// ---- Listener ----------------------------------------------------------------------------

void DataWriter_update_available_listener(dds_DataWriter *writer) {
  // Works out the effective callback for each status from the writer's, the publisher's and the
  // participant's listeners with their masks. It has to run again when one of these changes, since
  // events use the stored result and not the listeners.
  dds_DomainParticipant *participant = dcps_of(writer->participant);
  Entity_status_callback resolved[4];
  DataWriterListener_resolve(resolved, &writer->listener, writer->listener_mask, &dcps_of(writer->publisher)->listener,
                             dcps_of(writer->publisher)->listener_mask, &participant->listener,
                             participant->listener_mask, Entity_is_builtin(writer->entity_id));
  // The count has to match the size of the local array and the number of slots in the writer's
  // resolved table.
  Entity_store_callbacks(writer->resolved, resolved, 4);
}

dds_ReturnCode_t dds_DataWriter_set_listener(dds_DataWriter *self, const dds_DataWriterListener *listener,
                                             dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  // The listener is copied by value, so the caller's structure may go away after the call. A null
  // listener leaves an empty one, without callbacks.
  self->listener = listener != nullptr ? *listener : dds_DataWriterListener{};
  if ((mask & ~DATAWRITER_STATUS_MASK) != 0) {
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "DataWriter The mask contained some statuses that are not allowed: %x", mask);
  }
  // Statuses a writer does not have are logged and dropped from the mask, and the call still
  // succeeds with the rest.
  self->listener_mask = mask & DATAWRITER_STATUS_MASK;
  // The stored callbacks still reflect the old listener until this runs, so it must come after
  // both the listener and the mask are set.
  DataWriter_update_available_listener(self);
  return dds_RETCODE_OK;
}

// ---- Data-sharing slots ------------------------------------------------------------
