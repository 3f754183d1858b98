// The pieces every exchange test uses: a participant on 127.0.0.1 with one
// keyed topic and its writer or reader, the keyed sample that numbers
// itself per instance, and the check that what a reader took arrived
// complete, in order per instance and once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "str_cat.h"

namespace korvo::test {

// One sample of the flow: its instance, its number within the instance and
// a check word derived from both, so that a sample mixed from two others
// shows.
struct FlowSample {
  int32_t id;
  int32_t seq;
  int32_t check;
};
inline constexpr const char *kFlowMeta = "!a{(type=Flow,member=3)i(name=id,key)i(name=seq)i(name=check)";
inline constexpr const char *kFlowType = "Flow";

inline FlowSample flow_sample(int32_t id, int32_t seq) {
  return {id, seq, id * 7919 ^ seq};
}

// RELIABLE, KEEP_ALL, VOLATILE on both sides; the writer blocks at most
// `blocking` seconds when its history is full.
inline dds_DataWriterQos flow_writer_qos(int32_t blocking = 30) {
  dds_DataWriterQos qos{};
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.reliability.max_blocking_time = {blocking, 0};
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  qos.durability.kind = dds_VOLATILE_DURABILITY_QOS;
  return qos;
}
inline dds_DataReaderQos flow_reader_qos() {
  dds_DataReaderQos qos{};
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  qos.durability.kind = dds_VOLATILE_DURABILITY_QOS;
  return qos;
}

// A QoS record finalized at the end of its scope.
template <typename Qos, dds_ReturnCode_t (*Finalize)(Qos *)>
struct QosHolder {
  Qos qos;
  ~QosHolder() { Finalize(&qos); }
};
using WriterQos = QosHolder<dds_DataWriterQos, dds_DataWriterQos_finalize>;
using ReaderQos = QosHolder<dds_DataReaderQos, dds_DataReaderQos_finalize>;

// A participant on 127.0.0.1 with the flow topic (or a type and topic of
// the caller's), a publisher and a subscriber. Endpoints are deleted by
// delete_endpoints (before the links that name them go), the rest by the
// destructor.
class FlowParticipant {
 public:
  // With `participant_id` not negative, the participant takes that id (and
  // so its ports) instead of the first free one.
  explicit FlowParticipant(dds_DomainId_t domain, const char *meta = kFlowMeta, const char *type_name = kFlowType,
                           const char *topic_name = "Flow", int participant_id = -1) {
    factory_ = dds_DomainParticipantFactory_get_instance();
    if (factory_ == nullptr) return;
    dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}, {nullptr, nullptr}};
    if (participant_id >= 0)
      props[1] = {"dcps.participant.participantId", reinterpret_cast<const char *>(uintptr_t(participant_id))};
    participant_ = dds_DomainParticipantFactory_create_participant_w_props(
        factory_, domain, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    if (participant_ == nullptr) return;
    type_ = dds_TypeSupport_create(meta);
    if (type_ == nullptr || dds_TypeSupport_register_type(type_, participant_, type_name) != dds_RETCODE_OK) return;
    type_name_ = type_name;
    topic_ =
        dds_DomainParticipant_create_topic(participant_, topic_name, type_name, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    publisher_ = dds_DomainParticipant_create_publisher(participant_, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    subscriber_ = dds_DomainParticipant_create_subscriber(participant_, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  }
  ~FlowParticipant() {
    delete_endpoints();
    if (participant_ != nullptr) {
      if (publisher_ != nullptr) dds_DomainParticipant_delete_publisher(participant_, publisher_);
      if (subscriber_ != nullptr) dds_DomainParticipant_delete_subscriber(participant_, subscriber_);
      if (second_ != nullptr) dds_DomainParticipant_delete_topic(participant_, second_);
      if (topic_ != nullptr) dds_DomainParticipant_delete_topic(participant_, topic_);
      dds_DomainParticipantFactory_delete_participant(factory_, participant_);
    }
    dds_TypeSupport_delete(type_);
  }
  FlowParticipant(const FlowParticipant &) = delete;
  FlowParticipant &operator=(const FlowParticipant &) = delete;

  bool ok() const { return topic_ != nullptr && publisher_ != nullptr && subscriber_ != nullptr; }
  dds_DomainParticipant *participant() const { return participant_; }
  dds_Topic *topic() const { return topic_; }
  dds_TypeSupport *type() const { return type_; }

  // A second topic of the same type (deleted with the participant).
  dds_Topic *second_topic(const char *name) {
    if (second_ == nullptr)
      second_ = dds_DomainParticipant_create_topic(participant_, name, type_name_.c_str(), &dds_TOPIC_QOS_DEFAULT,
                                                   nullptr, 0);
    return second_;
  }
  // A writer of `topic` (null: the first topic).
  dds_DataWriter *writer(const dds_DataWriterQos &qos, dds_Topic *topic = nullptr) {
    writer_ = dds_Publisher_create_datawriter(publisher_, topic != nullptr ? topic : topic_, &qos, nullptr, 0);
    return writer_;
  }
  // A reader of `topic` (null: the flow topic), with a listener when given.
  dds_DataReader *reader(const dds_DataReaderQos &qos, dds_TopicDescription *topic = nullptr,
                         const dds_DataReaderListener *listener = nullptr, dds_StatusMask mask = 0) {
    reader_ = dds_Subscriber_create_datareader(
        subscriber_, topic != nullptr ? topic : reinterpret_cast<dds_TopicDescription *>(topic_), &qos, listener, mask);
    return reader_;
  }
  // One more reader, of `topic`, deleted with the other endpoints: with
  // reader() and writer() it gives one participant both ends of a topic.
  dds_DataReader *second_reader(const dds_DataReaderQos &qos, dds_Topic *topic) {
    second_reader_ = dds_Subscriber_create_datareader(subscriber_, reinterpret_cast<dds_TopicDescription *>(topic),
                                                      &qos, nullptr, 0);
    return second_reader_;
  }
  void delete_endpoints() {
    if (writer_ != nullptr) dds_Publisher_delete_datawriter(publisher_, writer_);
    if (reader_ != nullptr) dds_Subscriber_delete_datareader(subscriber_, reader_);
    if (second_reader_ != nullptr) dds_Subscriber_delete_datareader(subscriber_, second_reader_);
    writer_ = nullptr;
    reader_ = nullptr;
    second_reader_ = nullptr;
  }

 private:
  dds_DomainParticipantFactory *factory_ = nullptr;
  dds_DomainParticipant *participant_ = nullptr;
  dds_TypeSupport *type_ = nullptr;
  std::string type_name_;
  dds_Topic *topic_ = nullptr;
  dds_Topic *second_ = nullptr;
  dds_Publisher *publisher_ = nullptr;
  dds_Subscriber *subscriber_ = nullptr;
  dds_DataWriter *writer_ = nullptr;
  dds_DataReader *reader_ = nullptr;
  dds_DataReader *second_reader_ = nullptr;
};

// What a reader received of `instances` instances numbered from 0, checked
// as it arrives: per instance the numbers must come 0, 1, 2, ... with
// nothing repeated, skipped or changed.
class FlowCheck {
 public:
  explicit FlowCheck(int32_t instances) : next_(size_t(instances), 0) {}

  void add(const FlowSample &s) {
    ++received_;
    using std::to_string;
    if (s.id < 0 || size_t(s.id) >= next_.size()) return fault(cat("unknown instance ", to_string(s.id)));
    auto which = [&] { return cat("instance ", to_string(s.id), ": ", to_string(s.seq)); };
    if (s.check != flow_sample(s.id, s.seq).check) return fault(cat(which(), " damaged"));
    int32_t &due = next_[size_t(s.id)];
    if (s.seq < due) return fault(cat(which(), " again"));
    if (s.seq > due) return fault(cat(which(), " where ", to_string(due), " was due"));
    ++due;
  }
  uint64_t received() const { return received_; }
  // The first faults seen (at most a few), empty when all was well.
  const std::string &faults() const { return faults_; }

 private:
  void fault(const std::string &what) {
    if (++fault_count_ <= 5) faults_ += what + "\n";
  }
  std::vector<int32_t> next_;
  uint64_t received_ = 0;
  uint64_t fault_count_ = 0;
  std::string faults_;
};

// Take from `reader` until `expected` samples were checked or nothing more
// arrives within `quiet` seconds (a guard against a hang: no result depends
// on how long anything takes). Answers the samples checked.
inline uint64_t take_flow(dds_DataReader *reader, uint64_t expected, FlowCheck &check, int32_t quiet = 30) {
  dds_ReadCondition *unread = dds_DataReader_create_readcondition(reader, dds_NOT_READ_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                                                  dds_ANY_INSTANCE_STATE);
  dds_WaitSet *waitset = dds_WaitSet_create();
  dds_WaitSet_attach_condition(waitset, reinterpret_cast<dds_Condition *>(unread));
  dds_ConditionSeq *active = dds_ConditionSeq_create(1);
  dds_DataSeq *data = dds_DataSeq_create(256);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(256);
  const dds_Duration_t limit{quiet, 0};
  while (check.received() < expected) {
    const dds_ReturnCode_t taken =
        dds_DataReader_take(reader, data, infos, 256, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
    if (taken == dds_RETCODE_NO_DATA) {
      if (dds_WaitSet_wait(waitset, active, &limit) != dds_RETCODE_OK) break;
      continue;
    }
    if (taken != dds_RETCODE_OK) break;
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
      const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      if (info->valid_data) check.add(*static_cast<const FlowSample *>(dds_DataSeq_get(data, i)));
    }
    dds_DataReader_return_loan(reader, data, infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  dds_ConditionSeq_delete(active);
  dds_WaitSet_detach_condition(waitset, reinterpret_cast<dds_Condition *>(unread));
  dds_WaitSet_delete(waitset);
  dds_DataReader_delete_readcondition(reader, unread);
  return check.received();
}

// Write `count` samples round-robin over `instances` instances. Answers the
// first failure's return code, or OK.
inline dds_ReturnCode_t write_flow(dds_DataWriter *writer, int32_t instances, int32_t count) {
  for (int32_t n = 0; n < count; ++n) {
    const FlowSample s = flow_sample(n % instances, n / instances);
    const dds_ReturnCode_t rc = dds_DataWriter_write(writer, &s, dds_HANDLE_NIL);
    if (rc != dds_RETCODE_OK) return rc;
  }
  return dds_RETCODE_OK;
}

}  // namespace korvo::test
