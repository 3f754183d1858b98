// The table through which the domain entities call discovery, installed
// when the library (or a program linking this component whole) is loaded.
// Each slot is one line, so that the parts of discovery fill theirs
// independently.
#include "discovery_ops.h"
#include "participant_message.h"
#include "remote_participant.h"
#include "spdp.h"

namespace {

const DiscoveryOps kDiscoveryOps = {
    .on_announce = BuiltinParticipantWriter_on_announce,
    .on_lease_check = DomainParticipantProxy_on_liveliness,
    .on_liveliness = ParticipantMessage_assert_liveliness,
    .write_deleted = Spdp_write_deleted,
    .delete_remote_participant = DomainParticipantProxy_delete,
    .write_created = Spdp_write_created,
    .writer_created = nullptr,
    .writer_qos_changed = nullptr,
    .writer_deleted = nullptr,
    .reader_created = nullptr,
    .reader_qos_changed = nullptr,
    .reader_deleted = nullptr,
    .process_participant = BuiltinParticipantReader_process,
    .process_publications = nullptr,
    .process_subscriptions = nullptr,
    .process_participant_message = BuiltinParticipantMessageReader_on_data_available,
    .deserialize_publication = nullptr,
    .deserialize_subscription = nullptr,
    .solicit_participant = Spdp_solicit_participant,
};

struct InstallDiscovery {
  InstallDiscovery() { DomainParticipant_install_discovery_ops(&kDiscoveryOps); }
} install_discovery;

}  // namespace

const DiscoveryOps *Discovery_ops_table() {
  return &kDiscoveryOps;
}
