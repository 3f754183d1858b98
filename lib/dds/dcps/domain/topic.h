// Topic descriptions: the common head of topics and content-filtered topics
// with its operations stored in the object, the Topic and ContentFilteredTopic
// records, their creation and deletion, the topic QoS checks, the ten
// built-in topic templates, and the participant's topic table.
//
// Ownership and threading:
// - A description lives while its EntityRef has counts: the creator's, one per
//   participant table entry, one per writer, reader or content-filtered topic
//   using it. The last release runs Topic_free / ContentFilteredTopic_free.
// - Names, type, participant and QoS are read without a lock; they change only
//   through dds_Topic_set_qos (mutable policies) and the participant's table
//   (index and suffixed name, set once while the topic is added).
// - `status_lock` guards the inconsistent-topic status and `status_changes`
//   (the latter is also read atomically by the status condition).
// - A content-filtered topic's parameters are an immutable snapshot replaced
//   as a whole; an evaluation holds its own count on the snapshot it started
//   with (ContentFilteredTopic_parameters), so a replacement never frees
//   parameters in use.
// - The participant's topic table is guarded by its recursive topic mutex;
//   the table functions below take it themselves.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <korvodds/dcps.h>
#include <korvodds/dds_qos.h>
#include "entity.h"
#include "json_fwd.h"
#include "listener.h"
#include "ref.h"
#include "topic_description.h"
#include "type_registry.h"

struct ast;
struct cdr_meta;

inline constexpr size_t TOPIC_NAME_SIZE = 256;  // texts of at most 255 characters
// A topic name, a colon and up to four hexadecimal index digits: a name of
// the longest length keeps its whole suffix, so its topics stay distinct.
inline constexpr size_t TOPIC_SUFFIXED_NAME_SIZE = TOPIC_NAME_SIZE + 8;
// The entity kind byte of topic entity ids.
inline constexpr uint8_t TOPIC_ENTITY_KIND = 0x40;
// The highest index a topic name may take in a participant.
inline constexpr uint32_t TOPIC_INDEX_MAX = 0xFFFF;

// ---- Topics ------------------------------------------------------------------------

struct dds_Topic {
  dds_TopicDescription head;
  dds_TopicListener listener;
  std::atomic<Entity_status_callback> on_inconsistent_topic;  // resolved; null: none
  void *listener_context;
  dds_StatusMask mask;  // only STATUS_INCONSISTENT_TOPIC is kept
  dds_TopicQos qos;     // own copy; owns its data representation sequence
  char type_name[TOPIC_NAME_SIZE];
  char name[TOPIC_NAME_SIZE];
  uint32_t index;                                         // per-name index, set by the participant's table
  char name_with_suffix[TOPIC_SUFFIXED_NAME_SIZE];        // "%s:%x" of name and index
  dds_DomainParticipant *participant;                     // referenced (null in templates)
  uint32_t entity_id;                                     // kind TOPIC_ENTITY_KIND
  TypeRegistryEntry *type;                                // the participant's registration (null in templates)
  dds_InconsistentTopicStatus inconsistent_topic_status;  // guarded by status_lock
  dds_StatusCondition *condition;
  uint32_t status_changes;  // STATUS_INCONSISTENT_TOPIC; written under status_lock, read atomically
  pthread_mutex_t status_lock;
};

// ---- Content-filtered topics -----------------------------------------------------

// The filter parameters in force: an immutable sequence shared by whoever
// evaluates with it.
using ContentFilterParameters = std::shared_ptr<const dds_StringSeq>;

// The slot holding the parameters in force. A reader copies the pointer (one
// count more, no allocation) under the lock and uses its copy unlocked; a
// replacement swaps under the lock, and the old sequence goes with its last
// holder.
class ContentFilterParameterSlot {
 public:
  ContentFilterParameters load() const {
    std::lock_guard<std::mutex> guard(lock_);
    return current_;
  }
  void store(ContentFilterParameters next) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      current_.swap(next);
    }
    // `next` now holds the old set, released here outside the lock.
  }

 private:
  mutable std::mutex lock_;
  ContentFilterParameters current_;
};

struct dds_ContentFilteredTopic {
  dds_TopicDescription head;
  char name[TOPIC_NAME_SIZE];
  dds_Topic *related_topic;               // referenced for the whole life
  char *filter_expression;                // owned copy
  struct ast *filter_tree;                // owned parse tree of filter_expression
  ContentFilterParameterSlot parameters;  // %0 is the first
};

// ---- Topic and content-filtered topic lifecycle ----------------------------------

// Fill a zeroed record as a Topic named `name`: header, status lock, status
// condition, status, operations, built-in flag, name. False when the status
// condition cannot be made (logged); the record stays the caller's.
bool Topic_init(dds_Topic *topic, const char *name);
// Install the seven Topic operations in a description.
void Topic_install_operations(dds_TopicDescription *description);
// A new Topic of `participant` registered in its topic table (index and
// suffixed name set), with QoS and listener not yet set; null on failure
// (logged).
dds_Topic *Topic_create(dds_DomainParticipant *participant, const char *name, TypeRegistryEntry *type);
// Remove from the participant's table and release the creation reference.
// The participant's removal result.
bool Topic_delete(dds_Topic *topic);
// EntityRef destructor of a Topic.
void Topic_free(void *topic);

dds_ContentFilteredTopic *ContentFilteredTopic_create(dds_DomainParticipant *participant, const char *name,
                                                      dds_Topic *related_topic, const char *filter_expression,
                                                      const dds_StringSeq *expression_parameters);
// Remove from the participant's table and release the creation reference.
// False for null or when it was not in the table.
bool ContentFilteredTopic_delete(dds_ContentFilteredTopic *cft);
// EntityRef destructor of a ContentFilteredTopic.
void ContentFilteredTopic_free(void *cft);

// The parameters in force, held by the caller for as long as it uses them.
ContentFilterParameters ContentFilteredTopic_parameters(const dds_ContentFilteredTopic *cft);
// True when `sample` (in the in-memory layout `type` describes) passes the
// filter with the parameters in force. Allocates nothing.
bool ContentFilteredTopic_evaluate(const dds_ContentFilteredTopic *cft, void *sample, const cdr_meta *type);

// ---- Topic QoS checks ----------------------------------------------------------------

bool TopicQos_check_valid(const dds_TopicQos *qos);
bool TopicQos_check_consistent(const dds_TopicQos *qos);
// Only topic_data, deadline, latency_budget, transport_priority and lifespan
// may differ.
bool TopicQos_check_mutable(const dds_TopicQos *current, const dds_TopicQos *next);

// ---- Listener, status, dumps ------------------------------------------------------------

// Re-resolve the inconsistent-topic callback: the topic's own, else its
// participant's.
void Topic_update_available_listener(dds_Topic *topic);
// Raise INCONSISTENT_TOPIC by `count`; a listener call reads the status.
void Topic_raise_inconsistent_topic(dds_Topic *topic, int32_t count);
dds_ReturnCode_t Topic_StatusCondition_set_enabled_statuses(dds_StatusCondition *cond, dds_StatusMask mask);
bool Topic_StatusCondition_get_trigger_value(void *cond);

korvo::json::Value Topic_dump(const dds_Topic *topic);
korvo::json::Value TopicQos_dump(const dds_TopicQos *qos);

// ---- Built-in topic templates ------------------------------------------------------------

// Name and type source of the participant's built-in topics and the topic
// description of remote built-in endpoints' proxies. Filled by
// Topic_init_builtin_templates; read-only afterwards.
extern dds_Topic BUILTIN_PARTICIPANT_MESSAGE_TOPIC_BASE;
extern dds_Topic BUILTIN_PARTICIPANT_TOPIC_BASE;
extern dds_Topic BUILTIN_PUBLICATIONS_TOPIC_BASE;
extern dds_Topic BUILTIN_SUBSCRIPTIONS_TOPIC_BASE;
extern dds_Topic BUILTIN_PARTICIPANT_STATELESS_MESSAGE_TOPIC_BASE;
extern dds_Topic BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_TOPIC_BASE;
extern dds_Topic BUILTIN_PARTICIPANT_MESSAGE_SECURE_TOPIC_BASE;
extern dds_Topic BUILTIN_PARTICIPANT_SECURE_TOPIC_BASE;
extern dds_Topic BUILTIN_PUBLICATIONS_SECURE_TOPIC_BASE;
extern dds_Topic BUILTIN_SUBSCRIPTIONS_SECURE_TOPIC_BASE;

// Fill the ten templates (standard names, then the configuration's four
// built-in topic sections over the four plain ones). Runs once per loaded
// configuration; participant creation calls it before it reads a template.
void Topic_init_builtin_templates();
// True when `description` is one of the templates (they live as long as the
// process, so the address alone tells; nothing is read through it).
bool Topic_is_builtin_template(const void *description);
// True when a call may use `description`: a template, or a live topic or
// content-filtered topic; otherwise logged "<who> Already deleted: <name>".
bool TopicDescription_live(const void *description, const char *who, const char *name);

// ---- The participant's topic table --------------------------------------------------------

// Enter a description (a Topic gets its index and suffixed name) and take a
// reference. False for a null argument, a full index range or a map failure.
bool DomainParticipant_add_topic(dds_DomainParticipant *participant, dds_TopicDescription *description);
// Remove it and drop the table's reference; true when it was removed.
bool DomainParticipant_remove_topic(dds_DomainParticipant *participant, dds_TopicDescription *description);
// The Topic with that suffixed name, else the content-filtered topic with that
// name, with a reference raised; null when absent.
dds_TopicDescription *DomainParticipant_get_topic(dds_DomainParticipant *participant, const char *name);
