// Connecting a writer of one participant with a reader of another by hand,
// as discovery will once it runs: each side learns the other participant
// (a remote-participant record in its table, reached in the process, through
// the peer's shared-memory inbox or over UDP on 127.0.0.1) and the other
// endpoint (a remote info and the proxy made from it).
//
// Ownership: every object here owns what it adds and takes it away again on
// destruction, in the reverse order; the participants and local endpoints
// must outlive them. Delete the local endpoints first (that stops their
// sends), then these objects, then the participants: a remote-participant
// record has no count of its own, so nothing may still be sending to it when
// it goes.
//
// Two processes: each builds its half (RemoteParticipant plus RemoteReader
// on the writer's side, RemoteParticipant plus RemoteWriter on the reader's
// side) from the PeerAddress the other sent it, e.g. through a pipe.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/dds_qos.h>

#include "datareader.h"
#include "datawriter.h"
#include "endpoint.h"
#include "participant.h"
#include "pktpool.h"
#include "remote_record_support.h"

namespace korvo::test {

// How the samples of one side reach the other.
enum class Path { kInProcess, kSharedMemory, kUdp };

inline const char *path_name(Path path) {
  switch (path) {
    case Path::kInProcess:
      return "InProcess";
    case Path::kSharedMemory:
      return "SharedMemory";
    case Path::kUdp:
      return "Udp";
  }
  return "?";
}

// What one participant must know to reach another on this host, and the
// endpoint of it to link with. Plain bytes, so it can cross a pipe.
struct PeerAddress {
  rtps_GuidPrefix prefix;
  uint16_t user_port;
  uint16_t meta_port;
  char shm_name[64];   // the participant's inbox; empty without shared memory
  uint32_t entity_id;  // the writer or reader to link with

  static PeerAddress of(const dds_DomainParticipant *participant, uint32_t entity_id) {
    PeerAddress a{};
    std::memcpy(a.prefix, participant->rtps.guid_prefix, sizeof a.prefix);
    a.user_port = participant->rtps.io.params.user_port;
    a.meta_port = participant->rtps.io.params.meta_port;
    if (participant->rtps.io.params.shm != 0)
      std::memcpy(a.shm_name, participant->rtps.io.params.shm_name, sizeof a.shm_name);
    a.entity_id = entity_id;
    return a;
  }
  // Whole records only; false at end of file or on a short read.
  bool send(int fd) const { return write(fd, this, sizeof *this) == ssize_t(sizeof *this); }
  bool receive(int fd) { return read(fd, this, sizeof *this) == ssize_t(sizeof *this); }
};

// A remote participant as `local` knows it, in local's table while this
// object lives. `in_process` is the peer's own record when the path is
// kInProcess.
class RemoteParticipant {
 public:
  RemoteParticipant(dds_DomainParticipant *local, const PeerAddress &peer, Path path,
                    dds_DomainParticipant *in_process = nullptr)
      : local_(local), proxy_(new DomainParticipantProxy{}) {
    remote_record_init(proxy_);
    // Counted as discovery counts its records: events and proxies the
    // library still holds after this object is gone keep the record alive,
    // and the last count frees it.
    EntityRef_init(&proxy_->ref, proxy_, [](void *record) {
      auto *r = static_cast<DomainParticipantProxy *>(record);
      remote_record_fini(r);
      delete r;
    });
    std::memcpy(proxy_->guid_prefix, peer.prefix, sizeof proxy_->guid_prefix);
    proxy_->participant = local;
    auto loopback = [](rtps_Locator &locator, uint16_t port) {
      locator.kind = RTPS_LOCATOR_KIND_UDPv4;
      locator.port = port;
      locator.address[12] = 127;
      locator.address[15] = 1;
    };
    loopback(proxy_->user_locator, peer.user_port);
    loopback(proxy_->meta_locator, peer.meta_port);
    // Records of the previous test may sit at this address: a fresh
    // generation keeps a cached destination from being reused.
    static int32_t generation = 0;
    proxy_->locator_generation = generation += 2;
    if (path == Path::kInProcess && in_process != nullptr) proxy_->local = &in_process->rtps;
    if (path == Path::kSharedMemory && peer.shm_name[0] != '\0') {
      std::memcpy(proxy_->pool.shm.name, peer.shm_name, sizeof proxy_->pool.shm.name);
      pthread_rwlock_wrlock(&proxy_->lock);
      connected_ = pktpool_connect(&proxy_->pool);
      pthread_rwlock_unlock(&proxy_->lock);
    }
    added_ = DomainParticipant_add_participant_proxy(local_, proxy_);
  }
  ~RemoteParticipant() {
    if (added_) (void)DomainParticipant_remove_participant_proxy(local_, proxy_->guid_prefix);
    if (connected_) {
      pthread_rwlock_wrlock(&proxy_->lock);
      pktpool_disconnect(&proxy_->pool);
      pthread_rwlock_unlock(&proxy_->lock);
    }
    EntityRef_release(&proxy_->ref);
  }
  RemoteParticipant(const RemoteParticipant &) = delete;
  RemoteParticipant &operator=(const RemoteParticipant &) = delete;

  // In the table, and connected to the peer's inbox when that was asked for.
  bool ok(Path path) const { return added_ && (path != Path::kSharedMemory || connected_); }
  DomainParticipantProxy *get() { return proxy_; }

 private:
  dds_DomainParticipant *local_;
  DomainParticipantProxy *proxy_;
  bool added_ = false;
  bool connected_ = false;
};

// A remote reader matched with a local writer.
class RemoteReader {
 public:
  RemoteReader(dds_DataWriter *writer, RemoteParticipant &participant, uint32_t entity_id,
               const dds_DataReaderQos &qos) {
    info_ = DataReaderInfo_create(participant.get(), entity_id);
    if (info_ == nullptr) return;
    dds_DataReaderQos_finalize(&info_->qos);
    dds_DataReaderQos_copy(&info_->qos, &qos);
    // In the remote participant's table, as discovery enters it.
    listed_ = DomainParticipantProxy_add_datareader_info(participant.get(), info_);
    proxy_ = DataReaderProxy_create(info_, writer, 0);
  }
  ~RemoteReader() {
    if (info_ == nullptr) return;
    if (listed_) (void)DomainParticipantProxy_remove_datareader_info(info_->participant_proxy, info_->entity_id);
    (void)DataReaderInfo_delete(info_);
  }
  RemoteReader(const RemoteReader &) = delete;
  RemoteReader &operator=(const RemoteReader &) = delete;

  bool ok() const { return proxy_ != nullptr && listed_; }
  DataReaderProxy *proxy() const { return proxy_; }

 private:
  DataReaderInfo *info_ = nullptr;
  DataReaderProxy *proxy_ = nullptr;
  bool listed_ = false;
};

// The locator a writer with a data-sharing segment announces (its kind and
// the segment's size), as discovery carries it.
inline rtps_Locator sharing_locator_of(const dds_DataWriter *writer) {
  rtps_Locator locator{};
  locator.kind = RTPS_LOCATOR_KIND_DATA_SHARING;
  const uint64_t size = writer->share.shm.size;
  for (int i = 0; i < 8; ++i) locator.address[i] = uint8_t(size >> (8 * i));
  return locator;
}

// A remote writer matched with a local reader. With `sharing`, the reader's
// side maps the writer's data-sharing segment, when the path reaches the
// writer's participant through shared memory.
class RemoteWriter {
 public:
  RemoteWriter(dds_DataReader *reader, RemoteParticipant &participant, uint32_t entity_id, const dds_DataWriterQos &qos,
               const rtps_Locator *sharing = nullptr) {
    info_ = DataWriterInfo_create(participant.get(), entity_id, sharing);
    if (info_ == nullptr) return;
    dds_DataWriterQos_finalize(&info_->qos);
    dds_DataWriterQos_copy(&info_->qos, &qos);
    // In the remote participant's table, where the receive path looks for it.
    listed_ = DomainParticipantProxy_add_datawriter_info(participant.get(), info_);
    proxy_ = DataWriterProxy_create(info_, reader, 0);
  }
  ~RemoteWriter() {
    if (info_ == nullptr) return;
    if (listed_) (void)DomainParticipantProxy_remove_datawriter_info(info_->participant_proxy, info_->entity_id);
    (void)DataWriterInfo_delete(info_);
  }
  RemoteWriter(const RemoteWriter &) = delete;
  RemoteWriter &operator=(const RemoteWriter &) = delete;

  bool ok() const { return proxy_ != nullptr && listed_; }
  DataWriterProxy *proxy() const { return proxy_; }

 private:
  DataWriterInfo *info_ = nullptr;
  DataWriterProxy *proxy_ = nullptr;
  bool listed_ = false;
};

// Endpoints of two participants of this process, linked over `path`: each
// participant learns the other once, then every pair added learns its other
// end. A writer and a reader of one participant link it with itself (over
// kInProcess: its own records never leave it). The reader of a pair learns
// its writer first, so that nothing the writer sends on matching finds it
// unprepared.
class Exchange {
 public:
  Exchange(dds_DataWriter *writer, dds_DataReader *reader, Path path)
      : a_(dcps_of(writer->participant)), b_(dcps_of(reader->participant)) {
    a_knows_b_ = std::make_unique<RemoteParticipant>(a_, PeerAddress::of(b_, 0), path, b_);
    // Writer and reader of one participant: it knows itself, once.
    if (b_ != a_) b_knows_a_ = std::make_unique<RemoteParticipant>(b_, PeerAddress::of(a_, 0), path, a_);
    ok_ = a_knows_b_->ok(path) && (b_knows_a_ == nullptr || b_knows_a_->ok(path)) && add(writer, reader);
  }
  ~Exchange() {
    remote_readers_.clear();
    remote_writers_.clear();
    b_knows_a_.reset();
    a_knows_b_.reset();
  }
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  // Link one more pair, in either direction between the two participants.
  bool add(dds_DataWriter *writer, dds_DataReader *reader) {
    const bool forward = writer->participant == a_ && reader->participant == b_;
    if (!forward && !(writer->participant == b_ && reader->participant == a_)) return false;
    RemoteParticipant &writer_side = in_table_of(dcps_of(reader->participant));
    RemoteParticipant &reader_side = in_table_of(dcps_of(writer->participant));
    const rtps_Locator sharing = sharing_locator_of(writer);
    remote_writers_.push_back(std::make_unique<RemoteWriter>(reader, writer_side, writer->entity_id, writer->qos,
                                                             writer->share.base != nullptr ? &sharing : nullptr));
    remote_readers_.push_back(std::make_unique<RemoteReader>(writer, reader_side, reader->entity_id, reader->qos));
    return remote_writers_.back()->ok() && remote_readers_.back()->ok();
  }
  bool ok() const { return ok_; }

 private:
  // The other participant's record in `p`'s table.
  RemoteParticipant &in_table_of(const dds_DomainParticipant *p) {
    return p == b_ && b_knows_a_ != nullptr ? *b_knows_a_ : *a_knows_b_;
  }

  dds_DomainParticipant *a_;
  dds_DomainParticipant *b_;
  bool ok_ = false;
  std::unique_ptr<RemoteParticipant> a_knows_b_;  // in a's table
  std::unique_ptr<RemoteParticipant> b_knows_a_;  // in b's table; none when b is a
  std::vector<std::unique_ptr<RemoteWriter>> remote_writers_;
  std::vector<std::unique_ptr<RemoteReader>> remote_readers_;
};

}  // namespace korvo::test
