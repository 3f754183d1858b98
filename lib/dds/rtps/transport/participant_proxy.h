// The record of one remote participant: what it announced (vendor, locators,
// lease, built-in endpoint set, user data, product version, monitoring
// flags), how it is reached (in process, through its shared-memory inbox or
// over UDP; unicast only or multicast too; the largest unfragmented payload),
// the tables of its discovered writers and readers, and the proxies that
// connect the local built-in endpoints to its built-in endpoints.
//
// Ownership and threading:
// - Discovery creates and deletes the record. `ref` counts it: the creator
//   holds one count, the participant's table one, every lookup, queued event
//   and discovery record of one of its endpoints one more; the last release
//   runs the destructor discovery gave it.
// - `lock` guards `pool` and `local`: discovery connects or disconnects the
//   inbox, and lets go of the in-process participant, while holding it for
//   writing; deliveries read them for reading (or while holding a count that
//   keeps the record alive), an in-process delivery for its whole hand-over.
// - The four locators are rewritten under `locator_mutex` by a holder that
//   first raises `locator_generation` (atomically). Senders copy one through
//   rtps_locator_snapshot (under the mutex) and keep what they derived from
//   it while the generation stays the same.
// - `lease_lock` guards `last_source_time` and the lease bookkeeping of
//   announcements; the message handlers of matched endpoints store
//   `last_reception_time` alone, as one atomic store.
// - `writer_infos_lock` and `reader_infos_lock` guard their tables, which
//   hold one count per discovery record.
// - Fields not named above are constant once the record is registered, or
//   single bytes read and written atomically (`ignored`, `same_host`, `loopback_path`,
//   `unisend_required`).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "data.h"
#include "pktpool.h"
#include "pthread_guard.h"
#include "ref.h"
#include "rtps_param_values.h"

struct RTPSParticipantIO;
struct RtpsParticipant;
struct pn_hashmap;
struct DataWriterProxy;
struct DataReaderProxy;

// The shared-memory locator kind; bytes 0 to 7 of its address carry the
// size of the announcing participant's inbox (host order).
inline constexpr int32_t RTPS_LOCATOR_KIND_SHMEM = 16;
// A locator field that holds no locator.
inline constexpr int32_t RTPS_LOCATOR_KIND_INVALID = -1;

inline constexpr size_t PARTICIPANT_PROXY_USER_DATA_MAX = 256;

struct DomainParticipantProxy {
  pthread_rwlock_t lock;
  rtps_GuidPrefix guid_prefix;  // constant after create; key of the participant's table
  // Connected (base not null) when the remote participant's inbox
  // "/korvodds_%d_%s" was reachable; guarded by `lock`.
  pktpool pool;
  // Default (user traffic) and metatraffic unicast locators; guarded by
  // `locator_mutex`, whose holder raises `locator_generation` first.
  rtps_Locator user_locator;
  rtps_Locator meta_locator;
  int32_t locator_generation;
  pthread_mutex_t locator_mutex;
  // The participant itself when it lives in this process (in-process
  // deliveries go to its receive callback); set at create, cleared under
  // `lock` when the record is removed.
  RTPSParticipantIO *local;
  // Set once the application ignores this participant; atomic.
  uint8_t ignored;

  pthread_rwlock_t lease_lock;
  RtpsParticipant *participant;        // the owning local participant, counted
  RtpsParticipant *local_participant;  // this remote itself when in process, counted, or null
  uint8_t vendor_id[2];
  uint8_t user_data[PARTICIPANT_PROXY_USER_DATA_MAX];  // first bytes of the announced USER_DATA
  uint32_t user_data_length;                           // the announced length
  uint8_t unisend_required;                            // send to it individually, never only by multicast
  uint8_t same_host;                                   // it runs on this host
  // Its user-data unicast locator is a loopback address, so user datagrams
  // to it may be as large as UDP allows; rewritten with the locators, atomic.
  uint8_t loopback_path;
  rtps_Locator default_multicast_locator;
  rtps_Locator meta_multicast_locator;
  rtps_Locator shared_memory_locator;
  uint32_t builtin_endpoint_set;
  uint16_t product_version;
  uint32_t monitoring_flags;
  uint32_t max_payload_size;  // largest payload of one DATA to it; above it writers fragment
  uint64_t last_source_time;  // ns; guarded by lease_lock
  // Reception time (RTPS clock, ns) of the last message heard from it: the
  // lease runs from here.
  std::atomic<uint64_t> last_reception_time;
  uint64_t lease_duration;  // ns; UINT64_MAX = infinite
  pthread_mutex_t writer_infos_lock;
  pn_hashmap *datawriter_infos;  // entity id -> DataWriterInfo *, one count each
  pthread_mutex_t reader_infos_lock;
  pn_hashmap *datareader_infos;  // entity id -> DataReaderInfo *, one count each
  void *static_participant;      // the configured participant it was matched to, or null
  // The local built-in readers' proxies of its built-in writers, and the
  // local built-in writers' proxies of its built-in readers.
  DataWriterProxy *message_writer_proxy;
  DataWriterProxy *spdp_writer_proxy;
  DataWriterProxy *publications_writer_proxy;
  DataWriterProxy *subscriptions_writer_proxy;
  DataReaderProxy *message_reader_proxy;
  DataReaderProxy *spdp_reader_proxy;
  DataReaderProxy *publications_reader_proxy;
  DataReaderProxy *subscriptions_reader_proxy;
  uint8_t deleted;  // set once by the first deletion (lease expiry and disposal may race); atomic
  // Set once its first secure announcement went to the secure built-in
  // participant topic (later ones only refresh the lease); atomic.
  uint8_t secure_topic_told;
  EntityRef ref;
};

// Whether a locator names this host's loopback (127.0.0.0/8, ::1, or an
// IPv4 loopback address mapped into IPv6).
inline bool rtps_locator_is_loopback(const rtps_Locator &l) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr uint8_t kIp6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (l.kind == RTPS_LOCATOR_KIND_UDPv4) return l.address[12] == 127;
  if (l.kind != RTPS_LOCATOR_KIND_UDPv6) return false;
  if (__builtin_memcmp(l.address, kIp6Loopback, 16) == 0) return true;
  return __builtin_memcmp(l.address, kMapped, 12) == 0 && l.address[12] == 127;
}

// Whether user datagrams to the participant go over loopback.
inline bool DomainParticipantProxy_loopback_path(const DomainParticipantProxy *proxy) {
  return proxy != nullptr && std::atomic_ref<const uint8_t>(proxy->loopback_path).load(std::memory_order_relaxed) != 0;
}

inline bool DomainParticipantProxy_has_shm(const DomainParticipantProxy *proxy) {
  return proxy != nullptr && proxy->pool.base != nullptr;
}

// Whether the remote participant lives in this process (read as an atomic:
// the record's removal clears `local` while writers deliver).
inline bool DomainParticipantProxy_is_local(const DomainParticipantProxy *proxy) {
  return proxy != nullptr &&
         std::atomic_ref<RTPSParticipantIO *>(const_cast<DomainParticipantProxy *>(proxy)->local).load() != nullptr;
}

// Note traffic from the remote participant at `reception_time` (one atomic
// store, no lock): its lease runs from the last such note. Null is ignored.
inline void DomainParticipantProxy_touch(DomainParticipantProxy *proxy, uint64_t reception_time) {
  if (proxy != nullptr) proxy->last_reception_time.store(reception_time, std::memory_order_relaxed);
}

// A consistent copy of one of the record's locators. Taken under the
// locator mutex: an uncontended lock costs less than a send, and a copy read
// without it could be torn while discovery rewrites the locator.
inline rtps_Locator rtps_locator_snapshot(DomainParticipantProxy *proxy,
                                          const rtps_Locator DomainParticipantProxy::*field) {
  korvo::MutexGuard guard(&proxy->locator_mutex);
  const rtps_Locator copy = proxy->*field;
  return copy;
}
