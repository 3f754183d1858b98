// Reassembly of fragmented announcements: every SPDP reader of the process
// shares one bounded table (fragment_reassembly_internal.h).
#include "data.h"
#include "fragment_reassembly_internal.h"
#include "rtps_time.h"
#include "spdp_internal.h"

namespace {

FragmentReassembly &reassembly() {
  static FragmentReassembly table("SPDP", "DataReader Cannot allocate BuiltinParticipantMessage Assembly Data");
  return table;
}

}  // namespace

Data *spdp_reassemble(const uint8_t receiver[12], Data *fragment) {
  if (fragment == nullptr) return nullptr;
  if (fragment->kind != RTPS_KIND_DATA_FRAG) return fragment;
  return reassembly().add(receiver, fragment, rtps_time());
}
