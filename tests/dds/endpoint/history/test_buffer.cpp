// Writer history window: the push, drop, acknowledgement, growth and
// collection rules as one table of cases, and the bitmap frames as another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "buffer.h"

namespace korvo::test {
namespace {

// Builds history windows entry by entry and compares what is left of them with hand-worked
// results. Entries made here are pushed through small helpers that free an entry the window
// refuses; an accepted one belongs to the window. Tables of cases drive the window rules and the
// gap frames, where a window runs from first+1 to last, so first itself is outside it. Separate
// tests then follow reads, replacement, delayed release, per-instance limits, the dump and
// fragment assembly, mostly by reading the window back as text or by looking at reference counts.
// Entries read from a window carry a count of their own and must be freed by the reader.
Data *make_entry(uint64_t seq, uint16_t kind = RTPS_KIND_DATA, uint8_t key = 0) {
  Data *d = Data_alloc();
  d->kind = kind;
  d->sample.sequence_number = static_cast<rtps_SequenceNumber>(seq);
  d->sample.key_hash[15] = key;
  if (kind == RTPS_KIND_DATA) Data_alloc_serialized(d, 8);
  return d;
}

// Ties the window to a scope, so that a failed ASSERT, which returns from the test early, still
// deletes it together with the entries it holds.
struct BufferDeleter {
  void operator()(Buffer *b) const { Buffer_delete(b); }
};
using BufferPtr = std::unique_ptr<Buffer, BufferDeleter>;

// Growth is switched on through the field after creation, so it must be set before the first push
// for a case to see it from the start.
BufferPtr make_buffer(uint32_t drop, uint32_t ack, uint32_t get, uint32_t capacity, bool growable = false) {
  const uint8_t guid[16] = {1, 2, 3};
  Buffer *b = Buffer_create(drop, ack, get, BufferDriver_memory(capacity), nullptr, guid);
  b->growable = growable;
  return BufferPtr(b);
}

// Returns whether the window took the entry. A refused push leaves ownership with the caller, so
// the entry is freed here; after an accepted one it must not be touched, since the window may
// already be its sole owner.
bool push(Buffer *b, uint64_t seq, uint16_t kind = RTPS_KIND_DATA, uint8_t key = 0) {
  Data *d = make_entry(seq, kind, key);
  if (Buffer_push(b, d, nullptr, nullptr)) return true;
  Data_free(d);
  return false;
}

// The window first+1..last as one character per position: D sample, F
// incomplete sample, G gap, . hole.
std::string layout(Buffer *b) {
  // The range is first exclusive, last inclusive: first 2 and last 5 give the three positions 3, 4
  // and 5. An empty window has first equal to last and returns before a read of zero entries is
  // tried.
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(b, &first, &last);
  std::string out;
  if (last <= first) return out;
  std::vector<Data *> entries(last - first);
  const uint32_t n = Buffer_read_by_seq(b, entries.data(), static_cast<uint32_t>(entries.size()), first + 1, last);
  for (uint32_t i = 0; i < n; ++i) {
    // Indexed by the entry kind, so the order of these characters must match the values of the
    // kinds: hole, gap, sample, fragment. A hole is read as a null entry, which Buffer_entry_kind
    // accepts and which has no count to give back.
    static const char kinds[] = {'.', 'G', 'D', 'F'};
    out += kinds[Buffer_entry_kind(entries[i])];
    if (entries[i] != nullptr) Data_free(entries[i]);
  }
  return out;
}

// Collection hands the sample's count to this callback, which notes the number and gives the count
// back at once; without the free each collected sample would leak.
int keep_all(Buffer *, Data *sample, void *arg) {
  static_cast<std::vector<uint64_t> *>(arg)->push_back(static_cast<uint64_t>(sample->sample.sequence_number));
  Data_free(sample);
  return 1;
}

// A non-zero answer refuses the entry: the VETO step, which pushes with this callback, expects 0
// from Buffer_push.
int refuse_veto(Buffer *, Data *, void *) {
  return 1;
}

enum class Op { PUSH, FRAG, GAP, ACK, COLLECT, TAKE, SKIP, VETO };
// One operation with its argument, a sequence number for most of them but the largest number of
// entries for COLLECT and TAKE. SKIP has no result to compare, so its rows expect 0.
struct Step {
  Op op;
  uint64_t arg;
  int64_t expect;  // push/gap: 1 accepted; ack: positions removed; collect/take: samples kept
};

// The policies, the steps to replay and the state expected after the last step. The window text
// starts at first+1, and capacity_after differs from capacity just where the ring has grown.
struct BufferCase {
  const char *name;
  uint32_t drop, ack, get, capacity;
  bool growable;
  std::vector<Step> steps;
  uint64_t first, last, rejected;
  std::string window;
  uint32_t capacity_after;
};

// What a full window does with a new position: OLD lets the oldest entries go, acknowledged or
// not, while NEW refuses the push unless acknowledged positions can make room or the ring can
// grow.
constexpr uint32_t OLD = BUFFER_DROP_OLD, NEW = BUFFER_DROP_NEW;
// With ADROP an acknowledgement removes the positions at once; with AKEEP it removes none, and
// they leave one by one when a push into the full window needs their place.
constexpr uint32_t ADROP = BUFFER_ACK_DROP, AKEEP = BUFFER_ACK_NOT_DROP;
// NOHOLE makes collection stop at the first hole or incomplete sample, HOLE lets it step over them
// as long as a complete sample follows.
constexpr uint32_t HOLE = BUFFER_GET_HOLE, NOHOLE = BUFFER_GET_NOT_HOLE;

// Some rows worked out. Pushing 10 into a drop-old window of 4 moves first to 10 - 4 = 6, so 7 to
// 9 are holes and the text is "...D". A growable ring of 2 doubles to 4 on push 3 and to 8 on push
// 5. Pushing 9 after 1 needs 9 places: the ring doubles once to 4, the push is still refused, and
// the new capacity stays. With AKEEP, 2 acknowledged and capacity 2, pushes 3 and 4 each displace
// one acknowledged entry, and 5 is refused because 3 is not acknowledged.
const BufferCase kCases[] = {
    {"push_at_or_below_first_refused",
     OLD,
     ADROP,
     NOHOLE,
     4,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::ACK, 2, 2}, {Op::PUSH, 2, 0}, {Op::PUSH, 1, 0}},
     2,
     2,
     0,
     "",
     4},
    {"duplicate_counted_as_rejected",
     OLD,
     ADROP,
     NOHOLE,
     4,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::PUSH, 2, 0}, {Op::PUSH, 1, 0}},
     0,
     2,
     2,
     "DD",
     4},
    {"hole_filled_later",
     OLD,
     ADROP,
     NOHOLE,
     4,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 3, 1}, {Op::PUSH, 2, 1}},
     0,
     3,
     0,
     "DDD",
     4},
    {"veto_refuses_without_entering", OLD, ADROP, NOHOLE, 4, false, {{Op::VETO, 1, 0}}, 0, 0, 0, "", 4},
    {"jump_leaves_holes", NEW, ADROP, NOHOLE, 8, false, {{Op::PUSH, 1, 1}, {Op::PUSH, 5, 1}}, 0, 5, 0, "D...D", 8},
    {"jump_drop_old_moves_first",
     OLD,
     ADROP,
     NOHOLE,
     4,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::PUSH, 10, 1}},
     6,
     10,
     0,
     "...D",
     4},
    {"drop_old_full_drops_oldest",
     OLD,
     AKEEP,
     NOHOLE,
     3,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::PUSH, 3, 1}, {Op::PUSH, 4, 1}, {Op::PUSH, 5, 1}},
     2,
     5,
     0,
     "DDD",
     3},
    {"drop_new_nothing_acked_refuses",
     NEW,
     ADROP,
     NOHOLE,
     2,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::PUSH, 3, 0}},
     0,
     2,
     0,
     "DD",
     2},
    {"ack_drop_removes_at_once",
     NEW,
     ADROP,
     NOHOLE,
     4,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::PUSH, 3, 1}, {Op::ACK, 2, 2}},
     2,
     3,
     0,
     "D",
     4},
    {"ack_above_last_is_clamped",
     NEW,
     ADROP,
     NOHOLE,
     4,
     false,
     {{Op::PUSH, 1, 1}, {Op::ACK, 9, 1}, {Op::PUSH, 2, 1}},
     1,
     2,
     0,
     "D",
     4},
    {"ack_not_drop_keeps_acked",
     NEW,
     AKEEP,
     NOHOLE,
     4,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::ACK, 2, 0}},
     0,
     2,
     0,
     "DD",
     4},
    {"ack_not_drop_full_leaves_one_at_a_time",
     NEW,
     AKEEP,
     NOHOLE,
     2,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::ACK, 2, 0}, {Op::PUSH, 3, 1}, {Op::PUSH, 4, 1}, {Op::PUSH, 5, 0}},
     2,
     4,
     0,
     "DD",
     2},
    {"ack_not_drop_jump_in_unfilled_window_refused",
     NEW,
     AKEEP,
     NOHOLE,
     4,
     false,
     {{Op::PUSH, 1, 1}, {Op::ACK, 1, 0}, {Op::PUSH, 6, 0}},
     0,
     1,
     0,
     "D",
     4},
    {"drop_new_ack_drop_frees_up_to_acked",
     NEW,
     ADROP,
     NOHOLE,
     2,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::PUSH, 3, 0}, {Op::ACK, 1, 1}, {Op::PUSH, 3, 1}},
     1,
     3,
     0,
     "DD",
     2},
    {"growable_doubles_once_per_push",
     NEW,
     ADROP,
     NOHOLE,
     2,
     true,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::PUSH, 3, 1}, {Op::PUSH, 4, 1}, {Op::PUSH, 5, 1}},
     0,
     5,
     0,
     "DDDDD",
     8},
    {"growable_jump_beyond_double_refused",
     NEW,
     ADROP,
     NOHOLE,
     2,
     true,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 9, 0}},
     0,
     1,
     0,
     "D",
     4},
    {"gap_beyond_last_and_inside",
     NEW,
     ADROP,
     NOHOLE,
     8,
     false,
     {{Op::PUSH, 1, 1}, {Op::GAP, 3, 1}, {Op::GAP, 1, 0}, {Op::GAP, 2, 1}},
     0,
     3,
     0,
     "DGG",
     8},
    {"gap_refused_by_full_keep_all_window",
     NEW,
     AKEEP,
     NOHOLE,
     2,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::GAP, 3, 0}},
     0,
     2,
     0,
     "DD",
     2},
    {"collect_not_hole_stops_at_hole",
     NEW,
     ADROP,
     NOHOLE,
     8,
     false,
     {{Op::PUSH, 1, 1}, {Op::GAP, 2, 1}, {Op::PUSH, 3, 1}, {Op::PUSH, 5, 1}, {Op::COLLECT, 8, 2}},
     3,
     5,
     0,
     ".D",
     8},
    {"collect_not_hole_stops_at_fragment",
     NEW,
     ADROP,
     NOHOLE,
     8,
     false,
     {{Op::PUSH, 1, 1}, {Op::FRAG, 2, 1}, {Op::PUSH, 3, 1}, {Op::COLLECT, 8, 1}},
     1,
     3,
     0,
     "FD",
     8},
    {"collect_hole_steps_over_holes",
     NEW,
     ADROP,
     HOLE,
     8,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 4, 1}, {Op::COLLECT, 8, 2}},
     4,
     4,
     0,
     "",
     8},
    {"collect_hole_drops_fragment_before_sample",
     NEW,
     ADROP,
     HOLE,
     8,
     false,
     {{Op::FRAG, 1, 1}, {Op::GAP, 2, 1}, {Op::PUSH, 4, 1}, {Op::COLLECT, 8, 1}},
     4,
     4,
     0,
     "",
     8},
    {"collect_hole_keeps_trailing_fragment",
     NEW,
     ADROP,
     HOLE,
     8,
     false,
     {{Op::PUSH, 1, 1}, {Op::FRAG, 2, 1}, {Op::COLLECT, 8, 1}},
     1,
     2,
     0,
     "F",
     8},
    {"collect_max_bounds_the_walk",
     NEW,
     ADROP,
     NOHOLE,
     8,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::PUSH, 3, 1}, {Op::COLLECT, 2, 2}},
     2,
     3,
     0,
     "D",
     8},
    {"take_moves_samples",
     NEW,
     AKEEP,
     HOLE,
     8,
     false,
     {{Op::PUSH, 1, 1}, {Op::GAP, 2, 1}, {Op::PUSH, 3, 1}, {Op::TAKE, 8, 2}},
     3,
     3,
     0,
     "",
     8},
    {"collect_empty_window", NEW, ADROP, HOLE, 8, false, {{Op::COLLECT, 8, 0}}, 0, 0, 0, "", 8},
    {"skip_moves_window",
     OLD,
     ADROP,
     NOHOLE,
     8,
     false,
     {{Op::PUSH, 1, 1}, {Op::PUSH, 2, 1}, {Op::PUSH, 3, 1}, {Op::SKIP, 2, 0}, {Op::SKIP, 1, 0}},
     2,
     3,
     0,
     "D",
     8},
    {"skip_beyond_last_then_push",
     OLD,
     ADROP,
     NOHOLE,
     8,
     false,
     {{Op::PUSH, 1, 1}, {Op::SKIP, 6, 0}, {Op::PUSH, 6, 0}, {Op::PUSH, 7, 1}},
     6,
     7,
     0,
     "D",
     8},
};

class BufferCases : public ::testing::TestWithParam<BufferCase> {};

// Replays the steps on a fresh window, checking each result as it comes so that a failure names
// its step, and compares the final state afterwards. The layout is read last among the window
// checks because reading takes and returns counts but moves nothing.
TEST_P(BufferCases, WindowFollowsPolicies) {
  const BufferCase &c = GetParam();
  BufferPtr b = make_buffer(c.drop, c.ack, c.get, c.capacity, c.growable);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step &s = c.steps[i];
    // Stays 0 for a SKIP, which returns nothing.
    int64_t got = 0;
    std::vector<uint64_t> kept;
    switch (s.op) {
      case Op::PUSH:
        got = push(b.get(), s.arg);
        break;
      case Op::FRAG:
        got = push(b.get(), s.arg, RTPS_KIND_DATA_FRAG);
        break;
      case Op::GAP:
        got = Buffer_gap(b.get(), s.arg);
        break;
      case Op::ACK:
        got = static_cast<int64_t>(Buffer_acked(b.get(), s.arg));
        break;
      case Op::SKIP:
        Buffer_skip(b.get(), s.arg);
        break;
      case Op::COLLECT:
        got = Buffer_collect(b.get(), keep_all, &kept, static_cast<uint32_t>(s.arg));
        break;
      case Op::TAKE: {
        // Sized by the step's limit, which is also passed as the maximum, so the call cannot write
        // past the vector.
        std::vector<Data *> out(s.arg);
        got = Buffer_take(b.get(), out.data(), static_cast<uint32_t>(s.arg));
        for (int64_t k = 0; k < got; ++k) {
          // Gaps and holes passed on the way are consumed without being handed out: taking from
          // sample 1, gap 2, sample 3 gives two entries and still moves first to 3.
          EXPECT_EQ(Buffer_entry_kind(out[k]), BUFFER_ENTRY_SAMPLE);
          Data_free(out[k]);
        }
        break;
      }
      case Op::VETO: {
        Data *d = make_entry(s.arg);
        got = Buffer_push(b.get(), d, refuse_veto, nullptr);
        // The refused push left the entry with this step, so it is freed here.
        Data_free(d);
        break;
      }
    }
    EXPECT_EQ(got, s.expect) << "step " << i;
  }
  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(b.get(), &first, &last);
  EXPECT_EQ(first, c.first);
  EXPECT_EQ(last, c.last);
  // Counts duplicates of a position already filled. A push at or below first, one that finds no
  // room and a vetoed one are refused without being counted, as their rows expect 0.
  EXPECT_EQ(b->rejected, c.rejected);
  EXPECT_EQ(layout(b.get()), c.window);
  EXPECT_EQ(b->driver->capacity, c.capacity_after);
  // The driver's own copy of the window moves with the Buffer's.
  EXPECT_EQ(b->driver->seq_first, c.first);
  EXPECT_EQ(b->driver->seq_last, c.last);
}

// The row's name becomes part of the test name, so it must be unique in the table and hold just
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(History, BufferCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Build a window at first = 10 from a layout string (D, F, G, .).
BufferPtr window_of(const std::string &text) {
  // 64 places are more than the longest layout in use needs, so no push here fails for want of
  // room.
  BufferPtr b = make_buffer(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_HOLE, 64);
  // Skipping on an empty window sets both first and last to 10, which makes 11 the first position
  // that can be filled.
  Buffer_skip(b.get(), 10);
  for (size_t i = 0; i < text.size(); ++i) {
    const uint64_t seq = 11 + i;
    // A dot pushes nothing and keeps this true. Its hole exists in the window once a later
    // position is filled: "D.D" reaches 13, while a text of dots alone leaves last at 10.
    bool ok = true;
    if (text[i] == 'D') ok = push(b.get(), seq);
    if (text[i] == 'F') ok = push(b.get(), seq, RTPS_KIND_DATA_FRAG);
    if (text[i] == 'G') ok = Buffer_gap(b.get(), seq);
    EXPECT_TRUE(ok) << "position " << seq;
  }
  return b;
}

std::string bits_of(const uint32_t *words, uint32_t count) {
  std::string out;
  // Bit 0 of a frame is the highest bit of the first word. Position 33 of the frame, for example,
  // is word 33 / 32 = 1 shifted right by 31 - 1 = 30.
  for (uint32_t i = 0; i < count; ++i) out += (words[i / 32] >> (31 - i % 32) & 1) ? '1' : '0';
  return out;
}

// from and to go in as the range asked for and come back as the frame used; bit i stands for
// position from_out + i. In each row used is to_out - from_out + 1, which is 0 when to lies at
// first: 10 - 11 + 1.
struct FrameCase {
  const char *name;
  std::string window;  // positions 11, 12, ...
  uint64_t from, to;
  uint32_t count;
  uint64_t from_out, to_out;
  uint32_t used;
  std::string gap_bits;  // Buffer_bitmap_gap
};

// For "D.GD.D" from 11 to 15 the bits are sample 0, hole 1, gap 1, sample 0, hole 1, and the rest
// of the 8 stay 0. to comes back as the last position marked, so "G.DD" ends at 12; with nothing
// marked it falls back to from, and one clear bit is used. In the last row the window is empty, so
// 11 to 44 all lie beyond last: 34 set bits, two of them in the second word.
const FrameCase kFrames[] = {
    {"to_at_first_gives_no_bits", "DDD", 3, 10, 8, 11, 10, 0, "00000000"},
    {"from_beyond_last_sets_every_bit", "DD", 20, 100, 8, 20, 27, 8, "11111111"},
    {"holes_and_gaps_marked", "D.GD.D", 11, 15, 8, 11, 15, 5, "01101000"},
    {"to_is_last_gap_found", "G.DD", 11, 14, 8, 11, 12, 2, "11000000"},
    {"no_gap_leaves_to_at_from", "DDD", 11, 13, 8, 11, 11, 1, "00000000"},
    {"from_clamped_to_first", ".D", 1, 12, 8, 11, 11, 1, "10000000"},
    {"count_limits_frame", "G.G.G.G.G.", 11, 20, 4, 11, 14, 4, "1111"},
    {"frame_crosses_a_word", "..................................", 11, 44, 40, 11, 44, 34,
     "1111111111111111111111111111111111000000"},
};

class FrameCases : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameCases, GapBitmap) {
  const FrameCase &c = GetParam();
  BufferPtr b = window_of(c.window);
  uint32_t bits[DATA_BITMAP_WORDS];
  // bits_of reads count bits, more than the frame may use, so the rest must hold a defined 0.
  std::memset(bits, 0, sizeof bits);
  uint64_t from = c.from;
  uint64_t to = c.to;
  EXPECT_EQ(Buffer_bitmap_gap(b.get(), bits, c.count, &from, &to), c.used);
  EXPECT_EQ(from, c.from_out);
  EXPECT_EQ(to, c.to_out);
  EXPECT_EQ(bits_of(bits, c.count), c.gap_bits);
}

INSTANTIATE_TEST_SUITE_P(History, FrameCases, ::testing::ValuesIn(kFrames),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BufferBitmap, MissingAndFragmentMapsShareTheFrame) {
  // 11 D, 12 hole, 13 F, 14 G, 15 D; the leading sample is stepped over.
  BufferPtr b = window_of("D.FGD");
  uint32_t missing[DATA_BITMAP_WORDS];
  uint32_t frags[DATA_BITMAP_WORDS];
  uint64_t from = 11;
  uint64_t to = 20;
  // from moves from 11 to 12, the first position without a complete entry, and 8 bits starting
  // there end at 19 instead of the 20 asked for.
  EXPECT_EQ(Buffer_bitmap(b.get(), missing, frags, 8, &from, &to), 8u);
  EXPECT_EQ(from, 12u);
  EXPECT_EQ(to, 19u);
  // Positions beyond last (16-19) are missing, not fragments.
  EXPECT_EQ(bits_of(missing, 8), "11001111");
  EXPECT_EQ(bits_of(frags, 8), "01001111");

  // A frame wholly beyond last, which is 15: from is kept at 30, four bits end at 33, and each of
  // them is missing with no fragment.
  from = 30;
  to = 40;
  EXPECT_EQ(Buffer_bitmap(b.get(), missing, frags, 4, &from, &to), 4u);
  EXPECT_EQ(to, 33u);
  EXPECT_EQ(bits_of(missing, 4), "1111");
  EXPECT_EQ(bits_of(frags, 4), "0000");
}

TEST(BufferRead, KeyHashReadSkipsHolesAndOthers) {
  // Pushing 1, 3 and 5 leaves holes at 2 and 4, and the entry at 3 has another key, so a read for
  // key 7 must pass over both kinds to reach 5.
  BufferPtr b = make_buffer(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_HOLE, 16);
  ASSERT_TRUE(push(b.get(), 1, RTPS_KIND_DATA, 7));
  ASSERT_TRUE(push(b.get(), 3, RTPS_KIND_DATA, 8));
  ASSERT_TRUE(push(b.get(), 5, RTPS_KIND_DATA, 7));
  uint8_t key[16] = {};
  key[15] = 7;
  Data *out[4] = {};
  ASSERT_EQ(Buffer_read_by_keyhash(b.get(), out, 4, key), 2u);
  EXPECT_EQ(out[0]->sample.sequence_number, 1);
  EXPECT_EQ(out[1]->sample.sequence_number, 5);
  // The reader's own count keeps the entry valid after the window drops it.
  EXPECT_EQ(Buffer_acked(b.get(), 5), 5u);
  EXPECT_EQ(out[1]->sample.sequence_number, 5);
  Data_free(out[0]);
  Data_free(out[1]);
}

TEST(BufferRead, RangeReadAcrossTheRingSeam) {
  BufferPtr b = make_buffer(BUFFER_DROP_OLD, BUFFER_ACK_DROP, BUFFER_GET_HOLE, 4);
  // Seven pushes into four places wrap the ring and leave positions 4 to 7. The read from 1 to 100
  // below is cut to that range.
  for (uint64_t s = 1; s <= 7; ++s) ASSERT_TRUE(push(b.get(), s));
  Data *out[8] = {};
  ASSERT_EQ(Buffer_read_by_seq(b.get(), out, 8, 1, 100), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i]->sample.sequence_number, static_cast<rtps_SequenceNumber>(4 + i));
    Data_free(out[i]);
  }
  // Here the size of the output is the limit: 5 to 7 are present, two are returned, and the lowest
  // come first.
  EXPECT_EQ(Buffer_read_by_seq(b.get(), out, 2, 5, 100), 2u);
  EXPECT_EQ(out[0]->sample.sequence_number, 5);
  EXPECT_EQ(out[1]->sample.sequence_number, 6);
  Data_free(out[0]);
  Data_free(out[1]);
}

TEST(BufferReplace, ReplacesAnOccupiedPosition) {
  BufferPtr b = make_buffer(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_HOLE, 4);
  ASSERT_TRUE(push(b.get(), 1, RTPS_KIND_DATA, 1));
  // A plain push at a filled position is refused as a duplicate; replacing succeeds, takes over
  // the new entry and leaves the position where it was, which the changed key byte shows.
  ASSERT_TRUE(Buffer_replace_by_keyhash(b.get(), make_entry(1, RTPS_KIND_DATA, 2)));
  Data *out[1] = {};
  ASSERT_EQ(Buffer_read_by_seq(b.get(), out, 1, 1, 1), 1u);
  EXPECT_EQ(out[0]->sample.key_hash[15], 2);
  Data_free(out[0]);
}

// The trigger is true while a push would find room: true when empty, false with both places
// filled, and true again once the acknowledgement of 1 has removed a position.
TEST(BufferAvail, TriggerFollowsRoomInTheWindow) {
  BufferPtr b = make_buffer(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_NOT_HOLE, 2);
  EXPECT_TRUE(Buffer_AvailGuardCondition_get_trigger_value(b->avail));
  ASSERT_TRUE(push(b.get(), 1));
  ASSERT_TRUE(push(b.get(), 2));
  EXPECT_FALSE(Buffer_AvailGuardCondition_get_trigger_value(b->avail));
  EXPECT_EQ(Buffer_acked(b.get(), 1), 1u);
  EXPECT_TRUE(Buffer_AvailGuardCondition_get_trigger_value(b->avail));
  EXPECT_EQ(Buffer_size(b.get()), 1u);
}

// Records the test holds a count on, pushed the writer's way, so that the
// history's own count shows whether it let go of each.
class HeldRecords {
 public:
  explicit HeldRecords(Buffer *b) : b_(b) {}
  ~HeldRecords() {
    for (Data *d : held_) Data_free(d);
  }
  HeldRecords(const HeldRecords &) = delete;
  HeldRecords &operator=(const HeldRecords &) = delete;

  bool push(uint64_t seq) {
    Data *d = make_entry(seq);
    // The test's count is taken before the push, because afterwards the entry belongs to the
    // history, which may release it at any later push or acknowledgement.
    held_.push_back(Data_acquire(d));
    return Buffer_push_instance(b_, d, nullptr);
  }
  // Positions from..to the history still counts (two counts: its and ours).
  int counted(uint64_t from, uint64_t to) const {
    int n = 0;
    // Entry s is found at index s - 1, so records must be pushed as 1, 2, 3 and on without a
    // break. A count of 2 means the history still holds the record, 1 that the test is its last
    // holder. The count is a plain integer in the record, hence the atomic_ref to load it.
    for (uint64_t s = from; s <= to; ++s) n += std::atomic_ref<int32_t>(held_[s - 1]->ref_count).load() == 2 ? 1 : 0;
    return n;
  }

 private:
  // Not owned. After the window has been reset, counted() may still be called since it looks at
  // the held records alone, but push() may not.
  Buffer *b_;
  std::vector<Data *> held_;
};

TEST(BufferRelease, AcknowledgedRecordsGoBackOnTheWritersPushes) {
  // 256 places leave room for all 103 pushes, so that no refusal or drop disturbs the counts.
  BufferPtr b = make_buffer(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_NOT_HOLE, 256);
  ASSERT_TRUE(Buffer_release_on_push(b.get()));
  HeldRecords records(b.get());
  for (uint64_t s = 1; s <= 100; ++s) ASSERT_TRUE(records.push(s));
  uint64_t first = 0;
  uint64_t last = 0;

  // Pushed since the last acknowledgement: the positions leave the window at
  // once, their records wait for the pushes, a few dozen each.
  EXPECT_EQ(Buffer_acked(b.get(), 50), 50u);
  Buffer_seq(b.get(), &first, &last);
  EXPECT_EQ(first, 50u);
  EXPECT_EQ(records.counted(1, 50), 50);
  ASSERT_TRUE(records.push(101));
  // One push released 50 - 18 = 32 of the waiting records; the next one releases the remaining 18.
  // Those from 51 on are still in the window and keep both counts.
  EXPECT_EQ(records.counted(1, 50), 18);
  ASSERT_TRUE(records.push(102));
  EXPECT_EQ(records.counted(1, 50), 0);
  EXPECT_EQ(records.counted(51, 102), 52);

  // Kept for the pushes, then an acknowledgement with no push between: the
  // writer may have stopped, so that one releases its own and the kept ones.
  EXPECT_EQ(Buffer_acked(b.get(), 60), 10u);
  EXPECT_EQ(records.counted(51, 60), 10);
  EXPECT_EQ(Buffer_acked(b.get(), 70), 10u);
  EXPECT_EQ(records.counted(51, 70), 0);
  EXPECT_EQ(records.counted(71, 102), 32);

  // What still waits when the history goes is released with it.
  ASSERT_TRUE(records.push(103));
  EXPECT_EQ(Buffer_acked(b.get(), 80), 10u);
  EXPECT_EQ(records.counted(71, 80), 10);
  // Deletion releases both the ten waiting records and those still in the window, 81 to 103; the
  // test's own counts keep the records readable for the check after it.
  b.reset();
  EXPECT_EQ(records.counted(1, 103), 0);
}

TEST(BufferDriverMemory, EmptyingFollowsTheRemovedRange) {
  BufferDriver *d = BufferDriver_memory(4);
  ASSERT_NE(d, nullptr);
  for (uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(d->sample_add(d, make_entry(s), false));
  // The removal counts the three entries found, yet moves the range to its upper end 9, beyond the
  // last entry, so later adds are measured from 9.
  EXPECT_EQ(d->sample_remove_by_seq(d, 1, 9, true), 3u);
  EXPECT_EQ(d->seq_first, 9u);
  EXPECT_EQ(d->seq_last, 9u);
  // A full ring refuses an add beyond its capacity without moving seq_last.
  Data *far = make_entry(14);
  // Position 14 would need 14 - 9 = 5 places of the 4, even though the ring holds nothing. The
  // refused entry stays with the test and is freed below.
  EXPECT_FALSE(d->sample_add(d, far, false));
  EXPECT_EQ(d->seq_last, 9u);
  Data_free(far);
  // The driver was made without a Buffer around it, so the test destroys it itself.
  d->destroy(d);
}

// A durable KEEP_LAST history keeps an instance written once for late
// joiners while other instances are written on: the ring must not stretch
// from that old sample to the newest, and every read, removal and frame
// still sees the old sample in its place.
TEST(BufferLimited, AnOldSampleDoesNotStretchTheRing) {
  BufferPtr b = make_buffer(BUFFER_DROP_OLD, BUFFER_ACK_NOT_DROP, BUFFER_GET_NOT_HOLE, 4);
  // One sample is kept per instance: a push to an instance that already has one makes the older
  // one leave.
  Buffer_set_limits(b.get(), 1, 0, 0);
  InstanceSeqs once;
  InstanceSeqs busy[3];
  auto push_to = [&](InstanceSeqs *instance, uint64_t seq, uint8_t key) {
    Data *d = make_entry(seq, RTPS_KIND_DATA, key);
    if (Buffer_push_instance(b.get(), d, instance)) return true;
    Data_free(d);
    return false;
  };
  ASSERT_TRUE(push_to(&once, 1, 9));
  constexpr uint64_t kLast = 100000;
  // The three busy instances take turns through s % 3, so after the loop each keeps one of the
  // last three samples. With the old sample that makes the 4 entries held, over a span of 100000
  // positions.
  for (uint64_t s = 2; s <= kLast; ++s) ASSERT_TRUE(push_to(&busy[s % 3], s, static_cast<uint8_t>(s % 3)));
  EXPECT_LE(b->driver->capacity, 256u);
  EXPECT_EQ(b->driver->held, 4u);

  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(b.get(), &first, &last);
  // Sample 1 is still held, so first cannot pass 0, although nearly everything after it is a hole.
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, kLast);
  // A late joiner's read from the start: the old sample, holes, the newest three.
  std::vector<Data *> all(kLast);
  // The read reports each position of the range, holes as null entries, so its result is the full
  // 100000 while just four pointers need freeing.
  ASSERT_EQ(Buffer_read_by_seq(b.get(), all.data(), kLast, 1, kLast), kLast);
  std::vector<uint64_t> held;
  for (Data *d : all) {
    if (d == nullptr) continue;
    held.push_back(static_cast<uint64_t>(d->sample.sequence_number));
    Data_free(d);
  }
  EXPECT_EQ(held, (std::vector<uint64_t>{1, kLast - 2, kLast - 1, kLast}));
  uint8_t key[16] = {};
  key[15] = 9;
  Data *out[2] = {};
  ASSERT_EQ(Buffer_read_by_keyhash(b.get(), out, 2, key), 1u);
  EXPECT_EQ(out[0]->sample.sequence_number, 1);
  Data_free(out[0]);

  // The GAP frame from the start marks the holes after the old sample.
  uint32_t bits[8] = {};
  uint64_t from = 1;
  uint64_t to = kLast;
  Buffer_bitmap_gap(b.get(), bits, 256, &from, &to);
  EXPECT_EQ(from, 1u);
  EXPECT_EQ(bits[0] >> 30, 1u);  // position 1 held, position 2 a hole

  // A new sample of the old instance replaces it; the window then starts
  // at the newest three.
  ASSERT_TRUE(push_to(&once, kLast + 1, 9));
  Buffer_seq(b.get(), &first, &last);
  // With sample 1 gone the lowest one held is kLast - 2, so first is one below it, and the window
  // up to kLast + 1 is four samples without a hole.
  EXPECT_EQ(first, kLast - 3);
  EXPECT_EQ(b->driver->held, 4u);
  EXPECT_EQ(layout(b.get()), "DDDD");
}

TEST(BufferDump, NamesEveryKind) {
  BufferPtr b = window_of("D.FG");
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  Buffer_dump(b.get(), "w", f);
  // open_memstream sets text and size reliably once the stream is flushed or closed, so the close
  // must come before they are read. The memory is then the test's to free.
  std::fclose(f);
  const std::string dump(text, size);
  std::free(text);
  EXPECT_NE(dump.find("MemoryBufferDriver"), std::string::npos);
  for (const char *kind : {"DATA ", "HOLE ", "FRAG ", "GAP  "}) EXPECT_NE(dump.find(kind), std::string::npos) << kind;
}

}  // namespace
}  // namespace korvo::test

namespace korvo::test {
namespace {

// A DATA_FRAG of a 10-byte sample in 4-byte fragments (the last one 2 bytes);
// sample byte i holds i.
Data *piece(uint64_t seq, uint32_t first_fragment, uint16_t count) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA_FRAG;
  d->sample.sequence_number = static_cast<rtps_SequenceNumber>(seq);
  d->sample.sample_size = 10;
  d->sample.fragment_size = 4;
  d->sample.fragment_starting_num = first_fragment;
  d->sample.fragments_in_submessage = count;
  const uint64_t bytes = DataSample_fragment_bytes(d->sample);
  auto *p = static_cast<uint8_t *>(Data_alloc_serialized(d, bytes));
  for (uint64_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>((first_fragment - 1) * 4 + i);
  return d;
}

bool push_piece(Buffer *b, uint64_t seq, uint32_t first_fragment, uint16_t count, bool *complete,
                Buffer_veto_fn veto = nullptr) {
  Data *d = piece(seq, first_fragment, count);
  const bool ok = Buffer_push_frag(b, d, complete, veto, nullptr);
  // Freed on success as well: unlike Buffer_push, Buffer_push_frag does not take the piece over.
  Data_free(d);
  return ok;
}

TEST(BufferFrag, PiecesAssembleInAnyOrder) {
  BufferPtr b = make_buffer(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_NOT_HOLE, 8);
  bool complete = false;
  // The last and shorter fragment comes first, so the entry must be laid out from the sample size
  // in the header and not from the bytes seen so far.
  ASSERT_TRUE(push_piece(b.get(), 1, 3, 1, &complete));
  EXPECT_FALSE(complete);
  EXPECT_EQ(layout(b.get()), "F");
  EXPECT_FALSE(push_piece(b.get(), 1, 3, 1, &complete));  // already present
  // A repeated fragment is counted like a repeated sample.
  EXPECT_EQ(b->rejected, 1u);
  ASSERT_TRUE(push_piece(b.get(), 1, 1, 2, &complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(layout(b.get()), "D");
  Data *out[1] = {};
  ASSERT_EQ(Buffer_read_by_seq(b.get(), out, 1, 1, 1), 1u);
  ASSERT_EQ(Data_get_serialized_size(out[0]), 10u);
  const auto *bytes = static_cast<const uint8_t *>(Data_get_serialized_data(out[0]));
  for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(bytes[i], i);
  // The record of which fragments have arrived is dropped on completion; from then on the entry
  // reads like a sample that came whole.
  EXPECT_EQ(out[0]->sample.fragments_received, nullptr);
  Data_free(out[0]);
  // A complete sample takes no more pieces.
  EXPECT_FALSE(push_piece(b.get(), 1, 1, 1, &complete));
}

TEST(BufferFrag, VetoedCompletionRemovesTheEntry) {
  BufferPtr b = make_buffer(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_NOT_HOLE, 8);
  bool complete = false;
  ASSERT_TRUE(push(b.get(), 1));
  ASSERT_TRUE(push_piece(b.get(), 2, 1, 1, &complete));
  // Fragments 2 and 3 complete the sample, and the veto refuses it at that point. The piece
  // accepted before goes with it, but last stays at 2, so the position turns into a hole.
  EXPECT_FALSE(push_piece(b.get(), 2, 2, 2, &complete, refuse_veto));
  EXPECT_FALSE(complete);
  EXPECT_EQ(layout(b.get()), "D.");
}

TEST(BufferFrag, MalformedPieceRefused) {
  BufferPtr b = make_buffer(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_NOT_HOLE, 8);
  // Starts as true so that the check below shows the refused push clearing it.
  bool complete = true;
  Data *d = piece(1, 3, 1);
  // Changed after the piece was built with a payload for one fragment. The header now claims
  // fragments 3 and 4, while 10 bytes in pieces of 4 make just 3.
  d->sample.fragments_in_submessage = 2;  // beyond the sample's last fragment
  EXPECT_FALSE(Buffer_push_frag(b.get(), d, &complete, nullptr, nullptr));
  EXPECT_FALSE(complete);
  EXPECT_EQ(Buffer_size(b.get()), 0u);
  Data_free(d);
}

}  // namespace
}  // namespace korvo::test
