// What a client or a service endpoint is made from: the participant, the
// service name (its request and reply topics are named after it) and the two
// types with their registered names and type supports. The setters chain.
#pragma once

#include <korvodds/dds.h>

#include <string>
#include <utility>

namespace korvo {
namespace rpc {
namespace params {

template <typename Derived>
class EndpointParams {
 public:
  EndpointParams(dds_DomainParticipant *participant, std::string service_name)
      : participant_(participant), service_name_(std::move(service_name)) {}

  // The registered name of the type this endpoint writes or reads as
  // requests, and as replies; empty: the type support's own name.
  Derived &request_type_name(const char *name) {
    request_type_name_ = name != nullptr ? name : "";
    return self();
  }
  Derived &reply_type_name(const char *name) {
    reply_type_name_ = name != nullptr ? name : "";
    return self();
  }
  // The type support of what this endpoint writes, and of what it reads;
  // each is registered with the participant under its name.
  Derived &sender_typesupport(dds_TypeSupport *type_support) {
    sender_ = type_support;
    return self();
  }
  Derived &receiver_typesupport(dds_TypeSupport *type_support) {
    receiver_ = type_support;
    return self();
  }

  dds_DomainParticipant *participant() const noexcept { return participant_; }
  const std::string &service_name() const noexcept { return service_name_; }
  const std::string &request_type_name() const noexcept { return request_type_name_; }
  const std::string &reply_type_name() const noexcept { return reply_type_name_; }
  dds_TypeSupport *sender_typesupport() const noexcept { return sender_; }
  dds_TypeSupport *receiver_typesupport() const noexcept { return receiver_; }

 private:
  Derived &self() { return static_cast<Derived &>(*this); }

  dds_DomainParticipant *participant_;
  std::string service_name_;
  std::string request_type_name_;
  std::string reply_type_name_;
  dds_TypeSupport *sender_ = nullptr;
  dds_TypeSupport *receiver_ = nullptr;
};

}  // namespace params
}  // namespace rpc
}  // namespace korvo
