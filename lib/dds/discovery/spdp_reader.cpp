// The SPDP reader's processing function: reassemble, then dispose, refresh or
// admit the announcing participant.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "builtin_topic_feed.h"
#include "config.h"
#include "data.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "remote_participant.h"
#include "rtps_param.h"
#include "rtps_param_values.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "spdp.h"
#include "spdp_internal.h"

namespace {

// Turns received SPDP samples into changes of the table of remote participants.
// BuiltinParticipantReader_process owns the sample: it reassembles fragments, hands the whole to
// process and frees it afterwards. There a disposal goes to dispose; anything else must pass the
// encapsulation check and then goes to refresh or admit, depending on whether the sender's GUID
// prefix already has a record. Records are reference counted, so a looked-up one is held until the
// scope ends. Results are 0 for handled or ignored, -2 for a rejected message and -4 when no
// record could be created.
constexpr uint8_t OWN_VENDOR[2] = {0x01, 0x11};
// Either bit alone means the participant is leaving: status 1 (disposed), 2 (unregistered) and 3
// (both) all leave a nonzero value under this mask.
constexpr uint32_t STATUS_DISPOSED_OR_UNREGISTERED = 0x3;
constexpr int32_t STATIC_DISCOVERY_ONLY = 2;

// Guards the vendor-specific parameters: their ids carry this meaning only when the sender has the
// same vendor id, so refresh and admit ask here before they load them.
bool own_vendor(const Data *data) {
  return std::memcmp(data->vendor_id, OWN_VENDOR, 2) == 0;
}

// A counted record released at the end of the scope.
class Held {
 public:
  // Takes over a reference that the caller already has, such as the one a table lookup returned,
  // and acquires none itself. Null is allowed, for a lookup that found nothing.
  explicit Held(DomainParticipantProxy *record) : record_(record) {}
  // A copy would release the same reference a second time.
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held() {
    if (record_ != nullptr) EntityRef_release(&record_->ref);
  }
  // The pointer is borrowed: it must not be used after this object ends unless another reference
  // is taken.
  DomainParticipantProxy *get() const { return record_; }

 private:
  DomainParticipantProxy *record_;
};

// The received index, finalized at the end of the scope.
class ParameterIndex {
 public:
  ParameterIndex() = default;
  ParameterIndex(const ParameterIndex &) = delete;
  ParameterIndex &operator=(const ParameterIndex &) = delete;
  // This runs after a failed init too, so list_ is value-initialized to give the finalizer defined
  // contents in any case.
  ~ParameterIndex() { RTPSParameterList_finalize(&list_); }
  bool init(const Data *data) { return RTPSParameterList_init(&list_, data, false); }
  const RTPSParameterList *get() const { return &list_; }

 private:
  RTPSParameterList list_{};
};

// A copy of the announcement for the application's readers of the built-in
// topic. Its instance is the announcing participant (GUID prefix and entity
// id 000001c1), whether or not the sender wrote a key hash.
void deliver_to_cache(RtpsReader *reader, const Data *data) {
  BuiltinTopic_deliver(reader, data, data->source_prefix, BUILTIN_TOPIC_PARTICIPANT_ENTITY_ID);
}

// The lease a peer claims, up to the configured ceiling: a record of a peer
// that stops talking goes at the latest then, whatever it announced (an
// infinite lease too). Without a configuration, an infinite lease stays.
uint64_t lease_ns(const dds_Duration_t &d) {
  const Config *config = KORVODDS_CONFIG;
  const uint64_t ceiling =
      config != nullptr && config->max_peer_lease_duration != 0 ? config->max_peer_lease_duration : UINT64_MAX;
  // Either field at its infinite value makes the whole lease infinite, and a negative number of
  // seconds is treated the same way. The result is then the ceiling, or UINT64_MAX when none is
  // configured.
  if (d.sec == 0x7fffffff || d.nanosec == 0xffffffffu || d.sec < 0) return ceiling;
  // The product is formed in 64 bits and cannot overflow there, as the seconds stay below 2^31.
  // With a ceiling of 30 s, a claim of 10 s and 500000000 ns gives 10500000000, while a claim of
  // 100 s gives 30000000000.
  return std::min<uint64_t>(uint64_t(d.sec) * 1000000000ull + d.nanosec, ceiling);
}

// Whether the table has room for one more remote participant.
bool room_for_another(RtpsParticipant *participant) {
  const Config *config = KORVODDS_CONFIG;
  // A limit of 0 means no limit, as does a missing configuration.
  if (config == nullptr || config->max_remote_participants == 0) return true;
  // The table holds this participant's own record too, once it heard itself.
  uint64_t count = DomainParticipant_participant_proxy_count(participant);
  // The lookup is needed only to learn whether the own record exists, so its reference goes back
  // at once. With a limit of 2 and a table of the own record and one peer, the count drops from 2
  // to 1 and another peer fits; with two peers it drops from 3 to 2 and none does.
  if (DomainParticipantProxy *self =
          DomainParticipant_get_participant_proxy(participant, participant->rtps.guid_prefix)) {
    EntityRef_release(&self->ref);
    if (count > 0) --count;
  }
  return count < config->max_remote_participants;
}

void store_times(DomainParticipantProxy *record, const Data *data) {
  // Both times change under the lease lock, so a holder of that lock sees the pair of one
  // announcement and not a mix of two.
  korvo::WriteGuard guard(&record->lease_lock);
  record->last_source_time = data->source_timestamp;
  record->last_reception_time.store(data->timestamp, std::memory_order_relaxed);
}

// Rewrite the four locators when any changed (true then); the generation
// rises first so that senders reading without the lock copy again.
bool store_locators(DomainParticipantProxy *record, const SpdpLocators &chosen) {
  // Comparison and rewrite happen under one lock, so the four locators are replaced as a set. The
  // shared memory locator is not among them: it is given to the record on creation and a refresh
  // leaves it alone.
  korvo::MutexGuard guard(&record->locator_mutex);
  const bool same =
      std::memcmp(&record->meta_multicast_locator, &chosen.meta_multicast, sizeof(rtps_Locator)) == 0 &&
      std::memcmp(&record->meta_locator, &chosen.meta_unicast, sizeof(rtps_Locator)) == 0 &&
      std::memcmp(&record->default_multicast_locator, &chosen.default_multicast, sizeof(rtps_Locator)) == 0 &&
      std::memcmp(&record->user_locator, &chosen.default_unicast, sizeof(rtps_Locator)) == 0;
  if (!same) {
    std::atomic_ref<int32_t>(record->locator_generation).fetch_add(1, std::memory_order_acq_rel);
    record->meta_multicast_locator = chosen.meta_multicast;
    record->meta_locator = chosen.meta_unicast;
    record->default_multicast_locator = chosen.default_multicast;
    record->user_locator = chosen.default_unicast;
    // Derived from the default unicast locator, so it has to be renewed whenever that one is.
    std::atomic_ref<uint8_t>(record->loopback_path)
        .store(rtps_locator_is_loopback(chosen.default_unicast) ? 1 : 0, std::memory_order_relaxed);
  }
  return !same;
}

// The announced user data into the record; true when it changed.
bool store_user_data(DomainParticipantProxy *record, const RTPSParameterList *list) {
  dds_UserDataQosPolicy user_data{};
  // An announcement without user data counts as empty user data, so a peer that stops sending it
  // has its earlier value cleared and reported as a change.
  if (!RTPSParameterList_load(list, PID_USER_DATA, &user_data)) user_data.size = 0;
  const uint32_t size = user_data.size > 0 ? uint32_t(user_data.size) : 0;
  // Only the first PARTICIPANT_PROXY_USER_DATA_MAX bytes are kept, but user_data_length records
  // the full announced size. Code that reads the copy must therefore limit the length to that
  // maximum before it touches the bytes.
  const uint32_t kept = std::min<uint32_t>(size, PARTICIPANT_PROXY_USER_DATA_MAX);
  korvo::WriteGuard guard(&record->lease_lock);
  const bool changed = record->user_data_length != size || std::memcmp(record->user_data, user_data.value, kept) != 0;
  if (changed) {
    std::memcpy(record->user_data, user_data.value, kept);
    record->user_data_length = size;
  }
  return changed;
}

// A known participant: answer a solicitation, take its changed locators,
// user data and lease, and note that it was heard.
int refresh(RtpsReader *reader, DomainParticipantProxy *record, const Data *data, const RTPSParameterList *list) {
  RtpsParticipant *participant = reader->participant;
  rtps_GUID peer{};
  // A solicitation carries the GUID of the participant it is meant for. Only the 12 prefix bytes
  // are compared, and a match is answered to this one peer. A failed answer is only logged, and
  // the rest of the announcement still counts.
  if (own_vendor(data) && RTPSParameterList_load(list, PID_VENDOR_GUID, &peer) &&
      std::memcmp(peer.prefix, participant->rtps.guid_prefix, 12) == 0 && !spdp_reply(participant, record))
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataReader Cannot send SPDP unicast");
  SpdpLocators chosen;
  // Without usable locators nothing of the announcement is stored, not even the time it was heard.
  if (!select_locator(participant, data, list, &chosen)) return -2;
  bool changed = store_locators(record, chosen);
  // The call stands left of the || on purpose: the other way round, changed locators would
  // short-circuit it and the new user data would be lost.
  changed = store_user_data(record, list) || changed;
  dds_Duration_t lease{};
  if (RTPSParameterList_load(list, PID_PARTICIPANT_LEASE_DURATION, &lease) &&
      lease_ns(lease) != record->lease_duration) {
    korvo::WriteGuard guard(&record->lease_lock);
    const uint64_t before = record->lease_duration;
    record->lease_duration = lease_ns(lease);
    // The lock protects just the exchange of the value and is given up before the check is
    // scheduled.
    guard.unlock();
    // A lease that was infinite had no check queued.
    if (before == UINT64_MAX) (void)DomainParticipantProxy_schedule_lease_check(record, lease_ns(lease));
    changed = true;
  }
  // This runs for an unchanged announcement as well, since a plain repetition is what shows that
  // the peer is still there.
  store_times(record, data);
  if (changed) {
    // The application sees what it reads change; a repeated announcement
    // adds nothing there.
    deliver_to_cache(reader, data);
    // The upcall takes the old and the new record. Here and in admit both are the same one, while
    // dispose passes null as the new one.
    participant->upcalls->remote_participant_changed(participant, record, record);
  }
  const uint8_t *p = data->source_prefix;
  DISCOVERY_LOG(GLOG_LEVEL_DEBUG, "DataReader DomainParticipantProxy updated: " DISCOVERY_PREFIX_FORMAT,
                DISCOVERY_PREFIX_ARGS(p));
  return 0;
}

// Pending keeps the record but leaves its built-in endpoints unconnected; Refused makes admit
// delete the record again.
enum class Admission { Admitted, Pending, Refused };

// The security plug-in's verdict on a new participant (admitted without a
// plug-in): it sees the remote's identity and permissions tokens and
// security info, and the local participant's own SPDP data.
Admission admission(RtpsParticipant *participant, DomainParticipantProxy *record, const RTPSParameterList *list) {
  SECURITY_PLUGIN_API *api = security_plugin();
  void *handle = participant->rtps.security_handle;
  if (handle == nullptr || api == nullptr || api->is_discovered_participant_connectable == nullptr)
    return Admission::Admitted;
  rtps_Parameter *identity = nullptr;
  rtps_Parameter *permissions = nullptr;
  uint8_t security_info[12] = {};  // the 8-byte value behind 4 zero bytes
  // The values are packed without gaps: an absent token leaves no empty slot. A peer that sends
  // only the permissions token and the security info fills values[0] and values[1], with a count
  // of 2.
  const uint8_t *values[3];
  uint32_t count = 0;
  // A successful load hands over an allocated parameter, which is freed below once the plug-in has
  // returned. The plug-in call therefore has to come before both frees.
  if (RTPSParameterList_load(list, PID_IDENTITY_TOKEN, &identity) && identity != nullptr)
    values[count++] = reinterpret_cast<const uint8_t *>(identity);
  if (RTPSParameterList_load(list, PID_PERMISSIONS_TOKEN, &permissions) && permissions != nullptr)
    values[count++] = reinterpret_cast<const uint8_t *>(permissions);
  if (RTPSParameterList_load(list, PID_PARTICIPANT_SECURITY_INFO, security_info + 4)) values[count++] = security_info;
  uint8_t local[4096];
  const uint32_t local_length = Spdp_get_serialized_pdp_be(participant, local, sizeof local);
  uint8_t guid[16];
  DomainParticipantProxy_participant_guid(record, guid);
  const int32_t verdict = api->is_discovered_participant_connectable(handle, guid, values, count, local, local_length);
  std::free(identity);
  std::free(permissions);
  // Negative verdicts refuse and 2 means a handshake is still to finish; the remaining values,
  // such as 0 and 1, admit at once.
  if (verdict < 0) return Admission::Refused;
  return verdict == 2 ? Admission::Pending : Admission::Admitted;
}

int admit(RtpsReader *reader, Data *data, const RTPSParameterList *list) {
  RtpsParticipant *participant = reader->participant;
  const uint8_t *p = data->source_prefix;
  // The limit is checked before anything is parsed or allocated, so a full table costs little per
  // announcement.
  if (!room_for_another(participant)) {
    // Ignored, not remembered: the peer's next announcement is heard again
    // once a known participant left.
    DISCOVERY_LOG(GLOG_LEVEL_INFO,
                  "DataReader Ignore SPDP from " DISCOVERY_PREFIX_FORMAT ": MAX_REMOTE_PARTICIPANTS reached",
                  DISCOVERY_PREFIX_ARGS(p));
    return 0;
  }
  SpdpLocators chosen;
  if (!select_locator(participant, data, list, &chosen)) return -2;
  uint32_t endpoints = 0;
  // The endpoint set and the lease duration are mandatory for a new participant. In refresh a
  // missing lease simply leaves the earlier one in force.
  if (!RTPSParameterList_load(list, PID_BUILTIN_ENDPOINT_SET, &endpoints)) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "DataReader Illegal message format: builtin endpoint set not found from " DISCOVERY_PREFIX_FORMAT,
                  DISCOVERY_PREFIX_ARGS(p));
    return -2;
  }
  dds_Duration_t lease{};
  if (!RTPSParameterList_load(list, PID_PARTICIPANT_LEASE_DURATION, &lease)) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "DataReader Illegal message format: lease duration not found from " DISCOVERY_PREFIX_FORMAT,
                  DISCOVERY_PREFIX_ARGS(p));
    return -2;
  }
  uint8_t hash[16] = {};
  char static_id[RTPS_PARAMETER_STRING_MAX] = {};
  uint32_t monitoring = 0;
  uint16_t product_version = 0;
  bool has_hash = false;
  // For a peer of another vendor these fields keep the zero values set above, the product version
  // included; the default version applies only to an own-vendor peer that did not announce one.
  if (own_vendor(data)) {
    has_hash = RTPSParameterList_load(list, PID_STATIC_DISCOVERY_HASH, hash);
    const Config *cfg = KORVODDS_CONFIG;
    // In static-only mode a peer without a discovery hash is turned away here, before a record
    // exists. This applies only while the participant has static discovery data of its own.
    if (!has_hash && participant->static_discovery != nullptr && cfg != nullptr &&
        cfg->static_discovery.mode == STATIC_DISCOVERY_ONLY) {
      DISCOVERY_LOG(GLOG_LEVEL_WARN,
                    "DataReader " DISCOVERY_PREFIX_FORMAT " is not static discovery domain participant",
                    DISCOVERY_PREFIX_ARGS(p));
      return -2;
    }
    (void)RTPSParameterList_load2(list, PID_PARTICIPANT_STRING, sizeof static_id, static_id);
    (void)RTPSParameterList_load(list, PID_VENDOR_ENDPOINT_SET, &monitoring);
    if (!RTPSParameterList_load(list, PID_PRODUCT_VERSION, &product_version))
      product_version = SPDP_PRODUCT_VERSION_DEFAULT;
  }
  DomainParticipantProxyAnnouncement announcement{};
  std::memcpy(announcement.vendor_id, data->vendor_id, 2);
  announcement.guid_prefix = data->source_prefix;
  // Kind -1 marks a locator that was not chosen, and it is passed on as null. The lambda takes a
  // reference, so the pointer leads into chosen itself and not to a temporary.
  auto present = [](const rtps_Locator &l) { return l.kind != -1 ? &l : nullptr; };
  announcement.meta_multicast_locator = present(chosen.meta_multicast);
  announcement.meta_unicast_locator = present(chosen.meta_unicast);
  announcement.default_multicast_locator = present(chosen.default_multicast);
  announcement.default_unicast_locator = present(chosen.default_unicast);
  announcement.shared_memory_locator = present(chosen.shm);
  announcement.builtin_endpoint_set = endpoints;
  announcement.lease_duration = lease_ns(lease);
  // The announcement only points at hash, static_id, chosen and the sample's prefix, so these must
  // stay alive and unchanged until DomainParticipantProxy_create has returned.
  announcement.static_discovery_hash = hash;
  announcement.static_discovery_id = static_id;
  announcement.product_version = product_version;
  // The record has to exist before the security verdict, because admission derives the remote GUID
  // from it. A refusal must therefore undo the creation.
  DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &announcement);
  if (record == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "DataReader Cannot create DomainParticipantProxy: already registered or out of memory");
    return -4;
  }
  // The creator's count; DomainParticipantProxy_delete gives it back.
  std::atomic_ref<uint8_t>(record->same_host).store(chosen.same_host ? 1 : 0);
  // A peer on the same host counts as needing this only when it is of another vendor.
  if (chosen.same_host && !own_vendor(data)) std::atomic_ref<uint8_t>(record->unisend_required).store(1);
  std::atomic_ref<uint32_t>(record->monitoring_flags).store(monitoring);
  (void)store_user_data(record, list);
  // The flags and user data are stored before this point, so they are in place when the built-in
  // endpoints get connected.
  switch (admission(participant, record, list)) {
    case Admission::Refused:
      DISCOVERY_LOG(GLOG_LEVEL_INFO,
                    "DataReader Failed to create DomainParticipantProxy(" DISCOVERY_PREFIX_FORMAT
                    "): not allowed by dds security",
                    DISCOVERY_PREFIX_ARGS(p));
      (void)DomainParticipantProxy_delete(record);
      // A refusal is a decision and not an error, hence 0. As the record is gone, the peer's next
      // announcement comes through admit and is judged afresh.
      return 0;
    case Admission::Pending:
      // The handshake connects the built-in endpoints when it completes.
      break;
    case Admission::Admitted:
      (void)DomainParticipantProxy_connect_builtin_endpoints(record);
      break;
  }
  // An infinite lease gets no check. If the peer later announces a finite one, refresh queues the
  // first check at that moment. A pending handshake does not delay the check.
  if (announcement.lease_duration != UINT64_MAX)
    (void)DomainParticipantProxy_schedule_lease_check(record, announcement.lease_duration);
  data->sample.lifespan_expiration = UINT64_MAX;
  DISCOVERY_LOG(GLOG_LEVEL_DEBUG, "DataReader DomainParticipantProxy created: " DISCOVERY_PREFIX_FORMAT,
                DISCOVERY_PREFIX_ARGS(p));
  // Reached by admitted and pending participants alike, so the application also learns of a peer
  // whose handshake is still running.
  deliver_to_cache(reader, data);
  participant->upcalls->remote_participant_changed(participant, record, record);
  store_times(record, data);
  DISCOVERY_LOG(GLOG_LEVEL_DEBUG, "DataReader DomainParticipantProxy updated: " DISCOVERY_PREFIX_FORMAT,
                DISCOVERY_PREFIX_ARGS(p));
  return 0;
}

int dispose(RtpsReader *reader, const Data *data) {
  RtpsParticipant *participant = reader->participant;
  const uint8_t *p = data->source_prefix;
  // The reference from the lookup keeps the record valid through the upcall and the deletion
  // below, until this function returns.
  Held record(DomainParticipant_get_participant_proxy(participant, p));
  if (record.get() == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_DEBUG,
                  "DataReader Cannot find DomainParticipantProxy(guidPrefix=" DISCOVERY_PREFIX_FORMAT ")",
                  DISCOVERY_PREFIX_ARGS(p));
    return 0;
  }
  // An authenticated participant is disposed only through secure SPDP.
  SECURITY_PLUGIN_API *api = security_plugin();
  if (participant->rtps.security_handle != nullptr && api != nullptr &&
      api->get_remote_participant_handshake_status != nullptr) {
    uint8_t guid[16];
    std::memcpy(guid, p, 12);
    const uint8_t participant_id[4] = {0x00, 0x00, 0x01, 0xc1};
    std::memcpy(guid + 12, participant_id, 4);
    // Only status 0 lets the plain notice through. A handshake that is still pending, status 1,
    // already protects the peer from it.
    if (api->get_remote_participant_handshake_status(participant->rtps.security_handle, guid) != 0) {
      DISCOVERY_LOG(GLOG_LEVEL_DEBUG, "DataReader Ignore SPDP([UD]) from " DISCOVERY_PREFIX_FORMAT,
                    DISCOVERY_PREFIX_ARGS(p));
      return 0;
    }
  }
  // Its deletion tells the built-in topics that it left.
  participant->upcalls->remote_participant_changed(participant, record.get(), nullptr);
  (void)DomainParticipantProxy_delete(record.get());
  return 0;
}

int process(RtpsReader *reader, Data *data) {
  uint32_t status = 0;
  const bool disposal =
      rtps_Parameter_load(data, true, PID_STATUS_INFO, &status) && (status & STATUS_DISPOSED_OR_UNREGISTERED) != 0;
  const uint8_t *p = data->source_prefix;
  const uint32_t w = data->writer_id;
  DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataReader Recv SPDP(p%s) from " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x",
                disposal ? "[UD]" : "", DISCOVERY_PREFIX_ARGS(p), (w >> 24) & 0xff, (w >> 16) & 0xff, (w >> 8) & 0xff,
                w & 0xff);
  // Disposals branch off before the payload checks, because such a notice is recognised by its
  // status info and needs no parameter list.
  if (disposal) return dispose(reader, data);
  if (!Data_has_serialized(data)) return 0;
  const auto *bytes = static_cast<const uint8_t *>(Data_get_serialized_data(data));
  // The identifier is read big-endian whatever the byte order of the parameters: bytes 00 03 give
  // 0x0003, the little-endian parameter list, and 00 02 the big-endian one. A payload under 2
  // bytes becomes 0xffff and fails the check below.
  const uint16_t encapsulation =
      Data_get_serialized_size(data) >= 2 ? uint16_t(uint16_t(bytes[0]) << 8 | bytes[1]) : uint16_t(0xffff);
  if (encapsulation != 0x0003 && encapsulation != 0x0002) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataReader Illegal SPDP message: encapsulation: %0x", encapsulation);
    return -2;
  }
  // Declared before the index, so the index is finalized first and the record released last.
  Held record(DomainParticipant_get_participant_proxy(reader->participant, p));
  ParameterIndex index;
  if (!index.init(data)) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR, "DataReader Failed to initialize ParameterList");
    return -2;
  }
  if (record.get() != nullptr) return refresh(reader, record.get(), data, index.get());
  return admit(reader, data, index.get());
}

}  // namespace

// Sends the current announcement to one known peer. False covers a missing writer, data that could
// not be built and a failed write; the caller decides whether to log it.
bool spdp_reply(RtpsParticipant *participant, DomainParticipantProxy *destination) {
  RtpsWriter *writer = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PARTICIPANT_WRITER);
  if (writer == nullptr) return false;
  Data *data = BuiltinParticipantWriter_create_spdp_data(writer, nullptr);
  return data != nullptr && BuiltinParticipantWriter_write_created(writer, data, destination) == 0;
}

// Takes ownership of data on every path, also when the reader is null, so the caller must not
// touch it afterwards.
int BuiltinParticipantReader_process(RtpsReader *reader, Data *data) {
  if (reader == nullptr || data == nullptr) {
    if (data != nullptr) Data_free(data);
    return 0;
  }
  data = spdp_reassemble(reader->participant->rtps.guid_prefix, data);
  // Null means there is no complete announcement to process yet; the fragment was given up to the
  // reassembly and must not be freed here.
  if (data == nullptr) return 0;
  const int result = process(reader, data);
  Data_free(data);
  return result;
}

// Fills out when it is given, otherwise a newly allocated record that the caller has to free. Null
// is returned for a sample without payload, an unreadable parameter list or a failed allocation,
// and out is untouched in those cases.
dds_ParticipantBuiltinTopicData *BuiltinParticipantReader_deserialize(const Data *data,
                                                                      dds_ParticipantBuiltinTopicData *out) {
  if (data == nullptr || !Data_has_serialized(data)) return nullptr;
  ParameterIndex index;
  if (!index.init(data)) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR, "DataReader Failed to initialize ParameterList");
    return nullptr;
  }
  dds_ParticipantBuiltinTopicData *record = out;
  if (record == nullptr) {
    record = static_cast<dds_ParticipantBuiltinTopicData *>(std::calloc(1, sizeof *record));
    if (record == nullptr) {
      DISCOVERY_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory: cannot allocate dds_ParticipantBuiltinTopicData");
      return nullptr;
    }
  }
  std::memcpy(record->key, data->source_prefix, sizeof record->key);
  // Reset first, so a reused record does not keep the user data of an earlier sample when this one
  // announces none.
  record->user_data = dds_UserDataQosPolicy{};
  (void)RTPSParameterList_load(index.get(), PID_USER_DATA, &record->user_data);
  return record;
}
