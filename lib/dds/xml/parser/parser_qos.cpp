// The QoS applier: a fixed table of element paths, looked up one by one under
// the QoS element (the first element of a name at each level), each read in
// its value form and written to the field of the record that the path names.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include <korvodds/arch.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/glog.h>

#include "config_qos.h"
#include "parser.h"
#include "qos_names.h"
#include "rtps_time.h"
#include "seq_records.h"

// Writes the policy values found under a QoS element into a QoS record of any of the six entity
// types. Table rows pair a dotted element path with a value form and the field's offset in each
// record type, so one generic routine reads the single values, while lists go through a template
// that is given small functions to find, empty and extend a sequence. Parser_apply_qos runs the
// scalar tables and the lists in one fixed order and stops at the first failure. An absent element
// leaves its field as it was, which is how defaults and inherited values survive.
#define PARSER_LOG(level, ...) GLOG_WRITE(library_log(), (level), __VA_ARGS__)

namespace {

// ---- The table ----------------------------------------------------------------

enum class Form { Integer, Length, Seconds, Nanoseconds, Boolean, Kind, Octets };

// Offset 0 can be a record's first field, so absence needs a negative number.
constexpr int32_t NA = -1;  // not a member of that entity type's record

// Field offsets by entity type: participant, topic, publisher, subscriber,
// writer, reader.
using Offsets = int32_t[6];

// These wrap offsetof, so the compiler checks a row's field against the record type. The member
// may be nested, as in history.depth.
#define P_(m) static_cast<int32_t>(offsetof(dds_DomainParticipantQos, m))
#define T_(m) static_cast<int32_t>(offsetof(dds_TopicQos, m))
#define PUB_(m) static_cast<int32_t>(offsetof(dds_PublisherQos, m))
#define SUB_(m) static_cast<int32_t>(offsetof(dds_SubscriberQos, m))
#define W_(m) static_cast<int32_t>(offsetof(dds_DataWriterQos, m))
#define R_(m) static_cast<int32_t>(offsetof(dds_DataReaderQos, m))
// A field of the topic, writer and reader records; of topic and writer; of
// writer and reader.
#define TWR(m) \
  { NA, T_(m), NA, NA, W_(m), R_(m) }
#define TW(m) \
  { NA, T_(m), NA, NA, W_(m), NA }
// The slots follow the QosEntityType numbers: here 2 and 3, publisher and subscriber, are set.
#define PS(m) \
  { NA, NA, PUB_(m), SUB_(m), NA, NA }
#define ONLY_W(m) \
  { NA, NA, NA, NA, W_(m), NA }
#define ONLY_R(m) \
  { NA, NA, NA, NA, NA, R_(m) }

struct ScalarPath {
  const char *path;  // dotted element path, also the field and the message's name
  Form form;
  // When set, an empty text is refused at once. When not, the reader of the form decides, and the
  // Boolean one refuses it as well.
  bool value_required;
  Offsets offset;
  std::span<const QosKindName> names;  // Form::Kind
  // Used as the format string itself, so it must take exactly one %d, the entity type. Null
  // selects the common wording.
  const char *entity_message;          // a wording of its own for the wrong-type message
};

constexpr std::span<const QosKindName> kNone{};

// One duration makes two rows, whose paths come from joining string literals: "deadline.period"
// gives "deadline.period.sec" and "deadline.period.nanosec". The rows are independent, so a
// document with only the seconds leaves the record's nanoseconds as they were.
#define DURATION(path, field, offsets_of, vr, msg)                                \
  {path ".sec", Form::Seconds, vr, offsets_of(field.sec), kNone, msg}, {          \
    path ".nanosec", Form::Nanoseconds, vr, offsets_of(field.nanosec), kNone, msg \
  }

// Paths 1 to 24 of the application order; the list paths and those after
// them follow in apply_qos.
const ScalarPath kHead[] = {
    {"user_data.value", Form::Octets, false, {P_(user_data), NA, NA, NA, W_(user_data), R_(user_data)}, kNone, nullptr},
    {"entity_factory.autoenable_created_entities",
     Form::Boolean,
     false,
     {P_(entity_factory.autoenable_created_entities), NA, PUB_(entity_factory.autoenable_created_entities),
      SUB_(entity_factory.autoenable_created_entities), NA, NA},
     kNone,
     nullptr},
    {"topic_data.value", Form::Octets, false, {NA, T_(topic_data), NA, NA, NA, NA}, kNone, nullptr},
    {"durability.kind", Form::Kind, false, TWR(durability.kind), QOS_DURABILITY_NAMES, nullptr},
    DURATION("durability_service.service_cleanup_delay", durability_service.service_cleanup_delay, TW, true, nullptr),
    {"durability_service.history_kind", Form::Kind, false, TW(durability_service.history_kind), QOS_HISTORY_NAMES,
     nullptr},
    {"durability_service.history_depth", Form::Integer, true, TW(durability_service.history_depth), kNone, nullptr},
    {"durability_service.max_samples", Form::Length, true, TW(durability_service.max_samples), kNone, nullptr},
    {"durability_service.max_instances", Form::Length, true, TW(durability_service.max_instances), kNone, nullptr},
    {"durability_service.max_samples_per_instance", Form::Length, true, TW(durability_service.max_samples_per_instance),
     kNone, nullptr},
    DURATION("deadline.period", deadline.period, TWR, true, nullptr),
    DURATION("latency_budget.duration", latency_budget.duration, TWR, true, nullptr),
    {"liveliness.kind", Form::Kind, true, TWR(liveliness.kind), QOS_LIVELINESS_NAMES, nullptr},
    DURATION("liveliness.lease_duration", liveliness.lease_duration, TWR, true, nullptr),
    {"reliability.kind", Form::Kind, true, TWR(reliability.kind), QOS_RELIABILITY_NAMES, nullptr},
    DURATION("reliability.max_blocking_time", reliability.max_blocking_time, TWR, true,
             "XML/Parser Cannot parse reliability.max_blocking_time: Unknown entity type (%d)"),
    {"destination_order.kind", Form::Kind, true, TWR(destination_order.kind), QOS_DESTINATION_ORDER_NAMES, nullptr},
    {"history.kind", Form::Kind, true, TWR(history.kind), QOS_HISTORY_NAMES, nullptr},
    {"history.depth", Form::Integer, true, TWR(history.depth), kNone, nullptr},
    {"resource_limits.max_samples", Form::Length, true, TWR(resource_limits.max_samples), kNone, nullptr},
    {"resource_limits.max_instances", Form::Length, true, TWR(resource_limits.max_instances), kNone, nullptr},
    {"resource_limits.max_samples_per_instance", Form::Length, true, TWR(resource_limits.max_samples_per_instance),
     kNone, nullptr},
    {"transport_priority.value", Form::Integer, true, TW(transport_priority.value), kNone,
     "XML/Parser Cannot parse transport_priority.value Unknown entity type (%d)"},
    DURATION("lifespan.duration", lifespan.duration, TW, true, nullptr),
    {"ownership.kind", Form::Kind, true, TWR(ownership.kind), QOS_OWNERSHIP_NAMES, nullptr},
    {"presentation.access_scope", Form::Kind, true, PS(presentation.access_scope), QOS_ACCESS_SCOPE_NAMES, nullptr},
    {"presentation.coherent_access", Form::Boolean, true, PS(presentation.coherent_access), kNone, nullptr},
    {"presentation.ordered_access", Form::Boolean, true, PS(presentation.ordered_access), kNone, nullptr},
};

// Paths 26 to 31, after the partition list.
const ScalarPath kMiddle[] = {
    {"group_data.value", Form::Octets, false, PS(group_data), kNone,
     "XML/Parser Cannot parse group_data.value Unknown entity type (%d)"},
    {"ownership_strength.value", Form::Integer, true, ONLY_W(ownership_strength.value), kNone, nullptr},
    {"writer_data_lifecycle.autodispose_unregistered_instances", Form::Boolean, true,
     ONLY_W(writer_data_lifecycle.autodispose_unregistered_instances), kNone, nullptr},
    DURATION("reader_data_lifecycle.autopurge_nowriter_samples_delay",
             reader_data_lifecycle.autopurge_nowriter_samples_delay, ONLY_R, true, nullptr),
    DURATION("reader_data_lifecycle.autopurge_disposed_samples_delay",
             reader_data_lifecycle.autopurge_disposed_samples_delay, ONLY_R, true, nullptr),
    DURATION("time_based_filter.minimum_separation", time_based_filter.minimum_separation, ONLY_R, true, nullptr),
};

// Paths 33 and 34, after the data representation list.
const ScalarPath kTail[] = {
    {"type_consistency.kind", Form::Kind, true, ONLY_R(type_consistency.kind), QOS_TYPE_CONSISTENCY_NAMES, nullptr},
    {"type_consistency.ignore_sequence_bounds", Form::Boolean, false, ONLY_R(type_consistency.ignore_sequence_bounds),
     kNone, nullptr},
    {"type_consistency.ignore_string_bounds", Form::Boolean, false, ONLY_R(type_consistency.ignore_string_bounds),
     kNone, nullptr},
    {"type_consistency.ignore_member_names", Form::Boolean, false, ONLY_R(type_consistency.ignore_member_names), kNone,
     nullptr},
    {"type_consistency.prevent_type_widening", Form::Boolean, false, ONLY_R(type_consistency.prevent_type_widening),
     kNone, nullptr},
    {"type_consistency.force_type_validation", Form::Boolean, false, ONLY_R(type_consistency.force_type_validation),
     kNone, nullptr},
};

// The element at a dotted path under `qos`, taking the first element of a
// name at each level.
const XmlElement *element_at(const XmlElement *qos, const char *path) {
  // The path is cut up in place below, so the literal is copied first. A path of 128 characters or
  // more would be shortened and miss its element; the table paths are far below that.
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%s", path);
  const XmlElement *e = qos;
  // Each round goes one level down: "history.depth" finds the first history, then the depth in it.
  // There is no way back, so a second history that has the depth is not tried. The cursor turns
  // null after the last piece, which ends the loop.
  for (char *cursor = buffer; e != nullptr && cursor != nullptr;) e = xml_child(e, arch_strsep(&cursor, "."));
  return e;
}

// Returns false in every case, so that a caller can log and fail in one expression.
bool path_error(const char *path, const char *detail) {
  PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse %s: %s", path, detail);
  return false;
}

bool unknown_value(const char *path, const char *text) {
  PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse %s: Unknown value (%s)", path, text);
  return false;
}

// The match is exact, so "TRUE" or a text with blanks around it is refused, and the value is then
// left untouched.
bool read_boolean(const char *text, uint8_t *value) {
  if (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0) {
    *value = 1;
    return true;
  }
  if (std::strcmp(text, "0") == 0 || std::strcmp(text, "false") == 0) {
    *value = 0;
    return true;
  }
  return false;
}

// Only the exact name matches, case included, and the value is written only on a match.
bool read_kind(std::span<const QosKindName> names, const char *text, uint32_t *value) {
  for (const QosKindName &n : names) {
    if (std::strcmp(n.name, text) == 0) {
      *value = n.value;
      return true;
    }
  }
  return false;
}

// An integer literal's low 32 bits (the value read saturates at the 64-bit
// limits; whatever follows the number is ignored; no digits read as 0).
uint32_t read_integer(const char *text) {
  // A number out of range can make the conversion set errno; restoring the saved value hides that
  // from the code that called the parser.
  const int errno_before = errno;
  // Base 0 lets the prefix choose the base: "0x10" reads as 16 and "010" as 8.
  const int64_t v = arch_strtoll(text, nullptr, 0);
  errno = errno_before;
  // Keeps the low 32 bits: -1 becomes 0xFFFFFFFF and 4294967297 becomes 1.
  return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

// Octet texts longer than this decode to more than the record's 256 bytes.
constexpr size_t kOctetTextMax = 340;

// An absent element is success without a write. Otherwise the value is read into locals, the
// entity type is checked and the field is written last, so a refused value leaves its field
// unchanged. A bad value is therefore reported before a path that the entity type does not have.
bool apply_scalar(const XmlElement *qos_element, void *qos, int32_t type, const ScalarPath &p) {
  const XmlElement *e = element_at(qos_element, p.path);
  if (e == nullptr) return true;
  const char *text = xml_text(e);
  const auto entity_check = [&]() {
    if (p.offset[type] != NA) return true;
    if (p.entity_message != nullptr)
      PARSER_LOG(GLOG_LEVEL_ERROR, p.entity_message, type);
    else
      PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse %s: Unknown entity type (%d)", p.path, type);
    return false;
  };
  // With NA the pointer stays at the record's start instead of one byte before it. Nothing is
  // written through it then, because entity_check runs before each write.
  auto *field = static_cast<uint8_t *>(qos) + (p.offset[type] == NA ? 0 : p.offset[type]);

  if (p.form == Form::Octets) {
    const size_t length = std::strlen(text);
    // 340 characters are 85 groups of four and decode to at most 255 bytes, which fits the
    // 256-byte buffer.
    if (length > kOctetTextMax) {
      PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse %s: length should be no longer than 340 (length=%lu)",
                 p.path, static_cast<unsigned long>(length));
      return false;
    }
    // Decoding into a zeroed local buffer keeps the record unchanged when the text is bad. Copying
    // the whole buffer afterwards also clears bytes left over from a longer earlier value.
    uint8_t decoded[DDS_QOS_DATA_MAX] = {};
    size_t count = 0;
    if (!config_base64_decode(text, decoded, sizeof decoded, &count))
      return path_error(p.path, "length should be no longer than 340");
    if (!entity_check()) return false;
    // user, topic and group data share one layout: 256 bytes and a length.
    auto *octets = reinterpret_cast<dds_UserDataQosPolicy *>(field);
    std::memcpy(octets->value, decoded, sizeof decoded);
    octets->size = static_cast<int32_t>(count);
    return true;
  }

  // Stops an empty number here, since read_integer would turn it into 0 without complaint.
  if (text[0] == '\0' && p.value_required) return path_error(p.path, "Value required");
  uint32_t word = 0;
  uint8_t flag = 0;
  switch (p.form) {
    case Form::Integer:
      word = read_integer(text);
      break;
    case Form::Length:
      // All bits set reads as -1 in a signed 32-bit field.
      word = std::strcmp(text, "LENGTH_UNLIMITED") == 0 ? 0xFFFFFFFFu : read_integer(text);
      break;
    case Form::Seconds:
      // The two halves of an infinite duration have different values, hence two forms.
      // DURATION_INFINITY is accepted in either but sets only its own half, so both elements are
      // needed unless the record already holds the other half.
      word = std::strcmp(text, "DURATION_INFINITE_SEC") == 0 || std::strcmp(text, "DURATION_INFINITY") == 0
                 ? 0x7FFFFFFFu
                 : read_integer(text);
      break;
    case Form::Nanoseconds:
      word = std::strcmp(text, "DURATION_INFINITE_NSEC") == 0 || std::strcmp(text, "DURATION_INFINITY") == 0
                 ? 0xFFFFFFFFu
                 : read_integer(text);
      break;
    case Form::Boolean:
      if (!read_boolean(text, &flag)) return unknown_value(p.path, text);
      break;
    case Form::Kind:
      if (!read_kind(p.names, text, &word)) {
        // This path has a message of its own, which does not show the refused text.
        if (std::strcmp(p.path, "durability.kind") == 0) {
          PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse durability.kind");
          return false;
        }
        return unknown_value(p.path, text);
      }
      break;
    // Not reached, as octets have returned above; the case keeps the switch complete over the
    // enum.
    case Form::Octets:
      break;
  }
  if (!entity_check()) return false;
  // The form also decides the width of the write: one byte for Boolean, four for the rest. A row
  // whose form does not fit its field would overwrite neighbouring bytes or fill only part of the
  // field.
  if (p.form == Form::Boolean)
    *field = flag;
  else
    std::memcpy(field, &word, sizeof word);
  return true;
}

// Rows are applied in table order. When both history.kind and ownership.kind are bad, the first is
// logged and the second is not read.
bool apply_scalars(const XmlElement *qos_element, void *qos, int32_t type, std::span<const ScalarPath> paths) {
  for (const ScalarPath &p : paths)
    if (!apply_scalar(qos_element, qos, type, p)) return false;
  return true;
}

// ---- Lists --------------------------------------------------------------------

// The entity types whose record has the list, and where.
struct ListPath {
  const char *path;
  // This locates the policy, not the sequence in it; the slot function takes that second step.
  Offsets offset;  // of the policy record
};

constexpr ListPath kPartition{"partition.name", PS(partition)};
constexpr ListPath kDataRepresentation{"data_representation.value", TWR(data_representation)};
constexpr ListPath kDataTags{"data_tags.tags", {NA, NA, NA, NA, W_(data_tags), R_(data_tags)}};
constexpr ListPath kPropertyValue{"property.value", {P_(property), NA, NA, NA, W_(property), R_(property)}};
// The same policy as property.value. The slot function picks its other sequence, so a document can
// replace one list and keep the other.
constexpr ListPath kPropertyBinary{"property.binary_value", {P_(property), NA, NA, NA, W_(property), R_(property)}};

// Returns false so that it can stand after an "or" and turn a null pointer into a logged failure.
bool nomem(const char *what) {
  PARSER_LOG(GLOG_LEVEL_FATAL, "XML/Parser out of memory: Cannot allocate %s", what);
  return false;
}

// The text of the entry's child `name`, or null after the Value-required
// line (at `level`) when it is empty or absent.
const char *entry_text(const XmlElement *entry, const char *list_path, const char *name, int32_t level) {
  // An absent child and an empty one are treated alike. This needs xml_text to give an empty
  // string, not null, for a null element.
  const char *text = xml_text(xml_child(entry, name));
  if (text[0] != '\0') return text;
  GLOG_WRITE(library_log(), level, "XML/Parser Cannot parse %s.element.%s: Value required", list_path, name);
  return nullptr;
}

// Also used on a half-built property, whose unset texts are still null from calloc.
void free_property(dds_Property_t *p) {
  seq_release_property(p);
}
void free_binary_property(dds_BinaryProperty_t *p) {
  seq_release_binary_property(p);
}
void free_tag(dds_Tag *t) {
  seq_release_tag(t);
}

// Empties an owning sequence, releasing each element with `release`.
template <typename Seq, typename Remove, typename Release>
void empty_list(Seq *seq, Remove remove, uint32_t length, Release release) {
  while (length > 0) release(remove(seq, --length));
}

void empty_strings(dds_StringSeq *s) {
  // Elements are removed from last to first, for three of them at 2, 1 and 0, so no removal shifts
  // one still to come. Each removed text is freed here because the sequence owned it.
  empty_list(s, dds_StringSeq_remove, dds_StringSeq_length(s), [](char *t) { std::free(t); });
}
void empty_representations(dds_DataRepresentationIdSeq *s) {
  // The ids are plain numbers, so there is nothing to release.
  empty_list(s, dds_DataRepresentationIdSeq_remove, dds_DataRepresentationIdSeq_length(s), [](int16_t) {});
}
void empty_tags(dds_TagSeq *s) {
  empty_list(s, dds_TagSeq_remove, dds_TagSeq_length(s), free_tag);
}
void empty_properties(dds_PropertySeq *s) {
  empty_list(s, dds_PropertySeq_remove, dds_PropertySeq_length(s), free_property);
}
void empty_binary_properties(dds_BinaryPropertySeq *s) {
  empty_list(s, dds_BinaryPropertySeq_remove, dds_BinaryPropertySeq_length(s), free_binary_property);
}

// A list path: absent leaves the list alone; otherwise the entity type is
// checked, the record's sequence emptied and each `element` child appended by
// `add`. A failing entry empties the list again.
template <typename Seq, typename Empty, typename Add>
bool apply_list(const XmlElement *qos_element, void *qos, int32_t type, const ListPath &lp, Seq **(*slot)(void *),
                Empty empty, Add add) {
  const XmlElement *list = element_at(qos_element, lp.path);
  if (list == nullptr) return true;
  // Checked before the record is touched. A list that the entity type lacks fails even when it has
  // no entries.
  if (lp.offset[type] == NA) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse %s: Unknown entity type (%d)", lp.path, type);
    return false;
  }
  // The slot function returns the address of the sequence pointer inside the policy. The sequence
  // must already exist, as none is created here.
  Seq *seq = *slot(static_cast<uint8_t *>(qos) + lp.offset[type]);
  if (seq == nullptr) return path_error(lp.path, "sequence is NULL");
  // The document's list replaces the old one instead of extending it: a base profile with
  // partitions A and B and a derived one with C end with C alone. A list element without entries
  // just clears the sequence.
  empty(seq);
  for (const XmlElement *entry = xml_child(list, "element"); entry != nullptr; entry = xml_next(entry)) {
    if (!add(seq, entry)) {
      // The old entries are gone by now, so a failure leaves the list empty, neither restored nor
      // half filled.
      empty(seq);
      return false;
    }
  }
  return true;
}

bool add_partition(dds_StringSeq *seq, const XmlElement *entry) {
  const char *text = xml_text(entry);
  if (text[0] == '\0') return path_error("partition.name.element", "Value required");
  char *copy = dds_strdup(text);
  if (copy == nullptr) return nomem("string");
  // The sequence takes over the copy only when the add returns 1; otherwise it still belongs to
  // this function and must be freed.
  if (dds_StringSeq_add(seq, copy) != 1) {
    std::free(copy);
    return path_error("partition.name.element", "cannot add string to string sequence");
  }
  return true;
}

bool add_representation(dds_DataRepresentationIdSeq *seq, const XmlElement *entry) {
  const char *text = xml_text(entry);
  if (text[0] == '\0') return path_error("data_representation.value.element", "Value required");
  // The LZ4-compressed representation is this library's own: DDS-XML names
  // only the standard ones.
  const std::span<const QosKindName> names(QOS_DATA_REPRESENTATION_NAMES, QOS_STANDARD_DATA_REPRESENTATION_COUNT);
  uint32_t id = 0;
  if (!read_kind(names, text, &id)) return unknown_value("data_representation.value.element", text);
  if (dds_DataRepresentationIdSeq_add(seq, static_cast<dds_DataRepresentationId_t>(id)) != 1)
    return path_error("data_representation.value.element", "cannot add int16 to int16 sequence");
  return true;
}

bool add_tag(dds_TagSeq *seq, const XmlElement *entry) {
  const char *name = entry_text(entry, "data_tags.tags", "name", GLOG_LEVEL_FATAL);
  // The value is looked up only after a good name, so an entry that lacks both logs one line.
  const char *value = name != nullptr ? entry_text(entry, "data_tags.tags", "value", GLOG_LEVEL_FATAL) : nullptr;
  if (value == nullptr) return false;
  // The zeroed record leaves both texts null, so free_tag can be used when only one of the copies
  // was made.
  auto *tag = static_cast<dds_Tag *>(std::calloc(1, sizeof(dds_Tag)));
  if (tag == nullptr) return nomem("dds_Tag");
  tag->name = dds_strdup(name);
  tag->value = dds_strdup(value);
  if (tag->name == nullptr || tag->value == nullptr) {
    free_tag(tag);
    return nomem("string");
  }
  if (dds_TagSeq_add(seq, tag) != 1) {
    free_tag(tag);
    return path_error("data_tags.tags.element", "cannot add dds_Tag to dds_Tag sequence");
  }
  return true;
}

// The three texts of a property entry, checked in order.
struct PropertyTexts {
  // Borrowed from the document and not freed here; the functions that build an entry copy or
  // convert what they keep.
  const char *name, *value, *propagate;
};
// All three texts are required, propagate included. The lookups stop at the first empty one, so a
// single line is logged for the entry.
bool property_texts(const XmlElement *entry, const char *path, PropertyTexts *out) {
  out->name = entry_text(entry, path, "name", GLOG_LEVEL_FATAL);
  out->value = out->name != nullptr ? entry_text(entry, path, "value", GLOG_LEVEL_FATAL) : nullptr;
  out->propagate = out->value != nullptr ? entry_text(entry, path, "propagate", GLOG_LEVEL_FATAL) : nullptr;
  return out->propagate != nullptr;
}

bool add_property(dds_PropertySeq *seq, const XmlElement *entry) {
  PropertyTexts t{};
  if (!property_texts(entry, "property.value", &t)) return false;
  auto *p = static_cast<dds_Property_t *>(std::calloc(1, sizeof(dds_Property_t)));
  if (p == nullptr) return nomem("dds_Property_t");
  p->name = dds_strdup(t.name);
  p->value = dds_strdup(t.value);
  // From here one flag carries the outcome: each later step runs only while it is true, and the
  // one release at the end covers whatever was built.
  bool ok = p->name != nullptr && p->value != nullptr;
  if (!ok) nomem("string");
  if (ok && !read_boolean(t.propagate, &p->propagate))
    ok = unknown_value("property.value.element.propagate", t.propagate);
  if (ok && dds_PropertySeq_add(seq, p) != 1)
    ok = path_error("property.value.element", "cannot add dds_Property_t to dds_Property_t sequence");
  // After a successful add the sequence owns the property, so it is released only on failure.
  if (!ok) free_property(p);
  return ok;
}

bool add_binary_property(dds_BinaryPropertySeq *seq, const XmlElement *entry) {
  PropertyTexts t{};
  if (!property_texts(entry, "property.binary_value", &t)) return false;
  auto *p = static_cast<dds_BinaryProperty_t *>(std::calloc(1, sizeof(dds_BinaryProperty_t)));
  if (p == nullptr) return nomem("dds_BinaryProperty_t");
  p->name = dds_strdup(t.name);
  bool ok = p->name != nullptr || nomem("string");
  if (ok) {
    // The byte sequence must exist before anything is added to it. It belongs to the property from
    // now on, so the release at the end covers it too.
    p->value = dds_OctetSeq_create(1);
    ok = p->value != nullptr || nomem("sequence");
  }
  if (ok) {
    // The value holds exactly its decoded bytes: a certificate or key that a
    // plug-in checks byte for byte must not gain a terminator.
    const size_t capacity = std::strlen(t.value) + 1;
    auto *decoded = static_cast<uint8_t *>(std::malloc(capacity));
    size_t count = 0;
    ok = decoded != nullptr || nomem("string");
    // A decoded length of 0 skips the add and leaves the value an empty sequence, which still
    // counts as success.
    ok = ok && config_base64_decode(t.value, decoded, capacity, &count) &&
         (count == 0 || dds_OctetSeq_add_array(p->value, decoded, static_cast<uint32_t>(count)) == 1);
    if (decoded != nullptr && !ok) nomem("sequence");
    // The buffer only holds the bytes in between and is freed on success and failure alike; free
    // accepts the null of a failed malloc.
    std::free(decoded);
  }
  if (ok && !read_boolean(t.propagate, &p->propagate))
    ok = unknown_value("property.binary_value.element.propagate", t.propagate);
  if (ok && dds_BinaryPropertySeq_add(seq, p) != 1)
    ok =
        path_error("property.binary_value.element", "cannot add dds_BinaryProperty_t to dds_BinaryProperty_t sequence");
  if (!ok) free_binary_property(p);
  return ok;
}

// The slot functions let the list template reach members of different names and types: each casts
// the policy's address and returns the address of the sequence pointer in it.
dds_StringSeq **partition_slot(void *policy) {
  return &static_cast<dds_PartitionQosPolicy *>(policy)->name;
}
dds_DataRepresentationIdSeq **representation_slot(void *policy) {
  return &static_cast<dds_DataRepresentationQosPolicy *>(policy)->value;
}
dds_TagSeq **tags_slot(void *policy) {
  return &static_cast<dds_DataTagQosPolicy *>(policy)->tags;
}
dds_PropertySeq **property_slot(void *policy) {
  return &static_cast<dds_PropertyQosPolicy *>(policy)->value;
}
dds_BinaryPropertySeq **binary_slot(void *policy) {
  return &static_cast<dds_PropertyQosPolicy *>(policy)->binary_value;
}

}  // namespace

// The chain of "and" operators fixes the order and ends at the first failure, so when a partition
// entry is bad the data tags are not read. An element with none of the known policies succeeds and
// changes nothing.
bool Parser_apply_qos(const XmlElement *qos_element, void *qos, int32_t entity_type) {
  // Null arguments and unknown types fail without a log line. The range check also guards the
  // offset arrays, which have six slots, 0 to 5.
  if (qos_element == nullptr || qos == nullptr || entity_type < 0 || entity_type > 5) return false;
  return apply_scalars(qos_element, qos, entity_type, kHead) &&
         apply_list(qos_element, qos, entity_type, kPartition, partition_slot, empty_strings, add_partition) &&
         apply_scalars(qos_element, qos, entity_type, kMiddle) &&
         apply_list(qos_element, qos, entity_type, kDataRepresentation, representation_slot, empty_representations,
                    add_representation) &&
         apply_scalars(qos_element, qos, entity_type, kTail) &&
         apply_list(qos_element, qos, entity_type, kDataTags, tags_slot, empty_tags, add_tag) &&
         apply_list(qos_element, qos, entity_type, kPropertyValue, property_slot, empty_properties, add_property) &&
         apply_list(qos_element, qos, entity_type, kPropertyBinary, binary_slot, empty_binary_properties,
                    add_binary_property);
}
