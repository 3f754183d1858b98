// The validator's QoS elements and policies.

#include <iterator>
#include <span>

#include "qos_names.h"
#include "validator_internal.h"

namespace {

// Checks the QoS elements of a document and the policies inside them, going down from profile to
// QoS element to policy to single value. `Validator_qos_check_for` maps a tag to its element
// check; the element checks share `qos_element`, which picks policy checks from `kPolicies` by tag
// and by a bit for the kind of element. Many policies with several children go through `fields`,
// which works the same way on a smaller table. A failing check writes its error and returns false,
// and callers hand that false up at once, so the walk ends at the first error. No state is kept
// between calls.
bool fail(const XmlElement *e, const char *message) {
  Validator_print_error(e, message);
  return false;
}

// "Duplicate tag" (or `message`) at a second child of the tag of `c`, checked
// at the first one.
bool no_duplicate(const XmlElement *c, const char *message = "Duplicate tag") {
  // Looking ahead from the first occurrence puts the error on the second one: of two `deadline`
  // children, the visit to the first finds the other through `xml_next`. Callers visit children in
  // document order, so the second is refused before its own content is checked.
  if (xml_child(xml_parent(c), xml_tag(c)) == c && xml_next(c) != nullptr) return fail(xml_next(c), message);
  return true;
}

// A kind word of one of the shared tables.
bool kind_word(const XmlElement *e, std::span<const QosKindName> names) {
  const char *text = xml_text(e);
  // Reading the first character without a null test relies on an element's text being empty rather
  // than absent.
  if (text[0] == '\0') return fail(e, "value required");
  // The match is exact. Taking a span lets a caller offer just the leading part of a table, as the
  // data representation check does.
  for (const QosKindName &n : names)
    if (text_is(text, n.name)) return true;
  return fail(e, "invalid value");
}

// An absent `kind` passes, so the policy element may be written without one.
bool first_kind(const XmlElement *policy, std::span<const QosKindName> names) {
  const XmlElement *kind = xml_child(policy, "kind");
  return kind == nullptr || kind_word(kind, names);
}

bool positive(const XmlElement *e) {
  // The empty text is caught here so that the message carries the element's line; the text check
  // would write only its general line about `txt`.
  if (xml_text(e)[0] == '\0') return fail(e, "Value required");
  if (!Validator_validate_txt_positive_integer(xml_text(e))) return fail(e, "Invalid positive integer value");
  return true;
}

bool limit(const XmlElement *e) {
  // The word is tried first because `positive` writes an error line as soon as it refuses a text.
  // In the other order a valid LENGTH_UNLIMITED would leave an error in the log.
  return text_is(xml_text(e), "LENGTH_UNLIMITED") || positive(e);
}

bool presence_boolean(const XmlElement *e) {
  if (xml_text(e)[0] == '\0') return fail(e, "Value required");
  if (!Validator_validate_txt_boolean(xml_text(e))) return fail(e, "Invalid boolean value");
  return true;
}

// The first child `tag`, when present, passes `check`.
bool first_child(const XmlElement *e, const char *tag, bool (*check)(const XmlElement *)) {
  const XmlElement *c = xml_child(e, tag);
  return c == nullptr || check(c);
}

// The base64 check writes its own error lines, so none is added here; a policy without `value`
// passes.
bool value_data(const XmlElement *e) {
  return first_child(e, "value", Validator_validate_value_base64);
}
bool autoenable_flag(const XmlElement *e) {
  return first_child(e, "autoenable_created_entities", presence_boolean);
}
bool value_number(const XmlElement *e) {
  // The lambda captures nothing, so it converts to the plain function pointer that `first_child`
  // takes. Zero is accepted here, unlike in `positive`.
  return first_child(e, "value", [](const XmlElement *v) {
    if (xml_text(v)[0] == '\0') return fail(v, "Value required");
    if (!Validator_validate_txt_nonnegative_integer(xml_text(v))) return fail(v, "Invalid non-negative integer value");
    return true;
  });
}

// A policy whose children are checked by tag, each at most once.
struct Field {
  const char *tag;
  bool (*check)(const XmlElement *);
};

// Children whose tag is not in the table pass unchecked, but they still may not appear twice.
bool fields(const XmlElement *policy, std::span<const Field> table) {
  for (const XmlElement *c = xml_first_child(policy); c != nullptr; c = xml_next_sibling(c)) {
    // Content is checked before duplication: with two `depth` children of which the first is bad,
    // the log shows the bad value and not the duplicate.
    for (const Field &f : table)
      if (text_is(xml_tag(c), f.tag) && !f.check(c)) return false;
    if (!no_duplicate(c)) return false;
  }
  return true;
}

bool history_kind(const XmlElement *e) {
  return kind_word(e, QOS_HISTORY_NAMES);
}

bool Validator_validate_qos_durability(const XmlElement *e) {
  return first_kind(e, QOS_DURABILITY_NAMES);
}
bool Validator_validate_qos_ownership(const XmlElement *e) {
  return first_kind(e, QOS_OWNERSHIP_NAMES);
}
bool Validator_validate_qos_destination_order(const XmlElement *e) {
  return first_kind(e, QOS_DESTINATION_ORDER_NAMES);
}

bool Validator_validate_qos_history(const XmlElement *e) {
  static constexpr Field kFields[] = {{"kind", history_kind}, {"depth", positive}};
  return fields(e, kFields);
}

bool Validator_validate_qos_resource_limits(const XmlElement *e) {
  static constexpr Field kFields[] = {
      {"max_samples", limit}, {"max_instances", limit}, {"max_samples_per_instance", limit}};
  return fields(e, kFields);
}

bool Validator_validate_qos_durability_service(const XmlElement *e) {
  // The history tags carry a prefix in this policy, so they need rows of their own, although the
  // checks are those of the `history` policy.
  static constexpr Field kFields[] = {{"service_cleanup_delay", Validator_validate_value_duration},
                                      {"history_kind", history_kind},
                                      {"history_depth", positive},
                                      {"max_samples", limit},
                                      {"max_instances", limit},
                                      {"max_samples_per_instance", limit}};
  return fields(e, kFields);
}

bool Validator_validate_qos_liveliness(const XmlElement *e) {
  // A `Field` check receives only the element, so the lambda is what ties `kind_word` to the right
  // table of words.
  static constexpr Field kFields[] = {{"kind", [](const XmlElement *k) { return kind_word(k, QOS_LIVELINESS_NAMES); }},
                                      {"lease_duration", Validator_validate_value_duration}};
  return fields(e, kFields);
}

bool Validator_validate_qos_reliability(const XmlElement *e) {
  static constexpr Field kFields[] = {{"kind", [](const XmlElement *k) { return kind_word(k, QOS_RELIABILITY_NAMES); }},
                                      {"max_blocking_time", Validator_validate_value_duration}};
  return fields(e, kFields);
}

bool validate_presentation(const XmlElement *e) {
  static constexpr Field kFields[] = {
      {"access_scope", [](const XmlElement *k) { return kind_word(k, QOS_ACCESS_SCOPE_NAMES); }},
      {"coherent_access", presence_boolean},
      {"ordered_access", presence_boolean}};
  return fields(e, kFields);
}

bool validate_type_consistency(const XmlElement *e) {
  static constexpr Field kFields[] = {
      {"kind", [](const XmlElement *k) { return kind_word(k, QOS_TYPE_CONSISTENCY_NAMES); }},
      {"ignore_sequence_bounds", Validator_validate_value_boolean},
      {"ignore_string_bounds", Validator_validate_value_boolean},
      {"ignore_member_names", Validator_validate_value_boolean},
      {"prevent_type_widening", Validator_validate_value_boolean},
      {"force_type_validation", Validator_validate_value_boolean}};
  return fields(e, kFields);
}

// The list element of a list policy; a list without any child writes a line
// and passes (null then).
const XmlElement *list_of(const XmlElement *policy, const char *tag) {
  const XmlElement *list = xml_child(policy, tag);
  // Null stands for both an absent and an empty list, and callers take either as nothing to check.
  // The empty one is logged at error level all the same, so this line in the log does not mean
  // that the document was refused.
  if (list != nullptr && xml_first_child(list) == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Cannot get child node");
    return nullptr;
  }
  return list;
}

bool Validator_validate_qos_data_representation(const XmlElement *e) {
  const XmlElement *list = list_of(e, "value");
  if (list == nullptr) return true;
  // Only the first QOS_STANDARD_DATA_REPRESENTATION_COUNT names of the table are accepted here; a
  // name further down counts as invalid. The order of that table therefore matters.
  const std::span<const QosKindName> names(QOS_DATA_REPRESENTATION_NAMES, QOS_STANDARD_DATA_REPRESENTATION_COUNT);
  int count = 0;
  for (const XmlElement *c = xml_child(list, "element"); c != nullptr; c = xml_next(c)) {
    // The count is raised before the test, so three elements pass and the fourth is refused at its
    // own line, before its text is read.
    if (++count > 3) return fail(c, "exceeds the maximum data-representation-id sequence size");
    // `kind_word` has already written the detail, so a bad id leaves two lines at the same
    // element.
    if (!kind_word(c, names)) return fail(c, "invalid data-representation-id value");
  }
  return true;
}

// Partition names and data tags: every entry's texts are present whenever the
// entry is (a text is never absent), so only the shape is looked at.
bool validate_partition(const XmlElement *e) {
  (void)list_of(e, "name");
  return true;
}

bool Validator_validate_qos_data_tags(const XmlElement *e) {
  (void)list_of(e, "tags");
  return true;
}

// A property entry's `propagate`, when present.
bool propagate(const XmlElement *entry, const char *closing) {
  const XmlElement *p = xml_child(entry, "propagate");
  if (p == nullptr || presence_boolean(p)) return true;
  // `presence_boolean` has written the detail at `propagate` itself. The two lines here name the
  // entry, the second in the wording of the list it belongs to.
  Validator_print_error(entry, "invalid boolean value");
  return fail(entry, closing);
}

bool Validator_validate_qos_property(const XmlElement *e) {
  // Duplicates are ruled out among all children first, so the lists read below are the only
  // `value` and the only `binary_value` of the policy.
  for (const XmlElement *c = xml_first_child(e); c != nullptr; c = xml_next_sibling(c)) {
    if (!no_duplicate(c)) return false;
  }
  if (const XmlElement *values = list_of(e, "value")) {
    for (const XmlElement *entry = xml_child(values, "element"); entry != nullptr; entry = xml_next(entry))
      if (!propagate(entry, "invalid property value")) return false;
  }
  if (const XmlElement *binaries = list_of(e, "binary_value")) {
    for (const XmlElement *entry = xml_child(binaries, "element"); entry != nullptr; entry = xml_next(entry)) {
      const XmlElement *value = xml_child(entry, "value");
      // An entry without `value` passes. The value is tested before `propagate`, so its error is
      // the one reported when both are bad.
      if (value != nullptr && !Validator_validate_value_base64(value))
        return fail(entry, "invalid binary-property value");
      if (!propagate(entry, "invalid binary-property value")) return false;
    }
  }
  return true;
}

bool deadline(const XmlElement *e) {
  return first_child(e, "period", Validator_validate_value_duration);
}
bool duration(const XmlElement *e) {
  return first_child(e, "duration", Validator_validate_value_duration);
}
bool writer_lifecycle(const XmlElement *e) {
  return first_child(e, "autodispose_unregistered_instances", Validator_validate_value_boolean);
}
bool reader_lifecycle(const XmlElement *e) {
  static constexpr Field kFields[] = {{"autopurge_nowriter_samples_delay", Validator_validate_value_duration},
                                      {"autopurge_disposed_samples_delay", Validator_validate_value_duration}};
  return fields(e, kFields);
}
bool time_based_filter(const XmlElement *e) {
  return first_child(e, "minimum_separation", Validator_validate_value_duration);
}

// The QoS elements by the policies they hold.
enum QosKinds : uint8_t {
  // Each kind is a separate bit, so a policy row can join several with `|` and `qos_element` can
  // select with `&`. Five bits are in use, which leaves three free in the uint8_t.
  PARTICIPANT = 1,
  TOPIC = 2,
  GROUP = 4,  // publisher and subscriber
  WRITER = 8,
  READER = 16
};

// `kinds` is the set of QoS elements in which the policy is checked; `user_data`, for example, has
// 1 | 8 | 16 = 25.
struct Policy {
  const char *tag;
  bool (*check)(const XmlElement *);
  uint8_t kinds;
};

// Each tag has one row, so at most one check runs per child and the order of the rows does not
// change the result. A new policy must list each kind that should check it, because elsewhere its
// tag passes as an unknown child.
constexpr Policy kPolicies[] = {
    {"user_data", value_data, PARTICIPANT | WRITER | READER},
    {"entity_factory", autoenable_flag, PARTICIPANT | GROUP},
    {"property", Validator_validate_qos_property, PARTICIPANT | WRITER | READER},
    {"topic_data", value_data, TOPIC},
    {"durability", Validator_validate_qos_durability, TOPIC | WRITER | READER},
    {"durability_service", Validator_validate_qos_durability_service, TOPIC | WRITER},
    {"deadline", deadline, TOPIC | WRITER | READER},
    {"latency_budget", duration, TOPIC | WRITER | READER},
    {"liveliness", Validator_validate_qos_liveliness, TOPIC | WRITER | READER},
    {"reliability", Validator_validate_qos_reliability, TOPIC | WRITER | READER},
    {"destination_order", Validator_validate_qos_destination_order, TOPIC | WRITER | READER},
    {"history", Validator_validate_qos_history, TOPIC | WRITER | READER},
    {"resource_limits", Validator_validate_qos_resource_limits, TOPIC | WRITER | READER},
    {"transport_priority", value_number, TOPIC | WRITER},
    {"lifespan", duration, TOPIC | WRITER},
    {"ownership", Validator_validate_qos_ownership, TOPIC | WRITER | READER},
    {"data_representation", Validator_validate_qos_data_representation, TOPIC | WRITER | READER},
    {"presentation", validate_presentation, GROUP},
    {"partition", validate_partition, GROUP},
    {"group_data", value_data, GROUP},
    {"ownership_strength", value_number, WRITER},
    {"writer_data_lifecycle", writer_lifecycle, WRITER},
    {"reader_data_lifecycle", reader_lifecycle, READER},
    {"time_based_filter", time_based_filter, READER},
    {"type_consistency", validate_type_consistency, READER},
    {"data_tags", Validator_validate_qos_data_tags, WRITER | READER},
};

// A QoS element: the policies of its kind checked by tag (other children
// pass), and no tag twice.
bool qos_element(const XmlElement *e, uint8_t kind, const char *duplicate = "Duplicate tag") {
  for (const XmlElement *c = xml_first_child(e); c != nullptr; c = xml_next_sibling(c)) {
    // `durability_service` has kinds 2 | 8 = 10. In a `datawriter_qos`, 10 & 8 is 8 and its check
    // runs; in a `datareader_qos`, 10 & 16 is 0 and the child passes unread, though a second one
    // is still a duplicate.
    for (const Policy &p : kPolicies)
      if ((p.kinds & kind) != 0 && text_is(xml_tag(c), p.tag) && !p.check(c)) return false;
    if (!no_duplicate(c, duplicate)) return false;
  }
  return true;
}

}  // namespace

// The participant has its own wording for the duplicate error; the other kinds use the default.
bool Validator_validate_participant_qos(const XmlElement *node) {
  return qos_element(node, PARTICIPANT, "Duplicate child tag");
}
bool Validator_validate_topic_qos(const XmlElement *node) {
  return qos_element(node, TOPIC);
}
bool Validator_validate_publisher_qos(const XmlElement *node) {
  return qos_element(node, GROUP);
}
bool Validator_validate_datawriter_qos(const XmlElement *node) {
  return qos_element(node, WRITER);
}
bool Validator_validate_datareader_qos(const XmlElement *node) {
  return qos_element(node, READER);
}

// Callers must test the result for null before calling through it.
ValidatorCheck Validator_qos_check_for(const char *tag) {
  if (text_is(tag, "qos_profile")) return Validator_validate_qos_profile;
  if (text_is(tag, "domain_participant_qos")) return Validator_validate_participant_qos;
  if (text_is(tag, "topic_qos")) return Validator_validate_topic_qos;
  // Publisher and subscriber share one set of policies, so both tags lead to the GROUP check.
  if (text_is(tag, "publisher_qos") || text_is(tag, "subscriber_qos")) return Validator_validate_publisher_qos;
  if (text_is(tag, "datawriter_qos")) return Validator_validate_datawriter_qos;
  if (text_is(tag, "datareader_qos")) return Validator_validate_datareader_qos;
  return nullptr;
}

bool Validator_validate_qos_profile(const XmlElement *node) {
  const char *name = xml_attr(node, "name");
  // The name is required. When it is missing, the line written here carries no element position,
  // unlike the one for a malformed name.
  if (name == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Null pointer: txt");
    return false;
  }
  if (!Validator_validate_txt_element_name(name)) return fail(node, "Invalid name");
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    ValidatorCheck check = Validator_qos_check_for(xml_tag(c));
    // Leaving out the profile check means that a nested `qos_profile` is passed over and this
    // function does not recurse. A QoS tag may occur several times in a profile; each occurrence
    // is checked.
    if (check != nullptr && check != Validator_validate_qos_profile && !check(c)) return false;
  }
  return true;
}
