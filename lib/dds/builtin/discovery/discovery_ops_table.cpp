// The table through which the domain entities call discovery, installed
// when the library (or a program linking this component whole) is loaded.
// Each slot is one line, so that the parts of discovery fill theirs
// independently.
#include "discovery_ops.h"
#include "remote_participant.h"

namespace {

const DiscoveryOps kDiscoveryOps = {
    .on_announce = nullptr,
    .on_lease_check = DomainParticipantProxy_on_liveliness,
    .on_liveliness = nullptr,
    .write_deleted = nullptr,
    .delete_remote_participant = DomainParticipantProxy_delete,
    .write_created = nullptr,
    .writer_created = nullptr,
    .writer_qos_changed = nullptr,
    .writer_deleted = nullptr,
    .reader_created = nullptr,
    .reader_qos_changed = nullptr,
    .reader_deleted = nullptr,
    .process_participant = nullptr,
    .process_publications = nullptr,
    .process_subscriptions = nullptr,
    .process_participant_message = nullptr,
    .deserialize_publication = nullptr,
    .deserialize_subscription = nullptr,
    .solicit_participant = nullptr,
};

struct InstallDiscovery {
  InstallDiscovery() { DomainParticipant_install_discovery_ops(&kDiscoveryOps); }
} install_discovery;

}  // namespace

const DiscoveryOps *Discovery_ops_table() {
  return &kDiscoveryOps;
}
