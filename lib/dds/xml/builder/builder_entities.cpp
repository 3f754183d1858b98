// Types and entities from single DDS-XML elements. Publishers with their
// writers and subscribers with their readers are one procedure over a table
// of the calls that differ (PublisherSide, SubscriberSide).
#include <cstdlib>
#include <cstring>
#include <memory>

#include <korvodds/cdr.h>
#include <korvodds/dds_qos.h>
#include <korvodds/dynamictypesupport.h>
#include <korvodds/glog.h>
#include <korvodds/typesupport.h>

#include "builder.h"
#include "dynamic_type_support.h"
#include "rtps_time.h"
#include "xml2cdr.h"

// Creation follows one pattern for topics, publishers, subscribers, writers and readers: take the
// parent's default QoS, apply the element's own, then make the entity through the public call.
// Names tie the steps together, so order matters: a type is registered before a topic uses it, and
// a topic exists before a writer or reader refers to it. For publishers, subscribers and their
// children, the `topics` pointer picks where topics are looked up, and for a failing parent also
// who cleans up. Type registration stands apart, as a chain from XML through a CDR metastring and
// its parsed form to a dynamic type support held by the participant.
#define BUILD_LOG(level, ...) GLOG_WRITE(library_log(), (level), __VA_ARGS__)

namespace {

// A QoS record that owns its sequences for the length of one creation.
template <typename Q, dds_ReturnCode_t (*Finalize)(Q *)>
struct OwnedQos {
  // Value-initialised so that Finalize has a zeroed record to work on even when a failure comes
  // before the QoS is filled.
  Q value{};
  OwnedQos() = default;
  // Copying is barred because a plain copy of the record would leave two destructors finalizing
  // the same sequences.
  OwnedQos(const OwnedQos &) = delete;
  OwnedQos &operator=(const OwnedQos &) = delete;
  // Being a destructor, this covers the many early returns of the creators below, none of which
  // releases its QoS by hand.
  ~OwnedQos() { Finalize(&value); }
};
using TopicQos = OwnedQos<dds_TopicQos, dds_TopicQos_finalize>;

// The entity's QoS: the parent's default QoS of the type, then the element's
// QoS child after its base profile.
template <typename Owned, typename Parent, typename Q>
bool entity_qos(const DomTree *tree, Parent *parent, dds_ReturnCode_t (*defaults_of)(Parent *, Q *),
                const XmlElement *node, int32_t type, Owned *out) {
  // Two records are in play: `defaults` is finalized when this function returns, while `out`
  // belongs to the caller and lasts until its creation call is done. Nothing is logged here; both
  // kinds of failure return false and the caller writes the line.
  Owned defaults;
  if (defaults_of(parent, &defaults.value) != dds_RETCODE_OK) return false;
  return Parser_get_entity_qos(tree, &defaults.value, node, type, &out->value);
}

// The metastring from xml2cdr_convert is a C allocation, so it is released with free and not
// delete.
struct FreeText {
  void operator()(char *p) const { std::free(p); }
};
// A parsed cdr_meta has its own release function; a plain free or delete must not replace it.
struct FreeMeta {
  void operator()(cdr_meta *m) const { cdr_free_meta(m); }
};
// Deletes the local support on each way out of Parser_register_type, after a successful
// registration as well.
struct DeleteDynamicSupport {
  void operator()(dds_DynamicTypeSupport *t) const { dds_DynamicTypeSupport_delete_type_support(t); }
};

// ---- Publishers and subscribers ----

struct PublisherSide {
  using Parent = dds_Publisher;
  using Child = dds_DataWriter;
  using ParentQos = OwnedQos<dds_PublisherQos, dds_PublisherQos_finalize>;
  using ChildQos = OwnedQos<dds_DataWriterQos, dds_DataWriterQos_finalize>;
  static constexpr const char *kParent = "publisher";
  static constexpr const char *kChild = "datawriter";
  // The tag as it is spelled in the document, with an underscore; kChild is the spelling for log
  // messages. Changing this one changes which elements are found.
  static constexpr const char *kChildTag = "data_writer";
  static constexpr const char *kParentNode = "pub_node";
  static constexpr const char *kChildNode = "dw_node";
  static constexpr const char *kParentArg = "pub";
  // These two constants tell Parser_get_entity_qos which kind of QoS record it is filling, so they
  // must agree with ParentQos and ChildQos.
  static constexpr int32_t kParentType = QOS_ENTITY_PUBLISHER;
  static constexpr int32_t kChildType = QOS_ENTITY_DATAWRITER;
  // The calls are held as compile-time constants with the same names in both sides, so the
  // templates can use them without knowing which side they serve. A call whose arguments differ
  // between the sides gets a small wrapper function instead.
  static constexpr auto parent_defaults = dds_DomainParticipant_get_default_publisher_qos;
  static constexpr auto child_defaults = dds_Publisher_get_default_datawriter_qos;
  static constexpr auto set_parent_name = dds_Publisher_set_name;
  static constexpr auto set_child_name = dds_DataWriter_set_name;
  static constexpr auto participant_of = dds_Publisher_get_participant;
  static constexpr auto delete_child = dds_Publisher_delete_datawriter;
  static constexpr auto delete_contained = dds_Publisher_delete_contained_entities;
  static constexpr auto delete_parent = dds_DomainParticipant_delete_publisher;
  static Parent *create_parent(dds_DomainParticipant *p, const dds_PublisherQos *q) {
    // No listener and an empty status mask: entities built from XML start without callbacks.
    return dds_DomainParticipant_create_publisher(p, q, nullptr, 0);
  }
  static Child *create_child(Parent *parent, dds_Topic *topic, const dds_DataWriterQos *q) {
    return dds_Publisher_create_datawriter(parent, topic, q, nullptr, 0);
  }
};

// Mirrors PublisherSide member for member. A member that create_parent or create_child newly uses
// has to be added to both, or the other side stops compiling.
struct SubscriberSide {
  using Parent = dds_Subscriber;
  using Child = dds_DataReader;
  using ParentQos = OwnedQos<dds_SubscriberQos, dds_SubscriberQos_finalize>;
  using ChildQos = OwnedQos<dds_DataReaderQos, dds_DataReaderQos_finalize>;
  static constexpr const char *kParent = "subscriber";
  static constexpr const char *kChild = "datareader";
  static constexpr const char *kChildTag = "data_reader";
  static constexpr const char *kParentNode = "sub_node";
  static constexpr const char *kChildNode = "dr_node";
  static constexpr const char *kParentArg = "sub";
  static constexpr int32_t kParentType = QOS_ENTITY_SUBSCRIBER;
  static constexpr int32_t kChildType = QOS_ENTITY_DATAREADER;
  static constexpr auto parent_defaults = dds_DomainParticipant_get_default_subscriber_qos;
  static constexpr auto child_defaults = dds_Subscriber_get_default_datareader_qos;
  static constexpr auto set_parent_name = dds_Subscriber_set_name;
  static constexpr auto set_child_name = dds_DataReader_set_name;
  static constexpr auto participant_of = dds_Subscriber_get_participant;
  static constexpr auto delete_child = dds_Subscriber_delete_datareader;
  static constexpr auto delete_contained = dds_Subscriber_delete_contained_entities;
  static constexpr auto delete_parent = dds_DomainParticipant_delete_subscriber;
  static Parent *create_parent(dds_DomainParticipant *p, const dds_SubscriberQos *q) {
    return dds_DomainParticipant_create_subscriber(p, q, nullptr, 0);
  }
  static Child *create_child(Parent *parent, dds_Topic *topic, const dds_DataReaderQos *q) {
    // A reader is created from a topic description, the more general type that also covers
    // filtered topics. The C types have no inheritance to convert through, hence the cast.
    return dds_Subscriber_create_datareader(parent, reinterpret_cast<dds_TopicDescription *>(topic), q, nullptr, 0);
  }
};

// A writer or reader of `node` in `parent`. `topics` null: the standalone
// variant, which finds the topic among the participant's topics and deletes
// the child again when naming fails.
template <typename Side>
typename Side::Child *create_child(const DomTree *qos_tree, const XmlElement *node, typename Side::Parent *parent,
                                   TopicMap *topics) {
  if (qos_tree == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: qos_lib_list");
    return nullptr;
  }
  if (node == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: %s", Side::kChildNode);
    return nullptr;
  }
  if (parent == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: %s", Side::kParentArg);
    return nullptr;
  }
  // Declared ahead of the remaining checks, so its destructor finalizes the QoS on whichever
  // return follows.
  typename Side::ChildQos qos;
  // The defaults come from the publisher or subscriber, not from the participant or the topic. The
  // message below also stands for a failure in the element's own QoS.
  if (!entity_qos(qos_tree, parent, Side::child_defaults, node, Side::kChildType, &qos)) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get default %s QoS", Side::kChild);
    return nullptr;
  }
  const char *topic_ref = xml_attr(node, "topic_ref");
  if (topic_ref == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse attribute: topic_ref");
    return nullptr;
  }
  dds_Topic *topic = nullptr;
  if (topics != nullptr) {
    // find returns the address of the map's value, so null means that no such name was built, and
    // the topic itself is one dereference away. The address is used at once, because adding to the
    // map can move its entries.
    dds_Topic **found = topics->find(topic_ref);
    if (found == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get topic from hashmap");
      return nullptr;
    }
    topic = *found;
  } else {
    // Without a map, the parent's participant is the only way to the topics, so `topic_ref` must
    // name a topic that already exists in it.
    dds_DomainParticipant *participant = Side::participant_of(parent);
    if (participant == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get participant from %s", Side::kParent);
      return nullptr;
    }
    topic = dds_DomainParticipant_get_contained_topic_by_name(participant, topic_ref);
    if (topic == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find topic from participant");
      return nullptr;
    }
  }
  // The name is checked before the entity exists, so a refused name leaves
  // nothing to undo.
  const char *name = Parser_entity_name(node, Side::kChild);
  // Parser_entity_name has already logged the reason.
  if (name == nullptr) return nullptr;
  typename Side::Child *child = Side::create_child(parent, topic, &qos.value);
  if (child == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot create %s", Side::kChild);
    return nullptr;
  }
  if (Side::set_child_name(child, name) != dds_RETCODE_OK) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot set %s name", Side::kChild);
    // The deletion does not depend on `topics`: a child that could not be named is removed in both
    // variants. The name is set only after creation because the create call takes none.
    Side::delete_child(parent, child);
    return nullptr;
  }
  return child;
}

// A publisher or subscriber with its children. The standalone variant
// (`topics` null) deletes the children it made and then the parent when a
// later step fails; the building variant leaves that to the participant.
template <typename Side>
typename Side::Parent *create_parent(const DomTree *qos_tree, dds_DomainParticipant *participant,
                                     const XmlElement *node, TopicMap *topics) {
  if (qos_tree == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: qos_lib_list");
    return nullptr;
  }
  if (node == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: %s", Side::kParentNode);
    return nullptr;
  }
  if (participant == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: participant");
    return nullptr;
  }
  // Lives until this function returns, so it also spans the creation of the children, each of
  // which has its own QoS record.
  typename Side::ParentQos qos;
  if (!entity_qos(qos_tree, participant, Side::parent_defaults, node, Side::kParentType, &qos)) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get %s QoS", Side::kParent);
    return nullptr;
  }
  // The same order as in create_child: a missing or overlong name is refused while there is still
  // no entity to delete.
  const char *name = Parser_entity_name(node, Side::kParent);
  if (name == nullptr) return nullptr;
  typename Side::Parent *parent = Side::create_parent(participant, &qos.value);
  if (parent == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot create %s", Side::kParent);
    return nullptr;
  }
  // From here on the parent exists, so failures clear `ok` instead of returning, and all of them
  // reach the one cleanup at the end.
  bool ok = Side::set_parent_name(parent, name) == dds_RETCODE_OK;
  if (!ok) BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot set %s name", Side::kParent);
  // The loop ends at the first child that fails. With three data_writer elements of which the
  // second fails, the third is not tried, and in the standalone variant the first writer is then
  // deleted along with its publisher. An element without children skips the loop and succeeds.
  for (const XmlElement *c = xml_child(node, Side::kChildTag); ok && c != nullptr; c = xml_next(c)) {
    // `topics` is handed down unchanged, so parent and children always follow the same variant.
    // The child pointer is not kept: the parent owns it.
    ok = create_child<Side>(qos_tree, c, parent, topics) != nullptr;
    if (!ok) BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot create %s", Side::kChild);
  }
  if (ok) return parent;
  if (topics == nullptr) {
    // The children go first, because DDS refuses to delete a publisher or subscriber that still
    // contains writers or readers.
    Side::delete_contained(parent);
    Side::delete_parent(participant, parent);
  }
  return nullptr;
}

dds_Topic *create_topic(const DomTree *qos_tree, dds_DomainParticipant *participant, const XmlElement *node,
                        const char *type_name) {
  TopicQos qos;
  // Topics take their defaults from the participant; the element's own QoS is applied over them.
  if (!entity_qos(qos_tree, participant, dds_DomainParticipant_get_default_topic_qos, node, QOS_ENTITY_TOPIC, &qos)) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get topic QoS");
    return nullptr;
  }
  // `type_name` must already be registered with this participant, because a topic is bound to its
  // type by that name.
  dds_Topic *topic =
      dds_DomainParticipant_create_topic(participant, xml_attr(node, "name"), type_name, &qos.value, nullptr, 0);
  if (topic == nullptr) BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot create topic");
  return topic;
}

// The first `types` element of the first document that has one.
const XmlElement *first_types(const DomTree *tree) {
  // Documents are searched in order and the first match wins: if the second of three has a types
  // element, the third is not looked at. The caller has already ruled out a null tree.
  for (uint32_t i = 0; i < tree->count; ++i) {
    const XmlElement *root = xml_root(tree->docs[i]);
    // A document without a root ends the whole search, even if a later one has types.
    if (root == nullptr) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get xml tree root");
      return nullptr;
    }
    if (const XmlElement *types = xml_child(root, "types")) return types;
  }
  return nullptr;
}

}  // namespace

const char *Parser_entity_name(const XmlElement *node, const char *what) {
  const char *name = xml_attr(node, "name");
  if (name == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Attribute 'name' is missing");
    return nullptr;
  }
  const size_t length = std::strlen(name);
  // The length is counted in bytes, not characters, and the limit itself is allowed: 255 bytes
  // pass, 256 are refused. An empty name passes too.
  if (length > XML_MAX_ENTITY_NAME) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse %s.name: length should be no longer than %u (length=%lu)",
              what, static_cast<unsigned>(XML_MAX_ENTITY_NAME), static_cast<unsigned long>(length));
    return nullptr;
  }
  // Returned as xml_attr gave it, without a copy, so it must not be used after the document is
  // destroyed.
  return name;
}

std::string Parser_register_type(const DomTree *types, dds_DomainParticipant *participant, const XmlElement *node) {
  // Either pointer being null gives the same message. `participant` is not checked here; it is
  // first used in the registration near the end.
  if (types == nullptr || node == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: tree_list");
    return {};
  }
  const char *name = xml_attr(node, "name");
  if (name == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse attribute: name");
    return {};
  }
  const char *type_ref = xml_attr(node, "type_ref");
  if (type_ref == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse attribute: type_ref");
    return {};
  }
  // Checked here and not through Parser_entity_name, whose message would be worded differently.
  // This comes before the conversion, so a refused name costs no parsing.
  if (std::strlen(name) > XML_MAX_ENTITY_NAME) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse register_type.name: length should be no longer than %u",
              static_cast<unsigned>(XML_MAX_ENTITY_NAME));
    return {};
  }
  // Just one types element is searched for `type_ref`; types declared in a later document are not
  // seen.
  const XmlElement *types_node = first_types(types);
  if (types_node == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot find types");
    return {};
  }
  // `type_ref` picks the type within the types element; `name` plays no part until the type has
  // been parsed.
  std::unique_ptr<char, FreeText> text(xml2cdr_convert(types_node, type_ref));
  if (!text) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot convert xml to cdr metastring");
    return {};
  }
  cdr_meta *parsed = nullptr;
  // A result of 1 or more means success, so zero is a failure here, unlike in the DDS calls below.
  if (cdr_parse(&parsed, text.get()) < 1) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot parse cdr metastring");
    return {};
  }
  std::unique_ptr<cdr_meta, FreeMeta> meta(parsed);
  // The type is known under the registration's name, not under type_ref.
  std::strncpy(meta->type_name, name, sizeof meta->type_name - 1);
  // strncpy writes no terminator when the name fills the space it is given, so the last byte is
  // set by hand. A name too long for the field is cut to its size less one.
  meta->type_name[sizeof meta->type_name - 1] = '\0';
  // Writers and readers of the type take DynamicData samples: the type
  // exists only as this document says it, never as a compiled structure.
  DynamicSupportFailure failure = DynamicSupportFailure::kNone;
  // Declared after `meta`, so it is destroyed first: the support never outlives the description it
  // was made from.
  std::unique_ptr<dds_DynamicTypeSupport, DeleteDynamicSupport> support(
      DynamicTypeSupport_create_from_meta(meta.get(), &failure));
  if (!support) {
    // This text is the fallback; the two tests below replace it when `failure` names an earlier
    // stage, the builder or the type.
    const char *why = "XML/Parser Cannot create typesupport from dynamic typesupport";
    if (failure == DynamicSupportFailure::kBuilder)
      why = "XML/Parser Cannot create dynamic type builder from cdr metastring";
    if (failure == DynamicSupportFailure::kType) why = "XML/Parser Cannot build dynamic type from dynamic type builder";
    BUILD_LOG(GLOG_LEVEL_ERROR, "%s", why);
    return {};
  }
  const char *support_name = dds_DynamicTypeSupport_get_type_name(support.get());
  if (support_name == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get type name from dynamic typesupport");
    return {};
  }
  // An own copy is needed because the name is returned to the caller, while the support it was
  // read from is deleted on return.
  const std::string registered(support_name);
  // `parent` is the general type support inside the dynamic one. It gets the same name that is
  // registered below, so the two cannot differ. Zero means success.
  if (dds_TypeSupport_set_name(&support->parent, registered.c_str()) != 0) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot set type name");
    return {};
  }
  // The participant keeps its own clone; the local support goes with this scope.
  if (dds_DynamicTypeSupport_register_type(support.get(), participant, registered.c_str()) != dds_RETCODE_OK) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot register type");
    return {};
  }
  return registered;
}

dds_Topic *Parser_create_topic(const DomTree *qos, dds_DomainParticipant *participant, const XmlElement *node,
                               const char *registered_name) {
  // A small table keeps the check and the logged name side by side. The entries are tested in
  // order, so the first null pointer is the one reported.
  const struct {
    bool missing;
    const char *what;
  } checks[] = {{qos == nullptr, "tree_list"},
                {participant == nullptr, "participant"},
                {node == nullptr, "node"},
                {registered_name == nullptr, "registered_name"}};
  for (const auto &c : checks) {
    if (c.missing) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: %s", c.what);
      return nullptr;
    }
  }
  // The type name is the caller's here; a `register_type_ref` on the element is not read, unlike
  // in Parser_create_topic_web.
  return create_topic(qos, participant, node, registered_name);
}

dds_Topic *Parser_create_topic_web(const DomTree *qos, const XmlElement *node, dds_DomainParticipant *participant) {
  const struct {
    bool missing;
    const char *what;
  } checks[] = {
      {qos == nullptr, "qos_lib_list"}, {node == nullptr, "topic_node"}, {participant == nullptr, "participant"}};
  for (const auto &c : checks) {
    if (c.missing) {
      BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: %s", c.what);
      return nullptr;
    }
  }
  // A standalone topic element names its type itself, and that type must have been registered on
  // this participant by an earlier call.
  const char *type_name = xml_attr(node, "register_type_ref");
  if (type_name == nullptr) {
    BUILD_LOG(GLOG_LEVEL_ERROR, "XML/Parser Cannot get register_type_ref from topic_node");
    return nullptr;
  }
  return create_topic(qos, participant, node, type_name);
}

dds_Publisher *Parser_create_publisher(const DomTree *qos, dds_DomainParticipant *participant, const XmlElement *node,
                                       TopicMap *topics) {
  // `topics` is passed through as it is: a map when a whole participant is being built, null for a
  // standalone publisher that cleans up after itself.
  return create_parent<PublisherSide>(qos, participant, node, topics);
}

dds_Subscriber *Parser_create_subscriber(const DomTree *qos, dds_DomainParticipant *participant, const XmlElement *node,
                                         TopicMap *topics) {
  return create_parent<SubscriberSide>(qos, participant, node, topics);
}

dds_DataWriter *Parser_create_datawriter_web(const DomTree *qos, const XmlElement *node, dds_Publisher *publisher) {
  // The fixed null means the topic is looked up through the publisher's participant.
  return create_child<PublisherSide>(qos, node, publisher, nullptr);
}

dds_DataReader *Parser_create_datareader_web(const DomTree *qos, const XmlElement *node, dds_Subscriber *subscriber) {
  // Same path as for writers with SubscriberSide's calls; a failure leaves `subscriber` itself in
  // place, since create_child deletes at most the reader it made.
  return create_child<SubscriberSide>(qos, node, subscriber, nullptr);
}
