// The description of a remote writer or reader that the security plug-in
// judges before a match (the packed record of security_records.h).
#pragma once

#include <korvodds/dcps_seq.h>

#include "participant_proxy.h"
#include "security_records.h"

// Fill `out` (zeroed first) from a remote endpoint of `record`. False when
// the endpoint cannot be described whole: more than PMD_LIST_MAX partitions
// or data tags, or a partition name that does not fit its slot. Such an
// endpoint is refused, never judged on a cut-down description.
bool EndpointSecurityDescription_fill(EndpointSecurityDescription *out, const DomainParticipantProxy *record,
                                      uint32_t entity_id, const char *topic_name, const char *type_name,
                                      const dds_StringSeq *partitions, const dds_TagSeq *data_tags,
                                      const uint32_t security_info[2]);
