// Reference holders: counting, views, finalizers, weak references, sockets,
// and the refusal to revive a holder whose count reached zero.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "test_ref_support.h"
#include "ref.h"

namespace {

using korvo::test::CallCounter;
using korvo::test::LogCapture;

// Counts the finalizer runs of the DataRef tests. It is at file scope because count_and_free
// records its context argument instead of looking for a counter in it. The count carries over
// within the process, so a test that reads it must first set calls to 0.
CallCounter g_buffer_finalized;

// DataRef finalizer: owns the buffer once called.
void count_and_free(void *memory, void *context) {
  // Stores the context, not the buffer, so a test can check that the pointer given to the release
  // arrived here.
  g_buffer_finalized.hit(context);
  std::free(memory);
}

// The counter itself travels as the context given at creation, so it can be a test's local
// variable, but it must outlive the stream.
void count_stream(void *context, void *payload) {
  static_cast<CallCounter *>(context)->hit(payload);
}

TEST(DataRef, FinalizerReplacesFreeAndGetsBufferAndContext) {
  g_buffer_finalized.calls = 0;
  int context = 0;
  void *buffer = std::malloc(16);
  DataRef *ref = DataRef_create2(buffer, 77);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->owner_word, 77u);
  EXPECT_EQ(ref->memory, buffer);
  EXPECT_EQ(DataRef_acquire(ref), ref);
  // Drops the count from 2 to 1, so the finalizer passed here does not run. A DataRef gets its
  // finalizer with each release, and the one passed by the last release is used.
  DataRef_release(ref, count_and_free, &context);
  EXPECT_EQ(g_buffer_finalized.calls, 0);
  DataRef_release(ref, count_and_free, &context);
  EXPECT_EQ(g_buffer_finalized.calls, 1);
  EXPECT_EQ(g_buffer_finalized.last, &context);
}

TEST(DataRef, NullArgumentsAndSizedCreation) {
  EXPECT_EQ(DataRef_create(nullptr), nullptr);
  EXPECT_EQ(DataRef_create_view(nullptr, 0), nullptr);
  EXPECT_EQ(DataRef_acquire(nullptr), nullptr);
  DataRef_release(nullptr, nullptr, nullptr);
  DataRef *sized = DataRef_create_w_pool(64);
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(static_cast<uint8_t *>(sized->memory)[63], 0);
  DataRef_release(sized, nullptr, nullptr);  // plain free; ASan checks it
}

TEST(DataRef, ViewHoldsParentUntilItsLastRelease) {
  g_buffer_finalized.calls = 0;
  DataRef *parent = DataRef_create(std::malloc(32));
  DataRef *view = DataRef_create_view(parent, 8);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->memory, static_cast<uint8_t *>(parent->memory) + 8);
  EXPECT_EQ(view->parent, parent);
  EXPECT_EQ(parent->count, 2);
  DataRef *view_of_view = DataRef_create_view(view, 4);
  // Offsets add up along the chain: 8 into the parent plus 4 into the view is byte 12 of the
  // parent.
  EXPECT_EQ(view_of_view->memory, static_cast<uint8_t *>(parent->memory) + 12);

  // Any of the three releases could be the last, so each passes the finalizer. It must run once
  // for the parent's buffer and not for the views, whose memory points inside that buffer and
  // cannot be freed.
  DataRef_release(parent, count_and_free, nullptr);  // the views still hold it
  DataRef_release(view, count_and_free, nullptr);    // the inner view still holds it
  EXPECT_EQ(g_buffer_finalized.calls, 0);
  DataRef_release(view_of_view, count_and_free, nullptr);
  EXPECT_EQ(g_buffer_finalized.calls, 1);
}

TEST(DataStreamRef, PayloadFollowsHeadAndFinalizerRunsOnce) {
  CallCounter finalized;
  DataStreamRef *s = DataStreamRef_create(100, &finalized, count_stream);
  ASSERT_NE(s, nullptr);
  uint8_t *payload = static_cast<uint8_t *>(DataStreamRef_get_object(s));
  // The payload lies at a fixed distance behind the head, so the calls that take a payload pointer
  // can find the head again.
  EXPECT_EQ(payload, reinterpret_cast<uint8_t *>(s) + DATASTREAM_HEAD_SIZE);
  EXPECT_EQ(std::vector<uint8_t>(payload, payload + 100), std::vector<uint8_t>(100, 0));

  // Head and payload calls share one count: it goes 1, 2, 3 here, then 2, 1 and finally 0 at the
  // last release by payload.
  EXPECT_EQ(DataStreamRef_acquire_ref(payload), payload);
  EXPECT_EQ(DataStreamRef_acquire(s), s);
  DataStreamRef_release_ref(payload);
  DataStreamRef_release(s);
  EXPECT_EQ(finalized.calls, 0);
  DataStreamRef_release_ref(payload);
  EXPECT_EQ(finalized.calls, 1);
  EXPECT_EQ(finalized.last, payload);
}

TEST(DataStreamRef, ViewsShareParentBytesAndKeepItAlive) {
  CallCounter finalized;
  DataStreamRef *parent = DataStreamRef_create_dirty(64, &finalized, count_stream);
  uint8_t *bytes = static_cast<uint8_t *>(DataStreamRef_get_object(parent));
  DataStreamRef *view = DataStreamRef_create_view(parent, 16);
  DataStreamRef *by_payload = DataStreamRef_create_view_ref(bytes, 32);
  // The offset becomes 16 + 8 = 24 in the parent, and the count is taken on the parent. With its
  // own count and three views the parent stands at 4, and releasing `view` first does no harm to
  // this one.
  DataStreamRef *of_view = DataStreamRef_create_view(view, 8);  // resolved to the parent
  ASSERT_TRUE(view && by_payload && of_view);
  EXPECT_EQ(DataStreamRef_get_object(view), bytes + 16);
  EXPECT_EQ(DataStreamRef_get_object(by_payload), bytes + 32);
  EXPECT_EQ(DataStreamRef_get_object(of_view), bytes + 24);
  EXPECT_EQ(of_view->parent, parent);
  EXPECT_EQ(parent->count, 4);

  DataStreamRef_release(parent);
  DataStreamRef_release(view);
  DataStreamRef_release(by_payload);
  EXPECT_EQ(finalized.calls, 0);
  DataStreamRef_release(of_view);
  EXPECT_EQ(finalized.calls, 1);
  EXPECT_EQ(DataStreamRef_get_object(nullptr), nullptr);
  EXPECT_EQ(DataStreamRef_create_view(nullptr, 0), nullptr);
}

TEST(DataStreamRef, InPlaceHeadRecordsSequenceAndIsNeverFreed) {
  // A slot of a shared sample pool: head and payload in memory the stream
  // does not own. ASan would report a free of this buffer.
  alignas(16) uint8_t slot[DATASTREAM_HEAD_SIZE + 32];
  // Non-zero filler ensures that the zero and null fields checked below were written by the
  // initialization and were not zero by chance.
  std::memset(slot, 0xAB, sizeof slot);
  DataStreamRef *head = DataStreamRef_init_in_place(slot);
  EXPECT_EQ(head->count, 1);
  EXPECT_EQ(head->sequence_number, 0);
  EXPECT_EQ(head->parent, nullptr);
  head->sequence_number = 42;
  uint8_t *payload = static_cast<uint8_t *>(DataStreamRef_get_object(head));
  EXPECT_EQ(payload, slot + DATASTREAM_HEAD_SIZE);
  EXPECT_EQ(DataStreamRef_acquire_ref(payload), payload);
  DataStreamRef_release_ref(payload);
  DataStreamRef_release(head);
  // Reading the head after its last release works here only because the slot is the test's own
  // stack memory. The sequence number outlasts the count.
  EXPECT_EQ(head->count, 0);
  EXPECT_EQ(head->sequence_number, 42);
}

TEST(DataStreamRef, AcquireByPayloadOfAViewHeadIsRefused) {
  LogCapture log;
  alignas(16) uint8_t parent_slot[DATASTREAM_HEAD_SIZE + 8];
  alignas(16) uint8_t fake_slot[DATASTREAM_HEAD_SIZE + 8];
  DataStreamRef *parent = DataStreamRef_init_in_place(parent_slot);
  DataStreamRef *fake = DataStreamRef_init_in_place(fake_slot);
  // The payload of a real view lies in its parent's bytes, not behind the view's own head, so the
  // parent link is set by hand to reach this case. The refusal leaves the count at 1, and the
  // caller owes no release.
  fake->parent = parent;  // a head that says it is a view
  EXPECT_EQ(DataStreamRef_acquire_ref(fake_slot + DATASTREAM_HEAD_SIZE), nullptr);
  EXPECT_EQ(fake->count, 1);
  EXPECT_EQ(log.lines(), (korvo::test::Lines{"W Cannot acquire view refstream"}));
}

// Every holder refuses to raise a count that has reached zero.
TEST(References, AcquireAtZeroFailsWithoutRevivingAndLogsTheRace) {
  LogCapture log;
  // Value-initialized holders start with a count of 0, the state after a last release, and live on
  // the stack, so they can still be inspected.
  DataRef data_ref{};
  DataStreamRef stream{};
  SocketRef socket_ref{};
  WeakRef weak{};
  EntityRef entity{};
  EXPECT_EQ(DataRef_acquire(&data_ref), nullptr);
  EXPECT_EQ(DataStreamRef_acquire(&stream), nullptr);
  EXPECT_EQ(SocketRef_acquire(&socket_ref), nullptr);
  EXPECT_EQ(WeakRef_acquire(&weak), nullptr);
  EXPECT_EQ(EntityRef_acquire(&entity), nullptr);
  // A view needs a count on its parent, so creation fails the same way. With the five acquires
  // above, this makes the six log lines expected below.
  EXPECT_EQ(DataStreamRef_create_view(&stream, 0), nullptr);
  EXPECT_EQ(data_ref.count + stream.count + socket_ref.count + weak.count + entity.count, 0);
  EXPECT_EQ(log.lines(), korvo::test::Lines(6, "F Race Condition Detected"));
}

// An object with its strong count embedded. The counter is held by pointer because it must still
// be readable after the object is deleted.
struct Entity {
  EntityRef ref;
  CallCounter *destroyed;
};

void destroy_entity(void *object) {
  auto *e = static_cast<Entity *>(object);
  // Must come before the delete, since the counter's address is read from the object. The delete
  // also frees the embedded count, so `ref` must not be used after the last release.
  e->destroyed->hit(e);
  delete e;
}

TEST(EntityRef, DestructorRunsOnceAtLastRelease) {
  CallCounter destroyed;
  auto *e = new Entity{{}, &destroyed};
  EntityRef_init(&e->ref, e, destroy_entity);
  // Acquire returns the object registered at initialization, whereas WeakRef_lock returns the
  // EntityRef.
  EXPECT_EQ(EntityRef_acquire(&e->ref), e);
  EntityRef_release(&e->ref);
  EXPECT_EQ(destroyed.calls, 0);
  EntityRef_release(&e->ref);
  EXPECT_EQ(destroyed.calls, 1);
  EXPECT_EQ(destroyed.last, e);
}

TEST(WeakRef, SharedPerEntityAndOutlivesIt) {
  CallCounter destroyed;
  auto *e = new Entity{{}, &destroyed};
  EntityRef_init(&e->ref, e, destroy_entity);
  WeakRef *w1 = WeakRef_create(&e->ref);
  // Returns the existing record with one more count, so each create needs its own release even
  // though the pointers are equal.
  WeakRef *w2 = WeakRef_create(&e->ref);
  ASSERT_NE(w1, nullptr);
  EXPECT_EQ(w1, w2);
  EXPECT_EQ(w1->count, 3);  // the entity's share and two holders

  // A successful lock adds a strong count. Without the release below, the entity would survive its
  // owner's release.
  EntityRef *locked = WeakRef_lock(w1);
  EXPECT_EQ(locked, &e->ref);
  EntityRef_release(locked);

  // The last strong count goes: the entity is destroyed, the weak record's target is cleared, and
  // the entity's share is dropped, taking the weak count from 3 to 2.
  EntityRef_release(&e->ref);
  EXPECT_EQ(destroyed.calls, 1);
  EXPECT_EQ(WeakRef_lock(w1), nullptr);
  EXPECT_EQ(w1->target, nullptr);
  EXPECT_EQ(w1->count, 2);  // the holders keep it; ASan checks the accesses
  WeakRef_release(w1);
  // w2 is the same record as w1 and is still valid, because one count remains after the release
  // above.
  EXPECT_EQ(WeakRef_lock(w2), nullptr);
  WeakRef_release(w2);
}

TEST(SocketRef, LastReleaseClosesTheDescriptorOnce) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  SocketRef *ref = SocketRef_create(fd);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(SocketRef_acquire(ref), ref);
  SocketRef_release(ref);
  // F_GETFD serves as a probe: it succeeds on an open descriptor and fails with EBADF on a closed
  // one. This holds as long as nothing else in the process reopens the same number in between.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  SocketRef_release(ref);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  SocketRef *invalid = SocketRef_create(-1);  // nothing to close
  SocketRef_release(invalid);
  SocketRef_release(nullptr);
}

}  // namespace
