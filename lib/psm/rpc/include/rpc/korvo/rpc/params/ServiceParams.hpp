// The parameters of a service endpoint: it reads requests (the receiver type
// support) and writes replies (the sender type support).
#pragma once

#include <rpc/korvo/rpc/params/EndpointParams.hpp>

namespace korvo {
namespace rpc {
namespace params {

class ServiceParams : public EndpointParams<ServiceParams> {
 public:
  using EndpointParams<ServiceParams>::EndpointParams;
};

}  // namespace params
}  // namespace rpc
}  // namespace korvo
