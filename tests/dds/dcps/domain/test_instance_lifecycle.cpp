// What a reader holds when a writer's instances and the writer itself come
// to an end, as the application sees it through read, take and the
// liveliness status: how a writer ends (deleted, disposing first, silent
// past its liveliness lease, its process killed, its participant's lease
// run out) decides each instance's final state, a writer's own liveliness
// lease is enforced apart from its participant's, and a disposed instance
// stays readable for as long as the application holds the sample that
// reports the disposal. The table's rows run with two participants in one
// process and again with the writer in a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "child_process.h"
#include "config.h"
#include "dds/dcps/domain/topic_side.h"
#include "dispatch_internal.h"
#include "eventually.h"

namespace {

using korvo::test::Child;
using korvo::test::ChildSignal;
using korvo::test::fork_into;

constexpr dds_DomainId_t kDomain = 62;
constexpr auto kPatience = std::chrono::seconds(60);  // a guard against hangs only
// Participants announce a lease far longer than any writer lease here, so
// that a writer's own lease, not its participant's, is what ends it ...
constexpr uint64_t kParticipantLease = 30'000'000'000ULL;
// ... and a wait for a writer lease stays well below it.
constexpr auto kWellWithinParticipantLease = std::chrono::seconds(10);
// The lease a vanishing participant announces.
constexpr uint64_t kShortParticipantLease = 2'000'000'000ULL;
constexpr int32_t kKeys = 5;
constexpr dds_Duration_t kInfinite{0x7fffffff, 0xffffffffu};

struct Keyed {
  int32_t id;
  int32_t v;
};
const char *const kMeta = "!a{(type=Keyed,member=2)i(name=id,key)i(name=v)";

class Side : public korvo::test::TopicSide {
 public:
  Side() : TopicSide(kDomain, kMeta, "Keyed", "Lifecycle") {}
};

void announce_lease(uint64_t ns) {
  (void)dds_DomainParticipantFactory_get_instance();
  KORVODDS_CONFIG->lease_duration = ns;
  // As loading a configuration does: announcements come well inside the
  // lease, or an idle participant would lose its peers between two of them.
  KORVODDS_CONFIG->participant_announce_interval = std::min(KORVODDS_CONFIG->participant_announce_interval, ns / 5 * 2);
}

bool writer_matched(dds_DataWriter *w) {
  return korvo::test::eventually(
      [&] {
        dds_PublicationMatchedStatus s{};
        dds_DataWriter_get_publication_matched_status(w, &s);
        return s.current_count >= 1;
      },
      kPatience);
}

int32_t matched_writers(dds_DataReader *r) {
  dds_SubscriptionMatchedStatus s{};
  dds_DataReader_get_subscription_matched_status(r, &s);
  return s.current_count;
}

dds_LivelinessChangedStatus liveliness(dds_DataReader *r) {
  dds_LivelinessChangedStatus s{};
  dds_DataReader_get_liveliness_changed_status(r, &s);
  return s;
}

dds_ReturnCode_t write(dds_DataWriter *w, int32_t id, int32_t v) {
  const Keyed sample{id, v};
  return dds_DataWriter_write(w, &sample, dds_HANDLE_NIL);
}

int write_keys(dds_DataWriter *w) {
  for (int32_t k = 0; k < kKeys; ++k) {
    if (write(w, k, k) != dds_RETCODE_OK) return 1;
  }
  return 0;
}

int dispose_keys(dds_DataWriter *w) {
  for (int32_t k = 0; k < kKeys; ++k) {
    const Keyed key{k, 0};
    if (dds_DataWriter_dispose(w, &key, dds_HANDLE_NIL) != dds_RETCODE_OK) return 1;
  }
  return 0;
}

// What the reader saw of each instance: the state of its newest sample in
// the latest read that returned one (an instance purged after that keeps
// it), and whether every invalid sample still named its instance while the
// application held it.
struct Seen {
  std::map<int32_t, uint32_t> states;
  std::map<int32_t, int32_t> invalid;  // invalid samples per key
  int32_t unnamed = 0;                 // invalid samples whose handle named nothing
};

// One read (or take) of everything, loans held while the keys are looked up.
void look(dds_DataReader *r, Seen &seen, bool take = false) {
  dds_DataSeq *data = dds_DataSeq_create(64);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(64);
  const dds_ReturnCode_t rc = take ? dds_DataReader_take(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                                         dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE)
                                   : dds_DataReader_read(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                                         dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
  if (rc == dds_RETCODE_OK) {
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
      const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      Keyed key{};
      if (info->valid_data) {
        key = *static_cast<const Keyed *>(dds_DataSeq_get(data, i));
      } else if (dds_DataReader_get_key_value(r, &key, info->instance_handle) == dds_RETCODE_OK) {
        ++seen.invalid[key.id];
      } else {
        ++seen.unnamed;
        continue;
      }
      seen.states[key.id] = info->instance_state;
    }
    dds_DataReader_return_loan(r, data, infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
}

bool all_in(const Seen &seen, uint32_t state) {
  if (int32_t(seen.states.size()) != kKeys) return false;
  for (const auto &entry : seen.states) {
    if (entry.second != state) return false;
  }
  return true;
}

void reliable(dds_DataReaderQos &q) {
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
}

// ---- How a writer ends, and what its reader holds then -------------------------------

enum class Ending {
  kDelete,             // the application deletes the writer
  kDisposeThenDelete,  // disposes every instance, then deletes the writer
  kFallSilent,         // stops writing and asserting: its liveliness lease runs out
  kKillProcess,        // its process is killed
  kVanish,             // its process is killed; only its participant's lease ends it
};

struct EndingCase {
  const char *name;
  dds_LivelinessQosPolicyKind liveliness;
  int32_t lease_sec;  // the writer's liveliness lease; 0: infinite
  bool autodispose;
  // The reader keeps disposed instances (no purge): what happens to them
  // afterwards stays visible.
  bool keep_disposed;
  Ending ending;
  uint32_t expected;          // every instance's final state
  int32_t not_alive;          // LIVELINESS_CHANGED not_alive_count at the end
  bool writer_stays_matched;  // the writer is still matched at the end
};

class WriterEnding : public ::testing::TestWithParam<EndingCase> {
 protected:
  static void SetUpTestSuite() { announce_lease(kParticipantLease); }
};

dds_DataWriter *make_writer(const EndingCase &c, Side &side) {
  return side.writer([&](dds_DataWriterQos &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.liveliness.kind = c.liveliness;
    if (c.lease_sec != 0) q.liveliness.lease_duration = {c.lease_sec, 0};
    q.writer_data_lifecycle.autodispose_unregistered_instances = c.autodispose ? 1 : 0;
  });
}

dds_DataReader *make_reader(const EndingCase &c, Side &side) {
  return side.reader([&](dds_DataReaderQos &q) {
    reliable(q);
    if (c.keep_disposed) q.reader_data_lifecycle.autopurge_disposed_samples_delay = kInfinite;
  });
}

// The writer's side of the ending that happens inside its process.
int end_writer(const EndingCase &c, dds_DataWriter *w) {
  switch (c.ending) {
    case Ending::kDisposeThenDelete:
      if (dispose_keys(w) != 0) return 1;
      [[fallthrough]];
    case Ending::kDelete:
      return dds_Publisher_delete_datawriter(dds_DataWriter_get_publisher(w), w) == dds_RETCODE_OK ? 0 : 2;
    case Ending::kFallSilent:
    case Ending::kKillProcess:
    case Ending::kVanish:
      return 0;
  }
  return 3;
}

// The reader's side: every instance arrives alive, `end` ends the writer,
// then every instance reaches the expected state with the liveliness and
// match counts the row names. 0 when all of that held.
int watch_ending(const EndingCase &c, dds_DataReader *r, const std::function<int()> &end) {
  Seen seen;
  if (!korvo::test::eventually(
          [&] {
            look(r, seen);
            return all_in(seen, dds_ALIVE_INSTANCE_STATE);
          },
          kPatience))
    return 20;
  // (A writer asserting by hand may already have lost it here.)
  const dds_LivelinessChangedStatus before = liveliness(r);
  if (c.liveliness == dds_AUTOMATIC_LIVELINESS_QOS && (before.alive_count != 1 || before.not_alive_count != 0))
    return 21;
  if (const int rc = end(); rc != 0) return rc;
  // A writer lease ends it well before its participant's lease would.
  const auto bound = c.ending == Ending::kFallSilent || c.ending == Ending::kKillProcess
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(kWellWithinParticipantLease)
                         : std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
  const bool ended = korvo::test::eventually(
      [&] {
        look(r, seen);
        const dds_LivelinessChangedStatus now = liveliness(r);
        return all_in(seen, c.expected) && now.not_alive_count == c.not_alive &&
               (matched_writers(r) != 0) == c.writer_stays_matched;
      },
      bound);
  // What a later read finds does not take the state back.
  look(r, seen);
  const dds_LivelinessChangedStatus after = liveliness(r);
  if (!ended || !all_in(seen, c.expected) || after.not_alive_count != c.not_alive || seen.unnamed != 0) {
    std::fprintf(stderr, "ended %d, alive %d, not alive %d, matched %d, unnamed %d; states:", ended, after.alive_count,
                 after.not_alive_count, matched_writers(r), seen.unnamed);
    for (const auto &entry : seen.states) std::fprintf(stderr, " %d:%u", entry.first, entry.second);
    std::fprintf(stderr, "\n");
    return 22;
  }
  // A disposal reaches each instance as its own invalid sample.
  if (c.expected == dds_NOT_ALIVE_DISPOSED_INSTANCE_STATE) {
    for (int32_t k = 0; k < kKeys; ++k) {
      if (seen.invalid[k] == 0) return 23;
    }
  }
  return 0;
}

TEST_P(WriterEnding, WithTwoParticipants) {
  const EndingCase &c = GetParam();
  if (c.ending == Ending::kKillProcess || c.ending == Ending::kVanish) GTEST_SKIP() << "needs a process to kill";
  Side a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  dds_DataWriter *w = make_writer(c, a);
  dds_DataReader *r = make_reader(c, b);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(writer_matched(w));
  ASSERT_EQ(write_keys(w), 0);
  EXPECT_EQ(watch_ending(c, r, [&] { return end_writer(c, w); }), 0);
}

TEST_P(WriterEnding, WithTheWriterInAnotherProcess) {
  const EndingCase &c = GetParam();
  ChildSignal go, done;
  ASSERT_TRUE(go.open() && done.open());
  Child writer(fork_into([&] {
    // A vanishing participant is ended by its own lease only.
    if (c.ending == Ending::kVanish) announce_lease(kShortParticipantLease);
    Side a;
    if (!a.ok()) return 10;
    dds_DataWriter *w = make_writer(c, a);
    if (w == nullptr || !writer_matched(w)) return 11;
    if (write_keys(w) != 0) return 12;
    if (!go.heard('g')) return 13;
    if (const int rc = end_writer(c, w); rc != 0) return 14;
    // The participant stays until the reader has seen the end.
    (void)done.heard('d');
    return 0;
  }));
  Side b;
  ASSERT_TRUE(b.ok());
  dds_DataReader *r = make_reader(c, b);
  ASSERT_NE(r, nullptr);
  const int rc = watch_ending(c, r, [&] {
    if (c.ending == Ending::kKillProcess || c.ending == Ending::kVanish)
      return kill(writer.pid(), SIGKILL) == 0 ? 0 : 30;
    return go.tell('g') ? 0 : 31;
  });
  EXPECT_EQ(rc, 0);
  if (c.ending == Ending::kKillProcess || c.ending == Ending::kVanish) return;
  done.tell('d');
  EXPECT_EQ(writer.reap(), 0);
}

constexpr uint32_t kDisposed = dds_NOT_ALIVE_DISPOSED_INSTANCE_STATE;
constexpr uint32_t kNoWriters = dds_NOT_ALIVE_NO_WRITERS_INSTANCE_STATE;
constexpr auto kAutomatic = dds_AUTOMATIC_LIVELINESS_QOS;
constexpr auto kByParticipant = dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS;
constexpr auto kByTopic = dds_MANUAL_BY_TOPIC_LIVELINESS_QOS;

const EndingCase kEndingCases[] = {
    // Deleting a writer unregisters its instances and, as autodispose asks,
    // disposes them, as an explicit unregister would.
    {"DeleteDisposes", kAutomatic, 0, true, false, Ending::kDelete, kDisposed, 0, false},
    {"DeleteWithoutAutodisposeLeavesNoWriters", kAutomatic, 0, false, false, Ending::kDelete, kNoWriters, 0, false},
    // A disposed instance stays disposed when its writer then leaves.
    {"DisposedStaysDisposedWhenTheWriterLeaves", kAutomatic, 0, false, true, Ending::kDisposeThenDelete, kDisposed, 0,
     false},
    {"DisposedStaysDisposedWhenAnAutodisposingWriterLeaves", kAutomatic, 0, true, true, Ending::kDisposeThenDelete,
     kDisposed, 0, false},
    // A writer that falls silent past its own lease loses liveliness (it
    // stays matched) and its instances have no writers.
    {"ManualByParticipantLeaseRunsOut", kByParticipant, 1, true, false, Ending::kFallSilent, kNoWriters, 1, true},
    {"ManualByTopicLeaseRunsOut", kByTopic, 1, true, false, Ending::kFallSilent, kNoWriters, 1, true},
    // An AUTOMATIC writer is kept alive by its participant while idle: it
    // ends only with its process, after its own lease.
    {"AutomaticLeaseRunsOutWithItsProcess", kAutomatic, 1, true, false, Ending::kKillProcess, kNoWriters, 1, true},
    // A writer without a lease of its own ends with its participant's lease:
    // it is no longer matched and its instances have no writers.
    {"ParticipantLeaseRunsOut", kAutomatic, 0, true, false, Ending::kVanish, kNoWriters, 0, false},
};
INSTANTIATE_TEST_SUITE_P(InstanceLifecycle, WriterEnding, ::testing::ValuesIn(kEndingCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Liveliness coming back, and staying -------------------------------------------------

class Liveliness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { announce_lease(kParticipantLease); }
  // A writer of liveliness `kind` with a lease of one second, matched with
  // the reader, and one sample of it arrived there.
  void start(dds_LivelinessQosPolicyKind kind) {
    ASSERT_TRUE(a.ok() && b.ok());
    w = a.writer([kind](dds_DataWriterQos &q) {
      q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
      q.liveliness.kind = kind;
      q.liveliness.lease_duration = {1, 0};
    });
    r = b.reader(reliable);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(writer_matched(w));
    ASSERT_EQ(write(w, 1, 1), dds_RETCODE_OK);
    Seen seen;
    ASSERT_TRUE(korvo::test::eventually(
        [&] {
          look(r, seen);
          return !seen.states.empty();
        },
        kPatience));
  }
  Side a, b;
  dds_DataWriter *w = nullptr;
  dds_DataReader *r = nullptr;
};

// A MANUAL_BY_TOPIC writer that lost liveliness is alive again for its
// reader once it asserts it, without writing.
TEST_F(Liveliness, AssertingRevivesAManualByTopicWriter) {
  ASSERT_NO_FATAL_FAILURE(start(dds_MANUAL_BY_TOPIC_LIVELINESS_QOS));
  ASSERT_TRUE(korvo::test::eventually([&] { return liveliness(r).not_alive_count == 1; }, kWellWithinParticipantLease));
  ASSERT_EQ(dds_DataWriter_assert_liveliness(w), dds_RETCODE_OK);
  EXPECT_TRUE(korvo::test::eventually(
      [&] {
        const dds_LivelinessChangedStatus s = liveliness(r);
        return s.alive_count == 1 && s.not_alive_count == 0;
      },
      kPatience));
}

// An idle AUTOMATIC writer with a short lease stays alive for its reader,
// here for three of its leases.
TEST_F(Liveliness, AnIdleAutomaticWriterStaysAlive) {
  ASSERT_NO_FATAL_FAILURE(start(dds_AUTOMATIC_LIVELINESS_QOS));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const dds_LivelinessChangedStatus s = liveliness(r);
  EXPECT_EQ(s.alive_count, 1);
  EXPECT_EQ(s.not_alive_count, 0);
}

// The automatic round posts itself again on the participant's engine; a
// lease that changes meanwhile (a writer created, deleted or changed) posts
// it too. Exactly one round stays queued: two would each post themselves
// again for as long as the participant lives.
TEST_F(Liveliness, ARoundRunningWhileItIsRearmedLeavesOneQueued) {
  ASSERT_NO_FATAL_FAILURE(start(dds_AUTOMATIC_LIVELINESS_QOS));
  RtpsParticipant *p = a.participant();
  uint32_t queued = 0;
  ASSERT_TRUE(korvo::test::on_engine(p->event_engine, [&] {
    // A round that runs while another one is queued, as after a re-arm.
    DomainParticipant_on_automatic_liveliness(p);
    queued = korvo_event_cancel(p->event_engine, PARTICIPANT_EVENT_AUTOMATIC_LIVELINESS, uintptr_t{1},
                                uint64_t(reinterpret_cast<uintptr_t>(p)));
  }));
  EXPECT_EQ(queued, 1u);
}

// ---- A disposed instance while its invalid sample is lent ---------------------------------

class DisposedInstance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { announce_lease(kParticipantLease); }
  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok());
    w = a.writer([](dds_DataWriterQos &q) { q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS; });
    r = b.reader(reliable);  // purges disposed instances at once (delay 0)
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(writer_matched(w));
  }
  Side a, b;
  dds_DataWriter *w = nullptr;
  dds_DataReader *r = nullptr;
};

// The invalid sample that reports the disposal names its instance for as
// long as the application holds it; the purge comes with the return.
TEST_F(DisposedInstance, StaysNamedUntilItsSampleIsReturned) {
  const Keyed key{7, 0};
  ASSERT_EQ(write(w, 7, 1), dds_RETCODE_OK);
  ASSERT_EQ(dds_DataWriter_dispose(w, &key, dds_HANDLE_NIL), dds_RETCODE_OK);
  // The reader acknowledges what its cache took: then both samples are there.
  const dds_Duration_t patience{60, 0};
  ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(w, &patience), dds_RETCODE_OK);
  dds_DataSeq *data = dds_DataSeq_create(8);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(8);
  ASSERT_EQ(dds_DataReader_take(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  const auto *last = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, dds_SampleInfoSeq_length(infos) - 1));
  EXPECT_FALSE(last->valid_data);
  EXPECT_EQ(last->instance_state, dds_NOT_ALIVE_DISPOSED_INSTANCE_STATE);
  const dds_InstanceHandle_t handle = last->instance_handle;
  Keyed named{};
  EXPECT_EQ(dds_DataReader_get_key_value(r, &named, handle), dds_RETCODE_OK);
  EXPECT_EQ(named.id, 7);
  EXPECT_EQ(dds_DataReader_lookup_instance(r, &key), handle);
  ASSERT_EQ(dds_DataReader_return_loan(r, data, infos), dds_RETCODE_OK);
  // Returned: nothing of it is left to read, and the handle names nothing.
  EXPECT_EQ(dds_DataReader_get_key_value(r, &named, handle), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DataReader_lookup_instance(r, &key), dds_HANDLE_NIL);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
}

// Many instances disposed in a burst: each gets the invalid sample that
// reports its disposal, and each such sample names its instance.
TEST_F(DisposedInstance, EachDisposalArrivesAsItsOwnSample) {
  constexpr int32_t kMany = 200;
  for (int32_t k = 0; k < kMany; ++k) ASSERT_EQ(write(w, k, k), dds_RETCODE_OK);
  for (int32_t k = 0; k < kMany; ++k) {
    const Keyed key{k, 0};
    ASSERT_EQ(dds_DataWriter_dispose(w, &key, dds_HANDLE_NIL), dds_RETCODE_OK);
  }
  Seen seen;
  const bool all = korvo::test::eventually(
      [&] {
        look(r, seen, true);
        return int32_t(seen.invalid.size()) == kMany;
      },
      kPatience);
  EXPECT_TRUE(all) << seen.invalid.size() << " of " << kMany;
  EXPECT_EQ(seen.unnamed, 0);
  for (const auto &entry : seen.states) EXPECT_EQ(entry.second, kDisposed) << entry.first;
}

}  // namespace
