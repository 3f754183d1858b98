// Transports: records per second and bytes per second from a sender to a
// receiving engine's callback, for 64-byte and 16 KiB samples, through a UDP
// engine pair on 127.0.0.1 (one DATA per datagram, paced in bursts so the
// socket buffer never overflows) and through a participant's shared-memory
// inbox (a writer's delivery packing records into large slots).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/glog.h>

#include "rtps_shm.h"
#include "rtps_udp.h"

namespace {

// Counts the records an engine hands to the callback. The callback frees each record first and
// then adds the whole batch with release order, so a waiter that reads the new count with acquire
// also sees that work finished.
struct Sink {
  std::atomic<uint64_t> records{0};
  static void callback(Data **records, size_t count, void *participant) {
    for (size_t i = 0; i < count; ++i) Data_free(records[i]);
    static_cast<Sink *>(participant)->records.fetch_add(count, std::memory_order_release);
  }
  // `n` is a running total since the sink was made, not a number of further records.
  void wait_for(uint64_t n) const {
    while (records.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
};

void quiet() {
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN);
}

// An RTPS message with one DATA carrying `payload` bytes (CDR little endian).
std::vector<uint8_t> data_message(size_t payload) {
  // The pushes below add up to a 20-byte message header, a 4-byte submessage header, 20 fixed
  // bytes, 4 bytes of encapsulation and the payload. `length` counts only what follows the
  // submessage header: a 64-byte payload gives 88 (bytes 0x58, 0x00) in a message of 112 bytes.
  std::vector<uint8_t> m = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x11};
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<uint8_t>(0x40 + i));
  const uint32_t length = static_cast<uint32_t>(20 + 4 + payload);
  m.insert(m.end(), {0x15, 0x05, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
  m.insert(m.end(), {0, 0, 16, 0, 0, 0, 0x01, 0x07, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 1, 0, 0, 0});
  m.insert(m.end(), {0, 0x01, 0, 0});  // encapsulation: CDR little endian
  m.resize(m.size() + payload, 0x5A);
  return m;
}

void BM_UdpEnginePair(benchmark::State &state) {
  quiet();
  const size_t payload = static_cast<size_t>(state.range(0));
  arch_nicinfo lo{};
  std::strcpy(lo.address, "127.0.0.1");
  lo.family = 4;
  lo.ifindex = static_cast<uint8_t>(if_nametoindex("lo"));
  Sink sink;
  RTPSEngine tx{}, rx{};
  // Only a channel is opened for sending, since `tx` receives nothing; `rx` is a full engine that
  // delivers into the sink.
  if (!RTPSEngine_Channel_open_udp(&tx.channel, &lo, nullptr, 0, RTPS_SOCKET_UNICAST) ||
      !RTPSEngine_UDP_open(&rx, &lo, nullptr, 0, RTPS_SOCKET_UNICAST, Sink::callback, nullptr, &sink)) {
    state.SkipWithError("cannot open engines on 127.0.0.1");
    return;
  }
  sockaddr_in to{};
  socklen_t to_length = sizeof to;
  // Asks the socket which address and port it was bound to, as the datagrams must go there.
  getsockname(rx.channel.socket->socket, reinterpret_cast<sockaddr *>(&to), &to_length);
  const std::vector<uint8_t> message = data_message(payload);
  constexpr uint64_t kBurst = 64;
  uint64_t sent = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < kBurst; ++i) {
      // A failed send is retried until the kernel takes it, so `sent` counts accepted datagrams
      // only.
      while (sendto(tx.channel.socket->socket, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to),
                    sizeof to) < 0)
        std::this_thread::yield();
    }
    sent += kBurst;
    // Holds the next burst until this one has reached the callback, which keeps at most 64
    // datagrams in flight.
    sink.wait_for(sent);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  // Counts whole messages, 48 bytes more than the payload each, whereas the shared-memory run
  // counts payload alone.
  state.SetBytesProcessed(static_cast<int64_t>(sent * message.size()));
  if (std::atomic_ref<uint64_t>(rx.recv_packets).load() != sent) state.SkipWithError("datagrams lost");
  // The engine holds a pointer to the local `sink`, so it must be closed before this function
  // returns.
  rx.close(&rx);
  RTPSEngine_Channel_close_udp(&tx.channel);
}
BENCHMARK(BM_UdpEnginePair)->Arg(64)->Arg(16384)->UseRealTime();

void BM_ShmTransport(benchmark::State &state) {
  quiet();
  const size_t payload = static_cast<size_t>(state.range(0));
  Sink sink;
  RTPSEngine inbox{};
  // The process id keeps the segment names of simultaneous runs apart.
  const std::string name = "/korvo_bench_" + std::to_string(getpid());
  // The segment a participant makes for the smallest shmem_size (8 MiB).
  if (!RTPSEngine_SHM_open(&inbox, name.c_str(), 10u << 20, Sink::callback, &sink)) {
    state.SkipWithError("cannot create the inbox");
    return;
  }
  DomainParticipantProxy remote{};
  // The proxy finds the inbox by its segment name, so the name is set before connecting.
  std::snprintf(remote.pool.shm.name, sizeof remote.pool.shm.name, "%s", name.c_str());
  pktpool_connect(&remote.pool);
  constexpr size_t kBatch = 64;
  std::vector<Data *> records;
  std::vector<RTPSDeliveryItem> items;
  // The 64 records are built once and delivered again in each iteration, so allocating and filling
  // them stays outside the timing.
  for (size_t i = 0; i < kBatch; ++i) {
    Data *d = Data_alloc();
    d->kind = RTPS_KIND_DATA;
    d->sample.sequence_number = static_cast<int64_t>(i + 1);
    std::memset(Data_alloc_serialized(d, payload), 0x5A, payload);
    records.push_back(d);
    items.push_back({&remote, d});
  }
  RTPSSendCounters counters{};
  uint64_t sent = 0;
  for (auto _ : state) {
    size_t done = 0;
    while (done < kBatch) {
      // A call may take only part of the batch. If it takes 40 of 64, the next call starts at item
      // 40 with 24 left.
      done += rtps_deliver_from_writer_shm(&counters, &remote, items.data() + done, kBatch - done);
      if (done < kBatch) std::this_thread::yield();  // inbox full: let the owner drain
    }
    sent += kBatch;
  }
  // Runs after the timed loop, so the final drain is not measured, but the inbox must stay open
  // until all records have arrived.
  sink.wait_for(sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * payload));
  // A total for the run, not a rate; items processed divided by it gives the records per slot.
  state.counters["slots"] = static_cast<double>(counters.packets);
  for (Data *d : records) Data_free(d);
  pktpool_disconnect(&remote.pool);
  inbox.close(&inbox);
}
BENCHMARK(BM_ShmTransport)->Arg(64)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
