// What the files of a writer's protocol side share: the send snapshot, the
// acknowledgement floor, and the null-argument check of the operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dcps_log.h"
#include "rtps_writer.h"

struct DataReaderProxy;

// "DataWriter Null pointer: <arg>" and return `result` when `arg` is null.
#define WRITER_NULL_CHECK(arg, result)                                   \
  do {                                                                   \
    if ((arg) == nullptr) {                                              \
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Null pointer: %s", #arg); \
      return result;                                                     \
    }                                                                    \
  } while (0)

// The payload a reliable writer lets be unacknowledged at one reader, new
// samples and repairs alike: a quarter of the receive buffer the kernel
// granted the writer participant's user-data socket (it reports twice what was set: half of
// what was asked, 512 KiB of the default 1 MiB), the reader's socket taken
// to be the like of ours, so that what is in flight fits it with room for
// the kernel's per-datagram overhead. Between 256 KiB, which held 16 and
// 64 KiB samples to a few per acknowledgement round trip but fits a buffer
// the system capped at its default, and 512 KiB.
uint64_t writer_pace_bytes(const RtpsWriter *writer);

// The matched readers a send walks: counted references to every proxy whose
// reader is not ignored, taken under the set's read lock and released when
// the snapshot goes; and whether one send to all may serve some of them.
struct WriterSnapshot {
  explicit WriterSnapshot(RtpsWriter *writer);
  ~WriterSnapshot();
  WriterSnapshot(const WriterSnapshot &) = delete;
  WriterSnapshot &operator=(const WriterSnapshot &) = delete;

  // Only the first `count` are set: zeroing 4 KiB on every send showed in
  // the profile of a small write.
  std::array<DataReaderProxy *, 512> proxies;
  size_t count = 0;
  bool any = false;  // the set held any proxy at all
  bool multicast = false;
};

// Whether a proxy of the snapshot is served by its own unicast send; a proxy
// still receiving history counts only when `history_counts`.
bool writer_serves_unicast(const RtpsWriter *writer, const WriterSnapshot &snap, DataReaderProxy *proxy,
                           bool history_counts);
uint32_t writer_heartbeat_per_max_samples();
// Whether some reliable matched reader has not yet acknowledged `seq`: the
// writer is ahead of its readers, in the middle of a burst. Takes no lock:
// it reads the floor the proxy set and the ACKNACK handler keep.
bool writer_awaits_acknowledgement(const RtpsWriter *writer, uint64_t seq);
// Recompute that floor; the caller holds proxies_lock (either mode).
void writer_refresh_ack_floor(RtpsWriter *writer);
// Follow an ACKNACK that moved the proxy's base from `previous_base` to
// `base`; takes proxies_lock itself.
void writer_follow_ack(RtpsWriter *writer, DataReaderProxy *proxy, int64_t previous_base, int64_t base);
// Whether a vacuum would release anything the last one did not.
bool writer_vacuum_would_release(const RtpsWriter *writer);
// Whether threads other than the publisher's may vacuum the writer's
// history: not a durable built-in writer's, whose vacuum turns a dispose
// everybody has into a gap in place while the publisher's thread may be
// sending that very record to a late joiner.
bool writer_vacuums_anywhere(const RtpsWriter *writer);
// How often a write blocked on a full history or paced, and a wait for
// acknowledgements, ask the readers again.
inline constexpr int64_t kSolicitPeriodNs = 10000000;
// A durable reader just matched (under the exclusive proxies lock): the
// history keeps what it has not acknowledged, from `base` on.
void writer_hold_for_reader(RtpsWriter *writer, int64_t base);
// A reader of this process took samples up to `base` - 1 into its cache on
// the writing thread: the acknowledgement its ACKNACK would have carried,
// taken now (never while the reader's last request is still being served).
void writer_note_direct_ack(RtpsWriter *writer, DataReaderProxy *proxy, int64_t base);
// Hand a freshly pushed sample straight to the matched readers of this
// process, on the writing thread; true when every matched reader was served
// (nothing is left for the publisher's engine to send).
bool DataWriter_deliver_direct(RtpsWriter *writer, Data *data);
// Flush after every submessage: batching is off.
bool writer_flush_each(const RtpsWriter *writer);
// Bytes per fragment towards that participant (UINT32_MAX: never fragment).
uint32_t writer_fragment_size(RtpsWriter *writer, const DomainParticipantProxy *remote);
bool writer_is_gap(const Data *entry);
// The peer takes a payload-less status DATA in place of a GAP.
bool writer_peer_wants_status_data(const DomainParticipantProxy *remote);
Data *writer_status_info_data(RtpsWriter *writer, uint64_t seq);
// Raise seq_sent and heartbeat_sent_time (never lowering them).
void writer_raise_sent(DataReaderProxy *proxy, int64_t seq, int64_t time);
// `proxy` shares its participant with `previous`, just served: what went to
// one went to both.
void writer_follow_previous(DataReaderProxy *previous, DataReaderProxy *proxy);
// The highest sequence number sent to the proxy's reader.
int64_t writer_seq_sent(DataReaderProxy *proxy);
// `entry` is about to be sent again because `proxy`'s reader asked for it,
// its acknowledgement base being `base`. A sample of the writer's
// data-sharing segment that went to it as its slot number alone, was resent
// that way and is still asked for did not reach that reader: from now on
// its payloads go along in the records.
void writer_note_repair(RtpsWriter *writer, DataReaderProxy *proxy, const Data *entry, int64_t base);
// One sample to one proxy's participant, whole or in fragments; consumes one
// count. True when it went whole.
bool writer_send_sample(RtpsWriter *writer, Data *entry, DataReaderProxy *proxy, bool flush, const char *verb);
// A HEARTBEAT over the buffer's range to a newly matched reliable reader of
// a reliable writer, also when the writer has nothing yet (1 to 0). Without
// `flush` it waits in the writer's queue, ahead of any later data, for the
// next flush: callers holding the participant's tables must not send.
// True when a heartbeat was made.
bool writer_announce_heartbeat(RtpsWriter *writer, DataReaderProxy *proxy, bool flush);
