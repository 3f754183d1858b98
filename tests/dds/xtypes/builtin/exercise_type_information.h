// Shared by the fuzz target and the mutation test: hands one received
// PID_TYPE_INFORMATION value to its decoder the way a parameter list holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "builtin_types.h"
#include "builtin_types_init.h"
#include "rtps_param_values.h"

namespace korvo::builtin::test {

// The value goes into an exactly sized heap block behind a (pid, length)
// header in the list's byte order, so the sanitizers see any overread.
inline void exercise_type_information(const uint8_t *value, size_t size, bool little_endian) {
  static const bool ready = builtin_types_init();
  dds_TypeSupport *ts = DDS_XTypes_TypeInformationTypeSupport_get_instance();
  if (!ready || ts == nullptr) return;
  const auto length = static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size);
  auto *parameter = static_cast<uint8_t *>(std::malloc(4u + length));
  if (parameter == nullptr) return;
  parameter[little_endian ? 0 : 1] = 0x75;
  parameter[little_endian ? 1 : 0] = 0x00;
  parameter[little_endian ? 2 : 3] = static_cast<uint8_t>(length);
  parameter[little_endian ? 3 : 2] = static_cast<uint8_t>(length >> 8);
  if (length != 0) std::memcpy(parameter + 4, value, length);
  void *sample = dds_TypeSupport_alloc(ts);
  if (sample != nullptr) {
    (void)rtps_TypeInformation_set(sample, parameter, little_endian);
    dds_TypeSupport_free(ts, sample);
  }
  std::free(parameter);
}

}  // namespace korvo::builtin::test
