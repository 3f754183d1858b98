// Announcing local endpoints through the SEDP writers. The SEDP writer's
// history keeps at most one full description per endpoint: each new one
// first empties the one kept before (it keeps its sequence number, so late
// joiners see a gap there and the newest description only), and a deletion
// empties it too before the deletion notice is written.
#include <cstring>
#include <shared_mutex>

#include "config.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "instance.h"
#include "rtps_participant.h"
#include "rtps_param_values.h"
#include "sedp.h"
#include "sedp_internal.h"

namespace {

using korvo::sedp::endpoint_guid;
using korvo::sedp::ParameterArray;

// Status info of a deletion notice.
constexpr uint32_t STATUS_DISPOSED = 1;
constexpr uint32_t STATUS_UNREGISTERED = 2;

void trace_endpoint(const char *what, const uint8_t guid[16]) {
  SEDP_LOG(GLOG_LEVEL_VERBOSE, "%s: %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x", what, guid[0],
           guid[1], guid[2], guid[3], guid[4], guid[5], guid[6], guid[7], guid[8], guid[9], guid[10], guid[11],
           guid[12], guid[13], guid[14], guid[15]);
}

// /STATIC_DISCOVERY/type: 0 DISABLE, 1 HYBRID, 2 ONLY.
bool static_discovery_on() {
  return KORVODDS_CONFIG->static_discovery.mode != 0;
}

bool static_discovery_only() {
  return KORVODDS_CONFIG->static_discovery.mode == 2;
}

dds_ReturnCode_t hand_over(RtpsWriter *sedp_writer, Data *data, const uint8_t guid[16]) {
  DataWriter_replace_empty_data_by_keyhash(sedp_writer, guid);
  const dds_ReturnCode_t ret = DataWriter_try_write_data(sedp_writer, data);
  if (ret != dds_RETCODE_OK) Data_free(data);
  return ret;
}

bool has_matched_reader(RtpsWriter *sedp_writer) {
  return DataWriter_with_proxies(
      sedp_writer, [](const std::vector<DataReaderProxy *> &proxies, uint64_t) { return !proxies.empty(); });
}

// The deletion notice of the endpoint `guid` with status `status`. A plain
// notice empties the endpoint's description kept in the history first, and
// goes without key while no reader is matched (nobody needs to find the
// instance it ends). A secure notice always names its endpoint, inline and
// in the record's key hash, so that it takes the place of the endpoint's
// announcement in the secure writer's history and a late joiner learns the
// endpoint is gone instead of its old description.
enum class Notice { kPlain, kSecure };

dds_ReturnCode_t write_deleted(RtpsWriter *sedp_writer, const uint8_t guid[16], uint32_t status, const char *tag,
                               Notice notice) {
  Data *data = korvo::sedp::sedp_record(sedp_writer);
  if (data == nullptr) return dds_RETCODE_ERROR;
  if (notice == Notice::kSecure || has_matched_reader(sedp_writer)) {
    std::memcpy(data->sample.key_hash, guid, 16);
    ParameterArray qos;
    if (!qos.add(rtps_KeyHash_alloc_from_key(guid)) || !qos.add(rtps_StatusInfo_alloc(status)) ||
        !korvo::sedp::set_inline_qos(data, qos)) {
      Data_free(data);
      return dds_RETCODE_ERROR;
    }
  }
  if (notice == Notice::kPlain) DataWriter_replace_empty_data_by_keyhash(sedp_writer, guid);
  const uint8_t *g = data->source_prefix;
  const uint32_t r = data->reader_id;
  SEDP_LOG(GLOG_LEVEL_INFO,
           "DataWriter Create %s by %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x", tag, g[0],
           g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], (r >> 24) & 0xff, (r >> 16) & 0xff,
           (r >> 8) & 0xff, r & 0xff);
  const dds_ReturnCode_t ret = DataWriter_try_write_data(sedp_writer, data);
  if (ret != dds_RETCODE_OK) Data_free(data);
  InstanceDriver_unregister_by_keyhash(sedp_writer->instances, guid, sedp_writer->history);
  return ret;
}

// Status info and tag of a writer's deletion notice: unregistered, and
// disposed too when the writer disposes what it unregisters.
struct WriterDeletion {
  uint32_t status;
  const char *tag;
};

WriterDeletion writer_deletion(const RtpsWriter *writer) {
  const bool autodispose = writer->qos.writer_data_lifecycle.autodispose_unregistered_instances != 0;
  return {STATUS_UNREGISTERED | (autodispose ? STATUS_DISPOSED : 0u), autodispose ? "SEDP(w[UD])" : "SEDP(w[U])"};
}

constexpr uint32_t kReaderDeletionStatus = STATUS_UNREGISTERED | STATUS_DISPOSED;

// A secure announcement: no static-discovery exception (a configured
// endpoint whose discovery is protected is still announced securely).
dds_ReturnCode_t write_secure_created(RtpsWriter *secure_writer, Data *data) {
  if (data == nullptr) {
    SEDP_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    return dds_RETCODE_ERROR;
  }
  const dds_ReturnCode_t ret = DataWriter_try_write_data(secure_writer, data);
  if (ret != dds_RETCODE_OK) Data_free(data);
  return ret;
}

}  // namespace

dds_ReturnCode_t BuiltinPublicationsSecureWriter_write_created(RtpsWriter *secure_writer, RtpsWriter *writer) {
  uint8_t guid[16];
  endpoint_guid(writer->participant->rtps.guid_prefix, writer->entity_id, guid);
  trace_endpoint("DataWriter BuiltinPublicationsSecureWriter_write_created: writer", guid);
  return write_secure_created(secure_writer, BuiltinPublicationsWriter_create_sedp_data(secure_writer, writer));
}

dds_ReturnCode_t BuiltinSubscriptionsSecureWriter_write_created(RtpsWriter *secure_writer, RtpsReader *reader) {
  uint8_t guid[16];
  endpoint_guid(reader->participant->rtps.guid_prefix, reader->entity_id, guid);
  trace_endpoint("DataWriter BuiltinSubscriptionsSecureWriter_write_created: reader", guid);
  return write_secure_created(secure_writer, BuiltinSubscriptionsWriter_create_sedp_data(secure_writer, reader));
}

dds_ReturnCode_t BuiltinPublicationsSecureWriter_write_deleted(RtpsWriter *secure_writer, RtpsWriter *writer) {
  uint8_t guid[16];
  endpoint_guid(secure_writer->participant->rtps.guid_prefix, writer->entity_id, guid);
  trace_endpoint("DataWriter BuiltinPublicationsSecureWriter_write_deleted: writer", guid);
  const WriterDeletion deletion = writer_deletion(writer);
  return write_deleted(secure_writer, guid, deletion.status, deletion.tag, Notice::kSecure);
}

dds_ReturnCode_t BuiltinSubscriptionsSecureWriter_write_deleted(RtpsWriter *secure_writer, RtpsReader *reader) {
  uint8_t guid[16];
  endpoint_guid(secure_writer->participant->rtps.guid_prefix, reader->entity_id, guid);
  trace_endpoint("DataWriter BuiltinSubscriptionsSecureWriter_write_deleted: writer", guid);
  return write_deleted(secure_writer, guid, kReaderDeletionStatus, "SEDP(r[UD])", Notice::kSecure);
}

dds_ReturnCode_t BuiltinPublicationsWriter_write_created(RtpsWriter *sedp_writer, RtpsWriter *writer) {
  uint8_t guid[16];
  endpoint_guid(writer->participant->rtps.guid_prefix, writer->entity_id, guid);
  trace_endpoint("DataWriter BuiltinPublications_write_created: writer", guid);
  if (static_discovery_on() && writer->static_entry != nullptr) {
    SEDP_LOG(GLOG_LEVEL_DEBUG, "DataWriter Sending a DATA(W) is canceled, for static discovery");
    return dds_RETCODE_OK;
  }
  Data *data = BuiltinPublicationsWriter_create_sedp_data(sedp_writer, writer);
  if (data == nullptr) {
    SEDP_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    return dds_RETCODE_ERROR;
  }
  return hand_over(sedp_writer, data, guid);
}

dds_ReturnCode_t BuiltinSubscriptionsWriter_write_created(RtpsWriter *sedp_writer, RtpsReader *reader) {
  uint8_t guid[16];
  endpoint_guid(reader->participant->rtps.guid_prefix, reader->entity_id, guid);
  trace_endpoint("DataWriter BuiltinSubscriptions_write_created: reader", guid);
  if (static_discovery_on() && reader->static_bound != 0) {
    SEDP_LOG(GLOG_LEVEL_DEBUG, "DataWriter Sending a DATA(R) is canceled, for static discovery");
    return dds_RETCODE_OK;
  }
  Data *data = BuiltinSubscriptionsWriter_create_sedp_data(sedp_writer, reader);
  if (data == nullptr) return dds_RETCODE_ERROR;
  return hand_over(sedp_writer, data, guid);
}

dds_ReturnCode_t BuiltinPublicationsWriter_write_deleted(RtpsWriter *sedp_writer, RtpsWriter *writer) {
  uint8_t guid[16];
  endpoint_guid(sedp_writer->participant->rtps.guid_prefix, writer->entity_id, guid);
  trace_endpoint("DataWriter BuiltinPublications_write_deleted: writer", guid);
  if (static_discovery_only() && writer->static_entry != nullptr) {
    SEDP_LOG(GLOG_LEVEL_DEBUG, "DataWriter Sending a DATA(W[UD]) is canceled, for static discovery");
    return dds_RETCODE_OK;
  }
  const WriterDeletion deletion = writer_deletion(writer);
  return write_deleted(sedp_writer, guid, deletion.status, deletion.tag, Notice::kPlain);
}

dds_ReturnCode_t BuiltinSubscriptionsWriter_write_deleted(RtpsWriter *sedp_writer, RtpsReader *reader) {
  uint8_t guid[16];
  endpoint_guid(sedp_writer->participant->rtps.guid_prefix, reader->entity_id, guid);
  trace_endpoint("DataWriter BuiltinSubscriptions_write_deleted: writer", guid);
  if (static_discovery_only() && reader->static_bound != 0) {
    SEDP_LOG(GLOG_LEVEL_DEBUG, "DataWriter Sending a DATA(R[UD]) is canceled, for static discovery");
    return dds_RETCODE_OK;
  }
  return write_deleted(sedp_writer, guid, kReaderDeletionStatus, "SEDP(r[UD])", Notice::kPlain);
}
