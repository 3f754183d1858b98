// The built-in topic templates: the name and type source of each
// participant's built-in topics and the topic description of the proxies of
// remote built-in endpoints.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config.h"
#include "config_qos.h"
#include "topic.h"

dds_Topic BUILTIN_PARTICIPANT_MESSAGE_TOPIC_BASE;
dds_Topic BUILTIN_PARTICIPANT_TOPIC_BASE;
dds_Topic BUILTIN_PUBLICATIONS_TOPIC_BASE;
dds_Topic BUILTIN_SUBSCRIPTIONS_TOPIC_BASE;
dds_Topic BUILTIN_PARTICIPANT_STATELESS_MESSAGE_TOPIC_BASE;
dds_Topic BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_TOPIC_BASE;
dds_Topic BUILTIN_PARTICIPANT_MESSAGE_SECURE_TOPIC_BASE;
dds_Topic BUILTIN_PARTICIPANT_SECURE_TOPIC_BASE;
dds_Topic BUILTIN_PUBLICATIONS_SECURE_TOPIC_BASE;
dds_Topic BUILTIN_SUBSCRIPTIONS_SECURE_TOPIC_BASE;

namespace {

struct TemplateRow {
  dds_Topic *record;
  const char *name;
  const char *type_name;
  const char *section;  // configuration section that may override it, or null
};

const TemplateRow kTemplates[] = {
    {&BUILTIN_PARTICIPANT_MESSAGE_TOPIC_BASE, "BuiltinParticipantMessage", "BuiltinParticipantMessageType",
     "/BUILTIN_PARTICIPANT_MESSAGE_TOPIC"},
    {&BUILTIN_PARTICIPANT_TOPIC_BASE, "BuiltinParticipant", "BuiltinParticipantType", "/BUILTIN_PARTICIPANT_TOPIC"},
    {&BUILTIN_PUBLICATIONS_TOPIC_BASE, "BuiltinPublications", "BuiltinPublicationsType", "/BUILTIN_PUBLICATIONS_TOPIC"},
    {&BUILTIN_SUBSCRIPTIONS_TOPIC_BASE, "BuiltinSubscriptions", "BuiltinSubscriptionsType",
     "/BUILTIN_SUBSCRIPTIONS_TOPIC"},
    {&BUILTIN_PARTICIPANT_STATELESS_MESSAGE_TOPIC_BASE, "BuiltinParticipantStatelessMessage",
     "BuiltinParticipantStatelessMessageType", nullptr},
    {&BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_TOPIC_BASE, "BuiltinParticipantVolatileMessageSecure",
     "BuiltinParticipantVolatileMessageSecureType", nullptr},
    // The secure twins of the plain topics carry the plain topics' types.
    {&BUILTIN_PARTICIPANT_MESSAGE_SECURE_TOPIC_BASE, "BuiltinParticipantMessageSecure", "BuiltinParticipantMessageType",
     nullptr},
    {&BUILTIN_PARTICIPANT_SECURE_TOPIC_BASE, "BuiltinParticipantSecure", "BuiltinParticipantType", nullptr},
    {&BUILTIN_PUBLICATIONS_SECURE_TOPIC_BASE, "BuiltinPublicationsSecure", "BuiltinPublicationsType", nullptr},
    {&BUILTIN_SUBSCRIPTIONS_SECURE_TOPIC_BASE, "BuiltinSubscriptionsSecure", "BuiltinSubscriptionsType", nullptr},
};

// What one template reads: its listener mask and its two names.
struct TemplateValues {
  uint32_t mask = 0;
  char type_name[TOPIC_NAME_SIZE] = {};
  char name[TOPIC_NAME_SIZE] = {};
};
static_assert(sizeof(TemplateValues::name) == CONFIG_TOPIC_NAME_SIZE);

TemplateValues values_of(const TemplateRow &row, const yconfig *tree) {
  TemplateValues v;
  std::snprintf(v.name, sizeof v.name, "%s", row.name);
  std::snprintf(v.type_name, sizeof v.type_name, "%s", row.type_name);
  if (tree != nullptr && row.section != nullptr) (void)config_topic(tree, row.section, &v.mask, v.type_name, v.name);
  return v;
}

bool holds(const dds_Topic &t, const TemplateValues &v) {
  return t.head.header.class_id == ENTITY_CLASS_TOPIC_DESCRIPTION && t.mask == v.mask &&
         std::memcmp(t.name, v.name, sizeof v.name) == 0 &&
         std::memcmp(t.type_name, v.type_name, sizeof v.type_name) == 0;
}

std::mutex template_mutex;

}  // namespace

void Topic_init_builtin_templates() {
  std::lock_guard<std::mutex> lock(template_mutex);
  const Config *config = std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
  const yconfig *tree = config != nullptr ? config->tree : nullptr;
  for (const TemplateRow &row : kTemplates) {
    const TemplateValues v = values_of(row, tree);
    dds_Topic &t = *row.record;
    // Written only when something changed (a new configuration after a
    // restart), so participants reading a template never race a rewrite.
    if (holds(t, v)) continue;
    t.head.header.class_id = ENTITY_CLASS_TOPIC_DESCRIPTION;
    t.head.header.sub_kind = TOPIC_KIND_TOPIC;
    // A template is never freed: its count only keeps holders balanced.
    EntityRef_init(&t.head.header.ref, &t, nullptr);
    Topic_install_operations(&t.head);
    t.head.name_with_suffix = nullptr;
    t.head.builtin = true;
    t.mask = v.mask;
    std::memcpy(t.name, v.name, sizeof v.name);
    std::memcpy(t.type_name, v.type_name, sizeof v.type_name);
  }
}
