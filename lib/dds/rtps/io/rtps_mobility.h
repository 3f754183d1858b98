// The network-change watcher: one thread per process listens on a netlink
// route socket for IPv4 and IPv6 address changes and, after each, rebinds every
// registered participant whose interface address changed or disappeared to
// its new address (same ports), tells the application and announces the
// participant again.
//
// Ownership and threading: the participant factory owns the watcher; its one
// thread runs every rebinding pass. `lock` guards the participant list and is
// held for a whole pass, so participants join or leave between passes. The
// pass swaps a participant's sockets through its I/O set (which takes the
// set's own lock) and calls the participant's hooks on the watcher's thread.
// Sockets a pass replaced stay open through extra SocketRef counts in the
// thread's garbage list until the network has been quiet for a second.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include <korvodds/arch.h>

#include "rtps_io.h"

// What the watcher needs of a participant; filled by the participant.
struct MobilityParticipant {
  RTPSParticipantIO *io;  // its interface record and I/O set
  uint8_t broadcast;      // broadcast was on when the participant was created
  // The participant's network-changed operation (empty texts: the interface
  // is gone and no other was taken).
  bool (*network_changed)(MobilityParticipant *participant, const char *name, const char *address);
  // A fresh SPDP announcement, or null; and writing it (0 on success; the
  // record is taken over).
  Data *(*create_spdp_data)(MobilityParticipant *participant);
  int (*write_spdp_data)(MobilityParticipant *participant, Data *record);
  void *context;
};

struct mobility {
  arch_thread *thread;
  std::vector<MobilityParticipant *> *participants;  // guarded by lock
  pthread_mutex_t lock;
  int32_t netlink_socket;  // -1 when none
  // Wait at most `timeout_ms` for a change: 0 a change message was read, 1
  // quiet (or nothing readable), 2 the wait failed.
  int32_t (*wait)(mobility *watcher, int32_t timeout_ms);
};

mobility *mobility_create();
void mobility_start(mobility *watcher);
void mobility_stop(mobility *watcher);
void mobility_destroy(mobility *watcher);
bool mobility_add_participant(mobility *watcher, MobilityParticipant *participant);
bool mobility_remove_participant(mobility *watcher, MobilityParticipant *participant);
int32_t wait_for_network_changes(mobility *watcher, int32_t timeout_ms);
void *mobility_run(void *watcher);
// One rebinding pass; references to replaced sockets go to `garbage`.
void try_update_network(mobility *watcher, std::vector<SocketRef *> *garbage);
