// QoS sections of the configuration. Each record kind has one table of its
// keys in reading order (the order fixes the order of the messages); one
// applier reads a key by its value form and writes the member it names.

// libb64's header has no C++ linkage block of its own.
extern "C" {
#include <b64/cdecode.h>
}

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>

#include <korvodds/dcps_seq.h>

#include "config.h"
#include "config_log.h"
#include "config_qos.h"
#include "rtps_time.h"
#include "seq_records.h"

namespace {

// ---- Enumerations ---------------------------------------------------------------

using Name = ConfigName<uint32_t>;

// Pairs a table of accepted texts with the type name quoted when a text is not in it. The span
// only views the table, so the table must outlive the descriptor.
struct EnumDesc {
  std::span<const Name> names;
  const char *type_name;  // ends the rejection message
};

// These descriptors have static storage, so rows of the key tables can hold their addresses. The
// exported single-kind readers further down use the same objects, and a text is therefore accepted
// or rejected alike on both routes.
constexpr EnumDesc kDurability{QOS_DURABILITY_NAMES, "dds_DurabilityQosPolicyKind"};
constexpr EnumDesc kHistory{QOS_HISTORY_NAMES, "dds_HistoryQosPolicyKind"};
constexpr EnumDesc kLiveliness{QOS_LIVELINESS_NAMES, "dds_LivelinessQosPolicyKind"};
constexpr EnumDesc kReliability{QOS_RELIABILITY_NAMES, "dds_ReliabilityQosPolicyKind"};
constexpr EnumDesc kDestinationOrder{QOS_DESTINATION_ORDER_NAMES, "dds_DestinationOrderQosPolicyKind"};
constexpr EnumDesc kOwnership{QOS_OWNERSHIP_NAMES, "dds_OwnershipQosPolicyKind"};
constexpr EnumDesc kAccessScope{QOS_ACCESS_SCOPE_NAMES, "dds_PresentationQosPolicyAccessScopeKind"};
constexpr EnumDesc kTypeConsistency{QOS_TYPE_CONSISTENCY_NAMES, "dds_TypeConsistencyKind"};

// The text is a pointer into the tree and is only compared, so nothing is copied or freed here.
// `*dst` is written by the lookup alone, and only on a match; a null `dst`, an unreadable text or
// an unknown name leaves it as it was.
bool read_enum(const yconfig *tree, const char *path, uint32_t *dst, const EnumDesc &desc) {
  const char *text = nullptr;
  if (dst == nullptr || !config_string(tree, path, &text, 0)) return false;
  if (config_lookup_name(desc.names, text, dst)) return true;
  CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] cannot be represented by %s.", path, text,
             desc.type_name);
  return false;
}

// ---- Octets ---------------------------------------------------------------------

// Inline octet policies (user, topic and group data) share this layout.
struct InlineOctets {
  // The array must stay first and the size second, as in the three policies, because apply_key
  // casts a policy's address to this type.
  uint8_t value[DDS_QOS_DATA_MAX];
  int32_t size;
};
// This compares sizes only. A change that swaps members in one of the policies but keeps its size
// would pass here, so check the member order by hand when a policy changes.
static_assert(sizeof(InlineOctets) == sizeof(dds_UserDataQosPolicy) &&
              sizeof(InlineOctets) == sizeof(dds_TopicDataQosPolicy) &&
              sizeof(InlineOctets) == sizeof(dds_GroupDataQosPolicy));

// Counts decoded bytes, not characters of the file: a value of exactly 65536 bytes is accepted and
// takes 87384 base64 characters with padding (21846 groups of 4).
constexpr size_t kBinaryPropertyMax = 65536;

bool read_octets(const yconfig *tree, const char *path, InlineOctets *dst) {
  const char *text = yconfig_get(tree, path);
  if (text == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] is undefined.", path);
    return false;
  }
  // Decoding goes to a scratch buffer first because the decoder may have written some blocks
  // before it finds the value too long. The policy then keeps its old octets on failure instead of
  // a mix of old and new.
  uint8_t scratch[DDS_QOS_DATA_MAX];
  size_t length = 0;
  if (!config_base64_decode(text, scratch, sizeof scratch, &length)) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] is longer than %d bytes.", path,
               DDS_QOS_DATA_MAX);
    return false;
  }
  // The whole array is cleared before the copy, so a shorter value leaves no octets of a longer
  // earlier one behind `size`. Replacing 10 octets by 4, for example, gives zeros from index 4 on.
  std::memset(dst->value, 0, sizeof dst->value);
  std::memcpy(dst->value, scratch, length);
  dst->size = static_cast<int32_t>(length);
  return true;
}

// ---- Lists ----------------------------------------------------------------------

template <typename T>
T *new_record() {
  // Zeroed memory matters here: the element readers fill a record step by step and release it when
  // a step fails, so members not yet reached must be null. The record comes from calloc and has to
  // go back through free.
  return static_cast<T *>(std::calloc(1, sizeof(T)));
}

void free_property(dds_Property_t *p) {
  seq_release_property(p);
}
void free_binary_property(dds_BinaryProperty_t *p) {
  seq_release_binary_property(p);
}

// A heap copy of the text at `path`, or null (with the message of the text
// read, or the out-of-memory message `nomem`).
char *read_text_copy(const yconfig *tree, const char *path, const char *nomem) {
  // With capacity 0 the reader hands out a pointer into the tree. List elements own their texts,
  // so the text is duplicated; a record holding the tree's pointer would break once the tree is
  // gone.
  const char *text = nullptr;
  if (!config_string(tree, path, &text, 0)) return nullptr;
  char *copy = dds_strdup(text);
  if (copy == nullptr) CONFIG_LOG(CONFIG_LEVEL_NOMEM, "%s", nomem);
  return copy;
}

// Builds one name, value and propagate record and appends it to `seq`. The sequence takes the
// record over only when the add answers 1; in any other case it is still owned here and is
// released.
bool config_property(const yconfig *tree, const char *path, dds_PropertySeq *seq) {
  char buf[CONFIG_PATH_MAX];
  auto *p = new_record<dds_Property_t>();
  if (p == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory");
    return false;
  }
  // The chain stops at the first step that fails, and adding to the sequence comes last, so a
  // half-filled record cannot get into the list. One path buffer serves all three keys because
  // each path is used up before the next operand composes a new one.
  const bool ok = (p->name = read_text_copy(tree, config_path(buf, path, "name"),
                                            "Config out of memory: cannot allocation property name")) != nullptr &&
                  (p->value = read_text_copy(tree, config_path(buf, path, "value"),
                                             "Config out of memory: cannot allocation property value")) != nullptr &&
                  config_bool(tree, config_path(buf, path, "propagate"), &p->propagate, true) &&
                  dds_PropertySeq_add(seq, p) == 1;
  if (!ok) free_property(p);
  return ok;
}

// Works like config_property, except that the value is base64 text and ends up in an octet
// sequence of its own. Name, value and propagate are read in that order, and the record joins
// `seq` only after all three succeeded.
bool config_binary_property(const yconfig *tree, const char *path, dds_BinaryPropertySeq *seq) {
  char buf[CONFIG_PATH_MAX];
  auto *p = new_record<dds_BinaryProperty_t>();
  if (p == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory");
    return false;
  }
  bool ok = (p->name = read_text_copy(tree, config_path(buf, path, "name"),
                                      "Config out of memory: cannot allocation property name")) != nullptr;
  if (ok) {
    const char *text = nullptr;
    ok = config_string(tree, config_path(buf, path, "value"), &text, 0);
    if (ok) {
      // Decoded on the heap: 64 KiB is too much for a thread's stack.
      auto *scratch = static_cast<uint8_t *>(std::malloc(kBinaryPropertyMax));
      size_t length = 0;
      // At this point `buf` still holds the path of the "value" key, which the message below
      // prints. Composing another path before that message would make it name the wrong key.
      ok = scratch != nullptr && config_base64_decode(text, scratch, kBinaryPropertyMax, &length);
      if (scratch != nullptr && !ok)
        CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] is longer than %d bytes.", buf,
                   static_cast<int>(kBinaryPropertyMax));
      if (ok) {
        // The sequence is created with the decoded length, so the limit of 65536 bytes also bounds
        // this allocation. An empty value is valid: it gives an empty sequence, and the add is
        // skipped because there is nothing to append.
        p->value = dds_OctetSeq_create(static_cast<uint32_t>(length));
        ok = p->value != nullptr &&
             (length == 0 || dds_OctetSeq_add_array(p->value, scratch, static_cast<uint32_t>(length)) == 1);
      }
      // Reached on success and on failure alike. The octets were handed to the sequence by then,
      // and free accepts the null of a failed malloc.
      std::free(scratch);
    }
  }
  // The test of `ok` comes first, so after a bad name or value neither the flag is read nor the
  // record added.
  ok = ok && config_bool(tree, config_path(buf, path, "propagate"), &p->propagate, true) &&
       dds_BinaryPropertySeq_add(seq, p) == 1;
  if (!ok) free_binary_property(p);
  return ok;
}

// Reads each element of the sequence at `path` with `read_element` and stops
// at the first that fails, leaving that element's path in `element` so the
// caller can name it in its own message.
template <typename Seq, typename ReadElement>
bool read_elements(const yconfig *tree, const char *path, Seq *seq, ReadElement read_element,
                   char (&element)[CONFIG_PATH_MAX]) {
  // A length of zero or less runs no iteration and answers true, so an empty list is valid.
  // Elements added before a failing one stay in `seq`; callers pass a working list they can drop
  // as a whole.
  const int32_t n = yconfig_length(tree, path);
  for (int32_t i = 0; i < n; ++i)
    if (!read_element(tree, config_path(element, path, i, nullptr), seq)) return false;
  return true;
}

// Reads each element of the sequence at `path` with `read_element`; stops at
// the first failing element with the element and list messages.
template <typename Seq, typename ReadElement>
bool read_property_list(const yconfig *tree, const char *path, Seq *seq, ReadElement read_element) {
  // Anything but a sequence, a missing key included, counts as an empty list. This lets a property
  // section carry only "value" or only "binary_value".
  if (yconfig_type(tree, path) != YCONFIG_TYPE_SEQUENCE) return true;
  char element[CONFIG_PATH_MAX];
  if (read_elements(tree, path, seq, read_element, element)) return true;
  // The element is named first and the list second, after the messages of the key readers, so the
  // log runs from the innermost cause outwards.
  CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by property.", element);
  CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by propertySeq", path);
  return false;
}

// Reads the string `field` of each element of the list at `path` and hands it,
// with its path, to `take`. A mapping there is misconfigured; any other
// non-list leaves the policy empty. An unreadable element is skipped but spoils
// the verdict, so every bad element gets reported; `take` failing (out of
// memory, an unknown name) ends the walk at once.
template <typename Take>
bool read_string_list(const yconfig *tree, const char *path, const char *field, Take take) {
  const int32_t type = yconfig_type(tree, path);
  if (type == YCONFIG_TYPE_MAPPING) return false;
  if (type != YCONFIG_TYPE_SEQUENCE) return true;
  bool ok = true;
  const int32_t n = yconfig_length(tree, path);
  char key[CONFIG_PATH_MAX];
  for (int32_t i = 0; i < n; ++i) {
    char text[256];
    // `key` keeps the element's full path, such as "<path>[2]/name" for the third element, and is
    // passed on so that `take` can quote it.
    if (!config_string(tree, config_path(key, path, i, field), text, sizeof text)) {
      ok = false;
      continue;
    }
    if (!take(key, text)) return false;
  }
  // False here means at least one element was skipped, although all the readable ones were handed
  // to `take`. A caller that ignores the result still gets those.
  return ok;
}

bool config_property_seq(const yconfig *tree, const char *path, dds_PropertySeq *seq) {
  return read_property_list(tree, path, seq, config_property);
}

bool config_binary_property_seq(const yconfig *tree, const char *path, dds_BinaryPropertySeq *seq) {
  return read_property_list(tree, path, seq, config_binary_property);
}

// Reads one tag of a name and a value, both required. As with properties, the tag belongs to the
// sequence only after a successful add.
bool read_tag(const yconfig *tree, const char *element, dds_TagSeq *seq) {
  char buf[CONFIG_PATH_MAX];
  auto *tag = new_record<dds_Tag>();
  if (tag == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config out of memory");
    return false;
  }
  const bool ok = (tag->name = read_text_copy(tree, config_path(buf, element, "name"), "Config out of memory")) &&
                  (tag->value = read_text_copy(tree, config_path(buf, element, "value"), "Config out of memory")) &&
                  dds_TagSeq_add(seq, tag) == 1;
  // The record came zeroed, so a text not reached yet is null and free ignores it. This list must
  // grow with dds_Tag: a new heap member needs its own free here.
  if (!ok) {
    std::free(tag->name);
    std::free(tag->value);
    std::free(tag);
  }
  return ok;
}

// ---- Key tables ---------------------------------------------------------------------

enum class Form : uint8_t {
  kEnum,
  kDuration,
  kLength,
  kInt32,
  kBool,
  kOctets,
  kPartition,
  kDataRepresentation,
  kProperty,
  kDataTag,
};

// One row ties a key, relative to its section, to a member. With section "/TOPIC_QOS_DEFAULT" the
// row "history/depth" reads "/TOPIC_QOS_DEFAULT/history/depth" and writes the int32_t at the
// offset of history.depth.
struct QosKey {
  const char *key;
  Form form;
  size_t offset;                    // of the member within the record
  // apply_key dereferences this without a test for kEnum, so enumeration rows have to be written
  // with KORVO_ENUM_KEY, which fills it in.
  const EnumDesc *names = nullptr;  // kEnum only
};

// `record` must be of the type whose offsets the row holds, since the void pointer hides a
// mismatch. The result is false only for a key that is present and could not be read.
bool apply_key(const yconfig *tree, const char *section, const QosKey &k, void *record) {
  char path[CONFIG_PATH_MAX];
  config_path(path, section, k.key);
  // A key left out counts as success and leaves the member alone. That is what lets a section
  // override single values on top of the defaults already in the record.
  if (!config_key_present(tree, path)) return true;
  void *member = static_cast<char *>(record) + k.offset;
  switch (k.form) {
    case Form::kEnum: {
      // The enumeration is read into a local uint32_t that starts with the current value and is
      // stored only after a match, so an unknown text leaves the member unchanged.
      uint32_t value = *static_cast<uint32_t *>(member);
      if (!read_enum(tree, path, &value, *k.names)) return false;
      *static_cast<uint32_t *>(member) = value;
      return true;
    }
    case Form::kDuration:
      return config_duration(tree, path, static_cast<dds_Duration_t *>(member));
    case Form::kLength:
      return config_length(tree, path, static_cast<int32_t *>(member));
    case Form::kInt32:
      return config_int32(tree, path, static_cast<int32_t *>(member), true);
    case Form::kBool:
      return config_bool(tree, path, static_cast<uint8_t *>(member), true);
    case Form::kOctets:
      return read_octets(tree, path, static_cast<InlineOctets *>(member));
    case Form::kPartition:
      return config_partition_qos(tree, path, static_cast<dds_PartitionQosPolicy *>(member));
    case Form::kDataRepresentation:
      return config_dataRepresentationQosPolicy(tree, path, static_cast<dds_DataRepresentationQosPolicy *>(member));
    case Form::kProperty:
      return config_property_qos(tree, path, static_cast<dds_PropertyQosPolicy *>(member));
    case Form::kDataTag:
      return config_data_tag_qos(tree, path, static_cast<dds_DataTagQosPolicy *>(member));
  }
  // Each enumerator returns inside the switch, so this line is reached only for a form value
  // outside the enumeration. A new form needs a case above, or its keys fail here.
  return false;
}

template <size_t N>
bool apply_keys(const yconfig *tree, const char *section, const QosKey (&keys)[N], void *record) {
  // The call stands on the left of && on purpose. Written as `ok && apply_key(...)`, the first bad
  // key would stop the reading: with the second of five keys wrong, the last three would be
  // neither applied nor reported.
  bool ok = true;
  for (const QosKey &k : keys) ok = apply_key(tree, section, k, record) && ok;
  return ok;
}

// The macros take key, form and member together, and offsetof makes the compiler check that the
// member exists in that record type. Q has to be the type of the record later passed to
// apply_keys.
#define KORVO_KEY(Q, KEY, FORM, MEMBER)  \
  QosKey {                               \
    KEY, Form::FORM, offsetof(Q, MEMBER) \
  }
#define KORVO_ENUM_KEY(Q, KEY, MEMBER, NAMES)     \
  QosKey {                                        \
    KEY, Form::kEnum, offsetof(Q, MEMBER), &NAMES \
  }

// Expands to several rows joined by commas, with no comma at the end, so a table uses it like a
// single row. It serves the topic and writer tables; the reader table has no durability service
// keys.
#define KORVO_DURABILITY_SERVICE_KEYS(Q)                                                                         \
  KORVO_KEY(Q, "durability_service/service_cleanup_delay", kDuration, durability_service.service_cleanup_delay), \
      KORVO_ENUM_KEY(Q, "durability_service/history_kind", durability_service.history_kind, kHistory),           \
      KORVO_KEY(Q, "durability_service/history_depth", kLength, durability_service.history_depth),               \
      KORVO_KEY(Q, "durability_service/max_samples", kLength, durability_service.max_samples),                   \
      KORVO_KEY(Q, "durability_service/max_instances", kLength, durability_service.max_instances),               \
      KORVO_KEY(Q, "durability_service/max_samples_per_instance", kLength,                                       \
                durability_service.max_samples_per_instance)

// From the deadline through the resource limits: the same keys in every
// endpoint and topic section.
#define KORVO_DEADLINE_TO_LIMITS_KEYS(Q)                                                       \
  KORVO_KEY(Q, "deadline/period", kDuration, deadline.period),                                 \
      KORVO_KEY(Q, "latency_budget/duration", kDuration, latency_budget.duration),             \
      KORVO_ENUM_KEY(Q, "liveliness/kind", liveliness.kind, kLiveliness),                      \
      KORVO_KEY(Q, "liveliness/lease_duration", kDuration, liveliness.lease_duration),         \
      KORVO_ENUM_KEY(Q, "reliability/kind", reliability.kind, kReliability),                   \
      KORVO_KEY(Q, "reliability/max_blocking_time", kDuration, reliability.max_blocking_time), \
      KORVO_ENUM_KEY(Q, "destination_order/kind", destination_order.kind, kDestinationOrder),  \
      KORVO_ENUM_KEY(Q, "history/kind", history.kind, kHistory),                               \
      KORVO_KEY(Q, "history/depth", kLength, history.depth),                                   \
      KORVO_KEY(Q, "resource_limits/max_samples", kLength, resource_limits.max_samples),       \
      KORVO_KEY(Q, "resource_limits/max_instances", kLength, resource_limits.max_instances),   \
      KORVO_KEY(Q, "resource_limits/max_samples_per_instance", kLength, resource_limits.max_samples_per_instance)

// Each row stands alone: one rejected value does not keep the rows after it from being applied.
const QosKey kTopicKeys[] = {
    KORVO_KEY(dds_TopicQos, "topic_data", kOctets, topic_data),
    KORVO_ENUM_KEY(dds_TopicQos, "durability/kind", durability.kind, kDurability),
    KORVO_DURABILITY_SERVICE_KEYS(dds_TopicQos),
    KORVO_DEADLINE_TO_LIMITS_KEYS(dds_TopicQos),
    KORVO_KEY(dds_TopicQos, "transport_priority/value", kInt32, transport_priority.value),
    KORVO_KEY(dds_TopicQos, "lifespan/duration", kDuration, lifespan.duration),
    KORVO_ENUM_KEY(dds_TopicQos, "ownership/kind", ownership.kind, kOwnership),
    KORVO_KEY(dds_TopicQos, "data_representation", kDataRepresentation, data_representation),
};

// Applied both to the process-wide writer defaults and to the writer record of a profile, so a row
// added here takes effect in both places.
const QosKey kWriterKeys[] = {
    KORVO_ENUM_KEY(dds_DataWriterQos, "durability/kind", durability.kind, kDurability),
    KORVO_DURABILITY_SERVICE_KEYS(dds_DataWriterQos),
    KORVO_DEADLINE_TO_LIMITS_KEYS(dds_DataWriterQos),
    KORVO_KEY(dds_DataWriterQos, "transport_priority/value", kInt32, transport_priority.value),
    KORVO_KEY(dds_DataWriterQos, "lifespan/duration", kDuration, lifespan.duration),
    KORVO_KEY(dds_DataWriterQos, "user_data", kOctets, user_data),
    KORVO_ENUM_KEY(dds_DataWriterQos, "ownership/kind", ownership.kind, kOwnership),
    KORVO_KEY(dds_DataWriterQos, "ownership_strength/value", kInt32, ownership_strength.value),
    KORVO_KEY(dds_DataWriterQos, "writer_data_lifecycle/autodispose_unregistered_instances", kBool,
              writer_data_lifecycle.autodispose_unregistered_instances),
    KORVO_KEY(dds_DataWriterQos, "data_representation", kDataRepresentation, data_representation),
    KORVO_KEY(dds_DataWriterQos, "property", kProperty, property),
    KORVO_KEY(dds_DataWriterQos, "data_tag", kDataTag, data_tags),
};

// Rows that read durations, flags and lengths write straight into the member through the typed
// readers, which leave their destination unchanged on failure. A rejected value therefore keeps
// what the record held before.
const QosKey kReaderKeys[] = {
    KORVO_ENUM_KEY(dds_DataReaderQos, "durability/kind", durability.kind, kDurability),
    KORVO_DEADLINE_TO_LIMITS_KEYS(dds_DataReaderQos),
    KORVO_KEY(dds_DataReaderQos, "user_data", kOctets, user_data),
    KORVO_ENUM_KEY(dds_DataReaderQos, "ownership/kind", ownership.kind, kOwnership),
    KORVO_KEY(dds_DataReaderQos, "time_based_filter/minimum_separation", kDuration,
              time_based_filter.minimum_separation),
    KORVO_KEY(dds_DataReaderQos, "reader_data_lifecycle/autopurge_nowriter_samples_delay", kDuration,
              reader_data_lifecycle.autopurge_nowriter_samples_delay),
    KORVO_KEY(dds_DataReaderQos, "reader_data_lifecycle/autopurge_disposed_samples_delay", kDuration,
              reader_data_lifecycle.autopurge_disposed_samples_delay),
    KORVO_KEY(dds_DataReaderQos, "data_representation", kDataRepresentation, data_representation),
    KORVO_ENUM_KEY(dds_DataReaderQos, "type_consistency/kind", type_consistency.kind, kTypeConsistency),
    KORVO_KEY(dds_DataReaderQos, "type_consistency/prevent_type_widening", kBool,
              type_consistency.prevent_type_widening),
    KORVO_KEY(dds_DataReaderQos, "type_consistency/ignore_sequence_bounds", kBool,
              type_consistency.ignore_sequence_bounds),
    KORVO_KEY(dds_DataReaderQos, "type_consistency/ignore_string_bounds", kBool, type_consistency.ignore_string_bounds),
    KORVO_KEY(dds_DataReaderQos, "type_consistency/ignore_member_names", kBool, type_consistency.ignore_member_names),
    KORVO_KEY(dds_DataReaderQos, "type_consistency/force_type_validation", kBool,
              type_consistency.force_type_validation),
    KORVO_KEY(dds_DataReaderQos, "property", kProperty, property),
    KORVO_KEY(dds_DataReaderQos, "data_tags", kDataTag, data_tags),
};

// Publisher and subscriber records share one layout.
static_assert(sizeof(dds_PublisherQos) == sizeof(dds_SubscriberQos) &&
              offsetof(dds_PublisherQos, entity_factory) == offsetof(dds_SubscriberQos, entity_factory));
// The offsets come from dds_PublisherQos, but config_subscriber_qos applies them to a
// dds_SubscriberQos. The assertion checks only the total size and the place of entity_factory, so
// a member moved in one record must be moved in the other as well.
const QosKey kGroupKeys[] = {
    KORVO_ENUM_KEY(dds_PublisherQos, "presentation/access_scope", presentation.access_scope, kAccessScope),
    KORVO_KEY(dds_PublisherQos, "presentation/coherent_access", kBool, presentation.coherent_access),
    KORVO_KEY(dds_PublisherQos, "presentation/ordered_access", kBool, presentation.ordered_access),
    KORVO_KEY(dds_PublisherQos, "partition", kPartition, partition),
    KORVO_KEY(dds_PublisherQos, "group_data", kOctets, group_data),
    KORVO_KEY(dds_PublisherQos, "entity_factory/autoenable_created_entities", kBool,
              entity_factory.autoenable_created_entities),
};

// The participant's keys are split over two tables because the entity factory flag is read between
// them, by hand, for its two spellings. Merging the tables would change the order of the messages.
const QosKey kParticipantDataKeys[] = {KORVO_KEY(dds_DomainParticipantQos, "user_data", kOctets, user_data)};
const QosKey kParticipantPropertyKeys[] = {KORVO_KEY(dds_DomainParticipantQos, "property", kProperty, property)};
const QosKey kFactoryKeys[] = {KORVO_KEY(dds_DomainParticipantFactoryQos, "entity_factory/autoenable_created_entities",
                                         kBool, entity_factory.autoenable_created_entities)};

#undef KORVO_KEY
#undef KORVO_ENUM_KEY
#undef KORVO_DURABILITY_SERVICE_KEYS
#undef KORVO_DEADLINE_TO_LIMITS_KEYS

// Passes `ok` through unchanged, so it can end a return statement. Its message comes after those
// of the single keys and tells which section they belong to.
bool verdict(bool ok, const char *path, const char *record_name) {
  if (!ok)
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by %s", path,
               record_name);
  return ok;
}

// A section that is not a mapping with at least one entry applies nothing and
// answers `if_absent`.
template <size_t N>
bool read_section(const yconfig *tree, const char *path, void *record, const QosKey (&keys)[N], const char *record_name,
                  bool if_absent) {
  if (!config_is_filled_mapping(tree, path)) return if_absent;
  // By the time the verdict is given the good keys are already in the record; a false result does
  // not undo them. The caller has to pair the table with the right record type, as `record` is
  // untyped.
  return verdict(apply_keys(tree, path, keys, record), path, record_name);
}

}  // namespace

// ---- Exported readers ----------------------------------------------------------------

bool config_base64_decode(const char *text, uint8_t *out, size_t capacity, size_t *length) {
  // Fed in blocks whose decoded form (at most 3 bytes per 4 characters, plus
  // one pending byte) fits the block buffer; each block is checked against
  // what is left of `out` before it is copied.
  constexpr size_t kBlockChars = 512;
  // 512 characters decode to at most 512 / 4 * 3 = 384 bytes. The 4 extra bytes leave room for the
  // pending one, which makes 388 in all.
  char block[kBlockChars / 4 * 3 + 4];
  base64_decodestate state;
  // Initialised once, before the loop: the state carries an unfinished group from one block to the
  // next. Resetting it per block would lose bits whenever a group crosses a block border.
  base64_init_decodestate(&state);
  size_t used = 0;
  const size_t total = std::strlen(text);
  // 1100 characters, for example, are fed as 512, 512 and 76 and yield 384, 384 and 57 bytes, 825
  // together. An empty text runs no iteration and succeeds with length 0.
  for (size_t pos = 0; pos < total; pos += kBlockChars) {
    const size_t n = total - pos < kBlockChars ? total - pos : kBlockChars;
    const int produced = base64_decode_block(text + pos, static_cast<int>(n), block, &state);
    // `used` cannot pass `capacity`, because each block is checked before it is added, so the
    // subtraction does not wrap. On failure `out` may already hold earlier blocks while `*length`
    // is untouched; callers therefore decode into scratch memory.
    if (produced < 0 || static_cast<size_t>(produced) > capacity - used) return false;
    std::memcpy(out + used, block, static_cast<size_t>(produced));
    used += static_cast<size_t>(produced);
  }
  *length = used;
  return true;
}

// This and the seven readers below open the enumeration tables to callers outside this file.
// Unlike apply_key they do not ask first whether the key is present, so a caller with an optional
// key has to check that itself.
bool config_durabilityQosPolicyKind(const yconfig *t, const char *p, uint32_t *d) {
  return read_enum(t, p, d, kDurability);
}
bool config_historyQosPolicyKind(const yconfig *t, const char *p, uint32_t *d) {
  return read_enum(t, p, d, kHistory);
}
bool config_livelinessQosPolicyKind(const yconfig *t, const char *p, uint32_t *d) {
  return read_enum(t, p, d, kLiveliness);
}
bool config_reliabilityQosPolicyKind(const yconfig *t, const char *p, uint32_t *d) {
  return read_enum(t, p, d, kReliability);
}
bool config_destinationOrderQosPolicyKind(const yconfig *t, const char *p, uint32_t *d) {
  return read_enum(t, p, d, kDestinationOrder);
}
bool config_ownershipQosPolicy(const yconfig *t, const char *p, uint32_t *d) {
  return read_enum(t, p, d, kOwnership);
}
bool config_presentationQosPolicyAccessScopeKind(const yconfig *t, const char *p, uint32_t *d) {
  return read_enum(t, p, d, kAccessScope);
}
bool config_typeConsistencyEnforcementQosPolicy(const yconfig *t, const char *p, uint32_t *d) {
  return read_enum(t, p, d, kTypeConsistency);
}

// Replaces the whole list instead of adding to it. The old names go before the file is read, so
// after a failure the policy holds just the names accepted so far, not its former ones.
bool config_partition_qos(const yconfig *tree, const char *path, dds_PartitionQosPolicy *policy) {
  dds_StringSeq_delete(policy->name);
  policy->name = dds_StringSeq_create(8);
  if (policy->name == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory");
    return false;
  }
  return read_string_list(tree, path, "name", [policy](const char *, const char *name) {
    char *copy = dds_strdup(name);
    // The sequence owns the copy only when the add answers 1. Otherwise it is freed here, and a
    // failed duplication passes through the same branch because free accepts null.
    if (copy == nullptr || dds_StringSeq_add(policy->name, copy) != 1) {
      std::free(copy);
      CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config out of memory: cannot allocation parition name");
      return false;
    }
    return true;
  });
}

bool config_dataRepresentationQosPolicy(const yconfig *tree, const char *path,
                                        dds_DataRepresentationQosPolicy *policy) {
  // The old list is dropped first, as for partitions, so the file's list replaces the default one
  // instead of extending it.
  dds_DataRepresentationIdSeq_delete(policy->value);
  policy->value = dds_DataRepresentationIdSeq_create(2);
  if (policy->value == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory");
    return false;
  }
  return read_string_list(tree, path, "value", [policy](const char *key, const char *text) {
    // An empty text is skipped without spoiling the verdict: a list of one empty value gives an
    // empty policy and success.
    if (text[0] == '\0') return true;
    uint32_t id = 0;
    // An unknown name ends the walk, unlike an unreadable element, which is only skipped.
    // Identifiers added before it stay in the policy, and the section's verdict becomes false.
    if (!config_lookup_name(QOS_DATA_REPRESENTATION_NAMES, text, &id)) {
      CONFIG_LOG(CONFIG_LEVEL_REJECT,
                 "Config Invalid configuration. [%s: %s] cannot be represented by dds_DataRepresentationId_t.", key,
                 text);
      return false;
    }
    if (dds_DataRepresentationIdSeq_add(policy->value, static_cast<dds_DataRepresentationId_t>(id)) != 1) {
      CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory");
      return false;
    }
    return true;
  });
}

// Works in two stages. The policy first gets fresh empty lists, then the file is read into
// separate working lists, which replace the empty ones only if both were read in full. After a
// failure the policy is thus empty, with neither its old entries nor half of the new ones.
bool config_property_qos(const yconfig *tree, const char *path, dds_PropertyQosPolicy *policy) {
  dds_PropertySeq_delete(policy->value);
  dds_BinaryPropertySeq_delete(policy->binary_value);
  policy->value = dds_PropertySeq_create(2);
  policy->binary_value = dds_BinaryPropertySeq_create(2);
  // A present key that is not a filled mapping counts as a failure here, whereas
  // config_data_tag_qos accepts the same case as an empty policy.
  if (!config_is_filled_mapping(tree, path)) return false;

  dds_PropertySeq *values = dds_PropertySeq_create(8);
  dds_BinaryPropertySeq *binaries = dds_BinaryPropertySeq_create(8);
  bool ok = values != nullptr && binaries != nullptr;
  if (!ok) CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory");
  char key[CONFIG_PATH_MAX];
  // The leading `ok` keeps the readers away from working lists that could not be created. `key`
  // can be reused since the first list is read completely before the second path is composed.
  ok = ok && config_property_seq(tree, config_path(key, path, "value"), values) &&
       config_binary_property_seq(tree, config_path(key, path, "binary_value"), binaries);
  if (!ok) {
    // When a list could not be created, the out-of-memory message has already been written; this
    // one is for content that was rejected.
    if (values != nullptr && binaries != nullptr)
      CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by propertyQosPolicy",
                 path);
    dds_PropertySeq_delete(values);
    dds_BinaryPropertySeq_delete(binaries);
    return false;
  }
  // The lists set at the top were only placeholders. They have to be deleted before the pointers
  // are overwritten, or they would leak.
  dds_PropertySeq_delete(policy->value);
  dds_BinaryPropertySeq_delete(policy->binary_value);
  policy->value = values;
  policy->binary_value = binaries;
  return true;
}

// Follows the two stages of config_property_qos for a single list: the old tags are gone in any
// case, and the new ones are installed only when each element was read.
bool config_data_tag_qos(const yconfig *tree, const char *path, dds_DataTagQosPolicy *policy) {
  dds_TagSeq_delete(policy->tags);
  policy->tags = dds_TagSeq_create(2);
  if (!config_is_filled_mapping(tree, path)) return true;
  char tags_path[CONFIG_PATH_MAX];
  config_path(tags_path, path, "tags");
  if (yconfig_type(tree, tags_path) != YCONFIG_TYPE_SEQUENCE) return true;
  // The type check above has made sure that this is a sequence, so its length can be cast to
  // unsigned. An empty sequence gives an empty list and success.
  const int32_t n = yconfig_length(tree, tags_path);
  dds_TagSeq *tags = dds_TagSeq_create(static_cast<uint32_t>(n));
  if (tags == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config out of memory");
    return false;
  }
  char element[CONFIG_PATH_MAX];
  if (!read_elements(tree, tags_path, tags, read_tag, element)) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by DataTagQosPolicy",
               path);
    // The tags read before the bad one are dropped together with the working list, and the policy
    // keeps the empty list set at the start.
    dds_TagSeq_delete(tags);
    return false;
  }
  dds_TagSeq_delete(policy->tags);
  policy->tags = tags;
  return true;
}

bool config_participant_factory_qos(const yconfig *tree, const char *path, dds_DomainParticipantFactoryQos *qos) {
  // The only section reader here that answers false when its section is missing. No message goes
  // with that answer, since the verdict is not reached.
  return read_section(tree, path, qos, kFactoryKeys, "dds_DomainParticipantFactoryQos", false);
}

// A default section left out of the file keeps the built-in defaults without a
// word, like any other key left out.
bool config_participant_qos(const yconfig *tree, const char *path, dds_DomainParticipantQos *qos) {
  // The test is made here because this reader applies its keys in three steps and does not go
  // through read_section.
  if (!config_is_filled_mapping(tree, path)) return true;
  bool ok = apply_keys(tree, path, kParticipantDataKeys, qos);
  // The flag is required; an older spelling of its key is accepted.
  char key[CONFIG_PATH_MAX];
  config_path(key, path, "entity_factory/autoenable_created_entities");
  // The older spelling is tried only when the current one is absent, so with both in the file the
  // current one wins. When neither is there, `key` ends up holding the older path.
  if (!config_key_present(tree, key)) config_path(key, path, "entity_factory/autoenable_create_entities");
  // The reader is called before `&& ok`, so the flag is read even after bad user data; the
  // property step below follows the same pattern.
  ok = config_bool(tree, key, &qos->entity_factory.autoenable_created_entities, false) && ok;
  ok = apply_keys(tree, path, kParticipantPropertyKeys, qos) && ok;
  return verdict(ok, path, "dds_DomainParticipantQos");
}

// A missing section is a success that changes nothing, and a present one overwrites only the keys
// it names. `qos` must therefore hold valid starting values on entry, for this reader and for the
// four after it.
bool config_topic_qos(const yconfig *tree, const char *path, dds_TopicQos *qos) {
  return read_section(tree, path, qos, kTopicKeys, "dds_TopicQos", true);
}

bool config_publisher_qos(const yconfig *tree, const char *path, dds_PublisherQos *qos) {
  return read_section(tree, path, qos, kGroupKeys, "dds_PublisherQos", true);
}

bool config_subscriber_qos(const yconfig *tree, const char *path, dds_SubscriberQos *qos) {
  return read_section(tree, path, qos, kGroupKeys, "dds_SubscriberQos", true);
}

bool config_datawriter_qos(const yconfig *tree, const char *path, dds_DataWriterQos *qos) {
  return read_section(tree, path, qos, kWriterKeys, "dds_DataWriterQos", true);
}

bool config_datareader_qos(const yconfig *tree, const char *path, dds_DataReaderQos *qos) {
  return read_section(tree, path, qos, kReaderKeys, "dds_DataReaderQos", true);
}

// The three values are read independently, so one bad key does not stop the others from being
// stored. A section that is missing or empty succeeds and leaves all three destinations alone.
bool config_topic(const yconfig *tree, const char *path, uint32_t *mask, char *type_name, char *name) {
  if (!config_is_filled_mapping(tree, path)) return true;
  char key[CONFIG_PATH_MAX];
  bool ok = config_uint32(tree, config_path(key, path, "mask"), mask, true);
  // Each name is read into this buffer and copied out whole only on success, so a failed read
  // keeps the caller's text. `type_name` and `name` must each have room for CONFIG_TOPIC_NAME_SIZE
  // bytes.
  char text[CONFIG_TOPIC_NAME_SIZE];
  if (config_string(tree, config_path(key, path, "type_name"), text, sizeof text))
    std::memcpy(type_name, text, sizeof text);
  else
    ok = false;
  if (config_string(tree, config_path(key, path, "name"), text, sizeof text))
    std::memcpy(name, text, sizeof text);
  else
    ok = false;
  if (!ok)
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by dds_Topic", path);
  return ok;
}

namespace {

// Pairs a section path with the process-wide record it fills, so that the built-in endpoints can
// be read in a loop.
struct WriterSection {
  const char *path;
  dds_DataWriterQos *qos;
};
struct ReaderSection {
  const char *path;
  dds_DataReaderQos *qos;
};

}  // namespace

// Writes straight into the process-wide default records. Profiles start as copies of the writer,
// reader and participant defaults, so this has to run before parse_profile if the profiles are to
// build on the file's values. The result covers the six general sections only.
bool config_qos_sections(const yconfig *tree) {
  // Later sections are read even when earlier ones fail; whatever was valid
  // stays applied.
  const bool participant = config_participant_qos(tree, "/PARTICIPANT_QOS_DEFAULT", &dds_PARTICIPANT_QOS_DEFAULT);
  const bool topic = config_topic_qos(tree, "/TOPIC_QOS_DEFAULT", &dds_TOPIC_QOS_DEFAULT);
  const bool publisher = config_publisher_qos(tree, "/PUBLISHER_QOS_DEFAULT", &dds_PUBLISHER_QOS_DEFAULT);
  const bool subscriber = config_subscriber_qos(tree, "/SUBSCRIBER_QOS_DEFAULT", &dds_SUBSCRIBER_QOS_DEFAULT);
  const bool writer = config_datawriter_qos(tree, "/DATAWRITER_QOS_DEFAULT", &dds_DATAWRITER_QOS_DEFAULT);
  const bool reader = config_datareader_qos(tree, "/DATAREADER_QOS_DEFAULT", &dds_DATAREADER_QOS_DEFAULT);
  const bool ok = participant && topic && publisher && subscriber && writer && reader;
  if (!ok) CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Failed to import QoS and Topic configuration");

  (void)config_participant_factory_qos(tree, "/BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT",
                                       &BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT);
  // Results for the built-in endpoints are dropped: a bad section is reported by its reader's own
  // message but does not turn the return value false.
  const WriterSection writers[] = {
      {"/BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT", &BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT},
      {"/BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT", &BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT},
      {"/BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT", &BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT},
      {"/BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT", &BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT},
  };
  // Matched with `writers` by index. A new built-in endpoint needs an entry at the same position
  // in both arrays and a higher loop bound below.
  const ReaderSection readers[] = {
      {"/BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT", &BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT},
      {"/BUILTIN_PARTICIPANT_READER_QOS_DEFAULT", &BUILTIN_PARTICIPANT_READER_QOS_DEFAULT},
      {"/BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT", &BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT},
      {"/BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT", &BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT},
  };
  // Writer before reader, pair by pair.
  for (size_t i = 0; i < 4; ++i) {
    (void)config_datawriter_qos(tree, writers[i].path, writers[i].qos);
    (void)config_datareader_qos(tree, readers[i].path, readers[i].qos);
  }
  return ok;
}

namespace {

// The three working records of one profile.
struct ProfileRecords {
  // The records start zeroed, so the destructor can finalize them even when a copy failed and a
  // later record was not touched.
  dds_DataWriterQos writer{};
  dds_DataReaderQos reader{};
  dds_DomainParticipantQos participant{};
  // Releases the working records on each way out of read_profile, the early returns included. It
  // relies on the finalizers accepting an all-zero record, which is what a successful move leaves
  // behind.
  ~ProfileRecords() {
    dds_DataWriterQos_finalize(&writer);
    dds_DataReaderQos_finalize(&reader);
    dds_DomainParticipantQos_finalize(&participant);
  }
};

// Messages about a profile's shape go to the library logger, while the section readers called from
// here still write to the global one. One bad profile can therefore leave traces in both.
#define PROFILE_LOG(level, ...) GLOG_WRITE(KORVODDS_LOG, (level), __VA_ARGS__)

// Reads the profile at `path` into the map; false ends the whole file.
bool read_profile(const yconfig *tree, const char *path, pn_hashmap *profiles) {
  ProfileRecords r;
  // Each profile starts from the current defaults, so it needs to name only what differs. One that
  // sets just "history/depth" for its writer keeps all the other default writer values.
  if (dds_DataWriterQos_copy(&r.writer, &dds_DATAWRITER_QOS_DEFAULT) != dds_RETCODE_OK ||
      dds_DataReaderQos_copy(&r.reader, &dds_DATAREADER_QOS_DEFAULT) != dds_RETCODE_OK ||
      dds_DomainParticipantQos_copy(&r.participant, &dds_PARTICIPANT_QOS_DEFAULT) != dds_RETCODE_OK) {
    PROFILE_LOG(CONFIG_LEVEL_NOMEM, "Config out of memory; failed to parse profile file");
    return false;
  }
  char key[CONFIG_PATH_MAX];
  // The name points into the tree and is good enough for checks and lookups; the map gets its own
  // copy further down.
  const char *name = yconfig_get(tree, config_path(key, path, "name"));
  if (name == nullptr) {
    PROFILE_LOG(CONFIG_LEVEL_ADJUST, "Config Invalid profile[%s]: has no 'name' property", path);
    return false;
  }
  // The readers' own verdicts do not reject a profile; only its shape does.
  bool any = false;
  // `key` is composed inside the condition and used again for the read. An empty mapping counts as
  // a section given, although it changes nothing, so a profile can stand for the plain defaults.
  if (yconfig_type(tree, config_path(key, path, "datawriter_qos")) == YCONFIG_TYPE_MAPPING) {
    any = true;
    (void)config_datawriter_qos(tree, key, &r.writer);
  }
  if (yconfig_type(tree, config_path(key, path, "datareader_qos")) == YCONFIG_TYPE_MAPPING) {
    any = true;
    (void)config_datareader_qos(tree, key, &r.reader);
  }
  if (yconfig_type(tree, config_path(key, path, "participant_qos")) == YCONFIG_TYPE_MAPPING) {
    any = true;
    if (config_is_filled_mapping(tree, key)) (void)config_participant_qos(tree, key, &r.participant);
  }
  // At least one of the three sections must be a mapping. This is tested before the duplicate
  // check, so a malformed profile ends the file even if its name is already taken.
  if (!any) {
    PROFILE_LOG(CONFIG_LEVEL_ADJUST, "Config Invalid profile[%s]: invalid profile format", path);
    return false;
  }
  // A second profile of the same name is dropped: the first one stays.
  if (profiles->contains_key(profiles, name)) return true;
  // Both allocations are tried before the test, so one branch can free whichever succeeded; free
  // ignores the null one.
  auto *profile = static_cast<FactoryProfile *>(std::calloc(1, sizeof(FactoryProfile)));
  char *name_copy = dds_strdup(name);
  if (profile == nullptr || name_copy == nullptr) {
    std::free(profile);
    std::free(name_copy);
    PROFILE_LOG(CONFIG_LEVEL_NOMEM, "Config out of memory; failed to parse profile file");
    return false;
  }
  // Move the records in: the working set keeps nothing to finalize.
  profile->datawriter_qos = r.writer;
  profile->datareader_qos = r.reader;
  profile->participant_qos = r.participant;
  // The assignments above copied the list pointers, not the lists. Clearing the working records
  // leaves the profile as the single owner; otherwise the destructor would finalize the same lists
  // and the map would hold dangling pointers.
  r.writer = {};
  r.reader = {};
  r.participant = {};
  // On 1 the map holds both the name copy and the profile. Otherwise they are still owned here,
  // and the records must be finalized by hand because the working set was emptied above.
  if (profiles->put(profiles, name_copy, profile) != 1) {
    dds_DataWriterQos_finalize(&profile->datawriter_qos);
    dds_DataReaderQos_finalize(&profile->datareader_qos);
    dds_DomainParticipantQos_finalize(&profile->participant_qos);
    std::free(profile);
    std::free(name_copy);
    PROFILE_LOG(CONFIG_LEVEL_NOMEM, "Config out of memory; failed to parse profile file");
    return false;
  }
  return true;
}

#undef PROFILE_LOG

}  // namespace

// Returns a map from profile name to FactoryProfile, which the caller owns and releases with
// free_profile. Null stands for a missing or empty list as well as for a failure, and only the log
// tells these apart.
pn_hashmap *parse_profile(const yconfig *tree) {
  const int32_t n = yconfig_length(tree, "/PROFILE");
  if (n <= 0) return nullptr;
  // `n` is positive here, so the cast keeps its value, and because it comes before the
  // multiplication the doubling is done in 64 bits and cannot overflow.
  pn_hashmap *profiles = pn_hashmap_create(PN_TYPE_STRING, 0, 2 * static_cast<uint64_t>(n));
  if (profiles == nullptr) {
    GLOG_WRITE(KORVODDS_LOG, CONFIG_LEVEL_NOMEM, "Config out of memory; failed to parse profile file");
    return nullptr;
  }
  char path[CONFIG_PATH_MAX];
  for (int32_t i = 0; i < n; ++i) {
    // Three profiles give the paths "/PROFILE[0]" to "/PROFILE[2]". Even a ten-digit index makes
    // only 20 characters, so the path is not cut.
    std::snprintf(path, sizeof path, "/PROFILE[%d]", i);
    if (!read_profile(tree, path, profiles)) {
      // All or nothing: one malformed profile, or memory running out, discards the profiles
      // already read too. A rejected QoS value inside a profile does not lead here, since
      // read_profile ignores those verdicts.
      free_profile(profiles);
      return nullptr;
    }
  }
  return profiles;
}
