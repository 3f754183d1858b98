// The record of a remote participant as the transports see it: its GUID
// prefix and, when it lives on this host and its shared-memory inbox could be
// reached, the sender-side handle on that inbox; its unicast locators, and
// the local participant when it lives in this process.
//
// Ownership and threading: discovery owns the record and connects or
// disconnects the pool while holding `lock` for writing; deliveries read it
// under `lock` for reading (or while holding a reference that keeps it alive).
#pragma once

#include <pthread.h>

#include "data.h"
#include "pktpool.h"

struct RTPSParticipantIO;

// A locator as discovery announces it: kind 1 UDPv4 (address in the last four
// bytes), kind 2 UDPv6.
struct RTPSLocator {
  int32_t kind;
  uint32_t port;
  uint8_t address[16];
};
enum : int32_t { RTPS_LOCATOR_KIND_UDPV4 = 1, RTPS_LOCATOR_KIND_UDPV6 = 2 };

struct DomainParticipantProxy {
  pthread_rwlock_t lock;
  rtps_GuidPrefix guid_prefix;  // constant after create
  // Connected (base not null) when the remote participant's inbox
  // "/korvodds_%d_%s" was reachable; guarded by `lock`.
  pktpool pool;
  // Unicast locators; guarded by `locator_mutex`, whose holder raises
  // `locator_generation` (atomically) around each change.
  RTPSLocator user_locator;
  RTPSLocator meta_locator;
  int32_t locator_generation;
  pthread_mutex_t locator_mutex;
  // The participant itself when it lives in this process (in-process
  // deliveries go to its receive callback); constant after create.
  RTPSParticipantIO *local;
  // Set once the application ignores this participant; atomic.
  uint8_t ignored;
};

inline bool DomainParticipantProxy_has_shm(const DomainParticipantProxy *proxy) {
  return proxy != nullptr && proxy->pool.base != nullptr;
}
