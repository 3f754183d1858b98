// Static-discovery section of the configuration and its description file:
// participants with anchored id patterns, topics, writers and readers.

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <korvodds/dcps_seq.h>

#include "config_log.h"
#include "config_qos.h"
#include "config_static.h"

// Loads the static-discovery section in two stages: the main configuration gives a mode and the
// path of a description file, whose participants, topics, writers and readers then become heap
// records under ConfigStaticDiscovery. The two default endpoint QoS records are filled before the
// participants, because each writer and reader starts from a copy of them. Records begin zeroed,
// so the release functions can also take one that is only partly read. Lookups afterwards go by
// participant id pattern and by topic and type name. The hooks below are shared state: they are
// consulted both while topics are read and while they are released.
StaticDiscoveryTypeSupportHooks static_discovery_type_support{nullptr, nullptr};

namespace {

// Texts are kept to 255 characters.
void copy_name(char (&dst)[STATIC_DISCOVERY_NAME_MAX], const char *text) {
  // Clearing the whole array leaves the last byte zero, since strncpy adds no terminator when the
  // text fills its limit. A text of 300 characters keeps its first 255. Stored names and lookup
  // names both pass through here, so an overlong name is cut alike on both sides and still
  // matches.
  std::memset(dst, 0, sizeof dst);
  std::strncpy(dst, text, sizeof dst - 1);
}

// Number of elements of the sequence at `path`; 0 for anything else.
int32_t sequence_length(const yconfig *tree, const char *path) {
  return yconfig_type(tree, path) == YCONFIG_TYPE_SEQUENCE ? yconfig_length(tree, path) : 0;
}

// Zeroed memory stands in for a constructor: each pointer starts null, which the release functions
// rely on when reading stops halfway. The memory comes from calloc, so it has to go back through
// std::free.
template <typename T>
T *new_record() {
  return static_cast<T *>(std::calloc(1, sizeof(T)));
}

// Reads the endpoints at "<path>/<key>[k]" into a new sorted list.
template <typename Endpoint, typename ReadFn>
bool read_endpoints(const yconfig *tree, const char *path, const char *key, pn_sortedarraylist **list,
                    ConfigStaticDiscovery *sd, ReadFn read) {
  char list_path[CONFIG_PATH_MAX];
  config_path(list_path, path, key);
  const int32_t n = sequence_length(tree, list_path);
  // With no elements the list pointer stays null and the call still succeeds; read_participant
  // later uses that null to tell that there are no endpoints of this kind.
  if (n <= 0) return true;
  *list = pn_sortedarraylist_create(PN_TYPE_STATIC_TOPIC, 0, static_cast<uint64_t>(n));
  // `list` addresses a field of the participant, so the new list belongs to it at once. Later
  // failures here just return false, and the participant's release frees the endpoints added so
  // far.
  if (*list == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory");
    return false;
  }
  char element[CONFIG_PATH_MAX];
  for (int32_t k = 0; k < n; ++k) {
    auto *e = new_record<Endpoint>();
    if (e == nullptr) {
      CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory");
      return false;
    }
    // One bad endpoint fails the whole participant, whereas a bad topic is merely dropped. The
    // reader has already freed `e` by then, so freeing it here would be a double free.
    if (!read(tree, config_path(element, list_path, k, nullptr), e, sd)) return false;  // e released
    CONFIG_LOG(CONFIG_LEVEL_NOTICE, "Config %d: Topic name: %s, Type name: %s", k, e->topic_name, e->type_name);
    // Until add answers 1 the list does not hold the record, so on failure it must be freed here,
    // with the release function that fits its type.
    if ((*list)->add(*list, e) != 1) {
      CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory");
      if constexpr (std::is_same_v<Endpoint, StaticDiscoveryDataWriter>)
        StaticDiscoveryDataWriter_release(e);
      else
        StaticDiscoveryDataReader_release(e);
      return false;
    }
  }
  return true;
}

// The endpoint element: names, then the QoS from the section's default with
// the element's own keys on top.
template <typename Endpoint, typename Qos, typename CopyFn, typename ReadQosFn, typename ReleaseFn>
bool read_endpoint(const yconfig *tree, const char *path, Endpoint *e, const Qos &defaults, CopyFn copy,
                   ReadQosFn read_qos, ReleaseFn release, const char *failure) {
  char key[CONFIG_PATH_MAX];
  const char *topic_name = nullptr;
  const char *type_name = nullptr;
  // The chain stops at the first failure, and its order matters: the defaults are copied first so
  // that the element's own "qos" keys overwrite them. In the reverse order the copy would wipe out
  // the element's settings.
  bool ok = config_string(tree, config_path(key, path, "topic_name"), &topic_name, 0) &&
            config_string(tree, config_path(key, path, "type_name"), &type_name, 0) &&
            copy(&e->qos, &defaults) == dds_RETCODE_OK && read_qos(tree, config_path(key, path, "qos"), &e->qos);
  if (ok) {
    copy_name(e->topic_name, topic_name);
    copy_name(e->type_name, type_name);
    return true;
  }
  // `failure` is used as the format string itself, so a text passed in must hold exactly one %s,
  // for the path.
  CONFIG_LOG(CONFIG_LEVEL_REJECT, failure, path);
  release(e);
  return false;
}

bool starts_with_caret(const char *s) {
  return s[0] == '^';
}
bool ends_with_dollar(const char *s) {
  const size_t n = std::strlen(s);
  return n > 0 && s[n - 1] == '$';
}

// Counts the tokens before the first unused one. Fewer than RE_MAX_TOKENS - 1 means there was room
// to spare, so nothing was dropped. At the limit, only a final RE_END shows that the closing
// anchor survived. If the limit were 30, a pattern of 28 tokens would pass at once, while one of
// 29 would have to end in RE_END.
bool compiled_whole(const re_buffer &compiled) {
  size_t n = 0;
  while (n < RE_MAX_TOKENS && compiled.tokens[n].type != RE_UNUSED) ++n;
  return n < RE_MAX_TOKENS - 1 || compiled.tokens[n - 1].type == RE_END;
}

// Fills `p` step by step and returns false at the first fatal problem without freeing anything;
// config_StaticDiscoveryParticipant does the cleanup for every such exit.
bool read_participant(const yconfig *tree, const char *path, StaticDiscoveryParticipant *p, ConfigStaticDiscovery *sd) {
  char key[CONFIG_PATH_MAX];
  const char *id = nullptr;
  if (!config_string(tree, config_path(key, path, "id"), &id, 0)) return false;
  // This only reports the cut, which copy_name makes. The shortened text is also what gets
  // compiled as the pattern below.
  if (std::strlen(id) > STATIC_DISCOVERY_NAME_MAX - 1)
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Static discovery id(%s)'s length is over then 255. it will cut to 255", id);
  copy_name(p->id, id);

  char topics_path[CONFIG_PATH_MAX];
  config_path(topics_path, path, "topics");
  const int32_t t = sequence_length(tree, topics_path);
  // A participant has to list at least one topic. The count is of elements in the file, not of
  // topics accepted, so the map may still end up empty if each of them is left out.
  if (t < 1) return false;
  // The count is widened before it is doubled, so the product cannot overflow 32 bits. Three
  // listed topics pass 6.
  p->topics = pn_hashmap_create(PN_TYPE_STATIC_TOPIC, 0, 2 * static_cast<uint64_t>(t));
  if (p->topics == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory: Cannot allocate static discovery participant topic map");
    return false;
  }
  char element[CONFIG_PATH_MAX];
  for (int32_t j = 0; j < t; ++j) {
    auto *topic = new_record<StaticDiscoveryTopic>();
    if (topic == nullptr) {
      CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory");
      return false;
    }
    // An invalid topic, or a second one of the same names, is left out.
    if (!config_StaticDiscoveryTopic(tree, config_path(element, topics_path, j, nullptr), topic) ||
        p->topics->put(p->topics, topic, topic) != 1)
      StaticDiscoveryTopic_release(topic);
  }

  // The library defaults go in first, so a participant without publisher or subscriber settings
  // still has complete QoS records.
  if (dds_PublisherQos_copy(&p->publisher_qos, &dds_PUBLISHER_QOS_DEFAULT) != dds_RETCODE_OK ||
      dds_SubscriberQos_copy(&p->subscriber_qos, &dds_SUBSCRIBER_QOS_DEFAULT) != dds_RETCODE_OK)
    return false;
  // The first operand writes the path into `key` and the second reads it from there, so the two
  // cannot be swapped.
  if (config_is_filled_mapping(tree, config_path(key, path, "publisher/qos")) &&
      !config_publisher_qos(tree, key, &p->publisher_qos))
    return false;
  if (config_is_filled_mapping(tree, config_path(key, path, "subscriber/qos")) &&
      !config_subscriber_qos(tree, key, &p->subscriber_qos))
    return false;

  if (!read_endpoints<StaticDiscoveryDataWriter>(tree, path, "datawriters", &p->datawriters, sd,
                                                 config_StaticDiscoveryDataWriter) ||
      !read_endpoints<StaticDiscoveryDataReader>(tree, path, "datareaders", &p->datareaders, sd,
                                                 config_StaticDiscoveryDataReader))
    return false;
  // Either kind of endpoint is enough, but a participant with neither is refused.
  if (p->datawriters == nullptr && p->datareaders == nullptr) return false;

  // The id matches whole participant ids only.
  char pattern[STATIC_DISCOVERY_NAME_MAX + 2];
  // An anchor is added only where the id lacks it: "abc" and "^abc" both become "^abc$". The
  // buffer fits the worst case of 255 characters, two anchors and the terminator, 258 bytes.
  // `p->id` itself keeps the text without the added anchors.
  std::snprintf(pattern, sizeof pattern, "%s%s%s", starts_with_caret(p->id) ? "" : "^", p->id,
                ends_with_dollar(p->id) ? "" : "$");
  // The matcher compiles at most RE_MAX_TOKENS - 1 tokens and ignores the
  // rest; a pattern cut that way would lose its end anchor and match ids it
  // should not, so it is refused like a malformed one.
  if (re_compile(pattern, &p->id_regex) == nullptr || !compiled_whole(p->id_regex)) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Failed to compile regular expression, pattern: %s", p->id);
    return false;
  }
  return true;
}

}  // namespace

// Uses the same two names that Topic_equal compares, so equal records hash alike, as the map
// requires. The metastring plays no part: two topics with the same names but different metastrings
// are duplicates. Swapping the two names gives the same hash, and Topic_equal then tells the
// records apart.
uint64_t Topic_hash(const void *record) {
  const auto *r = static_cast<const StaticDiscoveryTopic *>(record);
  return ~(string_hash(r->topic_name) ^ string_hash(r->type_name));
}

bool Topic_equal(const void *a, const void *b) {
  if (a == b) return true;
  const auto *x = static_cast<const StaticDiscoveryTopic *>(a);
  const auto *y = static_cast<const StaticDiscoveryTopic *>(b);
  return std::strcmp(x->topic_name, y->topic_name) == 0 && std::strcmp(x->type_name, y->type_name) == 0;
}

// Orders by topic name and uses the type name only to break ties, so ("A", "Z") comes before ("B",
// "A"). The result is 0 exactly when Topic_equal holds, which keeps the sorted lists and the map
// in agreement.
int Topic_compare(const void *a, const void *b) {
  if (a == b) return 0;
  const auto *x = static_cast<const StaticDiscoveryTopic *>(a);
  const auto *y = static_cast<const StaticDiscoveryTopic *>(b);
  const int c = std::strcmp(x->topic_name, y->topic_name);
  return c != 0 ? c : std::strcmp(x->type_name, y->type_name);
}

// The writer and reader records begin with the same two names as the topic.
static_assert(offsetof(StaticDiscoveryDataWriter, type_name) == offsetof(StaticDiscoveryTopic, type_name) &&
              offsetof(StaticDiscoveryDataReader, type_name) == offsetof(StaticDiscoveryTopic, type_name));

// On failure the record is left to the caller, which must release it, unlike the writer and reader
// functions, which free theirs. Some fields may already be set by then.
bool config_StaticDiscoveryTopic(const yconfig *tree, const char *path, StaticDiscoveryTopic *topic) {
  char key[CONFIG_PATH_MAX];
  const char *topic_name = nullptr;
  const char *type_name = nullptr;
  const char *metastring = nullptr;
  bool ok = config_string(tree, config_path(key, path, "topic_name"), &topic_name, 0) &&
            config_string(tree, config_path(key, path, "type_name"), &type_name, 0) &&
            config_string(tree, config_path(key, path, "metastring"), &metastring, 0);
  if (ok) {
    copy_name(topic->topic_name, topic_name);
    copy_name(topic->type_name, type_name);
    // Does nothing for a new record, whose pointer is null; it frees the earlier text if the same
    // record is read into again.
    std::free(topic->metastring);
    topic->metastring = dds_strdup(metastring);
    ok = topic->metastring != nullptr;
  }
  // The type support itself comes from the hook of the type support object.
  if (ok && static_discovery_type_support.create != nullptr) {
    // With a hook installed, a null answer makes the topic invalid. With none, the topic is
    // accepted and `type_support` stays null, so users of the record must allow for that.
    topic->type_support = static_discovery_type_support.create(metastring);
    ok = topic->type_support != nullptr;
  }
  if (!ok) CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Failed to parse static discovery topic[prefix=%s]", path);
  return ok;
}

// The section's default writer QoS must be complete before this call. After a false return `w` has
// been freed and must not be touched.
bool config_StaticDiscoveryDataWriter(const yconfig *tree, const char *path, StaticDiscoveryDataWriter *w,
                                      ConfigStaticDiscovery *sd) {
  return read_endpoint(tree, path, w, sd->default_writer_qos, dds_DataWriterQos_copy, config_datawriter_qos,
                       StaticDiscoveryDataWriter_release,
                       "Config Failed to parse static discovery data writer[prefix=%s]");
}

bool config_StaticDiscoveryDataReader(const yconfig *tree, const char *path, StaticDiscoveryDataReader *r,
                                      ConfigStaticDiscovery *sd) {
  return read_endpoint(tree, path, r, sd->default_reader_qos, dds_DataReaderQos_copy, config_datareader_qos,
                       StaticDiscoveryDataReader_release,
                       "Config Failed to parse static discovery data reader[prefix=%s]");
}

// The single place that frees a participant whose reading failed. After false, `p` and everything
// hung on it are gone.
bool config_StaticDiscoveryParticipant(const yconfig *tree, const char *path, StaticDiscoveryParticipant *p,
                                       ConfigStaticDiscovery *sd) {
  if (read_participant(tree, path, p, sd)) return true;
  CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Failed to parse static discovery participant[prefix=%s]", path);
  StaticDiscoveryParticipant_release(p);
  return false;
}

bool config_static_discovery_detail(const yconfig *tree, const char *path, ConfigStaticDiscovery *sd) {
  // Must come before the first container of this element type is created, which happens while the
  // participants are read: the maps and lists work through these three functions.
  pn_register_type(PN_TYPE_STATIC_TOPIC, Topic_hash, Topic_equal, Topic_compare);
  char key[CONFIG_PATH_MAX];

  // Any earlier value is finalized before it is overwritten, or its lists would leak. Writer QoS
  // is then built in three layers: the factory default, the keys under "default_qos/datawriter",
  // and last the endpoint's own "qos" keys.
  dds_DataWriterQos_finalize(&sd->default_writer_qos);
  dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&sd->default_writer_qos);
  if (!config_datawriter_qos(tree, config_path(key, path, "default_qos/datawriter"), &sd->default_writer_qos)) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Failed to parse static discovery default datawriter qos");
    return false;
  }
  dds_DataReaderQos_finalize(&sd->default_reader_qos);
  dds_DomainParticipantFactory_get_factory_default_datareader_qos(&sd->default_reader_qos);
  if (!config_datareader_qos(tree, config_path(key, path, "default_qos/datareader"), &sd->default_reader_qos)) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Failed to parse static discovery default datareader qos");
    return false;
  }

  char list_path[CONFIG_PATH_MAX];
  config_path(list_path, path, "participants");
  const int32_t n = sequence_length(tree, list_path);
  // A description without participants is no error, but it resets the mode the main file chose:
  // "ONLY" with an empty list ends up as 0, the same as "DISABLE".
  if (n < 1) {
    sd->mode = 0;
    return true;
  }
  // The list is attached to `sd` before it is filled, so if a later element fails, the
  // participants already added stay reachable for config_static_discovery_release.
  sd->participants = pn_arraylist_create(PN_TYPE_POINTER, 0, static_cast<uint64_t>(n));
  if (sd->participants == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory: Cannot add static discovery participant to arraylist");
    return false;
  }
  char element[CONFIG_PATH_MAX];
  for (int32_t i = 0; i < n; ++i) {
    auto *p = new_record<StaticDiscoveryParticipant>();
    if (p == nullptr) {
      CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory: Cannot add static discovery participant to arraylist");
      return false;
    }
    // One bad participant ends the load, and it has already been freed here.
    if (!config_StaticDiscoveryParticipant(tree, config_path(element, list_path, i, nullptr), p, sd)) return false;
    if (sd->participants->add(sd->participants, p) != 1) {
      StaticDiscoveryParticipant_release(p);
      CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory: Cannot add static discovery participant to arraylist");
      return false;
    }
  }
  return true;
}

namespace {

// DISABLE has to stay 0: the code below tests for that number and also writes it directly to
// switch the feature off.
constexpr ConfigName<int32_t> kModes[] = {{"DISABLE", 0}, {"HYBRID", 1}, {"ONLY", 2}};
constexpr ConfigName<int32_t> kLoadKinds[] = {{"ALL", 1}, {"RxO", 0}};

// A missing "type" key counts as disabled and succeeds, while an unknown word also disables but
// returns false, so a misspelt mode is reported as a bad section.
bool read_main_section(const yconfig *tree, const char *path, ConfigStaticDiscovery *sd) {
  char key[CONFIG_PATH_MAX];
  config_path(key, path, "type");
  if (!config_key_present(tree, key)) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config [%s] is undefined, Use default value (disable)", key);
    sd->mode = 0;
    return true;
  }
  const char *text = nullptr;
  if (!config_string(tree, key, &text, 0)) return false;
  int32_t mode = 0;
  if (!config_lookup_name(kModes, text, &mode)) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST,
               "Config [%s] cannot be represented by static discovery type. Use default value [disable]", text);
    sd->mode = 0;
    return false;
  }
  sd->mode = mode;
  // When disabled, the load kind and the path are not read, so a section with only "type" is
  // complete.
  if (mode == 0) return true;

  // Starts as ALL. A missing or unknown word is logged but does not end the reading, unlike a bad
  // path.
  int32_t load_kind = 1;
  if (!config_string(tree, config_path(key, path, "qos_load_kind"), &text, 0))
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Failed to load /STATIC_DISCOVERY/qos_load_kind, it will be ALL");
  else if (!config_lookup_name(kLoadKinds, text, &load_kind))
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Invalid /STATIC_DISCOVERY/qos_load_kind, it will be ALL");
  sd->qos_load_kind = load_kind;

  if (!config_string(tree, config_path(key, path, "path"), &sd->path, 0)) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config [%s] cannot be represented by static discovery config path", key);
    return false;
  }
  // Only a regular file: a device or a pipe named here could block the load.
  struct stat st {};
  // The file is opened only after both checks pass. stat follows symbolic links, so a link to a
  // regular file is accepted. A missing file, one of another kind and one that cannot be parsed
  // all end in the same null and the same message.
  yconfig *description = stat(sd->path, &st) == 0 && S_ISREG(st.st_mode) ? yconfig_create(sd->path) : nullptr;
  if (description == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Cannot open static discovery config file. path: %s", sd->path);
    return false;
  }
  // Every record keeps its own copies: nothing points into the description.
  const bool ok = config_static_discovery_detail(description, path, sd);
  // Destroyed before the result is tested, so the tree is freed on success and failure alike.
  yconfig_destroy(description);
  if (!ok) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Cannot parse static discovery config file. path: %s", sd->path);
    return false;
  }
  CONFIG_LOG(CONFIG_LEVEL_NOTICE, "Config Use StaticDiscovery configuration file on %s", sd->path);
  return true;
}

}  // namespace

// An absent section leaves `sd` untouched, including its mode.
bool config_static_discovery(const yconfig *tree, const char *path, ConfigStaticDiscovery *sd) {
  if (!config_key_present(tree, path)) return true;
  if (read_main_section(tree, path, sd)) return true;
  CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by static discovery", path);
  return false;
}

// The anchors in the compiled pattern force a whole match, so "^abc$" rejects "abcd" and the
// reported length can be ignored. A null participant or id counts as no match.
bool StaticDiscoveryParticipant_matches(const StaticDiscoveryParticipant *p, const char *id) {
  int length = 0;
  return p != nullptr && id != nullptr && re_matchp(const_cast<re_token *>(p->id_regex.tokens), id, &length) != -1;
}

// The map hashes and compares only the two names, so a stack record with just those filled serves
// as the key. The topic returned still belongs to the participant and must not be freed by the
// caller.
StaticDiscoveryTopic *StaticDiscoveryParticipant_find_topic(const StaticDiscoveryParticipant *p, const char *topic_name,
                                                            const char *type_name) {
  if (p == nullptr || p->topics == nullptr || topic_name == nullptr || type_name == nullptr) return nullptr;
  StaticDiscoveryTopic probe{};
  copy_name(probe.topic_name, topic_name);
  copy_name(probe.type_name, type_name);
  return static_cast<StaticDiscoveryTopic *>(p->topics->get(p->topics, &probe));
}

// The first match wins, so the order in the file matters: with "dev.*" listed before "dev1", the
// id "dev1" gets the first. Narrow patterns belong ahead of broad ones.
StaticDiscoveryParticipant *config_static_discovery_find(const ConfigStaticDiscovery *sd, const char *id) {
  if (sd == nullptr || sd->participants == nullptr || id == nullptr) return nullptr;
  for (uint64_t i = 0; i < sd->participants->size; ++i) {
    auto *p = static_cast<StaticDiscoveryParticipant *>(sd->participants->array[i]);
    if (StaticDiscoveryParticipant_matches(p, id)) return p;
  }
  return nullptr;
}

void StaticDiscoveryTopic_release(StaticDiscoveryTopic *topic) {
  if (topic == nullptr) return;
  // The support is deleted through the hook installed at this moment, so the hooks have to stay in
  // place until the configuration has been released.
  if (topic->type_support != nullptr && static_discovery_type_support.destroy != nullptr)
    static_discovery_type_support.destroy(topic->type_support);
  std::free(topic->metastring);
  std::free(topic);
}

void StaticDiscoveryDataWriter_release(StaticDiscoveryDataWriter *w) {
  if (w == nullptr) return;
  dds_DataWriterQos_finalize(&w->qos);
  std::free(w);
}

void StaticDiscoveryDataReader_release(StaticDiscoveryDataReader *r) {
  if (r == nullptr) return;
  dds_DataReaderQos_finalize(&r->qos);
  std::free(r);
}

// Each container is checked for null because this also runs on participants whose reading stopped
// early. Elements are released before their container is destroyed, since they can be reached only
// through it.
void StaticDiscoveryParticipant_release(StaticDiscoveryParticipant *p) {
  if (p == nullptr) return;
  if (p->datareaders != nullptr) {
    for (uint64_t i = 0; i < p->datareaders->size; ++i)
      StaticDiscoveryDataReader_release(static_cast<StaticDiscoveryDataReader *>(p->datareaders->array[i]));
    pn_sortedarraylist_destroy(p->datareaders);
  }
  if (p->datawriters != nullptr) {
    for (uint64_t i = 0; i < p->datawriters->size; ++i)
      StaticDiscoveryDataWriter_release(static_cast<StaticDiscoveryDataWriter *>(p->datawriters->array[i]));
    pn_sortedarraylist_destroy(p->datawriters);
  }
  if (p->topics != nullptr) {
    // Key and value are the same record, so walking the values alone frees each topic once.
    // Afterwards the keys point at freed memory, so nothing may look up in the map before it is
    // destroyed.
    pn_iterator it;
    const pn_iterator_ops *ops = p->topics->value_view->iterator;
    ops->init(&it, p->topics->value_view);
    while (ops->has_next(&it)) StaticDiscoveryTopic_release(static_cast<StaticDiscoveryTopic *>(ops->next(&it)));
    pn_hashmap_destroy(p->topics);
  }
  // Also reached when reading stopped before the defaults were copied; the two records are then
  // still all zero from calloc.
  dds_PublisherQos_finalize(&p->publisher_qos);
  dds_SubscriberQos_finalize(&p->subscriber_qos);
  std::free(p);
}

// Frees what `sd` holds but not `sd` itself, which must not be null.
void config_static_discovery_release(ConfigStaticDiscovery *sd) {
  if (sd->participants != nullptr) {
    for (uint64_t i = 0; i < sd->participants->size; ++i)
      StaticDiscoveryParticipant_release(static_cast<StaticDiscoveryParticipant *>(sd->participants->array[i]));
    pn_arraylist_destroy(sd->participants);
    // Keeps later lookups and a second release from following a pointer to the destroyed list.
    sd->participants = nullptr;
  }
  dds_DataWriterQos_finalize(&sd->default_writer_qos);
  dds_DataReaderQos_finalize(&sd->default_reader_qos);
}
