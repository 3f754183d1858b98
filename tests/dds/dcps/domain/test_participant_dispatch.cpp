// The participant's event handler and cancel callback: what each event code
// gives back when it is dropped, the generic call events, and unknown codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "data.h"
#include "participant.h"

namespace korvo::test {
namespace {

// An entity as the events name it: a header whose count the test reads.
struct Counted {
  EntityHeader header{};
  Counted() {
    EntityRef_init(&header.ref, this, [](void *) {});
    (void)EntityRef_acquire(&header.ref);  // the event's count
  }
  int32_t count() const { return std::atomic_ref<const int32_t>(header.ref.count).load(); }
};

uint64_t word(const void *p) {
  return uint64_t(reinterpret_cast<uintptr_t>(p));
}

korvo_event_node node_of(uint32_t type, uint64_t w1, uint64_t w2 = 0, uint64_t w3 = 0, uint64_t w4 = 0) {
  korvo_event_node node{};
  node.type = type;
  node.word1 = w1;
  node.word2 = w2;
  node.word3 = w3;
  node.word4 = w4;
  return node;
}

// Which word names the entity whose count an event holds.
TEST(ParticipantCancel, ReleasesTheEntityEachCodeHolds) {
  struct Case {
    uint32_t type;
    int entity_word;  // 1 or 2
  } const cases[] = {
      {0x100, 1}, {0x101, 1}, {0x102, 1}, {0x103, 1}, {0x801, 1}, {0x104, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Counted entity;
    korvo_event_node node = c.entity_word == 1 ? node_of(c.type, word(&entity)) : node_of(c.type, 0, word(&entity), 0);
    DomainParticipant_cancel_event(&node);
    EXPECT_EQ(entity.count(), 1);
  }
  // The events that call the application are the DCPS participant's to give
  // back (the statistics record is the configuration's: nothing is freed).
  Counted participant;
  korvo_event_node statistics = node_of(0x127, 0, word(&participant), 0);
  DomainParticipant_cancel_application_event(&statistics);
  EXPECT_EQ(participant.count(), 1);
}

// Records and copies an event carries are freed with it (a leak shows under
// the sanitizer builds).
TEST(ParticipantCancel, FreesRecordsAndCopies) {
  {
    korvo_event_node node = node_of(PARTICIPANT_EVENT_DATA, 0, word(Data_alloc()));
    DomainParticipant_cancel_event(&node);
  }
  for (uint32_t type : {0x105u, 0x108u}) {
    Counted participant;
    korvo_event_node node = node_of(type, 0, word(&participant), word(std::calloc(1, 512)));
    DomainParticipant_cancel_application_event(&node);
    EXPECT_EQ(participant.count(), 1);
  }
  for (uint32_t type : {uint32_t(PARTICIPANT_EVENT_WRITER_DATA), uint32_t(PARTICIPANT_EVENT_READER_DATA)}) {
    Counted endpoint;
    korvo_event_node node = node_of(type, word(&endpoint), word(Data_alloc()));
    DomainParticipant_cancel_event(&node);
    EXPECT_EQ(endpoint.count(), 1);
  }
}

// Security events carry their posters' own cancel callbacks; the
// participant's gives back nothing of them, nor of unknown codes.
TEST(ParticipantCancel, SecurityAndUnknownCodesReleaseNothing) {
  for (uint32_t type : {0x1000u, 0x1003u, 0x1007u, 0x1008u, 0x100Au, 0x109u, 0x2000u}) {
    SCOPED_TRACE(type);
    Counted entity;
    korvo_event_node node = node_of(type, word(&entity));
    DomainParticipant_cancel_event(&node);
    EXPECT_EQ(entity.count(), 2);
    EXPECT_EQ(std::atomic_ref<int32_t>(entity.header.ref.count).fetch_sub(1), 2);
  }
}

int calls = 0;
void *seen[3];
void one(void *a) {
  ++calls;
  seen[0] = a;
}
void three(void *a, void *b, void *c) {
  ++calls;
  seen[0] = a;
  seen[1] = b;
  seen[2] = c;
}

TEST(ParticipantDispatch, GenericCallEventsCallAndFree) {
  calls = 0;
  int a = 0, b = 0;
  // Arity 1 with word 2; arity 3 (top bits 6) with words 2 to 4, freeing
  // word 4 afterwards.
  korvo_event_node first = node_of(0x40000000u, word(reinterpret_cast<void *>(&one)), word(&a));
  DomainParticipant_dispatch_event(&first);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen[0], &a);
  void *copy = std::malloc(16);
  korvo_event_node second =
      node_of(0x64000000u, word(reinterpret_cast<void *>(&three)), word(&a), word(&b), word(copy));
  DomainParticipant_dispatch_event(&second);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen[1], &b);
  EXPECT_EQ(seen[2], copy);
  // Top bits 7 and above call nothing.
  korvo_event_node none = node_of(0x70000000u, word(reinterpret_cast<void *>(&one)), word(&a));
  DomainParticipant_dispatch_event(&none);
  EXPECT_EQ(calls, 2);
}

TEST(ParticipantDispatch, UnknownCodeHasNoEffect) {
  Counted entity;
  korvo_event_node node = node_of(0x109, word(&entity));
  DomainParticipant_dispatch_event(&node);
  EXPECT_EQ(entity.count(), 2);
}

}  // namespace
}  // namespace korvo::test
