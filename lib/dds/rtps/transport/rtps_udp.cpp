// The UDP engine's opening and its "io-%u" receive thread: poll the socket,
// read one datagram at a time, parse it into Data records and hand them to
// the participant's callback. See rtps_udp.h for who owns what.
#include "rtps_udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ref_core.h"

namespace {

using korvo::rt::runtime_log;

constexpr int kPollTimeoutMs = 100;
constexpr size_t kDatagramMax = 65536;

// Read and deliver the one datagram waiting on `fd`.
void receive_one(RTPSEngine *engine, int32_t fd, uint8_t *buffer) {
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = recvfrom(fd, buffer, kDatagramMax, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
  if (n < 1) return;
  RTPSEngine_count_received(engine, static_cast<uint64_t>(n));
  glog *log = runtime_log();
  if (log != nullptr && log->config.level <= GLOG_LEVEL_VERBOSE) {
    char text[INET6_ADDRSTRLEN];
    int port;
    rtps_udp_address_text(reinterpret_cast<const sockaddr *>(&from), text, sizeof text, &port);
    GLOG_WRITE(log, GLOG_LEVEL_VERBOSE, "Recv from %s:%d (%zd bytes)", text, port, n);
  }
  Data *records[RTPS_ENGINE_MAX_RECORDS];
  uint8_t *cursor = buffer;
  uint32_t remaining = static_cast<uint32_t>(n);
  const size_t count = rtps_read_Data(&cursor, &remaining, records, RTPS_ENGINE_MAX_RECORDS, engine->message_filter,
                                      engine->participant);
  if (count == 0) return;
  if (engine->callback != nullptr)
    engine->callback(records, count, engine->participant);
  else
    for (size_t i = 0; i < count; ++i) Data_free(records[i]);
}

void *RTPSEngine_UDP_thread_run(void *argument) {
  auto *arg = static_cast<RTPSEngineThreadArg *>(argument);
  RTPSEngine *engine = arg->engine;
  arch_thread_set_name("io-%u", static_cast<unsigned>(engine->channel.port));
  if (!RTPSEngine_wait_enabled(arg)) return nullptr;
  uint8_t buffer[kDatagramMax];
  while (arch_thread_is_running(arg->thread)) {
    SocketRef *held = RTPSEngine_acquire_socket(engine);
    if (held == nullptr) {
      // No socket for now (a swap in progress): look again after a poll's time.
      poll(nullptr, 0, kPollTimeoutMs);
      continue;
    }
    // One polling stretch on this socket, until it is swapped or we stop.
    while (arch_thread_is_running(arg->thread)) {
      {
        korvo::rt::SpinGuard guard(engine->channel_lock);
        if (engine->channel.socket != held) break;
      }
      pollfd p{held->socket, POLLIN, 0};
      const int ready = poll(&p, 1, kPollTimeoutMs);
      if (ready == 0) continue;
      if (ready < 0) {
        if (errno != EINTR)
          GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "arch_poll() fail: sock[%d] reason[%s]", held->socket,
                     std::strerror(errno));
        continue;
      }
      if ((p.revents & POLLIN) != 0) receive_one(engine, held->socket, buffer);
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
