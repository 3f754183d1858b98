// Topics and content-filtered topics: the description operations of both
// kinds, their creation and end of life, the topic QoS checks, the
// inconsistent-topic status and the exported topic calls.
#include "dcps_text.h"
#include "entity_registry.h"
#include "topic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <korvodds/arch.h>

#include "dcps_log.h"
#include "participant.h"
#include "pthread_guard.h"
#include "qos.h"
#include "rtps_time.h"
#include "sql_filter.h"
#include "json_dump.h"
#include "entity_live.h"

namespace {

// ---- Participant access ---------------------------------------------------------

EntityRef *ref_of(dds_DomainParticipant *participant) {
  // The cast assumes that the EntityHeader sits at the very start of a participant. Anything
  // placed before it in the struct would make this address the wrong bytes as a reference count.
  return &reinterpret_cast<EntityHeader *>(participant)->ref;
}

// ---- Small helpers -----------------------------------------------------------------

void copy_name(char (&out)[TOPIC_NAME_SIZE], const char *name) {
  // The parameter is a reference to an array, so sizeof yields the full TOPIC_NAME_SIZE. With a
  // plain char pointer it would yield the size of the pointer and cut names after a few
  // characters.
  korvo::dcps::copy_text(out, sizeof out, name);
}

// This cast and the one in as_cft undo the &topic->head and &cft->head that the creation code
// hands out. They hold only while head stays the first member of both structs. They do not check
// the kind, so the function pointer installed in the description must already match it.
const dds_Topic *as_topic(const dds_TopicDescription *d) {
  return reinterpret_cast<const dds_Topic *>(d);
}
const dds_ContentFilteredTopic *as_cft(const dds_TopicDescription *d) {
  return reinterpret_cast<const dds_ContentFilteredTopic *>(d);
}

// A content-filtered topic can arrive through a dds_Topic pointer, since both kinds share one
// entity class. Calls that touch fields found only in a Topic, such as the condition, listener or
// status, ask this first. It takes a void pointer because the entity class callbacks have nothing
// more specific.
bool is_topic(const void *self) {
  return TopicDescription_is_topic(static_cast<const dds_TopicDescription *>(self));
}

// A participant's GUID prefix for the log lines that name it.
struct PrefixText {
  char text[40];
  // Twelve prefix bytes become three groups of eight hex digits with two spaces between them: 24 +
  // 2 + 1 for the terminator is 27 characters, which fits the 40 in text. The log calls build it
  // as a temporary, so the text is valid until the end of that call and must not be kept.
  explicit PrefixText(const dds_DomainParticipant *participant) {
    const uint8_t *p = participant->rtps.guid_prefix;
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x", p[0], p[1], p[2], p[3], p[4],
                  p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
  }
};

// ---- Description operations of a Topic ---------------------------------------------

const char *Topic_desc_name(const dds_TopicDescription *self) {
  return as_topic(self)->name;
}
const char *Topic_desc_name_edp(const dds_TopicDescription *self) {
  return as_topic(self)->name;
}
const char *Topic_desc_name_with_suffix(const dds_TopicDescription *self) {
  return as_topic(self)->name_with_suffix;
}
const char *Topic_desc_type_name(const dds_TopicDescription *self) {
  return as_topic(self)->type_name;
}
dds_DomainParticipant *Topic_desc_participant(const dds_TopicDescription *self) {
  return as_topic(self)->participant;
}
TypeRegistryEntry *Topic_desc_type(const dds_TopicDescription *self) {
  return as_topic(self)->type;
}
// The operation takes a const description but returns a writable record, because dds_Topic_set_qos
// stores the new policies through this pointer. The caller must hold the topic's status_lock while
// writing.
dds_TopicQos *Topic_desc_qos(const dds_TopicDescription *self) {
  return &const_cast<dds_Topic *>(as_topic(self))->qos;
}

// ---- Description operations of a ContentFilteredTopic -------------------------------

const char *ContentFilteredTopic_desc_name(const dds_TopicDescription *self) {
  return as_cft(self)->name;
}
// Here the two kinds differ: a filter answers with the name of its related topic, not its own. A
// filter "Hot" on the topic "Temp" gives "Hot" from name and "Temp" from name_edp.
const char *ContentFilteredTopic_desc_name_edp(const dds_TopicDescription *self) {
  return as_cft(self)->related_topic->name;
}
// A filter has no separate suffixed name, so this returns the same string as its name operation.
const char *ContentFilteredTopic_desc_name_with_suffix(const dds_TopicDescription *self) {
  return as_cft(self)->name;
}
const char *ContentFilteredTopic_desc_type_name(const dds_TopicDescription *self) {
  return as_cft(self)->related_topic->type_name;
}
// The filter reads its participant through the related topic, as it does its type and type name.
// The related topic pointer is used without a check, which holds because creation fails when the
// reference to that topic cannot be acquired.
dds_DomainParticipant *ContentFilteredTopic_desc_participant(const dds_TopicDescription *self) {
  return as_cft(self)->related_topic->participant;
}
TypeRegistryEntry *ContentFilteredTopic_desc_type(const dds_TopicDescription *self) {
  return as_cft(self)->related_topic->type;
}
// A filter has no QoS record of its own. Whoever writes through this pointer changes the related
// topic and thereby what its other filters report too, so the lock to take is the related topic's.
dds_TopicQos *ContentFilteredTopic_desc_qos(const dds_TopicDescription *self) {
  return &as_cft(self)->related_topic->qos;
}

}  // namespace

// Callers reach a description through these pointers without knowing its kind, so they must be in
// place before it is handed to the participant. The accepts pointer is left as it was, since a
// plain topic has no filter to apply; install_cft_operations is what sets it.
void Topic_install_operations(dds_TopicDescription *d) {
  d->name = Topic_desc_name;
  d->name_edp = Topic_desc_name_edp;
  d->name_with_suffix = Topic_desc_name_with_suffix;
  d->type_name = Topic_desc_type_name;
  d->participant = Topic_desc_participant;
  d->type = Topic_desc_type;
  d->qos = Topic_desc_qos;
}

namespace {

void install_cft_operations(dds_TopicDescription *d) {
  d->name = ContentFilteredTopic_desc_name;
  d->name_edp = ContentFilteredTopic_desc_name_edp;
  d->name_with_suffix = ContentFilteredTopic_desc_name_with_suffix;
  d->type_name = ContentFilteredTopic_desc_type_name;
  d->participant = ContentFilteredTopic_desc_participant;
  d->type = ContentFilteredTopic_desc_type;
  d->qos = ContentFilteredTopic_desc_qos;
  // The lambda captures nothing, so it converts to a plain function pointer like the other
  // operations. The type travels with the call because the related topic may have a dynamic type,
  // for which the filter has no fixed description to use.
  d->accepts = [](const dds_TopicDescription *self, void *sample, const cdr_meta *type) {
    return ContentFilteredTopic_evaluate(reinterpret_cast<const dds_ContentFilteredTopic *>(self), sample, type);
  };
}

// ---- The entity class of topic descriptions ------------------------------------------

dds_ReturnCode_t class_enable(void *) {
  // Topics have no disabled state here, so enabling succeeds without doing anything, in line with
  // dds_Topic_enable.
  return dds_RETCODE_OK;
}
// A content-filtered topic carries no status condition, so callers must be ready for null. The
// exported dds_Topic_get_statuscondition uses this function as well.
dds_StatusCondition *class_statuscondition(void *entity) {
  return is_topic(entity) ? static_cast<dds_Topic *>(entity)->condition : nullptr;
}
// Going through the exported call means that the deleted check and the mask of enabled statuses
// apply here too, so the result holds the enabled changes rather than the raw bits.
dds_StatusMask class_status_changes(void *entity) {
  return is_topic(entity) ? dds_Topic_get_status_changes(static_cast<dds_Topic *>(entity)) : 0;
}
// The functions are matched to the members of EntityClassOps by position, so their order here must
// follow the order in that struct. The table has static storage because its address is handed over
// at registration.
const EntityClassOps kTopicClass = {class_enable, class_statuscondition, class_status_changes};

// Topic_init calls this for each topic it sets up, possibly from several threads at once. The once
// flag makes the first call register the class and the others wait until that has finished.
void register_topic_class() {
  static std::once_flag once;
  std::call_once(once, [] { Entity_register_class(ENTITY_CLASS_TOPIC_DESCRIPTION, &kTopicClass); });
}

// The bits are read without status_lock, so each access has to be atomic;
// dds_Topic_get_inconsistent_topic_status clears its bit atomically for the same reason. The
// const_cast is needed because atomic_ref is built here on a non-const integer, though nothing is
// written.
uint32_t status_changes_of(const dds_Topic *topic) {
  return std::atomic_ref<uint32_t>(const_cast<dds_Topic *>(topic)->status_changes).load();
}

// ---- Status update functions for Entity_raise_status --------------------------------

void add_inconsistent(void *record, void *arg) {
  // Both counters rise by the same amount, but total_count keeps its value while
  // total_count_change starts again from zero after a read. Raises of 1 and 2 give 3 and 3; after
  // the application reads the status, a further raise of 1 gives 4 and 1.
  auto *status = static_cast<dds_InconsistentTopicStatus *>(record);
  const int32_t n = *static_cast<const int32_t *>(arg);
  status_count_add(&status->total_count, n);
  status_count_add(&status->total_count_change, n);
}
void reset_inconsistent(void *record) {
  static_cast<dds_InconsistentTopicStatus *>(record)->total_count_change = 0;
}

bool name_is_builtin_template(const char *name) {
  // The templates supply the names to compare with, so a renamed template needs no change here.
  // The name alone decides: type and participant play no part in the builtin flag that Topic_init
  // sets from this result.
  const dds_Topic *templates[] = {&BUILTIN_PARTICIPANT_MESSAGE_TOPIC_BASE,
                                  &BUILTIN_PARTICIPANT_TOPIC_BASE,
                                  &BUILTIN_PUBLICATIONS_TOPIC_BASE,
                                  &BUILTIN_SUBSCRIPTIONS_TOPIC_BASE,
                                  &BUILTIN_PARTICIPANT_SECURE_TOPIC_BASE,
                                  &BUILTIN_PARTICIPANT_MESSAGE_SECURE_TOPIC_BASE,
                                  &BUILTIN_PARTICIPANT_STATELESS_MESSAGE_TOPIC_BASE,
                                  &BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_TOPIC_BASE,
                                  &BUILTIN_PUBLICATIONS_SECURE_TOPIC_BASE,
                                  &BUILTIN_SUBSCRIPTIONS_SECURE_TOPIC_BASE};
  for (const dds_Topic *t : templates)
    if (std::strncmp(name, t->name, TOPIC_NAME_SIZE) == 0) return true;
  return false;
}

// The null-self rule of the exported calls.
bool null_self(const void *self) {
  // The result is true when the caller must stop, and the error has then already been logged. That
  // lets the exported calls use it directly as the condition for their failure value.
  if (self != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: self");
  return true;
}

// Parameters as an immutable snapshot; the deleter frees the sequence.
ContentFilterParameters snapshot_of(const dds_StringSeq *seq) {
  // A null sequence becomes an empty one instead of a null snapshot. A null result therefore means
  // that building the snapshot failed, and the callers report it as such.
  dds_StringSeq *clone = dds_StringSeq_create(seq != nullptr ? dds_StringSeq_length(seq) : 0);
  if (clone == nullptr) return nullptr;
  // The copy reports how many strings it took over. Fewer than the source holds means that it
  // stopped part way, and such a clone is dropped, because a filter with missing parameters would
  // be evaluated against the wrong set.
  if (seq != nullptr && dds_StringSeq_copy(clone, seq) != dds_StringSeq_length(seq)) {
    dds_StringSeq_delete(clone);
    return nullptr;
  }
  try {
    return ContentFilterParameters(
        clone, [](const dds_StringSeq *s) { dds_StringSeq_delete(const_cast<dds_StringSeq *>(s)); });
  } catch (...) {
    dds_StringSeq_delete(clone);
    return nullptr;
  }
}

// The description filters read samples of: the related topic's type (null
// for a dynamic type, whose fields only a sample tells).
const cdr_meta *filtered_type(const dds_Topic *related) {
  // A related topic without a registered type or without type support gives null as well, the same
  // answer as for a dynamic type.
  const dds_TypeSupport *support = related->type != nullptr ? related->type->support : nullptr;
  return support != nullptr && support->dynamic == 0 ? support->meta : nullptr;
}

// Whether the expression can work with these parameters; logged when not.
bool filter_usable(const dds_ContentFilteredTopic *cft, const dds_StringSeq *parameters) {
  char why[256];
  // Creation and dds_ContentFilteredTopic_set_expression_parameters both pass through this check
  // before they store a snapshot, so parameters that do not fit the expression never come into
  // force. The reason text is written into why and goes into the log line below.
  if (dds_sql_check(cft->filter_expression, cft->filter_tree, filtered_type(cft->related_topic), parameters, why,
                    sizeof why))
    return true;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic ContentFilteredTopic(name=%s) filter \"%s\" refused: %s", cft->name,
             cft->filter_expression, why);
  return false;
}

// A negative resource limit means none: it counts as the largest usable one.
int32_t effective_limit(int32_t value) {
  // Only negative values are replaced: -1 becomes 65536, while 0 stays 0 and 70000 stays 70000. An
  // explicit value can therefore exceed what an unlimited one counts as.
  return value < 0 ? 65536 : value;
}

}  // namespace

// ---- Topic lifecycle -----------------------------------------------------------------------

bool Topic_init(dds_Topic *topic, const char *name) {
  // Sets up what does not depend on a participant or type; Topic_create fills in those two
  // afterwards. On failure the mutex is already destroyed and no condition exists, so the caller
  // must end the object itself and not release the reference, which would run Topic_free over them
  // again.
  register_topic_class();
  topic->head.header.class_id = ENTITY_CLASS_TOPIC_DESCRIPTION;
  EntityRegistry_forget(topic);
  topic->head.header.sub_kind = TOPIC_KIND_TOPIC;
  // Topic_free is bound to the reference count and runs when the last holder lets go. It ends in
  // std::free, so a topic that is released this way must have come from malloc, as in
  // Topic_create.
  EntityRef_init(&topic->head.header.ref, topic, Topic_free);
  pthread_mutex_init(&topic->status_lock, nullptr);
  topic->condition = StatusCondition_create(topic);
  if (topic->condition == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Topic out of memory");
    pthread_mutex_destroy(&topic->status_lock);
    return false;
  }
  StatusCondition_install(topic->condition, Topic_StatusCondition_get_trigger_value, STATUS_INCONSISTENT_TOPIC,
                          STATUS_INCONSISTENT_TOPIC);
  topic->condition->set_enabled_statuses = Topic_StatusCondition_set_enabled_statuses;
  topic->inconsistent_topic_status = {0, 0};
  Topic_install_operations(&topic->head);
  topic->head.builtin = name_is_builtin_template(name);
  copy_name(topic->name, name);
  return true;
}

dds_Topic *Topic_create(dds_DomainParticipant *participant, const char *name, TypeRegistryEntry *type) {
  // Memory comes from malloc and the object is built in it by placement new, so each path that
  // ends the topic must run the destructor explicitly and then call std::free. A plain delete
  // would not match this allocation.
  void *memory = std::malloc(sizeof(dds_Topic));
  if (memory == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Topic out of memory: Cannot allocate Topic");
    return nullptr;
  }
  auto *topic = new (memory) dds_Topic{};
  if (!Topic_init(topic, name)) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Topic out of memory: Cannot initialize Topic");
    topic->~dds_Topic();
    std::free(memory);
    return nullptr;
  }
  topic->type = type;
  // The topic holds its own reference to the participant until Topic_free. That keeps
  // topic->participant usable in Topic_delete and for anyone who still holds the topic after it
  // was deleted.
  topic->participant = static_cast<dds_DomainParticipant *>(EntityRef_acquire(ref_of(participant)));
  copy_name(topic->type_name, type->type_name);
  topic->entity_id = DomainParticipant_alloc_entityId(participant, TOPIC_ENTITY_KIND);
  // The null test comes first so that a participant whose reference could not be acquired is not
  // asked to take the topic in. From here on initialisation is complete, so releasing the
  // reference is the way to clean up: Topic_free handles a null participant.
  if (topic->participant == nullptr || !DomainParticipant_add_topic(participant, &topic->head)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Topic Cannot add Topic(name=%s) to DomainParticipant(%s)", topic->name,
               PrefixText(participant).text);
    EntityRef_release(&topic->head.header.ref);
    return nullptr;
  }
  if (!EntityRegistry_add(topic, ENTITY_CLASS_TOPIC_DESCRIPTION)) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Topic out of memory: Cannot allocate Topic");
    // The participant already lists the topic at this point, so a bare release would leave a stale
    // entry behind. Topic_delete takes it off that list first and then gives up the reference.
    Topic_delete(topic);
    return nullptr;
  }
  DOMAIN_LOG(GLOG_LEVEL_INFO, "Topic Topic created: name[%s] type_name[%s]", topic->name, topic->type_name);
  return topic;
}

// Takes the topic out of view step by step and then drops the creator's reference. The memory goes
// only when the last holder, for instance a filter built on this topic, has released its own. The
// result tells whether the participant's removal succeeded; the reference is dropped either way.
bool Topic_delete(dds_Topic *topic) {
  if (topic == nullptr) return false;
  // A listener call running now still finds its topic live until it ends.
  Entity_close_listeners(&topic->head.header);
  (void)EntityRegistry_remove(topic);
  // This has to come before the release, which may free the topic and with it both the participant
  // pointer and the head passed here.
  const bool removed = DomainParticipant_remove_topic(topic->participant, &topic->head);
  EntityRef_release(&topic->head.header.ref);
  return removed;
}

// Runs on the last release, including that of a topic whose creation failed half way. The names
// are logged first, while the object is whole. The participant's reference goes near the end and
// may be null if it could not be acquired.
void Topic_free(void *object) {
  auto *topic = static_cast<dds_Topic *>(object);
  DOMAIN_LOG(GLOG_LEVEL_INFO, "Topic Topic deleted: name[%s] type_name[%s]", topic->name, topic->type_name);
  StatusCondition_delete(topic->condition);
  dds_TopicQos_finalize(&topic->qos);
  pthread_mutex_destroy(&topic->status_lock);
  if (topic->participant != nullptr) EntityRef_release(ref_of(topic->participant));
  topic->~dds_Topic();
  std::free(topic);
}

// ---- ContentFilteredTopic lifecycle ---------------------------------------------------------

dds_ContentFilteredTopic *ContentFilteredTopic_create(dds_DomainParticipant *participant, const char *name,
                                                      dds_Topic *related_topic, const char *filter_expression,
                                                      const dds_StringSeq *expression_parameters) {
  void *memory = std::malloc(sizeof(dds_ContentFilteredTopic));
  if (memory == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Topic out of memory: Cannot allocate ContentFilteredTopic");
    return nullptr;
  }
  // A filter must live in the same participant as its related topic, since it later takes its
  // participant from there. The test stands before the object is constructed, so freeing the raw
  // memory is all the cleanup it needs.
  if (related_topic->participant != participant) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL,
               "Topic Cannot create ContentFilteredTopic: participant and related_topic::participant are not equal");
    std::free(memory);
    return nullptr;
  }
  // The empty braces clear the members, which matters for the failure paths below:
  // ContentFilteredTopic_free tells by null pointers which parts were never obtained.
  auto *cft = new (memory) dds_ContentFilteredTopic{};
  cft->head.header.class_id = ENTITY_CLASS_TOPIC_DESCRIPTION;
  EntityRegistry_forget(cft);
  cft->head.header.sub_kind = TOPIC_KIND_CONTENT_FILTERED;
  EntityRef_init(&cft->head.header.ref, cft, ContentFilteredTopic_free);
  cft->head.builtin = false;
  install_cft_operations(&cft->head);
  copy_name(cft->name, name);
  // The filter shares ownership of the related topic for its whole life. An application may thus
  // delete the topic first, and the name, type and QoS read through this pointer remain valid
  // until the filter is freed.
  cft->related_topic = static_cast<dds_Topic *>(EntityRef_acquire(&related_topic->head.header.ref));

  // Common exit for failures once the reference count exists. It is used both before and after the
  // filter was added to the participant, so the removal may find nothing, and its result is
  // ignored. The release then runs ContentFilteredTopic_free, which copes with a partly built
  // filter.
  auto fail = [participant, cft] {
    DomainParticipant_remove_topic(participant, &cft->head);
    EntityRef_release(&cft->head.header.ref);
    return nullptr;
  };
  if (cft->related_topic == nullptr) return fail();
  cft->filter_expression = arch_strdup(filter_expression);
  if (cft->filter_expression == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Topic out of memory: Cannot create ContentFilteredTopic");
    return fail();
  }
  // The parse bounds the expression's length and nesting, since the same
  // parser reads expressions that peers announce.
  cft->filter_tree = dds_sql_parse(cft->filter_expression);
  // Both a failed parse and a result whose top node is not a whole expression tree are refused, so
  // later checks and evaluations can start from a proper root.
  if (cft->filter_tree == nullptr || cft->filter_tree->kind != PEG_NODE_TREE) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Topic Failed to ContentFilteredTopic expression root");
    return fail();
  }
  // An expression the reader could never match with is refused here, where
  // the application learns why, rather than filtering out every sample.
  if (!filter_usable(cft, expression_parameters)) return fail();
  ContentFilterParameters parameters = snapshot_of(expression_parameters);
  if (parameters == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Topic out of memory: Cannot create ContentFilteredTopic");
    return fail();
  }
  // The snapshot is stored before the filter is added to the participant. Once others can find the
  // filter there, its expression, tree and parameters are complete and it can be evaluated at
  // once.
  cft->parameters.store(std::move(parameters));
  if (!DomainParticipant_add_topic(participant, &cft->head)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Topic Cannot add ContentFilteredTopic(name=%s) to DomainParticipant(%s)", cft->name,
               PrefixText(participant).text);
    return fail();
  }
  // By now the participant lists the filter, and this is the case for which the fail helper
  // removes it from there before the release.
  if (!EntityRegistry_add(cft, ENTITY_CLASS_TOPIC_DESCRIPTION)) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Topic out of memory: Cannot create ContentFilteredTopic");
    return fail();
  }
  DOMAIN_LOG(GLOG_LEVEL_INFO,
             "Topic ContentFilteredTopic created: name[%s] related_topic_name[%s] filter_expression[%s]", cft->name,
             cft->related_topic->name, cft->filter_expression);
  return cft;
}

// The participant is reached through the related topic, which the filter's own reference keeps
// alive up to ContentFilteredTopic_free. For that reason the removal must precede the release. As
// with Topic_delete, the reference is given up even if the removal fails.
bool ContentFilteredTopic_delete(dds_ContentFilteredTopic *cft) {
  if (cft == nullptr) return false;
  (void)EntityRegistry_remove(cft);
  const bool removed = DomainParticipant_remove_topic(cft->related_topic->participant, &cft->head);
  EntityRef_release(&cft->head.header.ref);
  return removed;
}

// Runs on the last release and also for filters whose creation failed, hence the tests for a null
// related topic and expression. The related topic's name is only borrowed for the log line, so it
// must be used before that topic's reference is released. The destructor drops the filter's hold
// on its parameter snapshot.
void ContentFilteredTopic_free(void *object) {
  auto *cft = static_cast<dds_ContentFilteredTopic *>(object);
  const char *related = cft->related_topic != nullptr ? cft->related_topic->name : "";
  DOMAIN_LOG(GLOG_LEVEL_INFO,
             "Topic ContentFilteredTopic deleted: name[%s] related_topic_name[%s] filter_expression[%s]", cft->name,
             related, cft->filter_expression != nullptr ? cft->filter_expression : "");
  arch_free(cft->filter_expression);
  ast_recursive_delete(cft->filter_tree);
  if (cft->related_topic != nullptr) EntityRef_release(&cft->related_topic->head.header.ref);
  cft->~dds_ContentFilteredTopic();
  std::free(cft);
}

// Returns a share in the snapshot rather than a bare pointer, so the caller can go on reading it
// even if new parameters are set meanwhile.
ContentFilterParameters ContentFilteredTopic_parameters(const dds_ContentFilteredTopic *cft) {
  return cft->parameters.load();
}

bool ContentFilteredTopic_evaluate(const dds_ContentFilteredTopic *cft, void *sample, const cdr_meta *type) {
  // The context below carries a bare pointer to the parameters, so this local copy has to live
  // until the evaluation returns. One sample is thus judged with a single consistent set, even if
  // another thread replaces the parameters during the call.
  const ContentFilterParameters parameters = cft->parameters.load();
  const dds_sql_context context{cft->filter_expression, cft->filter_tree, sample, type, parameters.get()};
  return dds_sql_eval_FilterExpression(&context);
}

// ---- Topic QoS checks --------------------------------------------------------------------------

bool TopicQos_check_valid(const dds_TopicQos *qos) {
  // Looks at single values on their own; how the limits relate to one another is left to
  // TopicQos_check_consistent. The first problem found is logged and ends the check, so a record
  // with several bad values names just one of them.
  if (!dds_Duration_is_valid(&qos->reliability.max_blocking_time)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Invalid policy: reliability.max_blocking_time");
    return false;
  }
  if (qos->deadline.period.sec < 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Invalid policy: deadline_qos");
    return false;
  }
  if (qos->transport_priority.value < 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Invalid policy: transport_priority.value");
    return false;
  }
  // The later steps read this sequence, for example when TopicQos_check_mutable compares it with
  // the one in force, so a record without it is turned away here.
  if (qos->data_representation.value == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Invalid policy: data_representation.value");
    return false;
  }
  return true;
}

// Enforces depth <= max_samples_per_instance <= max_samples after negative values became 65536.
// With max_samples 100 and max_samples_per_instance -1 the comparison is 65536 > 100, so the
// record is refused; with both at -1 it passes.
bool TopicQos_check_consistent(const dds_TopicQos *qos) {
  const int32_t max_samples = effective_limit(qos->resource_limits.max_samples);
  const int32_t per_instance = effective_limit(qos->resource_limits.max_samples_per_instance);
  if (per_instance > max_samples) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR,
               "Topic Inconsistent policy: resource_limits.max_samples, resource_limits.max_samples_per_instance");
    return false;
  }
  // Depth matters only when the last samples are kept; under the other history kind it is ignored.
  // For example, depth 10 with 5 samples per instance is refused, since the history could never
  // fill up to its depth.
  if (qos->history.kind == dds_KEEP_LAST_HISTORY_QOS && effective_limit(qos->history.depth) > per_instance) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Inconsistent policy: history.depth, resource_limits.max_samples_per_instance");
    return false;
  }
  return true;
}

// The policies listed here and the ones that dds_Topic_set_qos copies together make up the record.
// A policy added to the record belongs in one of the two places; in neither, a change to it would
// be accepted and then silently dropped.
bool TopicQos_check_mutable(const dds_TopicQos *current, const dds_TopicQos *next) {
  struct Check {
    bool equal;
    const char *message;
  };
  const Check checks[] = {
      {QosPolicy_equal(current->reliability, next->reliability), "Topic Immutable policy: reliability"},
      {QosPolicy_equal(current->resource_limits, next->resource_limits), "Topic Immutable policy: resource_limits"},
      {QosPolicy_equal(current->history, next->history), "Topic Immutable policy: history"},
      {QosPolicy_equal(current->destination_order, next->destination_order),
       "Topic Immutable policy: destination_order"},
      {QosPolicy_equal(current->liveliness, next->liveliness), "Topic Immutable policy: liveliness"},
      {QosPolicy_equal(current->ownership, next->ownership), "Topic Immutable policy: ownership"},
      {QosPolicy_equal(current->durability, next->durability), "Topic Immutable policy: durability"},
      {QosPolicy_equal(current->durability_service, next->durability_service),
       "Topic Immutable policy: durability_service"},
      {DataRepresentationIds_equal(current->data_representation.value, next->data_representation.value),
       "Topic Immutable policy: data_representation"},
  };
  // All comparisons were already made when the array was built; this loop merely reports the first
  // difference in list order. If reliability and history both changed, the log names reliability.
  for (const Check &c : checks) {
    if (!c.equal) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "%s", c.message);
      return false;
    }
  }
  return true;
}

// ---- Listener and status ---------------------------------------------------------------------

void Topic_update_available_listener(dds_Topic *topic) {
  const dds_DomainParticipant *p = topic->participant;
  // The choice between the topic's listener and the participant's is made here once and kept in an
  // atomic, so raising a status just loads the result. This must therefore run again after a
  // change to any of the inputs. Without a participant, a null listener and an empty mask stand in
  // for its part.
  topic->on_inconsistent_topic.store(TopicListener_resolve(
      &topic->listener, topic->mask, p != nullptr ? &p->listener : nullptr, p != nullptr ? p->listener_mask : 0));
}

void Topic_raise_inconsistent_topic(dds_Topic *topic, int32_t count) {
  // The site tells Entity_raise_status where this topic keeps its lock, change bits, condition and
  // callback engine; the change below tells it which record to update and how. The engine is null
  // when the topic has no participant.
  const EntityStatusSite site{&topic->head.header, &topic->status_lock, &topic->status_changes, topic->condition,
                              topic->participant != nullptr ? topic->participant->callback_engine : nullptr};
  // The argument is the address of this call's own parameter, so it is valid only until
  // Entity_raise_status returns. The listener is loaded once here, which means that one raise
  // works with one listener even if another is being set.
  const StatusChange change{STATUS_INCONSISTENT_TOPIC,
                            &topic->inconsistent_topic_status,
                            sizeof topic->inconsistent_topic_status,
                            add_inconsistent,
                            &count,
                            reset_inconsistent,
                            topic->on_inconsistent_topic.load()};
  (void)Entity_raise_status(&site, &change);
}

// Replaces the condition's set of enabled statuses. Bits other than the inconsistent-topic status
// are logged and dropped rather than refused, so a mask with extra bits still succeeds, and a mask
// made only of such bits leaves nothing enabled.
dds_ReturnCode_t Topic_StatusCondition_set_enabled_statuses(dds_StatusCondition *cond, dds_StatusMask mask) {
  if (cond == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: cond");
    return dds_RETCODE_ERROR;
  }
  if ((mask & ~STATUS_INCONSISTENT_TOPIC) != 0)
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "Topic The mask contained some statuses that are not allowed: %x", mask);
  std::atomic_ref<uint32_t>(cond->enabled_statuses).store(mask & STATUS_INCONSISTENT_TOPIC);
  return dds_RETCODE_OK;
}

bool Topic_StatusCondition_get_trigger_value(void *condition) {
  if (condition == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: cond");
    return true;
  }
  auto *cond = static_cast<dds_StatusCondition *>(condition);
  const auto *topic = static_cast<const dds_Topic *>(cond->entity);
  // The value is worked out afresh from the change bits and the enabled statuses at each call. The
  // store that follows keeps the copy in the condition's head in step with what is returned.
  const bool triggers = StatusCondition_triggers(cond, status_changes_of(topic));
  std::atomic_ref<uint8_t>(cond->head.trigger_value).store(triggers ? 1 : 0);
  return triggers;
}

// ---- Dumps ---------------------------------------------------------------------------------------

korvo::json::Value TopicQos_dump(const dds_TopicQos *qos) {
  using korvo::json::set_path;
  korvo::json::Value dump = korvo::json::Value::object();
  // Forces the size into the range 0 to DDS_QOS_DATA_MAX: -3 becomes 0 and a size above the
  // maximum becomes the maximum. The hex buffer below has two characters per byte plus the
  // terminator, so a bad size in the record cannot overrun it.
  const int32_t size = qos->topic_data.size < 0                  ? 0
                       : qos->topic_data.size > DDS_QOS_DATA_MAX ? DDS_QOS_DATA_MAX
                                                                 : qos->topic_data.size;
  char hex[2 * DDS_QOS_DATA_MAX + 1];
  set_path(dump, "topic_data", arch_hexstring(qos->topic_data.value, static_cast<size_t>(size), hex));
  set_path(dump, "durability.kind", qos->durability.kind);
  const dds_DurabilityServiceQosPolicy &ds = qos->durability_service;
  set_path(dump, "durability_service.service_cleanup_delay.sec", ds.service_cleanup_delay.sec);
  set_path(dump, "durability_service.service_cleanup_delay.nanosec", ds.service_cleanup_delay.nanosec);
  set_path(dump, "durability_service.history_kind", ds.history_kind);
  set_path(dump, "durability_service.history_depth", ds.history_depth);
  set_path(dump, "durability_service.max_samples", ds.max_samples);
  set_path(dump, "durability_service.max_instances", ds.max_instances);
  set_path(dump, "durability_service.max_samples_per_instance", ds.max_samples_per_instance);
  set_path(dump, "deadline.period.sec", qos->deadline.period.sec);
  set_path(dump, "deadline.period.nanosec", qos->deadline.period.nanosec);
  set_path(dump, "latency_budget.duration.sec", qos->latency_budget.duration.sec);
  set_path(dump, "latency_budget.duration.nanosec", qos->latency_budget.duration.nanosec);
  set_path(dump, "liveliness.kind", qos->liveliness.kind);
  set_path(dump, "liveliness.lease_duration.sec", qos->liveliness.lease_duration.sec);
  set_path(dump, "liveliness.lease_duration.nanosec", qos->liveliness.lease_duration.nanosec);
  set_path(dump, "reliability.kind", qos->reliability.kind);
  set_path(dump, "reliability.max_blocking_time.sec", qos->reliability.max_blocking_time.sec);
  set_path(dump, "reliability.max_blocking_time.nanosec", qos->reliability.max_blocking_time.nanosec);
  set_path(dump, "destination_order.kind", qos->destination_order.kind);
  set_path(dump, "history.kind", qos->history.kind);
  set_path(dump, "history.depth", qos->history.depth);
  set_path(dump, "resource_limits.max_samples", qos->resource_limits.max_samples);
  set_path(dump, "resource_limits.max_instances", qos->resource_limits.max_instances);
  set_path(dump, "resource_limits.max_samples_per_instance", qos->resource_limits.max_samples_per_instance);
  set_path(dump, "transport_priority.value", qos->transport_priority.value);
  set_path(dump, "lifespan.duration.sec", qos->lifespan.duration.sec);
  set_path(dump, "lifespan.duration.nanosec", qos->lifespan.duration.nanosec);
  set_path(dump, "ownership.kind", qos->ownership.kind);
  korvo::json::Value ids = korvo::json::Value::array();
  const dds_DataRepresentationIdSeq *seq = qos->data_representation.value;
  const uint32_t n = dds_DataRepresentationIdSeq_length(seq);
  // The identifiers are written in sequence order, since the order of a representation list
  // carries preference. The cast keeps them signed 16-bit numbers in the output.
  for (uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<int16_t>(dds_DataRepresentationIdSeq_get(seq, i)));
  set_path(dump, "data_representation.value", std::move(ids));
  return dump;
}

korvo::json::Value Topic_dump(const dds_Topic *topic) {
  korvo::json::Value dump = korvo::json::Value::object();
  dump["TYPE"] = "Topic";
  dump["name"] = topic->name;
  dump["type_name"] = topic->type_name;
  dump["qos"] = TopicQos_dump(&topic->qos);
  return dump;
}

// ---- Exported calls ------------------------------------------------------------------------------

extern "C" {

// The deleted check must come before any read of self, because a deleted description may already
// have been freed. Then null is ruled out, and the call goes through the installed pointer, so
// topics and filters both answer in their own way. The calls below follow the same order.
const char *dds_TopicDescription_get_name(dds_TopicDescription *self) {
  if (korvo::dcps::deleted(self, "TopicDescription")) return nullptr;
  return null_self(self) ? nullptr : self->name(self);
}
const char *dds_TopicDescription_get_type_name(dds_TopicDescription *self) {
  if (korvo::dcps::deleted(self, "TopicDescription")) return nullptr;
  return null_self(self) ? nullptr : self->type_name(self);
}
dds_DomainParticipant *dds_TopicDescription_get_participant(dds_TopicDescription *self) {
  if (korvo::dcps::deleted(self, "TopicDescription")) return nullptr;
  return null_self(self) ? nullptr : self->participant(self);
}

// Only the label of the deleted check is specific to topics; the rest is left to the description
// call. If self is really a filter, the result is therefore the filter's own name.
const char *dds_Topic_get_name(dds_Topic *self) {
  if (korvo::dcps::deleted(self, "Topic")) return nullptr;
  return dds_TopicDescription_get_name(reinterpret_cast<dds_TopicDescription *>(self));
}
const char *dds_Topic_get_type_name(dds_Topic *self) {
  if (korvo::dcps::deleted(self, "Topic")) return nullptr;
  return dds_TopicDescription_get_type_name(reinterpret_cast<dds_TopicDescription *>(self));
}
dds_DomainParticipant *dds_Topic_get_participant(dds_Topic *self) {
  if (korvo::dcps::deleted(self, "Topic")) return nullptr;
  return dds_TopicDescription_get_participant(reinterpret_cast<dds_TopicDescription *>(self));
}

// The checks run from the record on its own to its relation with the one in force, and the result
// code tells them apart: a general error for bad values, then inconsistent policy, then immutable
// policy. Nothing is written until all have passed, so a refused call leaves the QoS as it was.
dds_ReturnCode_t dds_Topic_set_qos(dds_Topic *self, const dds_TopicQos *qos) {
  if (korvo::dcps::deleted(self, "Topic")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: a_self");
    return dds_RETCODE_ERROR;
  }
  if (qos == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: qos");
    return dds_RETCODE_ERROR;
  }
  if (!TopicQos_check_valid(qos)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Cannot set QoS: invalid QoS");
    return dds_RETCODE_ERROR;
  }
  if (!TopicQos_check_consistent(qos)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Cannot set QoS: inconsistent QoS");
    return dds_RETCODE_INCONSISTENT_POLICY;
  }
  // The record in force: a filtered topic's is its related topic's.
  dds_TopicDescription *d = reinterpret_cast<dds_TopicDescription *>(self);
  // The lock must be that of the topic that owns the record. Taking the related topic's lock for a
  // filter makes calls through the topic and through its various filters exclude one another.
  dds_Topic *owner =
      TopicDescription_is_topic(d) ? self : reinterpret_cast<dds_ContentFilteredTopic *>(self)->related_topic;
  dds_TopicQos *current = d->qos(d);
  // This comparison runs before the lock is taken. It reads the policies that the assignments
  // below leave alone, so it does not meet a half-written value from another call of this
  // function.
  if (!TopicQos_check_mutable(current, qos)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Cannot set QoS: immutable QoS");
    return dds_RETCODE_IMMUTABLE_POLICY;
  }
  // Only the mutable policies can differ, so only they are written; the data
  // representation sequence, which readers of the record may be walking,
  // stays the same object.
  korvo::MutexGuard guard(&owner->status_lock);
  current->topic_data = qos->topic_data;
  current->deadline = qos->deadline;
  current->latency_budget = qos->latency_budget;
  current->transport_priority = qos->transport_priority;
  current->lifespan = qos->lifespan;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_Topic_get_qos(dds_Topic *self, dds_TopicQos *qos) {
  if (korvo::dcps::deleted(self, "Topic")) return dds_RETCODE_ALREADY_DELETED;
  if (null_self(self)) return dds_RETCODE_ERROR;
  if (qos == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: qos");
    return dds_RETCODE_ERROR;
  }
  dds_TopicDescription *d = reinterpret_cast<dds_TopicDescription *>(self);
  dds_Topic *owner =
      TopicDescription_is_topic(d) ? self : reinterpret_cast<dds_ContentFilteredTopic *>(self)->related_topic;
  // The same lock as in dds_Topic_set_qos, so the copy cannot mix policies from before and after a
  // change. Whatever code a failed copy gives, the caller sees the general error.
  korvo::MutexGuard guard(&owner->status_lock);
  return dds_TopicQos_copy(qos, d->qos(d)) == dds_RETCODE_OK ? dds_RETCODE_OK : dds_RETCODE_ERROR;
}

// Building the JSON text can throw, and an exception must not pass through a C interface, so the
// work runs inside korvo::guard with null as the failure value. The result is a separate heap copy
// that belongs to the caller, as the C++ string is gone on return.
char *dds_TopicQos_dump_as_string(const dds_TopicQos *qos) {
  if (qos == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: qos");
    return nullptr;
  }
  return korvo::guard<char *>(nullptr, [qos]() -> char * {
    char *text = arch_strdup(korvo::json::to_pretty(TopicQos_dump(qos)).c_str());
    if (text == nullptr) DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Cannot create json object");
    return text;
  });
}

dds_ReturnCode_t dds_Topic_set_listener(dds_Topic *self, const dds_TopicListener *listener, dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "Topic")) return dds_RETCODE_ALREADY_DELETED;
  if (null_self(self)) return dds_RETCODE_ERROR;
  if (!is_topic(self)) return dds_RETCODE_BAD_PARAMETER;
  // A null listener is stored as an empty one, which removes the topic's own callbacks. The
  // listener and the mask must both be written before Topic_update_available_listener runs, since
  // that function reads them to choose the callback.
  self->listener = listener != nullptr ? *listener : dds_TopicListener{};
  if ((mask & ~STATUS_INCONSISTENT_TOPIC) != 0)
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "Topic The mask contained some statuses that are not allowed: %x", mask);
  self->mask = mask & STATUS_INCONSISTENT_TOPIC;
  Topic_update_available_listener(self);
  return dds_RETCODE_OK;
}

const dds_TopicListener *dds_Topic_get_listener(dds_Topic *self) {
  if (korvo::dcps::deleted(self, "Topic")) return nullptr;
  if (null_self(self)) return nullptr;
  // The pointer leads into the topic itself, not to a copy. It lasts no longer than the topic and
  // shows whatever a later dds_Topic_set_listener stores there.
  return is_topic(self) ? &self->listener : nullptr;
}

void *dds_Topic_get_listener_context(dds_Topic *self) {
  if (korvo::dcps::deleted(self, "Topic")) return nullptr;
  return self != nullptr && is_topic(self) ? self->listener_context : nullptr;
}

// Returns the context that was set before. Null is ambiguous: it can mean that there was none, or
// that self was null, deleted or a filter and nothing was changed.
void *dds_Topic_set_listener_context(dds_Topic *self, void *context) {
  if (korvo::dcps::deleted(self, "Topic")) return nullptr;
  if (self == nullptr || !is_topic(self)) return nullptr;
  void *old = self->listener_context;
  self->listener_context = context;
  return old;
}

dds_ReturnCode_t dds_Topic_enable(dds_Topic *self) {
  if (korvo::dcps::deleted(self, "Topic")) return dds_RETCODE_ALREADY_DELETED;
  return null_self(self) ? dds_RETCODE_ERROR : dds_RETCODE_OK;
}

dds_StatusCondition *dds_Topic_get_statuscondition(dds_Topic *self) {
  if (korvo::dcps::deleted(self, "Topic")) return nullptr;
  if (null_self(self)) return nullptr;
  return class_statuscondition(self);
}

dds_StatusMask dds_Topic_get_status_changes(dds_Topic *self) {
  if (korvo::dcps::deleted(self, "Topic")) return 0;
  if (null_self(self)) return 0;
  if (!is_topic(self)) return 0;
  // A change that is raised but not enabled in the condition stays hidden here, although its bit
  // remains set. Enabling the status later makes it appear without a new event.
  return status_changes_of(self) & dds_StatusCondition_get_enabled_statuses(self->condition);
}

dds_InstanceHandle_t dds_Topic_get_instance_handle(dds_Topic *self) {
  if (korvo::dcps::deleted(self, "Topic")) return dds_HANDLE_NIL;
  if (null_self(self)) return 0;
  // The handle is the object's address, so it stays the same for the life of the topic and differs
  // between topics that exist at the same time. After a topic is freed, a new one may be given the
  // same value.
  return static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(self));
}

dds_ReturnCode_t dds_Topic_get_inconsistent_topic_status(dds_Topic *self, dds_InconsistentTopicStatus *a_status) {
  if (korvo::dcps::deleted(self, "Topic")) return dds_RETCODE_ALREADY_DELETED;
  if (null_self(self)) return dds_RETCODE_ERROR;
  if (a_status == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: a_status");
    return dds_RETCODE_ERROR;
  }
  if (!is_topic(self)) return dds_RETCODE_BAD_PARAMETER;
  // Copying the record, zeroing the change count and clearing the bit form one step under the lock
  // that is also handed to Entity_raise_status. With a total of 5 and a change of 2 the caller
  // gets 5 and 2, and a second read gives 5 and 0.
  korvo::MutexGuard guard(&self->status_lock);
  *a_status = self->inconsistent_topic_status;
  self->inconsistent_topic_status.total_count_change = 0;
  // The lock alone would not do here, because the change bits are also read without it. Only the
  // inconsistent-topic bit is cleared; the rest keep their state.
  std::atomic_ref<uint32_t>(self->status_changes).fetch_and(~STATUS_INCONSISTENT_TOPIC);
  return dds_RETCODE_OK;
}

// ---- ContentFilteredTopic calls ----

const char *dds_ContentFilteredTopic_get_name(dds_ContentFilteredTopic *self) {
  // These calls know the kind from the parameter's type, so they read the filter's fields directly
  // instead of going through the description operations.
  if (korvo::dcps::deleted(self, "ContentFilteredTopic")) return nullptr;
  return null_self(self) ? nullptr : self->name;
}
const char *dds_ContentFilteredTopic_get_type_name(dds_ContentFilteredTopic *self) {
  if (korvo::dcps::deleted(self, "ContentFilteredTopic")) return nullptr;
  return null_self(self) ? nullptr : self->related_topic->type_name;
}
dds_DomainParticipant *dds_ContentFilteredTopic_get_participant(dds_ContentFilteredTopic *self) {
  if (korvo::dcps::deleted(self, "ContentFilteredTopic")) return nullptr;
  return null_self(self) ? nullptr : self->related_topic->participant;
}
// The related topic is lent, not given: no reference is acquired for the caller, who can rely on
// it only as long as something else, such as the filter, keeps it alive.
dds_Topic *dds_ContentFilteredTopic_get_related_topic(dds_ContentFilteredTopic *self) {
  if (korvo::dcps::deleted(self, "ContentFilteredTopic")) return nullptr;
  return null_self(self) ? nullptr : self->related_topic;
}
const char *dds_ContentFilteredTopic_get_filter_expression(dds_ContentFilteredTopic *self) {
  if (korvo::dcps::deleted(self, "ContentFilteredTopic")) return nullptr;
  return null_self(self) ? nullptr : self->filter_expression;
}

dds_ReturnCode_t dds_ContentFilteredTopic_get_expression_parameters(dds_ContentFilteredTopic *self,
                                                                    dds_StringSeq *seq) {
  if (korvo::dcps::deleted(self, "ContentFilteredTopic")) return dds_RETCODE_ALREADY_DELETED;
  if (null_self(self)) return dds_RETCODE_ERROR;
  if (seq == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: expression_parameters");
    return dds_RETCODE_ERROR;
  }
  return korvo::guard(dds_RETCODE_ERROR, [self, seq] {
    // Holding the snapshot for the whole copy keeps its strings alive even if another thread sets
    // new parameters at the same moment.
    const ContentFilterParameters parameters = self->parameters.load();
    (void)dds_StringSeq_copy(seq, parameters.get());
    // Success is judged by length rather than by the copy's own result. If the filter has three
    // parameters and the caller's sequence ended up with two, the call reports an error, and the
    // sequence keeps what was copied.
    return dds_StringSeq_length(seq) == dds_StringSeq_length(parameters.get()) ? dds_RETCODE_OK : dds_RETCODE_ERROR;
  });
}

dds_ReturnCode_t dds_ContentFilteredTopic_set_expression_parameters(dds_ContentFilteredTopic *self,
                                                                    const dds_StringSeq *seq) {
  if (korvo::dcps::deleted(self, "ContentFilteredTopic")) return dds_RETCODE_ALREADY_DELETED;
  if (null_self(self)) return dds_RETCODE_ERROR;
  if (seq == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: expression_parameters");
    return dds_RETCODE_ERROR;
  }
  return korvo::guard(dds_RETCODE_ERROR, [self, seq] {
    // The expression and its tree stay as they were at creation, so only the new parameters need
    // checking against them. If this check or the snapshot fails, the call returns before the
    // store and the previous parameters stay in force.
    if (!filter_usable(self, seq)) return dds_RETCODE_BAD_PARAMETER;
    ContentFilterParameters parameters = snapshot_of(seq);
    if (parameters == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_FATAL, "Topic out of memory: Cannot set expression_parameters");
      return dds_RETCODE_ERROR;
    }
    // Evaluations that loaded the old snapshot keep it alive until they end.
    self->parameters.store(std::move(parameters));
    return dds_RETCODE_OK;
  });
}

// ---- MultiTopic: not supported ----

const char *dds_MultiTopic_get_type_name(dds_MultiTopic *self) {
  (void)null_self(self);
  return nullptr;
}
// A null self is logged like elsewhere, but the result is null whatever is passed, so callers
// cannot tell the two cases apart by it.
const char *dds_MultiTopic_get_name(dds_MultiTopic *self) {
  (void)null_self(self);
  return nullptr;
}
dds_DomainParticipant *dds_MultiTopic_get_participant(dds_MultiTopic *self) {
  (void)null_self(self);
  return nullptr;
}
const char *dds_MultiTopic_get_subscription_expression(dds_MultiTopic *self) {
  (void)null_self(self);
  return nullptr;
}
dds_ReturnCode_t dds_MultiTopic_get_expression_parameters(dds_MultiTopic *self, dds_StringSeq *seq) {
  // The sequence is looked at only when self is not null, so one call logs at most one null
  // pointer. The sequence is left untouched, and the error is returned in every case.
  if (!null_self(self) && seq == nullptr) DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: expression_parameters");
  return dds_RETCODE_ERROR;
}
// Mirrors the getter above: arguments are checked just for the log, no parameters are stored, and
// the result is an error even for a well-formed call.
dds_ReturnCode_t dds_MultiTopic_set_expression_parameters(dds_MultiTopic *self, const dds_StringSeq *seq) {
  if (!null_self(self) && seq == nullptr) DOMAIN_LOG(GLOG_LEVEL_ERROR, "Topic Null pointer: expression_parameters");
  return dds_RETCODE_ERROR;
}

}  // extern "C"
