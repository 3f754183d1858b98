// Bounded reassembly of DATA_FRAG samples that arrive outside a reader's
// history: SPDP announcements and the authentication handshake. One table per
// kind of traffic, shared by every reader of the process under one mutex; a
// context per (receiving participant, sender) holds the partial sample and
// the fragments still missing.
//
// Everything here comes from the wire: a fragment is taken only when its
// numbers describe pieces of its own sample (DataSample_fragment_bytes) that
// its payload really carries, the sample is at most REASSEMBLY_SAMPLE_MAX
// bytes in at most REASSEMBLY_FRAGMENTS_MAX fragments, and a table holds at
// most REASSEMBLY_CONTEXTS_MAX contexts of at most REASSEMBLY_TABLE_BYTES
// together; a context lives until its sample is complete, the same sender
// starts another sample, it has heard nothing for a second (checked at every
// fragment that reaches the table), or a new sample needs its room: a full
// table gives way to the newcomer by evicting the context heard from least
// recently, so that senders who keep one fragment each in flight cannot shut
// out the others (one context per sender and receiver, the newest kept).
// A partial sample's payload is written only where fragments land.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

struct Data;

// Largest sample a peer may make a receiver reassemble, the most samples in
// reassembly at once in one table, and how long a context waits for its next
// fragment (ns).
inline constexpr uint32_t REASSEMBLY_SAMPLE_MAX = 256 * 1024;
inline constexpr size_t REASSEMBLY_CONTEXTS_MAX = 64;
inline constexpr uint64_t REASSEMBLY_STALE_NS = 999999999;
// Most fragments of one sample (a sample of the largest size in fragments of
// 64 bytes), and the bytes of all partial samples of one table.
inline constexpr uint64_t REASSEMBLY_FRAGMENTS_MAX = 4096;
inline constexpr uint64_t REASSEMBLY_TABLE_BYTES = 4 * 1024 * 1024;

class FragmentReassembly {
 public:
  // `traffic` names the samples in log lines ("SPDP", "P2P(s)"); `no_memory`
  // is the line logged when the partial sample cannot be allocated.
  FragmentReassembly(const char *traffic, const char *no_memory) : traffic_(traffic), no_memory_(no_memory) {}
  FragmentReassembly(const FragmentReassembly &) = delete;
  FragmentReassembly &operator=(const FragmentReassembly &) = delete;

  // Take a DATA_FRAG (consumed in every case) received by the participant
  // `receiver` (12-byte prefix) at `now` (RTPS time, ns): the complete DATA
  // (count 1, the caller's) once its last missing fragment came, else null.
  Data *add(const uint8_t receiver[12], Data *fragment, uint64_t now);
  // Contexts currently held.
  size_t size();
  // Contexts evicted to make room for new samples.
  uint64_t evicted();

 private:
  using Key = std::array<uint8_t, 24>;  // receiving participant's prefix, sender's prefix
  struct Context {
    Data *partial = nullptr;  // one count; a DATA with a payload of the sample size, written where fragments landed
    int64_t sequence = 0;
    uint32_t fragment_size = 0;
    uint32_t sample_size = 0;
    uint64_t last_heard = 0;  // time of the latest fragment
    std::vector<bool> missing;
    uint64_t missing_count = 0;

    Context() = default;
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    Context(Context &&other) noexcept;
    Context &operator=(Context &&other) noexcept;
    ~Context();
  };

  void refuse(Data *fragment, const char *why);
  // Evict the least recently heard contexts until one more of `bytes` fits.
  void make_room(uint64_t bytes);

  const char *traffic_;
  const char *no_memory_;
  std::mutex mutex_;
  std::map<Key, Context> contexts_;  // guarded by mutex_
  uint64_t bytes_ = 0;               // sample bytes of the contexts; guarded by mutex_
  uint64_t evicted_ = 0;             // guarded by mutex_
};
