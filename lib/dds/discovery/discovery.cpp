// The hooks discovery installs in a participant's protocol side, and the
// handlers of the built-in readers it consumes.
#include "discovery.h"

#include "auth_endpoints.h"
#include "participant_message.h"
#include "remote_participant.h"
#include "sedp.h"
#include "spdp.h"

namespace {

// Positional initializers: the order here must follow the field order of RtpsDiscoveryHooks, since
// two swapped functions of the same signature would still compile.
const RtpsDiscoveryHooks kHooks = {
    BuiltinParticipantWriter_on_announce,
    DomainParticipantProxy_on_liveliness,
    ParticipantMessage_assert_liveliness,
    Spdp_solicit_participant,
    Security_on_event,
    DomainParticipantProxy_finish_authentication,
};

}  // namespace

void Discovery_attach(RtpsParticipant *participant) {
  // The participant borrows one constant table that every attached participant shares; it lives as
  // long as the program, so nothing is released.
  participant->discovery = &kHooks;
}

DataReader_process_fn Discovery_reader_process(uint32_t entity_id) {
  switch (entity_id) {
    case DATAREADER_ID_SPDP:
      return BuiltinParticipantReader_process;
    case DATAREADER_ID_STATELESS_MESSAGE:
      return BuiltinParticipantStatelessMessageReader_process;
    case 0xff0101c7u:
      return BuiltinParticipantSecureReader_on_data_available;
    case DATAREADER_ID_PUBLICATIONS:
    // The secure reader's id is the plain one with 0xff as its top byte (0x000003c7 becomes
    // 0xff0003c7), and both feed the same handler.
    case 0xff0003c7u:
      return BuiltinPublicationsReader_on_data_available;
    case DATAREADER_ID_SUBSCRIPTIONS:
    case 0xff0004c7u:
      return BuiltinSubscriptionsReader_on_data_available;
    case DATAREADER_ID_PARTICIPANT_MESSAGE:
      return BuiltinParticipantMessageReader_on_data_available;
    default:
      return nullptr;
  }
}

DataReader_on_data_fn Discovery_reader_on_data(uint32_t entity_id) {
  // This id has no case in Discovery_reader_process, which answers null for it.
  return entity_id == 0xff0202c4u ? BuiltinParticipantVolatileMessageReader_on_data_available : nullptr;
}
