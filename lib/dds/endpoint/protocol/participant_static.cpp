// The fixed entity ids of statically described writers and readers: a new
// application endpoint that is one of the bound description's endpoints takes
// the id both sides derive from its sorted position, so that a remote
// participant reading the same description knows it without SEDP.

#include <cstdint>
#include <cstring>

#include <korvodds/typesupport.h>

#include "config.h"
#include "config_static.h"
#include "dcps_log.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "rtps_publisher.h"
#include "qos.h"
#include "topic_description.h"

namespace {

// Ids are stored in the set as the pointer values themselves, so the word is never dereferenced;
// id 0x302 becomes the pointer value 0x302.
void *key_word(uint32_t id) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}

// Walks the sorted endpoints; the first whose names, type hash and QoS match
// and whose id is still free is taken. `first_key` is the key of position 1.
template <typename Endpoint, typename Qos, typename Equal>
uint32_t take(RtpsParticipant *participant, pn_sortedarraylist *list, pn_hashset *ids, uint32_t first_key,
              uint8_t keyed_kind, uint8_t keyless_kind, dds_TopicDescription *topic, const Qos *qos, Equal equal,
              const void **entry) {
  const auto *bound = static_cast<const StaticDiscoveryParticipant *>(participant->static_discovery);
  const char *topic_name = TopicDescription_name_of(topic);
  const char *type_name = TopicDescription_type_name_of(topic);
  dds_TypeSupport *type = TopicDescription_type_support(topic);
  // Zero means that no fixed id was taken. A missing list, id set, name or type support ends here,
  // before the lock.
  if (list == nullptr || ids == nullptr || topic_name == nullptr || type_name == nullptr || type == nullptr) return 0;
  uint32_t found = 0;
  // Held over the whole walk, so that two endpoints created at once cannot both claim one id.
  korvo::MutexGuard guard(&participant->entity_id_mutex);
  for (uint64_t k = 0; k < list->size && found == 0; ++k) {
    const auto *e = static_cast<const Endpoint *>(list->array[k]);
    if (std::strcmp(e->topic_name, topic_name) != 0 || std::strcmp(e->type_name, type_name) != 0) continue;
    const StaticDiscoveryTopic *t = StaticDiscoveryParticipant_find_topic(bound, e->topic_name, e->type_name);
    // Equal names are not enough: the type hash must be the same too, or the two sides would share
    // an id for differently laid out data.
    if (t == nullptr || t->type_support == nullptr ||
        std::memcmp(t->type_support->typehash, type->typehash, sizeof type->typehash) != 0 || !equal(&e->qos, qos))
      continue;
    // The key follows from the place in the list, not from the order in which endpoints are
    // created. A keyed writer at k = 2 with `first_key` 1 gets key 3 and id 0x302.
    const uint32_t key = first_key + static_cast<uint32_t>(k);
    const uint32_t id = (key << 8) | (t->type_support->keyed != 0 ? keyed_kind : keyless_kind);
    // Removing the id from the set is the claim. When an earlier endpoint already took it, the
    // walk goes on, so two equal descriptions can serve two endpoints.
    if (ids->remove(ids, key_word(id)) == 1) {
      found = id;
      *entry = e;
    }
  }
  return found;
}

// Without a configuration, or with a nonzero load kind, the whole QoS must be equal; otherwise the
// callers compare through the `rxo` functions.
bool load_all() {
  return KORVODDS_CONFIG == nullptr || KORVODDS_CONFIG->static_discovery.qos_load_kind != 0;
}

}  // namespace

// On a miss the result is 0 and `*entry` stays null; on success `*entry` points into the bound
// description, which keeps ownership of it.
uint32_t DomainParticipant_take_static_writer_id(RtpsParticipant *participant, RtpsPublisher *group,
                                                 dds_TopicDescription *topic, const dds_DataWriterQos *qos,
                                                 const void **entry) {
  *entry = nullptr;
  const auto *bound = static_cast<const StaticDiscoveryParticipant *>(participant->static_discovery);
  if (bound == nullptr) return 0;
  // The group's own QoS must match first. The lambda's `qos` is the publisher's and hides the
  // writer's parameter of that name.
  const bool described = Group_read_qos(
      group, [bound](const dds_PublisherQos &qos) { return PublisherQos_equal(&qos, &bound->publisher_qos); });
  uint32_t id = 0;
  if (described)
    id = take<StaticDiscoveryDataWriter>(
        participant, bound->datawriters, participant->static_writers, 1, 0x02, 0x03, topic, qos,
        [](const dds_DataWriterQos *a, const dds_DataWriterQos *b) {
          return load_all() ? DataWriterQos_equal(a, b) : DataWriterQos_rxo_equal(a, b);
        },
        entry);
  // Zero covers every miss past the null check: the group's QoS, the names, the type, the
  // endpoint's QoS, or an id already taken.
  if (id == 0) DOMAIN_LOG(GLOG_LEVEL_DEBUG, "Publisher writer qos is not same to static discovery entity");
  return id;
}

uint32_t DomainParticipant_take_static_reader_id(RtpsParticipant *participant, RtpsSubscriber *group,
                                                 dds_TopicDescription *topic, const dds_DataReaderQos *qos,
                                                 const void **entry) {
  *entry = nullptr;
  const auto *bound = static_cast<const StaticDiscoveryParticipant *>(participant->static_discovery);
  if (bound == nullptr) return 0;
  // Readers are numbered after all the writers, so one key never stands for both. With 3 writers
  // the first reader has key 4, and its id is 0x407 when keyed, 0x404 when not.
  const uint32_t writers = bound->datawriters != nullptr ? static_cast<uint32_t>(bound->datawriters->size) : 0;
  const bool described = Group_read_qos(
      group, [bound](const dds_SubscriberQos &qos) { return SubscriberQos_equal(&qos, &bound->subscriber_qos); });
  uint32_t id = 0;
  if (described)
    id = take<StaticDiscoveryDataReader>(
        participant, bound->datareaders, participant->static_readers, writers + 1, 0x07, 0x04, topic, qos,
        [](const dds_DataReaderQos *a, const dds_DataReaderQos *b) {
          // Same choice as for writers: full equality or the narrower comparison.
          return load_all() ? DataReaderQos_equal(a, b) : DataReaderQos_rxo_equal(a, b);
        },
        entry);
  if (id == 0) DOMAIN_LOG(GLOG_LEVEL_DEBUG, "Subscriber reader qos is not same to static discovery entity");
  return id;
}
