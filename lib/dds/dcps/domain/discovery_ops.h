// The calls the domain entities make into discovery, which sits above them.
// Discovery installs its table once, when the library is loaded; until then
// (and in programs that link the domain alone) every slot reads as null and
// each call site keeps the behaviour of a participant without discovery.
//
// Threading: the table is installed before any participant exists and is
// never changed afterwards; slots are read without a lock.
#pragma once

#include <cstdint>

struct Data;
struct dds_DomainParticipant;
struct dds_DataWriter;
struct dds_DataReader;
struct DomainParticipantProxy;
struct korvo_event_node;

struct DiscoveryOps {
  // Event 0x100: announce the participant through its SPDP writer, to one
  // remote participant or (destination null) to all.
  void (*on_announce)(dds_DataWriter *spdp_writer, DomainParticipantProxy *destination);
  // Event 0x104: the lease check of one remote participant.
  void (*on_lease_check)(DomainParticipantProxy *record, dds_DomainParticipant *participant);
  // Events 0x101 and 0x102: assert the participant's liveliness to every
  // remote participant through the participant-message writers (automatic
  // or manual kind).
  void (*on_liveliness)(dds_DomainParticipant *participant, bool manual);
  // Participant deletion: the SPDP disposal, sent once its engines stopped,
  // then the deletion of every remote participant record.
  void (*write_deleted)(dds_DomainParticipant *participant);
  int (*delete_remote_participant)(DomainParticipantProxy *record);
  // Send the participant's SPDP announcement through its SPDP writer to one
  // remote participant (null: multicast); false when it could not be built
  // or sent.
  bool (*write_created)(dds_DataWriter *spdp_writer, DomainParticipantProxy *destination);
  // The SEDP announcements of local application writers and readers.
  void (*writer_created)(dds_DataWriter *writer);
  void (*writer_qos_changed)(dds_DataWriter *writer);
  void (*writer_deleted)(dds_DataWriter *writer);
  void (*reader_created)(dds_DataReader *reader);
  void (*reader_qos_changed)(dds_DataReader *reader);
  void (*reader_deleted)(dds_DataReader *reader);
  // A new local application writer or reader is matched with the remote
  // endpoints of its topic already known (through the security plug-in's
  // checks when the participant has a security handle).
  void (*match_local_writer)(dds_DataWriter *writer);
  void (*match_local_reader)(dds_DataReader *reader);
  // The processing functions of the built-in readers: SPDP (0x000100c7),
  // SEDP publications (0x000003c7) and subscriptions (0x000004c7), and the
  // participant message (0x000200c7). Each takes over the record.
  int (*process_participant)(dds_DataReader *reader, Data *record);
  int (*process_publications)(dds_DataReader *reader, Data *record);
  int (*process_subscriptions)(dds_DataReader *reader, Data *record);
  int (*process_participant_message)(dds_DataReader *reader, Data *record);
  // The samples the application reads from the two SEDP readers.
  void *(*deserialize_publication)(dds_DataReader *reader, Data *record, void *target);
  void *(*deserialize_subscription)(dds_DataReader *reader, Data *record, void *target);
  // A built-in reader heard a writer of a participant it has no record of:
  // multicast an SPDP announcement that names that participant as solicited
  // peer. The caller keeps its record.
  void (*solicit_participant)(dds_DataReader *reader, const Data *record);
  // The security plug-in's events 0x1000 to 0x1006 on the protocol engine;
  // true when run. The dispatcher then releases the first word (the writer
  // reference) and, for 0x1004 and 0x1005, frees the GUID copy.
  bool (*on_security_event)(korvo_event_node *node);
  // The stateless message reader's (0x000201c4) processing function and the
  // volatile message reader's (0xff0202c4) data-available handler; each
  // takes over the record.
  int (*process_stateless_message)(dds_DataReader *reader, Data *record);
  // The secure SPDP reader's (0xff0101c7) processing function.
  int (*process_participant_secure)(dds_DataReader *reader, Data *record);
  void (*on_volatile_message)(dds_DataReader *reader, Data *record);
  // The end of the handshake with `record`'s participant: its key-exchange
  // endpoints are created, the plug-in's crypto announcement (or null) goes
  // out through the volatile writer, which owns it from then on, and the
  // built-in endpoints are connected.
  void (*finish_authentication)(DomainParticipantProxy *record, void *announcement);
  // Participant creation, after the built-in endpoints exist and before
  // enabling: bind the participant to the static-discovery description whose
  // id pattern matches `id` (unbound when none does; creation goes on).
  void (*bind_static)(dds_DomainParticipant *participant, const char *id);
  // Monitoring, called only when the configuration enables it. Creation
  // registers the monitoring types (0, or the failed registration's code);
  // enabling starts it (0, or 1 on failure) and then publishes the
  // participant's descriptions; deletion stops it; the participant's
  // destructor frees its context. Enabling a writer or reader and every
  // QoS change publish the entity's description.
  int (*monitor_register_types)(dds_DomainParticipant *participant);
  int (*monitor_start)(dds_DomainParticipant *participant);
  void (*monitor_publish_enabled)(dds_DomainParticipant *participant);
  void (*monitor_stop)(dds_DomainParticipant *participant);
  void (*monitor_free)(void *context);
  void (*monitor_participant_changed)(dds_DomainParticipant *participant);
  void (*monitor_writer_changed)(dds_DataWriter *writer);
  void (*monitor_reader_changed)(dds_DataReader *reader);
};

// Installs the table (null restores "no discovery"). The table must outlive
// every participant.
void DomainParticipant_install_discovery_ops(const DiscoveryOps *ops);
// The installed table, or null.
const DiscoveryOps *DomainParticipant_discovery_ops();
