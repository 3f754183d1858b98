// The SPDP entries of the table through which the domain entities call
// discovery.
#include "data.h"
#include "rtps_reader.h"
#include "rtps_participant.h"
#include "spdp.h"
#include "spdp_internal.h"

// Sends this participant's SPDP announcements and its leaving notices through the built-in
// participant writers: a call takes or looks up a writer, has it build the data and writes that,
// and a failure gives a false result, a warning, or nothing on deletion.
bool Spdp_write_created(RtpsWriter *writer, DomainParticipantProxy *destination) {
  Data *data = BuiltinParticipantWriter_create_spdp_data(writer, nullptr);
  return data != nullptr && BuiltinParticipantWriter_write_created(writer, data, destination) == 0;
}

void Spdp_solicit_participant(RtpsReader *reader, const Data *record) {
  if (reader == nullptr || record == nullptr) return;
  RtpsWriter *writer = DomainParticipant_builtin_writer(reader->participant, BUILTIN_SLOT_PARTICIPANT_WRITER);
  // The prefix of the participant just heard goes into the announcement, so that peer can
  // recognise itself in it and answer, as refresh does in the reader; the write itself names no
  // destination.
  Data *data = writer != nullptr ? BuiltinParticipantWriter_create_spdp_data(writer, record->source_prefix) : nullptr;
  if (data == nullptr || BuiltinParticipantWriter_write_created(writer, data, nullptr) != 0)
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataReader Cannot send SPDP multicast");
}

void Spdp_write_deleted(RtpsParticipant *participant) {
  if (participant == nullptr) return;
  RtpsWriter *writer = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PARTICIPANT_WRITER);
  if (writer != nullptr) (void)BuiltinParticipantWriter_write_deleted(writer, nullptr);
  // Right after the plain notice, which authenticated peers do not trust.
  RtpsWriter *secure = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PARTICIPANT_SECURE_WRITER);
  if (secure != nullptr) (void)BuiltinParticipantSecureWriter_write_deleted(secure, nullptr);
}
