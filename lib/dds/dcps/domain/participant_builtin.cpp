// The discovery records handed to applications (participant, publication and
// subscription data): filling them from a remote writer's or reader's info and
// releasing what they own.
#include <cstring>
#include <mutex>

#include <korvodds/typesupport.h>

#include "builtin_types.h"
#include "endpoint.h"
#include "participant.h"

namespace {

void free_type_information(void *&information) {
  if (information == nullptr) return;
  dds_TypeSupport_free(DDS_XTypes_TypeInformationTypeSupport_get_instance(), information);
  information = nullptr;
}

// The owned parts common to both records.
template <typename Record>
void release_owned(Record *data) {
  dds_StringSeq_delete(data->partition.name);
  dds_DataRepresentationIdSeq_delete(data->representation.value);
  dds_TagSeq_delete(data->data_tags.tags);
  free_type_information(data->type_information);
  std::memset(static_cast<void *>(data), 0, sizeof *data);
}

}  // namespace

extern "C" {

void PublicationBuiltinTopicData_finalize(dds_PublicationBuiltinTopicData *data) {
  if (data != nullptr) release_owned(data);
}

void SubscriptionBuiltinTopicData_finalize(dds_SubscriptionBuiltinTopicData *data) {
  if (data != nullptr) release_owned(data);
}

}  // extern "C"
