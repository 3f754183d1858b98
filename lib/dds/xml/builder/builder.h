// Building DDS entities from DDS-XML elements: type registration, the
// creators of topics, publishers (with their writers), subscribers (with
// their readers), single writers and readers, participants and
// applications. Every entity is made through the public creation calls.
//
// Two kinds of creator: the building ones serve participant building (names
// come from the maps the participant builder filled; they never delete, the
// participant build deletes the whole participant when it fails), the
// standalone ones serve the exported calls (names are looked up among the
// live entities, and what a failing call created is deleted again).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/dcps_seq.h>

#include "parser.h"

// Longest entity name taken from a document; longer ones are refused.
inline constexpr size_t XML_MAX_ENTITY_NAME = 255;

// A name-keyed map that keeps insertion order (the build order follows the
// documents).
template <typename V>
struct NamedMap {
  std::vector<std::pair<std::string, V>> entries;
  V *find(const char *name) {
    for (auto &[k, v] : entries)
      if (k == name) return &v;
    return nullptr;
  }
  // False when the name is taken.
  bool put(const char *name, V value) {
    if (find(name) != nullptr) return false;
    entries.emplace_back(name, std::move(value));
    return true;
  }
  void put_or_replace(const char *name, V value) {
    if (V *v = find(name)) {
      *v = std::move(value);
    } else {
      entries.emplace_back(name, std::move(value));
    }
  }
};
using TopicMap = NamedMap<dds_Topic *>;

// The documents each kind of element is looked up in: one list for all when
// building from profile files, four lists for the exported participant call.
struct XmlSources {
  const DomTree *domains;
  const DomTree *participants;
  const DomTree *types;
  const DomTree *qos;
};

// The entity's `name` when present and at most XML_MAX_ENTITY_NAME long;
// null after a log line naming `what` ("publisher", ...).
const char *Parser_entity_name(const XmlElement *node, const char *what);

// Registers the type the `register_type` element names as a dynamic type
// support (its writers and readers take DynamicData); the registered name,
// or "" after a log line.
std::string Parser_register_type(const DomTree *types, dds_DomainParticipant *participant, const XmlElement *node);

dds_Topic *Parser_create_topic(const DomTree *qos, dds_DomainParticipant *participant, const XmlElement *node,
                               const char *registered_name);
dds_Topic *Parser_create_topic_web(const DomTree *qos, const XmlElement *node, dds_DomainParticipant *participant);
// `topics` null: the standalone variant.
dds_Publisher *Parser_create_publisher(const DomTree *qos, dds_DomainParticipant *participant, const XmlElement *node,
                                       TopicMap *topics);
dds_Subscriber *Parser_create_subscriber(const DomTree *qos, dds_DomainParticipant *participant, const XmlElement *node,
                                         TopicMap *topics);
dds_DataWriter *Parser_create_datawriter_web(const DomTree *qos, const XmlElement *node, dds_Publisher *publisher);
dds_DataReader *Parser_create_datareader_web(const DomTree *qos, const XmlElement *node, dds_Subscriber *subscriber);

// A participant with everything it declares and inherits; on failure null,
// and whatever was created is deleted.
dds_DomainParticipant *Parser_create_participant(const XmlSources &sources, const XmlElement *node);
// The participants of an application ("library::application") in document
// order; on failure null, and every participant built is deleted.
dds_InstanceHandleSeq *Parser_create_application(const DomTree *tree, const char *name);
