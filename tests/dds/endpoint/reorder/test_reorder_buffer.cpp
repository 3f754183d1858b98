// Reorder buffer: delivery order, loss reports, fragment reassembly and the
// acknowledgement sets, driven as scripted record sequences.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <cstdlib>
#include <string>
#include <vector>

#include "reorder_buffer.h"
#include "reorder_test_support.h"

namespace {

using korvo::test::make_data;
using korvo::test::make_frag;
using korvo::test::make_gap;
using korvo::test::sample_byte;

// Runs a reorder buffer through small scripts and checks what each step shows: push results,
// deliveries, running loss total, and bitmaps. `run` interprets a table case step by step against
// one buffer and one Sink, so a step's expectation depends on the steps before it. The standalone
// tests call the buffer directly where a script does not fit: a callback that refuses, rewinding,
// finding assemblies and the dump text. Record ownership runs through all of it: an accepted push
// gives the record to the buffer, a refused one leaves it with the caller, and a take gives it to
// the callback that accepts it.
enum class Op { Data, Frag, Gap, Heartbeat, Take, Ack, NackFrag, Lost, Limits };

// One record or query; the fields used depend on `op`.
struct Step {
  Op op;
  int64_t sn = 0;   // DATA/DATA_FRAG/NACK_FRAG sequence number, GAP start, HEARTBEAT first
  int64_t sn2 = 0;  // GAP bitmap base, HEARTBEAT last, ACKNACK/NACK_FRAG expected base
  uint32_t sample_size = 0, fragment_size = 0, first = 0, count = 0;  // DATA_FRAG; NACK_FRAG last in `first`
  // Byte count handed to make_frag, set where a case wants the data too short. A 5000-byte sample
  // in 1024-byte fragments ends with 5000 - 4 * 1024 = 904 bytes, so 903 must be refused; so must
  // 1500 for two full fragments, which need 2048.
  uint64_t payload = 0;
  // Defaults to true, so a step that means a non-final HEARTBEAT has to set it to false
  // explicitly, as `hb` does.
  bool flag = true;                  // push accepted; HEARTBEAT final
  int64_t number = 0;                // expected numBits, bit count or lost total; GAP num_bits
  std::vector<uint32_t> words = {};  // GAP bitmap, or expected set words
  std::vector<int64_t> taken = {};   // expected deliveries of a take
};

// With `accepted` false the step expects the push to be refused, and `run` then releases the
// record itself.
Step data(int64_t sn, bool accepted = true) {
  return {.op = Op::Data, .sn = sn, .flag = accepted};
}
Step frag(int64_t sn, uint32_t size, uint32_t fragment_size, uint32_t first, uint32_t count, bool accepted = true,
          uint64_t payload = 0) {
  // Designated initialisers must follow the declaration order of Step, so a field moved there has
  // to move here as well.
  return {.op = Op::Frag,
          .sn = sn,
          .sample_size = size,
          .fragment_size = fragment_size,
          .first = first,
          .count = count,
          .payload = payload,
          .flag = accepted};
}
// Makes `start` up to `bitmap_base` - 1 irrelevant, plus each position whose bit is set. gap(2, 5)
// covers 2, 3 and 4; gap(2, 2, 3, {0xA0000000u}) has an empty range and covers 2 and 4 through
// bits 0 and 2.
Step gap(int64_t start, int64_t bitmap_base, uint32_t num_bits = 0, std::vector<uint32_t> bits = {}) {
  // make_gap gets a bare pointer without a length, so the list is padded with zero words to the
  // full bitmap size.
  bits.resize(DATA_BITMAP_WORDS);
  return {.op = Op::Gap, .sn = start, .sn2 = bitmap_base, .number = num_bits, .words = bits};
}
// A final HEARTBEAT leaves the set of requested samples unchanged in the table, so the default
// here is the kind that makes the buffer ask.
Step hb(int64_t first, int64_t last, bool final = false) {
  return {.op = Op::Heartbeat, .sn = first, .sn2 = last, .flag = final};
}
Step take(std::vector<int64_t> sns) {
  return {.op = Op::Take, .taken = sns};
}
// `words` must have exactly as many entries as `num_bits` needs, rounded up to whole words,
// because the vectors are compared whole. For 0 bits the list stays empty.
Step ack(int64_t base, int32_t num_bits, std::vector<uint32_t> words = {}) {
  return {.op = Op::Ack, .sn2 = base, .number = num_bits, .words = words};
}
// The `last` argument travels in the field `first`. With `bits` 0 the step expects nothing to ask
// for, and `run` then ignores `base` and `words`.
Step nack_frag(int64_t sn, uint32_t last, int64_t base, uint32_t bits, std::vector<uint32_t> words = {}) {
  return {.op = Op::NackFrag, .sn = sn, .sn2 = base, .first = last, .number = bits, .words = words};
}
Step lost(int64_t total) {
  return {.op = Op::Lost, .number = total};
}
// Borrows the two sequence number fields for byte counts. The cases pass 0 for the limit they do
// not test, and it refuses nothing there.
Step limits(uint64_t max_sample, uint64_t max_assembly) {
  return {.op = Op::Limits, .sn = int64_t(max_sample), .sn2 = int64_t(max_assembly)};
}

// `reliable` picks the mode for the whole case. In best effort a newer sample is delivered past a
// hole and the hole counts as lost at once; in reliable mode the hole blocks delivery and is asked
// for.
struct Case {
  const char *name;
  bool reliable;
  std::vector<Step> steps;
};

// Bitmaps are read from the top bit down: bit i of a set stands for base + i, and a 1 asks for
// that position. In the first case 1 is delivered and 3 held, so base is 2 with two bits: 1 for
// the missing 2, 0 for the held 3, which gives 0x80000000. After HEARTBEAT (10, 20) the positions
// 10 to 20 make 11 bits, all set, hence 0xFFE00000. Fragment sets use the same layout, with
// fragment numbers counted from 1.
const Case kCases[] = {
    {"reliable 1, 3, 2 gives ACKNACK base 2, numBits 2, bits 1 0",
     true,
     {data(1), take({1}), data(3), take({}), ack(2, 2, {0x80000000u}), data(2), take({2, 3}), ack(4, 0)}},
    {"reliable window takes base + 255 and refuses base + 256",
     true,
     {data(257, false), data(256), ack(1, 256, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, 0xFFFFFFFEu}), take({})}},
    {"a sequence number already delivered or held is refused",
     true,
     {data(2), data(2, false), data(1), data(1, false), take({1, 2}), data(1, false), data(2, false), lost(0)}},
    {"best effort 1 then 5 delivers both and reports 2, 3, 4 lost",
     false,
     {data(1), take({1}), data(5), take({5}), lost(3), data(3, false), ack(6, 0)}},
    {"numBits stops at 256 however far the HEARTBEAT reaches",
     true,
     {hb(1, 100000), ack(1, 256, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u})}},
    {"HEARTBEAT (1, 20) then (10, 20) asks for 10 to 20 and no further",
     true,
     {hb(1, 20), ack(1, 20, {0xFFFFF000u}), hb(10, 20), lost(9), take({}), ack(10, 11, {0xFFE00000u})}},
    {"a final HEARTBEAT announces nothing", true, {hb(1, 20, true), ack(1, 0), data(2), ack(1, 2, {0x80000000u})}},
    {"HEARTBEAT firstSN 10 gives up the holes and keeps held sample 5",
     true,
     {hb(1, 4), data(5), hb(10, 12), lost(8), take({5}), ack(10, 3, {0xE0000000u})}},
    {"HEARTBEAT far ahead of an empty window moves the base there",
     true,
     {hb(1, 1), hb(1000, 1003), lost(999), take({}), ack(1000, 4, {0xF0000000u}), data(1000), take({1000})}},
    {"a writer first heard by its HEARTBEAT at 45 has lost nothing before it",
     true,
     {hb(45, 50), lost(0), take({}), ack(45, 6, {0xFC000000u}), hb(47, 50), lost(2)}},
    {"a writer first heard by its sample 45 has lost nothing before it",
     true,
     {data(45), hb(40, 50), lost(0), take({}), hb(47, 50), lost(1), take({45}), ack(47, 4, {0xF0000000u})}},
    {"best effort first heard at 3334 loses nothing, then exactly the gap",
     false,
     {data(3334), take({3334}), lost(0), data(3335), take({3335}), data(3338), take({3338}), lost(2)}},
    {"a GAP heard first makes what follows it count",
     true,
     {gap(1, 46), lost(0), hb(48, 50), lost(2), take({}), ack(48, 3, {0xE0000000u})}},
    {"GAP 2 to 4 then sample 1 delivers 1 and moves the base to 5",
     true,
     {gap(2, 5), take({}), ack(1, 4, {0x80000000u}), data(1), take({1}), ack(5, 0)}},
    {"GAP bitmap bits make single holes irrelevant",
     true,
     {data(5), gap(2, 2, 3, {0xA0000000u}), ack(1, 5, {0xA0000000u}), data(1), take({1}), ack(3, 3, {0x80000000u}),
      data(3), take({3, 5})}},
    {"GAP from below the base over held samples keeps them for delivery",
     true,
     {data(3), data(6), gap(1, 5), take({3}), ack(5, 2, {0x80000000u}), data(5), take({5, 6}), lost(0)}},
    {"GAP from below the base far ahead of a held sample keeps it", true, {data(3), gap(1, 5000), take({3}), lost(0)}},
    {"GAP far ahead of an empty window moves the base quietly",
     true,
     {gap(1, 5000), take({}), ack(5000, 0), lost(0), data(5000), take({5000})}},
    {"GAP over a sequence number being reassembled leaves the assembly",
     true,
     {frag(2, 4096, 1024, 1, 1), gap(2, 3), gap(1, 3), data(1, false), frag(2, 4096, 1024, 2, 3), take({2})}},
    {"fragments 3 and 4 of 5 land at 2048 to 4095; 5, then 1 and 2 complete it",
     true,
     {frag(1, 5120, 1024, 3, 2), take({}), nack_frag(1, 0, 1, 5, {0xC8000000u}), frag(1, 5120, 1024, 5, 1),
      nack_frag(1, 0, 1, 5, {0xC0000000u}), frag(1, 5120, 1024, 1, 2), take({1}), nack_frag(1, 0, 0, 0)}},
    {"fragments one by one in reverse order, last one short",
     true,
     {frag(1, 5000, 1024, 5, 1), frag(1, 5000, 1024, 4, 1), frag(1, 5000, 1024, 3, 1), frag(1, 5000, 1024, 2, 1),
      take({}), frag(1, 5000, 1024, 1, 1), take({1})}},
    {"all fragments in one submessage", true, {frag(1, 5000, 1024, 1, 5), take({1})}},
    {"a fragment received twice counts once",
     true,
     {frag(1, 3000, 1024, 1, 2), frag(1, 3000, 1024, 2, 1), take({}), nack_frag(1, 0, 1, 3, {0x20000000u}),
      frag(1, 3000, 1024, 3, 1), take({1})}},
    {"fragments of a complete sample are refused",
     true,
     {data(2), frag(2, 3000, 1024, 1, 1, false), frag(3, 3000, 1024, 1, 3), frag(3, 3000, 1024, 1, 1, false)}},
    {"fragments that disagree with the first one are refused",
     true,
     {frag(1, 4096, 1024, 1, 1), frag(1, 8192, 1024, 2, 1, false), frag(1, 4096, 512, 3, 1, false),
      frag(1, 4096, 1024, 2, 3), take({1})}},
    {"malformed fragments are refused",
     true,
     {frag(1, 4096, 0, 1, 1, false), frag(1, 0, 1024, 1, 1, false), frag(1, 4096, 1024, 0, 1, false),
      frag(1, 4096, 1024, 5, 1, false), frag(1, 4096, 1024, 4, 2, false), frag(1, 4096, 1024, 1, 0, false),
      frag(1, 4096, 1024, 1, 2, false, 1500), frag(1, 5000, 1024, 5, 1, false, 903),
      nack_frag(1, 3, 1, 3, {0xE0000000u}), ack(1, 1, {0x80000000u})}},
    {"a sample over the size cap is refused before anything is allocated",
     true,
     {limits(4096, 0), frag(1, 4097, 1024, 1, 1, false), frag(1, 4096, 1024, 1, 1), frag(1, 4096, 1024, 2, 3),
      take({1})}},
    {"assemblies in progress share one budget",
     true,
     {limits(0, 9000), frag(1, 8192, 1024, 1, 1), frag(2, 8192, 1024, 1, 1, false), frag(1, 8192, 1024, 2, 7),
      frag(2, 8192, 1024, 1, 8), take({1, 2})}},
    {"a DATA replaces a reassembly of the same sequence number",
     true,
     {frag(1, 4096, 1024, 1, 1), data(1), take({1}), frag(1, 4096, 1024, 2, 1, false)}},
    {"best effort drops an unfinished assembly when a newer sample comes",
     false,
     {frag(1, 4096, 1024, 1, 1), data(2), lost(1), take({2})}},
    {"NACK_FRAG before any fragment asks for 1 to last",
     true,
     {data(2), nack_frag(1, 5, 1, 5, {0xF8000000u}), nack_frag(1, 0, 0, 0), nack_frag(2, 5, 0, 0),
      nack_frag(300, 5, 0, 0)}},
    {"NACK_FRAG never asks past the sample's own fragments",
     true,
     {frag(1, 3000, 1024, 1, 1), nack_frag(1, 99, 1, 3, {0x60000000u}), nack_frag(1, 2, 1, 2, {0x40000000u}),
      nack_frag(1, 1, 0, 0)}},
    {"NACK_FRAG of many fragments starts at the word of the first missing one",
     true,
     {frag(1, 100000, 1, 1, 40000), nack_frag(1, 0, 40001, 256, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u})}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of raw
// bytes, so it has to stay in the namespace of Case.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

// Records handed over by take, in order.
struct Sink {
  // Cleared before each take step, so a step lists just its own deliveries.
  std::vector<int64_t> taken;
  // Never cleared during a case: `lost` steps compare the total since the start.
  uint64_t lost = 0;
};

// Checks a delivered record and releases it. A reassembled sample has to arrive as plain DATA too,
// and comparing each byte with sample_byte shows a fragment copied to the wrong offset.
bool collect(void *context, Data *record) {
  auto *sink = static_cast<Sink *>(context);
  sink->taken.push_back(record->sample.sequence_number);
  EXPECT_EQ(record->kind, RTPS_KIND_DATA);
  const auto *bytes = static_cast<const uint8_t *>(Data_get_serialized_data(record));
  const uint64_t size = Data_get_serialized_size(record);
  for (uint64_t i = 0; i < size; ++i) {
    // Stops at the first wrong byte, so a misplaced fragment gives one failure rather than a
    // thousand.
    if (bytes[i] != sample_byte(record->sample.sequence_number, i)) {
      ADD_FAILURE() << "sample " << record->sample.sequence_number << " byte " << i;
      break;
    }
  }
  // Returning true makes the record the callback's, so it has to be freed here.
  Data_free(record);
  return true;
}

// Adds up the reports, since one case can cause several. After hb(45, 50) as the first news of a
// writer the total is 0; hb(47, 50) then gives up 45 and 46 and makes it 2.
void on_lost(void *context, uint64_t count) {
  static_cast<Sink *>(context)->lost += count;
}

// Rounds up to whole words: 11 bits give one word, 256 give eight and 0 an empty vector.
std::vector<uint32_t> words_of(const uint32_t *words, int64_t bits) {
  return std::vector<uint32_t>(words, words + (bits + 31) / 32);
}

// Plays one case. The context of both callbacks is the same Sink, so losses reported during a
// push, gap or heartbeat are there for a later `lost` step.
void run(const Case &c) {
  Sink sink;
  reorder_buffer rb;
  reorder_buffer_init(&rb, {&sink, on_lost}, c.reliable ? 1 : 0);
  int index = 0;
  for (const Step &s : c.steps) {
    // Names the failing step, counted from 0. The trace lives for one loop pass, so it never
    // labels a later step.
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (s.op) {
      case Op::Data:
      case Op::Frag: {
        Data *r = s.op == Op::Data
                      ? make_data(s.sn)
                      : make_frag(s.sn, s.sample_size, s.fragment_size, s.first, uint16_t(s.count), s.payload);
        ASSERT_NE(r, nullptr);
        const bool kept = reorder_buffer_push(&rb, r);
        EXPECT_EQ(kept, s.flag);
        // A refused push leaves the record with the caller; after an accepted one it must not be
        // touched again.
        if (!kept) Data_free(r);
        break;
      }
      case Op::Gap: {
        const Data g = make_gap(s.sn, s.sn2, uint32_t(s.number), s.words.data());
        reorder_buffer_gap(&rb, &g);
        break;
      }
      case Op::Heartbeat:
        reorder_buffer_update_heartbeat(&rb, s.sn, s.sn2, s.flag);
        break;
      case Op::Take: {
        sink.taken.clear();
        // The return value counts the records handed over, and must match even when nothing is
        // ready.
        EXPECT_EQ(reorder_buffer_take(&rb, collect, &sink), int32_t(s.taken.size()));
        EXPECT_EQ(sink.taken, s.taken);
        break;
      }
      case Op::Ack: {
        rtps_SequenceNumber base = 0;
        uint32_t bitmap[DATA_BITMAP_WORDS] = {};
        const int32_t n = reorder_buffer_bitmap(&rb, &base, bitmap);
        EXPECT_EQ(base, s.sn2);
        EXPECT_EQ(n, s.number);
        // Compares just the words that the returned bit count covers.
        EXPECT_EQ(words_of(bitmap, n), s.words);
        break;
      }
      case Op::NackFrag: {
        uint32_t base = 0;
        uint32_t bitmap[DATA_BITMAP_WORDS] = {};
        const uint32_t n = reorder_buffer_bitmap_frag(&rb, s.sn, s.first, &base, bitmap);
        EXPECT_EQ(n, uint32_t(s.number));
        // A result of 0 means there is nothing to request, and then base and bitmap are not
        // checked.
        if (n != 0) {
          EXPECT_EQ(base, uint32_t(s.sn2));
          EXPECT_EQ(words_of(bitmap, n), s.words);
        }
        break;
      }
      case Op::Lost:
        EXPECT_EQ(sink.lost, uint64_t(s.number));
        break;
      case Op::Limits:
        reorder_buffer_set_limits(&rb, uint64_t(s.sn), uint64_t(s.sn2));
        break;
    }
    // Checked after each step, not just after queries, so the step that pushes the window out of
    // range is the one that fails.
    EXPECT_GE(rb.numBits, 0);
    EXPECT_LE(rb.numBits, REORDER_WINDOW);
  }
  // Releases what the case left behind, such as sample 256 held behind 255 holes in the window
  // case.
  reorder_buffer_fini(&rb);
}

class ReorderCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReorderCases, Run) {
  run(GetParam());
}

// GoogleTest allows only letters, digits and underscores in these names, so the rest becomes '_'.
// The index in front keeps names unique even if two texts turn out alike: the first case starts
// with "0_reliable_1__3__2".
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  std::string name;
  // The cast keeps a negative char out of isalnum, whose behaviour is undefined for it.
  for (const char *p = info.param.name; *p != '\0'; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Table, ReorderCases, ::testing::ValuesIn(kCases), case_name);

// A refusal ends the take and leaves the refused sample at the base, so the next take starts with
// it. Sample 1 is accepted and base becomes 2; the second take releases 2 and 3 and base becomes
// 4.
TEST(ReorderBuffer, TakeStopsWhereTheCallbackRefuses) {
  reorder_buffer rb;
  reorder_buffer_init(&rb, {nullptr, nullptr}, 1);
  for (int64_t sn : {1, 2, 3}) ASSERT_TRUE(reorder_buffer_push(&rb, make_data(sn)));
  int calls = 0;
  auto first_only = [](void *context, Data *record) {
    // The second call refuses and must not free the record, which still belongs to the buffer.
    if (++*static_cast<int *>(context) > 1) return false;
    Data_free(record);
    return true;
  };
  EXPECT_EQ(reorder_buffer_take(&rb, first_only, &calls), 1);
  EXPECT_EQ(rb.base, 2);
  EXPECT_EQ(reorder_buffer_take(&rb, nullptr, nullptr), 2);  // released by the buffer
  EXPECT_EQ(rb.base, 4);
  reorder_buffer_fini(&rb);
}

// Gathers what a take hands out.
bool gather_into(void *context, Data *record) {
  // The record now belongs to whoever owns the vector, who has to free it or hand it back through
  // a rewind.
  static_cast<std::vector<Data *> *>(context)->push_back(record);
  return true;
}

// Reads the records, so it must run before they are freed or given back.
std::vector<int64_t> sns_of(const std::vector<Data *> &records) {
  std::vector<int64_t> out;
  for (const Data *r : records) out.push_back(r->sample.sequence_number);
  return out;
}

// Rewinding to 2 must restore what was known beyond it: 3 and 5 are handed back, 4 stays
// irrelevant, 6 is still a hole and 7 is still held.
TEST(ReorderBuffer, RewindMakesTheRefusedSampleAHoleAndKeepsTheRest) {
  reorder_buffer rb;
  reorder_buffer_init(&rb, {nullptr, nullptr}, 1);
  for (int64_t sn : {1, 2, 3, 5, 7}) ASSERT_TRUE(reorder_buffer_push(&rb, make_data(sn)));
  // Covers 4 alone: the range ends before 5 and there are no bitmap bits, so no bitmap is needed.
  const Data g = make_gap(4, 5, 0, nullptr);
  reorder_buffer_gap(&rb, &g);
  std::vector<Data *> taken;
  EXPECT_EQ(reorder_buffer_take(&rb, gather_into, &taken), 4);
  ASSERT_EQ(sns_of(taken), (std::vector<int64_t>{1, 2, 3, 5}));
  ASSERT_EQ(rb.base, 6);
  // 2 was refused: it goes back to the writer, 3 and 5 back to the window.
  Data_free(taken[0]);
  Data_free(taken[1]);
  // Hands 3 and 5 back to the buffer; the test must not free them after this.
  EXPECT_TRUE(reorder_buffer_rewind(&rb, 2, taken.data() + 2, 2));
  EXPECT_EQ(rb.base, 2);
  rtps_SequenceNumber base = 0;
  uint32_t bitmap[REORDER_BITMAP_WORDS] = {};
  // Asked for: 2 and the hole at 6; 4 stays irrelevant.
  EXPECT_EQ(reorder_buffer_bitmap(&rb, &base, bitmap), 6);
  EXPECT_EQ(base, 2);
  // Bits 0 and 4 from the top are set, standing for 2 + 0 and 2 + 4; the six bits reach to the
  // held 7.
  EXPECT_EQ(bitmap[0], 0x88000000u);
  Data *duplicate = make_data(3);
  EXPECT_FALSE(reorder_buffer_push(&rb, duplicate));  // held already: still the caller's
  Data_free(duplicate);
  std::vector<Data *> again;
  // 3 and 5 are held, but the hole at 2 blocks them.
  EXPECT_EQ(reorder_buffer_take(&rb, gather_into, &again), 0);
  ASSERT_TRUE(reorder_buffer_push(&rb, make_data(2)));
  EXPECT_EQ(reorder_buffer_take(&rb, gather_into, &again), 3);
  EXPECT_EQ(sns_of(again), (std::vector<int64_t>{2, 3, 5}));
  EXPECT_EQ(rb.base, 6);
  ASSERT_TRUE(reorder_buffer_push(&rb, make_data(6)));
  // `again` still has 2, 3 and 5 from the take before, so the next check sees all five records.
  EXPECT_EQ(reorder_buffer_take(&rb, gather_into, &again), 2);
  EXPECT_EQ(sns_of(again), (std::vector<int64_t>{2, 3, 5, 6, 7}));
  for (Data *r : again) Data_free(r);
  reorder_buffer_fini(&rb);
}

// Moving the base back moves the window's upper end back too. From base 11 it reaches 266; from
// base 5 it ends at 260, so 262 and the assembly at 264 have to go.
TEST(ReorderBuffer, RewindReleasesWhatFallsOutOfTheWindow) {
  reorder_buffer rb;
  reorder_buffer_init(&rb, {nullptr, nullptr}, 1);
  for (int64_t sn = 1; sn <= 10; ++sn) ASSERT_TRUE(reorder_buffer_push(&rb, make_data(sn)));
  std::vector<Data *> taken;
  ASSERT_EQ(reorder_buffer_take(&rb, gather_into, &taken), 10);
  // Within the window from 11; once it starts at 5 again only 260 fits.
  ASSERT_TRUE(reorder_buffer_push(&rb, make_data(260)));
  ASSERT_TRUE(reorder_buffer_push(&rb, make_data(262)));
  ASSERT_TRUE(reorder_buffer_push(&rb, make_frag(264, 4096, 1024, 1, 1)));
  // Shows that the assembly is charged first, so the 0 after the rewind proves its memory was
  // given back.
  EXPECT_GT(rb.assembly_bytes, 0u);
  for (size_t i = 0; i < 4; ++i) Data_free(taken[i]);
  // Hands back 6 to 10; sample 5, at index 4, stays the test's to free.
  EXPECT_TRUE(reorder_buffer_rewind(&rb, 5, taken.data() + 5, 5));
  Data_free(taken[4]);  // the refused one
  EXPECT_EQ(rb.base, 5);
  EXPECT_EQ(rb.assembly_bytes, 0u);
  EXPECT_LE(rb.numBits, REORDER_WINDOW);
  ASSERT_TRUE(reorder_buffer_push(&rb, make_data(5)));
  std::vector<Data *> again;
  EXPECT_EQ(reorder_buffer_take(&rb, gather_into, &again), 6);
  EXPECT_EQ(sns_of(again), (std::vector<int64_t>{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(rb.base, 11);
  Data *duplicate = make_data(260);
  EXPECT_FALSE(reorder_buffer_push(&rb, duplicate));  // still held: the caller's again
  Data_free(duplicate);
  EXPECT_TRUE(reorder_buffer_push(&rb, make_data(262)));  // was released
  for (Data *r : again) Data_free(r);
  reorder_buffer_fini(&rb);
}

// Only a position before the base and not below 1 can be rewound to. Records passed to a refused
// rewind are released all the same, so the caller must not free them.
TEST(ReorderBuffer, RewindRefusesAPositionNotBeforeTheBase) {
  reorder_buffer rb;
  reorder_buffer_init(&rb, {nullptr, nullptr}, 1);
  ASSERT_TRUE(reorder_buffer_push(&rb, make_data(1)));
  std::vector<Data *> taken;
  ASSERT_EQ(reorder_buffer_take(&rb, gather_into, &taken), 1);
  Data_free(taken[0]);
  Data *stray[1] = {make_data(3)};
  EXPECT_FALSE(reorder_buffer_rewind(&rb, 2, stray, 1));  // released by the buffer
  EXPECT_FALSE(reorder_buffer_rewind(&rb, 0, nullptr, 0));
  EXPECT_EQ(rb.base, 2);
  // One position back: 1 is a hole again.
  EXPECT_TRUE(reorder_buffer_rewind(&rb, 1, nullptr, 0));
  EXPECT_EQ(rb.base, 1);
  reorder_buffer_fini(&rb);
}

// Arguments and results are offsets from the base, not sequence numbers: with base 1 the
// assemblies at 3 and 9 are found at 2 and 8. A start past the last one, or past the window, gives
// -1.
TEST(ReorderBuffer, NextFragFindsPositionsBeingCollected) {
  reorder_buffer rb;
  reorder_buffer_init(&rb, {nullptr, nullptr}, 1);
  ASSERT_TRUE(reorder_buffer_push(&rb, make_frag(3, 4096, 1024, 1, 1)));
  ASSERT_TRUE(reorder_buffer_push(&rb, make_frag(9, 4096, 1024, 2, 1)));
  EXPECT_EQ(reorder_buffer_next_frag(&rb, 0), 2);
  EXPECT_EQ(reorder_buffer_next_frag(&rb, 3), 8);
  EXPECT_EQ(reorder_buffer_next_frag(&rb, 9), -1);
  EXPECT_EQ(reorder_buffer_next_frag(&rb, 256), -1);
  reorder_buffer_fini(&rb);  // releases both assemblies
}

// One position of each kind: 1 is missing, 2 is held and 3 is in assembly, which prints as "0 1
// 2".
TEST(ReorderBuffer, DumpShowsHolesDataAndFragments) {
  reorder_buffer rb;
  reorder_buffer_init(&rb, {nullptr, nullptr}, 1);
  ASSERT_TRUE(reorder_buffer_push(&rb, make_data(2)));
  ASSERT_TRUE(reorder_buffer_push(&rb, make_frag(3, 4096, 1024, 1, 1)));
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  reorder_buffer_dump(&rb, "w1", stream);
  // open_memstream sets `text` and `size` reliably only after a flush or close, so the stream is
  // closed before they are read.
  std::fclose(stream);
  const std::string dump(text, size);
  std::free(text);
  // rfind with position 0 tests for a prefix; it stops before the pointer value, which differs
  // between runs.
  EXPECT_EQ(dump.rfind("ReorderBuffer: w1\n  pointer:", 0), 0u);
  EXPECT_NE(dump.find("  bitmapBase:                 1\n  numBits:                    3\n"), std::string::npos);
  EXPECT_NE(dump.find("BITMAP   | 0 = HOLE, 1 = DATA, 2 = DATAFRAG |\n0 1 2 \n"), std::string::npos);
  reorder_buffer_fini(&rb);
}

}  // namespace
