// Two participants on loopback (shared memory off) find each other by SPDP:
// each keeps one record of the other, a change of user data reaches the
// application's remote-participant callback, and a deleted participant is
// removed on the other side through its disposal.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "eventually.h"
#include "config.h"
#include "participant.h"
#include "participant_proxy.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "ref.h"

using namespace korvo::test;

namespace {

// One call of the remote-participant callback, copied out so that the test can look at it after
// the callback has returned. The tests tell a removal from an arrival or change by appeared, which
// is false when the callback was given a null handle.
struct Notice {
  dds_DomainParticipant *receiver;
  std::array<uint8_t, 12> key;
  std::string user_data;
  bool appeared;
};

// Held for the append in on_remote_participant and for the scan in noticed, so a poll never walks
// the vector while it grows.
std::mutex notices_mutex;
// Entries are never removed, so a notice that arrived before a poll began still counts. Both
// participants of the one-process test append here, which is why each entry names its receiver.
std::vector<Notice> notices;

void on_remote_participant(dds_DomainParticipant *participant, void *data, void *handle) {
  const auto *d = static_cast<const dds_ParticipantBuiltinTopicData *>(data);
  Notice n{participant,
           {},
           std::string(reinterpret_cast<const char *>(d->user_data.value), size_t(d->user_data.size)),
           handle != nullptr};
  // These 12 bytes are what noticed compares with a participant's GUID prefix.
  std::memcpy(n.key.data(), d->key, 12);
  std::lock_guard lock(notices_mutex);
  notices.push_back(n);
}

// One matching notice anywhere in the history is enough, and a null user_data accepts any content.
// A wait for "changed" therefore passes over the earlier notice with the old user data instead of
// failing on it.
bool noticed(dds_DomainParticipant *receiver, const uint8_t key[12], bool appeared, const char *user_data) {
  std::lock_guard lock(notices_mutex);
  for (const Notice &n : notices)
    if (n.receiver == receiver && std::memcmp(n.key.data(), key, 12) == 0 && n.appeared == appeared &&
        (user_data == nullptr || n.user_data == user_data))
      return true;
  return false;
}

// Property values are typed as strings, so the callback's address travels as a cast pointer. The
// pair of nulls ends the list.
dds_DomainParticipant *create(dds_DomainParticipantFactory *factory) {
  const dds_StringProperty props[] = {
      {"rtps.interface.ip", "127.0.0.1"},
      {PARTICIPANT_PROP_ON_REMOTE_PARTICIPANT_CHANGED, reinterpret_cast<const char *>(&on_remote_participant)},
      {nullptr, nullptr}};
  return dds_DomainParticipantFactory_create_participant_w_props(factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0,
                                                                 props);
}

bool knows(dds_DomainParticipant *p, const dds_DomainParticipant *other) {
  // A record that is found comes with a reference, which has to be released here; a null result
  // has none to give back.
  DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(p, other->rtps.guid_prefix);
  if (record == nullptr) return false;
  EntityRef_release(&record->ref);
  return true;
}

// Records of other participants than `p` itself.
size_t remote_count(dds_DomainParticipant *p) {
  size_t n = 0;
  DomainParticipantIterator *it = DomainParticipant_get_participant_proxies(p);
  while (it->has_next(it)) {
    const auto *record = static_cast<const DomainParticipantProxy *>(it->next(it));
    // The walk can meet the record of p itself, so that one is left out of the count.
    if (std::memcmp(record->guid_prefix, p->rtps.guid_prefix, 12) != 0) ++n;
  }
  return n;
}

}  // namespace

TEST(SpdpDiscovery, TwoParticipantsFindChangeAndLoseEachOther) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    CHILD_CHECK(KORVODDS_CONFIG != nullptr && KORVODDS_CONFIG->data.shmem_size == 0);
    // Set before either participant is created, so that both run with the short interval from the
    // start.
    KORVODDS_CONFIG->participant_announce_interval = 100000000;  // 100 ms
    dds_DomainParticipant *a = create(factory);
    dds_DomainParticipant *b = create(factory);
    CHILD_CHECK(a != nullptr && b != nullptr);
    CHILD_CHECK(eventually([&] { return knows(a, b) && knows(b, a); }));
    CHILD_CHECK(remote_count(a) == 1 && remote_count(b) == 1);
    // A record alone does not show that the application was told, so the callbacks get a wait of
    // their own.
    CHILD_CHECK(eventually([&] {
      return noticed(a, b->rtps.guid_prefix, true, nullptr) && noticed(b, a->rtps.guid_prefix, true, nullptr);
    }));

    // B's new user data reaches A's application with B's next announcement.
    dds_DomainParticipantQos qos{};
    CHILD_CHECK(dds_DomainParticipant_get_qos(b, &qos) == dds_RETCODE_OK);
    std::memcpy(qos.user_data.value, "changed", 7);
    // The size alone bounds the user data; the 7 bytes are copied without a terminator.
    qos.user_data.size = 7;
    CHILD_CHECK(dds_DomainParticipant_set_qos(b, &qos) == dds_RETCODE_OK);
    dds_DomainParticipantQos_finalize(&qos);
    CHILD_CHECK(eventually([&] { return noticed(a, b->rtps.guid_prefix, true, "changed"); }));
    // The change must update the existing record of B, not add a second one.
    CHILD_CHECK(remote_count(a) == 1);

    // B's disposal takes its record away on A's side, with a notice.
    uint8_t b_prefix[12];
    // Copied now because b must not be read once it is deleted, while the polls below still need
    // its prefix.
    std::memcpy(b_prefix, b->rtps.guid_prefix, 12);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, b) == dds_RETCODE_OK);
    CHILD_CHECK(eventually([&] {
      DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(a, b_prefix);
      // Each poll that still finds the record drops its reference at once, so the test itself does
      // not keep the record held.
      if (record != nullptr) EntityRef_release(&record->ref);
      return record == nullptr && noticed(a, b_prefix, false, nullptr);
    }));
    CHILD_CHECK(remote_count(a) == 0);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, a) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

namespace {

// The prefix of the one record of another participant than `p`.
bool only_remote(dds_DomainParticipant *p, uint8_t prefix[12]) {
  size_t n = 0;
  DomainParticipantIterator *it = DomainParticipant_get_participant_proxies(p);
  while (it->has_next(it)) {
    const auto *record = static_cast<const DomainParticipantProxy *>(it->next(it));
    if (std::memcmp(record->guid_prefix, p->rtps.guid_prefix, 12) == 0) continue;
    std::memcpy(prefix, record->guid_prefix, 12);
    ++n;
  }
  // The prefix is overwritten for each remote record met, so it means something only when the
  // result is true. With two remotes n is 2, the result is false and the prefix is that of the
  // last one.
  return n == 1;
}

}  // namespace

// Two pipes set the order between the processes. The child finds A, changes its user data, reports
// on ready and then blocks on finish. The parent sends its byte only after it has looked for the
// change, so B stays alive until then and its removal can be observed afterwards.
TEST(SpdpDiscovery, TwoProcessesFindChangeAndLoseEachOther) {
  EXPECT_CHILD_OK(run_in_netns([] {
    int ready[2], finish[2];
    CHILD_CHECK(pipe(ready) == 0 && pipe(finish) == 0);
    // Empties the stdio buffers before the fork, so the child gets no copy of pending output that
    // it could print a second time.
    std::fflush(nullptr);
    const pid_t other = fork();
    CHILD_CHECK(other >= 0);
    if (other == 0) {
      // The second process: one participant that finds the first, then
      // leaves when told to (or when the first process is gone).
      close(ready[0]);
      // If the child kept its own copy of this write end, its read on finish would never see end
      // of file after the parent's death.
      close(finish[1]);
      dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
      KORVODDS_CONFIG->participant_announce_interval = 100000000;
      dds_DomainParticipant *b = create(factory);
      uint8_t seen[12];
      bool found = b != nullptr && eventually([&] { return only_remote(b, seen); });
      // Then it changes its user data, which the first must hear of.
      dds_DomainParticipantQos qos{};
      found = found && dds_DomainParticipant_get_qos(b, &qos) == dds_RETCODE_OK;
      std::memcpy(qos.user_data.value, "remote", 6);
      qos.user_data.size = 6;
      found = found && dds_DomainParticipant_set_qos(b, &qos) == dds_RETCODE_OK;
      dds_DomainParticipantQos_finalize(&qos);
      // Sent on failure too, so the parent's read gets an answer instead of waiting for one.
      const char verdict = found ? 'y' : 'n';
      (void)!write(ready[1], &verdict, 1);
      char go = 0;
      (void)!read(finish[0], &go, 1);
      if (b != nullptr) (void)dds_DomainParticipantFactory_delete_participant(factory, b);
      dds_DomainParticipantFactory_shutdown();
      // Leaves without the exit handlers and buffered output inherited from the test process. The
      // parent checks this status with waitpid.
      _exit(found ? 0 : 1);
    }
    // With the parent's copy closed, a child that dies before writing makes the read below return
    // 0 rather than block.
    close(ready[1]);
    close(finish[0]);
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    KORVODDS_CONFIG->participant_announce_interval = 100000000;
    dds_DomainParticipant *a = create(factory);
    CHILD_CHECK(a != nullptr);
    uint8_t b_prefix[12];
    const bool found = eventually([&] { return only_remote(a, b_prefix); });
    char verdict = 0;
    CHILD_CHECK(read(ready[0], &verdict, 1) == 1);
    // The fork gave each process its own notices, so this looks only at what A's callback recorded
    // here.
    const bool changed = found && eventually([&] { return noticed(a, b_prefix, true, "remote"); });
    const char go = 'g';
    // Comes before the results are checked, so the child is released to delete B even when this
    // side saw nothing.
    CHILD_CHECK(write(finish[1], &go, 1) == 1);
    CHILD_CHECK(found && verdict == 'y' && changed);
    CHILD_CHECK(eventually([&] {
      DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(a, b_prefix);
      if (record != nullptr) EntityRef_release(&record->ref);
      return record == nullptr && noticed(a, b_prefix, false, nullptr);
    }));
    int status = 0;
    CHILD_CHECK(waitpid(other, &status, 0) == other && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, a) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}
