// The Data record's payload in its two forms: serialization on demand through
// the record's type support (once, also when many senders ask together), the
// finalizer of deserialized samples, and the decoding context's release.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <korvodds/cdr_plain.h>
#include <korvodds/typesupport.h>

#include "test_ref_support.h"
#include "data.h"

namespace {

using korvo::test::LogCapture;
using Bytes = std::vector<uint8_t>;

struct TsDeleter {
  void operator()(dds_TypeSupport *ts) const { dds_TypeSupport_delete(ts); }
};
using TsPtr = std::unique_ptr<dds_TypeSupport, TsDeleter>;

// Memory image of the struct below: int32 x, then a text pointer.
constexpr const char *kPointType = "!a{(type=Point,member=2)i(name=x)'(name=label)";
struct Point {
  int32_t x;
  char *label;
};

// A DATA record holding only a deserialized Point, in a stream whose
// finalizer clears the sample through the type support (as readers do).
Data *record_with_sample(dds_TypeSupport *ts, int16_t representation, int32_t x, const char *label) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  d->sample.type_support = ts;
  d->sample.representation = representation;
  const uint64_t size = dds_TypeSupport_get_size(ts);
  DataStreamRef *stream = DataStreamRef_create(size, ts, DeserializedPayload_finalize);
  auto *p = static_cast<Point *>(DataStreamRef_get_object(stream));
  p->x = x;
  p->label = label != nullptr ? strdup(label) : nullptr;
  Data_set_deserialized_data(d, stream, size);
  return d;
}

Bytes serialize_with(const dds_TypeSupport *ts, const void *sample, int16_t representation) {
  uint64_t size = 0;
  void *buffer = dds_TypeSupport_serialize_w_repr_id(ts, sample, &size, representation);
  Bytes out(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + (buffer != nullptr ? size : 0));
  std::free(buffer);
  return out;
}

TEST(DataSerialize, OnDemandGivesTheTypeSupportsBytesInTheRecordsRepresentation) {
  korvo::test::LibraryLoggerScope logger_scope;
  TsPtr ts(dds_TypeSupport_create(kPointType));
  ASSERT_NE(ts, nullptr);
  ASSERT_EQ(dds_TypeSupport_get_member_offset(ts.get(), 2), int(offsetof(Point, label)));
  struct Case {
    const char *name;
    int16_t representation;
    uint8_t xcdr_version;  // encapsulation id 0x0000/0x0001 is XCDR1, above is XCDR2
  } cases[] = {{"XCDR", dds_XCDR_DATA_REPRESENTATION, 1}, {"XCDR2", dds_XCDR2_DATA_REPRESENTATION, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Data *d = record_with_sample(ts.get(), c.representation, 0x01020304, "on demand");
    const Bytes expected = serialize_with(ts.get(), Data_get_deserialized_data(d), c.representation);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected[1] <= 0x01 ? 1 : 2, c.xcdr_version);
    EXPECT_TRUE(Data_has_data(d));
    EXPECT_FALSE(Data_has_serialized(d));

    auto *bytes = static_cast<const uint8_t *>(Data_get_serialized_data(d));
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(Data_get_serialized_size(d), expected.size());
    EXPECT_EQ(Bytes(bytes, bytes + expected.size()), expected);
    EXPECT_TRUE(Data_has_serialized(d));
    EXPECT_EQ(Data_get_payload_size(d), expected.size());
    EXPECT_EQ(Data_get_serialized_data(d), bytes) << "a later call finds the stream";
    EXPECT_EQ(d->sample.serialized_size, expected.size());
    Data_free(d);  // the sample's text goes with its stream (LeakSanitizer checks)
  }
}

TEST(DataSerialize, NothingToSerializeOrRefusedLeavesNoStream) {
  korvo::test::LibraryLoggerScope logger_scope;
  TsPtr ts(dds_TypeSupport_create(kPointType));
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(Data_get_serialized_data(nullptr), nullptr);
  EXPECT_EQ(Data_get_serialized_size(nullptr), 0u);

  // No deserialized sample: whatever `serialized` holds, also a stream of size 0.
  Data *empty = Data_alloc();
  empty->kind = RTPS_KIND_DATA;
  empty->sample.type_support = ts.get();
  EXPECT_EQ(Data_get_serialized_data(empty), nullptr);
  DataStreamRef *zero = DataStreamRef_create(4, nullptr, nullptr);
  Data_set_serialized_data(empty, zero, 0);
  EXPECT_EQ(Data_get_serialized_data(empty), DataStreamRef_get_object(zero));
  EXPECT_EQ(Data_get_serialized_size(empty), 0u);
  Data_free(empty);

  // A representation the type support refuses: no stream, and asking again
  // does not ask the type support again.
  LogCapture log;
  korvo::test::LibraryLogToFallback to_capture;
  Data *xml = record_with_sample(ts.get(), dds_XML_DATA_REPRESENTATION, 1, "x");
  EXPECT_EQ(Data_get_serialized_data(xml), nullptr);
  EXPECT_EQ(Data_get_serialized_size(xml), 0u);
  EXPECT_FALSE(Data_has_serialized(xml));
  EXPECT_EQ(log.lines(),
            (korvo::test::Lines{"W TypeSupport Cannot get serialized size: unsupported DataRepresentationId"}));

  // The owner storing a new payload rearms serialization on demand.
  Data_set_serialized_data(xml, nullptr, 0);
  xml->sample.representation = dds_XCDR2_DATA_REPRESENTATION;
  EXPECT_EQ(Data_get_serialized_size(xml),
            serialize_with(ts.get(), Data_get_deserialized_data(xml), dds_XCDR2_DATA_REPRESENTATION).size());
  Data_free(xml);
}

// A type support whose size and serialize slots count their calls.
struct Counting {
  std::atomic<int> sized{0};
  std::atomic<int> serialized{0};
  std::atomic<int> cleared{0};
  std::atomic<void *> first_word{reinterpret_cast<void *>(1)};
  std::atomic<void *> second_word{nullptr};
  std::atomic<void *> cleared_argument{nullptr};
};
constexpr int64_t kCountingSize = 12;
int64_t counting_size(void *context, const void *, int32_t) {
  static_cast<Counting *>(context)->sized.fetch_add(1);
  return kCountingSize;
}
int64_t counting_serialize(void *context, const void *sample, void *buffer, uint32_t size, int32_t) {
  static_cast<Counting *>(context)->serialized.fetch_add(1);
  std::memset(buffer, 0, size);
  std::memcpy(static_cast<uint8_t *>(buffer) + 4, sample, 8);
  return size;
}
void counting_clear(void *context, void *sample) {
  auto *c = static_cast<Counting *>(context);
  c->cleared_argument.store(sample);
  c->first_word.store(static_cast<void **>(sample)[0]);
  c->second_word.store(static_cast<void **>(sample)[1]);
  c->cleared.fetch_add(1);
}

TsPtr counting_type_support(Counting &counting, bool dynamic = false) {
  TsPtr ts(dds_TypeSupport_raw_create());
  dds_TypeSupport_Operations ops{};
  ops.context = &counting;
  ops.get_serialized_size_w_repr_id = counting_size;
  ops.serialize_direct_w_repr_id = counting_serialize;
  ops.clear = counting_clear;
  dds_TypeSupport_set_operations(ts.get(), &ops);
  ts->dynamic = dynamic ? 1 : 0;
  return ts;
}

Data *record_with_bytes(dds_TypeSupport *ts, const char (&eight)[9]) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  d->sample.type_support = ts;
  DataStreamRef *stream = DataStreamRef_create(8, nullptr, nullptr);
  std::memcpy(DataStreamRef_get_object(stream), eight, 8);
  Data_set_deserialized_data(d, stream, 8);
  return d;
}

// Senders sharing one record ask for its payload at the same moment: one
// serialization, one stream for all; clones taken afterwards share it.
TEST(DataSerialize, ConcurrentSendersSerializeOnceAndShareOneStream) {
  korvo::test::LibraryLoggerScope logger_scope;
  constexpr int kThreads = 8;
  const int rounds = 200 / korvo::test::kStressScale;
  Counting counting;
  TsPtr ts = counting_type_support(counting);
  for (int round = 0; round < rounds; ++round) {
    Data *d = record_with_bytes(ts.get(), "payload!");
    std::latch start(kThreads);
    std::vector<const void *> seen(kThreads);
    std::vector<uint64_t> sizes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Data *mine = Data_acquire(d);
        start.arrive_and_wait();
        EXPECT_LE(Data_get_payload_size(mine), uint64_t(kCountingSize));  // read while another thread may publish
        seen[t] = Data_get_serialized_data(mine);
        sizes[t] = Data_get_serialized_size(mine);
        Data *copy = Data_clone(mine);
        EXPECT_EQ(Data_get_serialized_data(copy), seen[t]);
        Data_free(copy);
        Data_free(mine);
      });
    }
    for (std::thread &t : threads) t.join();
    ASSERT_EQ(counting.serialized.load(), round + 1);
    ASSERT_EQ(counting.sized.load(), round + 1);
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[t], seen[0]);
      ASSERT_EQ(sizes[t], uint64_t(kCountingSize));
    }
    ASSERT_EQ(std::memcmp(static_cast<const uint8_t *>(seen[0]) + 4, "payload!", 8), 0);
    ASSERT_EQ(d->ref_count, 1);
    ASSERT_EQ(d->sample.serialized->count, 1);
    Data_free(d);
  }
}

TEST(DataSerialize, CloneSharesTheSerializedStream) {
  korvo::test::LibraryLoggerScope logger_scope;
  Counting counting;
  TsPtr ts = counting_type_support(counting);
  Data *d = record_with_bytes(ts.get(), "abcdefgh");
  Data *before = Data_clone(d);  // nothing published yet: serializes on its own
  ASSERT_NE(Data_get_serialized_data(d), nullptr);
  Data *after = Data_clone(d);
  EXPECT_EQ(after->sample.serialized, d->sample.serialized);
  EXPECT_EQ(after->sample.serialized_size, uint64_t(kCountingSize));
  EXPECT_EQ(d->sample.serialized->count, 2);
  EXPECT_EQ(Data_get_serialized_data(after), Data_get_serialized_data(d));
  EXPECT_EQ(counting.serialized.load(), 1);
  EXPECT_NE(Data_get_serialized_data(before), Data_get_serialized_data(d));
  EXPECT_EQ(counting.serialized.load(), 2);
  Data_free(d);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(Data_get_serialized_data(after)) + 4, "abcdefgh", 8), 0);
  Data_free(after);
  Data_free(before);
}

// The finalizer of a deserialized stream clears the sample once, however many
// records share the stream; a dynamic type gets the holder {0, sample}.
TEST(DataSerialize, DeserializedPayloadFinalizerClearsTheSampleOnce) {
  korvo::test::LibraryLoggerScope logger_scope;
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic ? "dynamic" : "plain");
    Counting counting;
    TsPtr ts = counting_type_support(counting, dynamic);
    Data *d = Data_alloc();
    d->kind = RTPS_KIND_DATA;
    DataStreamRef *stream = DataStreamRef_create(16, ts.get(), DeserializedPayload_finalize);
    void *sample = DataStreamRef_get_object(stream);
    Data_set_deserialized_data(d, stream, 16);
    Data *c = Data_clone(d);
    Data_free(d);
    EXPECT_EQ(counting.cleared.load(), 0);
    Data_free(c);
    ASSERT_EQ(counting.cleared.load(), 1);
    if (dynamic) {
      EXPECT_EQ(counting.first_word.load(), nullptr);
      EXPECT_EQ(counting.second_word.load(), sample);
    } else {
      EXPECT_EQ(counting.cleared_argument.load(), sample);
    }
  }
}

// The decoding context is finished with its own fini: the output reference
// it holds goes with it, while a reference taken by a reader survives.
TEST(DataSerialize, StreamContextIsReleasedThroughItsFini) {
  korvo::test::LibraryLoggerScope logger_scope;
  TsPtr ts(dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)"));
  ASSERT_NE(ts, nullptr);
  cdr_stream *context = nullptr;
  ASSERT_EQ(cdr_stream_init(&context, ts->meta), 1);
  cdr_stream_set_endian(context, true);
  const uint8_t value[4] = {0x2a, 0, 0, 0};
  ASSERT_EQ(cdr_stream_update(context, value, 0, 4), 4);
  ASSERT_TRUE(cdr_stream_is_complete(context));
  void *output = cdr_stream_get_output(context);
  ASSERT_NE(output, nullptr);

  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA_FRAG;
  d->sample.stream_context = DataRef_create(context);
  Data *c = Data_clone(d);
  Data_free(d);
  Data_free(c);  // fini runs here; ASan checks the stream and its pieces are gone
  EXPECT_EQ(*static_cast<int32_t *>(output), 42);
  cdr_stream_free(output);
}

}  // namespace
