// Start-up of the library with a configuration file of the test's own, the
// state of the tests' libquillet.so that start-up loaded, and participants
// that plug-in admitted. Start-up runs once per process: each test calls
// these in a child process of its own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "dds/dcps/domain/participant_test_support.h"
#include "participant.h"
#include "security_test_support.h"

namespace korvo::test {

// Start the library with `yaml` as its configuration file.
inline dds_DomainParticipantFactory *start_with_config(const std::string &yaml) {
  // The participant installs itself into the factory from its own object
  // file: a call into it keeps that file in this program.
  (void)DomainParticipant_is_enabled(nullptr);
  const ConfigFile file(yaml);
  if (!file.ok()) return nullptr;
  setenv("KORVODDS_CONFIG", file.path(), 1);
  return dds_DomainParticipantFactory_get_instance();
}

// What a test's secured participants share: their domain, the GUID prefix
// the plug-in hands out (but for its last byte) and the one topic each has.
struct SecuredTopicSpec {
  dds_DomainId_t domain;
  uint8_t prefix[12];
  const char *type_meta;
  const char *type_name;
  const char *topic_name;
};

// One participant the loaded plug-in admitted, with the test's type
// registered and its topic created.
struct SecuredSide {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;

  // `id` is the last byte of the GUID prefix the plug-in hands out; the
  // participant id is `participant_id` when it is not negative.
  bool open(dds_DomainParticipantFactory *f, TestPluginState *plugin, const SecuredTopicSpec &spec, uint8_t id,
            int participant_id = -1) {
    factory = f;
    std::memcpy(plugin->guid_prefix, spec.prefix, 12);
    plugin->guid_prefix[11] = id;
    participant = create_on_loopback(factory, spec.domain, participant_id);
    if (participant == nullptr || participant->rtps.security_handle == nullptr) return false;
    type = dds_TypeSupport_create(spec.type_meta);
    if (type == nullptr || dds_TypeSupport_register_type(type, participant, spec.type_name) != dds_RETCODE_OK)
      return false;
    topic = dds_DomainParticipant_create_topic(participant, spec.topic_name, spec.type_name, &dds_TOPIC_QOS_DEFAULT,
                                               nullptr, 0);
    return topic != nullptr;
  }
  void close() {
    if (participant != nullptr) {
      dds_DomainParticipant_delete_contained_entities(participant);
      dds_DomainParticipantFactory_delete_participant(factory, participant);
      participant = nullptr;
    }
    dds_TypeSupport_delete(type);
    type = nullptr;
  }
};

// A RELIABLE, KEEP_ALL writer of `topic`; a write blocks `max_blocking` at
// the most when that is given (else the default QoS's time).
inline dds_DataWriter *reliable_writer(dds_Publisher *publisher, dds_Topic *topic,
                                       const dds_Duration_t *max_blocking = nullptr) {
  dds_DataWriterQos qos;
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  if (max_blocking != nullptr) qos.reliability.max_blocking_time = *max_blocking;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(publisher, topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  return writer;
}

// A RELIABLE, KEEP_ALL reader of `topic`.
inline dds_DataReader *reliable_reader(dds_Subscriber *subscriber, dds_Topic *topic) {
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  return reader;
}

// How many readers `writer` is matched with now.
inline int32_t publication_matches(dds_DataWriter *writer) {
  dds_PublicationMatchedStatus matched{};
  dds_DataWriter_get_publication_matched_status(writer, &matched);
  return matched.current_count;
}

// How many writers `reader` is matched with now.
inline int32_t subscription_matches(dds_DataReader *reader) {
  dds_SubscriptionMatchedStatus matched{};
  dds_DataReader_get_subscription_matched_status(reader, &matched);
  return matched.current_count;
}

}  // namespace korvo::test
