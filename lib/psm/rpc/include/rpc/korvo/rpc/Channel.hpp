// The DDS side of one endpoint, shared by clients and services: a request
// and a reply topic named after the service, a writer on one and a reader on
// the other (reliable, keeping all samples), and the sample identities that
// tie a reply to its request. Samples cross it as plain records, the layout
// the registered type supports serialize.
#pragma once

#include <korvodds/dds.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <rpc/korvo/rpc/Export.hpp>
#include <rpc/korvo/rpc/SampleIdentity.hpp>

namespace korvo {
namespace rpc {
namespace detail {

class KORVO_RPC_API Channel {
 public:
  enum class Role { client, service };

  // Registers both types and creates the topics and endpoints; throws
  // std::runtime_error naming the step that failed (nothing stays behind).
  Channel(Role role, dds_DomainParticipant *participant, const std::string &service_name,
          const std::string &request_type_name, dds_TypeSupport *request_type, const std::string &reply_type_name,
          dds_TypeSupport *reply_type);
  ~Channel();
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;

  // Whether the writer has matched a reader and the reader a writer.
  bool matched() const;
  // Blocks until matched().
  void wait_matched() const;

  // Client: writes one request record under the next identity of this
  // client and returns that identity. Throws std::runtime_error when the
  // writer refuses it.
  SampleIdentity write_request(const void *record);
  // Service: writes the reply record for the request `to`, once the
  // requester's reply reader is matched (waited for a bounded time).
  bool write_reply(const void *record, const SampleIdentity &to);
  // Client: whether a reply is meant for this client.
  bool is_mine(const SampleIdentity &identity) const noexcept { return identity.same_source(own_); }

  using Visit = void (*)(void *context, const SampleIdentity &identity, const void *record);
  // Takes at most `max_samples` (negative: all) samples and hands each valid
  // one to `visit` with its identity while the reader still lends it.
  size_t take(int32_t max_samples, Visit visit, void *context);
  template <typename F>
  size_t take(int32_t max_samples, F &&f) {
    using Fn = std::remove_reference_t<F>;
    return take(
        max_samples, [](void *c, const SampleIdentity &id, const void *record) { (*static_cast<Fn *>(c))(id, record); },
        static_cast<void *>(&f));
  }
  // Blocks until the reader holds a sample or `limit` passes.
  bool wait_for_data(std::chrono::milliseconds limit);
  // The condition that is true while the reader holds samples.
  dds_Condition *data_condition() const noexcept { return reinterpret_cast<dds_Condition *>(condition_); }

 private:
  bool reader_matched(const SampleIdentity &reader);
  void release() noexcept;

  Role role_;
  dds_DomainParticipant *participant_;
  dds_Topic *request_topic_ = nullptr;
  dds_Topic *reply_topic_ = nullptr;
  dds_Publisher *publisher_ = nullptr;
  dds_Subscriber *subscriber_ = nullptr;
  dds_DataWriter *writer_ = nullptr;
  dds_DataReader *reader_ = nullptr;
  dds_ReadCondition *condition_ = nullptr;
  dds_WaitSet *waitset_ = nullptr;
  dds_DataSeq *data_ = nullptr;
  dds_SampleInfoSeq *infos_ = nullptr;
  dds_ConditionSeq *active_ = nullptr;
  std::mutex take_mutex_;   // the loan sequences
  std::mutex write_mutex_;  // the request counter
  SampleIdentity own_;      // client: its reply reader's GUID
  int64_t next_sequence_ = 1;
  std::vector<SampleIdentity> known_readers_;  // service: reply readers seen matched
};

}  // namespace detail
}  // namespace rpc
}  // namespace korvo
