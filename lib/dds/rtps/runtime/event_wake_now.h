// The event engine's wake-ups given at once, as a scope: kept apart from
// event.h so that the few callers need not pull in the whole engine.
#pragma once

#include <cstdint>

// While one of these lives in a thread, that thread's posts wake their
// engine at once, even inside a korvo_event_wake_batch. A hand-over to an
// engine the thread holds no count on (another participant's, reached
// under a lock that keeps it alive only for the hand-over) must not leave
// a wake-up behind for the batch's end, when that engine may be gone.
class korvo_event_wake_now {
 public:
  korvo_event_wake_now();
  ~korvo_event_wake_now();
  korvo_event_wake_now(const korvo_event_wake_now &) = delete;
  korvo_event_wake_now &operator=(const korvo_event_wake_now &) = delete;

 private:
  uint32_t depth_;
};
