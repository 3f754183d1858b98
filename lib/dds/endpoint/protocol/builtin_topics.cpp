// The names of the built-in topics: standard names, of which the four plain
// topics' may be overridden by sections of the configuration.
#include "builtin_topics.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config.h"
#include "config_qos.h"

namespace {

struct Row {
  const char *name;
  const char *type_name;
  const char *section;  // configuration section that may override it, or null
};

// In BuiltinTopicKind order. The secure twins of the plain topics carry the
// plain topics' types.
constexpr Row kRows[BUILTIN_TOPIC_COUNT] = {
    {"BuiltinParticipantMessage", "BuiltinParticipantMessageType", "/BUILTIN_PARTICIPANT_MESSAGE_TOPIC"},
    {"BuiltinParticipant", "BuiltinParticipantType", "/BUILTIN_PARTICIPANT_TOPIC"},
    {"BuiltinPublications", "BuiltinPublicationsType", "/BUILTIN_PUBLICATIONS_TOPIC"},
    {"BuiltinSubscriptions", "BuiltinSubscriptionsType", "/BUILTIN_SUBSCRIPTIONS_TOPIC"},
    {"BuiltinParticipantStatelessMessage", "BuiltinParticipantStatelessMessageType", nullptr},
    {"BuiltinParticipantVolatileMessageSecure", "BuiltinParticipantVolatileMessageSecureType", nullptr},
    {"BuiltinParticipantMessageSecure", "BuiltinParticipantMessageType", nullptr},
    {"BuiltinParticipantSecure", "BuiltinParticipantType", nullptr},
    {"BuiltinPublicationsSecure", "BuiltinPublicationsType", nullptr},
    {"BuiltinSubscriptionsSecure", "BuiltinSubscriptionsType", nullptr},
};
static_assert(BUILTIN_TOPIC_NAME_SIZE == CONFIG_TOPIC_NAME_SIZE);

BuiltinTopicNames table[BUILTIN_TOPIC_COUNT];
std::atomic<bool> filled{false};
std::mutex refresh_mutex;

BuiltinTopicNames values_of(const Row &row, const yconfig *tree) {
  BuiltinTopicNames v{};
  std::snprintf(v.name, sizeof v.name, "%s", row.name);
  std::snprintf(v.type_name, sizeof v.type_name, "%s", row.type_name);
  if (tree != nullptr && row.section != nullptr) (void)config_topic(tree, row.section, &v.mask, v.type_name, v.name);
  return v;
}

}  // namespace

bool BuiltinTopic_refresh() {
  std::lock_guard<std::mutex> lock(refresh_mutex);
  const Config *config = std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
  const yconfig *tree = config != nullptr ? config->tree : nullptr;
  bool changed = !filled.load();
  for (uint32_t i = 0; i < BUILTIN_TOPIC_COUNT; ++i) {
    const BuiltinTopicNames v = values_of(kRows[i], tree);
    // Written only when something changed, so that readers of an entry
    // never race a rewrite of the same text.
    if (filled.load() && std::memcmp(&table[i], &v, sizeof v) == 0) continue;
    table[i] = v;
    changed = true;
  }
  filled.store(true);
  return changed;
}

const BuiltinTopicNames *BuiltinTopic_names(BuiltinTopicKind kind) {
  if (!filled.load()) (void)BuiltinTopic_refresh();
  return &table[kind < BUILTIN_TOPIC_COUNT ? uint32_t(kind) : 0u];
}
