// Helpers of the I/O set tests: loopback interfaces, a local participant with
// unicast engines on loopback, a capturing socket standing for a remote
// participant, records, and a forked child in a private network namespace.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "netns_child.h"
#include "config.h"
#include "rtps_io.h"

namespace korvo::test {

arch_nicinfo loopback_nic(int family);

// Collects what a participant's receive callback is handed.
struct Collector {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Data *> records;
  size_t calls = 0;
  static void callback(Data **records, size_t count, void *participant);
  bool wait_for(size_t n, int seconds = 20);
  ~Collector();
};

// A local participant whose two unicast engines are bound to loopback on
// ephemeral ports (no multicast engines outside a private namespace).
struct LocalParticipant {
  RTPSParticipantIO io{};
  Collector inbox;
  bool ok = false;
  explicit LocalParticipant(int family = 4, uint8_t prefix_fill = 0x10);
  ~LocalParticipant();
  LocalParticipant(const LocalParticipant &) = delete;
  LocalParticipant &operator=(const LocalParticipant &) = delete;
};

// A UDP socket on loopback standing for a remote participant's unicast
// locator; it captures what is sent there.
struct Capture {
  int fd = -1;
  uint16_t port = 0;
  int family = 4;
  explicit Capture(int family = 4);
  ~Capture();
  // One datagram, waiting at most `ms`; empty when none came.
  std::vector<uint8_t> receive(int ms = 2000);
  // Point both unicast locators of `remote` here.
  void attach(DomainParticipantProxy *remote) const;
};

// A remote-participant record with its locks initialised.
struct RemoteParticipant {
  DomainParticipantProxy proxy{};
  explicit RemoteParticipant(uint8_t prefix_fill);
  ~RemoteParticipant();
};

// Records as a writer or a reader holds them.
Data *heartbeat_record(const rtps_GuidPrefix source, rtps_EntityId writer, int64_t last_sn);
Data *data_record(const rtps_GuidPrefix source, rtps_EntityId writer, int64_t sn, size_t payload_size);
Data *acknack_record(const rtps_GuidPrefix reader_prefix, const rtps_GuidPrefix writer_prefix, rtps_EntityId writer);
// The payload byte pattern of data_record.
uint8_t payload_byte(int64_t sn, size_t i);

// Submessage ids of an RTPS message, in order (empty when it is not one).
std::vector<uint8_t> submessage_ids(const std::vector<uint8_t> &message);

// Sets KORVODDS_CONFIG to a record of defaults changed by `edit`; restores.
class ConfigOverride {
 public:
  explicit ConfigOverride(const std::function<void(Config *)> &edit);
  ~ConfigOverride();

 private:
  Config *saved_;
  Config *mine_;
};

}  // namespace korvo::test
