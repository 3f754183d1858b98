// The secure SPDP reader on an enabled participant: it refreshes the lease
// of a participant plain SPDP created, ends it on a disposal (told by its
// status info), and never creates a record.
#include <gtest/gtest.h>

#include <cstring>

#include "auth_endpoints.h"
#include "data.h"
#include "discovery_test_support.h"
#include "participant.h"
#include "participant_proxy.h"
#include "remote_participant.h"
#include "rtps_param_values.h"
#include "sedp_internal.h"

namespace {

using korvo::sedp::ParameterArray;
using korvo::test::vanished_notices;

// The vanished-participant notices count for the whole participant: it sits
// quietly in a domain of its own, where no other program's participant can
// leave and add one.
class SecureSpdp : public korvo::test::DiscoveryTest {
 protected:
  SecureSpdp() {
    domain_id = 96;
    quiet = true;
  }
  // A secure SPDP sample from `from`: with a payload, or with inline QoS
  // carrying the key hash and (when not 0) status info.
  Data *sample(const uint8_t from[12], bool payload, bool inline_qos, uint32_t status, uint64_t source_time) {
    Data *d = Data_alloc();
    d->kind = RTPS_KIND_DATA;
    std::memcpy(d->source_prefix, from, 12);
    d->writer_id = 0xff0101c2;
    d->reader_id = 0xff0101c7;
    d->flags |= RTPS_FLAG_E;
    d->source_timestamp = source_time;
    d->timestamp = source_time + 5;
    if (payload) {
      auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized(d, 8));
      std::memset(bytes, 0, 8);
      bytes[1] = 0x03;  // PL_CDR_LE
    }
    if (inline_qos) {
      uint8_t key[16];
      std::memcpy(key, from, 12);
      const uint8_t tail[4] = {0x00, 0x00, 0x01, 0xc1};
      std::memcpy(key + 12, tail, 4);
      ParameterArray qos;
      EXPECT_TRUE(qos.add(rtps_KeyHash_alloc_from_key(key)));
      if (status != 0) {
        EXPECT_TRUE(qos.add(rtps_StatusInfo_alloc(status)));
      }
      EXPECT_TRUE(korvo::sedp::set_inline_qos(d, qos));
    }
    return d;
  }
  int receive(Data *d) {
    return BuiltinParticipantSecureReader_on_data_available(
        DomainParticipant_builtin_reader(participant, BUILTIN_SLOT_PARTICIPANT_READER), d);
  }
};

TEST_F(SecureSpdp, RefreshesTheLeaseOfAKnownParticipantOnly) {
  const DomainParticipantProxyAnnouncement a = announcement(40);
  DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
  ASSERT_NE(record, nullptr);
  const uint32_t endpoints = record->builtin_endpoint_set;
  // With a payload, and with inline QoS but no payload and no disposal bits:
  // both refresh, and change nothing else.
  EXPECT_EQ(receive(sample(prefix, true, false, 0, 111000)), 0);
  EXPECT_EQ(record->last_source_time, 111000u);
  EXPECT_EQ(record->last_reception_time.load(), 111005u);
  EXPECT_EQ(receive(sample(prefix, false, true, 0, 222000)), 0);
  EXPECT_EQ(record->last_source_time, 222000u);
  EXPECT_EQ(record->builtin_endpoint_set, endpoints);
  EXPECT_TRUE(known(prefix));
  drain_callbacks();
  EXPECT_EQ(vanished_notices.load(), 0);

  // From a participant no plain SPDP announced: nothing is created.
  const uint8_t stranger[12] = {0x0c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x41};
  EXPECT_EQ(receive(sample(stranger, true, false, 0, 1)), 0);
  EXPECT_FALSE(known(stranger));
  EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
}

TEST_F(SecureSpdp, DisposalByStatusInfoEndsTheRecord) {
  for (uint32_t status : {1u, 2u, 3u}) {
    SCOPED_TRACE(status);
    const DomainParticipantProxyAnnouncement a = announcement(uint8_t(50 + status));
    ASSERT_NE(DomainParticipantProxy_create(participant, &a), nullptr);
    vanished_notices = 0;
    EXPECT_EQ(receive(sample(prefix, false, true, status, 7)), 0);
    EXPECT_FALSE(known(prefix));
    drain_callbacks();
    EXPECT_EQ(vanished_notices.load(), 1);
  }
}

}  // namespace
