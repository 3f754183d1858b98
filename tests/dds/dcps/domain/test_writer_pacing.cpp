// A reliable KEEP_ALL writer paces itself by its readers' acknowledgements:
// it runs only a window of samples ahead of them instead of overrunning
// their socket buffers. Pacing slows a write, it never fails one: with the
// reader's process stopped (nobody acknowledges) every write of a burst that
// fits the history still answers OK, and once the reader runs again every
// sample arrives, once and in order, and all are acknowledged.
//
// Writer and reader are two processes that find each other through SPDP and
// SEDP on loopback in a private network namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "child_process.h"
#include "dds/dcps/domain/topic_side.h"
#include "eventually.h"
#include "netns_child.h"

namespace {

using korvo::test::ChildSignal;
using korvo::test::exit_code;
using korvo::test::fork_into;

constexpr dds_DomainId_t kDomain = 187;
constexpr int32_t kWritten = 2000;
constexpr std::chrono::milliseconds kMatchPatience{60000};

// About a kilobyte per sample: each goes in a datagram of its own.
struct Paced {
  int32_t n;
  uint8_t pad[1020];
};
const char *kMeta = "!a{(type=Paced,member=2)i(name=n)[(name=pad,dimension=1020)B()";

ChildSignal to_writer;
ChildSignal to_reader;

struct Side : korvo::test::TopicSide {
  Side() : TopicSide(kDomain, kMeta, "Paced", "PacedStream") {}
};

// RELIABLE, KEEP_ALL, and TRANSIENT_LOCAL when `durable`, on either end.
template <typename Qos>
void stream_qos(Qos &q, bool durable) {
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  if (durable) q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
}

// Takes `written` numbered samples and checks that each arrived once and in
// order.
int reader_side(bool durable, int32_t written) {
  Side s;
  CHILD_CHECK(s.ok());
  dds_DataReader *reader = s.reader([&](dds_DataReaderQos &q) { stream_qos(q, durable); });
  CHILD_CHECK(reader != nullptr);
  CHILD_CHECK(korvo::test::reader_matched(reader, 1, kMatchPatience));
  CHILD_CHECK(to_writer.tell('r'));

  dds_DataSeq *data = dds_DataSeq_create(16);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(16);
  std::vector<int32_t> got;
  const bool all = korvo::test::eventually(
      [&] {
        if (dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
          for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
            const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
            if (info->valid_data) got.push_back(static_cast<const Paced *>(dds_DataSeq_get(data, i))->n);
          }
          dds_DataReader_return_loan(reader, data, infos);
        }
        return got.size() >= size_t(written);
      },
      std::chrono::seconds(30));
  if (!all) {
    std::fprintf(stderr, "reader: %zu samples arrived, last %d\n", got.size(), got.empty() ? -1 : got.back());
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != int32_t(i)) {
        std::fprintf(stderr, "reader: position %zu holds %d\n", i, got[i]);
        break;
      }
  }
  CHILD_CHECK(all);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  CHILD_CHECK(got.size() == size_t(written));
  for (int32_t i = 0; i < written; ++i) CHILD_CHECK(got[size_t(i)] == i);
  // Stay until the writer saw the last acknowledgements.
  CHILD_CHECK(to_reader.heard('o'));
  return 0;
}

// The stream's writer, with a history of `history` samples, matched with
// the reader's side once that side said so; null when any of it failed.
dds_DataWriter *matched_writer(Side &s, bool durable, dds_Duration_t blocking, int32_t history) {
  dds_DataWriter *writer = s.writer([&](dds_DataWriterQos &q) {
    stream_qos(q, durable);
    q.reliability.max_blocking_time = blocking;
    q.resource_limits.max_samples = q.resource_limits.max_samples_per_instance = history;
  });
  if (writer == nullptr || !korvo::test::writer_matched(writer, 1, kMatchPatience) || !to_writer.heard('r'))
    return nullptr;
  return writer;
}

int writer_side(pid_t reader_process) {
  Side s;
  CHILD_CHECK(s.ok());
  dds_DataWriter *writer = matched_writer(s, false, {0, 200000000}, kWritten);
  CHILD_CHECK(writer != nullptr);

  // Nobody acknowledges while the reader's process is stopped; the burst
  // fits the history, so every write succeeds.
  CHILD_CHECK(kill(reader_process, SIGSTOP) == 0);
  auto sample = std::make_unique<Paced>();
  int32_t failed = 0;
  for (int32_t n = 0; n < kWritten; ++n) {
    sample->n = n;
    if (dds_DataWriter_write(writer, sample.get(), 0) != dds_RETCODE_OK) ++failed;
  }
  CHILD_CHECK(kill(reader_process, SIGCONT) == 0);
  CHILD_CHECK(failed == 0);
  const dds_Duration_t bound{120, 0};
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &bound) == dds_RETCODE_OK);
  CHILD_CHECK(to_reader.tell('o'));
  return 0;
}

// The reader's side in a forked child, the writer's (`writer_side`, given the
// child's pid) here, in a private network namespace; 0 when both passed,
// 77 without a namespace.
int run_pair(bool durable, int32_t written, int (*writer_side)(pid_t)) {
  return korvo::test::run_in_netns([&]() -> int {
    if (!to_writer.open() || !to_reader.open()) return 1;
    const pid_t reader = fork_into([&] {
      const int side = reader_side(durable, written);
      dds_DomainParticipantFactory_shutdown();
      return side;
    });
    const int writer_rc = writer_side(reader);
    if (writer_rc != 0) {
      (void)kill(reader, SIGCONT);
      (void)to_reader.tell('o');
    }
    dds_DomainParticipantFactory_shutdown();
    const int reader_rc = exit_code(reader);
    if (reader_rc != 0) std::fprintf(stderr, "reader side exit %d\n", reader_rc);
    if (writer_rc != 0) std::fprintf(stderr, "writer side exit %d\n", writer_rc);
    return reader_rc != 0 ? 1 : writer_rc != 0 ? 2 : 0;
  });
}

TEST(WriterPacing, AStoppedReaderSlowsTheWriterButFailsNoWrite) {
  const int rc = run_pair(false, kWritten, writer_side);
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// A durable (TRANSIENT_LOCAL) stream between two processes, its history far
// smaller than the stream: the writer's window and its room both follow the
// reader's acknowledgements as a volatile writer's do. Every write answers OK
// and the reader gets every sample once and in order. Before the mending the
// durable writer's acknowledged mark never moved: it waited the blocking
// time at every window, and every write past the full history failed.
constexpr int32_t kDurableWritten = 6000;
constexpr int32_t kDurableKept = 500;

int durable_writer_side(pid_t) {
  Side s;
  CHILD_CHECK(s.ok());
  // A blocking time long enough that a loaded machine's slow answer is
  // waited for: only a writer that never hears the answers fails.
  dds_DataWriter *writer = matched_writer(s, true, {5, 0}, kDurableKept);
  CHILD_CHECK(writer != nullptr);
  auto sample = std::make_unique<Paced>();
  for (int32_t n = 0; n < kDurableWritten; ++n) {
    sample->n = n;
    const dds_ReturnCode_t rc = dds_DataWriter_write(writer, sample.get(), 0);
    if (rc != dds_RETCODE_OK) std::fprintf(stderr, "durable writer: write %d answered %d\n", n, int(rc));
    CHILD_CHECK(rc == dds_RETCODE_OK);
  }
  const dds_Duration_t bound{60, 0};
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &bound) == dds_RETCODE_OK);
  CHILD_CHECK(to_reader.tell('o'));
  return 0;
}

TEST(WriterPacing, ADurableStreamFollowsTheAcknowledgementsAndFailsNoWrite) {
  const int rc = run_pair(true, kDurableWritten, durable_writer_side);
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
