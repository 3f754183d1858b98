// The names of the built-in topics, as the configuration in force has them:
// what the participant's built-in topics and the records of remote built-in
// endpoints are named after.
//
// Threading: BuiltinTopic_refresh rewrites an entry only when the
// configuration changed it (a restart with another file), under its own
// mutex; readers read the table without a lock, since no participant exists
// while the configuration is replaced.
#pragma once

#include <cstdint>

enum BuiltinTopicKind : uint32_t {
  BUILTIN_TOPIC_PARTICIPANT_MESSAGE,
  BUILTIN_TOPIC_PARTICIPANT,
  BUILTIN_TOPIC_PUBLICATIONS,
  BUILTIN_TOPIC_SUBSCRIPTIONS,
  BUILTIN_TOPIC_PARTICIPANT_STATELESS_MESSAGE,
  BUILTIN_TOPIC_PARTICIPANT_VOLATILE_MESSAGE_SECURE,
  BUILTIN_TOPIC_PARTICIPANT_MESSAGE_SECURE,
  BUILTIN_TOPIC_PARTICIPANT_SECURE,
  BUILTIN_TOPIC_PUBLICATIONS_SECURE,
  BUILTIN_TOPIC_SUBSCRIPTIONS_SECURE,
  BUILTIN_TOPIC_COUNT
};

inline constexpr uint32_t BUILTIN_TOPIC_NAME_SIZE = 256;

struct BuiltinTopicNames {
  uint32_t mask;  // the listener mask the configuration gives the topic
  char type_name[BUILTIN_TOPIC_NAME_SIZE];
  char name[BUILTIN_TOPIC_NAME_SIZE];
};

// Read the names from the configuration in force (the standard names where
// it has none); true when an entry changed.
bool BuiltinTopic_refresh();
// The names of one built-in topic (refreshed at the first call).
const BuiltinTopicNames *BuiltinTopic_names(BuiltinTopicKind kind);
