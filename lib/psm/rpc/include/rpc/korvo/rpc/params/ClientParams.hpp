// The parameters of a client endpoint: it writes requests (the sender type
// support) and reads replies (the receiver type support).
#pragma once

#include <rpc/korvo/rpc/params/EndpointParams.hpp>

#include <iostream>
#include <string>

namespace korvo {
namespace rpc {
namespace params {

class ClientParams : public EndpointParams<ClientParams> {
 public:
  using EndpointParams<ClientParams>::EndpointParams;
};

}  // namespace params
}  // namespace rpc
}  // namespace korvo
