// DDS behaviour as an application sees it across two participants on
// loopback: the data-available listeners run once per arrival, a reader of
// a content-filtered topic matches writers found after it, expired samples
// are gone, destination order by source timestamp keeps the newest stamp,
// the offered deadline counts each missed period once, and get_key_value
// fills only the key members, and a deleted entity's listener calls end with
// its delete. One fixture, a row per behaviour; the content-filter row also
// runs with the writer in a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "child_process.h"
#include "dds/dcps/domain/topic_side.h"
#include "eventually.h"

namespace {

using korvo::test::Child;
using korvo::test::ChildSignal;
using korvo::test::fork_into;

constexpr dds_DomainId_t kDomain = 63;
constexpr auto kPatience = std::chrono::seconds(60);  // a guard against hangs only

struct Shape {
  int32_t id;
  int32_t x;
  char *color;
};
const char *const kShapeMeta = "!a{(type=Shape,member=3)i(name=id,key)i(name=x)'(name=color)";

class Side : public korvo::test::TopicSide {
 public:
  Side() : TopicSide(kDomain, kShapeMeta, "Shape", "Semantics") {}
};

bool writer_matched(dds_DataWriter *w, int32_t n) {
  return korvo::test::writer_matched(w, n, kPatience);
}

bool reader_matched(dds_DataReader *r, int32_t n) {
  return korvo::test::reader_matched(r, n, kPatience);
}

dds_ReturnCode_t write(dds_DataWriter *w, int32_t id, int32_t x, const char *color) {
  Shape sample{id, x, const_cast<char *>(color)};
  return dds_DataWriter_write(w, &sample, dds_HANDLE_NIL);
}

bool acknowledged(dds_DataWriter *w) {
  const dds_Duration_t patience{60, 0};
  return dds_DataWriter_wait_for_acknowledgments(w, &patience) == dds_RETCODE_OK;
}

void reliable(dds_DataWriterQos &q) {
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
}

void reliable_keep_all(dds_DataReaderQos &q) {
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
}

// What one read or take hands out: the x of every valid sample and the
// number of samples without data.
struct Got {
  std::vector<int32_t> xs;
  std::vector<std::string> colors;
  int invalid = 0;
  dds_InstanceHandle_t last_instance = dds_HANDLE_NIL;
  bool any() const { return !xs.empty() || invalid != 0; }
};

Got get(dds_DataReader *r, bool take) {
  Got got;
  dds_DataSeq *data = dds_DataSeq_create(64);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(64);
  const dds_ReturnCode_t rc = take ? dds_DataReader_take(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                                         dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE)
                                   : dds_DataReader_read(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                                         dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
  if (rc == dds_RETCODE_OK) {
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
      const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      const auto *sample = static_cast<const Shape *>(dds_DataSeq_get(data, i));
      got.last_instance = info->instance_handle;
      if (info->valid_data && sample != nullptr) {
        got.xs.push_back(sample->x);
        got.colors.emplace_back(sample->color != nullptr ? sample->color : "");
      } else {
        ++got.invalid;
      }
    }
    dds_DataReader_return_loan(r, data, infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  return got;
}

// Take until `n` valid samples came (or the patience ran out).
Got take_n(dds_DataReader *r, size_t n) {
  Got all;
  (void)korvo::test::eventually(
      [&] {
        const Got got = get(r, true);
        all.xs.insert(all.xs.end(), got.xs.begin(), got.xs.end());
        all.colors.insert(all.colors.end(), got.colors.begin(), got.colors.end());
        all.invalid += got.invalid;
        if (got.any()) all.last_instance = got.last_instance;
        return all.xs.size() >= n;
      },
      kPatience);
  return all;
}

dds_Time_t time_of(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return dds_Time_t{static_cast<int32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000)};
}

// Two participants: `a` writes, `b` reads.
class DdsSemantics : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(a.ok() && b.ok()); }
  Side a, b;
};

// ---- The data-available listeners run once per arrival ---------------------------

std::atomic<int64_t> g_data_available{0};
std::atomic<int64_t> g_data_on_readers{0};

void count_data_available(dds_DataReader *) {
  g_data_available.fetch_add(1);
}
void count_data_on_readers(dds_Subscriber *) {
  g_data_on_readers.fetch_add(1);
}

// Three samples 100 ms apart, none taken: three calls, and no more once the
// reader sits idle with them.
void three_arrivals(dds_DataWriter *w, const std::atomic<int64_t> &calls) {
  for (int32_t k = 0; k < 3; ++k) {
    ASSERT_EQ(write(w, k, k, "RED"), dds_RETCODE_OK);
    ASSERT_TRUE(korvo::test::eventually([&] { return calls.load() >= k + 1; }, kPatience)) << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(acknowledged(w));
  // Idle now: a notification repeated for samples still unread would show
  // up here by the thousand.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(DdsSemantics, DataAvailableOncePerArrival) {
  g_data_available = 0;
  dds_DataReaderListener listener{};
  listener.on_data_available = count_data_available;
  dds_Subscriber *sub =
      dds_DomainParticipant_create_subscriber(b.participant(), &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(sub, nullptr);
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  reliable_keep_all(qos);
  dds_DataReader *r = dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(b.topic()), &qos,
                                                       &listener, dds_DATA_AVAILABLE_STATUS);
  dds_DataReaderQos_finalize(&qos);
  dds_DataWriter *w = a.writer(reliable);
  ASSERT_TRUE(r != nullptr && w != nullptr);
  ASSERT_TRUE(writer_matched(w, 1) && reader_matched(r, 1));
  three_arrivals(w, g_data_available);
  // The samples are all still there.
  EXPECT_EQ(get(r, false).xs.size(), 3u);
}

TEST_F(DdsSemantics, DataOnReadersOncePerArrival) {
  g_data_on_readers = 0;
  dds_SubscriberListener listener{};
  listener.on_data_on_readers = count_data_on_readers;
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(b.participant(), &dds_SUBSCRIBER_QOS_DEFAULT, &listener,
                                                                dds_DATA_ON_READERS_STATUS);
  ASSERT_NE(sub, nullptr);
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  reliable_keep_all(qos);
  dds_DataReader *r =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(b.topic()), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  dds_DataWriter *w = a.writer(reliable);
  ASSERT_TRUE(r != nullptr && w != nullptr);
  ASSERT_TRUE(writer_matched(w, 1) && reader_matched(r, 1));
  three_arrivals(w, g_data_on_readers);
  EXPECT_EQ(get(r, false).xs.size(), 3u);
}

// ---- A content-filtered reader matches writers discovered after it ---------------

struct Parameters {
  explicit Parameters(std::initializer_list<const char *> items) : seq(dds_StringSeq_create(4)) {
    for (const char *s : items) dds_StringSeq_add(seq, strdup(s));
  }
  ~Parameters() { dds_StringSeq_delete(seq); }
  Parameters(const Parameters &) = delete;
  Parameters &operator=(const Parameters &) = delete;
  dds_StringSeq *seq;
};

// The reader side of the filtered rows: a reader on x > %0 AND color = 'RED'
// made before any writer exists.
struct FilteredReader {
  explicit FilteredReader(Side &side) {
    Parameters params{"5"};
    cft = dds_DomainParticipant_create_contentfilteredtopic(side.participant(), "SemanticsFiltered", side.topic(),
                                                            "x > %0 AND color = 'RED'", params.seq);
    sub = dds_DomainParticipant_create_subscriber(side.participant(), &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    if (cft == nullptr || sub == nullptr) return;
    dds_DataReaderQos qos;
    dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
    reliable_keep_all(qos);
    reader = dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(cft), &qos, nullptr, 0);
    dds_DataReaderQos_finalize(&qos);
  }
  dds_ContentFilteredTopic *cft = nullptr;
  dds_Subscriber *sub = nullptr;
  dds_DataReader *reader = nullptr;
};

// The writer's rounds: x 0..9 in RED and in BLUE (ids apart), each round
// acknowledged before the next.
bool write_round(dds_DataWriter *w, int32_t round) {
  for (int32_t x = 0; x < 10; ++x) {
    if (write(w, round * 100 + x, x, "RED") != dds_RETCODE_OK) return false;
    if (write(w, round * 100 + 50 + x, x, "BLUE") != dds_RETCODE_OK) return false;
  }
  return acknowledged(w);
}

// What the filtered reader holds after each round: RED with x > 5, then
// with the parameter at 7, RED with x > 7.
void check_filtered_rounds(FilteredReader &f, const std::function<bool(int32_t)> &round) {
  ASSERT_TRUE(round(0));
  Got got = take_n(f.reader, 4);
  EXPECT_EQ(got.xs, (std::vector<int32_t>{6, 7, 8, 9}));
  for (const std::string &c : got.colors) EXPECT_EQ(c, "RED");
  Parameters seven{"7"};
  ASSERT_EQ(dds_ContentFilteredTopic_set_expression_parameters(f.cft, seven.seq), dds_RETCODE_OK);
  ASSERT_TRUE(round(1));
  got = take_n(f.reader, 2);
  EXPECT_EQ(got.xs, (std::vector<int32_t>{8, 9}));
  // Nothing else came with them.
  EXPECT_FALSE(get(f.reader, true).any());
}

TEST_F(DdsSemantics, FilteredReaderMatchesALaterWriter) {
  FilteredReader f(b);
  ASSERT_NE(f.reader, nullptr);
  // Give discovery time to announce the reader before the writer exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dds_DataWriter *w = a.writer(reliable);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(writer_matched(w, 1));
  ASSERT_TRUE(reader_matched(f.reader, 1));
  check_filtered_rounds(f, [&](int32_t round) { return write_round(w, round); });
}

// The writer in a child process, forked before this process has a
// participant (a fork carries no participant threads along).
TEST(DdsSemanticsTwoProcesses, FilteredReaderMatchesALaterWriterInAnotherProcess) {
  ChildSignal go, round, wrote, finish;
  ASSERT_TRUE(go.open() && round.open() && wrote.open() && finish.open());
  Child writer(fork_into([&] {
    if (!go.heard('g')) return 9;
    Side c;
    if (!c.ok()) return 10;
    dds_DataWriter *w = c.writer(reliable);
    if (w == nullptr || !writer_matched(w, 1)) return 11;
    for (int32_t k = 0; k < 2; ++k) {
      if (!round.heard('r')) return 12;
      if (!write_round(w, k)) return 13;
      wrote.tell('w');
    }
    return finish.heard('f') ? 0 : 14;
  }));
  Side b;
  ASSERT_TRUE(b.ok());
  FilteredReader f(b);
  ASSERT_NE(f.reader, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  go.tell('g');
  ASSERT_TRUE(reader_matched(f.reader, 1));
  check_filtered_rounds(f, [&](int32_t) { return round.tell('r') && wrote.heard('w'); });
  finish.tell('f');
  EXPECT_EQ(writer.reap(), 0);
}

// ---- Lifespan ---------------------------------------------------------------------

void short_lifespan(dds_DataWriterQos &q) {
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  q.history.kind = dds_KEEP_LAST_HISTORY_QOS;
  q.history.depth = 10;
  q.lifespan.duration = {0, 300000000};
}

// Samples read (not taken) stay only for their lifespan: afterwards the
// reader holds nothing at all, not even a sample without data.
TEST_F(DdsSemantics, LifespanRemovesExpiredSamplesFromTheReader) {
  dds_DataReader *r = b.reader(reliable_keep_all);
  dds_DataWriter *w = a.writer(short_lifespan);
  ASSERT_TRUE(r != nullptr && w != nullptr);
  ASSERT_TRUE(writer_matched(w, 1) && reader_matched(r, 1));
  for (int32_t k = 0; k < 3; ++k) ASSERT_EQ(write(w, k, k, "RED"), dds_RETCODE_OK);
  ASSERT_TRUE(acknowledged(w));
  ASSERT_TRUE(korvo::test::eventually([&] { return !get(r, false).any(); }, kPatience));
  EXPECT_FALSE(get(r, true).any());
}

// A late joiner of a TRANSIENT_LOCAL writer gets no expired sample, only
// what is written afterwards.
TEST_F(DdsSemantics, LifespanKeepsExpiredSamplesFromLateJoiners) {
  dds_DataWriter *w = a.writer(short_lifespan);
  ASSERT_NE(w, nullptr);
  for (int32_t k = 0; k < 3; ++k) ASSERT_EQ(write(w, k, k, "RED"), dds_RETCODE_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  dds_DataReader *r = b.reader([](dds_DataReaderQos &q) {
    reliable_keep_all(q);
    q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  });
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(writer_matched(w, 1) && reader_matched(r, 1));
  ASSERT_TRUE(acknowledged(w));
  Got got = get(r, true);
  EXPECT_TRUE(got.xs.empty());
  EXPECT_EQ(got.invalid, 0);
  ASSERT_EQ(write(w, 9, 9, "RED"), dds_RETCODE_OK);
  got = take_n(r, 1);
  EXPECT_EQ(got.xs, (std::vector<int32_t>{9}));
  EXPECT_EQ(got.invalid, 0);
}

// A lifespan given to a writer already matched reaches the reader with the
// writer's next announcement: the samples written after it expire there.
TEST_F(DdsSemantics, LifespanChangedOnAMatchedWriterReachesTheReader) {
  dds_DataReader *r = b.reader(reliable_keep_all);
  dds_DataWriter *w = a.writer(reliable);
  ASSERT_TRUE(r != nullptr && w != nullptr);
  ASSERT_TRUE(writer_matched(w, 1) && reader_matched(r, 1));
  dds_InstanceHandleSeq *publications = dds_InstanceHandleSeq_create(1);
  ASSERT_EQ(dds_DataReader_get_matched_publications(r, publications), dds_RETCODE_OK);
  ASSERT_EQ(dds_InstanceHandleSeq_length(publications), 1u);
  const dds_InstanceHandle_t writer_handle = dds_InstanceHandleSeq_get(publications, 0);
  dds_InstanceHandleSeq_delete(publications);

  dds_DataWriterQos qos{};
  ASSERT_EQ(dds_DataWriter_get_qos(w, &qos), dds_RETCODE_OK);
  qos.lifespan.duration = {0, 300000000};
  ASSERT_EQ(dds_DataWriter_set_qos(w, &qos), dds_RETCODE_OK);
  dds_DataWriterQos_finalize(&qos);
  ASSERT_TRUE(korvo::test::eventually(
      [&] {
        dds_PublicationBuiltinTopicData pub{};
        if (dds_DataReader_get_matched_publication_data(r, &pub, writer_handle) != dds_RETCODE_OK) return false;
        const bool announced = pub.lifespan.duration.sec == 0 && pub.lifespan.duration.nanosec == 300000000;
        PublicationBuiltinTopicData_finalize(&pub);
        return announced;
      },
      kPatience));

  for (int32_t k = 0; k < 3; ++k) ASSERT_EQ(write(w, k, k, "RED"), dds_RETCODE_OK);
  ASSERT_TRUE(acknowledged(w));
  ASSERT_TRUE(korvo::test::eventually([&] { return !get(r, false).any(); }, kPatience));
}

// ---- Destination order ---------------------------------------------------------------

struct OrderCase {
  const char *name;
  dds_DestinationOrderQosPolicyKind reader_kind;
  int32_t kept;  // the x a KEEP_LAST 1 reader holds
};

class DestinationOrder : public DdsSemantics, public ::testing::WithParamInterface<OrderCase> {};

// Sample x=1 stamped two seconds ahead, then x=2 stamped one second ahead.
TEST_P(DestinationOrder, KeepLastOneHoldsTheRightSample) {
  const OrderCase &c = GetParam();
  dds_DataWriter *w = a.writer([](dds_DataWriterQos &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.destination_order.kind = dds_BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS;
  });
  dds_DataReader *r = b.reader([&](dds_DataReaderQos &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.history.kind = dds_KEEP_LAST_HISTORY_QOS;
    q.history.depth = 1;
    q.destination_order.kind = c.reader_kind;
  });
  ASSERT_TRUE(r != nullptr && w != nullptr);
  ASSERT_TRUE(writer_matched(w, 1) && reader_matched(r, 1));
  const auto now = std::chrono::system_clock::now();
  const dds_Time_t later = time_of(now + std::chrono::seconds(2));
  const dds_Time_t sooner = time_of(now + std::chrono::seconds(1));
  Shape first{1, 1, const_cast<char *>("RED")};
  Shape second{1, 2, const_cast<char *>("RED")};
  ASSERT_EQ(dds_DataWriter_write_w_timestamp(w, &first, dds_HANDLE_NIL, &later), dds_RETCODE_OK);
  ASSERT_EQ(dds_DataWriter_write_w_timestamp(w, &second, dds_HANDLE_NIL, &sooner), dds_RETCODE_OK);
  ASSERT_TRUE(acknowledged(w));
  const Got got = take_n(r, 1);
  EXPECT_EQ(got.xs, (std::vector<int32_t>{c.kept}));
}

const OrderCase kOrderCases[] = {
    {"BySourceTimestampKeepsTheNewestStamp", dds_BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS, 1},
    {"ByReceptionKeepsTheLastArrival", dds_BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS, 2},
};
INSTANTIATE_TEST_SUITE_P(DdsSemantics, DestinationOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Offered deadline ------------------------------------------------------------------

// Two instances written once under a 50 ms deadline: each counts at most
// once per period that ended since its write.
TEST_F(DdsSemantics, OfferedDeadlineCountsOncePerInstancePerPeriod) {
  constexpr int64_t kPeriodNs = 50000000;
  dds_DataWriter *w = a.writer([](dds_DataWriterQos &q) { q.deadline.period = {0, uint32_t(kPeriodNs)}; });
  ASSERT_NE(w, nullptr);
  const auto written = std::chrono::steady_clock::now();
  ASSERT_EQ(write(w, 1, 1, "RED"), dds_RETCODE_OK);
  ASSERT_EQ(write(w, 2, 2, "RED"), dds_RETCODE_OK);
  for (int round = 0; round < 3; ++round) {
    dds_OfferedDeadlineMissedStatus s{};
    ASSERT_TRUE(korvo::test::eventually(
        [&] {
          dds_DataWriter_get_offered_deadline_missed_status(w, &s);
          return s.total_count >= 10 * (round + 1);
        },
        kPatience));
    dds_DataWriter_get_offered_deadline_missed_status(w, &s);
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - written).count();
    EXPECT_LE(s.total_count, 2 * (elapsed / kPeriodNs)) << "after " << elapsed << " ns";
  }
}

// ---- get_key_value ------------------------------------------------------------------------

// Only the key member is set: the holder's string stays as it was (null),
// nothing is allocated for it.
TEST_F(DdsSemantics, GetKeyValueFillsOnlyTheKey) {
  dds_DataReader *r = b.reader(reliable_keep_all);
  dds_DataWriter *w = a.writer(reliable);
  ASSERT_TRUE(r != nullptr && w != nullptr);
  ASSERT_TRUE(writer_matched(w, 1) && reader_matched(r, 1));
  ASSERT_EQ(write(w, 7, 3, "RED"), dds_RETCODE_OK);
  const Got got = take_n(r, 1);
  ASSERT_EQ(got.xs.size(), 1u);

  Shape holder{};
  ASSERT_EQ(dds_DataReader_get_key_value(r, &holder, got.last_instance), dds_RETCODE_OK);
  EXPECT_EQ(holder.id, 7);
  EXPECT_EQ(holder.x, 0);
  EXPECT_EQ(holder.color, nullptr);
  std::free(holder.color);

  Shape key{7, 0, nullptr};
  const dds_InstanceHandle_t h = dds_DataWriter_lookup_instance(w, &key);
  ASSERT_NE(h, dds_HANDLE_NIL);
  Shape writer_holder{};
  ASSERT_EQ(dds_DataWriter_get_key_value(w, &writer_holder, h), dds_RETCODE_OK);
  EXPECT_EQ(writer_holder.id, 7);
  EXPECT_EQ(writer_holder.x, 0);
  EXPECT_EQ(writer_holder.color, nullptr);
  std::free(writer_holder.color);
}

}  // namespace

// ---- One participant's own writer and reader --------------------------------------

// The smallest DDS program has one participant that writes and reads its own
// topic: its writer and reader match, and each sample arrives once.
TEST_F(DdsSemantics, OneParticipantsWriterAndReaderExchange) {
  dds_DataReader *r = a.reader(reliable_keep_all);
  dds_DataWriter *w = a.writer(reliable);
  ASSERT_TRUE(r != nullptr && w != nullptr);
  ASSERT_TRUE(writer_matched(w, 1) && reader_matched(r, 1));
  for (int32_t k = 1; k <= 3; ++k) ASSERT_EQ(write(w, k, k, "RED"), dds_RETCODE_OK);
  ASSERT_TRUE(acknowledged(w));
  const Got got = take_n(r, 3);
  EXPECT_EQ(got.xs, (std::vector<int32_t>{1, 2, 3}));
  // No sample comes a second time (over the network as well as inside).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(get(r, true).any());
}

// ---- Deleting an entity ends its listener calls -----------------------------------

// An application frees what its listener uses once the delete returned: a
// listener call still running then would use it. The listeners below hold
// the call for a while once begun; the delete must wait for them, and no
// call may begin after it.
struct SlowListener {
  std::atomic<int> began{0};
  std::atomic<int> ended{0};
  std::atomic<dds_Subscriber *> subscriber{nullptr};
  std::atomic<dds_ReturnCode_t> own_delete{-1};
  std::atomic<dds_ReturnCode_t> late_take{-1};
  void hold() {
    began.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ended.fetch_add(1);
  }
};
SlowListener g_slow;

// Takes with a loan and gives it back only at the end: the delete must not
// count the listener's own loan against it.
void slow_take(dds_DataReader *r) {
  dds_DataSeq *data = dds_DataSeq_create(0);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(0);
  const bool took = dds_DataReader_take(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                        dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK;
  g_slow.hold();
  if (took) dds_DataReader_return_loan(r, data, infos);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
}
void slow_matched(dds_DataWriter *, const dds_PublicationMatchedStatus *) {
  g_slow.hold();
}
// Holds first and takes after: the take runs while a delete waits.
void take_after_hold(dds_DataReader *r) {
  g_slow.hold();
  dds_DataSeq *data = dds_DataSeq_create(0);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(0);
  const dds_ReturnCode_t rc = dds_DataReader_take(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                                  dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
  if (rc == dds_RETCODE_OK) dds_DataReader_return_loan(r, data, infos);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  g_slow.late_take.store(rc);
}
void delete_own_reader(dds_DataReader *r) {
  g_slow.own_delete.store(dds_Subscriber_delete_datareader(g_slow.subscriber.load(), r));
}

dds_DataReader *reader_with(dds_Subscriber *sub, dds_Topic *topic, dds_on_data_available_fn on_data) {
  dds_DataReaderListener listener{};
  listener.on_data_available = on_data;
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  reliable_keep_all(qos);
  dds_DataReader *r = dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic), &qos,
                                                       &listener, dds_DATA_AVAILABLE_STATUS);
  dds_DataReaderQos_finalize(&qos);
  return r;
}

// A subscriber of b with one reader whose listener is `on_data`, a reliable
// writer of a matched with it, and a first sample whose listener call has
// begun.
class ListenerOfADeletedReader : public DdsSemantics {
 protected:
  void start(dds_on_data_available_fn on_data) {
    g_slow.began = 0;
    g_slow.ended = 0;
    g_slow.late_take = -1;
    sub = dds_DomainParticipant_create_subscriber(b.participant(), &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(sub, nullptr);
    r = reader_with(sub, b.topic(), on_data);
    w = a.writer(reliable);
    ASSERT_TRUE(r != nullptr && w != nullptr);
    ASSERT_TRUE(writer_matched(w, 1) && reader_matched(r, 1));
    ASSERT_EQ(write(w, 1, 1, "RED"), dds_RETCODE_OK);
    ASSERT_TRUE(korvo::test::eventually([] { return g_slow.began.load() == 1; }, kPatience));
  }
  dds_Subscriber *sub = nullptr;
  dds_DataReader *r = nullptr;
  dds_DataWriter *w = nullptr;
};

TEST_F(ListenerOfADeletedReader, DeletingAReaderWaitsForItsRunningListenerAndEndsItsCalls) {
  ASSERT_NO_FATAL_FAILURE(start(slow_take));
  // A second arrival while the first call runs has its own call waiting.
  ASSERT_EQ(write(w, 2, 2, "RED"), dds_RETCODE_OK);
  ASSERT_TRUE(acknowledged(w));
  EXPECT_EQ(dds_Subscriber_delete_datareader(sub, r), dds_RETCODE_OK);
  EXPECT_EQ(g_slow.ended.load(), 1) << "the delete returned while its listener ran";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(g_slow.began.load(), 1) << "a listener call began after the delete";
}

// Deleting the reader's subscriber (or participant) with its contents
// deletes the reader as well: a running listener still finds its reader
// whole until its call ends.
TEST_F(ListenerOfADeletedReader, StillFindsItsReaderWhileItsSubscriberIsDeleted) {
  ASSERT_NO_FATAL_FAILURE(start(take_after_hold));
  EXPECT_EQ(dds_Subscriber_delete_contained_entities(sub), dds_RETCODE_OK);
  EXPECT_EQ(g_slow.late_take.load(), dds_RETCODE_OK) << "the listener's take found its reader deleted";
  EXPECT_EQ(dds_DomainParticipant_delete_subscriber(b.participant(), sub), dds_RETCODE_OK);
}

TEST_F(DdsSemantics, AListenerDeletesItsOwnReader) {
  dds_Subscriber *sub =
      dds_DomainParticipant_create_subscriber(b.participant(), &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(sub, nullptr);
  g_slow.subscriber = sub;
  g_slow.own_delete = -1;
  dds_DataReader *r = reader_with(sub, b.topic(), delete_own_reader);
  dds_DataWriter *w = a.writer(reliable);
  ASSERT_TRUE(r != nullptr && w != nullptr);
  ASSERT_TRUE(writer_matched(w, 1) && reader_matched(r, 1));
  ASSERT_EQ(write(w, 1, 1, "RED"), dds_RETCODE_OK);
  ASSERT_TRUE(korvo::test::eventually([] { return g_slow.own_delete.load() != -1; }, kPatience))
      << "the listener's delete of its own reader never returned";
  EXPECT_EQ(g_slow.own_delete.load(), dds_RETCODE_OK);
  // The reader is gone for its writer as well.
  EXPECT_TRUE(korvo::test::eventually(
      [w] {
        dds_PublicationMatchedStatus s{};
        dds_DataWriter_get_publication_matched_status(w, &s);
        return s.current_count == 0;
      },
      kPatience));
}

TEST_F(DdsSemantics, DeletingAWriterWaitsForItsRunningStatusListener) {
  g_slow.began = 0;
  g_slow.ended = 0;
  dds_DataWriterListener listener{};
  listener.on_publication_matched = slow_matched;
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(a.participant(), &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(pub, nullptr);
  dds_DataWriterQos qos;
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  reliable(qos);
  dds_DataWriter *w = dds_Publisher_create_datawriter(pub, a.topic(), &qos, &listener, dds_PUBLICATION_MATCHED_STATUS);
  dds_DataWriterQos_finalize(&qos);
  ASSERT_NE(w, nullptr);
  dds_DataReader *r = b.reader(reliable_keep_all);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(korvo::test::eventually([] { return g_slow.began.load() == 1; }, kPatience));
  EXPECT_EQ(dds_Publisher_delete_datawriter(pub, w), dds_RETCODE_OK);
  EXPECT_EQ(g_slow.ended.load(), 1) << "the delete returned while its listener ran";
}
