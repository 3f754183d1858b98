// The transport endpoint of a participant (RTPSEngine): a UDP socket with its
// "io-%u" receive thread, or the participant's shared-memory inbox with its
// "shm" thread; plus what the receive threads read of their participant.
//
// Ownership and threading: the I/O set owns its engines; each engine owns its
// one receive thread, which alone reads the socket or the inbox and alone
// updates the receive counters. The socket is shared through SocketRef counts
// with senders in any thread. `thread` and `channel.socket` may be changed by
// the owner while the receive thread runs: `thread` is read and written
// atomically, `channel.socket` only under `channel_lock`.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <korvodds/arch.h>

#include "data.h"
#include "pktpool.h"
#include "ref.h"
#include "rtps_parse.h"

struct RTPSEngine;

// The receive callback: takes over the records (each holding one count).
typedef void (*RTPSEngineCallback)(Data **records, size_t count, void *participant);
// Most records one datagram or one shared-memory slot turns into.
inline constexpr size_t RTPS_ENGINE_MAX_RECORDS = RTPS_MAX_RECORDS_PER_MESSAGE;

// Socket kinds of RTPSEngine_UDP_open and RTPSEngine_Channel_open_udp.
enum : int32_t { RTPS_SOCKET_UNICAST = 0, RTPS_SOCKET_MULTICAST = 1, RTPS_SOCKET_BROADCAST = 2 };

// What a participant's receive threads read of it: the enabled flag and the
// mutex and monotonic condition variable the participant signals when it
// turns the flag on. The participant embeds one and hands it to its engines.
struct RTPSEnableGate {
  uint8_t enabled;  // written under `mutex`, read atomically
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on the monotonic clock
};

// Initialise a gate (not enabled). False when the mutex or condition fails.
bool RTPSEnableGate_init(RTPSEnableGate *gate);
void RTPSEnableGate_destroy(RTPSEnableGate *gate);
// Set the flag and wake every waiting receive thread; true when it was set
// already.
bool RTPSEnableGate_enable(RTPSEnableGate *gate);
// Clear the flag (under the mutex, so that no receive thread is between its
// check and its wait).
void RTPSEnableGate_disable(RTPSEnableGate *gate);

struct RTPSEngineThreadArg {
  RTPSEngine *engine;
  arch_thread *thread;
};

struct RTPSEngineChannel {
  SocketRef *socket;  // guarded by the engine's channel_lock
  char address[46];   // interface address (unicast), group or broadcast address
  uint16_t port;
  // The receive buffer the kernel granted the socket, as it reports it
  // (twice what was asked, less where the system caps it); 0 before a
  // socket. Atomic: a swap rewrites it while writers pace by it.
  int32_t receive_buffer;
};

struct RTPSEngine {
  void *participant;  // passed to the filter and the callback; constant after open
  RTPSEngineThreadArg thread_arg;
  arch_thread *thread;  // atomic; null once stopped with join
  union {
    RTPSEngineChannel channel;  // UDP engines and bare channels
    pktpool pool;               // the shared-memory engine: the owner's inbox
  };
  uint64_t recv_packets;  // written by the receive thread only (atomically)
  uint64_t recv_bytes;
  RTPSEngineCallback callback;
  rtps_MessageFilter message_filter;
  void (*stop)(RTPSEngine *engine, bool join);
  void (*close)(RTPSEngine *engine);
  bool (*is_running)(RTPSEngine *engine);
  // The participant's gate, set by the owner before the engine opens; null:
  // receive from the start.
  RTPSEnableGate *gate;
  uint8_t channel_lock;  // spin lock over channel.socket
};

// ---- Shared by the receive threads of both kinds ------------------------------

// Create and start the engine's thread running `body` with &engine->thread_arg.
// False (nothing left behind) when the record cannot be made or started;
// `failure` receives the text of the reason.
bool RTPSEngine_start_thread(RTPSEngine *engine, void *(*body)(void *), const char **failure);
// Block while the thread should run and the participant is not enabled, in
// waits of at most 15 ms. True when the thread should go on.
bool RTPSEngine_wait_enabled(RTPSEngineThreadArg *arg);
// Clear the thread's running flag; with `join`, also take the thread out of
// the engine, join it and free its record.
void RTPSEngine_stop_thread(RTPSEngine *engine, bool join);
// Add one received packet of `bytes` to the counters.
void RTPSEngine_count_received(RTPSEngine *engine, uint64_t bytes);
// The engine's current socket with one more count (null when it has none).
SocketRef *RTPSEngine_acquire_socket(RTPSEngine *engine);
// Put `socket` (its count handed over) in the engine's channel and answer the
// one it held (its count handed to the caller). The old socket's receive side
// is shut down, which wakes the receive thread polling it at once so that it
// moves to the new one; sends through the old socket still work.
SocketRef *RTPSEngine_swap_socket(RTPSEngine *engine, SocketRef *socket);
