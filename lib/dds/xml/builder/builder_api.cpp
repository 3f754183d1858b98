// The exported DDS-XML builders: argument checks, loading of each text into
// its own document list, the element the call works on, and the builder.
#include <memory>

#include <korvodds/dds_xml_builder.h>
#include <korvodds/glog.h>

#include "builder.h"
#include "ddsxml.h"
#include "rtps_time.h"

// Null checks come first, then a lambda run by guarded() parses the XML texts into Tree owners,
// entity_node picks the element to build, and a Parser_ function does the building. The Trees are
// locals of that lambda, so the documents stay alive while the builder reads them and are freed
// afterwards, whether it succeeds, fails or throws. Failure comes back as null, or as
// dds_RETCODE_ERROR from the type registration. dds_xml_Application_create differs: it loads
// profile files and finds its element by name instead of taking the element's text.
#define API_LOG(level, ...) GLOG_WRITE(library_log(), (level), __VA_ARGS__)

namespace {

struct DestroyTree {
  void operator()(DomTree *t) const {
    if (t != nullptr) Parser_destroy_dom_tree(t);
  }
};
using Tree = std::unique_ptr<DomTree, DestroyTree>;

// The first missing argument is logged ("XML Null pointer: <name>").
struct Arg {
  // A const void pointer takes entities and texts alike, so one list can hold all the arguments of
  // a call.
  const void *value;
  const char *name;
};
bool present(std::initializer_list<Arg> args) {
  // List order decides which name is logged: if dds_xml_create_publisher gets a null participant
  // and a null QoS text, it reports "participant" and stops there.
  for (const Arg &a : args) {
    if (a.value == nullptr) {
      API_LOG(GLOG_LEVEL_ERROR, "XML Null pointer: %s", a.name);
      return false;
    }
  }
  return true;
}

bool load(const char *text, Tree *out) {
  // The result is stored before it is tested, so after a failed load `out` holds null, not an
  // earlier tree.
  out->reset(Parser_create_dom_tree_expr(text));
  if (*out) return true;
  API_LOG(GLOG_LEVEL_ERROR, "XML Cannot create DOM tree");
  return false;
}

// The `tag` element directly under the root of the entity text's document;
// `word` names the lists in the messages ("topic" -> topic_root, topic_node).
const XmlElement *entity_node(const Tree &tree, const char *tag, const char *word) {
  // The count is tested before docs[0] is read, so a list without documents is reported the same
  // way as a document without a root. The element returned belongs to the tree, so the caller must
  // keep its Tree until the builder has finished with the node.
  const XmlElement *root = tree->count > 0 ? xml_root(tree->docs[0]) : nullptr;
  if (root == nullptr) {
    API_LOG(GLOG_LEVEL_ERROR, "XML Cannot get %s_root from %s_list", word, word);
    return nullptr;
  }
  const XmlElement *node = xml_child(root, tag);
  if (node == nullptr) API_LOG(GLOG_LEVEL_ERROR, "XML Cannot get %s_node from %s_root", word, word);
  return node;
}

// Runs `fn`, turning an exception into a failure: none crosses the C
// boundary.
template <typename R, typename Fn>
R guarded(R failure, Fn &&fn) {
  try {
    // If `fn` throws, its locals, the Trees among them, are destroyed during unwinding before the
    // handler below runs, so no document outlives a failed call.
    return fn();
  } catch (...) {
    API_LOG(GLOG_LEVEL_FATAL, "XML out of memory: Cannot allocate xml tree");
    return failure;
  }
}

// Publisher, subscriber, writer and reader: the QoS library text is loaded
// before the entity text.
template <typename R, typename Parent, typename Build>
R *create_with_qos(Parent *parent, const char *parent_word, const char *text, const char *text_word,
                   const char *qos_text, const char *tag, const char *word, Build &&build) {
  if (!present({{parent, parent_word}, {text, text_word}, {qos_text, "qos_lib_xml_expr"}})) return nullptr;
  // The result type is spelled out because a bare nullptr would make the template deduce
  // std::nullptr_t. The lambda names its own return type for a similar reason: its return
  // statements mix nullptr with R pointers.
  return guarded<R *>(nullptr, [&]() -> R * {
    Tree qos;
    Tree entity;
    // The first text that fails ends the call: with a bad QoS text the entity text is not parsed,
    // and one line is logged.
    if (!load(qos_text, &qos) || !load(text, &entity)) return nullptr;
    const XmlElement *node = entity_node(entity, tag, word);
    // A null from `build` is passed on without another log line, since create_parent and
    // create_child log the cause themselves.
    return node != nullptr ? build(qos.get(), node) : nullptr;
  });
}

}  // namespace

dds_InstanceHandleSeq *dds_xml_Application_create(void *, const char *profile_files, const char *name_expr) {
  if (!present({{name_expr, "name_expr"}})) return nullptr;
  return guarded<dds_InstanceHandleSeq *>(nullptr, [&]() -> dds_InstanceHandleSeq * {
    // Only `name_expr` is required above; `profile_files` goes to dds_xml_load as given, null
    // included. If no tree comes back, the call ends without a log line from here.
    Tree tree(dds_xml_load(profile_files));
    if (!tree) return nullptr;
    dds_InstanceHandleSeq *handles = Parser_create_application(tree.get(), name_expr);
    if (handles == nullptr) API_LOG(GLOG_LEVEL_ERROR, "XML Cannot create participants");
    return handles;
  });
}

dds_DomainParticipant *dds_xml_create_participant(const char *dp_xml_expr, const char *types_xml_expr,
                                                  const char *domain_lib_xml_expr, const char *dp_lib_xml_expr,
                                                  const char *qos_lib_xml_expr) {
  if (!present({{dp_xml_expr, "dp_xml_expr"},
                {types_xml_expr, "types_xml_expr"},
                {domain_lib_xml_expr, "domain_lib_xml_expr"},
                {dp_lib_xml_expr, "dp_lib_xml_expr"},
                {qos_lib_xml_expr, "qos_lib_xml_expr"}}))
    return nullptr;
  return guarded<dds_DomainParticipant *>(nullptr, [&]() -> dds_DomainParticipant * {
    Tree dp, types, domains, participants, qos;
    // `dp` holds the participant element itself, and the other four are the lists the builder
    // searches for what that element refers to. Loading stops at the first failure.
    if (!load(dp_xml_expr, &dp) || !load(types_xml_expr, &types) || !load(domain_lib_xml_expr, &domains) ||
        !load(dp_lib_xml_expr, &participants) || !load(qos_lib_xml_expr, &qos))
      return nullptr;
    const XmlElement *node = entity_node(dp, "domain_participant", "dp");
    if (node == nullptr) return nullptr;
    // XmlSources is filled by position: domains, participants, types, qos. That is not the order
    // of the parameters, and since all four have the same pointer type, a swapped pair would still
    // compile.
    dds_DomainParticipant *participant =
        Parser_create_participant(XmlSources{domains.get(), participants.get(), types.get(), qos.get()}, node);
    if (participant == nullptr) API_LOG(GLOG_LEVEL_ERROR, "XML Cannot create participant");
    return participant;
  });
}

dds_ReturnCode_t dds_xml_register_type(dds_DomainParticipant *participant, const char *register_type_xml_expr,
                                       const char *types_xml_expr) {
  // A missing argument gives the same return code as a failed registration; the log line tells
  // them apart.
  if (!present({{participant, "participant"},
                {register_type_xml_expr, "register_type_xml_expr"},
                {types_xml_expr, "types_xml_expr"}}))
    return dds_RETCODE_ERROR;
  return guarded<dds_ReturnCode_t>(dds_RETCODE_ERROR, [&]() -> dds_ReturnCode_t {
    Tree entity;
    if (!load(register_type_xml_expr, &entity)) return dds_RETCODE_ERROR;
    // A types text that does not load leaves no types: the registration
    // then fails with its own line.
    Tree types;
    // The result is ignored on purpose. After a failure `types` is null, which
    // Parser_register_type reports and answers with an empty name, so the call still ends in
    // dds_RETCODE_ERROR. A missing register_type element is reported before that.
    load(types_xml_expr, &types);
    const XmlElement *node = entity_node(entity, "register_type", "register_type");
    if (node == nullptr) return dds_RETCODE_ERROR;
    // The registered name serves only as a success flag here, because this interface returns a
    // code.
    if (Parser_register_type(types.get(), participant, node).empty()) {
      API_LOG(GLOG_LEVEL_ERROR, "XML Cannot register type");
      return dds_RETCODE_ERROR;
    }
    return dds_RETCODE_OK;
  });
}

dds_Topic *dds_xml_create_topic(dds_DomainParticipant *participant, const char *topic_xml_expr,
                                const char *qos_lib_xml_expr) {
  if (!present(
          {{participant, "participant"}, {topic_xml_expr, "topic_xml_expr"}, {qos_lib_xml_expr, "qos_lib_xml_expr"}}))
    return nullptr;
  return guarded<dds_Topic *>(nullptr, [&]() -> dds_Topic * {
    Tree entity, qos;
    // The topic text is loaded before the QoS text, the reverse of create_with_qos, so when both
    // are bad it is the topic text that fails the call.
    if (!load(topic_xml_expr, &entity) || !load(qos_lib_xml_expr, &qos)) return nullptr;
    const XmlElement *node = entity_node(entity, "topic", "topic");
    if (node == nullptr) return nullptr;
    dds_Topic *topic = Parser_create_topic_web(qos.get(), node, participant);
    if (topic == nullptr) API_LOG(GLOG_LEVEL_ERROR, "XML Cannot create topic");
    return topic;
  });
}

dds_Publisher *dds_xml_create_publisher(dds_DomainParticipant *participant, const char *pub_xml_expr,
                                        const char *qos_lib_xml_expr) {
  return create_with_qos<dds_Publisher>(participant, "participant", pub_xml_expr, "pub_xml_expr", qos_lib_xml_expr,
                                        "publisher", "pub", [&](const DomTree *qos, const XmlElement *node) {
                                          // The null topic map selects the standalone variant:
                                          // writers find their topics among the participant's live
                                          // ones, and a failure deletes the writers made so far
                                          // and the publisher.
                                          return Parser_create_publisher(qos, participant, node, nullptr);
                                        });
}

dds_Subscriber *dds_xml_create_subscriber(dds_DomainParticipant *participant, const char *sub_xml_expr,
                                          const char *qos_lib_xml_expr) {
  return create_with_qos<dds_Subscriber>(participant, "participant", sub_xml_expr, "sub_xml_expr", qos_lib_xml_expr,
                                         "subscriber", "sub", [&](const DomTree *qos, const XmlElement *node) {
                                           return Parser_create_subscriber(qos, participant, node, nullptr);
                                         });
}

dds_DataWriter *dds_xml_create_datawriter(dds_Publisher *publisher, const char *dw_xml_expr,
                                          const char *qos_lib_xml_expr) {
  // The data_writer element must stand directly under the root here, not inside a publisher
  // element. Its owner is the live `publisher`, which also leads to the participant whose topics
  // are searched.
  return create_with_qos<dds_DataWriter>(
      publisher, "publisher", dw_xml_expr, "dw_xml_expr", qos_lib_xml_expr, "data_writer", "dw",
      [&](const DomTree *qos, const XmlElement *node) { return Parser_create_datawriter_web(qos, node, publisher); });
}

dds_DataReader *dds_xml_create_datareader(dds_Subscriber *subscriber, const char *dr_xml_expr,
                                          const char *qos_lib_xml_expr) {
  // As with writers, `topic_ref` is resolved through the parent's participant, so the topic must
  // exist there before this call.
  return create_with_qos<dds_DataReader>(
      subscriber, "subscriber", dr_xml_expr, "dr_xml_expr", qos_lib_xml_expr, "data_reader", "dr",
      [&](const DomTree *qos, const XmlElement *node) { return Parser_create_datareader_web(qos, node, subscriber); });
}
