// The participant's distributed security log: the writer of the security
// log topic that the security plug-in asks for, and the log entries the
// plug-in hands over, written through it. Both run on the participant's
// protocol engine ("event-dp%u"), the only thread that fills or reads the
// writer's built-in slot while the participant lives.
#include <korvodds/dcps.h>

#include "builtin_types.h"
#include "datawriter.h"
#include "dcps_log.h"
#include "participant.h"
#include "topic.h"

namespace {

constexpr const char *kLogTopic = "DDS:Security:LogTopic";

// The participant's log topic, created (with its type registered) when the
// application has not made one; no new count is taken.
dds_Topic *log_topic(dds_DomainParticipant *p) {
  if (dds_TopicDescription *found = dds_DomainParticipant_lookup_topicdescription(p, kLogTopic); found != nullptr)
    return TopicDescription_is_topic(found) ? reinterpret_cast<dds_Topic *>(found) : nullptr;
  const char *type_name = DDS_Security_BuiltinLoggingTypeTypeSupport_get_type_name();
  if (type_name == nullptr || DDS_Security_BuiltinLoggingTypeTypeSupport_register_type(p, type_name) != dds_RETCODE_OK)
    return nullptr;
  dds_Topic *topic = dds_DomainParticipant_create_topic(p, kLogTopic, type_name, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  // The participant's own, like its discovery topics: the application's
  // delete_contained_entities leaves it to the participant's deletion.
  if (topic != nullptr) topic->head.builtin = true;
  return topic;
}

}  // namespace

void DomainParticipant_create_BuiltinDistributeSecureLogWriter(dds_DomainParticipant *p) {
  if (p == nullptr || p->builtin_publisher == nullptr ||
      p->builtin_endpoints[BUILTIN_SLOT_SECURITY_LOG_WRITER] != nullptr)
    return;
  dds_DataWriterQos qos;
  if (dds_Publisher_get_default_datawriter_qos(p->builtin_publisher, &qos) != dds_RETCODE_OK) return;
  // Entries go to the readers there are now, reliably. The lease stays the
  // default: a zero lease would have the participant assert its liveliness
  // without pause.
  qos.durability.kind = dds_VOLATILE_DURABILITY_QOS;
  qos.liveliness.kind = dds_AUTOMATIC_LIVELINESS_QOS;
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  dds_DataWriter *writer = nullptr;
  if (dds_Topic *topic = log_topic(p); topic != nullptr)
    writer = dds_Publisher_create_datawriter(p->builtin_publisher, topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  if (writer == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot create BuiltinDistributeSecureLogWriter");
    return;
  }
  p->builtin_endpoints[BUILTIN_SLOT_SECURITY_LOG_WRITER] = EntityRef_acquire(&writer->header.ref);
  if (writer->enabled.load() == 0) (void)dds_DataWriter_enable(writer);
}

void DomainParticipant_write_security_log(dds_DomainParticipant *p, const void *entry) {
  auto *writer =
      static_cast<dds_DataWriter *>(static_cast<RtpsWriter *>(p->builtin_endpoints[BUILTIN_SLOT_SECURITY_LOG_WRITER]));
  if (writer == nullptr || entry == nullptr) return;
  const dds_ReturnCode_t rc = dds_DataWriter_write(writer, entry, dds_HANDLE_NIL);
  if (rc != dds_RETCODE_OK)
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot write security log: returncode=%s", dds_ReturnCode_to_string(rc));
}
