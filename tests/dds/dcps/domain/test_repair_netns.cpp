// Repair and loss accounting across loopback UDP between two participants of
// one process, linked by hand, each case in a private network namespace
// whose loopback an nftables rule makes lossy where the case asks for it:
// - 100,000-byte samples (about eighty fragments each) of a reliable writer
//   all arrive, intact and in order, with 3 % and with 10 % of the datagrams
//   dropped, and the reader counts none of them lost;
// - a volatile reader linked after the writer wrote 44 samples counts none
//   of those lost;
// - a best-effort reader whose writer's datagrams are dropped for exactly
//   three samples counts exactly three lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dds/core/config/config_test_support.h"
#include "exchange_flow.h"
#include "exchange_support.h"
#include "netns_child.h"
#include "participant_test_support.h"
#include "str_cat.h"

namespace korvo::test {
namespace {

// Each side in a domain of its own: discovery never finds the peer and
// races the hand-made link.
constexpr dds_DomainId_t kWriterDomain = 81;
constexpr dds_DomainId_t kReaderDomain = 82;
// Bounds on the waits, so that a broken exchange ends the case instead of
// hanging it; nothing here measures time.
constexpr int kPatienceSteps = 120000;  // of 1 ms

// The large sample: a sequence number and a payload string.
constexpr const char *kBigMeta = "!a{(type=Big,member=2)i(name=seq)'(name=payload)";
struct BigSample {
  int32_t seq;
  char *payload;
};
constexpr int32_t kBigSamples = 90;
constexpr size_t kBigSize = 100000;

std::string big_payload(int32_t seq) {
  std::string text(kBigSize, ' ');
  for (size_t i = 0; i < kBigSize; ++i) text[i] = char('a' + (size_t(seq) * 31 + i * 7) % 26);
  return text;
}

void sleep_ms(int ms) {
  usleep(useconds_t(ms) * 1000);
}

// Exit code of a namespace child that could not install its loss rule.
constexpr int kNoLoss = 78;

int32_t lost_count(dds_DataReader *reader) {
  dds_SampleLostStatus lost{};
  if (dds_DataReader_get_sample_lost_status(reader, &lost) != dds_RETCODE_OK) return -1;
  return lost.total_count;
}

// The two participants, a writer on one and a reader on the other, linked
// over UDP; `link()` makes the link, so that a case may write before it.
struct Pair {
  FlowParticipant a;
  FlowParticipant b;
  dds_DataWriter *writer = nullptr;
  dds_DataReader *reader = nullptr;
  std::unique_ptr<Exchange> exchange;

  Pair(const char *meta, const char *type_name, dds_ReliabilityQosPolicyKind reliability)
      : a(kWriterDomain, meta, type_name, "Repair"), b(kReaderDomain, meta, type_name, "Repair") {
    if (!a.ok() || !b.ok()) return;
    WriterQos wq{flow_writer_qos(120)};
    ReaderQos rq{flow_reader_qos()};
    wq.qos.reliability.kind = reliability;
    rq.qos.reliability.kind = reliability;
    writer = a.writer(wq.qos);
    reader = b.reader(rq.qos);
  }
  ~Pair() {
    a.delete_endpoints();
    b.delete_endpoints();
    exchange.reset();
  }
  bool ok() const { return writer != nullptr && reader != nullptr; }
  bool link() {
    exchange = std::make_unique<Exchange>(writer, reader, Path::kUdp);
    return exchange->ok();
  }
};

// Takes flow samples until `want` valid ones arrived (or nothing came for a
// long while); their seq fields in arrival order.
std::vector<int32_t> take_flow_seqs(dds_DataReader *reader, size_t want) {
  std::vector<int32_t> seqs;
  dds_DataSeq *samples = dds_DataSeq_create(64);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(64);
  for (int idle = 0; seqs.size() < want && idle < kPatienceSteps;) {
    if (dds_DataReader_take(reader, samples, infos, 64, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                            dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      sleep_ms(1);
      ++idle;
      continue;
    }
    idle = 0;
    for (uint32_t i = 0; i < dds_DataSeq_length(samples); ++i) {
      if (!static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i))->valid_data) continue;
      seqs.push_back(static_cast<const FlowSample *>(dds_DataSeq_get(samples, i))->seq);
    }
    dds_DataReader_return_loan(reader, samples, infos);
  }
  dds_DataSeq_delete(samples);
  dds_SampleInfoSeq_delete(infos);
  return seqs;
}

bool write_flow_seq(dds_DataWriter *writer, int32_t seq) {
  FlowSample sample = flow_sample(0, seq);
  return dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL) == dds_RETCODE_OK;
}

// The large reliable stream under `percent` % loss.
int large_samples_under_loss(int percent) {
  if (!drop_udp_on_loopback(percent)) return kNoLoss;
  Pair pair(kBigMeta, "Big", dds_RELIABLE_RELIABILITY_QOS);
  CHILD_CHECK(pair.ok());
  CHILD_CHECK(pair.link());
  for (int32_t seq = 0; seq < kBigSamples; ++seq) {
    std::string payload = big_payload(seq);
    BigSample sample{seq, payload.data()};
    CHILD_CHECK(dds_DataWriter_write(pair.writer, &sample, dds_HANDLE_NIL) == dds_RETCODE_OK);
  }
  dds_DataSeq *samples = dds_DataSeq_create(8);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(8);
  int32_t next = 0;
  bool intact = true;
  for (int idle = 0; next < kBigSamples && intact && idle < kPatienceSteps;) {
    if (dds_DataReader_take(pair.reader, samples, infos, 8, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                            dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      sleep_ms(1);
      ++idle;
      continue;
    }
    idle = 0;
    for (uint32_t i = 0; i < dds_DataSeq_length(samples) && intact; ++i) {
      if (!static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i))->valid_data) continue;
      const auto *x = static_cast<const BigSample *>(dds_DataSeq_get(samples, i));
      intact = x->seq == next && x->payload != nullptr && big_payload(next) == x->payload;
      if (!intact) std::fprintf(stderr, "sample %d arrived where %d was due, or altered\n", x->seq, next);
      ++next;
    }
    dds_DataReader_return_loan(pair.reader, samples, infos);
  }
  dds_DataSeq_delete(samples);
  dds_SampleInfoSeq_delete(infos);
  if (next < kBigSamples)
    std::fprintf(stderr, "%d of %d samples arrived under %d%% loss\n", next, kBigSamples, percent);
  CHILD_CHECK(intact && next == kBigSamples);
  CHILD_CHECK(lost_count(pair.reader) == 0);
  const dds_Duration_t limit{120, 0};  // a guard against a hang only
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(pair.writer, &limit) == dds_RETCODE_OK);
  return 0;
}

int late_joining_reader_counts_nothing_lost() {
  Pair pair(kFlowMeta, kFlowType, dds_RELIABLE_RELIABILITY_QOS);
  CHILD_CHECK(pair.ok());
  for (int32_t seq = 1; seq <= 44; ++seq) CHILD_CHECK(write_flow_seq(pair.writer, seq));
  CHILD_CHECK(pair.link());
  for (int32_t seq = 45; seq <= 50; ++seq) CHILD_CHECK(write_flow_seq(pair.writer, seq));
  const std::vector<int32_t> seqs = take_flow_seqs(pair.reader, 6);
  CHILD_CHECK(seqs == (std::vector<int32_t>{45, 46, 47, 48, 49, 50}));
  const dds_Duration_t limit{120, 0};
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(pair.writer, &limit) == dds_RETCODE_OK);
  const int32_t lost = lost_count(pair.reader);
  if (lost != 0) std::fprintf(stderr, "the late-joining reader counts %d samples lost\n", lost);
  CHILD_CHECK(lost == 0);
  return 0;
}

// Every datagram to `port` dropped (and counted) while the table exists.
bool drop_to_port(uint16_t port) {
  const std::string rule = cat("nft -f - >/dev/null 2>&1 <<'EOF'\n", "table ip cut {\n", "  chain out {\n",
                               "    type filter hook output priority 0; policy accept;\n", "    udp dport ",
                               std::to_string(port), " counter drop\n", "  }\n", "}\nEOF");
  return std::system(rule.c_str()) == 0;
}

bool restore_port() {
  return std::system("nft delete table ip cut >/dev/null 2>&1") == 0;
}

int best_effort_gap_counts_exactly() {
  Pair pair(kFlowMeta, kFlowType, dds_BEST_EFFORT_RELIABILITY_QOS);
  CHILD_CHECK(pair.ok());
  CHILD_CHECK(pair.link());
  CHILD_CHECK(write_flow_seq(pair.writer, 1));
  CHILD_CHECK(take_flow_seqs(pair.reader, 1) == std::vector<int32_t>{1});
  const uint16_t port = pair.b.participant()->rtps.io.params.user_port;
  if (!drop_to_port(port)) return kNoLoss;
  const uint64_t before = std::atomic_ref<uint64_t>(pair.writer->io.base.unicast.packets).load();
  for (int32_t seq = 2; seq <= 4; ++seq) CHILD_CHECK(write_flow_seq(pair.writer, seq));
  // The three went out (into the rule) before the way is opened again.
  bool sent = false;
  for (int i = 0; i < kPatienceSteps && !sent; ++i) {
    sent = std::atomic_ref<uint64_t>(pair.writer->io.base.unicast.packets).load() >= before + 3;
    if (!sent) sleep_ms(1);
  }
  CHILD_CHECK(sent);
  CHILD_CHECK(restore_port());
  CHILD_CHECK(write_flow_seq(pair.writer, 5));
  CHILD_CHECK(take_flow_seqs(pair.reader, 1) == std::vector<int32_t>{5});
  const int32_t lost = lost_count(pair.reader);
  if (lost != 3) std::fprintf(stderr, "the best-effort reader counts %d samples lost, not 3\n", lost);
  CHILD_CHECK(lost == 3);
  return 0;
}

int in_netns(const std::function<int()> &body) {
  return run_in_netns([&] {
    const int rc = body();
    dds_DomainParticipantFactory_shutdown();
    return rc;
  });
}

class LossyStream : public ::testing::TestWithParam<int> {};

TEST_P(LossyStream, LargeReliableSamplesAllArrive) {
  const int percent = GetParam();
  const int rc = in_netns([percent] { return large_samples_under_loss(percent); });
  if (rc == kNoLoss) GTEST_SKIP() << "nftables cannot be installed here";
  EXPECT_CHILD_OK(rc);
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyStream, ::testing::Values(3, 10), [](const ::testing::TestParamInfo<int> &info) {
  return cat("Percent", std::to_string(info.param));
});

TEST(SampleLost, LateJoiningVolatileReaderCountsNothingLost) {
  EXPECT_CHILD_OK(in_netns(late_joining_reader_counts_nothing_lost));
}

TEST(SampleLost, BestEffortReaderCountsExactlyTheDroppedSamples) {
  const int rc = in_netns(best_effort_gap_counts_exactly);
  if (rc == kNoLoss) GTEST_SKIP() << "nftables cannot be installed here";
  EXPECT_CHILD_OK(rc);
}

}  // namespace
}  // namespace korvo::test

// A heartbeat every 100 ms, so that a loss at the end of a burst is repaired
// soon, and room for bursts of fragments in the sockets.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvo::test::TempDir dir;
  const std::string path = dir.write("korvodds.yaml", R"(
LOGGING: {type: stdout, level: error}
HEARTBEAT_INTERVAL: {sec: 0, nanosec: 100000000}
WIRE:
  interface: 127.0.0.1
  rtps: {sndbuf: 4194304, rcvbuf: 4194304}
  enable_loopback: false
PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}
TOPIC_QOS_DEFAULT: {durability: {kind: VOLATILE_DURABILITY_QOS}}
)");
  korvo::test::EnvGuard env("KORVODDS_CONFIG", path.c_str());
  return RUN_ALL_TESTS();
}
