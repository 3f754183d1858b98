// The topic description an endpoint is made on, as the protocol side sees
// it: the common head of topics and content-filtered topics, whose operations
// answer the names, the registered type and the QoS in force.
#pragma once

#include <cstdint>

#include <korvodds/dcps.h>
#include <korvodds/dds_qos.h>

#include "entity.h"
#include "type_registry.h"

struct cdr_meta;

// ---- The common head -----------------------------------------------------------

// Operations of a description; each takes the description it is stored in.
typedef const char *(*TopicDescription_text_fn)(const dds_TopicDescription *self);
typedef dds_DomainParticipant *(*TopicDescription_participant_fn)(const dds_TopicDescription *self);
typedef TypeRegistryEntry *(*TopicDescription_type_fn)(const dds_TopicDescription *self);
typedef dds_TopicQos *(*TopicDescription_qos_fn)(const dds_TopicDescription *self);
typedef bool (*TopicDescription_accepts_fn)(const dds_TopicDescription *self, void *sample, const cdr_meta *type);

struct dds_TopicDescription {
  // class id 2; sub-kind TOPIC_KIND_TOPIC or TOPIC_KIND_CONTENT_FILTERED; the
  // EntityRef's destructor is Topic_free or ContentFilteredTopic_free.
  EntityHeader header;
  TopicDescription_text_fn name;              // the description's own name
  TopicDescription_text_fn name_edp;          // announced and matched in discovery
  TopicDescription_text_fn name_with_suffix;  // the participant's table key
  TopicDescription_text_fn type_name;
  TopicDescription_participant_fn participant;
  TopicDescription_type_fn type;  // {registered name, type support}
  TopicDescription_qos_fn qos;    // the record in force (a filtered topic: its related topic's)
  // Whether a sample (in the layout `type` describes) passes the
  // description's filter; null: every sample does.
  TopicDescription_accepts_fn accepts;
  bool builtin;  // one of the participant's built-in topics
};

inline bool TopicDescription_is_topic(const dds_TopicDescription *d) {
  return d->header.sub_kind == TOPIC_KIND_TOPIC;
}

// The names and the type support of a description; empty texts and null for a
// null description or type.
inline const char *TopicDescription_name_of(const dds_TopicDescription *d) {
  return d != nullptr ? d->name(d) : "";
}
inline const char *TopicDescription_type_name_of(const dds_TopicDescription *d) {
  return d != nullptr ? d->type_name(d) : "";
}
inline dds_TypeSupport *TopicDescription_type_support(const dds_TopicDescription *d) {
  TypeRegistryEntry *type = d != nullptr ? d->type(d) : nullptr;
  return type != nullptr ? type->support : nullptr;
}
