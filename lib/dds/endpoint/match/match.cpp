// Endpoint matching: the decision over two endpoint views, the presentation
// and request-offered QoS checks, partition matching and the property lookups.
#include "match.h"

#include <atomic>
#include <cstring>

#include <korvodds/arch.h>
#include <korvodds/glog.h>

#include "config.h"
#include "ref_core.h"
#include "rtps_message_bytes.h"
#include "rtps_time.h"
#include "typeobject.h"

// Every message here goes to the runtime's shared log, fetched anew on each use, so a caller
// passes no logger.
#define MATCH_LOG(level, ...) GLOG_WRITE(korvo::rt::runtime_log(), (level), __VA_ARGS__)

namespace {

// Lower numbers are more detailed: is_partition_matched writes its listing when the configured
// level is at or below kLevelDebug. A broken QoS rule logs at 3, a null argument at 4.
constexpr int32_t kLevelDebug = 1;
constexpr int32_t kLevelBadArgument = 3;
constexpr int32_t kLevelFailure = 4;

// ---- QoS checks ---------------------------------------------------------------

// Nanoseconds of a duration for ordering: the infinite one above every finite
// one, and a negative one (a peer may announce it) below zero rather than
// wrapped to a huge unsigned count.
int64_t duration_ns(const dds_Duration_t &duration) {
  // The infinite value is tested before the cast to signed, so it becomes INT64_MAX instead of
  // whatever the cast would make of it. The cast then brings a negative duration back below zero.
  const rtps_Time ns = rtps_dds_duration_to_time(&duration);
  return ns == RTPS_TIME_INFINITE ? INT64_MAX : static_cast<int64_t>(ns);
}

// A writer sends in the first representation it lists, XCDR when it lists
// none; a reader takes the ones it lists, only XCDR when it lists none.
bool representation_accepted(const dds_DataWriterQos &offered, const dds_DataReaderQos &requested) {
  // Just the writer's first entry counts. A writer listing XCDR2 then XCDR sends XCDR2, so a
  // reader listing XCDR alone is refused although both lists contain XCDR.
  const dds_DataRepresentationIdSeq *writer_ids = offered.data_representation.value;
  const dds_DataRepresentationId_t used = dds_DataRepresentationIdSeq_length(writer_ids) == 0
                                              ? dds_XCDR_DATA_REPRESENTATION
                                              : dds_DataRepresentationIdSeq_get(writer_ids, 0);
  const dds_DataRepresentationIdSeq *reader_ids = requested.data_representation.value;
  const uint32_t count = dds_DataRepresentationIdSeq_length(reader_ids);
  // An empty reader list acts like a list holding XCDR alone, so two empty lists are compatible.
  if (count == 0) return used == dds_XCDR_DATA_REPRESENTATION;
  for (uint32_t i = 0; i < count; ++i) {
    if (dds_DataRepresentationIdSeq_get(reader_ids, i) == used) return true;
  }
  return false;
}

// One request-offered rule: its policy, its log text and when it is broken.
struct TopicRule {
  // Also the index into the caller's policy counters in count_violation, so an id added to the
  // table must lie inside that array.
  dds_QosPolicyId_t policy;
  const char *violation;
  // Returns true when the pair is incompatible. The lambdas in the table capture nothing, which
  // lets them convert to this plain function pointer; a capturing one would not compile.
  bool (*violated)(const dds_DataWriterQos &offered, const dds_DataReaderQos &requested);
};

// In the order the checks run and log.
constexpr TopicRule kTopicRules[] = {
    {2, "DURABILITY.kind",
     [](const dds_DataWriterQos &o, const dds_DataReaderQos &r) { return o.durability.kind < r.durability.kind; }},
    {4, "DEADLINE.period",
     [](const dds_DataWriterQos &o, const dds_DataReaderQos &r) {
       // The writer must promise a period no longer than the reader asks for. Offered 2 s against
       // requested 1 s is broken; a reader asking for an infinite period accepts any offer, since
       // nothing exceeds INT64_MAX.
       return duration_ns(r.deadline.period) < duration_ns(o.deadline.period);
     }},
    {5, "LATENCY_BUDGET.duration",
     [](const dds_DataWriterQos &o, const dds_DataReaderQos &r) {
       return duration_ns(r.latency_budget.duration) < duration_ns(o.latency_budget.duration);
     }},
    {6, "OWNERSHIP.kind",
     [](const dds_DataWriterQos &o, const dds_DataReaderQos &r) { return o.ownership.kind != r.ownership.kind; }},
    {8, "LIVELINESS.kind",
     [](const dds_DataWriterQos &o, const dds_DataReaderQos &r) { return o.liveliness.kind < r.liveliness.kind; }},
    {8, "LIVELINESS.lease_duration",
     [](const dds_DataWriterQos &o, const dds_DataReaderQos &r) {
       // This shares policy id 8 with the kind rule above, so a pair that breaks both adds two to
       // that policy's counter and two to the violation total.
       return duration_ns(r.liveliness.lease_duration) < duration_ns(o.liveliness.lease_duration);
     }},
    {11, "RELIABILITY.kind",
     [](const dds_DataWriterQos &o, const dds_DataReaderQos &r) { return o.reliability.kind < r.reliability.kind; }},
    {12, "DESTINATION_ORDER.kind",
     [](const dds_DataWriterQos &o, const dds_DataReaderQos &r) {
       // Kinds compare by enum value, where by-reception is below by-source: a reader asking for
       // source order refuses a writer offering reception order, but not the reverse.
       return o.destination_order.kind < r.destination_order.kind;
     }},
    {23, "DATA_REPRESENTATION.value",
     [](const dds_DataWriterQos &o, const dds_DataReaderQos &r) { return !representation_accepted(o, r); }},
};

// Records one broken rule in the status and the log.
void count_violation(dds_QosPolicyId_t policy, const char *violation, QosPolicyCount *policies,
                     dds_QosPolicyId_t *last_policy_id) {
  // The policy id is overwritten on each call, so after several broken rules it names the one
  // recorded last. The counters are optional, the id pointer is not.
  MATCH_LOG(kLevelBadArgument, "Participant incompatible qos: %s violation", violation);
  *last_policy_id = policy;
  if (policies != nullptr) ++policies[policy].count;
}

// The null-argument rule of the two checks: logged, and nothing found.
bool check_arguments(const void *offered, const void *requested, const dds_QosPolicyId_t *last_policy_id) {
  // On false the callers return 0 violations, the same number as for a compatible pair. match()
  // rules these nulls out beforehand through views_complete, so there a zero does mean compatible.
  if (last_policy_id == nullptr) {
    MATCH_LOG(kLevelFailure, "Participant Null pointer: last_policy_id");
    return false;
  }
  if (offered == nullptr) {
    MATCH_LOG(kLevelFailure, "Participant Null pointer: offered");
    return false;
  }
  if (requested == nullptr) {
    MATCH_LOG(kLevelFailure, "Participant Null pointer: requested");
    return false;
  }
  return true;
}

// ---- Partitions -------------------------------------------------------------------

// Name `index` of a list; an empty list reads as one empty name.
const char *partition_name(const dds_StringSeq *names, uint32_t index) {
  // The length is tested first so that an empty list is never indexed. A null entry in a filled
  // list also reads as the empty name.
  const char *name = dds_StringSeq_length(names) == 0 ? nullptr : dds_StringSeq_get(names, index);
  return name != nullptr ? name : "";
}

// Gives at least 1, so the loops in is_partition_matched run once for an empty list and compare
// its one empty name. Two endpoints without partitions match that way.
uint32_t partition_count(const dds_StringSeq *names) {
  const uint32_t count = dds_StringSeq_length(names);
  return count == 0 ? 1 : count;
}

// Either side may hold the wildcard, so each non-empty name is tried as the pattern against the
// other. Remote "sensor*" meets local "sensorA" in the first try, and swapping the two meets in
// the second. An empty name is never used as a pattern, but a pattern such as "*" can still match
// it.
bool partition_names_match(const char *remote, const char *local) {
  if (remote[0] == '\0' && local[0] == '\0') return true;
  if (remote[0] != '\0' && arch_fnmatch(remote, local) == 0) return true;
  return local[0] != '\0' && arch_fnmatch(local, remote) == 0;
}

// Uses the real length rather than partition_count, so an empty list logs no name lines.
void log_partition_names(glog *log, const dds_StringSeq *names) {
  const uint32_t count = dds_StringSeq_length(names);
  for (uint32_t i = 0; i < count; ++i) GLOG_WRITE(log, kLevelDebug, "- [%s]", partition_name(names, i));
}

// ---- Types ------------------------------------------------------------------------

constexpr uint8_t kNilHash[16] = {};

// A null pointer and sixteen zero bytes both mean that no hash was made; the null test must come
// first because memcmp would read through the pointer.
bool is_nil_hash(const uint8_t *hash) {
  return hash == nullptr || std::memcmp(hash, kNilHash, sizeof kNilHash) == 0;
}

// Steps 2 to 4: type hash, type name, assignability.
bool types_match(const MatchTypeView &writer, const MatchTypeView &reader,
                 const dds_TypeConsistencyEnforcementQosPolicy &reader_policy) {
  // These defaults stand when the vendors or hash methods differ: the hashes are ignored, the
  // names must be equal, and type information decides if both sides have it.
  bool compare_names = true;
  bool assignability_decides = false;
  // Hashes mean the same only when this system made both the same way.
  if (korvo::wire::is_own_vendor(writer.vendor_id) && korvo::wire::is_own_vendor(reader.vendor_id) &&
      writer.typehash_method == reader.typehash_method) {
    // Two missing hashes count as equal, which leaves the decision to the names and type
    // information. The order of the tests keeps memcmp away from a null hash.
    const bool writer_nil = is_nil_hash(writer.typehash);
    const bool reader_nil = is_nil_hash(reader.typehash);
    const bool equal =
        writer_nil == reader_nil && (writer_nil || std::memcmp(writer.typehash, reader.typehash, sizeof kNilHash) == 0);
    if (!equal) {
      // Hashes of type objects differ for any difference, a string bound
      // included; when both sides described their type, assignability under
      // the reader's consistency policy decides instead of the hash.
      assignability_decides = writer.typehash_method == CONFIG_TYPEHASH_TYPEOBJECT && writer.metastring != nullptr &&
                              reader.metastring != nullptr;
      // Two real but different hashes end the match here unless both metastrings can be compared.
      // With assignability_decides set, the names must still be equal before that comparison runs.
      if (!writer_nil && !reader_nil) {
        if (!assignability_decides) return false;
      } else {
        // One side has no hash (its type support never made one): nothing can
        // be compared, so the type is taken on trust, name included.
        compare_names = false;
      }
    }
  }
  // The names must be equal: a name that merely begins with the other one
  // ("Foo" and "FooBar") names a different type.
  if (compare_names) {
    // A missing name reads as empty, so it equals another missing or empty name and nothing else.
    const char *a = writer.type_name != nullptr ? writer.type_name : "";
    const char *b = reader.type_name != nullptr ? reader.type_name : "";
    if (std::strcmp(a, b) != 0) return false;
  }
  // Metastrings take precedence: once they decide, type information is not consulted.
  if (assignability_decides)
    return korvo::xtypes::TypeObject_metastrings_assignable(reader_policy, reader.metastring, writer.metastring);
  // With type information on one side or neither, there is nothing further to compare and the
  // result of the hash and name steps stands.
  if (writer.type_information != nullptr && reader.type_information != nullptr) {
    return korvo::xtypes::TypeInformation_is_assignable(reader_policy, writer.type_information,
                                                        reader.type_information);
  }
  return true;
}

// Lists what match() dereferences without a further test. The policy counters, the reader's guid
// and type_consistency, and the writer's exclusion list may be null, as each is tested where it is
// used.
bool views_complete(const MatchWriterView *writer, const MatchReaderView *reader, const MatchQosStatus &status) {
  return writer != nullptr && reader != nullptr && writer->qos != nullptr && reader->qos != nullptr &&
         writer->presentation != nullptr && reader->presentation != nullptr && status.last_policy_id != nullptr;
}

// A null guid or a null list excludes nothing. Entries are compared as whole 16-byte GUIDs.
bool on_exclusion_list(const MatchWriterView &writer, const uint8_t *reader_guid) {
  if (reader_guid == nullptr || writer.exclusion == nullptr) return false;
  for (uint32_t i = 0; i < writer.exclusion_count; ++i) {
    if (std::memcmp(writer.exclusion[i], reader_guid, 16) == 0) return true;
  }
  return false;
}

// The first record named `name` in a property or binary-property sequence.
template <typename Property>
const Property *find_named(const cdr_sequence *seq, const char *name, uint32_t (*length)(const cdr_sequence *),
                           Property *(*get)(const cdr_sequence *, uint32_t)) {
  // The length and get functions come in as parameters so that one search serves both sequence
  // types. Null records and records without a name are skipped, and of duplicate names the first
  // wins.
  if (name == nullptr) return nullptr;
  const uint32_t count = length(seq);
  for (uint32_t i = 0; i < count; ++i) {
    const Property *property = get(seq, i);
    if (property != nullptr && property->name != nullptr && std::strcmp(property->name, name) == 0) return property;
  }
  return nullptr;
}

// Tells match() which endpoint is ours: it sets which partition list is passed as remote and
// whether the exclusion list applies.
enum class LocalSide { kWriter, kReader };

// Runs the steps in a fixed order: type, QoS, partition, then exclusion. A failing step returns at
// once, so the result fields of later steps keep their initial values and the caller can tell how
// far the pair got.
bool match(const MatchWriterView *writer, const MatchReaderView *reader, LocalSide local, MatchQosStatus status,
           MatchResult *result) {
  if (result == nullptr) return false;
  *result = MatchResult{0, 1, 0, 0, 0};
  if (!views_complete(writer, reader, status)) {
    result->type_matched = 0;
    return false;
  }
  // A keyed and an unkeyed endpoint never match, but the refusal waits until after the partition
  // step, so type, QoS and partition results are still reported for such a pair.
  result->kind_matched = entity_id_is_keyed(writer->entity_id) == entity_id_is_keyed(reader->entity_id) ? 1 : 0;

  // A separately supplied consistency policy overrides the one inside the reader's QoS.
  const dds_TypeConsistencyEnforcementQosPolicy &reader_policy =
      reader->type_consistency != nullptr ? *reader->type_consistency : reader->qos->type_consistency;
  if (!types_match(writer->type, reader->type, reader_policy)) {
    result->type_matched = 0;
    return false;
  }

  // Both checks also update the caller's status as they go, so each call to match() on an
  // incompatible pair adds to the counters again.
  result->violations =
      DomainParticipant_check_group_qos_violation(writer->presentation, reader->presentation, status.policies,
                                                  status.last_policy_id) +
      DomainParticipant_check_topic_qos_violation(writer->qos, reader->qos, status.policies, status.last_policy_id);
  if (result->violations > 0) return false;

  // Partition matching gives the same answer in either order; the order decides which names the
  // debug log lists as lhs (remote) and rhs (local).
  const bool partitions = local == LocalSide::kWriter ? is_partition_matched(reader->partition, writer->partition)
                                                      : is_partition_matched(writer->partition, reader->partition);
  result->partition_matched = partitions ? 1 : 0;
  if (!partitions || result->kind_matched == 0) return false;

  // The exclusion list is consulted just for a local writer, and last, so excluded = 1 means that
  // the pair matched in every other respect.
  if (local == LocalSide::kWriter && on_exclusion_list(*writer, reader->guid)) {
    result->excluded = 1;
    return false;
  }
  return true;
}

}  // namespace

// The pointer is loaded atomically because another thread may publish the configuration. Before
// there is one, the metastring method applies.
uint32_t match_local_typehash_method() {
  const Config *config = std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
  return config == nullptr ? CONFIG_TYPEHASH_METASTRING : config->extra.typehash_method;
}

// The view borrows its pointers, so the type support and the name must outlive it. Without type
// support the hash, type information and metastring stay null, which types_match treats as not
// given.
MatchTypeView match_local_type_view(const dds_TypeSupport *type_support, const char *type_name) {
  MatchTypeView view{};
  view.vendor_id[0] = korvo::wire::OWN_VENDOR_ID[0];
  view.vendor_id[1] = korvo::wire::OWN_VENDOR_ID[1];
  view.typehash_method = match_local_typehash_method();
  view.type_name = type_name;
  if (type_support != nullptr) {
    view.typehash = type_support->typehash;
    view.type_information = type_support->type_information;
    view.metastring = type_support->metastring;
  }
  return view;
}

bool match_local_writer(const MatchWriterView *writer, const MatchReaderView *reader, MatchQosStatus offered,
                        MatchResult *result) {
  return match(writer, reader, LocalSide::kWriter, offered, result);
}

// Swaps the endpoints so that match() gets the writer first whichever side is local; the status is
// the reader's requested-QoS one.
bool match_local_reader(const MatchReaderView *reader, const MatchWriterView *writer, MatchQosStatus requested,
                        MatchResult *result) {
  return match(writer, reader, LocalSide::kReader, requested, result);
}

// match_qos_policies_fill copies the counters bytewise into 64-bit elements, which works only
// while both have the same size.
static_assert(sizeof(QosPolicyCount) == sizeof(uint64_t), "a policy count is the 8-byte sequence element");

// The status points to the sequence and the sequence to the entries, all inside *copy. The struct
// must stay in place while the status is used: a plain copy of it would still point into the old
// one. The source must hold as many counters as entries does.
void match_qos_status_copy(MatchQosStatusCopy *copy, int32_t total_count, int32_t total_count_change,
                           dds_QosPolicyId_t last_policy_id, const QosPolicyCount *policies) {
  std::memcpy(copy->entries, policies, sizeof copy->entries);
  copy->policies = {copy->entries, MATCH_QOS_POLICY_COUNT, MATCH_QOS_POLICY_COUNT, sizeof(QosPolicyCount), nullptr,
                    nullptr};
  copy->status = {total_count, total_count_change, last_policy_id, &copy->policies};
}

// A null sequence means that the caller wants no counts, and that is a success. Otherwise the old
// elements are dropped from the end before the new ones are added, so a reused sequence does not
// grow. False means the add failed, with the old contents already gone.
bool match_qos_policies_fill(dds_QosPolicyCountSeq *sequence, const QosPolicyCount *policies) {
  if (sequence == nullptr) return true;
  while (dds_QosPolicyCountSeq_length(sequence) > 0) {
    dds_QosPolicyCountSeq_remove(sequence, dds_QosPolicyCountSeq_length(sequence) - 1);
  }
  uint64_t images[MATCH_QOS_POLICY_COUNT];
  std::memcpy(images, policies, sizeof images);
  return dds_QosPolicyCountSeq_add_array(sequence, images, MATCH_QOS_POLICY_COUNT) != 0;
}

int32_t DomainParticipant_check_group_qos_violation(const dds_PresentationQosPolicy *offered,
                                                    const dds_PresentationQosPolicy *requested,
                                                    QosPolicyCount *policies, dds_QosPolicyId_t *last_policy_id) {
  if (!check_arguments(offered, requested, last_policy_id)) return 0;
  constexpr dds_QosPolicyId_t kPresentation = 3;
  int32_t violations = 0;
  // A wider scope satisfies a narrower request: offered TOPIC meets requested INSTANCE, but not
  // requested GROUP.
  if (offered->access_scope < requested->access_scope) {
    count_violation(kPresentation, "PRESENTATION.access_scope", policies, last_policy_id);
    ++violations;
  }
  // Coherent and ordered access are broken only when the reader asks and the writer does not
  // offer. The three rules are independent, so one call can count policy 3 up to three times.
  if (requested->coherent_access != 0 && offered->coherent_access == 0) {
    count_violation(kPresentation, "PRESENTATION.coherent_access", policies, last_policy_id);
    ++violations;
  }
  if (requested->ordered_access != 0 && offered->ordered_access == 0) {
    count_violation(kPresentation, "PRESENTATION.ordered_access", policies, last_policy_id);
    ++violations;
  }
  return violations;
}

int32_t DomainParticipant_check_topic_qos_violation(const dds_DataWriterQos *offered,
                                                    const dds_DataReaderQos *requested, QosPolicyCount *policies,
                                                    dds_QosPolicyId_t *last_policy_id) {
  if (!check_arguments(offered, requested, last_policy_id)) return 0;
  int32_t violations = 0;
  // Does not stop at the first broken rule, so the counters and the log show every mismatch of the
  // pair.
  for (const TopicRule &rule : kTopicRules) {
    if (!rule.violated(*offered, *requested)) continue;
    count_violation(rule.policy, rule.violation, policies, last_policy_id);
    ++violations;
  }
  return violations;
}

bool is_partition_matched(const dds_StringSeq *remote, const dds_StringSeq *local) {
  bool matched = false;
  const uint32_t remote_count = partition_count(remote);
  const uint32_t local_count = partition_count(local);
  // One matching pair of names is enough, and both loops stop there. Remote {"a", "b"} with local
  // {"b*"} fails on "a" and matches on "b".
  for (uint32_t i = 0; i < remote_count && !matched; ++i) {
    for (uint32_t j = 0; j < local_count && !matched; ++j) {
      matched = partition_names_match(partition_name(remote, i), partition_name(local, j));
    }
  }
  glog *log = korvo::rt::runtime_log();
  // The level is tested up front so that the name lists are not walked when nothing would be
  // written.
  if (log != nullptr && log->config.level <= kLevelDebug) {
    GLOG_WRITE(log, kLevelDebug, "is_partition_matched: %s", matched ? "true" : "false");
    GLOG_WRITE(log, kLevelDebug, "lhs partition names:");
    log_partition_names(log, remote);
    GLOG_WRITE(log, kLevelDebug, "rhs partition names:");
    log_partition_names(log, local);
  }
  return matched;
}

// The value still belongs to the policy, so it must not be used after the policy changes or goes
// away. Null can mean no policy, no such name, or a property whose value is null.
const char *PropertyQos_find_value(const dds_PropertyQosPolicy *policy, const char *name) {
  const dds_Property_t *property =
      policy != nullptr ? find_named(policy->value, name, dds_PropertySeq_length, dds_PropertySeq_get) : nullptr;
  return property != nullptr ? property->value : nullptr;
}

// Searches the binary properties alone: a text property of the same name is not found here, and
// the result is borrowed in the same way.
const dds_OctetSeq *PropertyQos_find_binary_value(const dds_PropertyQosPolicy *policy, const char *name) {
  const dds_BinaryProperty_t *property =
      policy != nullptr
          ? find_named(policy->binary_value, name, dds_BinaryPropertySeq_length, dds_BinaryPropertySeq_get)
          : nullptr;
  return property != nullptr ? property->value : nullptr;
}
