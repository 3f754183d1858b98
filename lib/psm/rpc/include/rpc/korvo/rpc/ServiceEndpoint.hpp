// The service side: every request read is handed to the dispatcher with the
// implementation, and the reply it fills goes back to the requesting client
// under the request's identity. The endpoint serves while attached to its
// server, from the server's run().
#pragma once

#include <korvodds/dds.h>

#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <rpc/korvo/rpc/Channel.hpp>
#include <rpc/korvo/rpc/SampleIdentity.hpp>
#include <rpc/korvo/rpc/Server.hpp>
#include <rpc/korvo/rpc/params/ServerParams.hpp>
#include <rpc/korvo/rpc/params/ServiceParams.hpp>
#include <rpc/korvo/util/StreamFlagSaver.hpp>

namespace korvo {
namespace rpc {

template <typename D>
class ServiceEndpoint : private detail::Servable {
 public:
  using Dispatcher = D;
  using InterfaceType = typename D::InterfaceType;
  using RequestType = typename D::RequestType;
  using ReplyType = typename D::ReplyType;

  ServiceEndpoint(InterfaceType *implementation, Server *server, const params::ServiceParams &p)
      : implementation_(implementation),
        server_(server),
        channel_(detail::Channel::Role::service, p.participant(), p.service_name(), p.request_type_name(),
                 p.receiver_typesupport(), p.reply_type_name(), p.sender_typesupport()) {
    if (implementation_ == nullptr || server_ == nullptr)
      throw std::invalid_argument("a service needs an implementation and a server");
    server_->attach(this);
  }
  ~ServiceEndpoint() override { server_->detach(this); }
  ServiceEndpoint(const ServiceEndpoint &) = delete;
  ServiceEndpoint &operator=(const ServiceEndpoint &) = delete;

 private:
  using RequestRecord = std::remove_reference_t<decltype(std::declval<RequestType &>().convertToDataType())>;

  dds_Condition *pending_condition() const noexcept override { return channel_.data_condition(); }

  void serve(int32_t max_requests) override {
    channel_.take(max_requests, [this](const SampleIdentity &id, const void *record) {
      const RequestType request(*static_cast<const RequestRecord *>(record));
      ReplyType reply;
      D::dispatch_request(implementation_, reply, request);
      auto out = reply.convertToDataType();
      channel_.write_reply(&out, id);
    });
  }

  InterfaceType *implementation_;
  Server *server_;
  detail::Channel channel_;
};

}  // namespace rpc
}  // namespace korvo
