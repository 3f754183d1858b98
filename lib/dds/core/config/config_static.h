// Static discovery in the configuration: the main file switches it on and
// names a description file of participants (matched by an anchored id
// pattern), their topics, writers and readers with QoS. The records read here
// belong to KORVODDS_CONFIG and are released by config_destroy.
#pragma once

#include <cstdint>

#include <korvodds/collections.h>
#include <korvodds/dds_qos.h>
#include <korvodds/regex.h>
#include <korvodds/yconfig.h>

#include "config.h"

inline constexpr size_t STATIC_DISCOVERY_NAME_MAX = 256;

struct dds_TypeSupport;

// A topic of a static participant. The description gives its type as a
// metastring; `type_support` is built from it through the hooks below.
struct StaticDiscoveryTopic {
  char topic_name[STATIC_DISCOVERY_NAME_MAX];
  char type_name[STATIC_DISCOVERY_NAME_MAX];
  dds_TypeSupport *type_support;  // owned; null while no creation hook is installed
  char *metastring;               // owned copy of the description's text
};

struct StaticDiscoveryDataWriter {
  char topic_name[STATIC_DISCOVERY_NAME_MAX];
  char type_name[STATIC_DISCOVERY_NAME_MAX];
  dds_DataWriterQos qos;  // owns its lists
};

struct StaticDiscoveryDataReader {
  char topic_name[STATIC_DISCOVERY_NAME_MAX];
  char type_name[STATIC_DISCOVERY_NAME_MAX];
  dds_DataReaderQos qos;  // owns its lists
};

struct StaticDiscoveryParticipant {
  char id[STATIC_DISCOVERY_NAME_MAX];  // the id pattern as written (at most 255 characters)
  re_buffer id_regex;                  // "^id$", compiled; match with id_regex.tokens
  pn_hashmap *topics;                  // element type 11; key and value the same topic record
  dds_PublisherQos publisher_qos;
  dds_SubscriberQos subscriber_qos;
  pn_sortedarraylist *datawriters;  // element type 11, by topic then type name; null when none
  pn_sortedarraylist *datareaders;
};

// Type support of a static topic. The type support object registers these at
// start-up: `create` makes the support from a metastring (create, early
// initialisation, type hash by the configured method) or answers null when
// the metastring is bad; `destroy` deletes one. Without a `create` hook the
// topics keep only their metastrings.
struct StaticDiscoveryTypeSupportHooks {
  dds_TypeSupport *(*create)(const char *metastring);
  void (*destroy)(dds_TypeSupport *support);
};
extern StaticDiscoveryTypeSupportHooks static_discovery_type_support;

// Element type 11 of the containers: the three records above, which all begin
// with the two names.
uint64_t Topic_hash(const void *record);
bool Topic_equal(const void *a, const void *b);
int Topic_compare(const void *a, const void *b);

// "/STATIC_DISCOVERY" of the main file: true when absent; false (with the
// section message) when the switch, the path or the description is bad; the
// mode and QoS load kind read so far stay.
bool config_static_discovery(const yconfig *tree, const char *path, ConfigStaticDiscovery *sd);
// The description file's section `path` into `sd`.
bool config_static_discovery_detail(const yconfig *tree, const char *path, ConfigStaticDiscovery *sd);
// One element; on failure the record has been released.
bool config_StaticDiscoveryParticipant(const yconfig *tree, const char *path, StaticDiscoveryParticipant *p,
                                       ConfigStaticDiscovery *sd);
bool config_StaticDiscoveryTopic(const yconfig *tree, const char *path, StaticDiscoveryTopic *topic);
bool config_StaticDiscoveryDataWriter(const yconfig *tree, const char *path, StaticDiscoveryDataWriter *w,
                                      ConfigStaticDiscovery *sd);
bool config_StaticDiscoveryDataReader(const yconfig *tree, const char *path, StaticDiscoveryDataReader *r,
                                      ConfigStaticDiscovery *sd);

// Whether the participant's anchored id pattern matches `id` as a whole.
bool StaticDiscoveryParticipant_matches(const StaticDiscoveryParticipant *p, const char *id);
// The participant's topic of these names, or null.
StaticDiscoveryTopic *StaticDiscoveryParticipant_find_topic(const StaticDiscoveryParticipant *p, const char *topic_name,
                                                            const char *type_name);
// The first configured participant (configuration order) whose pattern
// matches `id`, or null.
StaticDiscoveryParticipant *config_static_discovery_find(const ConfigStaticDiscovery *sd, const char *id);

// Free a record and everything it owns; null is ignored.
void StaticDiscoveryParticipant_release(StaticDiscoveryParticipant *p);
void StaticDiscoveryTopic_release(StaticDiscoveryTopic *topic);
void StaticDiscoveryDataWriter_release(StaticDiscoveryDataWriter *w);
void StaticDiscoveryDataReader_release(StaticDiscoveryDataReader *r);

// Release every participant, the list and the two default QoS records' lists.
void config_static_discovery_release(ConfigStaticDiscovery *sd);
