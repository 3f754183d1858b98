// The QoS records "from a profile": every kind answers its current default,
// whatever the name asked for, once the configuration (which may change the
// defaults) has been read. Named profiles are the factory's
// get_*_qos_from_profile calls.
#include <atomic>

#include <korvodds/dcps.h>
#include <korvodds/glog.h>

#include "config.h"
#include "dcps_log.h"
#include "qos.h"

namespace {

// The one way of every kind: `component` names the caller in the log line of
// a null record.
template <typename Qos>
dds_ReturnCode_t from_profile(const char *component, Qos *qos, const Qos &current_default,
                              dds_ReturnCode_t (*copy)(Qos *, const Qos *)) {
  if (qos == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "%s Null pointer: qos", component);
    return dds_RETCODE_ERROR;
  }
  if (std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire) == nullptr) (void)config_init();
  return copy(qos, &current_default) == dds_RETCODE_OK ? dds_RETCODE_OK : dds_RETCODE_ERROR;
}

}  // namespace

extern "C" {

dds_ReturnCode_t dds_TopicQos_from_profile(const char * /*profile*/, dds_TopicQos *qos) {
  return from_profile("Topic", qos, dds_TOPIC_QOS_DEFAULT, dds_TopicQos_copy);
}

dds_ReturnCode_t dds_DomainParticipantQos_from_profile(const char * /*profile*/, dds_DomainParticipantQos *qos) {
  return from_profile("Participant", qos, dds_PARTICIPANT_QOS_DEFAULT, dds_DomainParticipantQos_copy);
}

dds_ReturnCode_t dds_PublisherQos_from_profile(const char * /*profile*/, dds_PublisherQos *qos) {
  return from_profile("Publisher", qos, dds_PUBLISHER_QOS_DEFAULT, dds_PublisherQos_copy);
}

dds_ReturnCode_t dds_SubscriberQos_from_profile(const char * /*profile*/, dds_SubscriberQos *qos) {
  return from_profile("Subscriber", qos, dds_SUBSCRIBER_QOS_DEFAULT, dds_SubscriberQos_copy);
}

dds_ReturnCode_t dds_DataWriterQos_from_profile(const char * /*profile*/, dds_DataWriterQos *qos) {
  return from_profile("DataWriter", qos, dds_DATAWRITER_QOS_DEFAULT, dds_DataWriterQos_copy);
}

dds_ReturnCode_t dds_DataReaderQos_from_profile(const char * /*profile*/, dds_DataReaderQos *qos) {
  return from_profile("DataReader", qos, dds_DATAREADER_QOS_DEFAULT, dds_DataReaderQos_copy);
}

dds_ReturnCode_t dds_DomainParticipantFactoryQos_from_profile(const char * /*profile*/,
                                                              dds_DomainParticipantFactoryQos *qos) {
  return from_profile("ParticipantFactory", qos, BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT,
                      dds_DomainParticipantFactoryQos_copy);
}

}  // extern "C"
