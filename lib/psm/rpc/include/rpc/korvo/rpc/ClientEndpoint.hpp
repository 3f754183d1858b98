// The client side of a service: it fills one request value, sends it and
// waits for the reply that answers it. Replies to other requests of the same
// client that arrive meanwhile are kept for their own callers; replies to
// requests nobody waits for any more are dropped.
#pragma once

#include <korvodds/dds.h>

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <rpc/korvo/rpc/Channel.hpp>
#include <rpc/korvo/rpc/SampleIdentity.hpp>
#include <rpc/korvo/rpc/params/ClientParams.hpp>
#include <rpc/korvo/util/StreamFlagSaver.hpp>

namespace korvo {
namespace rpc {

// One received reply, owned by the caller of receive_reply.
template <typename Rep>
class Replies {
 public:
  explicit Replies(std::unique_ptr<Rep> sample) : sample_(std::move(sample)) {}
  Rep *get_sample() noexcept { return sample_.get(); }
  const Rep *get_sample() const noexcept { return sample_.get(); }

 private:
  std::unique_ptr<Rep> sample_;
};

template <typename Req, typename Rep>
class ClientEndpoint {
 public:
  using RequestType = Req;
  using ReplyType = Rep;
  using RepliesType = Replies<Rep>;

  explicit ClientEndpoint(const params::ClientParams &p)
      : channel_(detail::Channel::Role::client, p.participant(), p.service_name(), p.request_type_name(),
                 p.sender_typesupport(), p.reply_type_name(), p.receiver_typesupport()) {}
  virtual ~ClientEndpoint() = default;
  ClientEndpoint(const ClientEndpoint &) = delete;
  ClientEndpoint &operator=(const ClientEndpoint &) = delete;

  // Blocks until a service's request reader and reply writer are matched.
  void wait_for_service() { channel_.wait_matched(); }

  // The request the next send_request carries. One thread fills and sends
  // at a time.
  Req &scratchpad_request() noexcept { return scratchpad_; }

  // Sends the scratchpad request; the caller deletes the identity.
  SampleIdentity *send_request() {
    auto record = scratchpad_.convertToDataType();
    std::lock_guard<std::mutex> guard(state_);
    SampleIdentity id = channel_.write_request(&record);
    outstanding_.insert(id.sequence_number());
    return new SampleIdentity(id);
  }

  // Blocks until the reply to `request` arrives; the caller deletes the
  // replies object. `operation` is the hash of the operation asked for; the
  // reply's own discriminator says which one it answers.
  Replies<Rep> *receive_reply(const SampleIdentity &request, uint32_t operation) {
    (void)operation;
    std::lock_guard<std::mutex> one_waiter(receiving_);
    for (;;) {
      if (auto found = claim(request.sequence_number())) return new Replies<Rep>(std::move(found));
      channel_.take(-1, [this](const SampleIdentity &id, const void *record) {
        if (!channel_.is_mine(id)) return;
        std::lock_guard<std::mutex> guard(state_);
        if (outstanding_.count(id.sequence_number()) == 0) return;
        arrived_[id.sequence_number()] = std::make_unique<Rep>(*static_cast<const ReplyRecord *>(record));
      });
      if (!arrived(request.sequence_number())) channel_.wait_for_data(std::chrono::milliseconds(100));
    }
  }

 private:
  using ReplyRecord = std::remove_reference_t<decltype(std::declval<Rep &>().convertToDataType())>;
  // The reply records are what the reader lends.
  static_assert(std::is_constructible_v<Rep, const ReplyRecord &>, "a reply is built from its plain record");

  std::unique_ptr<Rep> claim(int64_t sequence) {
    std::lock_guard<std::mutex> guard(state_);
    auto it = arrived_.find(sequence);
    if (it == arrived_.end()) return nullptr;
    std::unique_ptr<Rep> r = std::move(it->second);
    arrived_.erase(it);
    outstanding_.erase(sequence);
    return r;
  }
  bool arrived(int64_t sequence) {
    std::lock_guard<std::mutex> guard(state_);
    return arrived_.count(sequence) != 0;
  }

  detail::Channel channel_;
  Req scratchpad_;
  std::mutex state_;      // outstanding_ and arrived_
  std::mutex receiving_;  // one thread takes and waits at a time
  std::set<int64_t> outstanding_;
  std::map<int64_t, std::unique_ptr<Rep>> arrived_;
};

}  // namespace rpc
}  // namespace korvo
