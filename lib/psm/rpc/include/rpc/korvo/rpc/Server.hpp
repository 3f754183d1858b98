// A server runs the services attached to it: run() waits until one of them
// holds requests, lets each serve a bounded number, and goes on until
// close(). run() serves on the thread that calls it, one call at a time.
#pragma once

#include <korvodds/dds.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <rpc/korvo/rpc/Export.hpp>
#include <rpc/korvo/rpc/params/ServerParams.hpp>

namespace korvo {
namespace rpc {

namespace detail {
// What a server asks of a service endpoint.
class Servable {
 public:
  virtual ~Servable() = default;
  // True while requests wait.
  virtual dds_Condition *pending_condition() const noexcept = 0;
  // Serves at most `max_requests` waiting requests.
  virtual void serve(int32_t max_requests) = 0;
};
}  // namespace detail

class KORVO_RPC_API Server {
 public:
  explicit Server(const params::ServerParams &params);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Serves until close() (returns at once when closed already).
  void run();
  // Makes run() return; callable from any thread.
  void close();

  // Service endpoints attach themselves while they live.
  void attach(detail::Servable *service);
  void detach(detail::Servable *service);

 private:
  int32_t requests_per_pass_;
  std::atomic<bool> closed_{false};
  std::mutex services_mutex_;
  std::vector<detail::Servable *> services_;
  dds_WaitSet *waitset_ = nullptr;
  dds_GuardCondition *wake_ = nullptr;
  dds_ConditionSeq *active_ = nullptr;
};

}  // namespace rpc
}  // namespace korvo
