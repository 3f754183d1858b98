// The DCPS side of the persistence service (see persistence_bridge.h).
#include "persistence_bridge.h"

#include <korvodds/dcps.h>
#include <korvodds/typesupport.h>

#include <cstdlib>
#include <cstring>

#include "builtin_types.h"
#include "datareader.h"
#include "datawriter.h"
#include "dcps_log.h"
#include "entity.h"
#include "participant.h"
#include "persistence_types.h"
#include "publisher.h"
#include "topic_description.h"

namespace korvo::dcps {

namespace {

// Copies the values out, so the service keeps no pointer into the participant. Neither output is
// touched when the participant is null.
bool participant_info(const dds_DomainParticipant *participant, int32_t *domain_id, uint8_t prefix[12]) {
  if (participant == nullptr) return false;
  *domain_id = static_cast<int32_t>(participant->domain_id);
  std::memcpy(prefix, participant->rtps.guid_prefix, 12);
  return true;
}

// The generated DataWriterQos record is laid out like the leading members
// of the live one, so the live record serializes as a sample.
void *serialize_writer_qos(const dds_DataWriterQos *qos, uint32_t *length) {
  // Starts at zero so that the length is defined even if serializing fails; a null result is
  // passed on to the caller.
  size_t size = 0;
  void *bytes = DDS_DataWriterQosTypeSupport_serialize(
      reinterpret_cast<DDS_DataWriterQos *>(const_cast<dds_DataWriterQos *>(qos)), &size);
  *length = static_cast<uint32_t>(size);
  return bytes;
}

// Writes only as many bytes as the generated record has. Members of the live record beyond that
// keep their values, so the caller must have initialized it, as VirtualDataWriter_create does with
// its zeroed qos.
bool deserialize_writer_qos(const void *bytes, uint32_t length, dds_DataWriterQos *out) {
  DDS_DataWriterQos *decoded = DDS_DataWriterQosTypeSupport_deserialize(const_cast<void *>(bytes), length);
  if (decoded == nullptr) return false;
  // The caller's record takes over the decoded lists; only the block goes.
  std::memcpy(static_cast<void *>(out), decoded, sizeof(DDS_DataWriterQos));
  std::free(decoded);
  // The live record is given an empty list with room for four when the stored one had none.
  if (out->data_representation.value == nullptr) out->data_representation.value = dds_DataRepresentationIdSeq_create(4);
  return true;
}

// The entries are positional and must follow the member order of Host. The table has static
// lifetime because persistence_install_host hands out its address.
const korvo::persist::Host kHost = {participant_info, serialize_writer_qos, deserialize_writer_qos};

// Null when the participant was opened without persistence; both storage openers test for that.
dds_PersistentService *service_of(RtpsParticipant *participant) {
  return static_cast<dds_PersistentService *>(dcps_of(participant)->persistent_service);
}

// ---- The reader cache's view of a storage --------------------------------------------------

dds_InstanceStorage *storage_of(void *self) {
  // The untyped self of the cache callbacks is the storage that DataReader_open_storage placed in
  // rhc_storage, and nothing else may be passed.
  return static_cast<dds_InstanceStorage *>(self);
}

// Bundles the cache's callback with its context, because a storage's select passes on a single
// context pointer and expects a callback that returns int.
struct CacheSink {
  void (*sink)(void *context, Data *record);
  void *context;
};

// The cache's sink has no result to report, so 1 is returned for each record.
int to_cache(void *context, Data *record) {
  const auto *c = static_cast<const CacheSink *>(context);
  c->sink(c->context, record);
  return 1;
}

// The bundle lives on this stack frame, so select must finish all its callbacks before it returns
// and must not keep the pointer.
int32_t cache_select(void *self, void (*sink)(void *, Data *), void *context) {
  CacheSink c{sink, context};
  return storage_of(self)->vtbl->select(storage_of(self), to_cache, &c);
}
int32_t cache_insert(void *self, Data *record) {
  return storage_of(self)->vtbl->insert(storage_of(self), record);
}
// After a read the sample is READ and its instance NOT_NEW. The record may
// be shared with other readers of this process, so the states travel in a
// copy of its fields (which the storage only reads).
int32_t cache_update(void *self, Data *record) {
  // A bytewise copy shares every pointer with the record. It must therefore not be finalized, and
  // it is good only for the duration of the update call.
  Data states;
  std::memcpy(static_cast<void *>(&states), record, sizeof states);
  states.sample.sample_state = DATA_SAMPLE_READ;
  states.sample.view_state = DATA_VIEW_NOT_NEW;
  return storage_of(self)->vtbl->update(storage_of(self), &states);
}
int32_t cache_remove(void *self, Data *record) {
  return storage_of(self)->vtbl->remove(storage_of(self), record);
}
// Ends the ownership that the cache received from DataReader_open_storage; the storage must not be
// used afterwards.
void cache_destroy(void *self) {
  (void)storage_of(self)->vtbl->destroy(storage_of(self));
}

}  // namespace

// Passes the address of the table, not a copy made here, so kHost has to stay valid for as long as
// the service uses it.
void persistence_install_host() {
  korvo::persist::install_host(&kHost);
}

// Sets up the participant's service, which DomainParticipant_close_persistence later releases. The
// writer and reader storages below depend on it, so it has to be open before they are.
dds_ReturnCode_t DomainParticipant_open_persistence(dds_DomainParticipant *participant,
                                                    const PersistentServiceDesc &desc) {
  // Cleared first so that the field is defined on every exit, including the one for no persistence
  // and the one for failure.
  participant->persistent_service = nullptr;
  if (desc.kind == PERSISTENT_KIND_NONE) return dds_RETCODE_OK;
  const dds_PersistentServiceDesc d{desc.kind, desc.enable_reader, desc.enable_reader_bulk_insert, desc.text};
  dds_PersistentService *service = nullptr;
  (void)dds_PersistentService_create(participant, &d, &service);
  // Success is judged by the pointer alone, which was null before the call; the return code is not
  // used.
  if (service == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Failed create PersistentService");
    return dds_RETCODE_ERROR;
  }
  participant->persistent_service = service;
  return dds_RETCODE_OK;
}

void DomainParticipant_close_persistence(dds_DomainParticipant *participant) {
  auto *service = static_cast<dds_PersistentService *>(participant->persistent_service);
  // The field is emptied before the release, so a lookup made while the service shuts down finds
  // none. A second close then does nothing.
  participant->persistent_service = nullptr;
  if (service != nullptr) (void)service->vtbl->release(service);
}

// Opens a storage only for writers with PERSISTENT durability in a participant that has a service.
// A TRANSIENT writer, for example, leaves here without one, and so does a writer created with
// no_storage.
void DataWriter_open_storage(dds_DataWriter *writer, const DataWriterCreateDesc *desc) {
  dds_PersistentService *service = service_of(writer->participant);
  if (desc->no_storage || service == nullptr || writer->qos.durability.kind != dds_PERSISTENT_DURABILITY_QOS) return;
  const dds_TopicDescription *topic = writer->topic;
  // The description borrows the writer's QoS and the topic's names. Its first member is 1 for a
  // writer, where the reader's version below has 0.
  const dds_PersistentEndpoint endpoint{1,
                                        dcps_of(writer->participant),
                                        writer->entity_id,
                                        TopicDescription_name_of(topic),
                                        TopicDescription_type_name_of(topic),
                                        TopicDescription_type_support(topic),
                                        &writer->qos,
                                        nullptr,
                                        0};
  dds_InstanceStorage *storage = nullptr;
  // A failure is logged but not returned. The writer then carries on without a storage.
  if (service->vtbl->create_instance_storage(service, &endpoint, &storage) != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot create DataWriter's persistent service storage");
    return;
  }
  writer->storage = storage;
}

// Detaches the storage before destroying it, so calling this again, or for a writer that never had
// one, has no effect.
void DataWriter_close_storage(dds_DataWriter *writer) {
  auto *storage = static_cast<dds_InstanceStorage *>(writer->storage);
  writer->storage = nullptr;
  if (storage != nullptr) (void)storage->vtbl->destroy(storage);
}

// Returns 1 when a storage was opened and out is filled, 0 when the reader is to go without, and
// -1 when creating the storage failed. In the last two cases out is not written.
int DataReader_open_storage(dds_DataReader *reader, const dds_DataReaderQos *qos, rhc_storage *out) {
  dds_PersistentService *service = service_of(reader->participant);
  // Only application readers with KEEP_ALL history qualify; a KEEP_LAST reader gets 0 and works
  // without a storage.
  if (service == nullptr || Entity_is_builtin(reader->entity_id) || qos->history.kind != dds_KEEP_ALL_HISTORY_QOS)
    return 0;
  // The participant's own service decides whether readers keep history.
  dds_PersistentServiceDesc desc{};
  if (service->vtbl->get_desc(service, &desc) != dds_RETCODE_OK || !desc.enable_reader) return 0;
  // A negative or zero size becomes 0, so the cast cannot turn it into a huge length.
  const uint32_t length = qos->user_data.size > 0 ? static_cast<uint32_t>(qos->user_data.size) : 0;
  // Both buffers have one byte more than the longest identity, for the terminating zero.
  char name[korvo::persist::IDENTITY_MAX + 1];
  char name_space[korvo::persist::IDENTITY_MAX + 1];
  // The parsed names are needed only to check that USER_DATA identifies a reader. The storage is
  // given the raw bytes and their length, not these buffers.
  if (!korvo::persist::reader_identity(qos->user_data.value, length, name, name_space)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN,
               "DataReader [%05x:%s]: no persistent history: USER_DATA names no reader (name=...;namespace=...)",
               reader->entity_id, TopicDescription_name_of(reader->topic));
    return 0;
  }
  const dds_TopicDescription *topic = reader->topic;
  const dds_PersistentEndpoint endpoint{0,
                                        dcps_of(reader->participant),
                                        reader->entity_id,
                                        TopicDescription_name_of(topic),
                                        TopicDescription_type_name_of(topic),
                                        TopicDescription_type_support(topic),
                                        nullptr,
                                        qos->user_data.value,
                                        length};
  dds_InstanceStorage *storage = nullptr;
  if (service->vtbl->create_instance_storage(service, &endpoint, &storage) != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader Cannot create DataReader's persistent service storage");
    // Kept apart from 0 so that the caller can tell a broken storage from a reader that keeps no
    // history.
    return -1;
  }
  *out = rhc_storage{storage, cache_select, cache_insert, cache_update, cache_remove, cache_destroy};
  // From here on the storage belongs to whoever holds out, and is destroyed through cache_destroy.
  return 1;
}

}  // namespace korvo::dcps

// ---- Exported calls ------------------------------------------------------------------------

dds_PersistentService *DomainParticipant_get_persistent_service(dds_DomainParticipant *participant,
                                                                dds_PersistentService **out) {
  // The returned pointer and the one stored in out are the same service with one reference between
  // them, so it is to be released once. With a null participant out is left untouched; with no
  // service it is set to null.
  if (participant == nullptr) return nullptr;
  auto *service = static_cast<dds_PersistentService *>(participant->persistent_service);
  if (service != nullptr) (void)service->vtbl->acquire(service);
  if (out != nullptr) *out = service;
  return service;
}

// Brings a stored writer back as a live one. The service supplies its names, type description and
// QoS for the given guid; from these the type is registered, the topic found or created, and a
// writer built on a read-only driver. Null is returned when the participant has no service or when
// a step fails.
dds_DataWriter *VirtualDataWriter_create(dds_Publisher *publisher, const uint8_t guid[16], const uint8_t (*ignore)[16],
                                         uint32_t ignore_count) {
  if (publisher == nullptr || guid == nullptr) return nullptr;
  dds_DomainParticipant *participant = dcps_of(publisher->participant);
  auto *service = static_cast<dds_PersistentService *>(participant->persistent_service);
  if (service == nullptr) return nullptr;
  char topic_name[dds_PERSISTENT_TEXT_MAX];
  char type_name[dds_PERSISTENT_TEXT_MAX];
  char type_info_name[dds_PERSISTENT_TEXT_MAX];
  char metastring[dds_PERSISTENT_TEXT_MAX];
  int32_t domain_id = 0;
  dds_DataWriterQos qos{};
  if (service->vtbl->get_writer_info(service, guid, &domain_id, topic_name, type_name, type_info_name, metastring,
                                     &qos) != dds_RETCODE_OK)
    return nullptr;
  // The type is rebuilt from the stored metastring, so the application need not have it compiled
  // in or registered.
  dds_TypeSupport *type = dds_TypeSupport_create(metastring);
  if (type == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Failed to create typesupport");
    dds_DataWriterQos_finalize(&qos);
    return nullptr;
  }
  // Declared ahead of the first goto, because C++ does not allow a jump past an initialized
  // variable in the same scope. The block around desc further down exists for the same reason.
  dds_DataWriter *writer = nullptr;
  dds_Topic *topic = nullptr;
  bool own_topic = false;
  BufferDriver *driver = nullptr;
  uint32_t entity_id = 0;
  if (dds_TypeSupport_register_type(type, participant, type_name) != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Failed to register type");
    goto done;
  }
  // A topic that already exists under this name is reused. own_topic stays false for it, so the
  // cleanup will not delete what someone else created.
  topic = dds_DomainParticipant_get_contained_topic_by_name(participant, topic_name);
  if (topic == nullptr) {
    dds_TopicQos topic_qos{};
    (void)dds_DomainParticipant_get_default_topic_qos(participant, &topic_qos);
    topic = dds_DomainParticipant_create_topic(participant, topic_name, type_name, &topic_qos, nullptr, 0);
    // The QoS is only needed for the creation, so it is released before the result is examined.
    dds_TopicQos_finalize(&topic_qos);
    own_topic = topic != nullptr;
    if (topic == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Failed to create topic");
      goto done;
    }
  }
  // The RTPS entity kind is 0x02 for a writer with a key and 0x03 for one without. A keyed type
  // that draws key 7 gets the id 0x702.
  entity_id = DomainParticipant_alloc_entityId(participant, type->keyed != 0 ? 0x02 : 0x03);
  // Ties the new entity id to the stored writer's guid, so the new writer serves the samples
  // recorded under the old one.
  if (service->vtbl->create_readonly_bufferdriver(service, entity_id, guid, &driver) != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Failed to create bufferdriver");
    goto done;
  }
  {
    DataWriterCreateDesc desc{};
    desc.publisher = publisher;
    desc.entity_id = entity_id;
    desc.topic = reinterpret_cast<dds_TopicDescription *>(topic);
    desc.qos = &qos;
    desc.announce = true;
    // The stored QoS may well ask for PERSISTENT durability. Without this flag
    // DataWriter_open_storage could open a storage for a writer that only replays one.
    desc.no_storage = true;
    desc.driver = driver;
    desc.ignore = ignore;
    desc.ignore_count = ignore_count;
    writer = DataWriter_create_w_desc(&desc);
  }
  if (writer == nullptr) goto done;
  (void)dds_DataWriter_enable(writer);
// Reached by success and failure alike once the type exists. The topic goes only if it was created
// here and no writer came of it; otherwise it must stay, since the writer uses it. The type handle
// and the QoS are local to this call and are released either way.
done:
  if (writer == nullptr && own_topic) (void)dds_DomainParticipant_delete_topic(participant, topic);
  dds_TypeSupport_delete(type);
  dds_DataWriterQos_finalize(&qos);
  return writer;
}
