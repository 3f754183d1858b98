// The common entity header: dispatch by class id, context slots, GUIDs,
// status conditions, and the raise-status recipe on a bare callback engine.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <korvodds/dcps.h>

#include "entity.h"
#include "event.h"
#include "listener.h"

namespace korvo::test {
namespace {

// A writer-like entity: the header, a status mutex, the changed-status word,
// one status record and its condition.
struct FakeWriter {
  // The header has to stay first: the generic calls take the entity pointer itself as an
  // EntityHeader, as the test with a bare header shows, while the class hooks cast the same
  // pointer back to FakeWriter.
  EntityHeader header;
  pthread_mutex_t status_mutex;
  // Written and read from several threads, so the hooks go through atomic_ref. The tests store to
  // it directly only while no other thread is using the writer.
  uint32_t status_changes;
  dds_LivelinessLostStatus liveliness_lost;
  dds_StatusCondition *condition;
  int enabled;
};

// Five bits: 0x4000, 0x2000, 0x0800, 0x0020 and 0x0002. The mask tests rely on 0x0800 and 0x2000
// being among them.
constexpr dds_StatusMask WRITER_STATUSES = 0x6822;

// Installed on the condition in new_writer, so a wait set or a trigger query ends up here. It
// dereferences the entity and may therefore run only while the writer is alive.
bool writer_trigger(void *condition) {
  auto *c = static_cast<dds_StatusCondition *>(condition);
  auto *w = static_cast<FakeWriter *>(c->entity);
  return StatusCondition_triggers(c, std::atomic_ref<uint32_t>(w->status_changes).load());
}

// The slots are positional: enable, get status condition, get status changes. Each hook receives
// the pointer the caller gave to the generic dds_Entity call.
const EntityClassOps WRITER_OPS = {
    [](void *e) -> dds_ReturnCode_t {
      // Counts calls instead of setting a flag, so the dispatch test can tell one call from two.
      static_cast<FakeWriter *>(e)->enabled++;
      return dds_RETCODE_OK;
    },
    [](void *e) { return static_cast<FakeWriter *>(e)->condition; },
    [](void *e) -> dds_StatusMask {
      return std::atomic_ref<uint32_t>(static_cast<FakeWriter *>(e)->status_changes).load();
    },
};

// Counts destroyed writers over the whole process, so a test has to compare it with a value taken
// beforehand and not with a fixed number.
std::atomic<int> g_freed{0};

// Builds a writer holding one reference, which the fixture owns. The calloc leaves the context
// slots, status record and changed-status word at zero and pairs with the free in the release
// hook.
FakeWriter *new_writer() {
  auto *w = static_cast<FakeWriter *>(std::calloc(1, sizeof(FakeWriter)));
  w->header.class_id = ENTITY_CLASS_DATAWRITER;
  // Runs when the last reference goes. The condition and the mutex are reached through the writer,
  // so both are dealt with before its memory is freed.
  EntityRef_init(&w->header.ref, w, [](void *object) {
    auto *dying = static_cast<FakeWriter *>(object);
    StatusCondition_delete(dying->condition);
    pthread_mutex_destroy(&dying->status_mutex);
    std::free(dying);
    ++g_freed;
  });
  w->header.get_guid = [](void *, dds_GUID_t *guid) -> dds_ReturnCode_t {
    std::memset(guid->prefix, 0xAB, sizeof guid->prefix);
    guid->entity_id = 0x102;
    return dds_RETCODE_OK;
  };
  pthread_mutex_init(&w->status_mutex, nullptr);
  w->condition = StatusCondition_create(w);
  // Replaces the base behaviour of a fresh condition: writer_trigger now decides its value, and
  // the two masks set what is enabled at the start and what can be enabled at all.
  StatusCondition_install(w->condition, writer_trigger, WRITER_STATUSES, WRITER_STATUSES);
  return w;
}

class EntityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration is per class id and not per entity, so it outlives a single writer. TearDown
    // puts nullptr back to keep the hooks from leaking into the next test.
    Entity_register_class(ENTITY_CLASS_DATAWRITER, &WRITER_OPS);
    writer_ = new_writer();
  }
  void TearDown() override {
    // A test that drops the last reference itself sets writer_ to null, which prevents a second
    // release here.
    if (writer_ != nullptr) EntityRef_release(&writer_->header.ref);
    Entity_register_class(ENTITY_CLASS_DATAWRITER, nullptr);
  }
  FakeWriter *writer_ = nullptr;
};

TEST_F(EntityTest, GenericCallsDispatchByClassId) {
  EXPECT_EQ(dds_Entity_enable(writer_), dds_RETCODE_OK);
  EXPECT_EQ(writer_->enabled, 1);
  EXPECT_EQ(dds_Entity_get_statuscondition(writer_), writer_->condition);
  EXPECT_EQ(dds_StatusCondition_get_entity(writer_->condition), writer_);
  writer_->status_changes = 0x800;
  EXPECT_EQ(dds_Entity_get_status_changes(writer_), 0x800u);
  // The instance handle is the entity's address turned into an integer, which also explains why a
  // null entity yields 0.
  EXPECT_EQ(dds_Entity_get_instance_handle(writer_),
            static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(writer_)));

  dds_GUID_t guid{};
  EXPECT_EQ(dds_Entity_get_guid(writer_, &guid), dds_RETCODE_OK);
  EXPECT_EQ(guid.entity_id, 0x102u);
  // Index 11 is the last byte of the 12-byte prefix, so this shows the hook's answer arrived
  // whole.
  EXPECT_EQ(guid.prefix[11], 0xAB);
  EXPECT_EQ(dds_Entity_get_guid(writer_, nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_Entity_get_guid(nullptr, &guid), dds_RETCODE_BAD_PARAMETER);
  // An empty slot gives ERROR, unlike the BAD_PARAMETER that a null argument gives above.
  writer_->header.get_guid = nullptr;
  EXPECT_EQ(dds_Entity_get_guid(writer_, &guid), dds_RETCODE_ERROR);
}

TEST_F(EntityTest, UnknownClassAndNullAreRefused) {
  EntityHeader odd{};
  // No class is registered under 9, so the lookup has to fail without calling through a null
  // table. Calls returning a pointer or a mask answer nullptr or 0, as they have no error code to
  // return.
  odd.class_id = 9;
  EXPECT_EQ(dds_Entity_enable(&odd), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Entity_get_statuscondition(&odd), nullptr);
  EXPECT_EQ(dds_Entity_get_status_changes(&odd), 0u);
  odd.class_id = ENTITY_CLASS_PUBLISHER;  // a known id whose class is not registered
  EXPECT_EQ(dds_Entity_enable(&odd), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Entity_enable(nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Entity_get_statuscondition(nullptr), nullptr);
  EXPECT_EQ(dds_Entity_get_status_changes(nullptr), 0u);
  EXPECT_EQ(dds_Entity_get_instance_handle(nullptr), 0);
}

TEST_F(EntityTest, FourContextSlots) {
  // Fills the slots with the pairs 10/100, 20/200, 30/300 and 40/400.
  for (uint32_t id = 1; id <= 4; ++id) EXPECT_TRUE(dds_Entity_set_context(writer_, id * 10, id * 100));
  EXPECT_FALSE(dds_Entity_set_context(writer_, 50, 500));  // a fifth identifier
  EXPECT_EQ(writer_->header.context_count, 4);
  // With the table full, a known identifier is overwritten in place: 30 goes from 300 to 333 and
  // uses no new slot.
  EXPECT_TRUE(dds_Entity_set_context(writer_, 30, 333));  // an existing one still changes
  EXPECT_EQ(dds_Entity_get_context(writer_, 10), 100u);
  EXPECT_EQ(dds_Entity_get_context(writer_, 30), 333u);
  EXPECT_EQ(dds_Entity_get_context(writer_, 40), 400u);
  // The refused fifth identifier left nothing behind. A lookup that finds nothing gives 0, the
  // same answer as a stored 0.
  EXPECT_EQ(dds_Entity_get_context(writer_, 50), 0u);
  EXPECT_EQ(dds_Entity_get_context(nullptr, 10), 0u);
  EXPECT_FALSE(dds_Entity_set_context(nullptr, 10, 1));
}

TEST_F(EntityTest, StatusConditionMasks) {
  dds_StatusCondition *c = writer_->condition;
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(c), WRITER_STATUSES);
  // Bits outside the writer's own set are dropped without an error: 0xFFFF & 0x6822 reads back as
  // 0x6822.
  EXPECT_EQ(dds_StatusCondition_set_enabled_statuses(c, 0xFFFF), dds_RETCODE_OK);
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(c), WRITER_STATUSES);
  EXPECT_EQ(dds_StatusCondition_set_enabled_statuses(c, 0x0800), dds_RETCODE_OK);
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(c), 0x0800u);
  // With only 0x0800 enabled, 0x2000 & 0x0800 is 0 and the condition is false; 0x2800 & 0x0800
  // leaves 0x0800 and it turns true.
  writer_->status_changes = 0x2000;
  EXPECT_FALSE(dds_StatusCondition_get_trigger_value(c));
  writer_->status_changes = 0x2800;
  EXPECT_TRUE(dds_StatusCondition_get_trigger_value(c));
  EXPECT_TRUE(dds_Condition_get_trigger_value(c));

  // The base rule (participants, publishers): the mask only narrows, so a
  // participant's condition, created with its mask 0, never opens again.
  dds_StatusCondition *base = StatusCondition_create(writer_);
  // Without StatusCondition_install every bit starts enabled. Setting 0 leaves 0xFFFFFFFF & 0 = 0,
  // and the later 0x7FFF gives 0 & 0x7FFF, still 0.
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(base), 0xFFFFFFFFu);
  EXPECT_EQ(dds_StatusCondition_set_enabled_statuses(base, 0), dds_RETCODE_OK);
  EXPECT_EQ(dds_StatusCondition_set_enabled_statuses(base, 0x7FFF), dds_RETCODE_OK);
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(base), 0u);
  EXPECT_FALSE(dds_StatusCondition_get_trigger_value(base));
  StatusCondition_delete(base);

  EXPECT_FALSE(dds_StatusCondition_get_trigger_value(nullptr));
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(nullptr), 0u);
  EXPECT_EQ(dds_StatusCondition_set_enabled_statuses(nullptr, 1), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_StatusCondition_get_entity(nullptr), nullptr);
}

// ---- Raising a status on a bare callback engine --------------------------------

// The callback engine's handling of a status call: the call with words 2 to 4,
// then the status copy (word 4) is freed.
void dispatch(korvo_event_node *node) {
  // A failed ASSERT returns at once, so the words of some other event type are never taken for
  // pointers.
  ASSERT_EQ(node->type, ENTITY_EVENT_STATUS_CALLBACK);
  using Call = void (*)(void *, void *, void *);
  // Word 1 is the listener function, called with the words in order. For a liveliness status, word
  // 3 arrives as the writer and word 4 would be the status only if the call had two leading
  // arguments, so the order must match the node.
  reinterpret_cast<Call>(static_cast<uintptr_t>(node->word1))(reinterpret_cast<void *>(node->word2),
                                                              reinterpret_cast<void *>(node->word3),
                                                              reinterpret_cast<void *>(node->word4));
  std::free(reinterpret_cast<void *>(node->word4));
}

// What the engine thread leaves for the test thread. The mutex guards the other fields, and the
// condition variable is signalled after each call.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  dds_LivelinessLostStatus last{};
  std::thread::id thread;
};
// The listener signature has no room for a user pointer, so the current test's record is reached
// through this global. It has to be set before the engine can run a call.
Calls *g_calls = nullptr;

void on_liveliness_lost(dds_DataWriter *, const dds_LivelinessLostStatus *status) {
  std::lock_guard lock(g_calls->mutex);
  ++g_calls->count;
  // Copies the status by value, because dispatch frees the original as soon as the listener
  // returns.
  g_calls->last = *status;
  g_calls->thread = std::this_thread::get_id();
  g_calls->changed.notify_all();
}

// The change applied to the live record when the status is raised. Both counters grow, but only
// the second is cleared by reset_lost.
void add_lost(void *record, void *) {
  auto *s = static_cast<dds_LivelinessLostStatus *>(record);
  s->total_count++;
  s->total_count_change++;
}

// Clears the change since the last read and keeps the running total, so a later call still reports
// the full count.
void reset_lost(void *record) {
  static_cast<dds_LivelinessLostStatus *>(record)->total_count_change = 0;
}

class RaiseStatusTest : public EntityTest {
 protected:
  void SetUp() override {
    EntityTest::SetUp();
    g_calls = &calls_;
    engine_ = static_cast<korvo_event *>(std::calloc(1, sizeof(korvo_event)));
    ASSERT_TRUE(korvo_event_init(engine_, "callback-test"));
    ASSERT_TRUE(korvo_event_start(engine_, dispatch));
    // The site only points into the writer and the engine, so it is filled after both exist and
    // must not be used once the writer has been released.
    site_ = {&writer_->header, &writer_->status_mutex, &writer_->status_changes, writer_->condition, engine_};
  }
  void TearDown() override {
    // The engine stops first, so no listener can run after g_calls is cleared or the writer is
    // released. One test has already stopped it by then, so a second stop has to be harmless.
    korvo_event_stop(engine_);
    korvo_event_destroy(engine_);
    g_calls = nullptr;
    EntityTest::TearDown();
  }
  // Describes one more lost liveliness: which record changes, how to apply it and how to reset it.
  // A null callback stands for no listener.
  StatusChange lost(Entity_status_callback callback) {
    return {STATUS_LIVELINESS_LOST,
            &writer_->liveliness_lost,
            sizeof(dds_LivelinessLostStatus),
            add_lost,
            nullptr,
            reset_lost,
            callback};
  }
  Calls calls_;
  korvo_event *engine_ = nullptr;
  EntityStatusSite site_{};
};

TEST_F(RaiseStatusTest, WithAListenerTheCallRunsOnTheEngineAndTheStatusCountsAsRead) {
  dds_WaitSet *ws = dds_WaitSet_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(ws, writer_->condition), dds_RETCODE_OK);
  // The callback type is erased here; dispatch calls it through a matching argument list later on.
  const StatusChange change = lost(reinterpret_cast<Entity_status_callback>(on_liveliness_lost));
  EXPECT_TRUE(Entity_raise_status(&site_, &change));
  EXPECT_TRUE(Entity_raise_status(&site_, &change));
  {
    std::unique_lock lock(calls_.mutex);
    // The predicate makes this work even if both calls finished before the wait began, when the
    // notification is already past.
    calls_.changed.wait(lock, [&] { return calls_.count == 2; });
    EXPECT_EQ(calls_.last.total_count, 2);
    EXPECT_EQ(calls_.last.total_count_change, 1);  // reset after the first call's copy
    EXPECT_NE(calls_.thread, std::this_thread::get_id());
  }
  // A call handed to a listener counts as read, so the bit is clear and the zero-length wait below
  // finds the attached condition false.
  EXPECT_EQ(dds_Entity_get_status_changes(writer_) & 0x800u, 0u);
  EXPECT_EQ(writer_->liveliness_lost.total_count_change, 0);
  dds_ConditionSeq *out = dds_ConditionSeq_create(1);
  const dds_Duration_t zero{0, 0};
  EXPECT_EQ(dds_WaitSet_wait(ws, out, &zero), dds_RETCODE_TIMEOUT);
  dds_ConditionSeq_delete(out);
  EXPECT_EQ(dds_WaitSet_delete(ws), dds_RETCODE_OK);
  // Every posted call releases the entity reference it held. The engine drops
  // it after the listener returns, so the count settles a moment after the
  // listener has signalled: wait for it (bounded) instead of sampling once.
  std::atomic_ref<int32_t> refs(writer_->header.ref.count);
  // Gives up after 10000 sleeps of 1 ms, at least ten seconds, and leaves the verdict to the check
  // below.
  for (int i = 0; i < 10000 && refs.load() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(refs.load(), 1);
}

TEST_F(RaiseStatusTest, WithoutAListenerTheBitStaysAndAnAttachedWaitSetWakes) {
  dds_WaitSet *ws = dds_WaitSet_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(ws, writer_->condition), dds_RETCODE_OK);
  dds_ConditionSeq *out = dds_ConditionSeq_create(1);
  dds_ReturnCode_t rc = dds_RETCODE_ERROR;
  std::thread waiter([&] {
    const dds_Duration_t infinite{0x7FFFFFFF, 0xFFFFFFFFu};
    rc = dds_WaitSet_wait(ws, out, &infinite);
  });
  // Gives the waiter time to block, so that the raise has to wake it. If the waiter is late the
  // test still passes, as the bit stays set.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const StatusChange change = lost(nullptr);
  // False means that no listener call was queued. The change count therefore stays at 1 and the
  // bit stays set until someone reads it.
  EXPECT_FALSE(Entity_raise_status(&site_, &change));
  waiter.join();
  EXPECT_EQ(rc, dds_RETCODE_OK);
  ASSERT_EQ(dds_ConditionSeq_length(out), 1u);
  EXPECT_EQ(dds_ConditionSeq_get(out, 0), writer_->condition);
  EXPECT_EQ(dds_Entity_get_status_changes(writer_), 0x800u);
  EXPECT_EQ(writer_->liveliness_lost.total_count_change, 1);
  {
    std::lock_guard lock(calls_.mutex);
    EXPECT_EQ(calls_.count, 0);
  }
  dds_ConditionSeq_delete(out);
  EXPECT_EQ(dds_WaitSet_delete(ws), dds_RETCODE_OK);
}

TEST_F(RaiseStatusTest, AStatusConditionOutlivesItsEntityWhileAttached) {
  dds_WaitSet *ws = dds_WaitSet_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(ws, writer_->condition), dds_RETCODE_OK);
  const int freed = g_freed;
  // Drops the only reference, so the release hook runs here. It deletes the condition, but the
  // wait set's hold keeps the condition itself in memory.
  EntityRef_release(&writer_->header.ref);
  writer_ = nullptr;
  EXPECT_EQ(g_freed, freed + 1);
  dds_ConditionSeq *out = dds_ConditionSeq_create(1);
  EXPECT_EQ(dds_WaitSet_get_conditions(ws, out), dds_RETCODE_OK);
  EXPECT_EQ(dds_ConditionSeq_length(out), 1u);
  // Evaluating it does not reach the freed entity (ASan checks): it is false.
  const dds_Duration_t zero{0, 0};
  EXPECT_EQ(dds_WaitSet_wait(ws, out, &zero), dds_RETCODE_TIMEOUT);
  dds_ConditionSeq_delete(out);
  EXPECT_EQ(dds_WaitSet_delete(ws), dds_RETCODE_OK);  // frees the condition (LSan checks)
}

TEST_F(RaiseStatusTest, ACancelledCallReleasesTheEntityAndFreesTheCopy) {
  korvo_event_stop(engine_);  // nothing runs any more: posting cancels at once
  const StatusChange change = lost(reinterpret_cast<Entity_status_callback>(on_liveliness_lost));
  EXPECT_FALSE(Entity_raise_status(&site_, &change));
  // Back at 1: the reference taken for the call was given up when posting failed, leaving only the
  // fixture's own.
  EXPECT_EQ(std::atomic_ref<int32_t>(writer_->header.ref.count).load(), 1);
  std::lock_guard lock(calls_.mutex);
  EXPECT_EQ(calls_.count, 0);
}

}  // namespace
}  // namespace korvo::test
