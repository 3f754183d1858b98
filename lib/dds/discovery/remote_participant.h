// Discovery's side of a remote participant: creating, registering and
// deleting its record, its lease, the tables of its writers and readers with
// their filtered iterators, the connection of its built-in endpoints to the
// local ones, and the match callbacks that create or refuse the per-match
// proxies of its application endpoints.
//
// Ownership and threading:
// - The record is counted (see participant_proxy.h). Create answers it with
//   the creator's count, which delete gives back; the participant's table,
//   every lookup, queued event and discovery record hold one more each.
// - Creation, deletion, the lease check, the built-in connection and the
//   SEDP hand-over run on the local participant's protocol thread; deletion
//   also on the application thread that deletes the participant.
// - An info iterator holds its table's mutex from the lookup until its
//   has_next answers false. A caller that stops early must not leak the
//   lock: InfoWalk (below) ends the walk when it goes out of scope.
#pragma once

#include <cstdint>

#include "endpoint.h"
#include "json_fwd.h"
#include "rtps_participant.h"
#include "participant_proxy.h"

// ---- Entity ids of the built-in endpoints ---------------------------------------

inline constexpr uint32_t ENTITYID_SPDP_WRITER = 0x000100c2u;
inline constexpr uint32_t ENTITYID_SPDP_READER = 0x000100c7u;
inline constexpr uint32_t ENTITYID_PUBLICATIONS_WRITER = 0x000003c2u;
inline constexpr uint32_t ENTITYID_PUBLICATIONS_READER = 0x000003c7u;
inline constexpr uint32_t ENTITYID_SUBSCRIPTIONS_WRITER = 0x000004c2u;
inline constexpr uint32_t ENTITYID_SUBSCRIPTIONS_READER = 0x000004c7u;
inline constexpr uint32_t ENTITYID_PARTICIPANT_MESSAGE_WRITER = 0x000200c2u;
inline constexpr uint32_t ENTITYID_PARTICIPANT_MESSAGE_READER = 0x000200c7u;
inline constexpr uint32_t ENTITYID_STATELESS_MESSAGE_WRITER = 0x000201c3u;
inline constexpr uint32_t ENTITYID_STATELESS_MESSAGE_READER = 0x000201c4u;
inline constexpr uint32_t ENTITYID_SECURE_SPDP_WRITER = 0xff0101c2u;
inline constexpr uint32_t ENTITYID_SECURE_SPDP_READER = 0xff0101c7u;
inline constexpr uint32_t ENTITYID_SECURE_PUBLICATIONS_WRITER = 0xff0003c2u;
inline constexpr uint32_t ENTITYID_SECURE_PUBLICATIONS_READER = 0xff0003c7u;
inline constexpr uint32_t ENTITYID_SECURE_SUBSCRIPTIONS_WRITER = 0xff0004c2u;
inline constexpr uint32_t ENTITYID_SECURE_SUBSCRIPTIONS_READER = 0xff0004c7u;
inline constexpr uint32_t ENTITYID_SECURE_PARTICIPANT_MESSAGE_WRITER = 0xff0200c2u;
inline constexpr uint32_t ENTITYID_SECURE_PARTICIPANT_MESSAGE_READER = 0xff0200c7u;
inline constexpr uint32_t ENTITYID_VOLATILE_MESSAGE_SECURE_WRITER = 0xff0202c3u;
inline constexpr uint32_t ENTITYID_VOLATILE_MESSAGE_SECURE_READER = 0xff0202c4u;

// ---- The record -------------------------------------------------------------------

// What an SPDP announcement tells about a new remote participant.
struct DomainParticipantProxyAnnouncement {
  uint8_t vendor_id[2];
  const uint8_t *guid_prefix;  // 12 bytes
  const rtps_Locator *meta_multicast_locator;
  const rtps_Locator *meta_unicast_locator;
  const rtps_Locator *default_multicast_locator;
  const rtps_Locator *default_unicast_locator;
  const rtps_Locator *shared_memory_locator;  // each locator may be null
  uint32_t builtin_endpoint_set;
  uint64_t lease_duration;               // ns; UINT64_MAX = infinite
  const uint8_t *static_discovery_hash;  // 16 bytes, or null
  const char *static_discovery_id;       // or null
  uint16_t product_version;
};

// A new record, registered in the participant's table, with its SPDP
// records and proxies (and its stateless-message ones when this participant
// has stateless-message endpoints); null after logging (nothing is left
// behind: no record, event or table entry).
DomainParticipantProxy *DomainParticipantProxy_create(RtpsParticipant *participant,
                                                      const DomainParticipantProxyAnnouncement *announcement);
// Cancel its events, take it out of the participant's table, delete its
// discovery records and give back the creator's count. 1 when the table held
// it.
int DomainParticipantProxy_delete(DomainParticipantProxy *record);
// The destructor the last count runs.
void DomainParticipantProxy_free(void *record);
// A record of a participant of this process lets go of it: no in-process
// hand-over reaches it through the record from then on, and one in progress
// has ended when this returns. Nothing for a record of another process.
void DomainParticipantProxy_unlink_local(DomainParticipantProxy *record);
korvo::json::Value DomainParticipantProxy_dump(DomainParticipantProxy *record);

// Event 0x104: expire the record when a whole lease passed without hearing
// from it, else check again when the lease would run out.
void DomainParticipantProxy_on_liveliness(DomainParticipantProxy *record, RtpsParticipant *participant);
// The delay of the next lease check at `now`, or LEASE_EXPIRED. A reception
// time in the future (clocks of other threads) counts as now.
inline constexpr uint64_t LEASE_EXPIRED = UINT64_MAX;
uint64_t DomainParticipantProxy_lease_remaining(uint64_t lease, uint64_t last_reception, uint64_t now);
// Queue the lease check after `delay` (never for an infinite lease).
bool DomainParticipantProxy_schedule_lease_check(DomainParticipantProxy *record, uint64_t delay);

// ---- Tables of the remote's writers and readers ------------------------------------
// Add, remove, get and contains are the domain's (endpoint.h).

// An iterator over a table's records whose topic and type names equal the
// given ones (256 bytes compared; null matches all). It holds the table's
// mutex until has_next answers false, which also frees it; next answers the
// record has_next found, without a count.
struct InfoIterator {
  bool (*has_next)(InfoIterator *self);
  void *(*next)(InfoIterator *self);
};
InfoIterator *DomainParticipantProxy_lookup_datawriter_infos(DomainParticipantProxy *record, const char *topic_name,
                                                             const char *type_name);
InfoIterator *DomainParticipantProxy_lookup_datareader_infos(DomainParticipantProxy *record, const char *topic_name,
                                                             const char *type_name);
bool datawriter_info_iterator_has_next(InfoIterator *self);
void *datawriter_info_iterator_next(InfoIterator *self);
bool datareader_info_iterator_has_next(InfoIterator *self);
void *datareader_info_iterator_next(InfoIterator *self);

// Runs an iterator to its end when the walk is abandoned (break, return or
// an exception), so that its table's mutex is always released.
template <typename Info>
class InfoWalk {
 public:
  explicit InfoWalk(InfoIterator *it) : it_(it) {}
  ~InfoWalk() {
    if (!done_)
      while (it_->has_next(it_)) {
      }
  }
  InfoWalk(const InfoWalk &) = delete;
  InfoWalk &operator=(const InfoWalk &) = delete;
  // The next record, or null at the end.
  Info *next() {
    if (done_) return nullptr;
    if (!it_->has_next(it_)) {
      done_ = true;
      return nullptr;
    }
    return static_cast<Info *>(it_->next(it_));
  }

 private:
  InfoIterator *it_;
  bool done_ = false;
};

// ---- The SEDP hand-over and the match callbacks -------------------------------------

// The pair a hand-over passes through the matching predicate to the
// callbacks: the remote participant record and the local endpoint's existing
// proxy of the remote endpoint (with a count held by the hand-over), or null.
struct MatchContext {
  DomainParticipantProxy *record;
  void *existing;
};

// Match a remote writer (reader) against every local reader (writer) of its
// topic.
void DomainParticipantProxy_on_sedp_writer(DomainParticipantProxy *record, DataWriterInfo *info);
void DomainParticipantProxy_on_sedp_reader(DomainParticipantProxy *record, DataReaderInfo *info);

void DomainParticipantProxy_on_reader_matched_info(RtpsReader *reader, DataWriterInfo *info, void *context);
void DomainParticipantProxy_on_reader_unmatched_info(RtpsReader *reader, DataWriterInfo *info,
                                                     const struct MatchResult *result, void *context);
void DomainParticipantProxy_on_writer_matched_info(RtpsWriter *writer, DataReaderInfo *info, void *context);
void DomainParticipantProxy_on_writer_unmatched_info(RtpsWriter *writer, DataReaderInfo *info,
                                                     const struct MatchResult *result, void *context);

// ---- Built-in endpoint connection ----------------------------------------------------

bool DomainParticipantProxy_connect_builtin_endpoints(DomainParticipantProxy *record);
bool DomainParticipantProxy_connect_std_builtin_endpoints(DomainParticipantProxy *record);
bool DomainParticipantProxy_create_builtin_key_exchange_entities(DomainParticipantProxy *record);
// The handshake with `record`'s participant is over: its key-exchange
// endpoints are created, `announcement` (the plug-in's crypto tokens, or
// null; taken over) is sent through the volatile writer, and the built-in
// endpoints are connected.
void DomainParticipantProxy_finish_authentication(DomainParticipantProxy *record, void *announcement);

// The remote participant's GUID: its prefix then 00 00 01 c1.
void DomainParticipantProxy_participant_guid(const DomainParticipantProxy *record, uint8_t guid[16]);
