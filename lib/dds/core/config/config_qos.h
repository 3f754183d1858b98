// QoS sections of the configuration: readers that override QoS records from a
// YAML mapping laid out like the record, the built-in topic sections, and
// named QoS profiles read from a profile file.
//
// Every reader applies only the keys present, writes a member only when its
// own key was valid, and reads every key even after an earlier one failed.
#pragma once

#include <cstddef>
#include <cstdint>

#include <korvodds/collections.h>
#include <korvodds/dds_qos.h>
#include <korvodds/yconfig.h>

#include "qos.h"

// Section readers: true when every key present was valid. The factory,
// participant and topic readers answer false for a section that is not a
// mapping with at least one entry; the publisher and subscriber readers and
// the writer and reader readers answer true then (nothing applied).
bool config_participant_factory_qos(const yconfig *tree, const char *path, dds_DomainParticipantFactoryQos *qos);
bool config_participant_qos(const yconfig *tree, const char *path, dds_DomainParticipantQos *qos);
bool config_topic_qos(const yconfig *tree, const char *path, dds_TopicQos *qos);
bool config_publisher_qos(const yconfig *tree, const char *path, dds_PublisherQos *qos);
bool config_subscriber_qos(const yconfig *tree, const char *path, dds_SubscriberQos *qos);
bool config_datawriter_qos(const yconfig *tree, const char *path, dds_DataWriterQos *qos);
bool config_datareader_qos(const yconfig *tree, const char *path, dds_DataReaderQos *qos);

// Enum readers: the text at `path` (any letter case) into *dst.
bool config_durabilityQosPolicyKind(const yconfig *tree, const char *path, uint32_t *dst);
bool config_historyQosPolicyKind(const yconfig *tree, const char *path, uint32_t *dst);
bool config_livelinessQosPolicyKind(const yconfig *tree, const char *path, uint32_t *dst);
bool config_reliabilityQosPolicyKind(const yconfig *tree, const char *path, uint32_t *dst);
bool config_destinationOrderQosPolicyKind(const yconfig *tree, const char *path, uint32_t *dst);
bool config_ownershipQosPolicy(const yconfig *tree, const char *path, uint32_t *dst);
bool config_presentationQosPolicyAccessScopeKind(const yconfig *tree, const char *path, uint32_t *dst);
bool config_typeConsistencyEnforcementQosPolicy(const yconfig *tree, const char *path, uint32_t *dst);

// List readers (the policy's lists are replaced; see the section rules).
bool config_property_qos(const yconfig *tree, const char *path, dds_PropertyQosPolicy *policy);
bool config_data_tag_qos(const yconfig *tree, const char *path, dds_DataTagQosPolicy *policy);
bool config_dataRepresentationQosPolicy(const yconfig *tree, const char *path, dds_DataRepresentationQosPolicy *policy);
bool config_partition_qos(const yconfig *tree, const char *path, dds_PartitionQosPolicy *policy);

// Base64 text decoded into out[0, capacity). False, with `out` possibly
// partly written, when the decoded form would not fit; the decoder never
// writes past `capacity`.
bool config_base64_decode(const char *text, uint8_t *out, size_t capacity, size_t *length);

// A built-in topic section: "mask", "type_name" and "name" (texts of at most
// CONFIG_TOPIC_NAME_SIZE - 1 characters into buffers of CONFIG_TOPIC_NAME_SIZE
// bytes). The topic templates that the sections override belong to the topic
// layer, which reads the sections when it fills them.
inline constexpr size_t CONFIG_TOPIC_NAME_SIZE = 256;
bool config_topic(const yconfig *tree, const char *path, uint32_t *mask, char *type_name, char *name);

// The six default sections, the factory section and the eight built-in
// endpoint sections, in load order, onto the library's default records.
bool config_qos_sections(const yconfig *tree);

// Named profiles of a profile file ("/PROFILE" list): a map from a copy of
// each name to a FactoryProfile, freed with free_profile. Null when the file
// has no profiles or any profile is bad.
pn_hashmap *parse_profile(const yconfig *tree);
