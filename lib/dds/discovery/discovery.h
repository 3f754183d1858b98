// Discovery as the DCPS side takes a participant on: the hooks it installs in
// the participant's protocol side, and the handlers of the built-in readers.
// The rest of discovery's interface (announcing local endpoints, matching them
// with what is known, the records of remote participants) is in sedp.h,
// spdp.h, local_match.h, remote_participant.h and static_discovery.h.
#pragma once

#include <cstdint>

#include "rtps_participant.h"
#include "rtps_reader.h"

// Install discovery's hooks in the participant's protocol side; done once,
// before the participant is enabled.
void Discovery_attach(RtpsParticipant *participant);
// The processing function of the built-in reader `entity_id` (SPDP, SEDP,
// participant message, stateless and secure SPDP readers), or null for a
// reader discovery does not consume.
DataReader_process_fn Discovery_reader_process(uint32_t entity_id);
// The handler every accepted sample of built-in reader `entity_id` is handed
// before it enters the cache (the volatile message reader's), or null.
DataReader_on_data_fn Discovery_reader_on_data(uint32_t entity_id);
