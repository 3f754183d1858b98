// QoS profile resolution: the profile's library, its `base_name` chain (base
// first), the element of the requested entity type (by `topic_filter` for
// topics, writers and readers), and the entity elements' own QoS children.

#include <cstdlib>
#include <cstring>

#include <korvodds/arch.h>
#include <korvodds/glog.h>

#include "parser.h"
#include "rtps_time.h"

// Turns a profile name or an entity element into settings on a QoS record. Both entry points
// range-check the entity type, which indexes the tag and message tables. A name then goes through
// resolve: it is split, its library and profile are found, its base is resolved by recursion, and
// only then is its own element applied, so a derived value overwrites an inherited one. An entity
// element starts from a copy of the defaults, then takes its base profile, then its own policies.
// The chain of profiles in progress, shared by the recursive calls, stops cycles.
#define PARSER_LOG(level, ...) GLOG_WRITE(library_log(), (level), __VA_ARGS__)

namespace {

// Indexed by QosEntityType, so the order must follow the enum: 4, the writer, gives
// "datawriter_qos".
constexpr const char *kQosTags[] = {"domain_participant_qos", "topic_qos",      "publisher_qos",
                                    "subscriber_qos",         "datawriter_qos", "datareader_qos"};

// Only one or two parts make a valid name, but room for eight lets resolve report "a::b::c" as a
// wrong format; nine parts already fail in the split.
constexpr int32_t kNameParts = 8;
// Longest `base_name` chain followed; a longer one is taken for a cycle that
// the chain check missed (it cannot: every profile element is distinct), and
// in any case bounds the recursion.
constexpr int32_t kMaxBaseDepth = 32;

bool has_topic_filter(int32_t type) {
  return type == QOS_ENTITY_TOPIC || type == QOS_ENTITY_DATAWRITER || type == QOS_ENTITY_DATAREADER;
}

bool same(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

struct Parts {
  char *part[kNameParts] = {};
  // Frees the parts on every return path of resolve. Unused slots are null, which free ignores,
  // and a failed split has set its slots back to null, so nothing is freed twice.
  ~Parts() {
    for (char *p : part) std::free(p);
  }
};

// The profiles being resolved, outermost first: a `base_name` that leads to
// one of them is a cycle.
struct Chain {
  const XmlElement *profile[kMaxBaseDepth];
  int32_t depth = 0;
  // Compares element addresses, not names, so profiles of the same name in different libraries do
  // not count as a cycle.
  bool contains(const XmlElement *e) const {
    for (int32_t i = 0; i < depth; ++i)
      if (profile[i] == e) return true;
    return false;
  }
};

const XmlElement *find_library(const DomTree *tree, const char *name) {
  for (uint32_t i = 0; i < tree->count; ++i) {
    const XmlElement *root = xml_root(tree->docs[i]);
    // Documents are searched in load order and the first library of the name wins; a later one of
    // the same name is not searched for profiles that the first lacks.
    for (const XmlElement *lib = xml_child(root, "qos_library"); lib != nullptr; lib = xml_next(lib)) {
      const char *lib_name = xml_attr(lib, "name");
      if (same(lib_name != nullptr ? lib_name : "", name)) return lib;
    }
  }
  return nullptr;
}

// The first element of `tag` in the library named `name`; `found` false
// without a message when there is none; an unnamed one met first fails.
bool find_named(const XmlElement *library, const char *tag, const char *name, const XmlElement **found) {
  // The result is written only on a match, so the caller must set it to null beforehand to tell a
  // miss from a hit.
  for (const XmlElement *e = xml_child(library, tag); e != nullptr; e = xml_next(e)) {
    const char *n = xml_attr(e, "name");
    if (n == nullptr) {
      PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse attribute: %s.name", tag);
      return false;
    }
    if (std::strcmp(n, name) == 0) {
      *found = e;
      return true;
    }
  }
  return true;
}

// The element of a profile to apply for the type (null with `ok` true when the
// profile has none).
bool choose(const XmlElement *profile, int32_t type, const char *topic_name, const XmlElement **chosen) {
  const char *tag = kQosTags[type];
  const XmlElement *first = xml_child(profile, tag);
  // The types without filters take the first element. A profile with no element for the type gives
  // null and success, so it can serve just to pass on its base.
  if (first == nullptr || !has_topic_filter(type)) {
    *chosen = first;
    return true;
  }
  const XmlElement *unfiltered = nullptr;
  if (topic_name != nullptr) {
    // The first matching filter wins even when an unfiltered element stands before it. The
    // unfiltered one is the fallback, and with several the last is kept. For topic "Square",
    // elements with no filter, "Circ*" and "Sq*" give the third.
    for (const XmlElement *e = first; e != nullptr; e = xml_next(e)) {
      const char *filter = xml_attr(e, "topic_filter");
      if (filter == nullptr) {
        unfiltered = e;
      } else if (arch_fnmatch(filter, topic_name) == 0) {
        *chosen = e;
        return true;
      }
    }
    if (unfiltered == nullptr) {
      PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find QoS profile");
      return false;
    }
    *chosen = unfiltered;
    return true;
  }
  // Without a topic name no filter can be judged, so one filtered element fails the choice even
  // beside an unfiltered one; otherwise the last element is taken.
  for (const XmlElement *e = first; e != nullptr; e = xml_next(e)) {
    if (xml_attr(e, "topic_filter") != nullptr) {
      PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Value required: topic_name");
      return false;
    }
    unfiltered = e;
  }
  *chosen = unfiltered;
  return true;
}

bool resolve(const DomTree *tree, const char *name, int32_t type, void *qos, const char *topic_name,
             const XmlElement *library, Chain *chain) {
  Parts parts;
  const int32_t count = Parser_split_namespaces(name, parts.part, kNameParts);
  if (count < 0) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot split namespaces");
    return false;
  }
  const char *profile_name = nullptr;
  // A two-part name replaces the library passed in, and the base lookup below uses the new one:
  // for "lib::p", a base_name of "q" means the profile q of lib.
  if (count == 2) {
    library = find_library(tree, parts.part[0]);
    if (library == nullptr) {
      PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find find QoS library: %s", parts.part[0]);
      return false;
    }
    profile_name = parts.part[1];
  } else if (count == 1) {
    if (library == nullptr) {
      PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find QoS library: %s", parts.part[0]);
      return false;
    }
    profile_name = parts.part[0];
  } else {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse namespace: Wrong namespace format (%s)", name);
    return false;
  }

  const XmlElement *target = nullptr;
  if (!find_named(library, "qos_profile", profile_name, &target)) return false;
  const bool bare = target == nullptr;
  // The name may also belong to a QoS element that stands directly in the library. Profiles are
  // tried first, so a qos_profile hides such an element of the same name. A bare element is later
  // applied without a look at its topic_filter.
  if (bare && !find_named(library, kQosTags[type], profile_name, &target)) return false;
  if (target == nullptr) return false;  // the caller says what was not found

  // The depth test comes before the push and keeps the write inside the array: at depth 32 the
  // last slot, 31, is in use.
  if (chain->contains(target) || chain->depth == kMaxBaseDepth) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot resolve QoS profile: %s inherits from itself", name);
    return false;
  }
  chain->profile[chain->depth++] = target;
  const char *base = xml_attr(target, "base_name");
  bool ok = true;
  // The base goes onto the same record before this element, with the same type and topic name, so
  // its own topic filters are judged anew.
  if (base != nullptr && !resolve(tree, base, type, qos, topic_name, library, chain)) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get base QoS profile: %s", base);
    ok = false;
  }
  --chain->depth;
  if (!ok) return false;

  const XmlElement *chosen = target;
  if (!bare && !choose(target, type, topic_name, &chosen)) return false;
  if (chosen == nullptr) return true;
  if (!Parser_apply_qos(chosen, qos, type)) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot apply QoS profile");
    return false;
  }
  return true;
}

bool copy_defaults(void *qos, const void *defaults, int32_t type) {
  static constexpr const char *kWhat[] = {"participant", "topic",      "publisher",
                                          "subscriber",  "datawriter", "datareader"};
  dds_ReturnCode_t rc = dds_RETCODE_ERROR;
  // The record types differ, so each needs its own typed copy. An unknown type returns before
  // kWhat is indexed.
  switch (type) {
    case QOS_ENTITY_PARTICIPANT:
      rc = dds_DomainParticipantQos_copy(static_cast<dds_DomainParticipantQos *>(qos),
                                         static_cast<const dds_DomainParticipantQos *>(defaults));
      break;
    case QOS_ENTITY_TOPIC:
      rc = dds_TopicQos_copy(static_cast<dds_TopicQos *>(qos), static_cast<const dds_TopicQos *>(defaults));
      break;
    case QOS_ENTITY_PUBLISHER:
      rc = dds_PublisherQos_copy(static_cast<dds_PublisherQos *>(qos), static_cast<const dds_PublisherQos *>(defaults));
      break;
    case QOS_ENTITY_SUBSCRIBER:
      rc = dds_SubscriberQos_copy(static_cast<dds_SubscriberQos *>(qos),
                                  static_cast<const dds_SubscriberQos *>(defaults));
      break;
    case QOS_ENTITY_DATAWRITER:
      rc = dds_DataWriterQos_copy(static_cast<dds_DataWriterQos *>(qos),
                                  static_cast<const dds_DataWriterQos *>(defaults));
      break;
    case QOS_ENTITY_DATAREADER:
      rc = dds_DataReaderQos_copy(static_cast<dds_DataReaderQos *>(qos),
                                  static_cast<const dds_DataReaderQos *>(defaults));
      break;
    default:
      return false;
  }
  if (rc != dds_RETCODE_OK) PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get default %s QoS", kWhat[type]);
  return rc == dds_RETCODE_OK;
}

}  // namespace

int32_t Parser_split_namespaces(const char *name, char **parts, int32_t capacity) {
  if (name == nullptr) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: expr");
    return -1;
  }
  if (parts == nullptr) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: namespaces");
    return -1;
  }
  if (capacity <= 0) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Invalid parameter: namespaces_capacity is 0");
    return -1;
  }
  const size_t length = std::strlen(name);
  // A colon at either end would make an empty part. The length test comes first because
  // name[length - 1] needs at least one character.
  if (length == 0 || name[0] == ':' || name[length - 1] == ':') {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse expression: Invalid format (%s)", name);
    return -1;
  }
  int32_t count = 0;
  const auto release = [&] {
    for (int32_t i = 0; i < count; ++i) {
      std::free(parts[i]);
      parts[i] = nullptr;
    }
    return -1;
  };
  const auto add = [&](const char *begin, size_t n) {
    // The count rises only after a successful copy, so release frees just the strings that exist.
    if (count == capacity) return false;
    parts[count] = arch_strndup(begin, n);
    if (parts[count] == nullptr) return false;
    ++count;
    return true;
  };
  size_t start = 0;
  size_t i = 0;
  while (i < length) {
    if (name[i] != ':') {
      ++i;
      continue;
    }
    // Takes the whole run of colons at once. For "a::b", i stops at 1, the run is 2, "a" is stored
    // and start moves to 3; the rest, "b", is added after the loop.
    size_t run = 0;
    while (i + run < length && name[i + run] == ':') ++run;
    if (run >= 3) {
      PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse expression: Invalid colon count (%s)", name);
      return release();
    }
    // Exactly two colons separate parts; a single one refuses the whole name, so "a:b" does not
    // pass as one part.
    if (run == 1 || !add(name + start, i - start)) return release();
    i += run;
    start = i;
  }
  if (!add(name + start, length - start)) return release();
  return count;
}

bool Parser_get_entity_qos_from_profile(const DomTree *tree, const char *name, int32_t entity_type, void *qos,
                                        const char *topic_name, const XmlElement *library) {
  if (tree == nullptr) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: tree_list");
    return false;
  }
  if (name == nullptr) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: name_expr");
    return false;
  }
  if (qos == nullptr) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: qos_ptr");
    return false;
  }
  if (entity_type < 0 || entity_type > 5) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Unknown QoS entity type (%d)", entity_type);
    return false;
  }
  Chain chain;
  return resolve(tree, name, entity_type, qos, topic_name, library, &chain);
}

bool Parser_get_entity_qos(const DomTree *tree, const void *defaults, const XmlElement *node, int32_t entity_type,
                           void *qos) {
  static constexpr const char *kParent[] = {"factory", "participant", "participant", "participant", "pub", "sub"};
  if (tree == nullptr) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: tree_list");
    return false;
  }
  if (entity_type < 0 || entity_type > 5) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Unknown QoS entity type (%d)", entity_type);
    return false;
  }
  if (defaults == nullptr) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: %s", kParent[entity_type]);
    return false;
  }
  if (node == nullptr) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: node");
    return false;
  }
  // The record is filled before the element is read, so an entity without a QoS child ends up with
  // the plain defaults.
  if (!copy_defaults(qos, defaults, entity_type)) return false;
  const char *topic_name = nullptr;
  if (entity_type == QOS_ENTITY_DATAWRITER || entity_type == QOS_ENTITY_DATAREADER) {
    topic_name = xml_attr(node, "topic_ref");
    if (topic_name == nullptr) {
      PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse attribute: topic_ref");
      return false;
    }
  } else if (entity_type == QOS_ENTITY_TOPIC) {
    topic_name = xml_attr(node, "name");
    if (topic_name == nullptr) {
      PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse attribute: name");
      return false;
    }
  }
  const XmlElement *child = xml_child(node, kQosTags[entity_type]);
  if (child == nullptr) return true;
  const char *base = xml_attr(child, "base_name");
  bool ok = true;
  // No library is passed, so base_name must have the form "library::profile"; a single part fails.
  // The base goes on first and the child's own policies then overwrite it.
  if (base != nullptr && !Parser_get_entity_qos_from_profile(tree, base, entity_type, qos, topic_name, nullptr)) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get entity QoS from profile");
    ok = false;
  }
  if (ok && !Parser_apply_qos(child, qos, entity_type)) {
    PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot apply QoS profile");
    ok = false;
  }
  if (!ok && entity_type == QOS_ENTITY_TOPIC) PARSER_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get topic QoS");
  return ok;
}
