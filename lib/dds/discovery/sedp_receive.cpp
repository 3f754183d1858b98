// Reception of DATA(w) / DATA(r) on the SEDP readers: the remote writer's or
// reader's discovery record is created, rewritten or deleted, then handed to
// matching and to the application's remote-endpoint notice.
//
// Lock order: the participant's read-write lock on its remote participant
// table (lookup only, inside DomainParticipant_get_participant_proxy), then
// the record's update mutex, which is released before matching and before
// the notice. Everything a peer sent is decoded by the bounded parameter
// decoders; a name that does not fit its 256-byte field refuses the sample
// before any record is touched.
#include <cstring>

#include "builtin_topic_feed.h"
#include "pthread_guard.h"
#include "rtps_reader.h"
#include "rtps_participant.h"
#include "remote_participant.h"
#include "rtps_param_values.h"
#include "sedp.h"
#include "sedp_internal.h"

namespace {

// A new record in its participant record's table (the caller keeps the
// count create gave), or null when either step failed.
template <typename Info>
Info *registered(DomainParticipantProxy *proxy, Info *info, bool (*add)(DomainParticipantProxy *, Info *),
                 bool (*contains)(DomainParticipantProxy *, uint32_t), bool (*discard)(Info *)) {
  if (info == nullptr || contains(proxy, info->entity_id) || add(proxy, info)) return info;
  discard(info);
  return nullptr;
}

// What differs between the publication and the subscription side.
struct PublicationSide {
  using Info = DataWriterInfo;
  using Qos = dds_DataWriterQos;
  static constexpr const char *kReaderName = "BuiltinPublicationsReader";
  static constexpr const char *kTag = "w";
  static constexpr const char *kInfoName = "DataWriterInfo";
  static constexpr uint32_t kPlainReaderId = SEDP_PUBLICATIONS_READER_ID;

  static Info *find(DomainParticipantProxy *proxy, uint32_t entity_id) {
    return DomainParticipantProxy_get_datawriter_info(proxy, entity_id);
  }
  static Info *create(DomainParticipantProxy *proxy, uint32_t entity_id, const rtps_Locator *locator) {
    return registered(proxy, DataWriterInfo_create(proxy, entity_id, locator),
                      DomainParticipantProxy_add_datawriter_info, DomainParticipantProxy_contains_datawriter_info,
                      DataWriterInfo_delete);
  }
  // Out of the participant record's table, unmatched everywhere; consumes
  // the caller's count.
  static void erase(DomainParticipantProxy *proxy, Info *info) {
    DomainParticipantProxy_remove_datawriter_info(proxy, info->entity_id);
    DataWriterInfo_delete(info);
  }
  // Matched first, so that samples the writer sent ahead of its
  // announcement find their readers.
  static void match(DomainParticipantProxy *proxy, Info *info) {
    DomainParticipantProxy_on_sedp_writer(proxy, info);
    DomainParticipant_route_early_records(proxy->participant, proxy->guid_prefix, info->entity_id);
  }
  static void notify(RtpsParticipant *participant, Info *info, Info *handle) {
    participant->upcalls->remote_publication_changed(participant, info, handle);
  }
  // Back to the factory defaults, keeping what an announcement may omit.
  static void reset(Info *info) {
    dds_DataWriterQos_finalize(&info->qos);
    dds_PublisherQos_finalize(&info->group_qos);
    dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&info->qos);
  }
  static void decode_policies(const RTPSParameterList *list, Info *info) {
    Qos &q = info->qos;
    RTPSParameterList_load(list, PID_DURABILITY, &q.durability);
    RTPSParameterList_load(list, PID_DURABILITY_SERVICE, &q.durability_service);
    RTPSParameterList_load(list, PID_DEADLINE, &q.deadline);
    RTPSParameterList_load(list, PID_LATENCY_BUDGET, &q.latency_budget);
    RTPSParameterList_load(list, PID_LIVELINESS, &q.liveliness);
    RTPSParameterList_load(list, PID_RELIABILITY, &q.reliability);
    RTPSParameterList_load(list, PID_LIFESPAN, &q.lifespan);
    RTPSParameterList_load(list, PID_USER_DATA, &q.user_data);
    RTPSParameterList_load(list, PID_OWNERSHIP, &q.ownership);
    RTPSParameterList_load(list, PID_OWNERSHIP_STRENGTH, &q.ownership_strength);
    RTPSParameterList_load(list, PID_DESTINATION_ORDER, &q.destination_order);
  }
  static void decode_tail(const RTPSParameterList *list, Info *info) {
    RTPSParameterList_load(list, PID_DATA_REPRESENTATION, &info->qos.data_representation);
    RTPSParameterList_load(list, PID_ENDPOINT_SECURITY_INFO, info->security_info);
    RTPSParameterList_load(list, PID_DATA_TAGS, &info->qos.data_tags);
  }
};

struct SubscriptionSide {
  using Info = DataReaderInfo;
  using Qos = dds_DataReaderQos;
  static constexpr const char *kReaderName = "BuiltinSubscriptionsReader";
  static constexpr const char *kTag = "r";
  static constexpr const char *kInfoName = "DataReaderInfo";
  static constexpr uint32_t kPlainReaderId = SEDP_SUBSCRIPTIONS_READER_ID;

  static Info *find(DomainParticipantProxy *proxy, uint32_t entity_id) {
    return DomainParticipantProxy_get_datareader_info(proxy, entity_id);
  }
  static Info *create(DomainParticipantProxy *proxy, uint32_t entity_id, const rtps_Locator *) {
    return registered(proxy, DataReaderInfo_create(proxy, entity_id), DomainParticipantProxy_add_datareader_info,
                      DomainParticipantProxy_contains_datareader_info, DataReaderInfo_delete);
  }
  static void erase(DomainParticipantProxy *proxy, Info *info) {
    DomainParticipantProxy_remove_datareader_info(proxy, info->entity_id);
    DataReaderInfo_delete(info);
  }
  static void match(DomainParticipantProxy *proxy, Info *info) { DomainParticipantProxy_on_sedp_reader(proxy, info); }
  static void notify(RtpsParticipant *participant, Info *info, Info *handle) {
    participant->upcalls->remote_subscription_changed(participant, info, handle);
  }
  static void reset(Info *info) {
    dds_DataReaderQos_finalize(&info->qos);
    dds_SubscriberQos_finalize(&info->group_qos);
    dds_DomainParticipantFactory_get_factory_default_datareader_qos(&info->qos);
  }
  static void decode_policies(const RTPSParameterList *list, Info *info) {
    Qos &q = info->qos;
    RTPSParameterList_load(list, PID_DURABILITY, &q.durability);
    RTPSParameterList_load(list, PID_DEADLINE, &q.deadline);
    RTPSParameterList_load(list, PID_LATENCY_BUDGET, &q.latency_budget);
    RTPSParameterList_load(list, PID_LIVELINESS, &q.liveliness);
    RTPSParameterList_load(list, PID_RELIABILITY, &q.reliability);
    RTPSParameterList_load(list, PID_USER_DATA, &q.user_data);
    RTPSParameterList_load(list, PID_OWNERSHIP, &q.ownership);
    RTPSParameterList_load(list, PID_DESTINATION_ORDER, &q.destination_order);
    RTPSParameterList_load(list, PID_TIME_BASED_FILTER, &q.time_based_filter);
  }
  static void decode_tail(const RTPSParameterList *list, Info *info) {
    RTPSParameterList_load(list, PID_DATA_REPRESENTATION, &info->qos.data_representation);
    // A reader that says nothing of type consistency disallows coercion.
    if (!RTPSParameterList_load(list, PID_TYPE_CONSISTENCY_ENFORCEMENT, &info->qos.type_consistency))
      info->qos.type_consistency.kind = dds_DISALLOW_TYPE_COERCION;
    RTPSParameterList_load(list, PID_DATA_TAGS, &info->qos.data_tags);
    RTPSParameterList_load(list, PID_ENDPOINT_SECURITY_INFO, info->security_info);
  }
};

#define PREFIX_FMT "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x"
#define PREFIX_ARGS(p) p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]
#define ENTITY_ARGS(e) ((e) >> 24) & 0xff, ((e) >> 16) & 0xff, ((e) >> 8) & 0xff, (e)&0xff

// The participant record a sample's source prefix names, with a count, or
// null (logged).
DomainParticipantProxy *find_participant(RtpsReader *reader, const Data *data) {
  DomainParticipantProxy *proxy = DomainParticipant_get_participant_proxy(reader->participant, data->source_prefix);
  if (proxy == nullptr) {
    SEDP_LOG(GLOG_LEVEL_DEBUG, "DataReader Cannot find DomainParticipantProxy: " PREFIX_FMT,
             PREFIX_ARGS(data->source_prefix));
  }
  return proxy;
}

// Whether the sample reached one of the secure SEDP readers. What counts is
// the reader that received it: the reader id in the submessage is the
// sender's word and proves nothing.
template <typename Side>
bool via_secure_reader(const RtpsReader *reader) {
  return reader->entity_id != Side::kPlainReaderId;
}

// A record protected by secure discovery changes only through a secure
// reader: one whose announcement said so (endpoint attribute 0x4), and one
// that was learned through a secure reader, whatever its attributes say, so
// that a plain sample can never overwrite or end what secure discovery
// told.
template <typename Side>
bool protected_from(const RtpsReader *reader, const typename Side::Info *info) {
  return !via_secure_reader<Side>(reader) &&
         ((info->security_info[0] & ENDPOINT_SECURITY_DISCOVERY_PROTECTED) != 0 || info->discovery_secured != 0);
}

// A sample on a secure reader that the security plug-in did not open came
// in plain: anybody can address a plain submessage to a secure reader id,
// so it proves nothing and is dropped.
bool unopened_secure(const RtpsReader *reader, bool secure, const Data *data) {
  return secure && reader->participant->rtps.security_handle != nullptr && data->opened == 0;
}

template <typename Side>
void log_ignored(const char *form, const Data *data) {
  SEDP_LOG(GLOG_LEVEL_WARN,
           "DataReader Ignore SEDP(%s): DataWriterProxy(" PREFIX_FMT " %02x%02x%02x%02x) shuold be use Secure EDP",
           form, PREFIX_ARGS(data->source_prefix), ENTITY_ARGS(data->writer_id));
}

template <typename Side>
void on_deleted(RtpsReader *reader, Data *data) {
  char form[8];
  std::snprintf(form, sizeof form, "%s[UD]", Side::kTag);
  SEDP_LOG(GLOG_LEVEL_INFO, "DataReader Recv SEDP(%s)\t%04x from " PREFIX_FMT " %02x%02x%02x%02x", form,
           data->reader_id, PREFIX_ARGS(data->source_prefix), ENTITY_ARGS(data->writer_id));
  if (unopened_secure(reader, via_secure_reader<Side>(reader), data)) {
    log_ignored<Side>(form, data);
    return;
  }
  DomainParticipantProxy *proxy = find_participant(reader, data);
  if (proxy == nullptr) return;
  // The receive path sets the key hash from the inline PID_KEY_HASH; a
  // record handed over without it still names its endpoint there.
  uint8_t key[16];
  std::memcpy(key, data->sample.key_hash, sizeof key);
  static constexpr uint8_t kZero[16] = {};
  if (std::memcmp(key, kZero, sizeof key) == 0) rtps_Parameter_load(data, true, PID_KEY_HASH, key);
  const uint32_t entity_id = uint32_t(key[12]) << 24 | uint32_t(key[13]) << 16 | uint32_t(key[14]) << 8 | key[15];
  typename Side::Info *info = Side::find(proxy, entity_id);
  if (info == nullptr) {
    SEDP_LOG(GLOG_LEVEL_DEBUG, "DataReader Cannot find %s(guidPrefix=" PREFIX_FMT ")", Side::kInfoName,
             PREFIX_ARGS(key));
  } else if (protected_from<Side>(reader, info)) {
    log_ignored<Side>(form, data);
    EntityRef_release(&info->ref);
  } else {
    Side::notify(reader->participant, info, nullptr);
    // The notice as it came: its status says disposed or only unregistered.
    BuiltinTopic_deliver(reader, data, data->source_prefix, entity_id);
    Side::erase(proxy, info);
  }
  EntityRef_release(&proxy->ref);
}

// A name parameter: absent, present and decoded, or present but too long
// for its field.
enum class Name { kMissing, kOk, kTooLong };

Name load_name(const RTPSParameterList *list, uint16_t pid, char out[ENDPOINT_TEXT_MAX]) {
  if (RTPSParameterList_load2(list, pid, ENDPOINT_TEXT_MAX, out)) return Name::kOk;
  return list->map->get(list->map, reinterpret_cast<void *>(uintptr_t(pid))) != nullptr ? Name::kTooLong
                                                                                        : Name::kMissing;
}

// Type description and hash, trusted only from this system's own vendor.
template <typename Info>
void decode_type(const RTPSParameterList *list, Info *info) {
  if (list->from_own_vendor == 0) return;
  char *meta = nullptr;
  if (RTPSParameterList_load(list, PID_TYPE_DESCRIPTION, &meta)) {
    std::free(info->cdrmeta);
    info->cdrmeta = meta;
  }
  if (RTPSParameterList_load(list, PID_TYPE_HASH, info->typehash)) {
    info->typehash_method = TYPEHASH_METHOD_METASTRING;
  } else if (RTPSParameterList_load(list, PID_TYPE_OBJECT_HASH, info->typehash)) {
    info->typehash_method = TYPEHASH_METHOD_TYPEOBJECT;
  } else {
    info->typehash_method = TYPEHASH_METHOD_NONE;
  }
}

template <typename Side>
void on_announced(RtpsReader *reader, Data *data) {
  SEDP_LOG(GLOG_LEVEL_INFO, "DataReader Recv SEDP(%s)\t%04x from " PREFIX_FMT " %02x%02x%02x%02x", Side::kTag,
           data->reader_id, PREFIX_ARGS(data->source_prefix), ENTITY_ARGS(data->writer_id));
  const uint8_t *payload = static_cast<const uint8_t *>(Data_get_serialized_data(data));
  if (payload == nullptr || Data_get_serialized_size(data) < 4) return;
  if (payload[0] != 0x00 || (payload[1] != 0x03 && payload[1] != 0x02)) {
    SEDP_LOG(GLOG_LEVEL_WARN, "DataReader Illegal SEDP(%s) message: encapsulation: %0x", Side::kTag,
             unsigned(payload[0]) << 8 | payload[1]);
    return;
  }
  const bool secure = via_secure_reader<Side>(reader);
  if (unopened_secure(reader, secure, data)) {
    log_ignored<Side>(Side::kTag, data);
    return;
  }
  DomainParticipantProxy *proxy = find_participant(reader, data);
  if (proxy == nullptr) return;
  RTPSParameterList list{};
  if (!RTPSParameterList_init(&list, data, false)) {
    SEDP_LOG(GLOG_LEVEL_ERROR, "DataReader Failed to initialize ParameterList");
    EntityRef_release(&proxy->ref);
    return;
  }
  typename Side::Info *info = nullptr;
  rtps_GUID guid{};
  char topic_name[ENDPOINT_TEXT_MAX] = {};
  char type_name[ENDPOINT_TEXT_MAX] = {};
  const Name topic = load_name(&list, PID_TOPIC_NAME, topic_name);
  const Name type = load_name(&list, PID_TYPE_NAME, type_name);
  rtps_Locator locator{};
  const bool has_locator =
      RTPSParameterList_load2(&list, PID_SHM_ENDPOINT_LOCATOR, RTPS_LOCATOR_KIND_DATA_SHARING, &locator);

  const bool named = topic == Name::kOk && type == Name::kOk;
  // What the announcement says, into a record the caller holds locked.
  const auto fill = [&](typename Side::Info *record) {
    std::memcpy(record->topic_name, topic_name, sizeof record->topic_name);
    std::memcpy(record->type_name, type_name, sizeof record->type_name);
    decode_type(&list, record);
    RTPSParameterList_load2(&list, PID_ENTITY_NAME, ENDPOINT_TEXT_MAX, record->name);
    Side::decode_policies(&list, record);
    RTPSParameterList_load(&list, PID_PRESENTATION, &record->group_qos.presentation);
    RTPSParameterList_load(&list, PID_PARTITION, &record->group_qos.partition);
    RTPSParameterList_load(&list, PID_GROUP_DATA, &record->group_qos.group_data);
    RTPSParameterList_load(&list, PID_TOPIC_DATA, &record->topic_data);
    Side::decode_tail(&list, record);
    if (secure) record->discovery_secured = 1;
  };
  // A plain announcement that calls its endpoint discovery-protected
  // contradicts itself: such an endpoint is only announced securely.
  uint32_t claimed[2] = {};
  const bool claims_protection = !secure && RTPSParameterList_load(&list, PID_ENDPOINT_SECURITY_INFO, claimed) &&
                                 (claimed[0] & ENDPOINT_SECURITY_DISCOVERY_PROTECTED) != 0;
  if (claims_protection) {
    log_ignored<Side>(Side::kTag, data);
  } else if (!RTPSParameterList_load(&list, PID_ENDPOINT_GUID, &guid)) {
    SEDP_LOG(GLOG_LEVEL_WARN, "DataReader SEDP(%s): EntityId is missing", Side::kTag);
  } else if (topic == Name::kTooLong || type == Name::kTooLong) {
    SEDP_LOG(GLOG_LEVEL_WARN, "DataReader SEDP(%s): a name does not fit 255 characters", Side::kTag);
  } else {
    if (!named) {
      SEDP_LOG(GLOG_LEVEL_WARN, "DataReader SEDP(%s): %s name is missing", Side::kTag,
               topic != Name::kOk ? "Topic" : "Type");
    }
    info = Side::find(proxy, guid.entity_id);
    if (info != nullptr) {
      bool ignored = false;
      const bool refilled = EndpointInfo_with_lock(info, [&] {
        ignored = protected_from<Side>(reader, info);
        if (ignored) log_ignored<Side>(Side::kTag, data);
        if (ignored || !named) return false;
        Side::reset(info);
        fill(info);
        return true;
      });
      if (!refilled) {
        // Ignored, or an announcement without names: the latter ends the
        // record, without notice.
        if (ignored) {
          EntityRef_release(&info->ref);
        } else {
          Side::erase(proxy, info);
        }
        info = nullptr;
      }
    } else if (named) {
      info = Side::create(proxy, guid.entity_id, has_locator ? &locator : nullptr);
      if (info == nullptr) {
        SEDP_LOG(GLOG_LEVEL_WARN, "DataReader Cannot create %s", Side::kInfoName);
      } else {
        EndpointInfo_with_lock(info, [&] { fill(info); });
      }
    }
  }
  // info, when set, is counted and filled.
  if (info != nullptr) {
    Side::match(proxy, info);
    Side::notify(reader->participant, info, info);
    BuiltinTopic_deliver(reader, data, data->source_prefix, guid.entity_id);
    EntityRef_release(&info->ref);
  }
  RTPSParameterList_finalize(&list);
  EntityRef_release(&proxy->ref);
}

template <typename Side>
int process(RtpsReader *reader, Data *data) {
  SEDP_LOG(GLOG_LEVEL_VERBOSE, "DataReader %s_process: " PREFIX_FMT, Side::kReaderName,
           PREFIX_ARGS(data->source_prefix));
  const bool has_payload = Data_has_serialized(data);
  if (!has_payload && data->sample.inline_qos_length == 0) {
    SEDP_LOG(GLOG_LEVEL_VERBOSE, "DataReader Gap Message in %s_process", Side::kReaderName);
  } else {
    uint32_t status = 0;
    if (data->sample.inline_qos_length != 0) rtps_Parameter_load(data, true, PID_STATUS_INFO, &status);
    if ((status & 0x3u) != 0) {
      on_deleted<Side>(reader, data);
    } else {
      on_announced<Side>(reader, data);
    }
  }
  Data_free(data);
  return 0;
}

}  // namespace

int BuiltinPublicationsReader_on_data_available(RtpsReader *reader, Data *data) {
  return process<PublicationSide>(reader, data);
}

int BuiltinSubscriptionsReader_on_data_available(RtpsReader *reader, Data *data) {
  return process<SubscriptionSide>(reader, data);
}
