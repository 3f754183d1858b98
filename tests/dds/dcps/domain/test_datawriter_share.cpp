// A writer's data-sharing segment, made from a creation property with shared
// memory switched on by the configuration file: its name, size, header and
// owner-only mode, and the loans of its slots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "datawriter.h"
#include "dds/core/config/config_test_support.h"
#include "participant.h"
#include "str_cat.h"

namespace {

using korvo::test::cat;

// Each test here creates a writer with a data-sharing description and then looks straight into the
// segment behind it, checking slot heads and payloads as raw memory. SetUp builds the chain from
// factory to publisher, the tests add writers to it through shared_writer, and TearDown takes the
// chain apart from the inside out. Slot numbers link the two views: slot_of turns a loaned pointer
// into its slot, and the tests compare that with the order in which slots should be picked. The
// whole suite depends on the configuration that main puts in the environment before the first test
// runs.
class DataWriterShare : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    ASSERT_NE(KORVODDS_CONFIG, nullptr);
    // Stops early if the library runs on other settings, since the segment checks would then fail
    // for reasons unrelated to the writer. The 8 must match shmem_size in main.
    ASSERT_EQ(KORVODDS_CONFIG->data.shmem_size, 8u) << "the test's configuration file is in force";
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 46, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "ShareT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the participant may still
    // be null here.
    if (participant != nullptr) {
      // Children go before parents: the writers release the publisher and the topic, and the
      // participant can only be deleted once it is empty.
      EXPECT_EQ(dds_Publisher_delete_contained_entities(publisher), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_publisher(participant, publisher), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    }
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  dds_DataWriter *shared_writer(uint32_t entity_id, dds_DataWriterDataSharingQos *sharing) {
    // Property values are typed as strings, but these two are not text: the first carries the
    // entity id itself as a pointer value, the second the address of the caller's description. The
    // result is null when the writer is refused.
    const dds_StringProperty props[] = {
        {const_cast<char *>("dcps.datawriter.entityid"), reinterpret_cast<char *>(uintptr_t{entity_id})},
        {const_cast<char *>("dcps.datawriter.data_sharing_qos"), reinterpret_cast<char *>(sharing)},
        {nullptr, nullptr}};
    return dds_Publisher_create_datawriter_w_props(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0, props);
  }

  // The slot a loaned payload lies in.
  static uint32_t slot_of(dds_DataWriter *writer, void *sample) {
    const auto offset = static_cast<uint64_t>(static_cast<uint8_t *>(sample) - writer->share.base);
    // A payload starts after the segment header, the slots before it and its own slot head. With
    // 112-byte slots, slot 2 leaves 224 once both heads are subtracted, and 224 / 112 = 2. The
    // division rounds down, so a pointer further into a payload gives the same slot.
    return static_cast<uint32_t>((offset - DATAWRITER_SHARE_HEADER - DATAWRITER_SHARE_SLOT_HEAD) /
                                 writer->share.slot_size);
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
};

TEST_F(DataWriterShare, SegmentIsNamedSizedAndOwnerOnly) {
  dds_DataWriterDataSharingQos sharing{dds_DATA_SHARING_EXPLICIT, 4, 64};
  dds_DataWriter *writer = shared_writer(0x0102, &sharing);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(dds_DataWriter_is_data_sharing_enabled(writer));
  // The suffix is the entity id byte by byte from the lowest, in hex: 0x0102 becomes 02 01 00 00.
  EXPECT_EQ(std::string(writer->share.shm.name), cat(participant->rtps.io.params.shm_name, "_02010000"));
  // Four samples of 64 bytes give five slots, each with 48 bytes in front of its payload, plus 8
  // bytes for the segment header: 112 * 5 + 8 = 568.
  EXPECT_EQ(writer->share.shm.size, (64u + 48u) * 5u + 8u);
  uint32_t header[2];
  std::memcpy(header, writer->share.base, sizeof header);
  EXPECT_EQ(header[0], 64u + 48u);
  EXPECT_EQ(header[1], 5u);

  struct stat st {};
  // No separator is added, so the segment name has to bring its own leading slash.
  const std::string path = cat(writer->share.shm.huge_page ? "/dev/hugepages" : "/dev/shm", writer->share.shm.name);
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DataWriterShare, LoansGoRoundAndNeverHandOutASlotInUse) {
  dds_DataWriterDataSharingQos sharing{dds_DATA_SHARING_EXPLICIT, 4, 64};
  dds_DataWriter *writer = shared_writer(0x0202, &sharing);
  ASSERT_NE(writer, nullptr);
  std::vector<void *> samples;
  std::vector<uint32_t> slots;
  for (int i = 0; i < 4; ++i) {
    void *sample = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(dds_DataWriter_get_loan(writer, &sample, &size), dds_RETCODE_OK);
    EXPECT_EQ(size, 64u);
    samples.push_back(sample);
    slots.push_back(slot_of(writer, sample));
  }
  // The search starts past slot 1, runs to the last slot and wraps to 1. Slot 0 is never lent,
  // which is why four loans use up a segment of five slots.
  EXPECT_EQ(slots, (std::vector<uint32_t>{2, 3, 4, 1}));

  // Every slot is on loan: none is handed out twice.
  void *sample = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(dds_DataWriter_get_loan(writer, &sample, &size), dds_RETCODE_OUT_OF_RESOURCES);

  // A returned slot comes back; one a peer still reads is passed over.
  EXPECT_EQ(dds_DataWriter_return_loaned_sample(writer, samples[0]), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataWriter_return_loaned_sample(writer, samples[0]), dds_RETCODE_BAD_PARAMETER) << "already back";
  ASSERT_EQ(dds_DataWriter_get_loan(writer, &sample, &size), dds_RETCODE_OK);
  EXPECT_EQ(slot_of(writer, sample), 2u);

  EXPECT_EQ(dds_DataWriter_return_loaned_sample(writer, samples[1]), dds_RETCODE_OK);  // slot 3
  EXPECT_EQ(dds_DataWriter_return_loaned_sample(writer, samples[2]), dds_RETCODE_OK);  // slot 4
  // The slot's head lies directly before its payload, so stepping back by the head size reaches
  // the reference count.
  auto *head = reinterpret_cast<DataStreamRef *>(static_cast<uint8_t *>(samples[1]) - DATAWRITER_SHARE_SLOT_HEAD);
  std::atomic_ref<int32_t>(head->count).fetch_add(1);  // a reader maps slot 3
  ASSERT_EQ(dds_DataWriter_get_loan(writer, &sample, &size), dds_RETCODE_OK);
  // Slots 3 and 4 are both back, and 3 would be next in turn, but its raised count makes the
  // search move on to 4.
  EXPECT_EQ(slot_of(writer, sample), 4u);
  std::atomic_ref<int32_t>(head->count).fetch_sub(1);

  // Pointers that are no slot payload of this writer.
  int local = 0;
  EXPECT_EQ(dds_DataWriter_return_loaned_sample(writer, &local), dds_RETCODE_BAD_PARAMETER);
  // Slot 1 is still on loan, so only the odd byte can cause the refusal: a pointer must be the
  // exact start of a payload.
  EXPECT_EQ(dds_DataWriter_return_loaned_sample(writer, static_cast<uint8_t *>(samples[3]) + 1),
            dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DataWriter_get_loan(writer, &sample, nullptr), dds_RETCODE_OUT_OF_RESOURCES);
}

// Raw bytes go into a slot (copied, or where they lie when the buffer is a
// loan), which the record holds from then on; bytes beyond a slot are
// refused and take none.
TEST_F(DataWriterShare, RawWritesFillSlotsAndRefuseBytesBeyondASlot) {
  dds_DataWriterDataSharingQos sharing{dds_DATA_SHARING_EXPLICIT, 4, 4096};
  dds_DataWriter *writer = shared_writer(0x0602, &sharing);
  ASSERT_NE(writer, nullptr);
  // The reverse of slot_of, except that it stops at the slot's head instead of its payload.
  auto head_of = [&](uint32_t slot) {
    return reinterpret_cast<DataStreamRef *>(writer->share.base + DATAWRITER_SHARE_HEADER +
                                             uint64_t(slot) * writer->share.slot_size);
  };
  auto counts = [&] {
    std::vector<int32_t> c;
    for (uint32_t slot = 1; slot <= 4; ++slot) c.push_back(std::atomic_ref<int32_t>(head_of(slot)->count).load());
    return c;
  };
  std::vector<uint8_t> bytes(64);
  // The 64 values all differ, so a shifted or partial copy would show. Byte 1 would be 3, which as
  // an encapsulation header means a parameter list, hence the overwrite that follows.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 3);
  bytes[1] = 0x01;  // a little-endian XCDR1 header
  ASSERT_EQ(dds_DataWriter_raw_write(writer, bytes.data(), uint32_t(bytes.size())), dds_RETCODE_OK);
  // A copying write draws from the same round as the loans, so the first one lands in slot 2.
  EXPECT_EQ(head_of(2)->sequence_number, 1);
  EXPECT_EQ(std::memcmp(head_of(2) + 1, bytes.data(), bytes.size()), 0);

  void *loan = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(dds_DataWriter_get_loan(writer, &loan, &size), dds_RETCODE_OK);
  ASSERT_EQ(slot_of(writer, loan), 3u);
  std::memcpy(loan, bytes.data(), bytes.size());
  // Passing the loaned pointer itself must reuse slot 3; a copy would have put sequence number 2
  // in another slot.
  ASSERT_EQ(dds_DataWriter_raw_write(writer, loan, uint32_t(bytes.size())), dds_RETCODE_OK);
  EXPECT_EQ(head_of(3)->sequence_number, 2) << "written where it lies";
  const std::vector<int32_t> held = counts();
  EXPECT_EQ(held[0], 1);
  EXPECT_EQ(held[3], 1);

  std::vector<uint8_t> big(5000, 0);
  EXPECT_EQ(dds_DataWriter_raw_write(writer, big.data(), uint32_t(big.size())), dds_RETCODE_ERROR);
  // The 5000 bytes exceed the 4096 of a slot, and the refusal must come without leaving a count
  // raised.
  EXPECT_EQ(counts(), held) << "a refused write takes no slot";
}

TEST_F(DataWriterShare, DescriptionsWithoutSizesOrWithHugeOnesMapNothing) {
  // A sample count of zero is no error: the writer is created and simply works without a segment.
  dds_DataWriterDataSharingQos empty{dds_DATA_SHARING_EXPLICIT, 0, 64};
  dds_DataWriter *writer = shared_writer(0x0302, &empty);
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(dds_DataWriter_is_data_sharing_enabled(writer));
  // The sizes are usable here, so the kind alone keeps sharing off.
  dds_DataWriterDataSharingQos disabled{dds_DATA_SHARING_DISABLE, 4, 64};
  writer = shared_writer(0x0402, &disabled);
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(dds_DataWriter_is_data_sharing_enabled(writer));
  // Sizes whose segment could not be addressed refuse the writer.
  dds_DataWriterDataSharingQos huge{dds_DATA_SHARING_EXPLICIT, 0xffffffffu, 0xffffff00u};
  // One slot more than 0xffffffff wraps to 0 in 32 bits, and the true size is just under 2^64
  // bytes. Unlike the two cases above, this yields no writer at all.
  EXPECT_EQ(shared_writer(0x0502, &huge), nullptr);
}

}  // namespace

// The configuration file must be in place before the library starts.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvo::test::TempDir dir;
  const std::string path = dir.write("korvodds.yaml", R"(
LOGGING: {type: stdout, level: error}
WIRE:
  interface: 127.0.0.1
  rtps: {sndbuf: 1048576, rcvbuf: 1048576}
  enable_loopback: false
DATA:
  shmem_size: 8
  buffer_capacity: 512
PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}
TOPIC_QOS_DEFAULT: {durability: {kind: VOLATILE_DURABILITY_QOS}}
)");
  // The guard, the path and the directory are locals of main, so they last until every test has
  // run.
  korvo::test::EnvGuard env("KORVODDS_CONFIG", path.c_str());
  return RUN_ALL_TESTS();
}
