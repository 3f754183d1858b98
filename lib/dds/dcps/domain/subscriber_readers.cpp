// Creating readers through a subscriber, and the data-available
// notification of its readers.
#include <atomic>

#include "datareader.h"
#include "datareader_internal.h"
#include "dcps_log.h"
#include "entity_live.h"
#include "participant.h"
#include "subscriber.h"
#include "topic.h"

namespace {

// The reader's or the subscriber's listener is called (word 4 of the event).
enum : uint64_t { NOTIFY_READER = 1, NOTIFY_SUBSCRIBER = 2 };

bool null_arg(const void *arg, const char *name) {
  if (arg != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Null pointer: %s", name);
  return true;
}

dds_DataReader *create_datareader(dds_Subscriber *self, uint32_t entity_id, dds_TopicDescription *a_topic,
                                  const dds_DataReaderQos *qos, const dds_DataReaderListener *listener,
                                  dds_StatusMask mask) {
  if (null_arg(self, "self") || null_arg(a_topic, "a_topic") || null_arg(qos, "qos")) return nullptr;
  if (!korvo::dcps::live(self, ENTITY_CLASS_SUBSCRIBER, "Subscriber", "self") ||
      !TopicDescription_live(a_topic, "Subscriber", "a_topic"))
    return nullptr;
  // A reader lives in one participant: its topic must be that participant's.
  if (a_topic->participant(a_topic) != self->participant) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Illegal association: a_topic->participant != self->participant");
    return nullptr;
  }
  // A reader of the bound static description gets its fixed id here.
  DataReaderCreateDesc desc{self, entity_id, a_topic, qos, listener, mask, 1, nullptr};
  if (desc.entity_id == 0)
    desc.entity_id = DomainParticipant_take_static_reader_id(self->participant, self, a_topic, qos, &desc.static_entry);
  dds_DataReader *reader = DataReader_create_w_desc(&desc);
  if (reader == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Cannot create DataReader");
    return nullptr;
  }
  // Another thread's set_qos may be replacing the QoS meanwhile.
  const bool autoenable = Group_read_qos(
      self, [](const dds_SubscriberQos &group) { return group.entity_factory.autoenable_created_entities != 0; });
  if (std::atomic_ref<uint8_t>(self->enabled).load() != 0 && autoenable) dds_DataReader_enable(reader);
  return reader;
}

bool post_data_available(dds_DataReader *reader, void *callback, uint64_t kind) {
  if (korvo::dcps::acquire_entity(reader) == nullptr) return false;
  return korvo_event_add4(reader->participant->callback_engine, DATAREADER_EVENT_DATA_AVAILABLE, 0,
                          reinterpret_cast<uintptr_t>(&DataReader_on_data_available),
                          reinterpret_cast<uintptr_t>(reader), reinterpret_cast<uintptr_t>(callback), kind,
                          DataReader_on_data_available_cancel_event);
}

}  // namespace

// The callback engine runs the listener the notification names. The next
// notification comes from the next arrival only: samples left unread raise
// nothing again, or a reader that does not take would be called without end.
void DataReader_on_data_available(void *object, void *callback, void *kind) {
  auto *reader = static_cast<dds_DataReader *>(object);
  dds_Subscriber *subscriber = dcps_of(reader->subscriber);
  // Cleared before the call: what arrives while it runs posts again.
  std::atomic_ref<uint8_t>(reader->listener_pending).store(0);
  {
    // Ends before the reference goes: the call's end still touches the reader.
    korvo::dcps::ListenerCall call(&reader->head);
    if (call.runs() && std::atomic_ref<uint8_t>(reader->enabled).load() != 0) {
      if (reinterpret_cast<uintptr_t>(kind) == NOTIFY_SUBSCRIBER) {
        Subscriber_clear_data_on_readers(subscriber);
        reinterpret_cast<dds_on_data_on_readers_fn>(callback)(subscriber);
      } else {
        std::atomic_ref<uint32_t>(reader->status_changes).fetch_and(~STATUS_DATA_AVAILABLE);
        reinterpret_cast<dds_on_data_available_fn>(callback)(reader);
      }
    }
  }
  korvo::dcps::release_entity(reader);
}

void DataReader_on_data_available_cancel_event(korvo_event_node *node) {
  auto *reader = reinterpret_cast<dds_DataReader *>(static_cast<uintptr_t>(node->word2));
  std::atomic_ref<uint8_t>(reader->listener_pending).store(0);
  korvo::dcps::release_entity(reinterpret_cast<void *>(static_cast<uintptr_t>(node->word2)));
}

extern "C" {

dds_DataReader *dds_Subscriber_create_datareader(dds_Subscriber *self, dds_TopicDescription *a_topic,
                                                 const dds_DataReaderQos *qos, const dds_DataReaderListener *listener,
                                                 dds_StatusMask mask) {
  return korvo::guard<dds_DataReader *>(nullptr,
                                        [=] { return create_datareader(self, 0, a_topic, qos, listener, mask); });
}

dds_DataReader *dds_Subscriber_create_datareader2(dds_Subscriber *self, uint32_t entity_id,
                                                  dds_TopicDescription *a_topic, const dds_DataReaderQos *qos,
                                                  const dds_DataReaderListener *listener, dds_StatusMask mask) {
  return korvo::guard<dds_DataReader *>(
      nullptr, [=] { return create_datareader(self, entity_id, a_topic, qos, listener, mask); });
}

dds_DataReader *dds_Subscriber_create_datareader_w_profile(dds_Subscriber *self, dds_TopicDescription *a_topic,
                                                           const char *profile_name,
                                                           const dds_DataReaderListener *listener,
                                                           dds_StatusMask mask) {
  if (null_arg(self, "self")) return nullptr;
  dds_DataReaderQos qos{};
  if (dds_DomainParticipantFactory_get_datareader_qos_from_profile(profile_name, &qos) != dds_RETCODE_OK) {
    dds_DataReaderQos_finalize(&qos);
    return nullptr;
  }
  dds_DataReader *reader = dds_Subscriber_create_datareader(self, a_topic, &qos, listener, mask);
  dds_DataReaderQos_finalize(&qos);
  return reader;
}

dds_ReturnCode_t dds_Subscriber_notify_datareaders(dds_Subscriber *self) {
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  Subscriber_walk_readers(self, [](dds_DataReader *reader) {
    auto on_data = Entity_load_callback(reader->resolved[4]);
    if (on_data != nullptr && rhc_has(&reader->cache, RHC_HANDLE_NIL, RHC_ANY_STATE, RHC_ANY_STATE, RHC_ANY_STATE)) {
      post_data_available(reader, reinterpret_cast<void *>(on_data), NOTIFY_READER);
    }
    return true;
  });
  return dds_RETCODE_OK;
}

}  // extern "C"
