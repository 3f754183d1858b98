/* The C++ binding of KorvoDDS (library korvodds_psm_cxx), in the style of the
 * ISO C++ DDS API, over the C interface of dds.h: what generated C++ code uses. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <korvodds/dds.h>

// Ownership: every entity object is a counted reference to its C entity, and
// copies share it. A child keeps its parents (and a writer or reader its
// topic) alive, and the last reference deletes the C entity through its
// parent, so destruction order never matters to the application. Samples a
// take lends stay lent until the LoanedSamples object that holds them goes.
//
// Errors: a failed C call is thrown as dds::core::Error on the C++ side; the
// binding registers no callback with the library, so nothing thrown here can
// cross into C. Destructors never throw.

namespace dds {

namespace core {

/* A failed call: the library's return code and what was being done. */
class KORVO_API Error : public std::exception {
 public:
  Error(dds_ReturnCode_t code, const char *doing);
  const char *what() const noexcept override;
  dds_ReturnCode_t code() const noexcept { return code_; }

 private:
  dds_ReturnCode_t code_;
  std::string what_;
};

namespace status {

/* A writer's or reader's matched status: the C record's counts. */
template <typename S>
class MatchedStatus {
 public:
  explicit MatchedStatus(const S &s) : s_(s) {}
  int32_t total_count() const { return s_.total_count; }
  int32_t total_count_change() const { return s_.total_count_change; }
  int32_t current_count() const { return s_.current_count; }
  int32_t current_count_change() const { return s_.current_count_change; }
  const S &delegate() const noexcept { return s_; }

 private:
  S s_;
};

typedef MatchedStatus<dds_PublicationMatchedStatus> PublicationMatchedStatus;
typedef MatchedStatus<dds_SubscriptionMatchedStatus> SubscriptionMatchedStatus;

}  // namespace status
}  // namespace core

namespace topic {

/* A type's binding to the library: korvoidl writes the three
 * specializations for every struct and union of the IDL. */
template <typename T>
struct is_topic_type {
  enum { value = 0 };
};
template <typename T>
struct topic_type_support;
template <typename T>
struct topic_type_name;

}  // namespace topic

namespace detail {

/* A counted reference to a C entity; the last one deletes it through its
 * parent. */
template <typename E>
class Entity {
 public:
  E *delegate() const noexcept { return entity_.get(); }
  const std::shared_ptr<E> &shared() const noexcept { return entity_; }

 protected:
  Entity() = default;
  std::shared_ptr<E> entity_;
};

}  // namespace detail

namespace domain {

typedef dds_DomainId_t DomainId;

/* A participant of a domain, with the default participant QoS. */
class KORVO_API DomainParticipant : public detail::Entity<dds_DomainParticipant> {
 public:
  explicit DomainParticipant(DomainId domain_id);
  DomainId domain_id() const noexcept { return domain_id_; }

 private:
  DomainId domain_id_;
};

}  // namespace domain

namespace detail {

/* The untyped work behind the templates, in the library. */
KORVO_API std::shared_ptr<dds_Topic> create_topic(const domain::DomainParticipant &dp, const std::string &name,
                                                  dds_TypeSupport *type_support, const std::string &type_name);
KORVO_API void require_type_support(const dds_TypeSupport *type_support);

}  // namespace detail

namespace topic {

/* A topic of type T (one that korvoidl generated), registering T under its
 * type name with the participant. */
template <typename T>
class Topic : public detail::Entity<dds_Topic> {
  static_assert(is_topic_type<T>::value, "T is no topic type: include its generated TypeSupport.hpp");

 public:
  Topic(const domain::DomainParticipant &dp, const std::string &name) : participant_(dp) {
    entity_ = detail::create_topic(dp, name, support(), topic_type_name<T>::value());
  }
  const domain::DomainParticipant &domain_participant() const noexcept { return participant_; }

 private:
  static dds_TypeSupport *support() {
    dds_TypeSupport *ts = topic_type_support<T>::ref();
    detail::require_type_support(ts);
    return ts;
  }
  domain::DomainParticipant participant_;
};

}  // namespace topic

namespace pub {

/* A publisher with the default publisher QoS. */
class KORVO_API Publisher : public detail::Entity<dds_Publisher> {
 public:
  explicit Publisher(const domain::DomainParticipant &dp);
};

/* The untyped writer behind DataWriter<T>: the publisher's default writer
 * QoS with the topic's QoS copied in. */
class KORVO_API AnyDataWriter : public detail::Entity<dds_DataWriter> {
 public:
  AnyDataWriter(const Publisher &pub, const std::shared_ptr<dds_Topic> &topic);
  core::status::PublicationMatchedStatus publication_matched_status() const;

 protected:
  void write_untyped(const void *sample) const;
};

template <typename T>
class DataWriter : public AnyDataWriter {
 public:
  DataWriter(const Publisher &pub, const topic::Topic<T> &topic) : AnyDataWriter(pub, topic.shared()) {}
  void write(const T &sample) const { write_untyped(&sample); }
};

}  // namespace pub

namespace sub {

/* A subscriber with the default subscriber QoS. */
class KORVO_API Subscriber : public detail::Entity<dds_Subscriber> {
 public:
  explicit Subscriber(const domain::DomainParticipant &dp);
};

class SampleInfo {
 public:
  explicit SampleInfo(const dds_SampleInfo *info) : info_(info) {}
  bool valid() const noexcept { return info_->valid_data; }
  const dds_SampleInfo &delegate() const noexcept { return *info_; }

 private:
  const dds_SampleInfo *info_;
};

template <typename T>
class Sample {
 public:
  Sample(const T *data, const dds_SampleInfo *info) : data_(data), info_(info) {}
  /* The data; read it only when info().valid(). */
  const T &data() const noexcept { return *data_; }
  SampleInfo info() const noexcept { return info_; }

 private:
  const T *data_;
  SampleInfo info_;
};

class ReaderState;

/* What one take lent: the samples and their infos, given back to the
 * reader when the last copy of this object goes. */
class KORVO_API AnyLoanedSamples {
 public:
  explicit AnyLoanedSamples(const std::shared_ptr<ReaderState> &reader);
  uint32_t length() const noexcept;
  const void *data_at(uint32_t index) const noexcept;
  const dds_SampleInfo *info_at(uint32_t index) const noexcept;

 private:
  struct Loan;
  std::shared_ptr<Loan> loan_;
};

template <typename T>
class LoanedSamples {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Sample<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Sample<T>;
    Iterator(const LoanedSamples *samples, uint32_t index) : samples_(samples), index_(index) {}
    Sample<T> operator*() const { return (*samples_)[index_]; }
    Iterator &operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator &o) const { return index_ == o.index_; }
    bool operator!=(const Iterator &o) const { return index_ != o.index_; }

   private:
    const LoanedSamples *samples_;
    uint32_t index_;
  };

  explicit LoanedSamples(AnyLoanedSamples loan) : loan_(std::move(loan)) {}
  uint32_t length() const noexcept { return loan_.length(); }
  Sample<T> operator[](uint32_t i) const {
    return Sample<T>(static_cast<const T *>(loan_.data_at(i)), loan_.info_at(i));
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, length()); }

 private:
  AnyLoanedSamples loan_;
};

/* The untyped reader behind DataReader<T>: the subscriber's default reader
 * QoS with the topic's QoS copied in. */
class KORVO_API AnyDataReader {
 public:
  AnyDataReader(const Subscriber &sub, const std::shared_ptr<dds_Topic> &topic);
  core::status::SubscriptionMatchedStatus subscription_matched_status() const;
  dds_DataReader *delegate() const noexcept;

 protected:
  /* Every sample of every state the reader holds; none: length 0. */
  AnyLoanedSamples take_untyped() const;

 private:
  std::shared_ptr<ReaderState> state_;
};

template <typename T>
class DataReader : public AnyDataReader {
 public:
  DataReader(const Subscriber &sub, const topic::Topic<T> &topic) : AnyDataReader(sub, topic.shared()) {}
  LoanedSamples<T> take() const { return LoanedSamples<T>(take_untyped()); }
};

}  // namespace sub

}  // namespace dds
