// Participants and applications from DDS-XML. A participant collects, in
// this order, its domain's register types and topics, everything its base
// chain collects and then its own elements; register types and topics must
// be unique across them, publishers and subscribers of one name are taken
// from the last definition. Then it is created in its domain with its QoS
// and name, its types are registered, and its topics, publishers with their
// writers and subscribers with their readers are created.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <korvodds/dds_qos.h>
#include <korvodds/factory.h>
#include <korvodds/glog.h>

#include "builder.h"
#include "rtps_time.h"

// Turns a participant element into a live participant in two phases: first it gathers pointers to
// XML elements, which creates no entities, then it creates entities from them.
// Parser_create_participant resolves the QoS, lets collect_participant fill one Collected while
// following domain and base references, creates the participant and hands both to build_contents.
// The collected maps point into the DOM trees, so the trees must stay alive until the build ends.
// Parser_create_application finds an application by its two-part name and runs that path for its
// participants in turn, deleting those already built when one fails.
#define BUILD_LOG(level, ...) GLOG_WRITE(library_log(), (level), __VA_ARGS__)

namespace {

// Slots for the parts of one split name. The lookups here accept exactly two parts, so the extra
// slots leave room for longer names, which are then rejected by their count.
constexpr int32_t kNameParts = 8;
// Longest base_name chain followed.
constexpr int32_t kMaxBaseDepth = 32;

using ElementMap = NamedMap<const XmlElement *>;

// What one participant adds up to, shared by the whole recursion over its base chain. The maps
// hold borrowed element pointers. The separate flag is needed because 0 is a valid domain id and
// so can't mean "not given".
struct Collected {
  bool has_domain_id = false;
  int32_t domain_id = 0;
  ElementMap register_types;
  ElementMap topics;
  ElementMap publishers;
  ElementMap subscribers;
};

// The participants of the base chain being collected: a base_name that
// leads back to one of them is a cycle.
struct Chain {
  // Only the first `depth` entries are meaningful. Elements are compared by address, so two
  // participants with equal names in different libraries aren't mistaken for a cycle.
  const XmlElement *participant[kMaxBaseDepth] = {};
  int32_t depth = 0;
  bool contains(const XmlElement *e) const {
    for (int32_t i = 0; i < depth; ++i)
      if (participant[i] == e) return true;
    return false;
  }
};

// Owns the strings of a split "library::name", so that every early return in the lookups releases
// them.
struct Parts {
  char *part[kNameParts] = {};
  int32_t count = 0;
  explicit Parts(const char *name) { count = Parser_split_namespaces(name, part, kNameParts); }
  ~Parts() {
    // Slots that were not filled are still null from the initialiser, and free accepts null.
    for (char *p : part) std::free(p);
  }
  // A copy would hold the same pointers and free them a second time.
  Parts(const Parts &) = delete;
  Parts &operator=(const Parts &) = delete;
};

// Null equals nothing here, not even another null, so callers that want a missing name to count as
// empty substitute "" first.
bool same(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// The `member_tag` element "library::name" in the first `library_tag` of that
// name; null (after "Cannot find <what> library" when no library has the
// name).
const XmlElement *find_in_library(const DomTree *tree, const char *name, const char *library_tag,
                                  const char *member_tag, const char *what) {
  if (tree == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: tree_list");
    return nullptr;
  }
  // For "Lib::Dom" the parts are "Lib" and "Dom" and the count is 2. A name with any other count
  // gives null without a line here; collect_participant logs its own line for that null.
  const Parts parts(name);
  if (parts.count != 2) return nullptr;
  for (uint32_t i = 0; i < tree->count; ++i) {
    const XmlElement *root = xml_root(tree->docs[i]);
    for (const XmlElement *lib = xml_child(root, library_tag); lib != nullptr; lib = xml_next(lib)) {
      const char *lib_name = xml_attr(lib, "name");
      // A library without a name attribute is compared as if its name were empty instead of ending
      // the search.
      if (!same(lib_name != nullptr ? lib_name : "", parts.part[0])) continue;
      for (const XmlElement *e = xml_child(lib, member_tag); e != nullptr; e = xml_next(e)) {
        const char *n = xml_attr(e, "name");
        // A nameless member reached before the wanted one ends the lookup, even if a later sibling
        // would match.
        if (n == nullptr) {
          BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse attribute: name");
          return nullptr;
        }
        if (same(n, parts.part[1])) return e;
      }
      // The first library of the right name decides. A later library of the same name, in this
      // document or another, is not searched for the member.
      return nullptr;
    }
  }
  BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find %s library", what);
  return nullptr;
}

// Accepts a decimal number from 0 to 232 that fills the text to its end: "232" passes, while
// "233", "-1", "5x" and an empty text fail. `out` is written only on success, so a failed parse
// keeps the earlier value.
bool parse_domain_id(const char *text, int32_t *out) {
  // strtol sets errno on overflow but doesn't clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 232) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse domain_id (%s)", text);
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// Register types and topics of a domain or participant; `twice` is the line
// for a register type name met before.
bool collect_types_and_topics(const XmlElement *node, Collected *c, const char *twice) {
  // Types and topics go into the shared maps as they are met, so a failure leaves the maps partly
  // filled. Callers give up the whole collection then.
  for (const XmlElement *r = xml_child(node, "register_type"); r != nullptr; r = xml_next(r)) {
    const char *name = xml_attr(r, "name");
    if (name == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse attribute: name");
      return false;
    }
    // The put fails on a name that is already present, whether it came from this node, the domain
    // or a base. Here a later definition does not override an earlier one.
    if (!c->register_types.put(name, r)) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "%s", twice);
      return false;
    }
  }
  for (const XmlElement *t = xml_child(node, "topic"); t != nullptr; t = xml_next(t)) {
    const char *name = xml_attr(t, "name");
    if (name == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse attribute: name");
      return false;
    }
    // Checked while collecting, so build_contents can look up the attribute of any collected topic
    // without testing it for null.
    if (xml_attr(t, "register_type_ref") == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get register_type_ref of topic '%s'", name);
      return false;
    }
    if (!c->topics.put(name, t)) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot put topic info to hashmap");
      return false;
    }
  }
  return true;
}

// A referenced domain must carry a usable domain_id, even when the participant has its own and
// will overwrite this one.
bool collect_domain(const XmlElement *domain, Collected *c) {
  const char *id = xml_attr(domain, "domain_id");
  if (id == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Domain '%s' has no domain_id", xml_attr(domain, "name"));
    return false;
  }
  if (!parse_domain_id(id, &c->domain_id)) return false;
  c->has_domain_id = true;
  return collect_types_and_topics(domain, c, "XML/Parser Cannot put name to register type infos");
}

// Publishers or subscribers: one of a name met before (from the base or an
// earlier sibling) is replaced by the later definition.
bool collect_overridable(const XmlElement *node, const char *tag, ElementMap *map) {
  for (const XmlElement *e = xml_child(node, tag); e != nullptr; e = xml_next(e)) {
    const char *name = xml_attr(e, "name");
    if (name == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse attribute: name");
      return false;
    }
    // The element is replaced as a whole. A base publisher "P" with two writers and an own "P"
    // with one writer leave just the one writer; children are not merged.
    map->put_or_replace(name, e);
  }
  return true;
}

// Fills `c` from the domain, then the base, then the node itself. Since later steps overwrite the
// domain id, a domain with id 5, a base with id 7 and an own domain_id of 3 give 3; without the
// own attribute the result is 7.
bool collect_participant(const XmlSources &s, const XmlElement *node, Collected *c, Chain *chain) {
  const char *own_name = xml_attr(node, "name");
  // With A based on B and B based on A, the third call meets A again and stops. The depth test
  // also protects the array below: 32 participants fit, and a 33rd is refused with the same line.
  if (chain->contains(node) || chain->depth == kMaxBaseDepth) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Participant '%s' is its own base through base_name",
              own_name != nullptr ? own_name : "");
    return false;
  }
  // Entered before the base is followed, so a participant that names itself as base is caught on
  // the next call.
  chain->participant[chain->depth++] = node;
  if (const char *domain_ref = xml_attr(node, "domain_ref")) {
    const XmlElement *domain = find_in_library(s.domains, domain_ref, "domain_library", "domain", "domain");
    if (domain == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find domain node");
      return false;
    }
    if (!collect_domain(domain, c)) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get domain elements");
      return false;
    }
  }
  if (const char *base_name = xml_attr(node, "base_name")) {
    const XmlElement *base =
        find_in_library(s.participants, base_name, "domain_participant_library", "domain_participant", "participant");
    if (base == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find participant node");
      return false;
    }
    // The base writes into the same Collected and may bring its own domain and further bases, all
    // of it before the node's own elements.
    if (!collect_participant(s, base, c, chain)) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get participant elements");
      return false;
    }
  }
  if (const char *id = xml_attr(node, "domain_id")) {
    if (!parse_domain_id(id, &c->domain_id)) return false;
    c->has_domain_id = true;
  }
  if (!collect_types_and_topics(node, c, "XML/Parser Cannot put type info to hashmap")) return false;
  // This has to run after the base was collected: put_or_replace keeps the latest definition, and
  // that must be the derived participant's.
  if (!collect_overridable(node, "publisher", &c->publishers) ||
      !collect_overridable(node, "subscriber", &c->subscribers))
    return false;
  // Leaves the chain holding just the participants still being collected. Failed returns skip
  // this, because a failure ends the entire recursion and the chain is dropped with it.
  --chain->depth;
  return true;
}

// Types, topics, publishers and subscribers of a created participant.
bool build_contents(const XmlSources &s, dds_DomainParticipant *participant, Collected &c) {
  // Maps a register_type name from the XML to the type name that registration returned. Topics
  // refer to the former but are created with the latter, so types have to be registered first.
  NamedMap<std::string> registered;
  for (auto &[name, node] : c.register_types.entries) {
    // An empty string is the failure result. Whatever was created before a failure stays in the
    // participant, and the caller deletes it together with the participant.
    std::string type_name = Parser_register_type(s.types, participant, node);
    if (type_name.empty()) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot register type");
      return false;
    }
    registered.put(name.c_str(), std::move(type_name));
  }
  TopicMap topics;
  for (auto &[name, node] : c.topics.entries) {
    // A topic with register_type_ref "T" needs a collected register type named "T"; it may come
    // from the domain, a base or the participant itself.
    const std::string *type_name = registered.find(xml_attr(node, "register_type_ref"));
    if (type_name == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get register info from hashmap");
      return false;
    }
    dds_Topic *topic = Parser_create_topic(s.qos, participant, node, type_name->c_str());
    if (topic == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot create topic");
      return false;
    }
    topics.put(name.c_str(), topic);
  }
  // Publishers and subscribers come after the topics because their creation is given the topic
  // map, which must be complete by then.
  for (auto &[name, node] : c.publishers.entries) {
    if (Parser_create_publisher(s.qos, participant, node, &topics) == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot create publisher");
      return false;
    }
  }
  for (auto &[name, node] : c.subscribers.entries) {
    if (Parser_create_subscriber(s.qos, participant, node, &topics) == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot create subscriber");
      return false;
    }
  }
  return true;
}

// The factory refuses to delete a participant that still has contents:
// they go first.
void delete_participant(dds_DomainParticipantFactory *factory, dds_DomainParticipant *participant) {
  dds_DomainParticipant_delete_contained_entities(participant);
  dds_DomainParticipantFactory_delete_participant(factory, participant);
}

}  // namespace

// Returns a participant with all its contents, or null after deleting one whose naming or contents
// failed. `node` is the domain_participant element, and all four sources must be given even if the
// participant refers to none of them.
dds_DomainParticipant *Parser_create_participant(const XmlSources &s, const XmlElement *node) {
  const struct {
    bool missing;
    const char *what;
  } checks[] = {{s.domains == nullptr, "domain_lib_list"},
                {s.participants == nullptr, "dp_lib_list"},
                {s.types == nullptr, "types_list"},
                {s.qos == nullptr, "qos_lib_list"},
                {node == nullptr, "dp_node"}};
  // The first missing argument is the one logged.
  for (const auto &c : checks) {
    if (c.missing) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: %s", c.what);
      return nullptr;
    }
  }
  try {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    if (factory == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get domainparticipantfactory instance");
      return nullptr;
    }
    // Both are zero-initialised because the failure path finalizes both, even when the first call
    // failed and `qos` was never filled.
    dds_DomainParticipantQos defaults{};
    dds_DomainParticipantQos qos{};
    // The factory defaults are the starting point for the QoS that the node asks for; the second
    // call is skipped if they can't be read.
    bool ok = dds_DomainParticipantFactory_get_default_participant_qos(factory, &defaults) == dds_RETCODE_OK &&
              Parser_get_entity_qos(s.qos, &defaults, node, QOS_ENTITY_PARTICIPANT, &qos);
    dds_DomainParticipantQos_finalize(&defaults);
    if (!ok) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get participant QoS");
      dds_DomainParticipantQos_finalize(&qos);
      return nullptr;
    }
    Collected collected;
    Chain chain;
    ok = collect_participant(s, node, &collected, &chain);
    if (!ok) BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get participant elements");
    // The name is taken before creation, so a node without a usable one creates nothing. From here
    // both `ok` and `name` must hold for the participant to be created.
    const char *name = ok ? Parser_entity_name(node, "participant") : nullptr;
    if (ok && name != nullptr && !collected.has_domain_id) {
      // Never placed in a domain by accident.
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Participant '%s' has no domain_id (own, base or domain)", name);
      ok = false;
    }
    // The last two arguments mean no listener and an empty status mask.
    dds_DomainParticipant *participant = ok && name != nullptr ? dds_DomainParticipantFactory_create_participant(
                                                                     factory, collected.domain_id, &qos, nullptr, 0)
                                                               : nullptr;
    // Done before the result is tested, so the QoS is released on success and failure alike.
    dds_DomainParticipantQos_finalize(&qos);
    if (participant == nullptr) {
      if (ok && name != nullptr) BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot create participant");
      return nullptr;
    }
    if (dds_DomainParticipant_set_name(participant, name) != dds_RETCODE_OK) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot set participant name");
      delete_participant(factory, participant);
      return nullptr;
    }
    if (!build_contents(s, participant, collected)) {
      delete_participant(factory, participant);
      return nullptr;
    }
    return participant;
  } catch (...) {
    BUILD_LOG(GLOG_LEVEL_FATAL, "XML/Parser out of memory: Cannot build participant");
    return nullptr;
  }
}

// Builds every participant of application "library::name" and returns their instance handles in
// document order. The caller owns the sequence. An application without participants gives an empty
// sequence, not null.
dds_InstanceHandleSeq *Parser_create_application(const DomTree *tree, const char *name) {
  if (tree == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: tree_list");
    return nullptr;
  }
  if (name == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: name_expr");
    return nullptr;
  }
  const Parts parts(name);
  if (parts.count != 2) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse namespace: Wrong namespace format (%s)", name);
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find application");
    return nullptr;
  }
  const XmlElement *library = nullptr;
  // The extra condition ends the outer loop once the inner one has found a library, so the first
  // of that name over all documents is used.
  for (uint32_t i = 0; i < tree->count && library == nullptr; ++i) {
    for (const XmlElement *lib = xml_child(xml_root(tree->docs[i]), "application_library"); lib != nullptr;
         lib = xml_next(lib)) {
      const char *n = xml_attr(lib, "name");
      if (same(n != nullptr ? n : "", parts.part[0])) {
        library = lib;
        break;
      }
    }
  }
  const XmlElement *application = nullptr;
  for (const XmlElement *a = xml_child(library, "application"); a != nullptr && application == nullptr;
       a = xml_next(a)) {
    const char *n = xml_attr(a, "name");
    // An application without a name is passed over here, whereas find_in_library gives up at a
    // nameless member.
    if (same(n != nullptr ? n : "", parts.part[1])) application = a;
  }
  if (application == nullptr) {
    if (library == nullptr) BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find application library");
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find application");
    return nullptr;
  }
  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(2);
  if (handles == nullptr) {
    BUILD_LOG(GLOG_LEVEL_FATAL, "XML/Parser out of memory: Cannot allocate instancehandle sequence");
    return nullptr;
  }
  // A single tree serves as the source of domains, participants, types and QoS, so references
  // resolve across all its documents.
  const XmlSources sources{tree, tree, tree, tree};
  // Kept beside the handles because undoing a failed build needs the participant pointers.
  std::vector<dds_DomainParticipant *> built;
  bool ok = true;
  try {
    for (const XmlElement *p = xml_child(application, "domain_participant"); ok && p != nullptr; p = xml_next(p)) {
      dds_DomainParticipant *participant = Parser_create_participant(sources, p);
      if (participant == nullptr) {
        BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot create participant");
        ok = false;
        break;
      }
      // Recorded before its handle is added, so a participant whose handle can't be added is still
      // deleted below.
      built.push_back(participant);
      ok = dds_InstanceHandleSeq_add(handles, dds_DomainParticipant_get_instance_handle(participant)) == 1;
      if (!ok) BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot add instancehandle to instancehandle sequence");
    }
  } catch (...) {
    BUILD_LOG(GLOG_LEVEL_FATAL, "XML/Parser out of memory: Cannot build application");
    ok = false;
  }
  if (ok) return handles;
  // All or nothing: one failed participant undoes those before it. If the third of three fails,
  // the first two are deleted along with the sequence.
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  for (dds_DomainParticipant *participant : built) delete_participant(factory, participant);
  dds_InstanceHandleSeq_delete(handles);
  return nullptr;
}
