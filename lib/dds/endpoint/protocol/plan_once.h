// A type's compiled plan kept in an endpoint, made on first use by whichever
// thread asks first.
#pragma once

#include <atomic>

#include <korvodds/xcdr.h>

// The plan in `slot` (a std::atomic or std::atomic_ref of a plan pointer),
// made from `meta` when none is there yet; a thread that loses the race
// frees its own and takes the winner's. Null without a description or
// memory.
template <typename Slot>
const xcdr_plan *plan_made_once(Slot &&slot, const cdr_meta *meta) {
  xcdr_plan *plan = slot.load(std::memory_order_acquire);
  if (plan != nullptr || meta == nullptr) return plan;
  xcdr_plan *made = xcdr_plan_create(meta);
  if (made == nullptr) return nullptr;
  if (!slot.compare_exchange_strong(plan, made, std::memory_order_acq_rel)) {
    xcdr_plan_free(made);
    return plan;
  }
  return made;
}
