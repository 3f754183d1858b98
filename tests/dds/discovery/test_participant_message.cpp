// The participant message: its 28 bytes, its hand-over to the writer, and
// the lease it refreshes on the receiving side.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "config.h"
#include "data.h"
#include "participant.h"
#include "participant_message.h"
#include "participant_proxy.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "ref.h"
#include "rtps_time.h"

using namespace korvo::test;

namespace {

using Bytes = std::vector<uint8_t>;

// A message from `sender` as the receive path hands it over.
Data *message_from(const uint8_t sender[12], uint64_t source_time, uint64_t reception_time, const Bytes &payload) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  std::memcpy(d->source_prefix, sender, 12);
  d->writer_id = PARTICIPANT_MESSAGE_WRITER_ENTITY_ID;
  d->reader_id = PARTICIPANT_MESSAGE_READER_ENTITY_ID;
  d->source_timestamp = source_time;
  d->timestamp = reception_time;
  if (!payload.empty()) std::memcpy(Data_alloc_serialized(d, payload.size()), payload.data(), payload.size());
  return d;
}

bool eventually_known(dds_DomainParticipant *p, const uint8_t prefix[12]) {
  for (int i = 0; i < 400; ++i) {
    DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(p, prefix);
    if (record != nullptr) {
      EntityRef_release(&record->ref);
      return true;
    }
    usleep(25000);
  }
  return false;
}

}  // namespace

TEST(ParticipantMessage, TwentyEightBytes) {
  const uint8_t prefix[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    uint32_t kind;
    Bytes bytes;
  } cases[] = {
      {PARTICIPANT_MESSAGE_KIND_AUTOMATIC,
       {0x00, 0x01, 0x00, 0x00,                                        // CDR_LE, options 0
        1,    2,    3,    4,    5,    6,    7,    8,   9, 10, 11, 12,  // sender's GUID prefix
        0x00, 0x00, 0x00, 0x01,                                        // automatic liveliness update
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},              // one data octet 0, 3 padding
      {PARTICIPANT_MESSAGE_KIND_MANUAL,
       {0x00, 0x01, 0x00, 0x00, 1,    2,    3,    4,    5,    6,    7,    8,    9,    10,
        11,   12,   0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case &c : cases) {
    Bytes out(PARTICIPANT_MESSAGE_SIZE, 0xee);
    participant_message_encode(out.data(), prefix, c.kind);
    EXPECT_EQ(out, c.bytes) << "kind " << c.kind;
  }
}

TEST(ParticipantMessage, RefreshesTheSendersLease) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    // Each participant announces itself once, at its start, and no more
    // (the setting is made before any participant's thread reads it): A
    // learns of B from B's first announcement, and only the messages below
    // write the source time of B's record, which the lease refresh writes
    // together with the reception time. (The reception time alone also moves
    // with every heartbeat of B's built-in writers.)
    KORVODDS_CONFIG->participant_announce_interval = 3600ull * 1000000000ull;
    dds_DomainParticipant *a = create_on_loopback(factory, 0);
    dds_DomainParticipant *b = create_on_loopback(factory, 0);
    CHILD_CHECK(a != nullptr && b != nullptr);
    CHILD_CHECK(eventually_known(a, b->rtps.guid_prefix));
    usleep(300000);  // what is still in flight (the unicast answers) passes first

    // B's writer takes a message of either kind.
    RtpsWriter *writer = DomainParticipant_builtin_writer(b, BUILTIN_SLOT_PARTICIPANT_MESSAGE_WRITER);
    CHILD_CHECK(writer != nullptr);
    CHILD_CHECK(BuiltinParticipantMessageWriter_write_liveliness(writer, nullptr, PARTICIPANT_MESSAGE_KIND_MANUAL) ==
                0);

    RtpsReader *reader = DomainParticipant_builtin_reader(a, BUILTIN_SLOT_PARTICIPANT_MESSAGE_READER);
    CHILD_CHECK(reader != nullptr);
    DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(a, b->rtps.guid_prefix);
    CHILD_CHECK(record != nullptr);
    Bytes payload(PARTICIPANT_MESSAGE_SIZE);
    participant_message_encode(payload.data(), b->rtps.guid_prefix, PARTICIPANT_MESSAGE_KIND_AUTOMATIC);
    // Times far ahead of any announcement's, so that only the message can
    // have written them.
    const uint64_t later = rtps_time() + 3600ull * 1000000000ull;
    struct Case {
      const char *name;
      Bytes payload;
      bool refreshes;
    } cases[] = {
        {"a message", payload, true},
        {"a message without payload", {}, true},
        {"another encapsulation", Bytes{0x00, 0x03, 0x00, 0x00}, false},
    };
    uint64_t t = later;
    const auto deliver = [&](const Case &c) {
      t += 1000;
      (void)BuiltinParticipantMessageReader_on_data_available(reader,
                                                              message_from(b->rtps.guid_prefix, t + 1, t, c.payload));
      pthread_rwlock_rdlock(&record->lease_lock);
      const uint64_t source = record->last_source_time;
      pthread_rwlock_unlock(&record->lease_lock);
      return source == t + 1;
    };
    for (const Case &c : cases) {
      if (c.refreshes) {
        // b's own traffic runs beside the test and may write the record
        // between the delivery and the read: a few tries.
        bool refreshed = false;
        for (int attempt = 0; attempt < 5 && !refreshed; ++attempt) refreshed = deliver(c);
        CHILD_CHECK(refreshed);
      } else {
        CHILD_CHECK(!deliver(c));
      }
    }
    // From a participant nobody knows: dropped.
    const uint8_t stranger[12] = {0x42};
    (void)BuiltinParticipantMessageReader_on_data_available(reader, message_from(stranger, 1, 1, payload));
    EntityRef_release(&record->ref);

    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, b) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, a) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}
