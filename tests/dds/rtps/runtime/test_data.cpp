// The Data record: creation, clone and release of what it holds, the refusal
// to revive a dead record, payload accessors, the dump and the helpers.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <korvodds/arch.h>
#include <korvodds/cdr_plain.h>
#include <korvodds/collections.h>
#include <korvodds/typesupport.h>

#include "test_ref_support.h"
#include "data.h"

namespace {

using korvo::test::CallCounter;
using korvo::test::LogCapture;

TEST(Data, NewRecordIsZeroWithVendorAndOneCount) {
  Data *d = Data_alloc();
  ASSERT_NE(d, nullptr);
  // The expected image covers every byte of the record, padding included, so a new field that
  // starts non-zero has to be added here.
  uint8_t expected[sizeof(Data)] = {};
  expected[0] = 0x01;
  expected[1] = 0x11;
  expected[offsetof(Data, ref_count)] = 1;  // little-endian count 1
  EXPECT_EQ(std::memcmp(d, expected, sizeof(Data)), 0);
  Data_free(d);
}

void count_stream(void *context, void *payload) {
  static_cast<CallCounter *>(context)->hit(payload);
}

// A global, because count_qos ignores its second argument and so has no other way to reach a
// counter.
CallCounter g_qos_released;
void count_qos(void *memory, void *) {
  g_qos_released.hit(memory);
  std::free(memory);
}

// EntityRef_init is given the whole Proxy as the object, so destroy_proxy can cast back to it. It
// lives on the test's stack, which is why its destruction only counts.
struct Proxy {
  EntityRef ref;
  CallCounter destroyed;
};
void destroy_proxy(void *object) {
  static_cast<Proxy *>(object)->destroyed.hit(object);
}

// A DATA record holding inline QoS, both payloads, a decoding context, a
// writer proxy and a fragment set; every holder counts its own release.
TEST(Data, CloneSharesPayloadsAndEachBufferIsReleasedOnce) {
  korvo::test::LibraryLoggerScope logger_scope;
  g_qos_released.calls = 0;
  CallCounter serialized_done, deserialized_done;
  Proxy proxy;
  EntityRef_init(&proxy.ref, &proxy, destroy_proxy);
  // The record holds a view of the QoS block, so the test sees when the
  // record's share of it goes.
  DataRef *qos = DataRef_create(std::malloc(24));
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  d->sample.sequence_number = 7;
  d->sample.inline_qos = DataRef_create_view(qos, 0);
  d->sample.inline_qos_length = 24;
  // The record takes over the count that DataStreamRef_create returns. The test keeps none of its
  // own, so after the clone the stream's count is 2, one for each record.
  Data_set_serialized_data(d, DataStreamRef_create(40, &serialized_done, count_stream), 40);
  Data_set_deserialized_data(d, DataStreamRef_create(16, &deserialized_done, count_stream), 16);
  dds_TypeSupport *ts = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
  ASSERT_NE(ts, nullptr);
  cdr_stream *context = nullptr;
  ASSERT_EQ(cdr_stream_init(&context, ts->meta), 1);
  d->sample.stream_context = DataRef_create(context);
  // Unlike the streams, the proxy gains a count here and the test keeps its own. With the clone
  // that makes 3: test, first record, clone.
  ASSERT_TRUE(Data_set_writer_proxy(d, &proxy.ref));
  d->sample.fragments_received = pn_rangeset_create(0, nullptr);
  ASSERT_NE(d->sample.fragments_received, nullptr);
  std::memset(DataStreamRef_get_object(d->sample.serialized), 0x5A, 40);

  Data *c = Data_clone(d);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ref_count, 1);
  EXPECT_EQ(c->sample.sequence_number, 7);
  EXPECT_EQ(c->sample.serialized, d->sample.serialized);
  EXPECT_EQ(c->sample.deserialized, d->sample.deserialized);
  EXPECT_EQ(c->sample.inline_qos, d->sample.inline_qos);
  EXPECT_EQ(c->sample.stream_context, d->sample.stream_context);
  EXPECT_EQ(c->sample.writer_proxy, &proxy.ref);
  EXPECT_EQ(c->sample.fragments_received, nullptr);
  EXPECT_EQ(d->sample.serialized->count, 2);
  EXPECT_EQ(proxy.ref.count, 3);

  Data_free(c);  // the first record's payload stays intact
  EXPECT_EQ(serialized_done.calls + deserialized_done.calls, 0);
  EXPECT_EQ(static_cast<uint8_t *>(DataStreamRef_get_object(d->sample.serialized))[39], 0x5A);
  EXPECT_EQ(proxy.ref.count, 2);

  // The extra count makes the record need two releases: the first takes it from 2 to 1 and touches
  // no payload, the second reaches 0 and releases both.
  EXPECT_EQ(Data_acquire(d), d);
  Data_free(d);
  EXPECT_EQ(serialized_done.calls, 0);
  Data_free(d);
  EXPECT_EQ(serialized_done.calls, 1);
  EXPECT_EQ(deserialized_done.calls, 1);
  EXPECT_EQ(proxy.ref.count, 1);
  EXPECT_EQ(qos->count, 1);  // every view the records held is gone
  DataRef_release(qos, count_qos, nullptr);
  EXPECT_EQ(g_qos_released.calls, 1);
  EntityRef_release(&proxy.ref);
  EXPECT_EQ(proxy.destroyed.calls, 1);
  // The decoding context was initialised from ts->meta, so the type support is deleted only after
  // both records are gone.
  dds_TypeSupport_delete(ts);
}

// A batch releases each record as Data_free would, in order: the last
// count frees the payloads (several records may share one), a record held
// elsewhere only loses one count, holes and other kinds pass through. Longer
// than the distance the batch reads ahead, so its edges are all walked.
TEST(Data, BatchReleaseDropsOneCountOfEachRecord) {
  CallCounter payload_done;
  // The test holds its own count of the shared stream throughout, so this callback cannot run
  // inside either batch release and blur the tally of the records' own payloads.
  DataStreamRef *shared = DataStreamRef_create(8, &payload_done, count_stream);
  std::vector<Data *> batch;
  std::vector<Data *> kept;
  for (int i = 0; i < 21; ++i) {
    if (i % 7 == 3) {
      batch.push_back(nullptr);
      continue;
    }
    Data *d = Data_alloc();
    d->kind = i % 5 == 4 ? RTPS_KIND_HEARTBEAT : RTPS_KIND_DATA;
    if (d->kind == RTPS_KIND_DATA) {
      Data_set_serialized_data(d, DataStreamRef_create(16, &payload_done, count_stream), 16);
      Data_set_deserialized_data(d, DataStreamRef_acquire(shared), 8);
      d->sample.inline_qos = DataRef_create_w_pool(24);
      d->sample.inline_qos_length = 24;
    }
    // Six records are kept: 0, 6, 9, 12, 15 and 18, with 9 a heartbeat. Each has a count of 2
    // until the first batch release brings it to 1.
    if (i % 3 == 0) kept.push_back(Data_acquire(d));
    batch.push_back(d);
  }
  const int samples = 21 - 3 - 4;      // holes at 3, 10, 17; heartbeats at 4, 9, 14, 19
  const int samples_kept = 7 - 1 - 1;  // every third, but 3 is a hole and 9 a heartbeat

  Data_free_batch(batch.data(), batch.size());
  // With 14 samples and 5 of them kept, the first batch ends 9 payloads, the second brings the
  // total to 14, and the shared stream makes it 15.
  EXPECT_EQ(payload_done.calls, samples - samples_kept);  // the sole holders' own payloads
  for (Data *d : kept) EXPECT_EQ(d->ref_count, 1);

  Data_free_batch(kept.data(), kept.size());
  EXPECT_EQ(payload_done.calls, samples);
  DataStreamRef_release(shared);  // the records' shares of it are gone
  EXPECT_EQ(payload_done.calls, samples + 1);
  // An empty vector may return a null data pointer, so null with a length of zero has to be
  // accepted.
  Data_free_batch(nullptr, 0);
}

TEST(Data, CloneOfADyingWriterProxyLeavesTheSlotEmpty) {
  LogCapture log;
  korvo::test::LibraryLogToFallback to_capture;
  EntityRef dying{};  // count already zero
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA_FRAG;
  // Written straight into the slot, since Data_set_writer_proxy would try to take a count. The
  // record therefore holds none on this proxy.
  d->sample.writer_proxy = &dying;
  Data *c = Data_clone(d);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->sample.writer_proxy, nullptr);
  // Cleared before the release because the record never took a count: Data_free would otherwise
  // release one from a proxy already at zero.
  d->sample.writer_proxy = nullptr;
  Data_free(c);
  Data_free(d);
  EXPECT_EQ(log.lines(), (korvo::test::Lines{"F Race Condition Detected"}));
}

TEST(Data, SecuredRecordsCopyTheirBytes) {
  for (uint16_t kind : {RTPS_KIND_SEC_PREFIX, RTPS_KIND_SRTPS_PREFIX}) {
    Data *d = Data_alloc();
    d->kind = kind;
    d->secure.secure_length = 5;
    d->secure.secure_bytes = static_cast<uint8_t *>(std::malloc(5));
    std::memcpy(d->secure.secure_bytes, "\x31\x01\x02\x03\x04", 5);
    Data *c = Data_clone(d);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->secure.secure_bytes, d->secure.secure_bytes);
    EXPECT_EQ(std::memcmp(c->secure.secure_bytes, "\x31\x01\x02\x03\x04", 5), 0);
    Data_free(d);  // each frees its own copy; ASan checks
    Data_free(c);
  }
}

TEST(Data, AcquireAfterTheLastReleaseIsRefusedAndLogged) {
  LogCapture log;
  korvo::test::LibraryLogToFallback to_capture;
  // The memory image of a record whose count already reached zero.
  Data dead{};
  dead.kind = RTPS_KIND_DATA;
  EXPECT_EQ(Data_acquire(&dead), nullptr);
  // The refusal leaves the count at 0. If the attempt left it at 1, the next acquire would succeed
  // on a record already released.
  EXPECT_EQ(dead.ref_count, 0);
  EXPECT_EQ(Data_acquire(nullptr), nullptr);
  EXPECT_EQ(Data_clone(nullptr), nullptr);
  Data_free(nullptr);
  EXPECT_EQ(log.lines(), (korvo::test::Lines{"F RTPS/Data Race Condition Detected"}));
}

TEST(Data, PayloadPresenceAndSize) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  EXPECT_FALSE(Data_has_data(d));
  EXPECT_EQ(Data_get_payload_size(d), 0u);

  // Only a deserialized sample.
  Data_set_deserialized_data(d, DataStreamRef_create(12, nullptr, nullptr), 12);
  EXPECT_TRUE(Data_has_data(d));
  EXPECT_TRUE(Data_has_deserialized(d));
  EXPECT_FALSE(Data_has_serialized(d));
  EXPECT_EQ(Data_get_payload_size(d), 12u);
  EXPECT_EQ(Data_get_deserialized_data(d), DataStreamRef_get_object(d->sample.deserialized));

  // A serialized stream with size 0 does not count.
  Data_set_serialized_data(d, DataStreamRef_create(4, nullptr, nullptr), 0);
  // Presence follows the recorded size, not the stream pointer: the 4-byte stream is held but its
  // size is 0, so the payload size falls back to the 12 bytes of the deserialized sample.
  EXPECT_FALSE(Data_has_serialized(d));
  EXPECT_EQ(Data_get_payload_size(d), 12u);

  // A new serialized payload replaces (and releases) the one held.
  uint8_t *bytes = static_cast<uint8_t *>(Data_alloc_serialized(d, 20));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 20), std::vector<uint8_t>(20, 0));
  EXPECT_TRUE(Data_has_serialized(d));
  // Serialized data takes precedence over the deserialized sample: the result is 20, neither 12
  // nor the sum of 32.
  EXPECT_EQ(Data_get_payload_size(d), 20u);
  EXPECT_NE(Data_alloc_serialized_dirty(d, 8), nullptr);
  EXPECT_EQ(d->sample.serialized_size, 8u);

  EXPECT_EQ(Data_alloc_serialized(nullptr, 4), nullptr);
  EXPECT_FALSE(Data_has_data(nullptr));
  EXPECT_EQ(Data_get_payload_size(nullptr), 0u);
  EXPECT_EQ(Data_get_deserialized_data(nullptr), nullptr);
  Data_set_serialized_data(nullptr, nullptr, 1);
  Data_free(d);  // ASan checks that every stream went exactly once
}

// With open_memstream, text and size are only reliable after a flush or close, so the stream is
// closed before the string is built. The buffer then belongs to the caller, hence the free.
std::string dump(const Data *d, const char *title) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  Data_dump(d, title, out);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

// getline drops the newline and adds no empty last entry for a final one, so the number of entries
// equals the number of printed lines.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Label padded to 33 characters: the value starts at character 34.
std::string row(const std::string &label, const std::string &value = "") {
  // "  pointer:" has 10 characters and gets 23 spaces. A label may be at most 33 long, since the
  // subtraction is unsigned and would wrap. A heading without a value keeps its trailing spaces.
  return label + std::string(33 - label.size(), ' ') + value;
}

TEST(Data, DumpOfAGapStopsAfterTheFlags) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_GAP;
  d->flags = 0x03;
  d->writer_id = 0x000003c2;
  for (int i = 0; i < 12; ++i) d->source_prefix[i] = static_cast<uint8_t>(0xA0 + i);
  d->source_timestamp = 1234567890123ULL;
  const auto lines = lines_of(dump(d, "gap"));
  char pointer[32];
  std::snprintf(pointer, sizeof pointer, "%p", static_cast<void *>(d));
  // These fifteen lines set the layout the later dump tests index into: the type is at index 13
  // and sample lines start at index 15. The vendor bytes 0x01 0x11 appear in decimal, as 01 17.
  const std::vector<std::string> expected{
      "\x1b[33mData: \x1b[0mgap",
      row("  pointer:", pointer),
      row("  vendorId:", "01 17"),
      row("  GuidPrefix:"),
      row("    source:", "a0a1a2a3 a4a5a6a7 a8a9aaab"),
      row("    destination:", "00000000 00000000 00000000"),
      row("  EntityId:"),
      row("    writer:", "0x000003c2"),
      row("    reader:", "0x00000000"),
      row("  Timestamp:"),
      row("    source:", "1234567890123"),
      row("    reception:", "0"),
      row("  Submessage:"),
      row("    type:", "GAP"),
      row("    flags:", "0x03"),
  };
  EXPECT_EQ(lines, expected);
  Data_free(d);
}

TEST(Data, DumpOfADataFragPrintsSampleAndFragmentContext) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA_FRAG;
  d->sample.sequence_number = 9;
  d->sample.key_hash[15] = 0xFE;
  d->sample.inline_qos_length = 28;
  d->sample.deserialized_size = 300;  // no serialized payload: the sample's size
  d->sample.lifespan_expiration = UINT64_MAX;
  d->sample.sample_state = DATA_SAMPLE_NOT_READ;
  d->sample.view_state = 7;
  d->sample.instance_state = DATA_INSTANCE_NOT_ALIVE_NO_WRITERS;
  d->sample.sample_rank = -2;
  d->sample.fragment_starting_num = 3;
  d->sample.fragments_in_submessage = 2;
  d->sample.fragment_size = 1024;
  d->sample.sample_size = 5000;
  const auto lines = lines_of(dump(d, "frag"));
  // 15 common lines plus 14 for the sample, the last five being the fragment context. A wrong
  // count ends the test here, before the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 29u);
  EXPECT_EQ(lines[13], row("    type:", "DATA_FRAG"));
  const std::vector<std::string> tail(lines.begin() + 15, lines.end());
  const std::vector<std::string> expected{
      row("      seq:", "9"),
      row("      key:", "000000000000000000000000000000fe"),
      row("      parameter size:", "28"),
      row("      payload size:", "300"),
      row("      LIFESPAN expiration time:", "18446744073709551615"),
      row("      sample state:", "NOT_READ"),
      row("      view state:", "0x0007"),
      row("      instance state:", "NOT_ALIVE_NO_WRITERS"),
      row("      sample rank:", "-2"),
      row("      Fragment Context:"),
      row("        starting num:", "3"),
      row("        frags in submsg:", "2"),
      row("        frag size:", "1024"),
      row("        sample size:", "5000"),
  };
  EXPECT_EQ(tail, expected);
  Data_free(d);
}

TEST(Data, DumpNamesKnownKindsAndPrintsOthersInHex) {
  Data *d = Data_alloc();
  const std::pair<uint16_t, std::string> kinds[] = {
      {0x00, "RTPS_HE"}, {0x0D, "INFO_REPLY_IP4"}, {0x13, "HEARTBEAT_FRAG"}, {0x31, "0x31"}, {0x80, "0x80"}};
  for (const auto &[kind, text] : kinds) {
    d->kind = kind;
    // An empty title still leaves the title line in place, so the type stays at index 13; at()
    // throws on a shorter dump instead of reading past the end.
    EXPECT_EQ(lines_of(dump(d, "")).at(13), row("    type:", text)) << kind;
  }
  Data_free(d);
}

TEST(Rtps, ReturnCodeTexts) {
  const std::pair<rtps_ReturnCode, const char *> table[] = {
      {0, "rtps_RETCODE_OK"},
      {1, "rtps_RETCODE_ERROR"},
      {2, "rtps_RETCODE_BAD_PARAMETER"},
      {3, "rtps_RETCODE_ILLEGAL_LENGTH"},
      {4, "rtps_RETCODE_INVALID_MAGIC"},
      {5, "rtps_RETCODE_OUT_OF_RESOURCES"},
      {6, "rtps_RETCODE_UNSUPPORTED"},
      {7, "Unknown"},
      {-1, "Unknown"},
  };
  // The table covers codes 0 to 6 and the first value beyond each end, 7 and -1, which both give
  // Unknown.
  for (const auto &[code, text] : table) EXPECT_STREQ(rtps_ReturnCode_to_string(code), text) << code;
}

TEST(Rtps, DefaultMulticastGroupByFamily) {
  arch_nicinfo nic{};
  const std::pair<uint8_t, const char *> table[] = {{4, "239.255.0.1"}, {6, "FF12:FF::1"}, {0, ""}, {5, ""}};
  for (const auto &[family, group] : table) {
    nic.family = family;
    // Other families and a null interface give an empty string, not a null pointer, which
    // EXPECT_STREQ would tell apart. The cast makes the message show a number, since a uint8_t
    // would print as a character.
    EXPECT_STREQ(get_multicast_addr(&nic), group) << int(family);
  }
  EXPECT_STREQ(get_multicast_addr(nullptr), "");
}

}  // namespace
