// What a data writer's history keeps, seen from its readers: KEEP_LAST keeps
// the last N samples of each instance, KEEP_ALL is bounded by the resource
// limits (a full history blocks the writer until its readers acknowledge),
// and late joiners of a TRANSIENT_LOCAL writer get the last N of every
// instance, disposals and unregistrations included. Each row runs with two
// participants; the rows marked two-process put the reader in a child.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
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
using korvo::test::exit_code;
using korvo::test::fork_into;

constexpr dds_DomainId_t kDomain = 61;
constexpr auto kPatience = std::chrono::seconds(60);  // a guard against hangs only

struct Keyed {
  int32_t id;
  int32_t v;
  uint8_t pad[1016];
};
const char *const kKeyedMeta = "!a{(type=Keyed,member=3)i(name=id,key)i(name=v)[(dimension=1016,name=pad)B()";
const char *const kPlainMeta = "!a{(type=Keyed,member=3)i(name=id)i(name=v)[(dimension=1016,name=pad)B()";

// One participant with the topic, a publisher and a subscriber.
class Side : public korvo::test::TopicSide {
 public:
  explicit Side(const char *meta = kKeyedMeta) : TopicSide(kDomain, meta, "Keyed", "History") {}
};

bool writer_matched(dds_DataWriter *w, int32_t n) {
  return korvo::test::writer_matched(w, n, kPatience);
}

bool reader_matched(dds_DataReader *r, int32_t n) {
  return korvo::test::reader_matched(r, n, kPatience);
}

dds_ReturnCode_t write(dds_DataWriter *w, int32_t id, int32_t v) {
  Keyed sample{};
  sample.id = id;
  sample.v = v;
  sample.pad[0] = static_cast<uint8_t>(v);
  return dds_DataWriter_write(w, &sample, dds_HANDLE_NIL);
}

// What a reader got: the values of each key in arrival order and each
// instance's last state.
struct Received {
  std::map<int32_t, std::vector<int32_t>> values;
  std::map<int32_t, dds_InstanceStateMask> states;
  int64_t samples = 0;
  bool intact = true;  // every payload carries its value
};

// Take (or read, leaving the samples) until `done` holds for what arrived,
// or the patience runs out.
Received collect(dds_DataReader *r, const std::function<bool(const Received &)> &done, bool take = true) {
  Received got;
  dds_DataSeq *data = dds_DataSeq_create(256);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(256);
  (void)korvo::test::eventually(
      [&] {
        for (;;) {
          const dds_ReturnCode_t rc =
              take ? dds_DataReader_take(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                         dds_ANY_INSTANCE_STATE)
                   : dds_DataReader_read(r, data, infos, dds_LENGTH_UNLIMITED, dds_NOT_READ_SAMPLE_STATE,
                                         dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
          if (rc != dds_RETCODE_OK) break;
          for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
            const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
            const auto *sample = static_cast<const Keyed *>(dds_DataSeq_get(data, i));
            if (info->valid_data) {
              got.values[sample->id].push_back(sample->v);
              got.intact = got.intact && sample->pad[0] == static_cast<uint8_t>(sample->v);
              ++got.samples;
              got.states[sample->id] = info->instance_state;
            } else {
              Keyed key{};
              if (dds_DataReader_get_key_value(r, &key, info->instance_handle) == dds_RETCODE_OK)
                got.states[key.id] = info->instance_state;
            }
          }
          dds_DataReader_return_loan(r, data, infos);
        }
        return done(got);
      },
      kPatience);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  return got;
}

void reliable_keep_all(dds_DataReaderQos &q) {
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
}

void late_joiner(dds_DataReaderQos &q) {
  reliable_keep_all(q);
  q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
}

// ---- KEEP_LAST is per instance ----------------------------------------------------

// A burst of distinct keys under the default history (RELIABLE KEEP_LAST 1):
// every instance reaches a KEEP_ALL reader, and the writer's wait for
// acknowledgements answers OK only once they did.
int burst_of_keys(Side &writer_side, Side &reader_side, int32_t keys) {
  dds_DataWriter *w =
      writer_side.writer([](dds_DataWriterQos &q) { q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS; });
  dds_DataReader *r = reader_side.reader(reliable_keep_all);
  if (w == nullptr || r == nullptr || !writer_matched(w, 1) || !reader_matched(r, 1)) return 1;
  for (int32_t k = 0; k < keys; ++k) {
    if (write(w, k, k) != dds_RETCODE_OK) return 2;
  }
  const dds_Duration_t patience{60, 0};
  if (dds_DataWriter_wait_for_acknowledgments(w, &patience) != dds_RETCODE_OK) return 3;
  const Received got = collect(r, [&](const Received &g) { return int32_t(g.values.size()) == keys; });
  if (int32_t(got.values.size()) != keys || got.samples != keys || !got.intact) {
    std::fprintf(stderr, "instances %zu samples %lld of %d\n", got.values.size(), (long long)got.samples, keys);
    return 4;
  }
  return 0;
}

TEST(HistoryConformance, KeepLastBurstOfDistinctKeysArrivesWhole) {
  Side a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(burst_of_keys(a, b, 1000), 0);
}

TEST(HistoryConformance, KeepLastBurstOfDistinctKeysArrivesWholeInAnotherProcess) {
  ChildSignal done;
  ASSERT_TRUE(done.open());
  Child reader(fork_into([&] {
    Side b;
    if (!b.ok()) return 10;
    dds_DataReader *r = b.reader(reliable_keep_all);
    if (r == nullptr || !reader_matched(r, 1)) return 11;
    const Received got = collect(r, [](const Received &g) { return g.values.size() == 1000; });
    done.tell('d');
    return got.values.size() == 1000 && got.samples == 1000 && got.intact ? 0 : 12;
  }));
  {
    Side a;
    ASSERT_TRUE(a.ok());
    dds_DataWriter *w = a.writer([](dds_DataWriterQos &) {});
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(writer_matched(w, 1));
    for (int32_t k = 0; k < 1000; ++k) ASSERT_EQ(write(w, k, k), dds_RETCODE_OK);
    const dds_Duration_t patience{60, 0};
    EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(w, &patience), dds_RETCODE_OK);
    EXPECT_EQ(reader.reap(), 0);
  }
}

// Late joiners of a TRANSIENT_LOCAL writer: the last N of each instance.
struct LateJoinerCase {
  const char *name;
  const char *meta;
  int32_t depth;
  int32_t keys;
  int32_t per_key;
  // After the writes: dispose key 1 and unregister key 2 (keyed only).
  bool end_instances;
};

class LateJoiner : public ::testing::TestWithParam<LateJoinerCase> {};

bool keyed_case(const LateJoinerCase &c) {
  return std::strstr(c.meta, ",key)") != nullptr;
}

// The writer's side of a row: a TRANSIENT_LOCAL KEEP_LAST writer, its
// samples written (ids in turn, values rising) and the instances ended.
int write_history(const LateJoinerCase &c, Side &side, dds_DataWriter **out) {
  dds_DataWriter *w = side.writer([&](dds_DataWriterQos &q) {
    q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
    q.history.kind = dds_KEEP_LAST_HISTORY_QOS;
    q.history.depth = c.depth;
    // The unregistration stays one change of its own, not followed by a dispose.
    q.writer_data_lifecycle.autodispose_unregistered_instances = 0;
  });
  if (w == nullptr) return 1;
  for (int32_t v = 0; v < c.per_key; ++v) {
    for (int32_t k = 0; k < c.keys; ++k) {
      if (write(w, k, v) != dds_RETCODE_OK) return 2;
    }
  }
  if (c.end_instances) {
    Keyed key{};
    key.id = 1;
    if (dds_DataWriter_dispose(w, &key, dds_HANDLE_NIL) != dds_RETCODE_OK) return 3;
    key.id = 2;
    if (dds_DataWriter_unregister_instance(w, &key, dds_HANDLE_NIL) != dds_RETCODE_OK) return 4;
  }
  *out = w;
  return 0;
}

// Every kept sample arrived and, with the instances ended, both endings
// too: they come after the last samples, and may come in a later batch.
bool late_joiner_done(const LateJoinerCase &c, const Received &g) {
  if (!keyed_case(c)) return g.samples >= c.depth;
  const int64_t want = int64_t(c.keys) * c.depth - (c.end_instances ? 2 : 0);
  if (g.samples < want) return false;
  if (!c.end_instances) return true;
  auto state = [&g](int32_t key) {
    const auto it = g.states.find(key);
    return it == g.states.end() ? dds_InstanceStateMask(0) : it->second;
  };
  return state(1) == dds_NOT_ALIVE_DISPOSED_INSTANCE_STATE && state(2) == dds_NOT_ALIVE_NO_WRITERS_INSTANCE_STATE;
}

// What the late joiner must hold.
int check_late(const LateJoinerCase &c, Received &got) {
  if (!keyed_case(c)) {
    // One instance: the last N writes.
    std::vector<int32_t> all;
    for (auto &entry : got.values) all.insert(all.end(), entry.second.begin(), entry.second.end());
    return int32_t(all.size()) == c.depth && got.intact ? 0 : 20;
  }
  for (int32_t k = 0; k < c.keys; ++k) {
    // The instance's last N changes; an ending (dispose, unregister) is one.
    const int32_t kept = c.end_instances && (k == 1 || k == 2) ? c.depth - 1 : c.depth;
    std::vector<int32_t> want;
    for (int32_t v = c.per_key - kept; v < c.per_key; ++v) want.push_back(v);
    if (got.values[k] != want) {
      std::fprintf(stderr, "key %d: %zu values, first %d\n", k, got.values[k].size(),
                   got.values[k].empty() ? -1 : got.values[k][0]);
      return 30 + k;
    }
  }
  if (c.end_instances) {
    if (got.states[1] != dds_NOT_ALIVE_DISPOSED_INSTANCE_STATE) return 40;
    if (got.states[2] != dds_NOT_ALIVE_NO_WRITERS_INSTANCE_STATE) return 41;
    if (got.states[0] != dds_ALIVE_INSTANCE_STATE) return 42;
  }
  return got.intact ? 0 : 43;
}

int join_late(const LateJoinerCase &c, Side &side) {
  dds_DataReader *r = side.reader(late_joiner);
  if (r == nullptr) return 10;
  Received got = collect(
      r, [&](const Received &g) { return late_joiner_done(c, g); }, false);
  return check_late(c, got);
}

TEST_P(LateJoiner, GetsTheLastNOfEachInstance) {
  const LateJoinerCase &c = GetParam();
  Side a(c.meta), b(c.meta);
  ASSERT_TRUE(a.ok() && b.ok());
  dds_DataWriter *w = nullptr;
  ASSERT_EQ(write_history(c, a, &w), 0);
  EXPECT_EQ(join_late(c, b), 0);
}

TEST_P(LateJoiner, GetsTheLastNOfEachInstanceInAnotherProcess) {
  const LateJoinerCase &c = GetParam();
  ChildSignal written;
  ASSERT_TRUE(written.open());
  Child reader(fork_into([&] {
    if (!written.heard('w')) return 9;
    Side b(c.meta);
    return b.ok() ? join_late(c, b) : 10;
  }));
  Side a(c.meta);
  ASSERT_TRUE(a.ok());
  dds_DataWriter *w = nullptr;
  ASSERT_EQ(write_history(c, a, &w), 0);
  written.tell('w');
  EXPECT_EQ(reader.reap(), 0);
}

const LateJoinerCase kLateJoinerCases[] = {
    {"KeepLast10ThreeKeys", kKeyedMeta, 10, 3, 25, false},
    {"KeepLast2WithDisposeAndUnregister", kKeyedMeta, 2, 5, 4, true},
    {"KeepLast1FiveKeys", kKeyedMeta, 1, 5, 3, false},
    {"UnkeyedKeepsLast3", kPlainMeta, 3, 1, 10, false},
};
INSTANTIATE_TEST_SUITE_P(HistoryConformance, LateJoiner, ::testing::ValuesIn(kLateJoinerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- KEEP_ALL is bounded by resource limits --------------------------------------------

// Resident memory of this process in KiB (0 when unknown).
int64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory in quarantine: resident size says nothing.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

// A reader in a child process that takes every sample, `pause_us` between
// takes of one sample, and ends 0 when `expected` arrived in order.
pid_t slow_reader(ChildSignal &matched, int32_t expected, useconds_t pause_us) {
  return fork_into([&matched, expected, pause_us] {
    Side b;
    if (!b.ok()) return 10;
    dds_DataReader *r = b.reader(reliable_keep_all);
    if (r == nullptr || !reader_matched(r, 1)) return 11;
    matched.tell('m');
    dds_DataSeq *data = dds_DataSeq_create(1);
    dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(1);
    int32_t next = 0;
    bool in_order = true;
    (void)korvo::test::eventually(
        [&] {
          while (dds_DataReader_take(r, data, infos, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                     dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
            const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, 0));
            const auto *sample = static_cast<const Keyed *>(dds_DataSeq_get(data, 0));
            if (info->valid_data) {
              in_order = in_order && sample->v == next && sample->pad[0] == static_cast<uint8_t>(next);
              ++next;
            }
            dds_DataReader_return_loan(r, data, infos);
            if (pause_us != 0) usleep(pause_us);
          }
          return next >= expected;
        },
        kPatience * 4);
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
    if (!in_order || next != expected)
      std::fprintf(stderr, "reader: %d of %d, in order %d\n", next, expected, in_order);
    return in_order && next == expected ? 0 : 12;
  });
}

// Every thread of process `pid` is stopped by a signal.
bool all_threads_stopped(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code error;
  bool any = false;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
    any = true;
  }
  return any && !error;
}

// Write until OK, riding out TIMEOUTs of a history kept full by a slow reader.
bool write_through(dds_DataWriter *w, int32_t v) {
  for (int tries = 0; tries < 600; ++tries) {
    const dds_ReturnCode_t rc = write(w, 0, v);
    if (rc == dds_RETCODE_OK) return true;
    if (rc != dds_RETCODE_TIMEOUT) return false;
  }
  return false;
}

// A history of max_samples 20 (depth 0: depth means nothing under KEEP_ALL)
// holds 20 unacknowledged samples, then blocks the write for
// max_blocking_time and answers TIMEOUT; once the reader answers again the
// writes go on and the reader gets every sample accepted, in order.
TEST(HistoryConformance, KeepAllFullHistoryBlocksThenTimesOut) {
  constexpr int32_t kBound = 20;
  constexpr int32_t kAfter = 100;
  ChildSignal matched;
  ASSERT_TRUE(matched.open());
  Child reader(slow_reader(matched, 1 + kBound + kAfter, 0));
  Side a;
  ASSERT_TRUE(a.ok());
  dds_DataWriter *w = a.writer([](dds_DataWriterQos &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.reliability.max_blocking_time = {0, 200000000};
    q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    q.history.depth = 0;
    q.resource_limits.max_samples = kBound;
    q.resource_limits.max_samples_per_instance = kBound;
  });
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(writer_matched(w, 1));
  ASSERT_TRUE(matched.heard('m'));
  ASSERT_EQ(write(w, 0, 0), dds_RETCODE_OK);
  const dds_Duration_t patience{60, 0};
  ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(w, &patience), dds_RETCODE_OK);

  // The reader stops answering: the history fills and the writer blocks.
  // Every thread of it is stopped before the first write, so it cannot
  // acknowledge any of them.
  ASSERT_EQ(kill(reader.pid(), SIGSTOP), 0);
  ASSERT_TRUE(korvo::test::eventually([&] { return all_threads_stopped(reader.pid()); }, kPatience));
  int32_t accepted = 0;
  dds_ReturnCode_t rc = dds_RETCODE_OK;
  while (accepted <= kBound && (rc = write(w, 0, 1 + accepted)) == dds_RETCODE_OK) ++accepted;
  EXPECT_EQ(rc, dds_RETCODE_TIMEOUT);
  EXPECT_EQ(accepted, kBound);
  const dds_Duration_t short_wait{0, 300000000};
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(w, &short_wait), dds_RETCODE_TIMEOUT);

  ASSERT_EQ(kill(reader.pid(), SIGCONT), 0);
  for (int32_t v = 1 + accepted; v < 1 + kBound + kAfter; ++v) ASSERT_TRUE(write_through(w, v)) << v;
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(w, &patience), dds_RETCODE_OK);
  EXPECT_EQ(reader.reap(), 0);
}

// Ten times the bound written to a reader that takes slowly: the writer is
// slowed down to the reader's pace and its memory stays flat.
TEST(HistoryConformance, KeepAllMemoryStaysFlatAgainstASlowReader) {
  constexpr int32_t kBound = 1000;
  constexpr int32_t kTotal = 10 * kBound;
  ChildSignal matched;
  ASSERT_TRUE(matched.open());
  Child reader(slow_reader(matched, kTotal, 50));
  Side a;
  ASSERT_TRUE(a.ok());
  dds_DataWriter *w = a.writer([](dds_DataWriterQos &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.reliability.max_blocking_time = {1, 0};
    q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    q.resource_limits.max_samples = kBound;
    q.resource_limits.max_samples_per_instance = kBound;
  });
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(writer_matched(w, 1));
  ASSERT_TRUE(matched.heard('m'));
  int64_t warm = 0;
  int64_t peak = 0;
  for (int32_t v = 0; v < kTotal; ++v) {
    ASSERT_TRUE(write_through(w, v)) << v;
    if (v == 2 * kBound) warm = rss_kib();
    if (v > 2 * kBound) peak = std::max(peak, v % 100 == 0 ? rss_kib() : 0);
  }
  const dds_Duration_t patience{120, 0};
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(w, &patience), dds_RETCODE_OK);
  EXPECT_EQ(reader.reap(), 0);
  std::printf("writer RSS after %d writes: %lld KiB, peak after %d: %lld KiB\n", 2 * kBound, (long long)warm, kTotal,
              (long long)peak);
  // Unbounded, the history would hold 8,000 more samples of 1 KiB here.
  if (kMeasureMemory) {
    EXPECT_LT(peak - warm, 3 * 1024);
  }
}

// ---- Instance bookkeeping stays bounded ---------------------------------------------------

struct Small {
  int32_t id;
  int32_t v;
};

// A million distinct keys written once each by a KEEP_LAST 1 writer whose
// reader acknowledges them: what stays is the instance table.
TEST(HistoryConformance, KeepLastMillionKeysStayWithinTheirBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int32_t kKeys = 50000;
#else
  constexpr int32_t kKeys = 1000000;
#endif
  constexpr const char *kSmallMeta = "!a{(type=Keyed,member=2)i(name=id,key)i(name=v)";
  ChildSignal matched, done;
  ASSERT_TRUE(matched.open() && done.open());
  Child reader(fork_into([&matched, &done] {
    Side b(kSmallMeta);
    if (!b.ok()) return 10;
    dds_DataReader *r = b.reader([](dds_DataReaderQos &q) { q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS; });
    if (r == nullptr || !reader_matched(r, 1)) return 11;
    matched.tell('m');
    // Hold on until the writer is done; the samples stay in the cache.
    (void)done.heard('d');
    return 0;
  }));
  Side a(kSmallMeta);
  ASSERT_TRUE(a.ok());
  dds_DataWriter *w = a.writer([](dds_DataWriterQos &q) { q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS; });
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(writer_matched(w, 1));
  ASSERT_TRUE(matched.heard('m'));
  const int64_t before = rss_kib();
  for (int32_t k = 0; k < kKeys; ++k) {
    const Small sample{k, k};
    ASSERT_EQ(dds_DataWriter_write(w, &sample, dds_HANDLE_NIL), dds_RETCODE_OK) << k;
  }
  const dds_Duration_t patience{300, 0};
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(w, &patience), dds_RETCODE_OK);
  const int64_t after = rss_kib();
  done.tell('d');
  EXPECT_EQ(reader.reap(), 0);
  const double per_key = double(after - before) * 1024.0 / kKeys;
  std::printf("writer RSS: %lld KiB before, %lld KiB after %d keys: %.0f bytes per key\n", (long long)before,
              (long long)after, kKeys, per_key);
  if (kMeasureMemory) {
    EXPECT_LT(per_key, 1536.0);
  }
}

}  // namespace
