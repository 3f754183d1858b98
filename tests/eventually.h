// Waiting in tests for what another thread or process does: poll a condition
// until it holds or a limit has passed.
#pragma once

#include <chrono>
#include <thread>

namespace korvo::test {

// Polls `done` every `step` for at most `limit`; answers whether it held.
template <typename Done>
bool eventually(Done &&done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  for (std::chrono::milliseconds waited{0}; waited < limit; waited += step) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace korvo::test
