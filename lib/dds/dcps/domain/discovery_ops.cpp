// The slot through which the domain entities reach discovery.
#include "discovery_ops.h"

#include <atomic>

namespace {

std::atomic<const DiscoveryOps *> installed_ops{nullptr};

}  // namespace

void DomainParticipant_install_discovery_ops(const DiscoveryOps *ops) {
  installed_ops.store(ops, std::memory_order_release);
}

const DiscoveryOps *DomainParticipant_discovery_ops() {
  return installed_ops.load(std::memory_order_acquire);
}
