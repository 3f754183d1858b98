// The SPDP entries of the table through which the domain entities call
// discovery.
#include "data.h"
#include "datareader.h"
#include "participant.h"
#include "spdp.h"
#include "spdp_internal.h"

bool Spdp_write_created(dds_DataWriter *writer, DomainParticipantProxy *destination) {
  Data *data = BuiltinParticipantWriter_create_spdp_data(writer, nullptr);
  return data != nullptr && BuiltinParticipantWriter_write_created(writer, data, destination) == 0;
}

void Spdp_solicit_participant(dds_DataReader *reader, const Data *record) {
  if (reader == nullptr || record == nullptr) return;
  dds_DataWriter *writer = DomainParticipant_builtin_writer(reader->participant, BUILTIN_SLOT_PARTICIPANT_WRITER);
  Data *data = writer != nullptr ? BuiltinParticipantWriter_create_spdp_data(writer, record->source_prefix) : nullptr;
  if (data == nullptr || BuiltinParticipantWriter_write_created(writer, data, nullptr) != 0)
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataReader Cannot send SPDP multicast");
}

void Spdp_write_deleted(dds_DomainParticipant *participant) {
  if (participant == nullptr) return;
  dds_DataWriter *writer = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PARTICIPANT_WRITER);
  if (writer != nullptr) (void)BuiltinParticipantWriter_write_deleted(writer, nullptr);
  // Right after the plain notice, which authenticated peers do not trust.
  dds_DataWriter *secure = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PARTICIPANT_SECURE_WRITER);
  if (secure != nullptr) (void)BuiltinParticipantSecureWriter_write_deleted(secure, nullptr);
}
