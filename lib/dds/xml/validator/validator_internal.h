// The checks the validator's files share: text checks (an absent text writes
// "Null pointer: txt", an empty one "Value required: txt"; other failures as
// each says), element checks that write their own error lines, and the QoS
// element checks the entity walk calls.
#pragma once

#include <cstdint>
#include <cstring>

#include <korvodds/glog.h>

#include "rtps_time.h"
#include "validator.h"
#include "xml_tree.h"

#define VALIDATOR_LOG(level, ...) GLOG_WRITE(library_log(), (level), __VA_ARGS__)

inline bool text_is(const char *a, const char *b) {
  return a != nullptr && std::strcmp(a, b) == 0;
}

// ---- Text checks ----
bool Validator_validate_txt_identifier_name(const char *txt);
bool Validator_validate_txt_element_name(const char *txt);
bool Validator_validate_txt_element_name_reference(const char *txt);
bool Validator_validate_txt_positive_integer(const char *txt);
bool Validator_validate_txt_nonnegative_integer(const char *txt);
bool Validator_validate_txt_boolean(const char *txt);
bool Validator_validate_txt_all_type_kind(const char *txt);

// ---- Element checks ----
bool Validator_validate_value_boolean(const XmlElement *node);
bool Validator_validate_value_base64(const XmlElement *node);
bool Validator_validate_value_duration(const XmlElement *node);
bool Validator_validate_types(const XmlElement *node);

// ---- QoS elements ----
bool Validator_validate_qos_profile(const XmlElement *node);
bool Validator_validate_participant_qos(const XmlElement *node);
bool Validator_validate_topic_qos(const XmlElement *node);
bool Validator_validate_publisher_qos(const XmlElement *node);
bool Validator_validate_datawriter_qos(const XmlElement *node);
bool Validator_validate_datareader_qos(const XmlElement *node);

// The QoS element check for a tag of a QoS library or profile, or null for a
// tag that is no QoS element.
using ValidatorCheck = bool (*)(const XmlElement *);
ValidatorCheck Validator_qos_check_for(const char *tag);

// A number of a non-negative text (already checked), read with automatic base
// detection; false (after the out-of-range line) when above `max`.
bool Validator_number_at_most(const char *txt, uint64_t max, uint64_t *value);
