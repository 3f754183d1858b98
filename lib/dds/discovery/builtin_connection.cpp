// The connection of a remote participant's built-in endpoints to the local
// built-in endpoints: for every pair that both built-in endpoint sets name,
// the local writer gets a DataReaderProxy of the remote reader and the local
// reader a DataWriterProxy of the remote writer; the secure pairs with the
// security plug-in's handles, and the key-exchange pair once the remote
// participant is authenticated.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <vector>

#include "builtin_records.h"
#include "builtin_topics.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "discovery_log_internal.h"
#include "pthread_guard.h"
#include "qos.h"
#include "remote_participant.h"
#include "rtps_secure.h"
#include "static_discovery.h"
#include "topic_description.h"

namespace {

// Bits of the DDS-Security endpoints (16 to 27) and of the volatile
// key-exchange pair.
constexpr uint32_t kUnauthenticatedMask = 0xF000FFFFu;
// Clears bits 24 and 25 and leaves the other secure bits alone.
constexpr uint32_t kNoKeyExchangeMask = 0xFCFFFFFFu;
constexpr uint8_t kSecureVendor[2] = {0x03, 0x02};

const char *const kHandleFailed = "ParticipantProxy Failed to create remote builtin entity's security handle";
// The same failure as the older code paths word it; kept as peers' logs
// are searched for it.
const char *const kHanleFailed = "ParticipantProxy Failed to create remote builtin entity's security hanle";

// Gives an info record its topic and type names and a QoS of its own. The work is done under the
// record's lock, so whoever reads under that lock sees either the old names and QoS or the new
// ones.
template <typename Info, typename Qos>
void name_info(Info *info, const BuiltinTopicNames *topic, const Qos *qos, dds_ReturnCode_t (*copy)(Qos *, const Qos *),
               dds_ReturnCode_t (*finalize)(Qos *)) {
  EndpointInfo_with_lock(info, [&] {
    std::snprintf(info->topic_name, sizeof info->topic_name, "%s", topic->name);
    std::snprintf(info->type_name, sizeof info->type_name, "%s", topic->type_name);
    // The copy goes into a scratch QoS first, so a failed copy leaves the QoS already in the
    // record untouched.
    Qos fresh{};
    if (copy(&fresh, qos) == dds_RETCODE_OK) {
      (void)finalize(&info->qos);
      // The plain assignment hands everything `fresh` holds to the record. `fresh` must not be
      // finalized on this path, or the record would be left with released contents.
      info->qos = fresh;
    } else {
      (void)finalize(&fresh);
    }
  });
}

// The endpoints both sides have. The remote's set is loaded atomically because
// DomainParticipantProxy_connect_std_builtin_endpoints clears bits in it atomically; the
// const_cast is there since atomic_ref needs a non-const object. Each call loads afresh, so bits
// cleared earlier no longer count.
uint32_t mask_of(const DomainParticipantProxy *record) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(record->builtin_endpoint_set)).load() &
         record->participant->builtin_endpoint_set;
}

// One common bit is enough: a remote that shares just the writer or just the reader of a pair
// passes the test, and the pair is then connected in both directions.
bool has_any(uint32_t mask, uint32_t bits) {
  return (mask & bits) != 0;
}

// The plug-in, when it is loaded and the participant has a security handle.
SECURITY_PLUGIN_API *plugin_of(const RtpsParticipant *p) {
  // A null answer doubles as the test for whether this participant runs security, and several
  // steps below branch on it.
  if (p->rtps.security_handle == nullptr) return nullptr;
  return security_plugin();
}

struct SecurePair {
  BuiltinPair pair;
  const BuiltinTopicNames *topic;
};

// The discovered handles of a secure pair: reader handle for the local
// writer, writer handle for the local reader. False (logged) when a local
// endpoint is missing or the plug-in answers 0.
bool secure_handles(DomainParticipantProxy *record, SECURITY_PLUGIN_API *api, const BuiltinPair &pair,
                    const char *failure, uint64_t *reader_handle, uint64_t *writer_handle) {
  RtpsParticipant *p = record->participant;
  RtpsWriter *writer = DomainParticipant_builtin_writer(p, pair.local_writer);
  RtpsReader *reader = DomainParticipant_builtin_reader(p, pair.local_reader);
  // Both local endpoints are checked before the plug-in is called, so a missing one costs no
  // handle.
  if (writer == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy Cannot find DataWriter(entityId=%08x)", pair.remote_writer_id);
    return false;
  }
  if (reader == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy Cannot find DataReader(entityId=%08x)", pair.remote_reader_id);
    return false;
  }
  uint8_t guid[16];
  // The GUID names the remote participant; the endpoint meant is told by the entity id passed
  // beside it. The pairing is crosswise: the local writer goes with the remote reader, the local
  // reader with the remote writer.
  DomainParticipantProxy_participant_guid(record, guid);
  *reader_handle = api->create_discovered_builtin_datareader_security_handle(writer, guid, pair.remote_reader_id);
  *writer_handle = api->create_discovered_builtin_datawriter_security_handle(reader, guid, pair.remote_writer_id);
  // Zero is the plug-in's refusal, and one refusal fails the pair. Both outputs have been written
  // by then, so a caller may use them only after a true return.
  if (*reader_handle == 0 || *writer_handle == 0) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR, "%s", failure);
    return false;
  }
  return true;
}

// A peer of vendor 03 02 that announced no secure pair still gets the
// plug-in's per-topic handles of the local secure endpoints.
void ddsrs_handles(DomainParticipantProxy *record, SECURITY_PLUGIN_API *api, const BuiltinPair &pair,
                   const BuiltinTopicNames *topic) {
  // Best effort: a missing local endpoint is skipped, the plug-in's answers are dropped, and no
  // proxy is created. That is why nothing is returned and connect_secure reports success after it.
  RtpsParticipant *p = record->participant;
  uint8_t guid[16];
  DomainParticipantProxy_participant_guid(record, guid);
  if (RtpsReader *reader = DomainParticipant_builtin_reader(p, pair.local_reader))
    (void)api->create_ddsrs_security_handle_for_datareader(p->rtps.security_handle, reader, guid, topic->name);
  if (RtpsWriter *writer = DomainParticipant_builtin_writer(p, pair.local_writer))
    (void)api->create_ddsrs_security_handle_for_datawriter(p->rtps.security_handle, writer, guid, topic->name);
}

bool is_secure_vendor(const DomainParticipantProxy *record) {
  return std::memcmp(record->vendor_id, kSecureVendor, 2) == 0;
}

// The plain pairs (with their first ACKNACK) and the secure ones.
const BuiltinPair kMessagePair = {
    BUILTIN_SLOT_PARTICIPANT_MESSAGE_WRITER,       BUILTIN_SLOT_PARTICIPANT_MESSAGE_READER,
    ENTITYID_PARTICIPANT_MESSAGE_WRITER,           ENTITYID_PARTICIPANT_MESSAGE_READER,
    &DomainParticipantProxy::message_writer_proxy, &DomainParticipantProxy::message_reader_proxy};
// A pair lists the local slots, then the remote entity ids, then the record's fields in which
// `keep` stores the two proxies. Order matters, as the initialisers are positional and writer
// comes before reader in each group.
const BuiltinPair kPublicationsPair = {BUILTIN_SLOT_PUBLICATIONS_WRITER,
                                       BUILTIN_SLOT_PUBLICATIONS_READER,
                                       ENTITYID_PUBLICATIONS_WRITER,
                                       ENTITYID_PUBLICATIONS_READER,
                                       &DomainParticipantProxy::publications_writer_proxy,
                                       &DomainParticipantProxy::publications_reader_proxy};
const BuiltinPair kSubscriptionsPair = {BUILTIN_SLOT_SUBSCRIPTIONS_WRITER,
                                        BUILTIN_SLOT_SUBSCRIPTIONS_READER,
                                        ENTITYID_SUBSCRIPTIONS_WRITER,
                                        ENTITYID_SUBSCRIPTIONS_READER,
                                        &DomainParticipantProxy::subscriptions_writer_proxy,
                                        &DomainParticipantProxy::subscriptions_reader_proxy};
// The secure pairs have null proxy fields: `keep` returns at once for them, so the record takes no
// reference of its own on their proxies.
const BuiltinPair kSecureSpdpPair = {BUILTIN_SLOT_PARTICIPANT_SECURE_WRITER,
                                     BUILTIN_SLOT_PARTICIPANT_SECURE_READER,
                                     ENTITYID_SECURE_SPDP_WRITER,
                                     ENTITYID_SECURE_SPDP_READER,
                                     nullptr,
                                     nullptr};
const BuiltinPair kSecurePublicationsPair = {BUILTIN_SLOT_PUBLICATIONS_SECURE_WRITER,
                                             BUILTIN_SLOT_PUBLICATIONS_SECURE_READER,
                                             ENTITYID_SECURE_PUBLICATIONS_WRITER,
                                             ENTITYID_SECURE_PUBLICATIONS_READER,
                                             nullptr,
                                             nullptr};
const BuiltinPair kSecureSubscriptionsPair = {BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_WRITER,
                                              BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_READER,
                                              ENTITYID_SECURE_SUBSCRIPTIONS_WRITER,
                                              ENTITYID_SECURE_SUBSCRIPTIONS_READER,
                                              nullptr,
                                              nullptr};
const BuiltinPair kSecureMessagePair = {BUILTIN_SLOT_PARTICIPANT_MESSAGE_SECURE_WRITER,
                                        BUILTIN_SLOT_PARTICIPANT_MESSAGE_SECURE_READER,
                                        ENTITYID_SECURE_PARTICIPANT_MESSAGE_WRITER,
                                        ENTITYID_SECURE_PARTICIPANT_MESSAGE_READER,
                                        nullptr,
                                        nullptr};
// Not among the pairs of the standard connection;
// DomainParticipantProxy_create_builtin_key_exchange_entities connects it in a separate step.
const BuiltinPair kKeyExchangePair = {BUILTIN_SLOT_VOLATILE_MESSAGE_SECURE_WRITER,
                                      BUILTIN_SLOT_VOLATILE_MESSAGE_SECURE_READER,
                                      ENTITYID_VOLATILE_MESSAGE_SECURE_WRITER,
                                      ENTITYID_VOLATILE_MESSAGE_SECURE_READER,
                                      nullptr,
                                      nullptr};

// A secure pair the mask names: handles, then proxies. Without its bits, a
// peer of vendor 03 02 gets handles only (`handles_only`) or per-topic
// handles (`topic` set).
bool connect_secure(DomainParticipantProxy *record, uint32_t bits, const BuiltinPair &pair, bool acknack,
                    const char *full_failure, const char *vendor_failure, bool vendor_handles_only,
                    const BuiltinTopicNames *vendor_topic) {
  SECURITY_PLUGIN_API *api = plugin_of(record->participant);
  // The bits were already reduced by the caller where the remote has not authenticated, so such a
  // remote falls through to the vendor cases below.
  if (has_any(mask_of(record), bits)) {
    if (api == nullptr) {
      // Nothing can grant the handles the pair needs.
      DISCOVERY_LOG(GLOG_LEVEL_ERROR, "%s", full_failure);
      return false;
    }
    uint64_t reader_handle = 0;
    uint64_t writer_handle = 0;
    // The handles come first because the proxies are created with them; the && keeps a refused
    // pair from getting any proxy.
    return secure_handles(record, api, pair, full_failure, &reader_handle, &writer_handle) &&
           connect_builtin_pair(record, pair, acknack, reader_handle, writer_handle);
  }
  // Having nothing to connect counts as success. The caller chains these calls with &&, so false
  // here would make the whole connection fail for every peer without security.
  if (api == nullptr || !is_secure_vendor(record)) return true;
  // A topic takes precedence: when one is given, `vendor_handles_only` is not looked at.
  if (vendor_topic != nullptr) {
    ddsrs_handles(record, api, pair, vendor_topic);
    return true;
  }
  if (!vendor_handles_only) return true;
  RtpsParticipant *p = record->participant;
  // A missing local endpoint is acceptable in this case, whereas secure_handles would log it and
  // return false; hence the check beforehand.
  if (DomainParticipant_builtin_writer(p, pair.local_writer) == nullptr ||
      DomainParticipant_builtin_reader(p, pair.local_reader) == nullptr)
    return true;
  uint64_t reader_handle = 0;
  uint64_t writer_handle = 0;
  // The handles stay in these locals and no proxy is made from them, but a refusal by the plug-in
  // still fails the connection.
  return secure_handles(record, api, pair, vendor_failure, &reader_handle, &writer_handle);
}

// The records built for the remote's SEDP writer reach the local reader in
// sequence order, as if that writer had sent them, and the reader's window
// moves past them: its first acknowledgement tells the writer it holds
// them, so the writer never sends them.
void seed_reader(RtpsReader *reader, DataWriterProxy *proxy, std::vector<Data *> &records) {
  // Counted before the vector is cleared. The count also serves as the last sequence number held:
  // three records stand for the numbers 1 to 3.
  const auto held = static_cast<int64_t>(records.size());
  for (Data *data : records) {
    // The processing function takes the record over; without one it is freed here. Either way the
    // pointer is dead to this function after its turn.
    if (reader->process != nullptr)
      (void)reader->process(reader, data);
    else
      Data_free(data);
  }
  // The vector still names records that have been given away; emptying it keeps its owner from
  // touching them again.
  records.clear();
  // Comes after the records are processed and before the caller's ACKNACK, which reports the
  // window this call sets. With no records the window stays where it is.
  if (held != 0) DataReader_mark_received(reader, proxy, held);
}

// Stores a proxy in one of the record's fields with a reference of the field's own. A null field,
// a null proxy or a reference that cannot be acquired leaves the field as it was.
template <typename Proxy>
void keep(DomainParticipantProxy *record, Proxy *DomainParticipantProxy::*field, Proxy *proxy) {
  if (field == nullptr || proxy == nullptr || EntityRef_acquire(&proxy->ref) == nullptr) return;
  // The new pointer is in place before the old reference is dropped, so the field does not go on
  // naming a proxy whose reference it has given up. The exchange also makes sure that each
  // replaced proxy is released by exactly one caller.
  Proxy *previous = std::atomic_ref<Proxy *>(record->*field).exchange(proxy);
  if (previous != nullptr) EntityRef_release(&previous->ref);
}

}  // namespace

// ---- Shared with record creation ----------------------------------------------------------

DataWriterInfo *builtin_writer_info(DomainParticipantProxy *record, const BuiltinInfoRow &row) {
  // The returned info is borrowed: the creation reference is released once the record's table
  // holds its own, so the pointer is good for as long as the table keeps the entry. A failed
  // creation and a failed insertion end in the same warning and null.
  DataWriterInfo *info = DataWriterInfo_create(record, row.writer_id, nullptr);
  if (info != nullptr) {
    // Names and QoS are filled in before the info enters the table, so a lookup there does not
    // find a half-made entry.
    name_info(info, row.topic, row.writer_qos, dds_DataWriterQos_copy, dds_DataWriterQos_finalize);
    const bool added = DomainParticipantProxy_add_datawriter_info(record, info);
    if (added) {
      EntityRef_release(&info->ref);  // the table's count remains
      return info;
    }
    (void)DataWriterInfo_delete(info);
  }
  DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy Cannot create DataWriterInfo(entityId=%08x)", row.writer_id);
  return nullptr;
}

// The reader's counterpart of builtin_writer_info, with the same order of steps and the same
// borrowed result.
DataReaderInfo *builtin_reader_info(DomainParticipantProxy *record, const BuiltinInfoRow &row) {
  DataReaderInfo *info = DataReaderInfo_create(record, row.reader_id);
  if (info != nullptr) {
    name_info(info, row.topic, row.reader_qos, dds_DataReaderQos_copy, dds_DataReaderQos_finalize);
    const bool added = DomainParticipantProxy_add_datareader_info(record, info);
    if (added) {
      EntityRef_release(&info->ref);
      return info;
    }
    (void)DataReaderInfo_delete(info);
  }
  DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy Cannot create DataReaderInfo(entityId=%08x)", row.reader_id);
  return nullptr;
}

// Works in two halves, local writer with remote reader, then local reader with remote writer. The
// info records for both remote entity ids must already be in the record's tables. A failure in the
// second half returns false but does not undo the proxy made in the first.
bool connect_builtin_pair(DomainParticipantProxy *record, const BuiltinPair &pair, bool acknack, uint64_t reader_handle,
                          uint64_t writer_handle, const StaticSedpSeed *seed) {
  RtpsParticipant *p = record->participant;
  RtpsWriter *writer = DomainParticipant_builtin_writer(p, pair.local_writer);
  if (writer == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy Cannot find DataWriter(entityId=%08x)", pair.remote_writer_id);
    return false;
  }
  // The lookup returns a counted reference, released below once the proxy has been created. A
  // missing info is reported through the same message as a proxy that could not be created.
  DataReaderInfo *reader_info = DomainParticipantProxy_get_datareader_info(record, pair.remote_reader_id);
  DataReaderProxy *reader_proxy = reader_info != nullptr
                                      ? DataReaderProxy_create_w_delivered(reader_info, writer, reader_handle,
                                                                           seed != nullptr ? seed->delivered : 0)
                                      : nullptr;
  if (reader_info != nullptr) EntityRef_release(&reader_info->ref);
  if (reader_proxy == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_FATAL, "ParticipantProxy out of memory: Cannot create DataReaderProxy(entityId=%08x)",
                  pair.remote_reader_id);
    return false;
  }
  // The null fields of the secure and key-exchange pairs make this a no-op for them.
  keep(record, pair.reader_proxy_field, reader_proxy);

  RtpsReader *reader = DomainParticipant_builtin_reader(p, pair.local_reader);
  if (reader == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy Cannot find DataReader(entityId=%08x)", pair.remote_reader_id);
    return false;
  }
  DataWriterInfo *writer_info = DomainParticipantProxy_get_datawriter_info(record, pair.remote_writer_id);
  DataWriterProxy *writer_proxy =
      writer_info != nullptr ? DataWriterProxy_create(writer_info, reader, writer_handle) : nullptr;
  if (writer_info != nullptr) EntityRef_release(&writer_info->ref);
  if (writer_proxy == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_FATAL, "ParticipantProxy out of memory: Cannot create DataWriterProxy(entityId=%08x)",
                  pair.remote_writer_id);
    return false;
  }
  keep(record, pair.writer_proxy_field, writer_proxy);
  // Must come before the ACKNACK: sent first, it would report nothing as held and ask the remote
  // writer for records this side has already built.
  if (seed != nullptr && seed->records != nullptr) seed_reader(reader, writer_proxy, *seed->records);
  // The result is ignored, so an ACKNACK that cannot be sent does not fail the connection.
  if (acknack) (void)DataReader_send_acknack(reader, writer_proxy);
  return true;
}

void DomainParticipantProxy_security_forget(DomainParticipantProxy *record) {
  SECURITY_PLUGIN_API *api = plugin_of(record->participant);
  // The removal entry of the plug-in's table may be null, so it is tested along with the plug-in
  // itself. Without security there is nothing to forget.
  if (api == nullptr || api->remove_remote_participant == nullptr) return;
  uint8_t guid[16];
  DomainParticipantProxy_participant_guid(record, guid);
  api->remove_remote_participant(record->participant->rtps.security_handle, guid);
}

// ---- The connection -------------------------------------------------------------------

bool DomainParticipantProxy_connect_std_builtin_endpoints(DomainParticipantProxy *record) {
  if (record == nullptr) return false;
  RtpsParticipant *p = record->participant;
  // Refers to the field in the record itself, so the bits cleared below stay cleared for every
  // later mask_of call on it, the key-exchange step included.
  std::atomic_ref<uint32_t> set(record->builtin_endpoint_set);
  if (SECURITY_PLUGIN_API *api = plugin_of(p)) {
    uint8_t guid[16];
    DomainParticipantProxy_participant_guid(record, guid);
    // No secure endpoint of a participant that never authenticated.
    if (api->get_remote_participant_handshake_status(p->rtps.security_handle, guid) == 0)
      set.fetch_and(kUnauthenticatedMask);
  }
  // An equal prefix means the record describes this very participant, which needs no key exchange
  // with itself. With the bits gone, the key-exchange step finds nothing to do and returns true.
  if (std::memcmp(record->guid_prefix, p->rtps.guid_prefix, 12) == 0) set.fetch_and(kNoKeyExchangeMask);

  // A remote that read our description: its described endpoints are known
  // before any SEDP arrives, entered at once (ONLY) or as the SEDP records
  // its writers hold (HYBRID), which also hold our own described ones.
  StaticSedpRecords described;
  // Null records and a delivered count of 0 act the same as passing no seed, so the pairs below
  // can take these unconditionally.
  StaticSedpSeed publications_seed{nullptr, 0};
  StaticSedpSeed subscriptions_seed{nullptr, 0};
  if (const auto *entry = static_cast<const StaticDiscoveryParticipant *>(record->static_participant)) {
    const bool hybrid = StaticDiscovery_hybrid();
    if (hybrid) {
      // The space is reserved up front so that running out of memory is caught here, before any
      // record has been built.
      try {
        described.writers.reserve(StaticDiscovery_sedp_record_count(entry, true));
        described.readers.reserve(StaticDiscovery_sedp_record_count(entry, false));
      } catch (const std::bad_alloc &) {
        DISCOVERY_LOG(GLOG_LEVEL_FATAL, "ParticipantProxy Out of memory");
        return false;
      }
      // Each seed combines two directions: the records come from the remote's description, the
      // delivered count from our own. If the remote describes 2 writers and 3 readers and we
      // describe 4 and 1, the publications seed is 2 records with 4 delivered, the subscriptions
      // seed 3 records with 1 delivered.
      const auto *own = static_cast<const StaticDiscoveryParticipant *>(p->static_discovery);
      // The vector is still empty here. The seed holds its address, so it sees the records that
      // the init call below puts in, and `described` has to outlive the pair connections.
      publications_seed = {&described.writers, StaticDiscovery_sedp_record_count(own, true)};
      subscriptions_seed = {&described.readers, StaticDiscovery_sedp_record_count(own, false)};
    }
    // Has to run before the pairs are connected, since they consume the records. Null in place of
    // the vectors selects entering the endpoints at once.
    dds_StaticDiscoveringDomainParticipantProxy_init(record, entry, hybrid ? &described : nullptr);
  }

  // Every remote participant has these records, whatever it announced; the
  // secure ones only when this participant runs security: without it no
  // local secure endpoint exists that they could ever be matched to, and a
  // peer that says nothing more would pay for eight records of no use.
  const BuiltinInfoRow rows[] = {
      {ENTITYID_PARTICIPANT_MESSAGE_WRITER, ENTITYID_PARTICIPANT_MESSAGE_READER,
       BuiltinTopic_names(BUILTIN_TOPIC_PARTICIPANT_MESSAGE), &BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT,
       &BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT},
      {ENTITYID_PUBLICATIONS_WRITER, ENTITYID_PUBLICATIONS_READER, BuiltinTopic_names(BUILTIN_TOPIC_PUBLICATIONS),
       &BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT, &BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT},
      {ENTITYID_SUBSCRIPTIONS_WRITER, ENTITYID_SUBSCRIPTIONS_READER, BuiltinTopic_names(BUILTIN_TOPIC_SUBSCRIPTIONS),
       &BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT, &BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT},
      {ENTITYID_SECURE_SPDP_WRITER, ENTITYID_SECURE_SPDP_READER, BuiltinTopic_names(BUILTIN_TOPIC_PARTICIPANT_SECURE),
       &BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT, &BUILTIN_PARTICIPANT_READER_QOS_DEFAULT},
      {ENTITYID_SECURE_PUBLICATIONS_WRITER, ENTITYID_SECURE_PUBLICATIONS_READER,
       BuiltinTopic_names(BUILTIN_TOPIC_PUBLICATIONS_SECURE), &BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT,
       &BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT},
      {ENTITYID_SECURE_SUBSCRIPTIONS_WRITER, ENTITYID_SECURE_SUBSCRIPTIONS_READER,
       BuiltinTopic_names(BUILTIN_TOPIC_SUBSCRIPTIONS_SECURE), &BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT,
       &BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT},
      {ENTITYID_SECURE_PARTICIPANT_MESSAGE_WRITER, ENTITYID_SECURE_PARTICIPANT_MESSAGE_READER,
       BuiltinTopic_names(BUILTIN_TOPIC_PARTICIPANT_MESSAGE_SECURE), &BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT,
       &BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT},
  };
  // Counts the plain rows at the head of the table. A further plain row has to go before the
  // secure ones and be counted here, or it would be left out when security is off.
  constexpr size_t kPlainRows = 3;
  // Seven rows with security and three without; as each row yields a writer and a reader info,
  // that makes 14 or 6 records.
  const size_t row_count = plugin_of(p) != nullptr ? std::size(rows) : kPlainRows;
  // All infos are created before the first pair is connected, because connect_builtin_pair looks
  // them up by entity id and fails when one is missing.
  for (const BuiltinInfoRow &row : std::span(rows, row_count))
    if (builtin_writer_info(record, row) == nullptr || builtin_reader_info(record, row) == nullptr) return false;

  // The plain pairs in the order they are connected. The message pair has no seed, as the
  // description supplies publication and subscription records alone.
  const struct {
    uint32_t bits;
    const BuiltinPair *pair;
    const StaticSedpSeed *seed;
  } plain[] = {
      {BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_WRITER | BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_READER, &kMessagePair,
       nullptr},
      {BUILTIN_ENDPOINT_PUBLICATIONS_WRITER | BUILTIN_ENDPOINT_PUBLICATIONS_READER, &kPublicationsPair,
       &publications_seed},
      {BUILTIN_ENDPOINT_SUBSCRIPTIONS_WRITER | BUILTIN_ENDPOINT_SUBSCRIPTIONS_READER, &kSubscriptionsPair,
       &subscriptions_seed},
  };
  // A pair without a common bit is skipped and is no failure. Plain pairs carry zero for both
  // security handles and send a first ACKNACK.
  for (const auto &entry : plain)
    if (has_any(mask_of(record), entry.bits) && !connect_builtin_pair(record, *entry.pair, true, 0, 0, entry.seed))
      return false;

  // The chain stops at the first pair that fails. For a peer of vendor 03 02 without the bits, the
  // participant and message pairs pass a topic and get per-topic handles, while the publications
  // and subscriptions pairs get discovered handles without proxies. Those same two are the ones
  // that send a first ACKNACK when connected.
  return connect_secure(record, BUILTIN_ENDPOINT_PARTICIPANT_SECURE_WRITER | BUILTIN_ENDPOINT_PARTICIPANT_SECURE_READER,
                        kSecureSpdpPair, false, kHandleFailed, kHandleFailed, false,
                        BuiltinTopic_names(BUILTIN_TOPIC_PARTICIPANT_SECURE)) &&
         connect_secure(record,
                        BUILTIN_ENDPOINT_PUBLICATIONS_SECURE_WRITER | BUILTIN_ENDPOINT_PUBLICATIONS_SECURE_READER,
                        kSecurePublicationsPair, true, kHandleFailed, kHanleFailed, true, nullptr) &&
         connect_secure(record,
                        BUILTIN_ENDPOINT_SUBSCRIPTIONS_SECURE_WRITER | BUILTIN_ENDPOINT_SUBSCRIPTIONS_SECURE_READER,
                        kSecureSubscriptionsPair, true, kHanleFailed, kHanleFailed, true, nullptr) &&
         connect_secure(
             record,
             BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_SECURE_WRITER | BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_SECURE_READER,
             kSecureMessagePair, false, kHandleFailed, kHandleFailed, false,
             BuiltinTopic_names(BUILTIN_TOPIC_PARTICIPANT_MESSAGE_SECURE));
}

bool DomainParticipantProxy_connect_builtin_endpoints(DomainParticipantProxy *record) {
  // The upcall is made only after the standard endpoints are connected, so a failed connection is
  // not announced to the layers behind it.
  if (!DomainParticipantProxy_connect_std_builtin_endpoints(record)) return false;
  // What the participant runs beyond the standard endpoints (monitoring)
  // connects to the new remote participant as well.
  record->participant->upcalls->remote_participant_connected(record->participant, record);
  return true;
}

bool DomainParticipantProxy_create_builtin_key_exchange_entities(DomainParticipantProxy *record) {
  if (record == nullptr) return false;
  constexpr uint32_t kBits =
      BUILTIN_ENDPOINT_VOLATILE_MESSAGE_SECURE_WRITER | BUILTIN_ENDPOINT_VOLATILE_MESSAGE_SECURE_READER;
  // A remote without these bits, or one whose bits were cleared during the standard connection,
  // needs no exchange; that is reported as success.
  if (!has_any(mask_of(record), kBits)) return true;
  const BuiltinInfoRow row = {ENTITYID_VOLATILE_MESSAGE_SECURE_WRITER, ENTITYID_VOLATILE_MESSAGE_SECURE_READER,
                              BuiltinTopic_names(BUILTIN_TOPIC_PARTICIPANT_VOLATILE_MESSAGE_SECURE),
                              &BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER_QOS_DEFAULT,
                              &BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER_QOS_DEFAULT};
  // This pair is absent from the rows of the standard connection, so its infos are created here,
  // and before connect_builtin_pair looks them up.
  if (builtin_writer_info(record, row) == nullptr || builtin_reader_info(record, row) == nullptr) return false;
  SECURITY_PLUGIN_API *api = plugin_of(record->participant);
  uint64_t reader_handle = 0;
  uint64_t writer_handle = 0;
  // Both sides having the bits is not enough: without the plug-in nothing can issue the handles,
  // so the step fails, as connect_secure does in the same situation.
  if (api == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR, "%s", kHanleFailed);
    return false;
  }
  // Handles first, then proxies, as for the other secure pairs; no first ACKNACK is sent for this
  // one.
  return secure_handles(record, api, kKeyExchangePair, kHanleFailed, &reader_handle, &writer_handle) &&
         connect_builtin_pair(record, kKeyExchangePair, false, reader_handle, writer_handle);
}
