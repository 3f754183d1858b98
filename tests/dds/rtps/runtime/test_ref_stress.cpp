// Eight threads hammer one entity (strong and weak), one payload stream and
// one Data record while the entity's owner lets go of it midway: every
// destructor and finalizer runs exactly once, no weak lock succeeds after the
// entity died, and no holder is touched after it was freed (checked by the
// sanitizer builds).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_ref_support.h"
#include "data.h"
#include "ref.h"

namespace {

using korvo::test::CallCounter;

struct Entity {
  EntityRef ref;
  CallCounter *destroyed;
  std::atomic<bool> *dead;
};

void destroy_entity(void *object) {
  auto *e = static_cast<Entity *>(object);
  e->dead->store(true);
  e->destroyed->hit(e);
  delete e;
}

void count_stream(void *context, void *) {
  static_cast<CallCounter *>(context)->hit(nullptr);
}

TEST(ReferenceStress, EightThreadsAcquireReleaseAndLockWhileTheEntityDies) {
  constexpr int kThreads = 8;
  const int iterations = 250000 / korvo::test::kStressScale;

  CallCounter destroyed;
  CallCounter finalized;
  std::atomic<bool> dead{false};
  auto *entity = new Entity{{}, &destroyed, &dead};
  EntityRef_init(&entity->ref, entity, destroy_entity);
  WeakRef *weak = WeakRef_create(&entity->ref);
  DataStreamRef *stream = DataStreamRef_create(32, &finalized, count_stream);
  Data *data = Data_alloc();
  data->kind = RTPS_KIND_DATA;
  Data_set_serialized_data(data, DataStreamRef_acquire(stream), 32);

  std::atomic<int> started{0};
  std::atomic<long> locked_after_death{0};
  std::atomic<long> locks{0};
  std::atomic<long> progress{0};  // iterations done, counted in blocks of 1024
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      WeakRef *mine = WeakRef_acquire(weak);
      started.fetch_add(1);
      long my_locks = 0;
      for (int i = 0; i < iterations; ++i) {
        const bool was_dead = dead.load();
        if (EntityRef *r = WeakRef_lock(mine)) {
          if (was_dead) locked_after_death.fetch_add(1);
          ++my_locks;
          EXPECT_EQ(EntityRef_acquire(r), entity);  // nested strong count
          EntityRef_release(r);
          EntityRef_release(r);
        }
        Data *d = Data_acquire(data);
        void *payload = DataStreamRef_acquire_ref(DataStreamRef_get_object(d->sample.serialized));
        DataStreamRef_release_ref(payload);
        Data_free(d);
        if ((i & 1023) == 1023) progress.fetch_add(1);
      }
      locks.fetch_add(my_locks);
      WeakRef_release(mine);
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  // Let the workers run against a live entity for about a quarter of their
  // work, then drop it while they keep going.
  const long quarter = kThreads * (iterations / 1024) / 4;
  while (progress.load() < quarter) std::this_thread::yield();
  EntityRef_release(&entity->ref);
  for (std::thread &t : threads) t.join();

  EXPECT_EQ(destroyed.calls, 1);
  EXPECT_EQ(locked_after_death.load(), 0);
  EXPECT_EQ(WeakRef_lock(weak), nullptr);
  WeakRef_release(weak);

  EXPECT_EQ(finalized.calls, 0);
  Data_free(data);  // releases its count on the stream
  EXPECT_EQ(finalized.calls, 0);
  DataStreamRef_release(stream);
  EXPECT_EQ(finalized.calls, 1);
}

}  // namespace
