// One participant of a test on loopback with one topic of a metastring type,
// a publisher and a subscriber, made through the public interface only (so
// that discovery matches its endpoints with those of other participants),
// and the child process of a two-process test that is killed when the test
// leaves before reaping it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "dds/dcps/domain/participant_test_support.h"
#include "eventually.h"
#include "pcap_capture.h"

namespace korvo::test {

class TopicSide {
 public:
  TopicSide(dds_DomainId_t domain, const char *meta, const char *type_name, const char *topic_name) {
    factory_ = dds_DomainParticipantFactory_get_instance();
    participant_ = create_on_loopback(factory_, domain);
    if (participant_ == nullptr) return;
    type_ = dds_TypeSupport_create(meta);
    if (type_ == nullptr || dds_TypeSupport_register_type(type_, participant_, type_name) != dds_RETCODE_OK) return;
    topic_ =
        dds_DomainParticipant_create_topic(participant_, topic_name, type_name, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    pub_ = dds_DomainParticipant_create_publisher(participant_, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    sub_ = dds_DomainParticipant_create_subscriber(participant_, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  }
  // The participant goes; the factory stays for the other side of the process.
  ~TopicSide() {
    if (participant_ != nullptr) {
      dds_DomainParticipant_delete_contained_entities(participant_);
      dds_DomainParticipantFactory_delete_participant(factory_, participant_);
    }
    dds_TypeSupport_delete(type_);
  }
  TopicSide(const TopicSide &) = delete;
  TopicSide &operator=(const TopicSide &) = delete;

  bool ok() const { return topic_ != nullptr && pub_ != nullptr && sub_ != nullptr; }
  dds_DomainParticipant *participant() const { return participant_; }
  dds_Topic *topic() const { return topic_; }

  // A writer or reader of the topic with the default QoS as `configure` changes it.
  dds_DataWriter *writer(const std::function<void(dds_DataWriterQos &)> &configure) {
    dds_DataWriterQos qos;
    dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
    configure(qos);
    dds_DataWriter *w = dds_Publisher_create_datawriter(pub_, topic_, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
    return w;
  }
  dds_DataReader *reader(const std::function<void(dds_DataReaderQos &)> &configure) {
    dds_DataReaderQos qos;
    dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
    configure(qos);
    dds_DataReader *r =
        dds_Subscriber_create_datareader(sub_, reinterpret_cast<dds_TopicDescription *>(topic_), &qos, nullptr, 0);
    dds_DataReaderQos_finalize(&qos);
    return r;
  }

 private:
  dds_DomainParticipantFactory *factory_ = nullptr;
  dds_DomainParticipant *participant_ = nullptr;
  dds_TypeSupport *type_ = nullptr;
  dds_Topic *topic_ = nullptr;
  dds_Publisher *pub_ = nullptr;
  dds_Subscriber *sub_ = nullptr;
};

// Whether the writer (reader) is matched with at least `n` endpoints
// within `patience`.
inline bool writer_matched(dds_DataWriter *w, int32_t n, std::chrono::milliseconds patience) {
  return eventually(
      [&] {
        dds_PublicationMatchedStatus s{};
        dds_DataWriter_get_publication_matched_status(w, &s);
        return s.current_count >= n;
      },
      patience);
}
inline bool reader_matched(dds_DataReader *r, int32_t n, std::chrono::milliseconds patience) {
  return eventually(
      [&] {
        dds_SubscriptionMatchedStatus s{};
        dds_DataReader_get_subscription_matched_status(r, &s);
        return s.current_count >= n;
      },
      patience);
}

class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)exit_code(pid_);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  pid_t pid() const { return pid_; }
  // Its exit status (see exit_code); it is no longer killed.
  int reap() {
    const int rc = exit_code(pid_);
    pid_ = -1;
    return rc;
  }

 private:
  pid_t pid_;
};

}  // namespace korvo::test
