// Matching a newly created local endpoint with the remote endpoints already
// known. Every remote participant is taken with a reference and its records
// of the endpoint's topic and type are matched one at a time, with no table
// lock held while the callbacks create proxies and ask the plug-in.
#include "local_match.h"

#include <mutex>
#include <vector>

#include "rtps_reader.h"
#include "rtps_writer.h"
#include "pthread_guard.h"
#include "remote_participant.h"
#include "rtps_secure.h"
#include "topic_description.h"

namespace {

// A participant of the vendor 03.02 is not matched on a secured participant;
// the plug-in only creates its handle for the pair (its result is not used).
template <typename Local>
bool ddsrs_peer(DomainParticipantProxy *record, Local *local, dds_TopicDescription *topic, bool writer) {
  RtpsParticipant *p = local->participant;
  if (p->rtps.security_handle == nullptr || record->vendor_id[0] != 0x03 || record->vendor_id[1] != 0x02) return false;
  if (SECURITY_PLUGIN_API *api = security_plugin(); api != nullptr) {
    uint8_t guid[16];
    DomainParticipantProxy_participant_guid(record, guid);
    const char *name = topic->name(topic);
    if (writer) {
      (void)api->create_ddsrs_security_handle_for_datawriter(p->rtps.security_handle, local, guid, name);
    } else {
      (void)api->create_ddsrs_security_handle_for_datareader(p->rtps.security_handle, local, guid, name);
    }
  }
  return true;
}

template <typename Info, typename Local, typename Match>
void match_known(Local *local, bool writer,
                 InfoIterator *(*lookup)(DomainParticipantProxy *, const char *, const char *), Match match) {
  dds_TopicDescription *topic = local->topic;
  for (DomainParticipantProxy *record : DomainParticipant_counted_participant_proxies(local->participant)) {
    if (!ddsrs_peer(record, local, topic, writer)) {
      std::vector<Info *> infos;
      {
        InfoWalk<Info> walk(lookup(record, topic->name_edp(topic), topic->type_name(topic)));
        while (Info *info = walk.next())
          if (EntityRef_acquire(&info->ref) != nullptr) infos.push_back(info);
      }
      for (Info *info : infos) {
        match(record, info);
        EntityRef_release(&info->ref);
      }
    }
    EntityRef_release(&record->ref);
  }
}

}  // namespace

void Discovery_match_local_writer(RtpsWriter *writer) {
  if (writer == nullptr) return;
  match_known<DataReaderInfo>(
      writer, true, DomainParticipantProxy_lookup_datareader_infos,
      [writer](DomainParticipantProxy *record, DataReaderInfo *info) {
        std::lock_guard<std::recursive_mutex> match(writer->match_lock);
        DataReaderProxy *existing = DataWriter_get_datareader_proxy(writer, record->guid_prefix, info->entity_id);
        MatchContext context{record, existing};
        is_datawriter_matched_reader_info(writer, info, &context, DomainParticipantProxy_on_writer_matched_info,
                                          DomainParticipantProxy_on_writer_unmatched_info);
        if (existing != nullptr) EntityRef_release(&existing->ref);
      });
}

void Discovery_match_local_reader(RtpsReader *reader) {
  if (reader == nullptr) return;
  match_known<DataWriterInfo>(
      reader, false, DomainParticipantProxy_lookup_datawriter_infos,
      [reader](DomainParticipantProxy *record, DataWriterInfo *info) {
        korvo::MutexGuard match(&reader->match_mutex);
        DataWriterProxy *existing = DataReader_get_datawriter_proxy(reader, record->guid_prefix, info->entity_id);
        MatchContext context{record, existing};
        is_datareader_matched_writer_info(reader, info, &context, DomainParticipantProxy_on_reader_matched_info,
                                          DomainParticipantProxy_on_reader_unmatched_info);
        if (existing != nullptr) EntityRef_release(&existing->ref);
      });
}
