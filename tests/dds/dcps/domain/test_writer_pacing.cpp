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

int reader_side() {
  Side s;
  CHILD_CHECK(s.ok());
  dds_DataReader *reader = s.reader([](dds_DataReaderQos &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  });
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
        return got.size() >= size_t(kWritten);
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
  CHILD_CHECK(got.size() == size_t(kWritten));
  for (int32_t i = 0; i < kWritten; ++i) CHILD_CHECK(got[size_t(i)] == i);
  // Stay until the writer saw the last acknowledgements.
  CHILD_CHECK(to_reader.heard('o'));
  return 0;
}

int writer_side(pid_t reader_process) {
  Side s;
  CHILD_CHECK(s.ok());
  dds_DataWriter *writer = s.writer([](dds_DataWriterQos &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.reliability.max_blocking_time = {0, 200000000};
    q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    q.resource_limits.max_samples = q.resource_limits.max_samples_per_instance = kWritten;
  });
  CHILD_CHECK(writer != nullptr);
  CHILD_CHECK(korvo::test::writer_matched(writer, 1, kMatchPatience));
  CHILD_CHECK(to_writer.heard('r'));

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

TEST(WriterPacing, AStoppedReaderSlowsTheWriterButFailsNoWrite) {
  const int rc = korvo::test::run_in_netns([&]() -> int {
    if (!to_writer.open() || !to_reader.open()) return 1;
    const pid_t reader = fork_into([&] {
      const int side = reader_side();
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
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
