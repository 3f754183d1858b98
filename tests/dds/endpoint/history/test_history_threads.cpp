// The writer history from several threads at once: a writer pushing into a
// full KEEP_ALL window while another thread acknowledges, and the deadline
// check walking the instance table while instances are written.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "buffer.h"
#include "instance.h"

namespace korvo::test {
namespace {

TEST(HistoryThreads, PushesWaitForAcknowledgements) {
  const uint8_t guid[16] = {};
  Buffer *b =
      Buffer_create(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_NOT_HOLE, BufferDriver_memory(4), nullptr, guid);
  constexpr uint64_t kCount = 20000;
  std::atomic<bool> done{false};
  std::thread acker([&] {
    while (!done.load()) {
      uint64_t last = 0;
      Buffer_seq(b, nullptr, &last);
      Buffer_acked(b, last);
      std::this_thread::yield();
    }
  });
  uint64_t refused = 0;
  for (uint64_t s = 1; s <= kCount; ++s) {
    Data *d = Data_alloc();
    d->kind = RTPS_KIND_DATA;
    d->sample.sequence_number = static_cast<rtps_SequenceNumber>(s);
    Data_alloc_serialized(d, 4);
    // A refused push leaves the window as it was: try again once the other
    // thread has acknowledged.
    while (!Buffer_push(b, d, nullptr, nullptr)) {
      ++refused;
      std::this_thread::yield();
    }
  }
  done.store(true);
  acker.join();
  uint64_t last = 0;
  Buffer_seq(b, nullptr, &last);
  EXPECT_EQ(last, kCount);
  EXPECT_EQ(b->rejected, 0u);
  Buffer_acked(b, kCount);
  EXPECT_EQ(Buffer_size(b), 0u);
  Buffer_delete(b);
}

// A writer blocked on a full window sleeps on the buffer itself and wakes
// when another thread's acknowledgement makes room; with nothing
// acknowledged and no time to wait it answers at once that there is none.
TEST(HistoryThreads, WaitForRoomWakesOnAcknowledgement) {
  const uint8_t guid[16] = {};
  Buffer *b =
      Buffer_create(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_NOT_HOLE, BufferDriver_memory(4), nullptr, guid);
  EXPECT_TRUE(Buffer_wait_for_room(b, 0)) << "an empty window has room";
  constexpr uint64_t kRounds = 2000;
  std::thread acker([&] {
    for (uint64_t acked = 0; acked < kRounds + 4;) {
      uint64_t last = 0;
      Buffer_seq(b, nullptr, &last);
      if (last > acked) {
        Buffer_acked(b, last);
        acked = last;
      }
      std::this_thread::yield();
    }
  });
  for (uint64_t s = 1; s <= kRounds + 4; ++s) {
    Data *d = Data_alloc();
    d->kind = RTPS_KIND_DATA;
    d->sample.sequence_number = static_cast<rtps_SequenceNumber>(s);
    Data_alloc_serialized(d, 4);
    while (!Buffer_push(b, d, nullptr, nullptr)) {
      ASSERT_TRUE(Buffer_wait_for_room(b, -1)) << "no limit: only room ends the wait";
    }
  }
  acker.join();
  uint64_t last = 0;
  Buffer_seq(b, nullptr, &last);
  EXPECT_EQ(last, kRounds + 4);
  // Fill the window with nobody acknowledging: no room, no wait.
  for (uint64_t s = last + 1; s <= last + 4; ++s) {
    Data *d = Data_alloc();
    d->kind = RTPS_KIND_DATA;
    d->sample.sequence_number = static_cast<rtps_SequenceNumber>(s);
    Data_alloc_serialized(d, 4);
    ASSERT_TRUE(Buffer_push(b, d, nullptr, nullptr));
  }
  EXPECT_FALSE(Buffer_wait_for_room(b, 0));
  Buffer_delete(b);
}

Data *numbered(uint64_t s) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  d->sample.sequence_number = static_cast<rtps_SequenceNumber>(s);
  Data_alloc_serialized(d, 4);
  return d;
}

// A paced writer runs at most a window ahead of the acknowledgements: its
// wait ends when another thread acknowledges; with nobody acknowledging the
// wait ends at its limit, and later calls let the writer go on at once for
// one more window.
TEST(HistoryThreads, PaceFollowsAcknowledgements) {
  const uint8_t guid[16] = {};
  Buffer *b =
      Buffer_create(BUFFER_DROP_NEW, BUFFER_ACK_DROP, BUFFER_GET_NOT_HOLE, BufferDriver_memory(64), nullptr, guid);
  uint64_t stalled = 0;
  constexpr uint64_t kWindow = 4;
  for (uint64_t s = 1; s <= kWindow; ++s) {
    ASSERT_TRUE(Buffer_pace(b, kWindow, 0, &stalled)) << "room before position " << s;
    ASSERT_TRUE(Buffer_push(b, numbered(s), nullptr, nullptr));
  }
  EXPECT_FALSE(Buffer_pace(b, kWindow, 0, &stalled)) << "a full window, no time to wait";
  EXPECT_EQ(stalled, 0u) << "only a wait that ran out marks a stall";

  std::atomic<bool> waiting{false};
  std::thread acker([&] {
    while (!waiting.load()) std::this_thread::yield();
    Buffer_acked(b, 1);
  });
  waiting.store(true);
  EXPECT_TRUE(Buffer_pace(b, kWindow, int64_t(60) * 1000000000, &stalled)) << "the acknowledgement ends the wait";
  acker.join();
  ASSERT_TRUE(Buffer_push(b, numbered(kWindow + 1), nullptr, nullptr));

  // Nobody answers: one short wait runs out and marks the stall ...
  EXPECT_FALSE(Buffer_pace(b, kWindow, 1000000, &stalled));
  EXPECT_NE(stalled, 0u);
  // ... after which the writer goes on at once for another window, even
  // with a long limit, and then has to wait again.
  for (uint64_t s = kWindow + 2; s < 2 * kWindow + 2; ++s) {
    EXPECT_TRUE(Buffer_pace(b, kWindow, int64_t(3600) * 1000000000, &stalled)) << s;
    ASSERT_TRUE(Buffer_push(b, numbered(s), nullptr, nullptr));
  }
  EXPECT_FALSE(Buffer_pace(b, kWindow, 0, &stalled)) << "a stall lets one window through, not the rest";
  EXPECT_NE(stalled, 0u);
  // An acknowledgement ends the stall.
  Buffer_acked(b, kWindow + 3);
  EXPECT_TRUE(Buffer_pace(b, kWindow, 0, &stalled));
  EXPECT_EQ(stalled, 0u);
  Buffer_delete(b);
}

void count_missed(uint64_t, void *arg) {
  ++*static_cast<uint64_t *>(arg);
}

TEST(HistoryThreads, DeadlineCheckBesideWrites) {
  const dds_ResourceLimitsQosPolicy limits{-1, -1, -1};
  const dds_HistoryQosPolicy history{dds_KEEP_LAST_HISTORY_QOS, 1};
  const dds_DestinationOrderQosPolicy order{dds_BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS};
  const dds_ReliabilityQosPolicy reliability{dds_RELIABLE_RELIABILITY_QOS, {0, 0}};
  InstanceDriver *d = InstanceDriver_memory(&limits, &history, &order, &reliability, true, false);
  Buffer *const writer = reinterpret_cast<Buffer *>(0x10);
  std::thread timer([&] {
    uint64_t missed = 0;
    for (int i = 0; i < 2000; ++i) InstanceDriver_check_deadline_at(d, 1u << 30, 1000, count_missed, &missed);
  });
  for (uint8_t n = 0; n < 200; ++n) {
    uint8_t key[16] = {};
    key[0] = n;
    const uint64_t h = InstanceDriver_register(d, key, writer, nullptr);
    EXPECT_EQ(h, 100u + n);
    InstanceDriver_update_last_pushed_time_at(d, h, n);
    if (n % 2 == 0) {
      EXPECT_EQ(InstanceDriver_unregister_by_handle(d, h, writer), 0);
    }
    InstanceDriver_purge_acked(d, n);
  }
  timer.join();
  EXPECT_EQ(InstanceDriver_count(d), 100u);
  InstanceDriver_destroy(d);
}

}  // namespace
}  // namespace korvo::test
