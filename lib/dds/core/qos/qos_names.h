// The words that name the values of the QoS policy kinds, shared by every
// reader of QoS from text (the YAML configuration and DDS-XML documents), so
// both accept the same words for the same numbers.
#pragma once

#include <cstdint>

// One word and the value it stands for.
template <typename T>
struct QosName {
  const char *name;
  T value;
};

using QosKindName = QosName<uint32_t>;

inline constexpr QosKindName QOS_DURABILITY_NAMES[] = {{"VOLATILE_DURABILITY_QOS", 0},
                                                       {"TRANSIENT_LOCAL_DURABILITY_QOS", 1},
                                                       {"TRANSIENT_DURABILITY_QOS", 2},
                                                       {"PERSISTENT_DURABILITY_QOS", 3}};
inline constexpr QosKindName QOS_HISTORY_NAMES[] = {{"KEEP_LAST_HISTORY_QOS", 0}, {"KEEP_ALL_HISTORY_QOS", 1}};
inline constexpr QosKindName QOS_LIVELINESS_NAMES[] = {{"AUTOMATIC_LIVELINESS_QOS", 0},
                                                       {"MANUAL_BY_PARTICIPANT_LIVELINESS_QOS", 1},
                                                       {"MANUAL_BY_TOPIC_LIVELINESS_QOS", 2}};
// Not 0 and 1: the numbers are those of the wire.
inline constexpr QosKindName QOS_RELIABILITY_NAMES[] = {{"BEST_EFFORT_RELIABILITY_QOS", 1},
                                                        {"RELIABLE_RELIABILITY_QOS", 2}};
inline constexpr QosKindName QOS_DESTINATION_ORDER_NAMES[] = {{"BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS", 0},
                                                              {"BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS", 1}};
inline constexpr QosKindName QOS_OWNERSHIP_NAMES[] = {{"SHARED_OWNERSHIP_QOS", 0}, {"EXCLUSIVE_OWNERSHIP_QOS", 1}};
inline constexpr QosKindName QOS_ACCESS_SCOPE_NAMES[] = {
    {"INSTANCE_PRESENTATION_QOS", 0}, {"TOPIC_PRESENTATION_QOS", 1}, {"GROUP_PRESENTATION_QOS", 2}};
inline constexpr QosKindName QOS_TYPE_CONSISTENCY_NAMES[] = {{"DISALLOW_TYPE_COERCION_TYPECONSISTENCY_QOS", 0},
                                                             {"ALLOW_TYPE_COERCION_TYPECONSISTENCY_QOS", 1}};
// The standard representations first; the LZ4-compressed one is this
// library's own and only its configuration file names it.
inline constexpr QosKindName QOS_DATA_REPRESENTATION_NAMES[] = {{"XCDR_DATA_REPRESENTATION", 0},
                                                                {"XML_DATA_REPRESENTATION", 1},
                                                                {"XCDR2_DATA_REPRESENTATION", 2},
                                                                {"XCDR_LZ4_DATA_REPRESENTATION", 0x8001}};
inline constexpr unsigned QOS_STANDARD_DATA_REPRESENTATION_COUNT = 3;
