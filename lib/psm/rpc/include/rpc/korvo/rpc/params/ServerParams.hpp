// The parameters of a server: how many requests one service may take in one
// pass of the server before the next service gets its turn (at least one).
#pragma once

#include <cstdint>

namespace korvo {
namespace rpc {
namespace params {

class ServerParams {
 public:
  explicit ServerParams(int32_t requests_per_pass = 1)
      : requests_per_pass_(requests_per_pass > 0 ? requests_per_pass : 1) {}
  int32_t requests_per_pass() const noexcept { return requests_per_pass_; }

 private:
  int32_t requests_per_pass_;
};

}  // namespace params
}  // namespace rpc
}  // namespace korvo
