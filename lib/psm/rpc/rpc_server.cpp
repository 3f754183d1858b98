// The server loop of request-reply services.
#include <korvodds/dds.h>

#include <rpc/korvo/rpc/Server.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <new>

namespace korvo {
namespace rpc {

Server::Server(const params::ServerParams &params) : requests_per_pass_(params.requests_per_pass()) {
  waitset_ = dds_WaitSet_create();
  wake_ = dds_GuardCondition_create();
  active_ = dds_ConditionSeq_create(4);
  if (waitset_ == nullptr || wake_ == nullptr || active_ == nullptr ||
      dds_WaitSet_attach_condition(waitset_, reinterpret_cast<dds_Condition *>(wake_)) != dds_RETCODE_OK) {
    if (waitset_ != nullptr) dds_WaitSet_delete(waitset_);
    if (wake_ != nullptr) dds_GuardCondition_delete(wake_);
    if (active_ != nullptr) dds_ConditionSeq_delete(active_);
    throw std::bad_alloc();
  }
}

Server::~Server() {
  dds_WaitSet_delete(waitset_);
  dds_GuardCondition_delete(wake_);
  dds_ConditionSeq_delete(active_);
}

void Server::attach(detail::Servable *service) {
  std::lock_guard<std::mutex> guard(services_mutex_);
  services_.push_back(service);
  dds_WaitSet_attach_condition(waitset_, service->pending_condition());
}

void Server::detach(detail::Servable *service) {
  std::lock_guard<std::mutex> guard(services_mutex_);
  services_.erase(std::remove(services_.begin(), services_.end(), service), services_.end());
  dds_WaitSet_detach_condition(waitset_, service->pending_condition());
}

void Server::close() {
  closed_.store(true);
  dds_GuardCondition_set_trigger_value(wake_, true);
}

void Server::run() {
  // A bounded wait, so that a service attached while run() waits is served
  // even when nothing else wakes the wait set.
  const dds_Duration_t pass{0, 100000000};
  while (!closed_.load()) {
    dds_WaitSet_wait(waitset_, active_, &pass);
    if (closed_.load()) break;
    std::lock_guard<std::mutex> guard(services_mutex_);
    for (detail::Servable *service : services_) {
      // A request that cannot be served (memory) is dropped; the others go on.
      try {
        service->serve(requests_per_pass_);
      } catch (const std::exception &e) {
        std::cerr << "request-reply server: a request was dropped: " << e.what() << std::endl;
      }
    }
  }
}

}  // namespace rpc
}  // namespace korvo
