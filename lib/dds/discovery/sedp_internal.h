// Pieces the SEDP sources share: the parameter array a sample is collected
// in (it frees what it still holds), the GUID form of an endpoint, the SEDP
// record header and the log macro.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <korvodds/glog.h>

#include "data.h"
#include "rtps_writer.h"
#include "ref_core.h"
#include "rtps_param.h"

#define SEDP_LOG(level, ...) GLOG_WRITE(korvo::rt::runtime_log(), (level), __VA_ARGS__)

namespace korvo::sedp {

// The parameters of one list being built; whatever is still held when it
// goes (a failed build) is freed.
struct ParameterArray {
  rtps_Parameter *entries[RTPS_PARAMETER_ARRAY_MAX] = {};
  uint32_t count = 0;

  ParameterArray() = default;
  ParameterArray(const ParameterArray &) = delete;
  ParameterArray &operator=(const ParameterArray &) = delete;
  ~ParameterArray() { release(); }

  void release();
  // False (the parameter freed) for a null parameter or a full array.
  bool add(rtps_Parameter *parameter);
  // Write the list and its sentinel into `buffer`; the entries are gone
  // afterwards either way.
  bool serialize_into(void *buffer, uint32_t length);
};

// Prefix followed by the entity id in big-endian order.
void endpoint_guid(const uint8_t prefix[12], uint32_t entity_id, uint8_t out[16]);
// A DATA record from `sedp_writer` to its reader twin, stamped now; null
// (logged) when memory is short.
Data *sedp_record(RtpsWriter *sedp_writer);
// The parameters as the record's inline QoS; false (nothing attached) when
// memory is short.
bool set_inline_qos(Data *data, ParameterArray &params);

}  // namespace korvo::sedp
