// The UDP engine's opening and its "io-%u" receive thread: poll the socket,
// then drain it in batches of datagrams with one recvmmsg call each, parse
// every datagram into Data records and hand them to the participant's
// callback. See rtps_udp.h for who owns what.
#include "rtps_udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "event.h"
#include "ref_core.h"

namespace {

using korvo::rt::runtime_log;

// A stop or a socket swap wakes the thread by shutting the socket's receive
// side down (a shut-down socket stays readable, so a wake-up given just
// before the poll is not lost): an idle thread sleeps until a datagram comes.
constexpr int kPollForever = -1;
constexpr int kNoSocketWaitMs = 100;
constexpr size_t kDatagramMax = 65536;

// Datagrams taken from the socket per system call.
constexpr unsigned kBatch = 8;
// Batches read in a row before the thread looks again at a socket swap or a
// stop; under a flood the socket never runs dry.
constexpr int kBatchesPerPoll = 16;
// Every datagram lands whole in a counted stream, and the DATA_FRAG records
// parsed from it view their fragment bytes there instead of copying them:
// the reader then copies each fragment once, into its assembly. Streams
// take the largest datagram, since peers reached over loopback send up to
// 64 KiB; the kernel writes only the bytes that came, so a stream costs
// memory for what the datagrams fill.

// The receive buffers of one thread, made when it starts. A slot's stream is
// the thread's (one count) until a record parsed from it holds a view: then
// the thread leaves it to those records and takes a fresh one before the
// next read, so no record ever sees its bytes overwritten. In the steady
// state the thread's own protocol pass has released the views before the
// next read, and the streams are read into again: nothing is allocated.
struct ReceiveBatch {
  struct Slot {
    DataStreamRef *stream = nullptr;  // kDatagramMax payload; null when memory was short
    uint8_t spill[kDatagramMax];      // the datagram when there is no stream
    iovec vector;
  };
  Slot slots[kBatch];
  sockaddr_storage from[kBatch];
  mmsghdr messages[kBatch];

  ReceiveBatch() = default;
  ~ReceiveBatch() {
    for (Slot &slot : slots) DataStreamRef_release(slot.stream);
  }
  ReceiveBatch(const ReceiveBatch &) = delete;
  ReceiveBatch &operator=(const ReceiveBatch &) = delete;

  // Streams that records still hold are left to them; the headers again
  // (the kernel writes the address lengths back).
  void prepare() {
    for (unsigned i = 0; i < kBatch; ++i) {
      Slot &slot = slots[i];
      if (slot.stream != nullptr && korvo::rt::count_read(slot.stream->count) != 1) {
        DataStreamRef_release(slot.stream);
        slot.stream = nullptr;
      }
      if (slot.stream == nullptr) slot.stream = DataStreamRef_create_dirty(kDatagramMax, nullptr, nullptr);
      // Without a stream the datagram goes to the spill buffer.
      uint8_t *head =
          slot.stream != nullptr ? static_cast<uint8_t *>(DataStreamRef_get_object(slot.stream)) : slot.spill;
      slot.vector = {head, kDatagramMax};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
      messages[i].msg_hdr.msg_iov = &slot.vector;
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

// Parse and deliver one datagram of `n` bytes at `buffer`; `backing`, when
// given, is the stream whose payload holds it.
void deliver(RTPSEngine *engine, uint8_t *buffer, size_t n, const sockaddr_storage &from, DataStreamRef *backing) {
  if (n < 1) return;
  RTPSEngine_count_received(engine, static_cast<uint64_t>(n));
  glog *log = runtime_log();
  if (log != nullptr && log->config.level <= GLOG_LEVEL_VERBOSE) {
    char text[INET6_ADDRSTRLEN];
    int port;
    rtps_udp_address_text(reinterpret_cast<const sockaddr *>(&from), text, sizeof text, &port);
    GLOG_WRITE(log, GLOG_LEVEL_VERBOSE, "Recv from %s:%d (%zu bytes)", text, port, n);
  }
  Data *records[RTPS_ENGINE_MAX_RECORDS];
  uint8_t *cursor = buffer;
  uint32_t remaining = static_cast<uint32_t>(n);
  const size_t count = rtps_read_Data(&cursor, &remaining, records, RTPS_ENGINE_MAX_RECORDS, engine->message_filter,
                                      engine->participant, backing);
  if (count == 0) return;
  if (engine->callback != nullptr)
    engine->callback(records, count, engine->participant);
  else
    for (size_t i = 0; i < count; ++i) Data_free(records[i]);
}

// One datagram of the batch: in its stream, or in the spill buffer.
void deliver_slot(RTPSEngine *engine, ReceiveBatch::Slot &slot, size_t n, const sockaddr_storage &from) {
  if (slot.stream == nullptr)
    deliver(engine, slot.spill, n, from, nullptr);
  else
    deliver(engine, static_cast<uint8_t *>(DataStreamRef_get_object(slot.stream)), n, from, slot.stream);
}

// Read what waits on `fd`, a batch per system call, without blocking; stops
// when the socket is dry or after kBatchesPerPoll full batches. True when
// any datagram came.
bool receive_waiting(RTPSEngine *engine, int32_t fd, ReceiveBatch &batch) {
  for (int round = 0; round < kBatchesPerPoll; ++round) {
    batch.prepare();
    const int n = recvmmsg(fd, batch.messages, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 1) return round != 0;
    // The protocol engine is woken once for the whole batch, after its
    // last record is queued.
    korvo_event_wake_batch wakes;
    for (int i = 0; i < n; ++i) deliver_slot(engine, batch.slots[i], batch.messages[i].msg_len, batch.from[i]);
    wakes.drain_here();
    if (unsigned(n) < kBatch) return true;
  }
  return true;
}

void *RTPSEngine_UDP_thread_run(void *argument) {
  auto *arg = static_cast<RTPSEngineThreadArg *>(argument);
  RTPSEngine *engine = arg->engine;
  arch_thread_set_name("io-%u", static_cast<unsigned>(engine->channel.port));
  if (!RTPSEngine_wait_enabled(arg)) return nullptr;
  const auto batch = std::make_unique<ReceiveBatch>();
  korvo::rt::LookPace look(korvo::rt::look_before_sleep());
  bool received = false;  // the last pass read datagrams: look before blocking
  while (arch_thread_is_running(arg->thread)) {
    SocketRef *held = RTPSEngine_acquire_socket(engine);
    if (held == nullptr) {
      // No socket for now (a swap in progress): look again after a poll's time.
      poll(nullptr, 0, kNoSocketWaitMs);
      continue;
    }
    // One polling stretch on this socket, until it is swapped or we stop.
    while (arch_thread_is_running(arg->thread)) {
      {
        korvo::rt::SpinGuard guard(engine->channel_lock);
        if (engine->channel.socket != held) break;
      }
      // A stream's next datagram usually comes within microseconds: finding
      // it here spares this thread a sleep in the blocking poll and the
      // sender's kernel a wake-up. Each glance is the read itself, so a
      // datagram found costs one system call, not a poll and a read.
      if (received && look.look([&] { return receive_waiting(engine, held->socket, *batch); })) continue;
      pollfd p{held->socket, POLLIN, 0};
      const int ready = poll(&p, 1, kPollForever);
      look.woke();
      received = false;
      if (ready == 0) continue;
      if (ready < 0) {
        if (errno != EINTR)
          GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "arch_poll() fail: sock[%d] reason[%s]", held->socket,
                     std::strerror(errno));
        continue;
      }
      if ((p.revents & POLLIN) != 0) {
        receive_waiting(engine, held->socket, *batch);
        received = true;
      }
    }
    SocketRef_release(held);
  }
  return nullptr;
}

}  // namespace

bool RTPSEngine_UDP_open(RTPSEngine *engine, const arch_nicinfo *nic, const char *address, uint16_t port, int32_t kind,
                         RTPSEngineCallback callback, rtps_MessageFilter message_filter, void *participant) {
  if (engine == nullptr || nic == nullptr) return false;
  engine->participant = participant;
  engine->callback = callback;
  engine->message_filter = message_filter;
  engine->stop = RTPSEngine_UDP_stop;
  engine->close = RTPSEngine_UDP_close;
  engine->is_running = RTPSEngine_UDP_is_running;
  engine->thread = nullptr;
  engine->channel_lock = 0;
  engine->channel.socket = nullptr;
  if (!RTPSEngine_Channel_open_udp(&engine->channel, nic, address, port, kind)) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Cannot open UDP socket");
    return false;
  }
  const char *failure = "";
  if (!RTPSEngine_start_thread(engine, RTPSEngine_UDP_thread_run, &failure)) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Failed to create io thread: %s", failure);
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Cannot open thread");
    SocketRef_release(RTPSEngine_swap_socket(engine, nullptr));
    return false;
  }
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "RTPS Engine initialized");
  return true;
}

uint32_t rtps_udp_send_datagrams(int32_t descriptor, mmsghdr *datagrams, uint32_t count, int flags) {
  uint32_t done = 0;
  while (done < count) {
    const int sent = sendmmsg(descriptor, datagrams + done, count - done, flags | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<uint32_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket's buffer is full: wait for room as a blocking send would.
      pollfd p = {descriptor, POLLOUT, 0};
      int ready;
      do {
        ready = poll(&p, 1, -1);
      } while (ready < 0 && errno == EINTR);
      if (ready > 0) continue;
    }
    return done;
  }
  return done;
}
