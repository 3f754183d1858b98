// QoS from DDS-XML documents: the document list the profile code reads, the
// QoS applier (XML policy elements onto a live QoS record) and the profile
// resolution (libraries, `base_name` inheritance, `topic_filter` choice).
#pragma once

#include <cstdint>

#include <korvodds/dds_qos.h>

#include "xml_tree.h"

// The entity type of a QoS record (also the number messages show).
enum QosEntityType : int32_t {
  QOS_ENTITY_PARTICIPANT = 0,
  QOS_ENTITY_TOPIC = 1,
  QOS_ENTITY_PUBLISHER = 2,
  QOS_ENTITY_SUBSCRIBER = 3,
  QOS_ENTITY_DATAWRITER = 4,
  QOS_ENTITY_DATAREADER = 5
};

// ---- Document list ----
// Parsed and validated documents in load order; the list owns them.
struct DomTree {
  XmlDocument **docs;
  uint32_t count;
  uint32_t capacity;
};
// An empty list, or null when memory is short.
DomTree *DomTree_create(uint32_t capacity);
// Appends (the list takes the document over); false when it cannot grow (the
// document stays the caller's).
bool DomTree_add(DomTree *tree, XmlDocument *doc);
// Frees every document and the list; a null list is logged and ignored.
void Parser_destroy_dom_tree(DomTree *tree);

// ---- QoS values ----
// Applies the policy elements under `qos_element` to `qos`, a record of the
// entity type. True when every policy present was applied; false at the first
// failure, after a log line. There is no rollback: the paths applied before
// the failing one keep their values (a failing list policy is left empty).
bool Parser_apply_qos(const XmlElement *qos_element, void *qos, int32_t entity_type);

// ---- Profiles ----
// Splits "a::b" into its parts (each a new string the caller frees). Returns
// the part count, or -1 (every part made is freed again).
int32_t Parser_split_namespaces(const char *name, char **parts, int32_t capacity);

// Resolves the profile `name` ("library::profile", or "profile" within
// `library`) for the entity type and applies it onto `qos`: the deepest base
// first, then each derived profile's element. `topic_name` (may be null)
// chooses among the elements with a `topic_filter`. True when applied; false
// after a log line, with whatever was applied before the failure kept.
bool Parser_get_entity_qos_from_profile(const DomTree *tree, const char *name, int32_t entity_type, void *qos,
                                        const char *topic_name, const XmlElement *library);

// The QoS of an entity element (`domain_participant`, `topic`, `publisher`,
// `subscriber`, `data_writer`, `data_reader`): `defaults` (the parent's
// default QoS of the type, which the caller looks up) is copied into `qos`
// (which holds no sequences of its own), then the element's QoS child is
// applied after its `base_name` profile. The topic name for filters is the
// `topic_ref` of a writer or reader and the `name` of a topic. True when the
// record holds the entity's QoS; the caller finalizes it either way.
bool Parser_get_entity_qos(const DomTree *tree, const void *defaults, const XmlElement *node, int32_t entity_type,
                           void *qos);
