// Endpoint matching: full match decisions per second for a local writer and
// a discovered reader that pass every step (equal type hashes and names,
// every QoS rule, partition patterns, an exclusion list), without and with
// the TypeInformation assignability step. Discovery runs one per endpoint
// pair it learns of.
#include <benchmark/benchmark.h>

#include <initializer_list>

#include <korvodds/cdr.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_qos.h>
#include <korvodds/glog.h>
#include <korvodds/typesupport.h>

#include "builtin_types.h"
#include "config.h"
#include "match.h"
#include "typeobject.h"

namespace {

constexpr const char *kType = "!a{(type=Reading,member=3)i(name=id)d(name=value)'(name=sensor)";

// Each name is duplicated, so the sequence holds heap strings of its own and not the literals
// passed in.
dds_StringSeq *names(std::initializer_list<const char *> list) {
  dds_StringSeq *seq = dds_StringSeq_create(4);
  for (const char *n : list) dds_StringSeq_add(seq, dds_strdup(n));
  return seq;
}

// A writer and reader that match, as the entities would fill their views.
class Pair {
 public:
  // The default member initializers have run before this body, so the partition lists, GUID and
  // exclusion entries exist when the views below take pointers to them.
  explicit Pair(bool with_type_information) : ts_(dds_TypeSupport_create(kType)) {
    dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&writer_qos_);
    dds_DomainParticipantFactory_get_factory_default_datareader_qos(&reader_qos_);
    // The writer offers representation 2 and the reader adds 0 and then 2, so the two agree on a
    // value that is not the reader's first addition.
    dds_DataRepresentationIdSeq_add(writer_qos_.data_representation.value, 2);
    dds_DataRepresentationIdSeq_add(reader_qos_.data_representation.value, 0);
    dds_DataRepresentationIdSeq_add(reader_qos_.data_representation.value, 2);
    if (ts_ != nullptr && with_type_information) {
      const cdr_meta *info_meta = DDS_XTypes_TypeInformationTypeSupport_get_instance()->meta;
      ts_->type_information = cdr_alloc(info_meta);
      if (ts_->type_information != nullptr &&
          !korvo::xtypes::TypeInformation_fill(ts_->meta, ts_->type_information, ts_->typehash)) {
        // Clearing the pointer after the free keeps ts_ from holding a dangling one when the
        // destructor deletes it.
        cdr_free(info_meta, ts_->type_information);
        ts_->type_information = nullptr;
      }
    } else if (ts_ != nullptr) {
      // Without type information the hash is simply the bytes 1 to 16. The reader copies the
      // writer's type view below, so both sides carry the same hash.
      for (int i = 0; i < 16; ++i) ts_->typehash[i] = static_cast<uint8_t>(i + 1);
    }
    writer_.entity_id = 0x00000102;
    // Taken only after the hash and type information are set on ts_, since the view is built from
    // them.
    writer_.type = match_local_type_view(ts_, "Reading");
    writer_.qos = &writer_qos_;
    writer_.presentation = &publisher_;
    writer_.partition = writer_partitions_;
    writer_.exclusion = exclusion_;
    writer_.exclusion_count = 2;
    reader_.entity_id = 0x00000207;
    reader_.guid = reader_guid_;
    reader_.type = writer_.type;  // announced by a peer of this system: same method and hash
    reader_.qos = &reader_qos_;
    reader_.presentation = &subscriber_;
    reader_.partition = reader_partitions_;
  }
  ~Pair() {
    dds_DataWriterQos_finalize(&writer_qos_);
    dds_DataReaderQos_finalize(&reader_qos_);
    dds_StringSeq_delete(writer_partitions_);
    dds_StringSeq_delete(reader_partitions_);
    dds_TypeSupport_delete(ts_);
  }
  // The views point at this object's own QoS, partition and GUID members, and the destructor
  // releases what it holds; a copy would point into the original and release the same things
  // twice.
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;

  bool ready() const {
    return ts_ != nullptr && (writer_.type.type_information != nullptr || ts_->type_information == nullptr);
  }
  bool decide(MatchResult *result) {
    return match_local_writer(&writer_, &reader_, MatchQosStatus{&last_policy_id_, policies_}, result);
  }

 private:
  dds_TypeSupport *ts_;
  dds_DataWriterQos writer_qos_{};
  dds_DataReaderQos reader_qos_{};
  // The writer side offers both flags at topic scope and the reader side asks only for the second,
  // so the request stays within the offer.
  dds_PresentationQosPolicy publisher_{dds_TOPIC_PRESENTATION_QOS, 1, 1};
  dds_PresentationQosPolicy subscriber_{dds_TOPIC_PRESENTATION_QOS, 0, 1};
  dds_StringSeq *writer_partitions_ = names({"plant/line1", "plant/line2"});
  dds_StringSeq *reader_partitions_ = names({"office", "plant/*"});
  // The last four bytes, 0 0 2 7, repeat the reader's entity id 0x00000207.
  uint8_t reader_guid_[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 2, 7};
  // The entries begin with 9 and 8 while the reader's GUID begins with 1, so neither excludes it.
  uint8_t exclusion_[2][16] = {{9}, {8}};
  MatchWriterView writer_{};
  MatchReaderView reader_{};
  QosPolicyCount policies_[MATCH_QOS_POLICY_COUNT]{};
  dds_QosPolicyId_t last_policy_id_ = 0;
};

void run(benchmark::State &state, bool with_type_information) {
  // The partition test traces at debug level; a library runs above it.
  glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN);
  if (with_type_information && !korvo::xtypes::xtypes_init()) {
    state.SkipWithError("xtypes");
    return;
  }
  Pair pair(with_type_information);
  MatchResult result{};
  // One untimed decision comes first, because a rejected pair could leave the matching early and
  // give a misleadingly fast figure.
  if (!pair.ready() || !pair.decide(&result)) {
    state.SkipWithError("the pair does not match");
    return;
  }
  for (auto _ : state) {
    bool matched = pair.decide(&result);
    benchmark::DoNotOptimize(matched);
    benchmark::DoNotOptimize(result);
  }
  // Each iteration makes one decision, so items per second reads as decisions per second.
  state.SetItemsProcessed(state.iterations());
  glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_VERBOSE);
}

void BM_MatchDecision(benchmark::State &state) {
  run(state, false);
}
BENCHMARK(BM_MatchDecision);

void BM_MatchDecisionTypeInformation(benchmark::State &state) {
  run(state, true);
}
BENCHMARK(BM_MatchDecisionTypeInformation);

}  // namespace

BENCHMARK_MAIN();
