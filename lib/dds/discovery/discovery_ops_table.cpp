// The table through which the domain entities call discovery, installed
// when the library (or a program linking this component whole) is loaded.
// Each slot is one line, so that the parts of discovery fill theirs
// independently.
#include "auth_endpoints.h"
#include "discovery_ops.h"
#include "factory.h"
#include "local_match.h"
#include "monitor.h"
#include "participant_message.h"
#include "remote_participant.h"
#include "sedp.h"
#include "spdp.h"
#include "static_discovery.h"

namespace {

// Named initializers must keep the declaration order of DiscoveryOps, and a slot left out is
// value-initialized (null for a plain function pointer) without an error. Creation and QoS change
// share one function for writers, and likewise for readers, so Sedp_writer_created and
// Sedp_reader_created must also cope with an endpoint that was announced before.
const DiscoveryOps kDiscoveryOps = {
    .on_announce = BuiltinParticipantWriter_on_announce,
    .on_lease_check = DomainParticipantProxy_on_liveliness,
    .on_liveliness = ParticipantMessage_assert_liveliness,
    .write_deleted = Spdp_write_deleted,
    .delete_remote_participant = DomainParticipantProxy_delete,
    .write_created = Spdp_write_created,
    .writer_created = Sedp_writer_created,
    .writer_qos_changed = Sedp_writer_created,
    .writer_deleted = Sedp_writer_deleted,
    .reader_created = Sedp_reader_created,
    .reader_qos_changed = Sedp_reader_created,
    .reader_deleted = Sedp_reader_deleted,
    .match_local_writer = Discovery_match_local_writer,
    .match_local_reader = Discovery_match_local_reader,
    .process_participant = BuiltinParticipantReader_process,
    .process_publications = BuiltinPublicationsReader_on_data_available,
    .process_subscriptions = BuiltinSubscriptionsReader_on_data_available,
    .process_participant_message = BuiltinParticipantMessageReader_on_data_available,
    .deserialize_publication = Sedp_deserialize_publication,
    .deserialize_subscription = Sedp_deserialize_subscription,
    .solicit_participant = Spdp_solicit_participant,
    .on_security_event = Security_on_event,
    .process_stateless_message = BuiltinParticipantStatelessMessageReader_process,
    .process_participant_secure = BuiltinParticipantSecureReader_on_data_available,
    .on_volatile_message = BuiltinParticipantVolatileMessageReader_on_data_available,
    .finish_authentication = DomainParticipantProxy_finish_authentication,
    .bind_static = dds_StaticDiscoveringDomainParticipant_init,
    .monitor_register_types = dds_monitor_register_types,
    .monitor_start = dds_monitor_start,
    .monitor_publish_enabled = dds_monitor_publish_enabled,
    .monitor_stop = dds_monitor_stop,
    .monitor_free = dds_monitor_free,
    .monitor_participant_changed = dds_monitor_DomainParticipantDescription_publish,
    .monitor_writer_changed = dds_monitor_DataWriterDescription_publish,
    .monitor_reader_changed = dds_monitor_DataReaderDescription_publish,
};

// The constructor runs during static initialization, when globals of other source files may not be
// constructed yet, so the install functions must not depend on them. kDiscoveryOps is defined
// above the object and is therefore ready by then.
struct InstallDiscovery {
  InstallDiscovery() {
    // Only the address is handed over; the table is constant and has static storage, so the
    // pointer stays good until the program or library is unloaded.
    DomainParticipant_install_discovery_ops(&kDiscoveryOps);
    // The factory gets the init functions of static discovery and monitoring, and the latter's
    // shutdown, through calls of their own; they have no slot in the table.
    DomainParticipantFactory_install_static_discovery(dds_StaticDiscovery_init);
    DomainParticipantFactory_install_monitoring(dds_monitor_init, dds_monitor_shutdown);
  }
} install_discovery;

}  // namespace

// Returns the same table the constructor installs, whether or not that has run. A reference to
// this function also makes a linker take this object out of a static archive, and the installer
// with it.
const DiscoveryOps *Discovery_ops_table() {
  return &kDiscoveryOps;
}
