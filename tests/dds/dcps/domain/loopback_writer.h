// A data writer on a participant bound to loopback, for the send tests and
// the write and send benchmarks: its entities made in order and deleted in
// reverse, and remote readers injected with a unicast locator on 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "datawriter.h"
#include "endpoint.h"

namespace korvo::test {

// A UDP socket bound to 127.0.0.1 on a free port, with a receive buffer large
// enough for bursts of fragments; -1 when it cannot be made.
inline int bind_loopback_udp(uint16_t *port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

class LoopbackWriter {
 public:
  // A topic of the type `meta` (registered as "T") and a writer with the
  // default QoS as `tune` changes it. writer() is null when anything failed.
  LoopbackWriter(dds_DomainId_t domain, const char *meta, const char *topic_name,
                 const std::function<void(dds_DataWriterQos &)> &tune) {
    factory_ = dds_DomainParticipantFactory_get_instance();
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant_ = dds_DomainParticipantFactory_create_participant_w_props(
        factory_, domain, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    if (participant_ == nullptr) return;
    type_ = dds_TypeSupport_create(meta);
    if (type_ == nullptr || dds_TypeSupport_register_type(type_, participant_, "T") != dds_RETCODE_OK) return;
    topic_ = dds_DomainParticipant_create_topic(participant_, topic_name, "T", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    publisher_ = dds_DomainParticipant_create_publisher(participant_, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    if (topic_ == nullptr || publisher_ == nullptr) return;
    dds_DataWriterQos qos{};
    dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
    tune(qos);
    writer_ = dds_Publisher_create_datawriter(publisher_, topic_, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
  }
  ~LoopbackWriter() {
    for (DataReaderInfo *info : infos_) DataReaderInfo_delete(info);
    if (writer_ != nullptr) dds_Publisher_delete_datawriter(publisher_, writer_);
    if (publisher_ != nullptr) dds_DomainParticipant_delete_publisher(participant_, publisher_);
    if (topic_ != nullptr) dds_DomainParticipant_delete_topic(participant_, topic_);
    if (participant_ != nullptr) dds_DomainParticipantFactory_delete_participant(factory_, participant_);
    if (type_ != nullptr) dds_TypeSupport_delete(type_);
  }
  LoopbackWriter(const LoopbackWriter &) = delete;
  LoopbackWriter &operator=(const LoopbackWriter &) = delete;

  dds_DataWriter *writer() const { return writer_; }

  // A reader 0x107 of a remote participant of its own (prefix ending in
  // `host`), reached at 127.0.0.1:`port` (0: no locator at all), matched to
  // the writer; null when it could not be made.
  DataReaderProxy *add_reader(uint16_t port, uint8_t host, dds_ReliabilityQosPolicyKind reliability) {
    auto remote = std::make_unique<DomainParticipantProxy>();
    const uint8_t prefix[12] = {0x01, 0x0f, 0x77, 0x66, 0, 0, 0, 9, 0, 0, 0, host};
    std::memcpy(remote->guid_prefix, prefix, sizeof prefix);
    if (port != 0) {
      remote->user_locator.kind = RTPS_LOCATOR_KIND_UDPv4;
      remote->user_locator.port = port;
      remote->user_locator.address[12] = 127;
      remote->user_locator.address[15] = 1;
      remote->meta_locator = remote->user_locator;
      remote->locator_generation = 2;
    }
    DataReaderInfo *info = DataReaderInfo_create(remote.get(), 0x00000107);
    if (info == nullptr) return nullptr;
    info->qos.reliability.kind = reliability;
    info->qos.durability.kind = dds_VOLATILE_DURABILITY_QOS;
    infos_.push_back(info);
    remotes_.push_back(std::move(remote));
    return DataReaderProxy_create(info, writer_, 0);
  }
  DomainParticipantProxy *remote(size_t i) const { return remotes_[i].get(); }

 private:
  dds_DomainParticipantFactory *factory_ = nullptr;
  dds_DomainParticipant *participant_ = nullptr;
  dds_TypeSupport *type_ = nullptr;
  dds_Topic *topic_ = nullptr;
  dds_Publisher *publisher_ = nullptr;
  dds_DataWriter *writer_ = nullptr;
  std::vector<std::unique_ptr<DomainParticipantProxy>> remotes_;
  std::vector<DataReaderInfo *> infos_;
};

}  // namespace korvo::test
