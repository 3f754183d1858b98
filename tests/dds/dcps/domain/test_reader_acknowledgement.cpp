// A reader acknowledges only the samples it kept. A RELIABLE KEEP_ALL reader
// whose history cache is full refuses the samples that do not fit; the
// writer must keep them (its wait for acknowledgements does not end) and
// send them again once the application took what the cache held, so that
// every sample arrives, in order, and then all are acknowledged. A
// BEST_EFFORT reader in the same state counts each refusal and loses the
// sample, and nothing waits on it.
//
// The participants find each other through SPDP and SEDP on loopback in a
// private network namespace: in two processes, or side by side in one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "child_process.h"
#include "dds/dcps/domain/topic_side.h"
#include "eventually.h"
#include "netns_child.h"
#include "pcap_capture.h"

namespace {

using korvo::test::ChildSignal;
using korvo::test::exit_code;
using korvo::test::fork_into;

constexpr dds_DomainId_t kDomain = 186;
constexpr int32_t kWritten = 10;
constexpr int32_t kRoom = 5;
// Bounds on every wait, so that a broken exchange ends the test instead of
// hanging it; nothing here measures time.
constexpr auto kGuard = std::chrono::seconds(60);
constexpr int kMatchSteps = 60000;  // of 1 ms

struct Keyed {
  int32_t id;
  int32_t v;
};

const char *kMeta = "!a{(type=Keyed,member=2)i(name=id,key)i(name=v)";

struct Case {
  const char *name;
  bool two_processes;
  bool reliable_reader;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

// The words between the sides, one pipe each way: the reader matched ('r'),
// the writer wrote its samples ('w'), the reader's cache is full ('h'), the
// writer checked its acknowledgements and the reader may take ('t'), the
// best-effort reader made room for the late sample ('k'), the reader took
// everything it will get ('d'), the writer is done ('o'). A side
// that fails says '!', so that the other stops waiting for its next word.
ChildSignal to_writer;
ChildSignal to_reader;

template <typename Done>
bool eventually(Done done) {
  return korvo::test::eventually(done, kGuard);
}

// One participant on the test's topic.
struct Side : korvo::test::TopicSide {
  Side() : TopicSide(kDomain, kMeta, "Keyed", "ReaderAck") {}
};

int writer_side(const Case &c) {
  Side s;
  CHILD_CHECK(s.ok());
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant(), &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriterQos qos;
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.reliability.max_blocking_time = {10, 0};
  qos.history.kind = dds_KEEP_LAST_HISTORY_QOS;
  qos.history.depth = 100;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic(), &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);

  dds_PublicationMatchedStatus matched{};
  for (int i = 0; i < kMatchSteps && matched.current_count == 0; ++i) {
    dds_DataWriter_get_publication_matched_status(writer, &matched);
    if (matched.current_count == 0) usleep(1000);
  }
  CHILD_CHECK(matched.current_count == 1);
  CHILD_CHECK(to_writer.heard('r'));

  for (int32_t n = 0; n < kWritten; ++n) {
    const Keyed sample{7, n};
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, 0) == dds_RETCODE_OK);
  }
  CHILD_CHECK(to_reader.tell('w'));
  CHILD_CHECK(to_writer.heard('h'));
  if (c.reliable_reader) {
    // The refused samples are not acknowledged while the cache is full.
    const dds_Duration_t brief{0, 300000000};
    CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &brief) == dds_RETCODE_TIMEOUT);
  } else {
    // A best-effort reader holds nothing back.
    const dds_Duration_t bound{60, 0};
    CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &bound) == dds_RETCODE_OK);
  }
  CHILD_CHECK(to_reader.tell('t'));
  if (!c.reliable_reader) {
    // The refused samples are gone; the next one, written once the reader
    // made room (before, the full cache would refuse it too), still arrives.
    CHILD_CHECK(to_writer.heard('k'));
    const Keyed sample{7, kWritten};
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, 0) == dds_RETCODE_OK);
  }
  CHILD_CHECK(to_writer.heard('d'));
  const dds_Duration_t bound{60, 0};
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &bound) == dds_RETCODE_OK);
  CHILD_CHECK(to_reader.tell('o'));
  return 0;
}

// Samples the reader holds, read without taking them.
int32_t held(dds_DataReader *reader, dds_DataSeq *data, dds_SampleInfoSeq *infos) {
  const dds_ReturnCode_t rc = dds_DataReader_read(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                                  dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
  if (rc == dds_RETCODE_NO_DATA) return 0;
  if (rc != dds_RETCODE_OK) return -1;
  const auto n = int32_t(dds_DataSeq_length(data));
  dds_DataReader_return_loan(reader, data, infos);
  return n;
}

// Takes what there is, appending the values of valid samples to `got`.
bool take_into(dds_DataReader *reader, dds_DataSeq *data, dds_SampleInfoSeq *infos, std::vector<int32_t> &got) {
  const dds_ReturnCode_t rc = dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                                  dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
  if (rc == dds_RETCODE_NO_DATA) return true;
  if (rc != dds_RETCODE_OK) return false;
  for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
    const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
    if (info->valid_data) got.push_back(static_cast<const Keyed *>(dds_DataSeq_get(data, i))->v);
  }
  dds_DataReader_return_loan(reader, data, infos);
  return true;
}

int32_t rejected(dds_DataReader *reader) {
  dds_SampleRejectedStatus status{};
  if (dds_DataReader_get_sample_rejected_status(reader, &status) != dds_RETCODE_OK) return -1;
  return status.total_count;
}

std::vector<int32_t> values(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

int reader_side(const Case &c) {
  Side s;
  CHILD_CHECK(s.ok());
  dds_Subscriber *sub =
      dds_DomainParticipant_create_subscriber(s.participant(), &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.reliability.kind = c.reliable_reader ? dds_RELIABLE_RELIABILITY_QOS : dds_BEST_EFFORT_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  qos.resource_limits.max_samples = kRoom;
  qos.resource_limits.max_samples_per_instance = kRoom;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic()), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  CHILD_CHECK(reader != nullptr);

  dds_SubscriptionMatchedStatus matched{};
  for (int i = 0; i < kMatchSteps && matched.current_count == 0; ++i) {
    dds_DataReader_get_subscription_matched_status(reader, &matched);
    if (matched.current_count == 0) usleep(1000);
  }
  CHILD_CHECK(matched.current_count == 1);
  CHILD_CHECK(to_writer.tell('r'));
  CHILD_CHECK(to_reader.heard('w'));

  dds_DataSeq *data = dds_DataSeq_create(16);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(16);
  // Full, and at least one sample that did not fit was refused and counted.
  CHILD_CHECK(eventually([&] { return held(reader, data, infos) == kRoom && rejected(reader) >= 1; }));
  CHILD_CHECK(held(reader, data, infos) == kRoom);
  CHILD_CHECK(to_writer.tell('h'));
  CHILD_CHECK(to_reader.heard('t'));

  std::vector<int32_t> got;
  if (c.reliable_reader) {
    // The refused samples come again once there is room, after the first
    // five and in order.
    CHILD_CHECK(eventually([&] { return take_into(reader, data, infos, got) && got.size() >= size_t(kWritten); }));
    CHILD_CHECK(got == values(0, kWritten));
  } else {
    // The refused samples are lost; the one written after the take arrives.
    // Best effort may lose others on the way, and samples still on their way
    // when the take made room get in (a slow machine): what arrived is in
    // order, without duplicates, and ends with the late one.
    CHILD_CHECK(take_into(reader, data, infos, got));
    CHILD_CHECK(to_writer.tell('k'));
    CHILD_CHECK(
        eventually([&] { return take_into(reader, data, infos, got) && !got.empty() && got.back() == kWritten; }));
    CHILD_CHECK(got.size() >= size_t(kRoom + 1));
    CHILD_CHECK(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end());
  }
  CHILD_CHECK(to_writer.tell('d'));
  CHILD_CHECK(to_reader.heard('o'));
  // Nothing came twice.
  const size_t before = got.size();
  CHILD_CHECK(take_into(reader, data, infos, got));
  CHILD_CHECK(got.size() == before && (!c.reliable_reader || got.size() == size_t(kWritten)));
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  return 0;
}

int writer_side_or_stop(const Case &c) {
  const int rc = writer_side(c);
  if (rc != 0) (void)to_reader.tell('!');
  return rc;
}

int reader_side_or_stop(const Case &c) {
  const int rc = reader_side(c);
  if (rc != 0) (void)to_writer.tell('!');
  return rc;
}

class ReaderAcknowledgement : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderAcknowledgement, OnlyKeptSamplesAreAcknowledged) {
  const Case c = GetParam();
  const int rc = korvo::test::run_in_netns([&]() -> int {
    if (!to_writer.open() || !to_reader.open()) return 1;
    int reader_rc = 0;
    int writer_rc = 0;
    if (c.two_processes) {
      const pid_t reader = fork_into([&] {
        const int side = reader_side_or_stop(c);
        dds_DomainParticipantFactory_shutdown();
        return side;
      });
      const pid_t writer = fork_into([&] {
        const int side = writer_side_or_stop(c);
        dds_DomainParticipantFactory_shutdown();
        return side;
      });
      reader_rc = exit_code(reader);
      writer_rc = exit_code(writer);
    } else {
      std::thread writer([&] { writer_rc = writer_side_or_stop(c); });
      reader_rc = reader_side_or_stop(c);
      writer.join();
      dds_DomainParticipantFactory_shutdown();
    }
    if (reader_rc != 0) std::fprintf(stderr, "reader side exit %d\n", reader_rc);
    if (writer_rc != 0) std::fprintf(stderr, "writer side exit %d\n", writer_rc);
    return reader_rc != 0 ? 1 : writer_rc != 0 ? 2 : 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderAcknowledgement,
                         ::testing::Values(Case{"ReliableTwoProcesses", true, true},
                                           Case{"ReliableOneProcess", false, true},
                                           Case{"BestEffortOneProcess", false, false}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
