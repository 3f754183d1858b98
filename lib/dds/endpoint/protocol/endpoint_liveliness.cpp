// The liveliness rules the timer handlers apply: the manual-by-participant
// round of a participant's writers and a reader's lease check of a matched
// writer.
#include <atomic>

#include "endpoint.h"

ManualLivelinessRound liveliness_manual_round(uint64_t period, uint64_t now, uint64_t *last_assertion) {
  std::atomic_ref<uint64_t> last(*last_assertion);
  uint64_t asserted = last.load();
  const uint64_t elapsed = now - (asserted < now ? asserted : now);
  if (period > elapsed) return ManualLivelinessRound::kAssert;
  if (asserted == 0) return ManualLivelinessRound::kNothing;
  // An assertion made since the load is newer than the period just missed:
  // it stays, and the next round judges it.
  if (!last.compare_exchange_strong(asserted, 0)) return ManualLivelinessRound::kAssert;
  return ManualLivelinessRound::kLost;
}

WriterLeaseCheck liveliness_writer_lease(uint64_t lease, uint64_t now, uint64_t last, bool alive) {
  // A reception stamped after `now` was read counts as heard just now.
  if (last >= now || now - last <= lease) return {false, last + lease - (last >= now ? last : now)};
  if (alive) return {true, 0};
  return {false, lease};
}
