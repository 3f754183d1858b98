// The built-in topic templates: the name and type source of each
// participant's built-in topics and the topic description of the proxies of
// remote built-in endpoints.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "builtin_topics.h"
#include "entity_live.h"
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

// In BuiltinTopicKind order.
dds_Topic *const kTemplates[BUILTIN_TOPIC_COUNT] = {
    &BUILTIN_PARTICIPANT_MESSAGE_TOPIC_BASE,
    &BUILTIN_PARTICIPANT_TOPIC_BASE,
    &BUILTIN_PUBLICATIONS_TOPIC_BASE,
    &BUILTIN_SUBSCRIPTIONS_TOPIC_BASE,
    &BUILTIN_PARTICIPANT_STATELESS_MESSAGE_TOPIC_BASE,
    &BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_TOPIC_BASE,
    &BUILTIN_PARTICIPANT_MESSAGE_SECURE_TOPIC_BASE,
    &BUILTIN_PARTICIPANT_SECURE_TOPIC_BASE,
    &BUILTIN_PUBLICATIONS_SECURE_TOPIC_BASE,
    &BUILTIN_SUBSCRIPTIONS_SECURE_TOPIC_BASE,
};
static_assert(sizeof(BuiltinTopicNames::name) == TOPIC_NAME_SIZE);

bool holds(const dds_Topic &t, const BuiltinTopicNames &v) {
  return t.head.header.class_id == ENTITY_CLASS_TOPIC_DESCRIPTION && t.mask == v.mask &&
         std::memcmp(t.name, v.name, sizeof v.name) == 0 &&
         std::memcmp(t.type_name, v.type_name, sizeof v.type_name) == 0;
}

std::mutex template_mutex;

}  // namespace

bool Topic_is_builtin_template(const void *description) {
  for (const dds_Topic *t : kTemplates) {
    if (description == t || description == &t->head) return true;
  }
  return false;
}

bool TopicDescription_live(const void *description, const char *who, const char *name) {
  return Topic_is_builtin_template(description) ||
         korvo::dcps::live(description, ENTITY_CLASS_TOPIC_DESCRIPTION, who, name);
}

void Topic_init_builtin_templates() {
  std::lock_guard<std::mutex> lock(template_mutex);
  (void)BuiltinTopic_refresh();
  for (uint32_t i = 0; i < BUILTIN_TOPIC_COUNT; ++i) {
    const BuiltinTopicNames &v = *BuiltinTopic_names(BuiltinTopicKind(i));
    dds_Topic &t = *kTemplates[i];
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
