// The validator's walk: the root, the libraries, the entities with their
// filters and conditions, and the error lines.

#include <cstdio>
#include <iterator>

#include "validator_internal.h"

namespace {

// Climbs the parent links until there is none, so the root comes back as itself. Line numbers in
// error messages are counted from this element.
const XmlElement *root_of(const XmlElement *e) {
  while (xml_parent(e) != nullptr) e = xml_parent(e);
  return e;
}

// True when `e` is the first child of its tag under its parent.
bool first_of_tag(const XmlElement *e) {
  // `xml_child` returns the first match in document order, so comparing pointers is enough. The
  // root has no parent, which makes the lookup null and the answer false.
  return xml_child(xml_parent(e), xml_tag(e)) == e;
}

// The element check for an element defined at most once: the check itself,
// then, at the first of the tag, the message at a second one.
bool once(const XmlElement *e, const char *duplicate_message) {
  // Only the first of a tag looks for a second, so a duplicate gives one message, placed at the
  // second element. With two `expression` children the walk fails while still at the first, and
  // the second's own content is not examined. On any later one this answers true.
  if (first_of_tag(e) && xml_next(e) != nullptr) {
    Validator_print_error(xml_next(e), duplicate_message);
    return false;
  }
  return true;
}

// Always false, so a check can report and leave in one statement. Callers often add their own line
// as the failure travels up: a `data_writer` without a name inside a publisher logs "Attribute
// 'name' missing", then "Invalid datawriter definition", then "Invalid publisher definition", from
// the innermost cause outwards.
bool fail(const XmlElement *e, const char *message) {
  Validator_print_error(e, message);
  return false;
}

// `name` present and an element name, both written at `e`.
bool check_name(const XmlElement *e) {
  const char *name = xml_attr(e, "name");
  // `xml_attr` gives null only for an absent attribute; `name=""` arrives as an empty string and
  // goes on to the name check.
  if (name == nullptr) return fail(e, "Attribute 'name' missing");
  if (!Validator_validate_txt_element_name(name)) return fail(e, "Invalid name");
  return true;
}

// Tests presence only. The values are not examined here, so an empty `name` or `type_ref` passes.
// The caller adds the "Invalid type registration" line.
bool check_register_type(const XmlElement *e) {
  if (xml_attr(e, "name") == nullptr) return fail(e, "Attribute 'name' missing");
  if (xml_attr(e, "type_ref") == nullptr) return fail(e, "Attribute 'type_ref' missing");
  return true;
}

// The text is compared as the tree holds it, with surrounding blanks and line breaks kept, because
// nothing is trimmed when the document is parsed.
bool check_in_list(const XmlElement *e, const char *const *words, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (text_is(xml_text(e), words[i])) return true;
  return false;
}

// Shared by `content_filter` and `query_condition`, so it reports only the detail and leaves it to
// the caller to say which of the two was invalid. Attributes are checked before children, and
// children with other tags are passed over.
bool validate_filter(const XmlElement *node) {
  if (!check_name(node)) return false;
  const char *kind = xml_attr(node, "kind");
  if (kind == nullptr) return fail(node, "Attribute 'kind' missing");
  if (!text_is(kind, "builtin.sql") && !text_is(kind, "builtin.stringMatch")) return fail(node, "Invalid kind");
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    const char *tag = xml_tag(c);
    if (text_is(tag, "expression")) {
      // The text is never absent: an empty expression passes.
      if (!once(c, "Expression already defined")) return false;
    } else if (text_is(tag, "parameter_list")) {
      // Runs before the count, so the limit below applies to the one list a filter may have.
      if (!once(c, "Parameter list already defined")) return false;
      int count = 0;
      for (const XmlElement *p = xml_child(c, "param"); p != nullptr; p = xml_next(p)) {
        // The increment comes first, so 100 parameters pass and the 101st is reported at its own
        // line, followed by a line for the list. Counting stops there.
        if (++count > 100) {
          Validator_print_error(p, "Too many paramters");
          return fail(c, "Invalid parameter list");
        }
      }
    }
  }
  return true;
}

// The accepted texts for an `element` of a status condition. The check takes its length from
// `std::size`, so a word added here is accepted without another change.
constexpr const char *kStatusWords[] = {"DATA_AVAILABLE",
                                        "INCONSISTENT_TOPIC",
                                        "OFFERED_DEADLINE_MISSED",
                                        "REQUESTED_DEADLINE_MISSED",
                                        "OFFERED_INCOMPATIBLE_QOS",
                                        "REQUESTED_INCOMPATIBLE_QOS",
                                        "SAMPLE_LOST",
                                        "SAMPLE_REJECTED",
                                        "LIVELINESS_LOST",
                                        "LIVELINESS_CHANGED",
                                        "PUBLICATION_MATCHED",
                                        "SUBSCRIPTION_MATCHED",
                                        "DATA_ON_READERS"};

// A condition with no `element` children passes. On a bad word it writes both lines itself, the
// word's and the condition's, so the caller returns false without adding one.
bool validate_status_condition(const XmlElement *node) {
  for (const XmlElement *c = xml_child(node, "element"); c != nullptr; c = xml_next(c)) {
    if (!check_in_list(c, kStatusWords, std::size(kStatusWords))) {
      Validator_print_error(c, "Invalid element");
      return fail(node, "Invalid status condition");
    }
  }
  return true;
}

// Each state element is judged by its own text against the list for its tag. The same tag may
// repeat, for instance two `sample_state` elements with READ and NOT_READ.
bool validate_read_condition(const XmlElement *node) {
  static constexpr const char *kSample[] = {"READ", "NOT_READ"};
  static constexpr const char *kView[] = {"NEW", "NOT_NEW"};
  static constexpr const char *kInstance[] = {"ALIVE", "NOT_ALIVE_DISPOSED", "NOT_ALIVE_NO_WRITERS"};
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    const char *tag = xml_tag(c);
    // Starts true so that a child with any other tag is accepted.
    bool ok = true;
    if (text_is(tag, "sample_state"))
      ok = check_in_list(c, kSample, std::size(kSample));
    else if (text_is(tag, "view_state"))
      ok = check_in_list(c, kView, std::size(kView));
    else if (text_is(tag, "instance_state"))
      ok = check_in_list(c, kInstance, std::size(kInstance));
    if (!ok) {
      Validator_print_error(c, "Invalid element");
      return fail(node, "Invalid read condition");
    }
  }
  return true;
}

// A QoS child of an entity: its check, "Invalid qos definition" at it when
// that fails, and "QoS already defined" at a second one.
bool entity_qos(const XmlElement *c, ValidatorCheck check) {
  // The content check goes before the duplicate check: if the first of two QoS elements is
  // invalid, only that is reported, not the duplicate.
  if (!check(c)) return fail(c, "Invalid qos definition");
  return once(c, "QoS already defined");
}

bool validate_datawriter(const XmlElement *node) {
  if (!check_name(node)) return false;
  if (!Validator_validate_txt_element_name_reference(xml_attr(node, "topic_ref")))
    return fail(node, "Invalid topic reference");
  // The tag test comes first in the condition, so the QoS check sees only `datawriter_qos`
  // children and the rest are ignored.
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c))
    if (text_is(xml_tag(c), "datawriter_qos") && !entity_qos(c, Validator_validate_datawriter_qos)) return false;
  return true;
}

bool validate_datareader(const XmlElement *node) {
  if (!check_name(node)) return false;
  if (!Validator_validate_txt_element_name_reference(xml_attr(node, "topic_ref")))
    return fail(node, "Invalid topic reference");
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    const char *tag = xml_tag(c);
    if (text_is(tag, "datareader_qos")) {
      if (!entity_qos(c, Validator_validate_datareader_qos)) return false;
    } else if (text_is(tag, "content_filter")) {
      // The filter check has named the detail; this line adds which element it belonged to. The
      // duplicate test runs only after the content has passed.
      if (!validate_filter(c)) return fail(c, "Invalid content filter");
      if (!once(c, "Content filter already defined")) return false;
    } else if (text_is(tag, "status_condition")) {
      // No closing message is added here or for `read_condition`, since those checks have already
      // written theirs.
      if (!validate_status_condition(c) || !once(c, "Status condition already defined")) return false;
    } else if (text_is(tag, "read_condition")) {
      if (!validate_read_condition(c) || !once(c, "Read condition already defined")) return false;
    } else if (text_is(tag, "query_condition")) {
      // Unlike the other conditions there is no `once` here, so a reader may hold several query
      // conditions, each checked in turn.
      if (!validate_filter(c)) return fail(c, "Invalid query condition");
    }
  }
  return true;
}

// A publisher or subscriber: its endpoints and its one QoS element.
bool validate_group(const XmlElement *node, const char *endpoint_tag, bool (*endpoint)(const XmlElement *),
                    const char *endpoint_message, const char *qos_tag) {
  if (!check_name(node)) return false;
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    const char *tag = xml_tag(c);
    if (text_is(tag, endpoint_tag)) {
      if (!endpoint(c)) return fail(c, endpoint_message);
    } else if (text_is(tag, qos_tag)) {
      // The same check serves `publisher_qos` and `subscriber_qos`; `qos_tag` only selects the
      // element. A change to that check therefore affects both kinds of group.
      if (!entity_qos(c, Validator_validate_publisher_qos)) return false;
    }
  }
  return true;
}

bool validate_publisher(const XmlElement *node) {
  return validate_group(node, "data_writer", validate_datawriter, "Invalid datawriter definition", "publisher_qos");
}

bool validate_subscriber(const XmlElement *node) {
  return validate_group(node, "data_reader", validate_datareader, "Invalid datareader definition", "subscriber_qos");
}

// Callers place the closing line differently: a participant reports an invalid topic at the topic,
// a domain reports it at the domain.
bool validate_topic(const XmlElement *node) {
  if (xml_attr(node, "name") == nullptr) return fail(node, "Attribute 'name' missing");
  if (xml_attr(node, "register_type_ref") == nullptr) return fail(node, "Attribute 'type_ref' missing");
  const XmlElement *qos = xml_child(node, "topic_qos");
  if (qos != nullptr && !Validator_validate_topic_qos(qos)) return fail(qos, "Invalid topic qos");
  return true;
}

bool validate_participant(const XmlElement *node) {
  if (!check_name(node)) return false;
  // Both references are optional, but one that is present must be valid, even when empty.
  for (const char *attr : {"base_name", "domain_ref"}) {
    const char *value = xml_attr(node, attr);
    if (value != nullptr && !Validator_validate_txt_element_name_reference(value))
      return fail(node, "Invalid reference");
  }
  const char *domain_id = xml_attr(node, "domain_id");
  if (domain_id != nullptr && !Validator_validate_txt_nonnegative_integer(domain_id))
    return fail(node, "Invalid domain id");
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    const char *tag = xml_tag(c);
    if (text_is(tag, "register_type")) {
      if (!check_register_type(c)) return fail(c, "Invalid type registration");
    } else if (text_is(tag, "topic")) {
      if (!validate_topic(c)) return fail(c, "Invalid topic definition");
    } else if (text_is(tag, "publisher")) {
      if (!validate_publisher(c)) return fail(c, "Invalid publisher definition");
    } else if (text_is(tag, "subscriber")) {
      if (!validate_subscriber(c)) return fail(c, "Invalid subscriber definition");
    } else if (text_is(tag, "domain_participant_qos")) {
      // `entity_qos` has already written the message, so none is added.
      if (!entity_qos(c, Validator_validate_participant_qos)) return false;
    }
  }
  return true;
}

bool validate_application(const XmlElement *node) {
  if (!check_name(node)) return false;
  // Only `domain_participant` children are visited; an application without any passes.
  for (const XmlElement *c = xml_child(node, "domain_participant"); c != nullptr; c = xml_next(c))
    if (!validate_participant(c)) return fail(c, "Invalid domain participant definition");
  return true;
}

bool validate_domain(const XmlElement *node) {
  if (xml_attr(node, "name") == nullptr) return fail(node, "Attribute 'name' missing");
  const char *domain_id = xml_attr(node, "domain_id");
  if (domain_id != nullptr && !Validator_validate_txt_nonnegative_integer(domain_id))
    return fail(node, "Invalid domain id");
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    const char *tag = xml_tag(c);
    if (text_is(tag, "register_type")) {
      // Reported at the domain; the line before it, from the check itself, points at the child.
      if (!check_register_type(c)) return fail(node, "Invalid type registration");
    } else if (text_is(tag, "topic")) {
      if (!validate_topic(c)) return fail(node, "Invalid topic");
    }
  }
  return true;
}

bool validate_qos_library(const XmlElement *node) {
  if (xml_attr(node, "name") == nullptr) return fail(node, "Attribute 'name' missing");
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    // Every child needs a valid name, whatever its tag, because this comes before the tag is
    // looked up.
    if (!check_name(c)) return false;
    ValidatorCheck check = Validator_qos_check_for(xml_tag(c));
    // A null check means the lookup has none for this tag, and the child passes on its name alone.
    if (check != nullptr && !check(c)) return false;
  }
  return true;
}

bool Validator_validate_libraries(const XmlElement *node) {
  const char *tag = xml_tag(node);
  if (tag == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Cannot get xml tag name");
    return false;
  }
  if (text_is(tag, "types")) return Validator_validate_types(node);
  if (text_is(tag, "qos_library")) return validate_qos_library(node);
  // The three remaining libraries differ only in child tag, check and closing message, so the
  // branches fill these in and one loop does the work. The message stays null for domains, which
  // then get no closing line here.
  const char *child_tag = nullptr;
  bool (*child_check)(const XmlElement *) = nullptr;
  const char *child_message = nullptr;
  if (text_is(tag, "domain_library")) {
    child_tag = "domain";
    child_check = validate_domain;
  } else if (text_is(tag, "domain_participant_library")) {
    child_tag = "domain_participant";
    child_check = validate_participant;
    child_message = "Invalid domain participant definition";
  } else if (text_is(tag, "application_library")) {
    child_tag = "application";
    child_check = validate_application;
    child_message = "Invalid application definition";
  } else {
    // Not a library: accepted here so that the caller can go on to the entity check.
    return true;
  }
  if (!check_name(node)) return false;
  for (const XmlElement *c = xml_child(node, child_tag); c != nullptr; c = xml_next(c)) {
    if (!child_check(c)) {
      if (child_message != nullptr) Validator_print_error(c, child_message);
      return false;
    }
  }
  return true;
}

bool Validator_validate_entities(const XmlElement *node) {
  const char *tag = xml_tag(node);
  if (tag == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Cannot get xml tag name");
    return false;
  }
  if (text_is(tag, "application")) return validate_application(node);
  if (text_is(tag, "domain_participant")) return validate_participant(node);
  if (text_is(tag, "topic")) return validate_topic(node);
  if (text_is(tag, "publisher")) return validate_publisher(node);
  if (text_is(tag, "subscriber")) return validate_subscriber(node);
  if (text_is(tag, "data_writer")) return validate_datawriter(node);
  if (text_is(tag, "data_reader")) return validate_datareader(node);
  if (text_is(tag, "qos_profile")) return Validator_validate_qos_profile(node);
  if (text_is(tag, "register_type")) return check_register_type(node);
  // Tags known to neither this function nor the library check are accepted, so an unknown element
  // under the root does not fail the document.
  return true;
}

}  // namespace

uint32_t Validator_get_line_number(const XmlElement *element) {
  if (element == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Null pointer: node");
    return UINT32_MAX;
  }
  const int64_t line = xml_line(element) - xml_line(root_of(element)) + 1;
  // Clamped before the cast, as a negative difference would turn into a huge unsigned number.
  return line < 1 ? 1u : static_cast<uint32_t>(line);
}

void Validator_print_error(const XmlElement *element, const char *message) {
  glog *log = library_log();
  if (element == nullptr) {
    GLOG_WRITE(log, GLOG_LEVEL_FATAL, "XML/Validator Validator: Fatal error: %s", message);
    return;
  }
  // Leaves early when the line would not be logged, which saves the climb to the root that the
  // line number needs.
  if (log == nullptr || log->config.level > GLOG_LEVEL_ERROR) return;
  GLOG_WRITE(log, GLOG_LEVEL_ERROR, "XML/Validator Validator: Error at line %u(from root tag): %s",
             Validator_get_line_number(element), message);
}

bool Validator_validate(const XmlElement *root) {
  if (root == nullptr || xml_tag(root) == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Cannot get root tag name");
    return false;
  }
  // The tag keeps its namespace prefix, so a root written `x:dds` is refused too. This message
  // goes to standard output, not to the log.
  if (!text_is(xml_tag(root), "dds")) {
    std::printf("Validator: <dds> not found\n");
    return false;
  }
  // Each child goes through both checks, which act on different tags and accept what they don't
  // know. The first failure ends the walk, so later children are not reported. A root without
  // child elements is valid.
  for (const XmlElement *c = xml_first_child(root); c != nullptr; c = xml_next_sibling(c)) {
    if (!Validator_validate_libraries(c)) {
      VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Cannot validate libraries: %s", xml_tag(c));
      return false;
    }
    if (!Validator_validate_entities(c)) {
      VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Cannot validate entities: %s", xml_tag(c));
      return false;
    }
  }
  return true;
}
