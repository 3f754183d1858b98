// Bounded, seeded mutation test of every decoder of received bytes: the
// message parser and the parameter-list lookups and value decoders. Inputs
// and destinations sit in exactly sized heap blocks, so under the sanitizers
// any overread or overwrite fails the run.

#include <gtest/gtest.h>

#include <random>

#include "test_rtps_exercise.h"
#include "test_rtps_support.h"

namespace {

using namespace korvo::test;

// Keeps the fallback logger quiet while thousands of broken inputs are read.
class QuietLog {
 public:
  // The old level is read here, before the constructor body raises it. Without a global logger 0
  // is stored, and the destructor then has nothing to restore.
  QuietLog() : saved_(GLOG_GLOBAL_INSTANCE != nullptr ? glog_get_level(GLOG_GLOBAL_INSTANCE) : 0) {
    if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);
  }
  ~QuietLog() {
    // Restores the level on every way out of the test, so later tests in the same binary log as
    // before.
    if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, saved_);
  }

 private:
  int32_t saved_;
};

// Seeds: a datagram of every kind the writer emits, a DATA with a long inline
// QoS list, and parameter lists of every value shape.
std::vector<Bytes> seed_datagrams() {
  std::vector<Bytes> seeds = {heartbeat_acknack_datagram(300), info_ts_data_datagram(64)};
  MessagePtr m = new_message();
  IOMessage_write_RTPSHeader(m.get(), kSender);
  IOMessage_write_InfoDestinationMessage(m.get(), kReceiver);
  RecordPtr gap = make_record(RTPS_KIND_GAP);
  // 40 bits take two bitmap words, so the seed reaches the decoding of more than one word.
  gap->gap.num_bits = 40;
  IOMessage_write_GapMessage(m.get(), gap.get());
  RecordPtr nack = make_record(RTPS_KIND_NACK_FRAG);
  nack->nack_frag.num_bits = 3;
  IOMessage_write_NackFragMessage(m.get(), nack.get());
  RecordPtr hbf = make_record(RTPS_KIND_HEARTBEAT_FRAG);
  IOMessage_write_HeartbeatFragMessage(m.get(), hbf.get());
  Bytes qos;
  for (rtps_Parameter *p : {rtps_KeyHash_alloc(kSender, kWriter), rtps_StatusInfo_alloc(1),
                            rtps_String_alloc(PID_TOPIC_NAME, "topic"), rtps_Sentinel_alloc()}) {
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    // A parameter is a 4-byte header followed by `length` bytes of value, so 4 + length copies it
    // whole. The list owns its copy, and the parameter can be freed right after.
    qos.insert(qos.end(), b, b + 4 + p->length);
    std::free(p);
  }
  // The payload starts with 00 03, the same header byte exercise_payload sets for a little-endian
  // parameter list, so the payload lookups have a list to walk as well as the inline QoS.
  RecordPtr data = make_sample(RTPS_KIND_DATA, 3, qos, {0x00, 0x03, 0x00, 0x00, 0x05, 0x00, 0x04, 0x00, 0x02, 0x00,
                                                        0x00, 0x00, 'a',  0,    0,    0,    0x01, 0,    0,    0});
  IOMessage_write_DataMessage(m.get(), data.get());
  RecordPtr frag = make_sample(RTPS_KIND_DATA_FRAG, 4, qos, {0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4});
  frag->sample.fragment_starting_num = 1;
  frag->sample.fragments_in_submessage = 1;
  // The fragment carries 8 bytes of a 20-byte sample, so it is the first of three: 8, 8 and 4.
  frag->sample.fragment_size = 8;
  frag->sample.sample_size = 20;
  IOMessage_write_DataFragMessage(m.get(), frag.get());
  // Five submessages share this one datagram, so a single damaged length can shift where the
  // parser looks for the ones behind it.
  seeds.push_back(flatten(m.get()));
  return seeds;
}

Bytes seed_list() {
  dds_PartitionQosPolicy partition{dds_StringSeq_create(2)};
  dds_StringSeq_add(partition.name, dds_strdup("p1"));
  dds_StringSeq_add(partition.name, dds_strdup("p2"));
  dds_TagSeq *tags = dds_TagSeq_create(1);
  auto *tag = static_cast<dds_Tag *>(std::malloc(sizeof(dds_Tag)));
  *tag = {dds_strdup("n"), dds_strdup("v")};
  dds_TagSeq_add(tags, tag);
  dds_PropertyQosPolicy props{dds_PropertySeq_create(1), dds_BinaryPropertySeq_create(1)};
  auto *prop = static_cast<dds_Property_t *>(std::malloc(sizeof(dds_Property_t)));
  *prop = {dds_strdup("k"), dds_strdup("v"), 1};
  dds_PropertySeq_add(props.value, prop);
  dds_DataRepresentationIdSeq *reps = dds_DataRepresentationIdSeq_create(2);
  dds_DataRepresentationIdSeq_add(reps, 2);
  const dds_ReliabilityQosPolicy reliability{2, {1, 0}};
  const dds_DurabilityServiceQosPolicy service{{1, 0}, 0, 1, 2, 3, 4};
  const rtps_Locator locator{1, 7400, {}};
  const uint8_t hash[16] = {1};
  const dds_UserDataQosPolicy user{{1, 2, 3}, 3};
  rtps_Parameter *params[] = {
      rtps_Reliability_alloc(&reliability),
      rtps_DurabilityService_alloc(&service),
      rtps_Partition_alloc(&partition),
      rtps_DataTagList_alloc(tags),
      rtps_PropertyList_alloc(&props),
      rtps_DataRepresentation_alloc(reps),
      rtps_Locator_alloc(PID_UNICAST_LOCATOR, &locator),
      rtps_GUID_alloc(PID_PARTICIPANT_GUID, kSender, 0x1c1),
      rtps_String_alloc(PID_TYPE_DESCRIPTION, "struct S { long x; };"),
      rtps_MD5_alloc(PID_TYPE_HASH, hash),
      rtps_UserData_alloc(&user),
      rtps_ProductVersion_alloc(0x0302),
      rtps_PmdParameter_alloc(Bytes{0x01, 0x10, 0x04, 0x00, 1, 2, 3, 4}.data()),
  };
  const uint32_t count = sizeof params / sizeof params[0];
  // The buffer is sized from the same array, count and flag that rtps_serialize_PL gets below.
  // Change them together, or the list no longer fits its buffer.
  Bytes list(rtps_Parameter_get_length(params, count, true));
  rtps_serialize_PL(list.data(), list.size(), params, count, true);
  dds_StringSeq_delete(partition.name);
  dds_TagSeq_delete(tags);
  dds_PropertySeq_delete(props.value);
  dds_BinaryPropertySeq_delete(props.binary_value);
  dds_DataRepresentationIdSeq_delete(reps);
  return list;
}

// One random edit: flip a bit, set an interesting byte, grow a 16-bit length
// field, cut the tail, or duplicate a slice.
void mutate(Bytes &b, std::mt19937 &rng) {
  // A cut at offset 0 can leave nothing, and the modulo below would then divide by zero. One
  // random byte gives the next edit something to work on.
  if (b.empty()) {
    b.push_back(uint8_t(rng()));
    return;
  }
  const size_t at = rng() % b.size();
  static constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x7f, 0x80, 0xfe, 0xff};
  switch (rng() % 6) {
    case 0:
      b[at] ^= uint8_t(1u << (rng() % 8));
      break;
    case 1:
      b[at] = kInteresting[rng() % sizeof kInteresting];
      break;
    case 2:
      // The last byte has no partner and is left alone. Elsewhere the pair becomes a little-endian
      // number up to 3 * 256 + 255 = 1023, large enough to overrun the input but still plausible
      // as a length.
      if (at + 1 < b.size()) {
        b[at] = uint8_t(rng());
        b[at + 1] = uint8_t(rng() % 4);
      }
      break;
    case 3:
      // `at` is below the size, so at least one byte goes, and all of them when it is 0.
      b.resize(at);
      break;
    case 4: {
      const size_t n = std::min<size_t>(rng() % 32 + 1, b.size() - at);
      // The slice is copied out first, because a vector may not insert a range of its own elements
      // into itself.
      Bytes slice(b.begin() + long(at), b.begin() + long(at + n));
      b.insert(b.begin() + long(rng() % b.size()), slice.begin(), slice.end());
      break;
    }
    default:
      b[at] = uint8_t(rng());
      break;
  }
}

TEST(RtpsFuzz, ParserSurvivesMutatedDatagrams) {
  QuietLog quiet;
  // The fixed seed makes each run produce the same inputs, so a failure can be repeated.
  std::mt19937 rng(20261212);
  const std::vector<Bytes> seeds = seed_datagrams();
  size_t hits = 0;
  for (const Bytes &s : seeds) hits += exercise_datagram(s.data(), s.size());
  EXPECT_GT(hits, 10u);  // the seeds themselves decode
  for (int i = 0; i < 40000; ++i) {
    Bytes b = seeds[size_t(i) % seeds.size()];
    for (unsigned edits = rng() % 4 + 1; edits > 0; --edits) mutate(b, rng);
    // The result is ignored, since a broken datagram may rightly yield nothing. The run passes if
    // no read or write goes astray.
    exercise_datagram(b.data(), b.size());
  }
}

TEST(RtpsFuzz, ParameterDecodersSurviveMutatedLists) {
  QuietLog quiet;
  std::mt19937 rng(1212);
  const Bytes seed = seed_list();
  // The list holds 13 parameters, and one can be found by both lookups and under several sub ids.
  // Without this check a seed that no longer decodes would leave the loops testing little but
  // rejection.
  EXPECT_GT(exercise_payload(seed.data(), seed.size(), true), 13u);
  for (int i = 0; i < 8000; ++i) {
    Bytes b = seed;
    for (unsigned edits = rng() % 6 + 1; edits > 0; --edits) mutate(b, rng);
    // Odd rounds read the little-endian list as big-endian, which turns a length of 4 into 1024.
    exercise_payload(b.data(), b.size(), (i & 1) == 0);
  }
  // Random lists of table PIDs with random lengths and values.
  for (int i = 0; i < 8000; ++i) {
    Bytes b;
    // Zero to five parameters, with no sentinel added, so the end of the input may be all that
    // stops a lookup.
    for (unsigned n = rng() % 6; n > 0; --n) {
      const uint16_t pid = kPids[rng() % std::size(kPids)].pid;
      const uint16_t length = uint16_t(rng() % 48);
      b.insert(b.end(), {uint8_t(pid), uint8_t(pid >> 8), uint8_t(length), uint8_t(length >> 8)});
      // About two thirds of the bytes stay below 8, so counts and lengths inside a value are often
      // small enough for decoding to get past them.
      for (uint16_t k = 0; k < length; ++k) b.push_back(uint8_t(rng() % 3 == 0 ? rng() : rng() % 8));
    }
    exercise_payload(b.data(), b.size(), true);
  }
}

}  // namespace
