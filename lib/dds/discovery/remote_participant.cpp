// The remote participant record: creation from an SPDP announcement (with
// the discovery records and proxies of the SPDP and stateless-message
// endpoints), registration, deletion and the last release; its lease; the
// filtered iterators over its writer and reader tables; its JSON dump.
#include "remote_participant.h"
#include "spdp.h"

#include <arpa/inet.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <vector>

#include <korvodds/arch_shm.h>
#include <korvodds/collections.h>

#include "builtin_records.h"
#include "builtin_topic_feed.h"
#include "builtin_topics.h"
#include "listener.h"
#include "config.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "discovery_log_internal.h"
#include "pthread_guard.h"
#include "qos.h"
#include "rtps_time.h"
#include "static_discovery.h"
#include "topic_description.h"
#include "json_dump.h"

namespace {

constexpr size_t kTableCapacity = 8;
// These three numbers feed the port sum in is_static_locator: base, plus 250 per domain, plus 2
// per participant index. Changing one makes configured static locators stop matching the ports
// that remote participants announce.
constexpr uint32_t kStaticLocatorBasePort = 7410;
constexpr uint32_t kStaticLocatorDomainGain = 250;
constexpr uint32_t kStaticLocatorParticipantGain = 2;
// Room the RTPS and submessage headers take in a datagram.
constexpr uint32_t kPayloadHeadroom = 200;

// The acquire load makes the contents of the configuration visible along with its pointer. Callers
// load it once into a local and test it for null, so one function works on one configuration even
// if the global is replaced meanwhile.
const Config *config() {
  return std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
}

// Whether the remote's metatraffic unicast locator is a configured static
// locator of the local domain: then it is sent to individually.
bool is_static_locator(const rtps_Locator &locator, uint32_t domain_id) {
  const Config *c = config();
  if (c == nullptr || c->static_locators == nullptr) return false;
  uint32_t address = 0;
  // The IPv4 address sits in the last four of the locator's 16 bytes, most significant first.
  // Bytes c0 a8 01 0a become 0xc0a8010a, so the configured address has to be a number in that same
  // form, not in network byte order.
  for (int i = 12; i < 16; ++i) address = address << 8 | locator.address[i];
  for (pn_linkedlist_node *n = c->static_locators->head; n != nullptr; n = n->next) {
    const auto *entry = static_cast<const StaticDestinationLocator *>(n->element);
    // A negative domain has to be rejected before the cast, because -1 would turn into 4294967295
    // and be compared as a real domain id.
    if (entry->domain < 0 || uint32_t(entry->domain) != domain_id || entry->address != address) continue;
    // The sum is done in 64 bits so that a large domain id cannot wrap round to a valid port.
    // Domain 1 with participant 3 gives 7410 + 250 + 6 = 7666.
    const uint64_t port = kStaticLocatorBasePort + uint64_t(kStaticLocatorDomainGain) * domain_id +
                          uint64_t(kStaticLocatorParticipantGain) * uint16_t(entry->participant);
    return port == locator.port;
  }
  return false;
}

// The local participant object that is this remote participant, when both
// live in this process, with a count; or null.
RtpsParticipant *find_local_participant(RtpsParticipant *participant, const uint8_t prefix[12]) {
  // The participant's own prefix is answered here without going through the upcall.
  // EntityRef_acquire gives null for an object being deleted, and the remote is then treated as
  // living outside this process.
  if (std::memcmp(prefix, participant->rtps.guid_prefix, 12) == 0)
    return static_cast<RtpsParticipant *>(EntityRef_acquire(&participant->entity.ref));
  return participant->upcalls->find_local(participant, prefix);
}

// Connect to the remote participant's shared-memory inbox when it is
// reachable from here. Not reaching it is no error: UDP carries the traffic.
void connect_inbox(DomainParticipantProxy *record, uint32_t domain_id) {
  // The segment name is built from the domain id and the 24 hex digits of the remote's prefix, so
  // both sides have to format it in the same way. The first eight bytes of the shared-memory
  // locator's address are not an address at all: they are copied unchanged, in host byte order, as
  // the segment size.
  const rtps_Locator &locator = record->shared_memory_locator;
  char hex[25];
  // Each round writes two digits and a terminator, and the next round overwrites that terminator.
  // Twelve bytes therefore need 24 characters plus one, which is the size of the buffer.
  for (int i = 0; i < 12; ++i) std::snprintf(hex + 2 * i, 3, "%02x", record->guid_prefix[i]);
  arch_shm &shm = record->pool.shm;
  std::snprintf(shm.name, sizeof shm.name, "/korvodds_%u_%s", domain_id, hex);
  uint64_t size = 0;
  std::memcpy(&size, locator.address, sizeof size);
  shm.size = size;
  if (!arch_shm_is_connectable(shm.name)) {
    // Clearing the whole pool also removes the name and size written above and leaves `base` null,
    // which is how log_created and DomainParticipantProxy_free tell that no shared memory is
    // attached.
    std::memset(&record->pool, 0, sizeof record->pool);
    return;
  }
  char name[sizeof shm.name];
  std::memcpy(name, shm.name, sizeof name);
  bool connected;
  {
    // The write lock covers just the connect, so that whoever reads the pool under the record's
    // lock does not see it half set up. Logging and the flag below happen after it is released.
    korvo::WriteGuard guard(&record->lock);
    connected = pktpool_connect(&record->pool);
  }
  if (connected) {
    // With an inbox of its own the remote has to be sent to individually, the same flag that a
    // static locator sets in creation.
    std::atomic_ref<uint8_t>(record->unisend_required).store(1);
    DISCOVERY_LOG(GLOG_LEVEL_DEBUG, "ParticipantProxy Shared memory connected guidPrefix[%s] size[%" PRIu64 "]", hex,
                  size);
  } else {
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "ParticipantProxy Cannot connect to proxy's memory shared memory pool(%s). Instead, UDP "
                  "communication will be used",
                  name);
  }
}

// Queue the per-participant unicast announcement (event 0x100 with the
// SPDP writer and this record, each counted).
void queue_unicast_announcement(DomainParticipantProxy *record, RtpsWriter *spdp_writer) {
  RtpsParticipant *p = record->participant;
  const Config *c = config();
  // Nothing is queued when the unicast announcement is switched off in the configuration. A null
  // writer is accepted here because a participant's record of itself can be created without one.
  if (c == nullptr || c->participant_announce_assert_unicast == 0 || spdp_writer == nullptr) return;
  // The queued event owns one count on the writer and one on the record, so neither can be freed
  // while it waits. If the second count cannot be had, the first is given back at once. The record
  // travels as the second word, and dismantle relies on that position when it cancels the event.
  if (EntityRef_acquire(&spdp_writer->header.ref) == nullptr) return;
  if (EntityRef_acquire(&record->ref) == nullptr) {
    EntityRef_release(&spdp_writer->header.ref);
    return;
  }
  (void)korvo_event_add2(p->event_engine, PARTICIPANT_EVENT_ANNOUNCE, c->participant_announce_interval,
                         uint64_t(reinterpret_cast<uintptr_t>(spdp_writer)),
                         uint64_t(reinterpret_cast<uintptr_t>(record)), DomainParticipant_cancel_event);
}

void log_created(const DomainParticipantProxy *r) {
  auto addr = [](const rtps_Locator &l, int i) { return unsigned(l.address[12 + i]); };
// Expands to six arguments that match one `%d.%d.%d.%d:%d(kind=%d)` group in the format string, so
// the groups and the LOCATOR_ARGS lines have to be changed together and kept in the same order.
#define LOCATOR_ARGS(l) addr(l, 0), addr(l, 1), addr(l, 2), addr(l, 3), int((l).port), int((l).kind)
  const bool shm = r->pool.base != nullptr;
  const char *page = !shm ? "none" : (r->pool.shm.huge_page != 0 ? "hugepage" : "regularpage");
  DISCOVERY_LOG(GLOG_LEVEL_INFO,
                "ParticipantProxy DomainParticipantProxy created: guidPrefix: " DISCOVERY_PREFIX_FORMAT
                ", metatrafficMulticastLocator: %d.%d.%d.%d:%d(kind=%d), metatrafficUnicastLocator: "
                "%d.%d.%d.%d:%d(kind=%d), defaultMulticastLocator: %d.%d.%d.%d:%d(kind=%d), defaultUnicastLocator: "
                "%d.%d.%d.%d:%d(kind=%d), sharedMemoryLocator: %s(kind=%s), builtinEndpointSet = 0x%x",
                DISCOVERY_PREFIX_ARGS(r->guid_prefix), LOCATOR_ARGS(r->meta_multicast_locator),
                LOCATOR_ARGS(r->meta_locator), LOCATOR_ARGS(r->default_multicast_locator),
                LOCATOR_ARGS(r->user_locator), shm ? "connected" : "none", page, r->builtin_endpoint_set);
#undef LOCATOR_ARGS
}

// Take the table's first record with a count for the caller, or null.
template <typename Info>
Info *first_info(pthread_mutex_t &lock, pn_hashmap *table) {
  // A creation that failed to allocate one of its tables is also torn down through here, so a
  // missing table counts as an empty one.
  if (table == nullptr) return nullptr;
  Info *info = nullptr;
  korvo::MutexGuard guard(&lock);
  pn_iterator it;
  pn_map_view *values = table->value_view;
  values->iterator->init(&it, values);
  // An entry whose count can no longer be raised is being deleted elsewhere and is passed over.
  // The result is null when the table is empty or holds nothing but such entries, and that ends
  // the loops in dismantle. The count is taken under the table's lock, before another thread can
  // remove the entry.
  while (info == nullptr && values->iterator->has_next(&it)) {
    auto *candidate = static_cast<Info *>(values->iterator->next(&it));
    info = static_cast<Info *>(EntityRef_acquire(&candidate->ref));
  }
  return info;
}

template <typename Proxy>
void release_held(Proxy *&proxy) {
  // Swapping in null before releasing means that two threads reaching the same field cannot both
  // give back its one count. The field is empty before the proxy can be freed.
  Proxy *held = std::atomic_ref<Proxy *>(proxy).exchange(nullptr);
  if (held != nullptr) EntityRef_release(&held->ref);
}

}  // namespace

void DomainParticipantProxy_participant_guid(const DomainParticipantProxy *record, uint8_t guid[16]) {
  std::memcpy(guid, record->guid_prefix, 12);
  // The entity id is stored most significant byte first, so the GUID ends in 00 00 01 c1 whatever
  // the byte order of the host.
  const uint32_t id = htonl(PARTICIPANT_ENTITY_ID);
  std::memcpy(guid + 12, &id, 4);
}

namespace {

// `deleted` of a record deleted after registration, and of one discarded by
// its failed creation before it (which owns nothing keyed by its GUID).
constexpr uint8_t kDeleted = 1;
// A fresh record holds 0 in `deleted`. Either nonzero value makes a later delete return early and
// stops lease checks, but this one also tells DomainParticipantProxy_free to leave the security
// state for that GUID alone, since it may belong to the registered record.
constexpr uint8_t kDiscarded = 2;

int dismantle(DomainParticipantProxy *record, bool registered);

// Undoes a creation that failed before the record entered the participant's
// table. The table, the event queue and the security plug-in may hold state
// of another record of the same GUID prefix (a concurrent creation that won):
// that stays.
void discard_unregistered(DomainParticipantProxy *record) {
  // The mark has to be set before the teardown, because the release at the end of dismantle may be
  // the last one and run DomainParticipantProxy_free, which reads it.
  std::atomic_ref<uint8_t>(record->deleted).store(kDiscarded);
  (void)dismantle(record, false);
}

}  // namespace

// ---- Creation -------------------------------------------------------------------------

DomainParticipantProxy *DomainParticipantProxy_create(RtpsParticipant *participant,
                                                      const DomainParticipantProxyAnnouncement *a) {
  if (participant == nullptr || a == nullptr || a->guid_prefix == nullptr) return nullptr;
  // Value initialisation zeroes the fields, and later steps depend on that: locators that were not
  // announced stay zero, and tables, proxies and the pool read as absent if creation stops early.
  auto *record = new (std::nothrow) DomainParticipantProxy{};
  if (record == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_FATAL, "ParticipantProxy out of memory");
    return nullptr;
  }
  // From here on a failure is undone by releasing the count, never by a plain delete. The locks
  // are initialised right after it, before the first step that can fail, because
  // DomainParticipantProxy_free destroys all of them.
  EntityRef_init(&record->ref, record, DomainParticipantProxy_free);
  pthread_rwlock_init(&record->lock, nullptr);
  pthread_rwlock_init(&record->lease_lock, nullptr);
  pthread_mutex_init(&record->locator_mutex, nullptr);
  pthread_mutex_init(&record->writer_infos_lock, nullptr);
  pthread_mutex_init(&record->reader_infos_lock, nullptr);
  // The record keeps its participant alive until DomainParticipantProxy_free gives this count
  // back. When the participant is already being deleted the field stays null, and a plain release
  // is enough because nothing else has been set up.
  record->participant = static_cast<RtpsParticipant *>(EntityRef_acquire(&participant->entity.ref));
  if (record->participant == nullptr) {
    EntityRef_release(&record->ref);
    return nullptr;
  }
  record->product_version = a->product_version;
  std::memcpy(record->vendor_id, a->vendor_id, 2);
  std::memcpy(record->guid_prefix, a->guid_prefix, 12);
  record->locator_generation = 0;
  // The announcement itself counts as the first sign of life, so the lease runs from now and not
  // from time zero, which would make the first check expire the record.
  record->last_reception_time.store(rtps_time());

  auto copy = [](rtps_Locator &field, const rtps_Locator *given) {
    if (given != nullptr) field = *given;
  };
  copy(record->meta_multicast_locator, a->meta_multicast_locator);
  copy(record->meta_locator, a->meta_unicast_locator);
  copy(record->default_multicast_locator, a->default_multicast_locator);
  copy(record->user_locator, a->default_unicast_locator);
  copy(record->shared_memory_locator, a->shared_memory_locator);
  record->loopback_path = rtps_locator_is_loopback(record->user_locator) ? 1 : 0;

  if (a->meta_unicast_locator != nullptr && is_static_locator(record->meta_locator, participant->domain_id))
    record->unisend_required = 1;

  // This has to come before the payload limit is worked out, which depends on whether the remote
  // lives in this process. `local` points into the counted participant, so it may be used just as
  // long as that count is held; DomainParticipantProxy_unlink_local clears the two together.
  record->local_participant = find_local_participant(participant, record->guid_prefix);
  if (record->local_participant != nullptr) record->local = &record->local_participant->rtps;

  if (a->shared_memory_locator != nullptr) connect_inbox(record, participant->domain_id);

  if (participant->static_discovery != nullptr) {
    auto *entry = dds_StaticDiscovery_find_info(a->static_discovery_hash, a->static_discovery_id);
    record->static_participant = entry;
    if (entry != nullptr)
      DISCOVERY_LOG(GLOG_LEVEL_INFO, "ParticipantProxy DomainParticipantProxy's id(%s) is matched to %s",
                    a->static_discovery_id, entry->id);
  }

  record->builtin_endpoint_set = a->builtin_endpoint_set;
  record->lease_duration = a->lease_duration;
  const uint32_t datagram = participant->rtps.datagram_size;
  // A remote in the same process is not bound by the datagram size, hence the maximum. Otherwise
  // the headers are taken off: a datagram size of 1472 leaves 1272, and a size of 200 or less
  // gives 0 instead of wrapping round to a huge limit.
  record->max_payload_size = record->local_participant != nullptr ? UINT32_MAX
                             : datagram > kPayloadHeadroom        ? datagram - kPayloadHeadroom
                                                                  : 0;

  record->datawriter_infos = pn_hashmap_create(PN_TYPE_UINT32, PN_POOL_SYSTEM, kTableCapacity);
  record->datareader_infos = pn_hashmap_create(PN_TYPE_UINT32, PN_POOL_SYSTEM, kTableCapacity);
  // The tables may be null when discard_unregistered runs; first_info then finds nothing to take
  // out. From this point a failure goes through it and not through a bare release, because the
  // record may hold a local participant and endpoint records.
  if (record->datawriter_infos == nullptr || record->datareader_infos == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_FATAL, "ParticipantProxy out of memory");
    discard_unregistered(record);
    return nullptr;
  }

  // The SPDP records exist for every remote participant, whatever it
  // announced; the stateless-message ones when this participant has a
  // stateless-message endpoint (it runs security) that could use them.
  const BuiltinInfoRow kCreationRows[] = {
      {ENTITYID_SPDP_WRITER, ENTITYID_SPDP_READER, BuiltinTopic_names(BUILTIN_TOPIC_PARTICIPANT),
       &BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT, &BUILTIN_PARTICIPANT_READER_QOS_DEFAULT},
      {ENTITYID_STATELESS_MESSAGE_WRITER, ENTITYID_STATELESS_MESSAGE_READER,
       BuiltinTopic_names(BUILTIN_TOPIC_PARTICIPANT_STATELESS_MESSAGE),
       &BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER_QOS_DEFAULT,
       &BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER_QOS_DEFAULT},
  };
  constexpr uint32_t kStatelessBits =
      BUILTIN_ENDPOINT_STATELESS_MESSAGE_WRITER | BUILTIN_ENDPOINT_STATELESS_MESSAGE_READER;
  // A count of 1 selects the SPDP row alone, so that row has to stay first in the table. The
  // choice looks at this participant's endpoints and not at what the remote announced.
  const size_t rows = (participant->builtin_endpoint_set & kStatelessBits) != 0 ? std::size(kCreationRows) : 1;
  for (const BuiltinInfoRow &row : std::span(kCreationRows, rows)) {
    // A failure halfway leaves the records made so far in the tables, where dismantle finds and
    // removes them.
    if (builtin_writer_info(record, row) == nullptr || builtin_reader_info(record, row) == nullptr) {
      discard_unregistered(record);
      return nullptr;
    }
  }

  // A participant that discovers itself needs no answer, so for it a missing SPDP writer is
  // tolerated. For another participant, a missing writer or a failed send makes the whole creation
  // fail.
  const bool self = std::memcmp(record->guid_prefix, participant->rtps.guid_prefix, 12) == 0;
  RtpsWriter *spdp_writer = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PARTICIPANT_WRITER);
  if (!self) {
    // Answer a new participant at once, by unicast, so that it need not
    // wait for the next periodic announcement.
    if (spdp_writer == nullptr || !Spdp_write_created(spdp_writer, record)) {
      DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy Cannot send SPDP unicast");
      discard_unregistered(record);
      return nullptr;
    }
  }
  queue_unicast_announcement(record, spdp_writer);

  // An endpoint bit survives only if both sides have it. A pair is connected when its writer bit
  // or its reader bit is left, and connect_builtin_pair deals with both directions.
  const uint32_t mask = record->builtin_endpoint_set & participant->builtin_endpoint_set;
  const BuiltinPair kSpdp = {BUILTIN_SLOT_PARTICIPANT_WRITER,
                             BUILTIN_SLOT_PARTICIPANT_READER,
                             ENTITYID_SPDP_WRITER,
                             ENTITYID_SPDP_READER,
                             &DomainParticipantProxy::spdp_writer_proxy,
                             &DomainParticipantProxy::spdp_reader_proxy};
  // The record has no fields for these proxies, hence the two nulls. That is also why dismantle
  // has no stateless-message proxy in its release lists.
  const BuiltinPair kStateless = {BUILTIN_SLOT_STATELESS_MESSAGE_WRITER,
                                  BUILTIN_SLOT_STATELESS_MESSAGE_READER,
                                  ENTITYID_STATELESS_MESSAGE_WRITER,
                                  ENTITYID_STATELESS_MESSAGE_READER,
                                  nullptr,
                                  nullptr};
  // A pair with no common bit counts as success, so a remote without these endpoints still gets a
  // record. If SPDP fails to connect, the stateless pair is not tried and the creation is undone.
  const bool connected =
      ((mask & (BUILTIN_ENDPOINT_PARTICIPANT_WRITER | BUILTIN_ENDPOINT_PARTICIPANT_READER)) == 0 ||
       connect_builtin_pair(record, kSpdp, false)) &&
      ((mask & (BUILTIN_ENDPOINT_STATELESS_MESSAGE_WRITER | BUILTIN_ENDPOINT_STATELESS_MESSAGE_READER)) == 0 ||
       connect_builtin_pair(record, kStateless, false));
  if (!connected) {
    discard_unregistered(record);
    return nullptr;
  }

  // Registration comes last, so a record found through the participant's table already has its
  // endpoint records and its SPDP connections. It can also be refused, for instance when a
  // concurrent creation for the same prefix got there first.
  if (!DomainParticipant_add_participant_proxy(participant, record)) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy Cannot add DomainParticipantProxy to DomainParticipant");
    discard_unregistered(record);
    return nullptr;
  }
  log_created(record);
  return record;
}

// ---- Deletion and the last release ---------------------------------------------------

int DomainParticipantProxy_delete(DomainParticipantProxy *record) {
  // Null and a repeated deletion both return 0, the same as when the table no longer held the
  // record; 1 means that this call took it out.
  if (record == nullptr) return 0;
  // Lease expiry, a disposal and the participant's deletion may all reach
  // one record; only the first gives back the creator's count.
  if (std::atomic_ref<uint8_t>(record->deleted).exchange(kDeleted) != 0) return 0;
  return dismantle(record, true);
}

namespace {

// Everything deletion does past its once-only guard; `registered` says
// whether the record is the one the participant's table holds.
int dismantle(DomainParticipantProxy *record, bool registered) {
  // The participant is read once, up front. The record's own count on it keeps it valid until the
  // final release below.
  RtpsParticipant *p = record->participant;
  const auto word = uint64_t(reinterpret_cast<uintptr_t>(record));
  // Events are cancelled first, so that no queued announcement or lease check starts on a record
  // being taken apart. The selectors 1 and 2 say which word of the event holds the record: the
  // first in a lease check, the second in an announcement. Both match by address, so they cannot
  // hit another record with the same prefix.
  if (p->event_engine != nullptr) {
    (void)korvo_event_cancel(p->event_engine, PARTICIPANT_EVENT_ANNOUNCE, uintptr_t{2}, word);
    (void)korvo_event_cancel(p->event_engine, PARTICIPANT_EVENT_LEASE_CHECK, uintptr_t{1}, word);
    // These timeouts are matched by GUID and not by address, so an unregistered record must not
    // cancel them: they could belong to the registered record of the same participant.
    if (registered && p->rtps.security_handle != nullptr) {
      uint8_t guid[16];
      DomainParticipantProxy_participant_guid(record, guid);
      (void)korvo_event_cancel(p->event_engine, PARTICIPANT_EVENT_STATELESS_MESSAGE_TIMEOUT,
                               select_guid_event_cancel_selector, uint64_t(reinterpret_cast<uintptr_t>(guid)));
    }
  }
  const int removed = registered && DomainParticipant_remove_participant_proxy(p, record->guid_prefix) ? 1 : 0;
  // The application's built-in topics see the participant and its endpoints
  // leave, however it left; a record that never entered the table was
  // never shown there.
  const auto depart = [&](DiscoveredEntity kind, uint32_t entity_id) {
    if (registered) BuiltinTopic_depart(p, kind, record->guid_prefix, entity_id);
  };
  depart(DiscoveredEntity::kParticipant, BUILTIN_TOPIC_PARTICIPANT_ENTITY_ID);

  // Each turn takes the entry out of the table, which is what makes the loop end. The upcall comes
  // before the removal, while the endpoint record is still complete; its null argument stands for
  // the new state, meaning that the endpoint is gone. Built-in endpoints are removed without
  // telling the application.
  while (DataWriterInfo *info = first_info<DataWriterInfo>(record->writer_infos_lock, record->datawriter_infos)) {
    if (!Entity_is_builtin(info->entity_id)) {
      (void)p->upcalls->remote_publication_changed(p, info, nullptr);
      depart(DiscoveredEntity::kPublication, info->entity_id);
    }
    (void)DomainParticipantProxy_remove_datawriter_info(record, info->entity_id);
    (void)DataWriterInfo_delete(info);
  }
  while (DataReaderInfo *info = first_info<DataReaderInfo>(record->reader_infos_lock, record->datareader_infos)) {
    if (!Entity_is_builtin(info->entity_id)) {
      (void)p->upcalls->remote_subscription_changed(p, info, nullptr);
      depart(DiscoveredEntity::kSubscription, info->entity_id);
    }
    (void)DomainParticipantProxy_remove_datareader_info(record, info->entity_id);
    (void)DataReaderInfo_delete(info);
  }
  for (DataWriterProxy *DomainParticipantProxy::*field :
       {&DomainParticipantProxy::message_writer_proxy, &DomainParticipantProxy::spdp_writer_proxy,
        &DomainParticipantProxy::publications_writer_proxy, &DomainParticipantProxy::subscriptions_writer_proxy})
    release_held(record->*field);
  for (DataReaderProxy *DomainParticipantProxy::*field :
       {&DomainParticipantProxy::message_reader_proxy, &DomainParticipantProxy::spdp_reader_proxy,
        &DomainParticipantProxy::publications_reader_proxy, &DomainParticipantProxy::subscriptions_reader_proxy})
    release_held(record->*field);

  // The in-process link goes before the creator's count does, because DomainParticipantProxy_free
  // does not release `local_participant` itself.
  DomainParticipantProxy_unlink_local(record);
  // This may free the record, so nothing after it may touch the record; the result was saved in a
  // local for that reason.
  EntityRef_release(&record->ref);
  return removed;
}

}  // namespace

void DomainParticipantProxy_unlink_local(DomainParticipantProxy *record) {
  if (record == nullptr) return;
  // The exchange lets one caller win, so the local participant's count is given back once however
  // many threads unlink the record.
  RtpsParticipant *local = std::atomic_ref<RtpsParticipant *>(record->local_participant).exchange(nullptr);
  if (local == nullptr) return;
  {
    // An in-process delivery in progress still hands records to it.
    korvo::WriteGuard guard(&record->lock);
    // Taking the write lock waits for deliveries that hold the read lock. Once the pointer is null
    // no new one can pick it up, and only then is the count dropped that kept its target alive.
    std::atomic_ref<RTPSParticipantIO *>(record->local).store(nullptr);
  }
  EntityRef_release(&local->entity.ref);
}

void DomainParticipantProxy_free(void *object) {
  auto *record = static_cast<DomainParticipantProxy *>(object);
  if (record == nullptr) return;
  // This runs when the last count goes, so no other thread should hold the record and the tables
  // are destroyed without their locks.
  pn_hashmap_destroy(record->datawriter_infos);
  pn_hashmap_destroy(record->datareader_infos);
  if (record->pool.base != nullptr) pktpool_disconnect(&record->pool);
  if (record->participant != nullptr) {
    // A null participant means that creation stopped before it got a count, so there is no
    // security state to forget. The participant is released near the end because the steps here
    // still work with a record that refers to it.
    if (std::atomic_ref<uint8_t>(record->deleted).load() != kDiscarded) DomainParticipantProxy_security_forget(record);
    DISCOVERY_LOG(GLOG_LEVEL_INFO,
                  "ParticipantProxy DomainParticipantProxy is deleted: guidPrefix:" DISCOVERY_PREFIX_FORMAT,
                  DISCOVERY_PREFIX_ARGS(record->guid_prefix));
  }
  pthread_rwlock_destroy(&record->lease_lock);
  pthread_rwlock_destroy(&record->lock);
  pthread_mutex_destroy(&record->locator_mutex);
  pthread_mutex_destroy(&record->writer_infos_lock);
  pthread_mutex_destroy(&record->reader_infos_lock);
  if (record->participant != nullptr) EntityRef_release(&record->participant->entity.ref);
  delete record;
}

// ---- Lease ----------------------------------------------------------------------------

uint64_t DomainParticipantProxy_lease_remaining(uint64_t lease, uint64_t last_reception, uint64_t now) {
  // A reception stored by another thread after `now` was read counts as now.
  const uint64_t elapsed = now > last_reception ? now - last_reception : 0;
  // With a lease of 10 and a last reception at 100, a check at 104 returns 6, one at 110 returns
  // 0, and one at 111 returns LEASE_EXPIRED. Silence exactly as long as the lease is therefore not
  // yet expiry.
  if (elapsed > lease) return LEASE_EXPIRED;
  return lease - elapsed;
}

// Returns false when no check is needed or none could be queued; a lease of UINT64_MAX never ends
// and gets none. The event holds a count on the record and one on the participant, and the record
// has to be the first word because cancellation looks for it there.
bool DomainParticipantProxy_schedule_lease_check(DomainParticipantProxy *record, uint64_t delay) {
  if (record == nullptr || record->lease_duration == UINT64_MAX) return false;
  RtpsParticipant *p = record->participant;
  if (EntityRef_acquire(&record->ref) == nullptr) return false;
  if (EntityRef_acquire(&p->entity.ref) == nullptr) {
    EntityRef_release(&record->ref);
    return false;
  }
  const auto word = uint64_t(reinterpret_cast<uintptr_t>(record));
  if (!korvo_event_add2(p->event_engine, PARTICIPANT_EVENT_LEASE_CHECK, delay, word,
                        uint64_t(reinterpret_cast<uintptr_t>(p)), DomainParticipant_cancel_event))
    return false;
  // A deletion that ran while this check was being queued (from the check
  // that ran before it) cancelled nothing: take it back here.
  if (std::atomic_ref<uint8_t>(record->deleted).load() != 0)
    (void)korvo_event_cancel(p->event_engine, PARTICIPANT_EVENT_LEASE_CHECK, uintptr_t{1}, word);
  return true;
}

// Runs when a lease check falls due. Receptions do not move the queued event: it wakes, works out
// what is left since the last reception and queues itself again for just that long. With a lease
// of 10 and a message heard 4 ago, the next check comes after 6.
void DomainParticipantProxy_on_liveliness(DomainParticipantProxy *record, RtpsParticipant *participant) {
  if (record == nullptr || participant == nullptr || std::atomic_ref<uint8_t>(record->deleted).load() != 0) return;
  // The lease and the reception time are read as a pair under the lock, so a new lease is not
  // combined with an old time. The lock is dropped before anything is queued, reported or deleted,
  // since deletion may free the record that contains it.
  korvo::ReadGuard guard(&record->lease_lock);
  const uint64_t last = record->last_reception_time.load(std::memory_order_relaxed);
  const uint64_t lease = record->lease_duration;
  guard.unlock();
  const uint64_t remaining = DomainParticipantProxy_lease_remaining(lease, last, rtps_time());
  if (remaining != LEASE_EXPIRED) {
    (void)DomainParticipantProxy_schedule_lease_check(record, remaining);
    return;
  }
  DISCOVERY_LOG(GLOG_LEVEL_INFO, "ParticipantProxy Liveliness expired DomainParticipantProxy: " DISCOVERY_PREFIX_FORMAT,
                DISCOVERY_PREFIX_ARGS(record->guid_prefix));
  (void)participant->upcalls->remote_participant_changed(participant, record, nullptr);
  (void)DomainParticipantProxy_delete(record);
}

// ---- Table iterators ------------------------------------------------------------------

namespace {

struct FilteredIterator {
  // Has to stay the first member: callers hold a pointer to `head`, and the iterator functions
  // cast it back to the whole structure.
  InfoIterator head;
  pthread_mutex_t *lock;  // held for the iterator's life
  pn_map_view *values;
  pn_iterator position;
  bool by_topic;
  bool by_type;
  char topic_name[ENDPOINT_TEXT_MAX];
  char type_name[ENDPOINT_TEXT_MAX];
  // Set by a has_next that returned true and handed out by next without raising a count. The
  // pointer is protected by the table lock that the walk holds, so a caller that needs it for
  // longer has to take its own count.
  void *current;
};

bool empty_has_next(InfoIterator *) {
  return false;
}
void *empty_next(InfoIterator *) {
  return nullptr;
}
// Handed out when no iterator can be allocated: a walk finds nothing.
InfoIterator EMPTY_INFO_ITERATOR = {empty_has_next, empty_next};

template <typename Info>
bool passes(const FilteredIterator *it, Info *info) {
  // The names are compared under the endpoint record's lock while the table's lock is already
  // held, so code that takes both has to take the table's first. A filter that was not given
  // matches everything.
  return EndpointInfo_with_lock(info, [it, info] {
    return (!it->by_topic || std::strncmp(info->topic_name, it->topic_name, ENDPOINT_TEXT_MAX) == 0) &&
           (!it->by_type || std::strncmp(info->type_name, it->type_name, ENDPOINT_TEXT_MAX) == 0);
  });
}

template <typename Info>
bool filtered_has_next(InfoIterator *self) {
  auto *it = reinterpret_cast<FilteredIterator *>(self);
  // This call moves the position, not next: calling has_next twice in a row skips an entry. After
  // it returns false the iterator has been deleted and must not be used again, and a walk has to
  // be carried on to that point for the table to be unlocked.
  while (it->values->iterator->has_next(&it->position)) {
    auto *info = static_cast<Info *>(it->values->iterator->next(&it->position));
    if (passes(it, info)) {
      it->current = info;
      return true;
    }
  }
  // Manual: taken by lookup for the whole walk.
  pthread_mutex_unlock(it->lock);
  delete it;
  return false;
}

void *filtered_next(InfoIterator *self) {
  return reinterpret_cast<FilteredIterator *>(self)->current;
}

// Starts a walk that keeps the table locked until it ends, so the body of the walk must not call
// anything that takes the same lock. The allocation comes before the locking, and the empty
// iterator is therefore returned with nothing held.
InfoIterator *lookup(pthread_mutex_t &lock, pn_hashmap *table, const char *topic_name, const char *type_name,
                     bool (*has_next)(InfoIterator *), void *(*next)(InfoIterator *), const char *out_of_memory) {
  auto *it = table != nullptr ? new (std::nothrow) FilteredIterator{} : nullptr;
  if (it == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_FATAL, "%s", out_of_memory);
    return &EMPTY_INFO_ITERATOR;
  }
  it->head = {has_next, next};
  it->lock = &lock;
  it->values = table->value_view;
  it->by_topic = topic_name != nullptr;
  it->by_type = type_name != nullptr;
  // Names are copied, so the caller's strings need not outlive this call. One longer than the
  // buffer is cut to ENDPOINT_TEXT_MAX - 1 characters.
  if (topic_name != nullptr) std::snprintf(it->topic_name, sizeof it->topic_name, "%s", topic_name);
  if (type_name != nullptr) std::snprintf(it->type_name, sizeof it->type_name, "%s", type_name);
  // Manual: the walk holds it until the has_next that ends it lets go.
  pthread_mutex_lock(&lock);
  it->values->iterator->init(&it->position, it->values);
  return &it->head;
}

}  // namespace

bool datawriter_info_iterator_has_next(InfoIterator *self) {
  // The shared empty iterator is a bare InfoIterator with no lock or position behind it, so it
  // must not reach the cast in filtered_has_next.
  return self->has_next == empty_has_next ? false : filtered_has_next<DataWriterInfo>(self);
}
void *datawriter_info_iterator_next(InfoIterator *self) {
  // Valid only after has_next has returned true; there is no check for the empty iterator here.
  return filtered_next(self);
}
bool datareader_info_iterator_has_next(InfoIterator *self) {
  return self->has_next == empty_has_next ? false : filtered_has_next<DataReaderInfo>(self);
}
void *datareader_info_iterator_next(InfoIterator *self) {
  return filtered_next(self);
}

InfoIterator *DomainParticipantProxy_lookup_datawriter_infos(DomainParticipantProxy *record, const char *topic_name,
                                                             const char *type_name) {
  if (record == nullptr) return &EMPTY_INFO_ITERATOR;
  return lookup(record->writer_infos_lock, record->datawriter_infos, topic_name, type_name,
                datawriter_info_iterator_has_next, datawriter_info_iterator_next,
                "ParticipantProxy out of memory: Cannot create datawriter_info iterator");
}

InfoIterator *DomainParticipantProxy_lookup_datareader_infos(DomainParticipantProxy *record, const char *topic_name,
                                                             const char *type_name) {
  if (record == nullptr) return &EMPTY_INFO_ITERATOR;
  return lookup(record->reader_infos_lock, record->datareader_infos, topic_name, type_name,
                datareader_info_iterator_has_next, datareader_info_iterator_next,
                "ParticipantProxy out of memory: Cannot create datareader_info iterator");
}

// ---- Dump -----------------------------------------------------------------------------

korvo::json::Value DomainParticipantProxy_dump(DomainParticipantProxy *record) {
  using korvo::json::Value;
  Value o = Value::object();
  if (record == nullptr) return o;
  auto hex = [](const uint8_t *bytes, size_t n) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
      text += pair;
    }
    return text;
  };
  o["TYPE"] = "DomainParticipantProxy";
  o["vendorId"] = hex(record->vendor_id, 2);
  o["guidPrefix"] = hex(record->guid_prefix, 12);
  // The stored length is capped at the size of the array, so a larger value cannot make the dump
  // read past it.
  const size_t user_data = record->user_data_length < PARTICIPANT_PROXY_USER_DATA_MAX ? record->user_data_length
                                                                                      : PARTICIPANT_PROXY_USER_DATA_MAX;
  o["user_data"] = hex(record->user_data, user_data);
  o["unisend_required"] = std::atomic_ref<uint8_t>(record->unisend_required).load() != 0;
  const struct {
    const char *name;
    rtps_Locator DomainParticipantProxy::*field;
  } locators[] = {{"defaultUnicastLocator", &DomainParticipantProxy::user_locator},
                  {"defaultMulticastLocator", &DomainParticipantProxy::default_multicast_locator},
                  {"metatrafficUnicastLocator", &DomainParticipantProxy::meta_locator},
                  {"metatrafficMulticastLocator", &DomainParticipantProxy::meta_multicast_locator}};
  for (const auto &l : locators) {
    // Kind, address and port come from one copy, so a locator that is updated during the dump is
    // not shown half old and half new.
    const rtps_Locator locator = rtps_locator_snapshot(record, l.field);
    char address[16];
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", locator.address[12], locator.address[13], locator.address[14],
                  locator.address[15]);
    o[std::string(l.name) + ".kind"] = locator.kind;
    o[std::string(l.name) + ".address"] = address;
    o[std::string(l.name) + ".port"] = locator.port;
  }
  o["builtinEndpointSet"] = record->builtin_endpoint_set;
  // The table stays locked for the whole walk, including the dump of each entry, so the entries
  // need no counts. The dump functions it is given must not take the same lock. A missing table
  // gives an empty array.
  auto dump_table = [&](pthread_mutex_t &lock, pn_hashmap *table, auto dump_one) {
    Value list = Value::array();
    if (table == nullptr) return list;
    korvo::MutexGuard guard(&lock);
    pn_iterator it;
    pn_map_view *values = table->value_view;
    values->iterator->init(&it, values);
    while (values->iterator->has_next(&it)) list.push_back(dump_one(values->iterator->next(&it)));
    return list;
  };
  o["datawriter_infos"] = dump_table(record->writer_infos_lock, record->datawriter_infos, [](void *info) {
    return DataWriterInfo_dump(static_cast<DataWriterInfo *>(info));
  });
  o["datareader_infos"] = dump_table(record->reader_infos_lock, record->datareader_infos, [](void *info) {
    return DataReaderInfo_dump(static_cast<DataReaderInfo *>(info));
  });
  return o;
}
