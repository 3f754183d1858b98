// Endpoint matching: the one rule set that decides whether a data writer and a
// data reader match (type, request-offered QoS, partitions, keyed-ness, exclusion).
//
// The rules read two small views, one per endpoint, that the caller fills from
// whatever it holds: a local DataWriter or DataReader (with its topic, type
// support and publisher or subscriber) or a discovered DataWriterInfo or
// DataReaderInfo. Every view field is borrowed; nothing here copies, allocates
// or keeps a pointer past the call. The two matching wrappers of the entities
// reduce to: fill a MatchWriterView and a MatchReaderView, call
// match_local_writer or match_local_reader with the local endpoint's
// incompatible-QoS status, then run the match or mismatch callback on its
// answer.
//
// A wrapper, in outline (the writer side; the reader side mirrors it):
//   MatchWriterView w{};
//   w.entity_id = <writer's entity id>;
//   w.type = match_local_type_view(<topic's type support>, <topic's type name>);
//   w.qos = <writer's QoS>;
//   w.presentation = &<publisher QoS>.presentation;
//   w.partition = <publisher QoS>.partition.name;
//   w.exclusion = <creation exclusion list>; w.exclusion_count = <its length>;
//   MatchReaderView r{};
//   r.entity_id = info->entity_id;
//   r.guid = info->guid;
//   r.type = {{<proxy vendor id>}, info->typehash_method, info->typehash, info->type_name, info->type_information};
//   r.qos = &info->qos;
//   r.presentation = &info->group_qos.presentation;
//   r.partition = info->group_qos.partition.name;
//   MatchResult result;
//   if (match_local_writer(&w, &r, {&<offered status>.last_policy_id, <its policy counts>}, &result))
//     on_matched(writer, info, context);
//   else
//     on_unmatched(writer, info, result, context);
//
// Threading: nothing here locks. The caller holds whatever protects the
// records the views point into (an info's `lock`, the entity's QoS) and the
// status mutex of the local endpoint whose incompatible-QoS counters the
// checks raise.
#pragma once

#include <cstdint>

#include <korvodds/dcps_seq.h>
#include <korvodds/dds_qos.h>
#include <korvodds/typesupport.h>

// ---- Match result -----------------------------------------------------------

// Why a writer and a reader did not match, handed to the mismatch callback.
// The rules start from {0, 1, 0, 0, 0} and stop at the first failing step, so
// a field whose step was never reached keeps that start value (partition
// matched 0 after a QoS violation, for instance). kind_matched is always set.
struct MatchResult {
  int32_t violations;         // QoS policies found incompatible (group + topic checks)
  uint8_t type_matched;       // 1: type hash, name and assignability agree
  uint8_t partition_matched;  // 1: some partition name of one side matches one of the other
  uint8_t kind_matched;       // 1: both keyed or both unkeyed
  uint8_t excluded;           // 1: the reader is on the writer's exclusion list
};

// ---- Incompatible-QoS status of the local endpoint ---------------------------

// Number of policy ids (0 to 26), the length of a policy-count array.
inline constexpr int32_t MATCH_QOS_POLICY_COUNT = 27;

// One entry of an endpoint's incompatible-QoS status. An endpoint keeps
// MATCH_QOS_POLICY_COUNT of them, entry i holding policy id i; this is also
// the 8-byte element image of dds_QosPolicyCountSeq.
struct QosPolicyCount {
  dds_QosPolicyId_t policy_id;
  int32_t count;
};

// Where the checks record what they find: the status's last-policy-id word
// (required) and its policy-count array indexed by policy id (may be null:
// nothing is counted). Each violation writes its policy id to last_policy_id
// and raises policies[id].count by one, directly; total_count and the status
// bit are the caller's, from MatchResult.violations.
struct MatchQosStatus {
  dds_QosPolicyId_t *last_policy_id;
  QosPolicyCount *policies;
};

// What the checks of one writer-reader pair found incompatible, counted apart
// from the endpoint's status so that the endpoint adds it under its own lock.
struct MatchQosFindings {
  dds_QosPolicyId_t last_policy_id;
  QosPolicyCount policies[MATCH_QOS_POLICY_COUNT];  // entry i holds policy id i
  MatchQosStatus status() { return {&last_policy_id, policies}; }
  MatchQosFindings() : last_policy_id(0) {
    for (int32_t i = 0; i < MATCH_QOS_POLICY_COUNT; ++i) policies[i] = {i, 0};
  }
};

// The layout of the public incompatible-QoS status records (offered and
// requested alike; the entities check it where they see both).
struct MatchQosPublicStatus {
  int32_t total_count;
  int32_t total_count_change;
  dds_QosPolicyId_t last_policy_id;
  dds_QosPolicyCountSeq *policies;
};

// What a listener receives for an incompatible-QoS status: the public record,
// whose `policies` points at the sequence header and entries that follow it in
// the same block, so that the one free of the listener's copy releases it all.
struct MatchQosStatusCopy {
  MatchQosPublicStatus status;
  cdr_sequence policies;
  QosPolicyCount entries[MATCH_QOS_POLICY_COUNT];
};

// Fill `copy` (which may be moved only with its entries) from an endpoint's
// counters: every entry, policy id i at index i.
void match_qos_status_copy(MatchQosStatusCopy *copy, int32_t total_count, int32_t total_count_change,
                           dds_QosPolicyId_t last_policy_id, const QosPolicyCount *policies);
// Replace what `sequence` holds by the MATCH_QOS_POLICY_COUNT entries of
// `policies`. False when it could not grow; a null sequence is left alone.
bool match_qos_policies_fill(dds_QosPolicyCountSeq *sequence, const QosPolicyCount *policies);

// ---- Endpoint views ------------------------------------------------------------

// The type side of an endpoint.
struct MatchTypeView {
  // Vendor of the participant that described the type: OWN_VENDOR_ID (01 11)
  // for a local endpoint, the participant proxy's vendor id for an info.
  uint8_t vendor_id[2];
  // How `typehash` was made (CONFIG_TYPEHASH_NONE / _TYPEOBJECT / _METASTRING):
  // match_local_typehash_method() for a local endpoint, the info's
  // `typehash_method` for a discovered one.
  uint32_t typehash_method;
  // 16 bytes: the type support's hash, or the info's announced hash. Null or
  // all zero is the nil hash (no hash).
  const uint8_t *typehash;
  // The topic's type name (local) or the info's `type_name`. Null reads as "".
  const char *type_name;
  // A DDS_XTypes_TypeInformation sample (the type support's, or the info's
  // `type_information`), or null when there is none.
  const void *type_information;
  // The metastring describing the type (the type support's, or the info's
  // announced `cdrmeta`), or null. With both sides' texts and type-object
  // hashes that differ, assignability of the two descriptions decides.
  const char *metastring;
};

// A data writer: local (DataWriter with its topic and publisher) or
// discovered (DataWriterInfo).
struct MatchWriterView {
  uint32_t entity_id;  // kind in the low four bits decides keyed-ness
  MatchTypeView type;
  const dds_DataWriterQos *qos;                   // required
  const dds_PresentationQosPolicy *presentation;  // publisher's (info: group_qos.presentation); required
  const dds_StringSeq *partition;                 // publisher's partition names; null = none
  // Local writers only: GUIDs of the readers this writer must never match
  // (given at creation), 16 bytes each in the form of DataReaderInfo.guid.
  // Null / 0 for a DataWriterInfo and for writers without a list.
  const uint8_t (*exclusion)[16];
  uint32_t exclusion_count;
};

// A data reader: local (DataReader with its topic and subscriber) or
// discovered (DataReaderInfo).
struct MatchReaderView {
  uint32_t entity_id;
  // 16 bytes in the form of DataReaderInfo.guid, compared with the writer's
  // exclusion list; null is never excluded.
  const uint8_t *guid;
  MatchTypeView type;
  const dds_DataReaderQos *qos;  // required
  // The reader's TypeConsistencyEnforcement; null means qos->type_consistency.
  const dds_TypeConsistencyEnforcementQosPolicy *type_consistency;
  const dds_PresentationQosPolicy *presentation;  // subscriber's (info: group_qos.presentation); required
  const dds_StringSeq *partition;                 // subscriber's partition names; null = none
};

// The TYPEHASH_METHOD of the configuration (METASTRING while no configuration
// record exists): the method a local endpoint's type hash was made with.
uint32_t match_local_typehash_method();

// A local endpoint's type view: this system's vendor id, the configured
// method, the type support's hash and TypeInformation, and `type_name`
// (the topic's type name; the type support holds no type name of its own).
// A null type support gives a view without hash or TypeInformation.
MatchTypeView match_local_type_view(const dds_TypeSupport *type_support, const char *type_name);

// ---- The decision ---------------------------------------------------------------

// Decide whether a local writer and a discovered (or local) reader match,
// counting into the writer's offered incompatible-QoS status. Steps, each
// ending in a mismatch when it fails:
//  1. kind: keyed-ness (entity kinds 2 and 7 are keyed) is compared; acted on in step 6;
//  2. type hash, when both types come from this vendor with the same hash
//     method: equal hashes go on to step 3; when either is nil step 3 is
//     skipped; other hashes are a type mismatch;
//  3. type name equality;
//  4. assignability of the two TypeInformations' complete identifiers under
//     the reader's TypeConsistencyEnforcement, when both have one;
//  5. type mismatch ends here; otherwise the presentation and topic checks run
//     and count into `offered`; any violation is a mismatch;
//  6. partitions (is_partition_matched of the reader's and the writer's
//     names), then keyed-ness;
//  7. the reader's GUID on the writer's exclusion list sets `excluded`.
// Returns true on a match. `result` (required) receives the reasons either
// way. A missing view, QoS, presentation or last-policy-id is a mismatch with
// nothing counted and type_matched 0.
bool match_local_writer(const MatchWriterView *writer, const MatchReaderView *reader, MatchQosStatus offered,
                        MatchResult *result);

// The twin for a local reader and a discovered (or local) writer: the same
// steps without step 7, counting into the reader's requested status;
// is_partition_matched gets the writer's names first.
bool match_local_reader(const MatchReaderView *reader, const MatchWriterView *writer, MatchQosStatus requested,
                        MatchResult *result);

// ---- The checks and helpers --------------------------------------------------------

// Presentation rules, offered by the publisher and requested by the
// subscriber: the access scope offered must reach the one requested, and a
// requested coherent or ordered access must be offered. Each violation logs
// "Participant incompatible qos: PRESENTATION.<member> violation" at level 3
// and counts policy 3 into `policies` and `last_policy_id`. Returns the number
// of violations. Null last_policy_id: logs "Participant Null pointer:
// last_policy_id" at level 4 and gives 0; a null policy likewise ("offered",
// "requested"). Null `policies`: nothing is counted.
int32_t DomainParticipant_check_group_qos_violation(const dds_PresentationQosPolicy *offered,
                                                    const dds_PresentationQosPolicy *requested,
                                                    QosPolicyCount *policies, dds_QosPolicyId_t *last_policy_id);

// The request-offered rules between a writer's and a reader's QoS, in order:
// durability kind (2), deadline period (4), latency budget (5), ownership
// kind (6), liveliness kind and lease duration (8, two rules counted apart),
// reliability kind (11), destination order kind (12), data representation
// (23: the writer's first id, XCDR without a list, must be one the reader
// lists, only XCDR without a list). Durations compare in nanoseconds with the
// infinite one largest. Each violation logs "Participant incompatible qos:
// <POLICY>.<member> violation" at level 3 and is counted like the group
// check. Returns the number of violations; null arguments as above.
int32_t DomainParticipant_check_topic_qos_violation(const dds_DataWriterQos *offered,
                                                    const dds_DataReaderQos *requested, QosPolicyCount *policies,
                                                    dds_QosPolicyId_t *last_policy_id);

// True when some remote name and some local name match: both empty, or either
// one, not empty, taken as an fnmatch pattern (flags 0) accepts the other. An
// empty or null list counts as a list holding one empty name; a null text in
// a list reads as "". At log level 1 or below the outcome and both lists are
// logged ("is_partition_matched: true", "lhs partition names:", "- [name]"...).
bool is_partition_matched(const dds_StringSeq *remote, const dds_StringSeq *local);

// True for the keyed entity kinds (low four bits 2: writer with key, 7:
// reader with key).
constexpr bool entity_id_is_keyed(uint32_t entity_id) {
  return (entity_id & 0xFu) == 0x2u || (entity_id & 0xFu) == 0x7u;
}

// The reader entity id that pairs with a writer entity id: kind 2 becomes 7
// and kind 3 becomes 4 in the low four bits, the rest kept; any other kind
// gives 0 (0x000100C2 -> 0x000100C7; a participant's 0x000001C1 -> 0).
constexpr uint32_t WRITER_TO_READER(uint32_t entity_id) {
  switch (entity_id & 0xFu) {
    case 0x2u:
      return (entity_id & ~0xFu) | 0x7u;
    case 0x3u:
      return (entity_id & ~0xFu) | 0x4u;
    default:
      return 0;
  }
}

// The value text of the first property named `name` (exact comparison, in
// order), or null when there is none or an argument is null.
const char *PropertyQos_find_value(const dds_PropertyQosPolicy *policy, const char *name);
// The value (an octet sequence) of the first binary property named `name`,
// or null likewise.
const dds_OctetSeq *PropertyQos_find_binary_value(const dds_PropertyQosPolicy *policy, const char *name);
