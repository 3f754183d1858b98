// Static discovery: the description's digest, binding a local participant to
// its description (in HYBRID mode also seeding its SEDP writers), and a
// remote participant's described endpoints, entered as discovered (ONLY) or
// built as the SEDP records its SEDP writers hold (HYBRID).

#include "static_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <korvodds/md5.h>
#include <korvodds/typesupport.h>

#include "builtin_types.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "discovery_log_internal.h"
#include "endpoint.h"
#include "pthread_guard.h"
#include "remote_participant.h"
#include "sedp.h"
#include "topic_description.h"

namespace {

void feed_text(crypto_md5_ctx *ctx, const char *text) {
  crypto_md5_update(ctx, text, std::strlen(text));
}

// The QoS as a little-endian XCDR2 sample with its encapsulation header.
void feed_qos(crypto_md5_ctx *ctx, dds_TypeSupport *type, const void *qos) {
  if (type == nullptr) return;
  uint64_t size = 0;
  void *bytes = dds_TypeSupport_serialize_le(type, qos, &size);
  if (bytes == nullptr) return;
  crypto_md5_update(ctx, bytes, size);
  std::free(bytes);
}

// A container's elements sorted by topic then type name (the order of the
// sorted lists; the topic map has none of its own).
std::vector<const void *> sorted_topics(const pn_hashmap *topics) {
  std::vector<const void *> out;
  if (topics == nullptr) return out;
  pn_iterator it;
  const pn_iterator_ops *ops = topics->value_view->iterator;
  ops->init(&it, topics->value_view);
  while (ops->has_next(&it)) out.push_back(ops->next(&it));
  std::sort(out.begin(), out.end(), [](const void *a, const void *b) { return Topic_compare(a, b) < 0; });
  return out;
}

template <typename Endpoint>
void feed_endpoints(crypto_md5_ctx *ctx, const pn_sortedarraylist *list, dds_TypeSupport *qos_type) {
  if (list == nullptr) return;
  for (uint64_t i = 0; i < list->size; ++i) {
    const auto *e = static_cast<const Endpoint *>(list->array[i]);
    feed_text(ctx, e->topic_name);
    feed_text(ctx, e->type_name);
    feed_qos(ctx, qos_type, &e->qos);
  }
}

uint32_t count_of(const pn_sortedarraylist *list) {
  return list != nullptr ? static_cast<uint32_t>(list->size) : 0;
}

const ConfigStaticDiscovery *configured() {
  return KORVODDS_CONFIG != nullptr ? &KORVODDS_CONFIG->static_discovery : nullptr;
}

void *key_word(uint32_t id) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}

struct SetDeleter {
  void operator()(pn_hashset *set) const { pn_hashset_destroy(set); }
};
using IdSet = std::unique_ptr<pn_hashset, SetDeleter>;

// Walks one side's described endpoints in sorted order and calls
// `visit(endpoint, topic, entity id)` for each whose topic the description
// holds, until it answers false (then false). A position whose topic is
// missing is passed to `missing` and keeps its key unused: the keys are the
// positions on both sides whatever is missing.
template <typename Endpoint, typename Visit, typename Missing>
bool walk_described(const StaticDiscoveryParticipant *entry, const pn_sortedarraylist *list, bool writer_side,
                    Visit &&visit, Missing &&missing) {
  const uint32_t writers = count_of(entry->datawriters);
  for (uint32_t k = 1; k <= count_of(list); ++k) {
    const auto *e = static_cast<const Endpoint *>(list->array[k - 1]);
    const StaticDiscoveryTopic *topic = StaticDiscoveryParticipant_find_topic(entry, e->topic_name, e->type_name);
    if (topic == nullptr) {
      missing(e);
      continue;
    }
    const bool keyed = topic->type_support != nullptr && topic->type_support->keyed != 0;
    const uint32_t id =
        writer_side ? StaticDiscovery_writer_entity_id(k, keyed) : StaticDiscovery_reader_entity_id(writers, k, keyed);
    if (!visit(e, topic, id)) return false;
  }
  return true;
}

template <typename Endpoint>
void log_missing_local_topic(const Endpoint *e) {
  DISCOVERY_LOG(GLOG_LEVEL_ERROR, "StaticDiscovery Failed to find topic(name = %s, type_name = %s)", e->topic_name,
                e->type_name);
}

// A described topic's view for the SEDP builders: the description has no
// topic QoS, so no topic data is announced.
SedpTopicView topic_view(const StaticDiscoveryTopic *topic) {
  static const dds_TopicQos kNoTopicQos{};
  return {topic->topic_name, topic->topic_name, topic->type_name, topic->type_support, &kNoTopicQos};
}

// The described endpoint as the SEDP builders see it, on the participant
// with GUID prefix `prefix`. The group entity id is 0 (a description has no
// groups). No security parameters: the plug-in only knows endpoints that
// exist, and a described endpoint is no entity here.
SedpWriterView writer_view(const uint8_t *prefix, const StaticDiscoveryDataWriter *w, uint32_t id,
                           const dds_PublisherQos *group, const StaticDiscoveryTopic *topic) {
  return {prefix, id, 0, topic_view(topic), &w->qos, group, nullptr, nullptr, 0};
}

SedpReaderView reader_view(const uint8_t *prefix, const StaticDiscoveryDataReader *r, uint32_t id,
                           const dds_SubscriberQos *group, const StaticDiscoveryTopic *topic) {
  return {prefix, id, 0, topic_view(topic), &r->qos, group, nullptr, nullptr};
}

// HYBRID: the participant's own SEDP writers keep the record of a described
// endpoint under their next sequence number without sending it; a peer
// reading the same description builds the same record with the same number.
class KeptRecords {
 public:
  bool keep(RtpsWriter *sedp_writer, Data *data) {
    if (sedp_writer == nullptr || data == nullptr) {
      if (data != nullptr) Data_free(data);
      return false;
    }
    Kept kept{sedp_writer, {}};
    std::memcpy(kept.guid, data->sample.key_hash, sizeof kept.guid);
    if (DataWriter_keep_data(sedp_writer, data) != dds_RETCODE_OK) {
      Data_free(data);
      return false;
    }
    kept_.push_back(kept);
    return true;
  }
  // Binding failed: the participant stays unbound and its described ids
  // are never used, so the kept records would announce endpoints that never
  // exist to every late joiner. They are emptied (their numbers stay, as a
  // gap).
  void withdraw() {
    for (const Kept &kept : kept_) DataWriter_replace_empty_data_by_keyhash(kept.writer, kept.guid);
    kept_.clear();
  }

 private:
  struct Kept {
    RtpsWriter *writer;
    uint8_t guid[16];
  };
  std::vector<Kept> kept_;
};

// A fabricated record reads as received from the remote's SEDP writer: to
// us, little-endian as our builders wrote it.
Data *as_received(Data *data, const RtpsParticipant *participant) {
  if (data == nullptr) return nullptr;
  std::memcpy(data->destination_prefix, participant->rtps.guid_prefix, sizeof data->destination_prefix);
  data->flags |= 0x01;
  return data;
}

void copy_type(const StaticDiscoveryTopic *topic, char *&cdrmeta, uint32_t &method, uint8_t typehash[16],
               void *&type_information) {
  const dds_TypeSupport *ts = topic->type_support;
  if (ts == nullptr) return;
  if (ts->metastring != nullptr) {
    std::free(cdrmeta);
    cdrmeta = dds_strdup(ts->metastring);
  }
  std::memcpy(typehash, ts->typehash, 16);
  const uint32_t configured_method =
      KORVODDS_CONFIG != nullptr ? KORVODDS_CONFIG->extra.typehash_method : CONFIG_TYPEHASH_METASTRING;
  method = configured_method == CONFIG_TYPEHASH_TYPEOBJECT   ? TYPEHASH_METHOD_TYPEOBJECT
           : configured_method == CONFIG_TYPEHASH_METASTRING ? TYPEHASH_METHOD_METASTRING
                                                             : TYPEHASH_METHOD_NONE;
  if (ts->type_information != nullptr && type_information == nullptr)
    type_information =
        dds_TypeSupport_clone_data(DDS_XTypes_TypeInformationTypeSupport_get_instance(), ts->type_information);
}

void log_missing_topic(const char *side, const DomainParticipantProxy *record) {
  DISCOVERY_LOG(GLOG_LEVEL_ERROR, "StaticDiscovery Failed to Topic for %s GuidPrefix[" DISCOVERY_PREFIX_FORMAT "]",
                side, DISCOVERY_PREFIX_ARGS(record->guid_prefix));
}

void enter_writer(DomainParticipantProxy *record, const StaticDiscoveryParticipant *entry,
                  const StaticDiscoveryDataWriter *w, const StaticDiscoveryTopic *topic, uint32_t id) {
  DataWriterInfo *info = DataWriterInfo_create(record, id, nullptr);
  if (info == nullptr) return;
  if (!DomainParticipantProxy_add_datawriter_info(record, info)) {
    (void)DataWriterInfo_delete(info);
    return;
  }
  EndpointInfo_with_lock(info, [&] {
    std::memcpy(info->topic_name, w->topic_name, sizeof info->topic_name);
    std::memcpy(info->type_name, w->type_name, sizeof info->type_name);
    dds_DataWriterQos_finalize(&info->qos);
    dds_PublisherQos_finalize(&info->group_qos);
    (void)dds_DataWriterQos_copy(&info->qos, &w->qos);
    (void)dds_PublisherQos_copy(&info->group_qos, &entry->publisher_qos);
    copy_type(topic, info->cdrmeta, info->typehash_method, info->typehash, info->type_information);
  });
  DomainParticipantProxy_on_sedp_writer(record, info);
  (void)record->participant->upcalls->remote_publication_changed(record->participant, info, info);
  EntityRef_release(&info->ref);
}

void enter_reader(DomainParticipantProxy *record, const StaticDiscoveryParticipant *entry,
                  const StaticDiscoveryDataReader *r, const StaticDiscoveryTopic *topic, uint32_t id) {
  DataReaderInfo *info = DataReaderInfo_create(record, id);
  if (info == nullptr) return;
  if (!DomainParticipantProxy_add_datareader_info(record, info)) {
    (void)DataReaderInfo_delete(info);
    return;
  }
  EndpointInfo_with_lock(info, [&] {
    std::memcpy(info->topic_name, r->topic_name, sizeof info->topic_name);
    std::memcpy(info->type_name, r->type_name, sizeof info->type_name);
    dds_DataReaderQos_finalize(&info->qos);
    dds_SubscriberQos_finalize(&info->group_qos);
    (void)dds_DataReaderQos_copy(&info->qos, &r->qos);
    (void)dds_SubscriberQos_copy(&info->group_qos, &entry->subscriber_qos);
    copy_type(topic, info->cdrmeta, info->typehash_method, info->typehash, info->type_information);
  });
  DomainParticipantProxy_on_sedp_reader(record, info);
  (void)record->participant->upcalls->remote_subscription_changed(record->participant, info, info);
  EntityRef_release(&info->ref);
}

// The remote participant records matched to a description, each counted.
std::vector<DomainParticipantProxy *> static_records(RtpsParticipant *participant) {
  std::vector<DomainParticipantProxy *> out;
  DomainParticipantIterator *it = DomainParticipant_get_participant_proxies(participant);
  while (it->has_next(it)) {
    auto *record = static_cast<DomainParticipantProxy *>(it->next(it));
    if (record->static_participant != nullptr && EntityRef_acquire(&record->ref) != nullptr) out.push_back(record);
  }
  return out;
}

template <typename Info>
void rematch(RtpsParticipant *participant, dds_TopicDescription *topic,
             InfoIterator *(*lookup)(DomainParticipantProxy *, const char *, const char *),
             void (*hand_over)(DomainParticipantProxy *, Info *)) {
  if (participant->static_discovery == nullptr) return;
  const char *topic_name = topic->name_edp(topic);
  const char *type_name = topic->type_name(topic);
  for (DomainParticipantProxy *record : static_records(participant)) {
    std::vector<Info *> infos;
    {
      InfoWalk<Info> walk(lookup(record, topic_name, type_name));
      while (Info *info = walk.next())
        if (EntityRef_acquire(&info->ref) != nullptr) infos.push_back(info);
    }
    for (Info *info : infos) {
      hand_over(record, info);
      EntityRef_release(&info->ref);
    }
    EntityRef_release(&record->ref);
  }
}

}  // namespace

void StaticDiscovery_match_local_writer(RtpsWriter *writer) {
  if (writer == nullptr || writer->static_entry == nullptr) return;
  rematch<DataReaderInfo>(writer->participant, writer->topic, DomainParticipantProxy_lookup_datareader_infos,
                          DomainParticipantProxy_on_sedp_reader);
}

void StaticDiscovery_match_local_reader(RtpsReader *reader) {
  if (reader == nullptr || reader->static_bound == 0) return;
  rematch<DataWriterInfo>(reader->participant, reader->topic, DomainParticipantProxy_lookup_datawriter_infos,
                          DomainParticipantProxy_on_sedp_writer);
}

void StaticDiscovery_generate_hash(ConfigStaticDiscovery *sd) {
  crypto_md5_ctx ctx;
  crypto_md5_init(&ctx);
  if (sd->mode == STATIC_DISCOVERY_MODE_HYBRID) feed_text(&ctx, "hybrid");
  if (sd->mode == STATIC_DISCOVERY_MODE_ONLY) feed_text(&ctx, "only");
  for (uint64_t i = 0; sd->participants != nullptr && i < sd->participants->size; ++i) {
    // Fetched only with a description to hash: building the QoS supports is
    // a good part of the start-up of a process that has none.
    dds_TypeSupport *reader_qos_type = DDS_DataReaderQosTypeSupport_get_instance();
    dds_TypeSupport *writer_qos_type = DDS_DataWriterQosTypeSupport_get_instance();
    const auto *p = static_cast<const StaticDiscoveryParticipant *>(sd->participants->array[i]);
    feed_text(&ctx, p->id);
    feed_text(&ctx, "topic");
    for (const void *record : sorted_topics(p->topics)) {
      const auto *topic = static_cast<const StaticDiscoveryTopic *>(record);
      feed_text(&ctx, topic->topic_name);
      feed_text(&ctx, topic->type_name);
      static constexpr uint8_t kNoHash[16] = {};
      crypto_md5_update(&ctx, topic->type_support != nullptr ? topic->type_support->typehash : kNoHash, 16);
    }
    feed_text(&ctx, "reader");
    feed_endpoints<StaticDiscoveryDataReader>(&ctx, p->datareaders, reader_qos_type);
    feed_text(&ctx, "writer");
    feed_endpoints<StaticDiscoveryDataWriter>(&ctx, p->datawriters, writer_qos_type);
  }
  crypto_md5_final(sd->hash, &ctx);
}

bool dds_StaticDiscovery_init() {
  if (KORVODDS_CONFIG != nullptr) StaticDiscovery_generate_hash(&KORVODDS_CONFIG->static_discovery);
  return true;
}

StaticDiscoveryParticipant *dds_StaticDiscovery_find_info(const uint8_t *hash, const char *id) {
  const ConfigStaticDiscovery *sd = configured();
  if (sd == nullptr || sd->mode == STATIC_DISCOVERY_MODE_DISABLE || hash == nullptr || id == nullptr) return nullptr;
  static constexpr uint8_t kZero[16] = {};
  if (std::memcmp(hash, kZero, sizeof kZero) == 0) return nullptr;
  if (std::memcmp(hash, sd->hash, sizeof sd->hash) != 0) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "StaticDiscovery Not equal static discovery hash");
    return nullptr;
  }
  return config_static_discovery_find(sd, id);
}

uint32_t StaticDiscovery_writer_entity_id(uint32_t position, bool keyed) {
  return (position << 8) | (keyed ? 0x02u : 0x03u);
}

uint32_t StaticDiscovery_reader_entity_id(uint32_t writers, uint32_t position, bool keyed) {
  return ((writers + position) << 8) | (keyed ? 0x07u : 0x04u);
}

void dds_StaticDiscoveringDomainParticipant_init(RtpsParticipant *participant, const char *id) {
  const ConfigStaticDiscovery *sd = configured();
  if (participant == nullptr || id == nullptr || sd == nullptr || sd->mode == STATIC_DISCOVERY_MODE_DISABLE) return;
  StaticDiscoveryParticipant *entry = config_static_discovery_find(sd, id);
  if (entry == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "StaticDiscovery Cannot match any static discovery info(id=%s)", id);
    return;
  }
  DISCOVERY_LOG(GLOG_LEVEL_INFO, "StaticDiscovery Domain Participant's id(%s) is matched to %s", id, entry->id);
  const uint32_t writers = count_of(entry->datawriters);
  const uint32_t readers = count_of(entry->datareaders);
  IdSet writer_ids(pn_hashset_create(PN_TYPE_UINT32, PN_POOL_SYSTEM, writers != 0 ? 2u * writers : 8u));
  IdSet reader_ids(pn_hashset_create(PN_TYPE_UINT32, PN_POOL_SYSTEM, readers != 0 ? 2u * readers : 8u));
  if (writer_ids == nullptr || reader_ids == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_FATAL, "StaticDiscovery out of memory: cannot create hashsets for entity id");
    return;
  }
  // The described keys are positions; automatic ids start above them.
  DomainParticipant_reserve_entity_keys(participant, writers + readers);
  // HYBRID: the SEDP writers hold the described endpoints' records from the
  // start (sequence numbers 1 to n, before anything else is written): peers
  // reading the description build them too and acknowledge them unsent,
  // other peers get them as any late joiner does.
  const bool hybrid = sd->mode == STATIC_DISCOVERY_MODE_HYBRID;
  RtpsWriter *publications =
      hybrid ? DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PUBLICATIONS_WRITER) : nullptr;
  RtpsWriter *subscriptions =
      hybrid ? DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_SUBSCRIPTIONS_WRITER) : nullptr;
  const uint8_t *prefix = participant->rtps.guid_prefix;
  KeptRecords kept;
  const bool built =
      walk_described<StaticDiscoveryDataWriter>(
          entry, entry->datawriters, true,
          [&](const StaticDiscoveryDataWriter *w, const StaticDiscoveryTopic *topic, uint32_t entity_id) {
            (void)writer_ids->add(writer_ids.get(), key_word(entity_id));
            return !hybrid ||
                   kept.keep(publications,
                             publications == nullptr
                                 ? nullptr
                                 : Sedp_create_publication_data(
                                       publications, writer_view(prefix, w, entity_id, &entry->publisher_qos, topic)));
          },
          log_missing_local_topic<StaticDiscoveryDataWriter>) &&
      walk_described<StaticDiscoveryDataReader>(
          entry, entry->datareaders, false,
          [&](const StaticDiscoveryDataReader *r, const StaticDiscoveryTopic *topic, uint32_t entity_id) {
            (void)reader_ids->add(reader_ids.get(), key_word(entity_id));
            return !hybrid || kept.keep(subscriptions,
                                        subscriptions == nullptr
                                            ? nullptr
                                            : Sedp_create_subscription_data(
                                                  subscriptions,
                                                  reader_view(prefix, r, entity_id, &entry->subscriber_qos, topic)));
          },
          log_missing_local_topic<StaticDiscoveryDataReader>);
  if (!built) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR, "StaticDiscovery Failed to create SEDP Message");
    kept.withdraw();
    return;
  }
  participant->static_writers = writer_ids.release();
  participant->static_readers = reader_ids.release();
  participant->static_discovery = entry;
}

bool StaticDiscovery_hybrid() {
  const ConfigStaticDiscovery *sd = configured();
  return sd != nullptr && sd->mode == STATIC_DISCOVERY_MODE_HYBRID;
}

uint32_t StaticDiscovery_sedp_record_count(const StaticDiscoveryParticipant *entry, bool writers) {
  if (entry == nullptr) return 0;
  uint32_t n = 0;
  const auto count = [&n](const auto *, const StaticDiscoveryTopic *, uint32_t) {
    ++n;
    return true;
  };
  const auto skip = [](const auto *) {};
  if (writers)
    (void)walk_described<StaticDiscoveryDataWriter>(entry, entry->datawriters, true, count, skip);
  else
    (void)walk_described<StaticDiscoveryDataReader>(entry, entry->datareaders, false, count, skip);
  return n;
}

void StaticSedpRecords::clear() {
  for (Data *data : writers) Data_free(data);
  for (Data *data : readers) Data_free(data);
  writers.clear();
  readers.clear();
}

Data *StaticDiscoveryDataWriter_create_sedp(const StaticDiscoveryDataWriter *writer, RtpsParticipant *participant,
                                            const DomainParticipantProxy *record, uint32_t entity_id,
                                            const dds_PublisherQos *publisher_qos, const StaticDiscoveryTopic *topic) {
  RtpsWriter *sedp = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PUBLICATIONS_WRITER);
  if (sedp == nullptr) return nullptr;
  return as_received(
      Sedp_create_publication_data(sedp, writer_view(record->guid_prefix, writer, entity_id, publisher_qos, topic)),
      participant);
}

Data *StaticDiscoveryDataReader_create_sedp(const StaticDiscoveryDataReader *reader, RtpsParticipant *participant,
                                            const DomainParticipantProxy *record, uint32_t entity_id,
                                            const dds_SubscriberQos *subscriber_qos,
                                            const StaticDiscoveryTopic *topic) {
  RtpsWriter *sedp = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_SUBSCRIPTIONS_WRITER);
  if (sedp == nullptr) return nullptr;
  return as_received(
      Sedp_create_subscription_data(sedp, reader_view(record->guid_prefix, reader, entity_id, subscriber_qos, topic)),
      participant);
}

namespace {

// ONLY: the remote's described endpoints as discovered records.
void enter_described(DomainParticipantProxy *record, const StaticDiscoveryParticipant *entry) {
  (void)walk_described<StaticDiscoveryDataWriter>(
      entry, entry->datawriters, true,
      [&](const StaticDiscoveryDataWriter *w, const StaticDiscoveryTopic *topic, uint32_t id) {
        enter_writer(record, entry, w, topic, id);
        return true;
      },
      [&](const StaticDiscoveryDataWriter *) { log_missing_topic("DataWriterInfo", record); });
  (void)walk_described<StaticDiscoveryDataReader>(
      entry, entry->datareaders, false,
      [&](const StaticDiscoveryDataReader *r, const StaticDiscoveryTopic *topic, uint32_t id) {
        enter_reader(record, entry, r, topic, id);
        return true;
      },
      [&](const StaticDiscoveryDataReader *) { log_missing_topic("DataReaderInfo", record); });
}

// Appends the record to `list` under the next sequence number; false (the
// reason logged) when it could not be built.
bool append(std::vector<Data *> &list, Data *data, const char *failure) {
  if (data == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR, "%s", failure);
    return false;
  }
  list.push_back(data);
  data->sample.sequence_number = static_cast<int64_t>(list.size());
  return true;
}

}  // namespace

// The sequence-number rule of HYBRID mode, which both sides follow. A
// described endpoint whose topic the description lacks gets no SEDP record,
// on either side, and takes no sequence number: the records of one side are
// numbered 1, 2, 3 ... in sorted order over the endpoints that have one
// (their count is StaticDiscovery_sedp_record_count). The entity keys still
// follow the positions, gaps included; the sequence numbers do not, because
// a SEDP writer's history has no holes (each record it keeps takes the last
// number plus one) and a reader's window can only be moved over a contiguous
// range: numbering by position would leave the remote expecting, and
// negatively acknowledging, numbers the writer never had.
void dds_StaticDiscoveringDomainParticipantProxy_init(DomainParticipantProxy *record,
                                                      const StaticDiscoveryParticipant *entry,
                                                      StaticSedpRecords *records) {
  if (record == nullptr || entry == nullptr) return;
  if (!StaticDiscovery_hybrid()) {
    enter_described(record, entry);
    return;
  }
  if (records == nullptr) return;
  RtpsParticipant *participant = record->participant;
  const bool built =
      walk_described<StaticDiscoveryDataWriter>(
          entry, entry->datawriters, true,
          [&](const StaticDiscoveryDataWriter *w, const StaticDiscoveryTopic *topic, uint32_t id) {
            return append(
                records->writers,
                StaticDiscoveryDataWriter_create_sedp(w, participant, record, id, &entry->publisher_qos, topic),
                "StaticDiscovery Failed to create writer SEDP on static discovery");
          },
          [&](const StaticDiscoveryDataWriter *) { log_missing_topic("DataWriterInfo", record); }) &&
      walk_described<StaticDiscoveryDataReader>(
          entry, entry->datareaders, false,
          [&](const StaticDiscoveryDataReader *r, const StaticDiscoveryTopic *topic, uint32_t id) {
            return append(
                records->readers,
                StaticDiscoveryDataReader_create_sedp(r, participant, record, id, &entry->subscriber_qos, topic),
                "StaticDiscovery Failed to create reader SEDP on static discovery");
          },
          [&](const StaticDiscoveryDataReader *) { log_missing_topic("DataReaderInfo", record); });
  if (!built) records->clear();
}
