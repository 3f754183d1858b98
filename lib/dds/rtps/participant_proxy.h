// The record of a remote participant as the transports see it: its GUID
// prefix and, when it lives on this host and its shared-memory inbox could be
// reached, the sender-side handle on that inbox.
//
// Ownership and threading: discovery owns the record and connects or
// disconnects the pool while holding `lock` for writing; deliveries read it
// under `lock` for reading (or while holding a reference that keeps it alive).
#pragma once

#include <pthread.h>

#include "data.h"
#include "pktpool.h"

struct DomainParticipantProxy {
  pthread_rwlock_t lock;
  rtps_GuidPrefix guid_prefix;  // constant after create
  // Connected (base not null) when the remote participant's inbox
  // "/korvodds_%d_%s" was reachable; guarded by `lock`.
  pktpool pool;
};

inline bool DomainParticipantProxy_has_shm(const DomainParticipantProxy *proxy) {
  return proxy != nullptr && proxy->pool.base != nullptr;
}
