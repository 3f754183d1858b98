// The writer and reader calls of dynamic types (forwarders whose samples are
// DynamicData records) and the participant's lookup of the types discovery
// delivered for a type name.

#include <korvodds/dynamictypesupport.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "endpoint.h"
#include "participant.h"
#include "participant_proxy.h"
#include "pthread_guard.h"
#include "remote_participant.h"

namespace {

// The metastrings the remote writers, then the remote readers, of one
// participant announced for the type name.
template <typename Info>
void collect(InfoIterator *it, std::vector<std::string> *texts) {
  InfoWalk<Info> walk(it);
  while (Info *info = walk.next()) {
    korvo::MutexGuard guard(&info->lock);
    if (info->cdrmeta != nullptr) texts->emplace_back(info->cdrmeta);
  }
}

}  // namespace

extern "C" {

#define KORVO_DYNAMIC_DATA_IO_DEFINE(R, E, name, params, args) \
  R dds_Dynamic##E##_##name params {                           \
    return dds_##E##_##name args;                              \
  }
DDS_DYNAMIC_DATA_IO_CALLS(KORVO_DYNAMIC_DATA_IO_DEFINE)
#undef KORVO_DYNAMIC_DATA_IO_DEFINE

dds_DataSeq *dds_DomainParticipant_lookup_delivered_types(dds_DomainParticipant *self, const char *type_name) {
  if (self == nullptr || type_name == nullptr) return nullptr;
  std::vector<std::string> texts;
  bool complete = true;
  DomainParticipantIterator *it = DomainParticipant_get_participant_proxies(self);
  while (it->has_next(it)) {
    auto *proxy = static_cast<DomainParticipantProxy *>(it->next(it));
    if (!complete) continue;
    try {
      collect<DataWriterInfo>(DomainParticipantProxy_lookup_datawriter_infos(proxy, nullptr, type_name), &texts);
      collect<DataReaderInfo>(DomainParticipantProxy_lookup_datareader_infos(proxy, nullptr, type_name), &texts);
    } catch (const std::bad_alloc &) {
      complete = false;
    }
  }
  if (!complete || texts.empty()) return nullptr;
  dds_DataSeq *supports = dds_DataSeq_create(static_cast<uint32_t>(texts.size()));
  if (supports == nullptr) return nullptr;
  for (const std::string &text : texts) {
    dds_DynamicTypeSupport *support = dds_DynamicTypeSupport_create_type_support_with_metastring(text.c_str());
    if (support == nullptr) continue;
    if (dds_DataSeq_add(supports, support) == 0) dds_DynamicTypeSupport_delete_type_support(support);
  }
  if (dds_DataSeq_length(supports) == 0) {
    dds_DataSeq_delete(supports);
    return nullptr;
  }
  return supports;
}

}  // extern "C"
