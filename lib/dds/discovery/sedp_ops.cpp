// The SEDP slots of the discovery table: the domain entities call these when
// an application writer or reader is created, changed or deleted. Each picks the SEDP writer the
// endpoint is announced through (the secure one when the security plug-in
// asked for secure discovery) and leaves built-in and vendor endpoints alone.
#include <mutex>

#include "pthread_guard.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "listener.h"
#include "rtps_participant.h"
#include "sedp.h"
#include "static_discovery.h"

namespace {

// Application endpoints only: built-in kinds (0xc0) and vendor-specific ones
// (0x40) are never announced.
bool announced_kind(uint32_t entity_id) {
  return !Entity_is_builtin(entity_id) && (entity_id & 0x40u) == 0;
}

// Whether the security plug-in asked for the endpoint's discovery to be
// protected when it was created.
bool secure_writer(const RtpsWriter *writer) {
  return writer->discovery_protection == 0;
}

bool secure_reader(const RtpsReader *reader) {
  return reader->security_admission == DATAREADER_ADMISSION_SECURE;
}

RtpsWriter *publications_writer(RtpsWriter *writer) {
  return DomainParticipant_builtin_writer(writer->participant, secure_writer(writer)
                                                                   ? BUILTIN_SLOT_PUBLICATIONS_SECURE_WRITER
                                                                   : BUILTIN_SLOT_PUBLICATIONS_WRITER);
}

RtpsWriter *subscriptions_writer(RtpsReader *reader) {
  return DomainParticipant_builtin_writer(reader->participant, secure_reader(reader)
                                                                   ? BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_WRITER
                                                                   : BUILTIN_SLOT_SUBSCRIPTIONS_WRITER);
}

}  // namespace

void Sedp_writer_created(RtpsWriter *writer) {
  if (writer == nullptr || !announced_kind(writer->entity_id)) return;
  {
    std::lock_guard<std::mutex> guard(writer->announce_lock);
    if (writer->withdrawn) return;
    if (RtpsWriter *sedp = publications_writer(writer)) {
      (void)(secure_writer(writer) ? BuiltinPublicationsSecureWriter_write_created(sedp, writer)
                                   : BuiltinPublicationsWriter_write_created(sedp, writer));
    }
  }
  StaticDiscovery_match_local_writer(writer);
}

void Sedp_reader_created(RtpsReader *reader) {
  if (reader == nullptr || !announced_kind(reader->entity_id)) return;
  {
    korvo::MutexGuard guard(&reader->announce_mutex);
    if (reader->withdrawn != 0) return;
    if (RtpsWriter *sedp = subscriptions_writer(reader)) {
      (void)(secure_reader(reader) ? BuiltinSubscriptionsSecureWriter_write_created(sedp, reader)
                                   : BuiltinSubscriptionsWriter_write_created(sedp, reader));
    }
  }
  StaticDiscovery_match_local_reader(reader);
}

// An endpoint announces nothing once its deletion began: a set_qos or a
// group's partition change on another thread may still be announcing it.
// Endpoints deleted with their participant get no notice: it is no longer
// enabled then, and peers drop them with its record.
void Sedp_writer_deleted(RtpsWriter *writer) {
  if (writer == nullptr || !announced_kind(writer->entity_id)) return;
  std::lock_guard<std::mutex> guard(writer->announce_lock);
  writer->withdrawn = true;
  if (!DomainParticipant_is_enabled(writer->participant)) return;
  if (RtpsWriter *sedp = publications_writer(writer)) {
    (void)(secure_writer(writer) ? BuiltinPublicationsSecureWriter_write_deleted(sedp, writer)
                                 : BuiltinPublicationsWriter_write_deleted(sedp, writer));
  }
}

void Sedp_reader_deleted(RtpsReader *reader) {
  if (reader == nullptr || !announced_kind(reader->entity_id)) return;
  korvo::MutexGuard guard(&reader->announce_mutex);
  reader->withdrawn = 1;
  if (!DomainParticipant_is_enabled(reader->participant)) return;
  if (RtpsWriter *sedp = subscriptions_writer(reader)) {
    (void)(secure_reader(reader) ? BuiltinSubscriptionsSecureWriter_write_deleted(sedp, reader)
                                 : BuiltinSubscriptionsWriter_write_deleted(sedp, reader));
  }
}
