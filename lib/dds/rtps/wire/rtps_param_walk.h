// One step of a walk over a parameter list in received bytes, shared by the
// parser (inline QoS) and the parameter-list lookups: every parameter it
// yields lies wholly within the bytes it was given.
#pragma once

#include <cstdint>

#include "rtps_message_bytes.h"

namespace korvo::wire {

inline constexpr uint16_t PID_SENTINEL_VALUE = 0x0001;

enum class ParamStep {
  Parameter,  // a parameter other than the sentinel; the walk moved past it
  Sentinel,   // the sentinel; the walk moved past it
  End,        // no bytes left
  Short,      // 1 to 3 bytes left
  Overrun     // the next parameter's length runs past the bytes left (not consumed)
};

struct ParamWalk {
  const uint8_t *p;
  uint64_t left;
  bool little_endian;

  // The parameter found (PID and length in host order, `param` at its PID).
  const uint8_t *param = nullptr;
  uint16_t pid = 0;
  uint16_t length = 0;

  ParamStep next() {
    if (left == 0) return ParamStep::End;
    if (left < 4) return ParamStep::Short;
    pid = load16(p, little_endian);
    length = load16(p + 2, little_endian);
    if (uint64_t(length) + 4 > left) return ParamStep::Overrun;
    param = p;
    p += 4 + uint64_t(length);
    left -= 4 + uint64_t(length);
    return pid == PID_SENTINEL_VALUE ? ParamStep::Sentinel : ParamStep::Parameter;
  }
};

}  // namespace korvo::wire
