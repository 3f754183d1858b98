// Listener resolution: which callback serves each status of a writer, reader,
// topic and subscriber, over own / group / participant listeners and masks.
#include <gtest/gtest.h>

#include <korvodds/dcps.h>

#include "listener.h"

namespace korvo::test {
namespace {

// Distinct callbacks per level, so the answer tells which level served.
template <int Level>
void writer_cb(dds_DataWriter *, const void *) {}
// One template serves all seven reader statuses through casts. The functions are only compared by
// address and never called, so the parameter types need not match the slots.
template <int Level>
void reader_cb(dds_DataReader *, const void *) {}

// The values serve twice: as the template argument that makes each level's callback distinct, and
// as the index into the expected arrays, where NONE is 0 and selects nullptr.
enum Source { NONE, OWN, GROUP, PARTICIPANT };

// One combination of listeners and masks with the level that has to answer. A level serves a
// status only when its slot is filled and its mask has the bit; the search goes own, group,
// participant, and a built-in entity skips just the last.
struct Case {
  const char *name;
  // For each level, "set" means the callback slot is filled and "bit" means the mask includes the
  // status. They vary separately because either one alone must not be enough.
  bool own_set, own_bit, group_set, group_bit, participant_set, participant_bit, builtin;
  Source expected;
};

// clang-format off
const Case CASES[] = {
    // name                                      own       group     part      builtin  expected
    {"nothing set",                              0, 0,     0, 0,     0, 0,     false,   NONE},
    {"own with bit",                             1, 1,     1, 1,     1, 1,     false,   OWN},
    {"own without bit falls to group",           1, 0,     1, 1,     1, 1,     false,   GROUP},
    {"own bit without slot falls to group",      0, 1,     1, 1,     1, 1,     false,   GROUP},
    {"group without bit falls to participant",   0, 0,     1, 0,     1, 1,     false,   PARTICIPANT},
    {"group bit without slot to participant",    0, 0,     0, 1,     1, 1,     false,   PARTICIPANT},
    {"participant without bit: none",            0, 0,     0, 0,     1, 0,     false,   NONE},
    {"participant bit without slot: none",       0, 0,     0, 0,     0, 1,     false,   NONE},
    {"built-in never reaches participant",       0, 0,     0, 0,     1, 1,     true,    NONE},
    {"built-in still uses its group",            0, 0,     1, 1,     1, 1,     true,    GROUP},
    {"built-in still uses its own",              1, 1,     0, 0,     1, 1,     true,    OWN},
};
// clang-format on

TEST(ListenerResolution, WriterStatusesTable) {
  // Four statuses against eleven cases, 44 resolutions in all. The index s has to mean the same
  // status in the status table, in fill and in the resolved array.
  for (int s = 0; s < 4; ++s) {
    const uint32_t bit = WRITER_LISTENER_STATUSES[s];
    for (const Case &c : CASES) {
      // Every other slot of every level is filled: only this status's slot
      // and bits may decide.
      auto fill = [s](auto &l, auto cb, bool set) {
        // Null when the case leaves this slot empty. The other three slots take cb regardless, so
        // a resolver that looked at a neighbouring slot would return a callback where none is
        // expected.
        auto f = set ? reinterpret_cast<void (*)()>(cb) : nullptr;
        l.on_offered_deadline_missed = reinterpret_cast<dds_on_offered_deadline_missed_fn>(s == 0 ? f : cb);
        l.on_offered_incompatible_qos = reinterpret_cast<dds_on_offered_incompatible_qos_fn>(s == 1 ? f : cb);
        l.on_liveliness_lost = reinterpret_cast<dds_on_liveliness_lost_fn>(s == 2 ? f : cb);
        l.on_publication_matched = reinterpret_cast<dds_on_publication_matched_fn>(s == 3 ? f : cb);
      };
      // The three listener types share member names but are separate structs, which is why fill is
      // generic.
      dds_DataWriterListener own{};
      dds_PublisherListener group{};
      dds_DomainParticipantListener part{};
      fill(own, reinterpret_cast<void (*)()>(&writer_cb<OWN>), c.own_set);
      fill(group, reinterpret_cast<void (*)()>(&writer_cb<GROUP>), c.group_set);
      fill(part, reinterpret_cast<void (*)()>(&writer_cb<PARTICIPANT>), c.participant_set);
      // If bit is 0x800, others is 0x77FF. A level whose mask lacks the bit still has all the
      // rest, so testing the mask for non-zero would not pass.
      const uint32_t others = 0x7FFF & ~bit;  // every other bit set: must not matter
      Entity_status_callback resolved[4];
      // For "own without bit falls to group", the own mask is just others while the group mask is
      // others | bit, so the filled own slot is passed over and the group's callback comes back.
      DataWriterListener_resolve(resolved, &own, others | (c.own_bit ? bit : 0), &group,
                                 others | (c.group_bit ? bit : 0), &part, others | (c.participant_bit ? bit : 0),
                                 c.builtin);
      // Ordered like Source, so c.expected picks the entry directly.
      const Entity_status_callback expected[] = {nullptr, reinterpret_cast<Entity_status_callback>(&writer_cb<OWN>),
                                                 reinterpret_cast<Entity_status_callback>(&writer_cb<GROUP>),
                                                 reinterpret_cast<Entity_status_callback>(&writer_cb<PARTICIPANT>)};
      // Only entry s is judged. The remaining entries have both slot and bit at every level and
      // would resolve to the own callback whatever the case says.
      EXPECT_EQ(resolved[s], expected[c.expected]) << "status 0x" << std::hex << bit << ": " << c.name;
    }
  }
}

TEST(ListenerResolution, ReaderStatusesTable) {
  // Seven statuses against the same eleven cases, 77 resolutions. The table can be shared because
  // readers follow the same order of levels as writers.
  for (int s = 0; s < 7; ++s) {
    const uint32_t bit = READER_LISTENER_STATUSES[s];
    for (const Case &c : CASES) {
      auto fill = [s](auto &l, auto cb, bool set) {
        auto f = set ? reinterpret_cast<void (*)()>(cb) : nullptr;
        // Every slot is first filled with cb; the switch below then rewrites the one under test
        // with f, which may be null.
        l.on_requested_deadline_missed = reinterpret_cast<dds_on_requested_deadline_missed_fn>(cb);
        l.on_requested_incompatible_qos = reinterpret_cast<dds_on_requested_incompatible_qos_fn>(cb);
        l.on_sample_rejected = reinterpret_cast<dds_on_sample_rejected_fn>(cb);
        l.on_liveliness_changed = reinterpret_cast<dds_on_liveliness_changed_fn>(cb);
        l.on_data_available = reinterpret_cast<dds_on_data_available_fn>(cb);
        l.on_subscription_matched = reinterpret_cast<dds_on_subscription_matched_fn>(cb);
        l.on_sample_lost = reinterpret_cast<dds_on_sample_lost_fn>(cb);
        // The case numbers have to follow the order of READER_LISTENER_STATUSES. A mismatch would
        // clear one slot while the mask bit of another is being tested.
        switch (s) {
          case 0:
            l.on_requested_deadline_missed = reinterpret_cast<dds_on_requested_deadline_missed_fn>(f);
            break;
          case 1:
            l.on_requested_incompatible_qos = reinterpret_cast<dds_on_requested_incompatible_qos_fn>(f);
            break;
          case 2:
            l.on_sample_rejected = reinterpret_cast<dds_on_sample_rejected_fn>(f);
            break;
          case 3:
            l.on_liveliness_changed = reinterpret_cast<dds_on_liveliness_changed_fn>(f);
            break;
          case 4:
            l.on_data_available = reinterpret_cast<dds_on_data_available_fn>(f);
            break;
          case 5:
            l.on_subscription_matched = reinterpret_cast<dds_on_subscription_matched_fn>(f);
            break;
          // Reached for s == 6 only, as the loop ends there.
          default:
            l.on_sample_lost = reinterpret_cast<dds_on_sample_lost_fn>(f);
            break;
        }
      };
      dds_DataReaderListener own{};
      dds_SubscriberListener group{};
      dds_DomainParticipantListener part{};
      fill(own, reinterpret_cast<void (*)()>(&reader_cb<OWN>), c.own_set);
      fill(group, reinterpret_cast<void (*)()>(&reader_cb<GROUP>), c.group_set);
      fill(part, reinterpret_cast<void (*)()>(&reader_cb<PARTICIPANT>), c.participant_set);
      const uint32_t others = 0x7FFF & ~bit;
      // One entry per reader status, so its length has to match what the resolver writes.
      Entity_status_callback resolved[7];
      DataReaderListener_resolve(resolved, &own, others | (c.own_bit ? bit : 0), &group,
                                 others | (c.group_bit ? bit : 0), &part, others | (c.participant_bit ? bit : 0),
                                 c.builtin);
      const Entity_status_callback expected[] = {nullptr, reinterpret_cast<Entity_status_callback>(&reader_cb<OWN>),
                                                 reinterpret_cast<Entity_status_callback>(&reader_cb<GROUP>),
                                                 reinterpret_cast<Entity_status_callback>(&reader_cb<PARTICIPANT>)};
      // The message names both the status bit and the case, since a single loop body covers all 77
      // combinations.
      EXPECT_EQ(resolved[s], expected[c.expected]) << "status 0x" << std::hex << bit << ": " << c.name;
    }
  }
}

TEST(ListenerResolution, MissingListenersResolveToNothing) {
  // Left uninitialised on purpose of the check: the resolver has to write nullptr into each entry
  // itself and not just skip those it cannot serve.
  Entity_status_callback w[4];
  // All mask bits are set while the listeners are null, so a bit without a listener must neither
  // serve a status nor lead to a null dereference.
  DataWriterListener_resolve(w, nullptr, 0x7FFF, nullptr, 0x7FFF, nullptr, 0x7FFF, false);
  for (auto cb : w) EXPECT_EQ(cb, nullptr);
  Entity_status_callback r[7];
  DataReaderListener_resolve(r, nullptr, 0x7FFF, nullptr, 0x7FFF, nullptr, 0x7FFF, false);
  for (auto cb : r) EXPECT_EQ(cb, nullptr);
}

// These have the exact slot signatures, so they are assigned without casts. The own and
// participant versions differ only in identity.
void topic_own(dds_Topic *, const dds_InconsistentTopicStatus *) {}
void topic_part(dds_Topic *, const dds_InconsistentTopicStatus *) {}
void dor_own(dds_Subscriber *) {}
void dor_part(dds_Subscriber *) {}

TEST(ListenerResolution, TopicAndDataOnReaders) {
  const dds_TopicListener topic{topic_own};
  dds_DomainParticipantListener part{};
  part.on_inconsistent_topic = topic_part;
  part.on_data_on_readers = dor_part;
  const auto own_cb = reinterpret_cast<Entity_status_callback>(&topic_own);
  const auto part_cb = reinterpret_cast<Entity_status_callback>(&topic_part);
  // A topic has two levels, its own listener and the participant's, so the call takes no group and
  // no built-in flag.
  EXPECT_EQ(TopicListener_resolve(&topic, 0x1, &part, 0x1), own_cb);
  // The own slot is filled but its bit is off, so the participant answers. The next line gets the
  // same answer from a null listener whose bit is on.
  EXPECT_EQ(TopicListener_resolve(&topic, 0x0, &part, 0x1), part_cb);
  EXPECT_EQ(TopicListener_resolve(nullptr, 0x1, &part, 0x1), part_cb);
  EXPECT_EQ(TopicListener_resolve(&topic, 0x0, &part, 0x0), nullptr);

  dds_SubscriberListener sub{};
  sub.on_data_on_readers = dor_own;
  // This resolver returns the typed callback, so the comparison needs no cast. The status asked
  // about is bit 0x200.
  EXPECT_EQ(SubscriberListener_resolve_data_on_readers(&sub, 0x200, &part, 0x200, false), &dor_own);
  // The own mask 0x400 lacks 0x200, so the search moves on to the participant. With the built-in
  // flag set, as in the next line, it stops there and yields nullptr.
  EXPECT_EQ(SubscriberListener_resolve_data_on_readers(&sub, 0x400, &part, 0x200, false), &dor_part);
  EXPECT_EQ(SubscriberListener_resolve_data_on_readers(&sub, 0x400, &part, 0x200, true), nullptr);
  // The participant's slot is filled, but 0x400 & 0x200 is 0, so no level is left to serve it.
  EXPECT_EQ(SubscriberListener_resolve_data_on_readers(nullptr, 0, &part, 0x400, false), nullptr);
}

TEST(ListenerResolution, BuiltinEntityIds) {
  // The kind is the low byte of the id, and its top two bits tell the groups apart: 0xC2 & 0xC0
  // and 0xC7 & 0xC0 both give 0xC0.
  EXPECT_TRUE(Entity_is_builtin(0x000100C2));   // built-in writer kind
  EXPECT_TRUE(Entity_is_builtin(0x000100C7));   // built-in reader kind
  EXPECT_FALSE(Entity_is_builtin(0x00000102));  // user writer with key
  // 0x42 & 0xC0 is 0x40, so a check for that single bit would wrongly count this id as built-in.
  // Both bits have to be set.
  EXPECT_FALSE(Entity_is_builtin(0x00000142));  // vendor-specific, not built-in
}

}  // namespace
}  // namespace korvo::test
