// The reorder buffer: a reader's 256-sequence-number window on one matched
// writer, which reassembles fragments and yields the ACKNACK/NACK_FRAG sets.
//
// Ownership and threading:
// - Every DataWriterProxy embeds one buffer: reorder_buffer_init when the
//   proxy is made, reorder_buffer_fini when it goes (after it left its reader).
// - The buffer has no lock. It is used only on the participant's protocol
//   engine thread, which runs every receive handler of the reader.
// - A slot owns the one count of the record it holds (a complete sample, or
//   the assembly a fragmented sample is copied into) and its fragment bitmap,
//   which it keeps for the next sample of the slot unless it grew large.
// - push takes the caller's count over only when it answers true; take hands
//   each delivered record's count to its callback.
// - Peer numbers are checked here before anything is allocated from them: a
//   fragment must agree with the first fragment of its sample, a sample may be
//   at most `max_sample_size` bytes cut in at most REORDER_MAX_FRAGMENTS
//   fragments, and the assemblies in progress together (payloads and their
//   fragment bitmaps) at most `max_assembly_bytes`.
// - Memory follows the bytes received: an assembly's payload is reserved but
//   written only where fragments land, and its fragment bitmap is filled only
//   up to the highest fragment heard (words past it count as all missing).
//   The window's slots themselves are allocated when the first sample
//   arrives: a matched writer that never sends one (a silent peer's
//   built-in writers) costs the buffer's bookkeeping only.
// - The buffers of one participant may share a reorder_budget: all their
//   assemblies together stay within its limit, and a new assembly that does
//   not fit evicts the oldest incomplete ones (of any buffer sharing it; a
//   reliable writer sends an evicted sample again). The budget's mutex guards
//   its list and every slot linked in it; a buffer links and unlinks its
//   slots under it, so that eviction (on the protocol engine thread) and a
//   buffer's fini (wherever its proxy goes) do not race.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "data.h"

inline constexpr int32_t REORDER_WINDOW = 256;
inline constexpr uint32_t REORDER_BITMAP_WORDS = REORDER_WINDOW / 32;

// Defaults of the allocation caps: generous for real samples, far from what a
// forged announcement could otherwise make a reader reserve.
inline constexpr uint64_t REORDER_MAX_SAMPLE_SIZE_DEFAULT = uint64_t(128) << 20;
inline constexpr uint64_t REORDER_MAX_ASSEMBLY_BYTES_DEFAULT = uint64_t(512) << 20;
// Most fragments one sample may be cut in: a 128 MiB sample in fragments of
// 1 KiB. Smaller fragments of a large sample serve no real writer and only
// make the fragment bitmap (and the work per fragment) grow.
inline constexpr uint64_t REORDER_MAX_FRAGMENTS = uint64_t(1) << 17;
// Default limit of a participant's budget over all its readers' assemblies.
inline constexpr uint64_t REORDER_BUDGET_DEFAULT = uint64_t(512) << 20;

// Called with the number of sequence numbers given up; the reader counts them
// as lost samples.
typedef void (*reorder_lost_fn)(void *context, uint64_t count);
// Delivery callback of reorder_buffer_take: true takes the record over (its
// count is the callback's), false stops the delivery with the record kept.
typedef bool (*reorder_take_fn)(void *context, Data *record);

struct reorder_lost_callback {
  void *context;
  reorder_lost_fn on_lost;
};

struct reorder_buffer;
struct reorder_budget;

struct reorder_slot {
  Data *record;                    // complete sample or assembly; null when empty
  uint32_t *fragment_bitmap;       // bit of fragment f: 31 - (f-1)%32 of word (f-1)/32; 1 = missing
  uint32_t next_missing_fragment;  // 32k + 1, at or below the first missing fragment
  uint32_t bitmap_words;           // words allocated in fragment_bitmap
  uint32_t bitmap_ready;           // words filled in; the words after them are all missing
  uint32_t fragments_received;
  uint32_t total_fragments;
  // Place in the budget's list of assemblies while one is in progress
  // (guarded by the budget's mutex).
  reorder_buffer *owner;  // the buffer of the slot while linked, else null
  reorder_slot *older;
  reorder_slot *newer;
};

// Bytes of the assemblies of all the buffers that share it, at most `limit`;
// the list runs from the oldest assembly begun to the newest.
struct reorder_budget {
  std::mutex mutex;
  uint64_t limit = REORDER_BUDGET_DEFAULT;  // constant once buffers use it
  uint64_t used = 0;                        // guarded by mutex
  uint64_t evicted = 0;                     // assemblies evicted to make room; guarded by mutex
  reorder_slot *oldest = nullptr;           // guarded by mutex
  reorder_slot *newest = nullptr;           // guarded by mutex
};

struct reorder_buffer {
  uint8_t reliable;  // constant after init
  // Sequence number s lives in slots[s % 256]; null until the first sample
  // (or rewound record) needs a slot, then REORDER_WINDOW of them.
  reorder_slot *slots;
  // Offset d from base is bit 31 - d%32 of word d/32 in both bitmaps.
  uint32_t missing[REORDER_BITMAP_WORDS];     // 1 = hole (not received, not irrelevant)
  uint32_t collecting[REORDER_BITMAP_WORDS];  // 0 = fragments being collected
  rtps_SequenceNumber base;                   // first sequence number not delivered
  // Positions from base an ACKNACK reports (0 to 256): everything received,
  // declared irrelevant or announced by a non-final HEARTBEAT, never more.
  int32_t numBits;
  reorder_lost_callback lost;
  // First sequence number that can count as lost: where the writer stood
  // when this reader first heard of it (its first sample, heartbeat or
  // GAP); 0 until then. What the writer wrote before is not the reader's.
  rtps_SequenceNumber counted_from;
  uint64_t max_sample_size;     // cap of one reassembled sample (setting)
  uint64_t max_assembly_bytes;  // cap of all assemblies in progress (setting)
  uint64_t assembly_bytes;      // payload and bitmap bytes of assemblies in progress
  reorder_budget *budget;       // shared with the participant's other buffers, or null
};

// Empty window at base 1, numBits 0, default caps.
void reorder_buffer_init(reorder_buffer *buffer, reorder_lost_callback lost, int32_t reliable);
// Change the caps (0 keeps a cap as it is); assemblies already started stay.
void reorder_buffer_set_limits(reorder_buffer *buffer, uint64_t max_sample_size, uint64_t max_assembly_bytes);
// Share `budget` (outliving the buffer) with other buffers; set before the
// first fragment arrives.
void reorder_buffer_set_budget(reorder_buffer *buffer, reorder_budget *budget);
// Release every held record and every fragment bitmap.
void reorder_buffer_fini(reorder_buffer *buffer);

// Offer a DATA or DATA_FRAG record. True: the buffer took the caller's count
// over (kept the record, or merged its fragments and released it). False: the
// caller still owns it (old, duplicate, beyond the window, not a sample,
// malformed or disagreeing fragment, over a cap, or memory short).
bool reorder_buffer_push(reorder_buffer *buffer, Data *record);
// Hand the complete samples from the base on, in order, to `callback` (null:
// release them); answer how many were handed over, and move the base past
// every delivered or irrelevant position.
int32_t reorder_buffer_take(reorder_buffer *buffer, reorder_take_fn callback, void *context);
// Undo the last take from sequence number `sn` on, which the reader could not
// keep: `sn` becomes a hole again, so that the next ACKNACK's base is `sn` and
// the writer sends it again. `records` (count of them, in sequence order) are
// the samples after `sn` that the take handed out and nobody consumed: they
// go back to their positions (the buffer takes their counts over, whatever
// the answer); the other positions between `sn` and the base were passed as
// irrelevant and stay so. Samples and assemblies held `REORDER_WINDOW` or
// more past `sn` fall out of the window and are released (the writer sends
// them again). False, with only the records released, when `sn` does not lie
// within a window before the base.
bool reorder_buffer_rewind(reorder_buffer *buffer, rtps_SequenceNumber sn, Data *const *records, int32_t count);
// Apply a GAP record: holes it names become irrelevant; held samples and
// assemblies stay.
void reorder_buffer_gap(reorder_buffer *buffer, const Data *gap);
// Apply a HEARTBEAT's range: what lies before firstSN is given up (holes and
// assemblies reported lost, complete samples kept for delivery); a non-final
// HEARTBEAT extends numBits to lastSN. Losses are reported only from
// counted_from on, so a first HEARTBEAT of a writer met late reports none.
void reorder_buffer_update_heartbeat(reorder_buffer *buffer, rtps_SequenceNumber firstSN, rtps_SequenceNumber lastSN,
                                     bool final);

// ACKNACK set: writes the base and (numBits + 31) / 32 words (room for 8),
// first position in the top bit of word 0; 1 = asked for. Answers numBits.
int32_t reorder_buffer_bitmap(const reorder_buffer *buffer, rtps_SequenceNumber *base, uint32_t *bitmap);
// NACK_FRAG set of sequence number `sn` up to fragment `last` (0: the whole
// sample): writes the fragment base and the words (room for 8); answers the
// number of bits, 0 when nothing is to be asked.
uint32_t reorder_buffer_bitmap_frag(const reorder_buffer *buffer, rtps_SequenceNumber sn, uint32_t last,
                                    uint32_t *fragment_base, uint32_t *bitmap);
// Smallest offset at or above `from` whose fragments are being collected, or -1.
int32_t reorder_buffer_next_frag(const reorder_buffer *buffer, int32_t from);
// Diagnostic text: the base, numBits and one digit per reported position.
void reorder_buffer_dump(const reorder_buffer *buffer, const char *title, FILE *stream);
