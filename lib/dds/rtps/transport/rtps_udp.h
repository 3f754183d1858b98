// The UDP transport engine: one bound UDP socket of a participant with the
// "io-%u" thread that receives on it, parses each datagram into Data records
// and hands them to the participant's callback; and the bare channels (socket,
// address, port, no thread) the I/O set swaps in after a network change.
//
// Ownership and threading: senders use the engine's socket directly from any
// thread (through SocketRef counts); only the receive thread reads it. The
// thread holds a count on the socket for each polling stretch, so a socket
// swapped out meanwhile stays open until the thread lets go of it. The
// thread's receive buffers are counted streams: a DATA_FRAG record parsed
// from one views its bytes and holds a count, and the thread reads into a
// buffer again only once no record holds it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include <korvodds/arch.h>

#include "rtps_engine.h"

// Fill the engine (address: the interface's for unicast, `address` otherwise),
// open its socket by `kind` and start its "io-%u" thread. False, with nothing
// left open, on any failure (logged). Any gate must be set before.
bool RTPSEngine_UDP_open(RTPSEngine *engine, const arch_nicinfo *nic, const char *address, uint16_t port, int32_t kind,
                         RTPSEngineCallback callback, rtps_MessageFilter message_filter, void *participant);
// Clear the thread's running flag; with `join` also join it and free its record.
void RTPSEngine_UDP_stop(RTPSEngine *engine, bool join);
// Stop with join, then release the socket (closed when its last holder lets go).
void RTPSEngine_UDP_close(RTPSEngine *engine);
// A thread exists, the socket is valid and the thread's running flag is set.
bool RTPSEngine_UDP_is_running(RTPSEngine *engine);

// Open a socket by the same rules into a bare channel. False on failure.
bool RTPSEngine_Channel_open_udp(RTPSEngineChannel *channel, const arch_nicinfo *nic, const char *address,
                                 uint16_t port, int32_t kind);
// Release the channel's socket when it holds a valid one.
void RTPSEngine_Channel_close_udp(RTPSEngineChannel *channel);

// A non-blocking UDP socket of the interface's family, bound and joined by
// `kind` (any other kind: unbound); -1 on failure (logged).
int32_t open_socket(const arch_nicinfo *nic, const char *address, uint16_t port, int32_t kind);
// Bind to the interface's address and `port`: 0, or 1 on failure.
int32_t bind_socket(int32_t descriptor, const arch_nicinfo *nic, uint16_t port);

// Hand `count` datagrams to the kernel with as few sendmmsg calls as it
// takes, waiting for room in the socket like a single blocking send. Stops
// at the first datagram the kernel refuses: answers how many went before it
// (each one's msg_len says how many bytes left), with errno set when that is
// fewer than `count`.
uint32_t rtps_udp_send_datagrams(int32_t descriptor, mmsghdr *datagrams, uint32_t count, int flags);

// The address text and port of a datagram's source or destination (IPv4 or
// IPv6; any other family: empty text, port 0), for the log.
void rtps_udp_address_text(const sockaddr *address, char *text, size_t capacity, int *port);
