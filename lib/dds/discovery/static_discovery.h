// Static discovery: participants that read one described topology find each
// other's writers and readers without SEDP (ONLY mode), or without sending
// the SEDP records of the described ones (HYBRID mode: each side builds the
// other's records and its SEDP writers hold its own, so the ordinary SEDP
// acknowledgements agree without a DATA(w) or DATA(r) on the wire). Both
// sides derive the same entity ids from the description (the numbering
// below), and a digest of the whole description, announced in SPDP, proves
// that they read the same one.
//
// Threading: the hash is computed once during the single-threaded library
// start-up and only read afterwards. Binding runs on the thread creating the
// participant, before it is enabled; matching and fabricating a remote's
// endpoints run on the participant's protocol thread and only read the
// configuration.
#pragma once

#include <cstdint>
#include <vector>

#include "config.h"
#include "config_static.h"
#include "data.h"
#include "rtps_participant.h"
#include "participant_proxy.h"

// Mode words of /STATIC_DISCOVERY/type.
inline constexpr int32_t STATIC_DISCOVERY_MODE_DISABLE = 0;
inline constexpr int32_t STATIC_DISCOVERY_MODE_HYBRID = 1;
inline constexpr int32_t STATIC_DISCOVERY_MODE_ONLY = 2;

// The MD5 digest of the described topology into sd->hash: the mode word,
// then per participant in configuration order its id, its topics (sorted by
// topic then type name, with their type hashes), its readers and its writers
// (sorted, each with its QoS in little-endian XCDR2). Reordering described
// endpoints does not change it; any other difference does.
void StaticDiscovery_generate_hash(ConfigStaticDiscovery *sd);
// The hash of the library's configuration; true (start-up goes on).
bool dds_StaticDiscovery_init();

// The configured participant a remote announced: null when static discovery
// is off, an argument is null, the announced hash is all zero or differs
// from ours; else the first configured participant matching `id`.
StaticDiscoveryParticipant *dds_StaticDiscovery_find_info(const uint8_t *hash, const char *id);

// Entity ids of the description's endpoints: the writer at sorted position
// k (from 1) has key k, the reader at position j key writers + j; the kind
// byte says whether the topic's type has a key.
uint32_t StaticDiscovery_writer_entity_id(uint32_t position, bool keyed);
uint32_t StaticDiscovery_reader_entity_id(uint32_t writers, uint32_t position, bool keyed);
// Bind a local participant to the first description whose id pattern matches
// `id`: reserve its endpoints' ids and keys. Unbound (with the reason
// logged) when nothing matches or memory is short.
void dds_StaticDiscoveringDomainParticipant_init(RtpsParticipant *participant, const char *id);

// A described local writer (reader) was created: hand the described remote
// readers (writers) of its topic over to matching again, since they were
// entered when the remote participant was found, maybe before it existed.
void StaticDiscovery_match_local_writer(RtpsWriter *writer);
void StaticDiscovery_match_local_reader(RtpsReader *reader);

// True when /STATIC_DISCOVERY/type is HYBRID: the description seeds SEDP
// instead of replacing it.
bool StaticDiscovery_hybrid();

// How many SEDP records HYBRID mode builds for one side (writers or readers)
// of a description: one per described endpoint whose topic the description
// holds. Both participants derive the sequence numbers of these records from
// this count (see dds_StaticDiscoveringDomainParticipantProxy_init).
uint32_t StaticDiscovery_sedp_record_count(const StaticDiscoveryParticipant *entry, bool writers);

// The SEDP records fabricated for a remote participant's described writers
// (DATA(w)) and readers (DATA(r)) in HYBRID mode, each list in the order of
// the sequence numbers the records carry (1, 2, ...). Records still held
// when the lists go are freed.
struct StaticSedpRecords {
  std::vector<Data *> writers;
  std::vector<Data *> readers;

  StaticSedpRecords() = default;
  StaticSedpRecords(const StaticSedpRecords &) = delete;
  StaticSedpRecords &operator=(const StaticSedpRecords &) = delete;
  ~StaticSedpRecords() { clear(); }
  void clear();
};

// A DATA(w) / DATA(r) of a described endpoint of the remote participant
// `record`, as its SEDP writer would have sent it to `participant` (source:
// the remote prefix; destination: ours; little-endian flag set); null when
// it cannot be built.
Data *StaticDiscoveryDataWriter_create_sedp(const StaticDiscoveryDataWriter *writer, RtpsParticipant *participant,
                                            const DomainParticipantProxy *record, uint32_t entity_id,
                                            const dds_PublisherQos *publisher_qos, const StaticDiscoveryTopic *topic);
Data *StaticDiscoveryDataReader_create_sedp(const StaticDiscoveryDataReader *reader, RtpsParticipant *participant,
                                            const DomainParticipantProxy *record, uint32_t entity_id,
                                            const dds_SubscriberQos *subscriber_qos, const StaticDiscoveryTopic *topic);

// A remote participant matched description `entry`. ONLY mode: its
// described writers and readers are entered as discovered and matched
// against the local endpoints. HYBRID mode: their SEDP records are appended
// to `records` (nothing happens without it), for the caller to hand to the
// SEDP readers; when one cannot be built both lists are emptied.
void dds_StaticDiscoveringDomainParticipantProxy_init(DomainParticipantProxy *record,
                                                      const StaticDiscoveryParticipant *entry,
                                                      StaticSedpRecords *records);
