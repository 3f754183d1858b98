// The key-exchange endpoints and the handlers of the plug-in's requests on
// the discovery writers. A key-exchange message names the one remote
// participant it is meant for: its sample carries that participant's prefix
// as destination, so crypto tokens for one peer never go to another.
#include <cstdlib>
#include <cstring>

#include "auth_endpoints.h"
#include "data.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "discovery_log_internal.h"
#include "event.h"
#include "rtps_participant.h"
#include "participant_proxy.h"
#include "remote_participant.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "spdp.h"
#include "spdp_internal.h"

namespace {

// Carries crypto key-exchange messages between participants over the volatile message endpoints,
// and routes the security plug-in's write requests to the discovery writers. An event node enters
// at the dispatcher, which turns its integer words back into pointers and calls the handler for
// its type. For a key-exchange message the handler looks up the remote participant, serializes the
// message behind a four-byte header and gives the sample to the writer; on the receiving side the
// reader callback passes the payload back to the plug-in. When authentication ends, the
// key-exchange endpoints must exist before the pending message is written, and the other builtin
// endpoints are connected last.
constexpr uint8_t kPayloadHeader[4] = {0x00, 0x01, 0x00, 0x00};  // CDR_LE, options 0

// Shared by the writer-side handlers; `where` is the handler's name, so the log tells which
// request arrived with a null argument.
void log_null(const char *where) {
  DISCOVERY_LOG(GLOG_LEVEL_ERROR, "DataWriter Null pointer on %s", where);
}

template <typename T>
T *word(uint64_t w) {
  // Event nodes carry pointers as 64-bit integers. Going through uintptr_t first narrows the word
  // to pointer width, and a zero word comes back as a null pointer, which the handlers test for.
  return reinterpret_cast<T *>(uintptr_t(w));
}

}  // namespace

// Turns one crypto message into a sample for `destination` and queues it on the writer. Gives back
// 1 when a step before the write fails, otherwise the write's own return code, so dds_RETCODE_OK
// is the one success value. The arguments are not checked here; on_write does that first.
int BuiltinParticipantVolatileMessageWriter_create_data(RtpsWriter *writer, DomainParticipantProxy *destination,
                                                        void *message) {
  SECURITY_PLUGIN_API *api = security_plugin();
  RtpsParticipant *participant = writer->participant;
  void *handle = participant->rtps.security_handle;
  // The size is asked for first because the payload buffer must exist before the plug-in can
  // serialize into it. Zero means there is nothing to send, and the message is destroyed at once.
  const uint32_t size = api->get_crypto_message_size(handle, message);
  if (size == 0) {
    api->destroy_crypto_announce_message(message);
    return 1;
  }
  Data *data = Data_alloc();
  // The extra 4 bytes hold the payload header: a message of 100 bytes needs 104. Widening to
  // size_t before adding keeps a size near the 32-bit limit from wrapping on 64-bit platforms,
  // where 0xFFFFFFFF + 4 would otherwise become 3.
  auto *payload = data != nullptr ? static_cast<uint8_t *>(Data_alloc_serialized(data, 4 + size_t(size))) : nullptr;
  if (payload == nullptr) {
    // `payload` is null in two cases, no Data at all or a Data without its buffer, so the record
    // is freed only if it was made.
    if (data != nullptr) Data_free(data);
    api->destroy_crypto_announce_message(message);
    DISCOVERY_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    return 1;
  }
  // The header goes in front and the plug-in writes from payload + 4, so the receiver finds the
  // encoding identifier in the first bytes of the serialized payload.
  std::memcpy(payload, kPayloadHeader, 4);
  uint32_t out_word = 0;
  uint8_t out_flag = 0;
  if (!api->announce_crypto_message(handle, 0, payload + 4, &out_word, &out_flag, message)) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataWriter DDSSEC: failed to authenticate handshake message generattion");
    Data_free(data);
    return 1;
  }
  // A writer that is not enabled sends nothing. The check comes after serialization, so the
  // finished Data has to be released on this exit.
  if (writer->enabled.load() == 0) {
    Data_free(data);
    return 1;
  }
  data->kind = RTPS_KIND_DATA;
  // Marks the payload as already in wire form, since the plug-in wrote the bytes itself.
  data->sample.payload_is_serialized = 1;
  std::memcpy(data->source_prefix, participant->rtps.guid_prefix, 12);
  // The prefix is copied out of the proxy record, so the sample does not depend on the record once
  // the caller drops its count.
  std::memcpy(data->destination_prefix, destination->guid_prefix, 12);
  data->writer_id = VOLATILE_MESSAGE_WRITER_ENTITY_ID;
  data->reader_id = VOLATILE_MESSAGE_READER_ENTITY_ID;
  data->source_timestamp = rtps_time();
  // The log prints the entity id byte by byte from the highest: 0x01020304 appears as 01020304.
  const uint32_t w = writer->entity_id;
  DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataWriter Create SP2P(v) by " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x",
                DISCOVERY_PREFIX_ARGS(participant->rtps.guid_prefix), w >> 24, (w >> 16) & 0xff, (w >> 8) & 0xff,
                w & 0xff);
  const dds_ReturnCode_t result = DataWriter_try_write_data(writer, data);
  // The Data is still ours unless the write returned OK, so a refused sample is freed here. After
  // OK it must not be touched.
  if (result != dds_RETCODE_OK) Data_free(data);
  return result;
}

// Entry point for sending a crypto message to the participant named by `guid`. It resolves the
// guid to a proxy record, holds that record while create_data builds the sample, and hands back
// create_data's result.
int BuiltinParticipantVolatileMessageWriter_on_write(RtpsWriter *writer, const uint8_t guid[16], void *message) {
  SECURITY_PLUGIN_API *api = security_plugin();
  if (writer == nullptr || guid == nullptr || message == nullptr || api == nullptr) {
    log_null("BuiltinParticipantVolatileMessageWriter_on_write");
    return 1;
  }
  // The tokens are for that participant alone: without its record there is
  // no one to send them to.
  DomainParticipantProxy *remote = DomainParticipant_get_participant_proxy(writer->participant, guid);
  if (remote == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR,
                  "DataWriter Failed to find DomainParticipantProxy(guidPrefix=" DISCOVERY_PREFIX_FORMAT ")",
                  DISCOVERY_PREFIX_ARGS(guid));
    // No sample will be built on this path, so the message is destroyed here instead of in
    // create_data.
    api->destroy_crypto_announce_message(message);
    return 1;
  }
  const int result = BuiltinParticipantVolatileMessageWriter_create_data(writer, remote, message);
  // The lookup returned the record with a count on it. It is dropped only after create_data has
  // finished reading the destination prefix.
  EntityRef_release(&remote->ref);
  return result;
}

// Receives a key-exchange sample and offers its payload to the plug-in. The callback owns `data`:
// each path out frees it, including the null-reader path and the ones where the plug-in is not
// called.
void BuiltinParticipantVolatileMessageReader_on_data_available(RtpsReader *reader, Data *data) {
  if (reader == nullptr || data == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR,
                  "DataReader Null pointer on BuiltinParticipantVolatileMessageReader_on_data_available");
    if (data != nullptr) Data_free(data);
    return;
  }
  // Points into the Data and is not a copy, so the Data must stay alive until the last use of the
  // prefix below.
  const uint8_t *source = data->source_prefix;
  DISCOVERY_LOG(GLOG_LEVEL_VERBOSE, "DataReader BuiltinParticipantVolatileMessageReader: " DISCOVERY_PREFIX_FORMAT,
                DISCOVERY_PREFIX_ARGS(source));
  const uint32_t w = data->writer_id;
  DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataReader Recv SP2P(v) from " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x seq %lu",
                DISCOVERY_PREFIX_ARGS(source), w >> 24, (w >> 16) & 0xff, (w >> 8) & 0xff, w & 0xff,
                static_cast<unsigned long>(data->sample.sequence_number));
  SECURITY_PLUGIN_API *api = security_plugin();
  void *handle = reader->participant->rtps.security_handle;
  // A sample without serialized payload counts as size 0 and so fails the length test below.
  const uint64_t size = Data_has_serialized(data) ? Data_get_serialized_size(data) : 0;
  if (api == nullptr || handle == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_DEBUG, "DataReader PluginManager is NULL");
  } else if (size >= 4 && size <= UINT32_MAX) {
    uint8_t guid[16];
    std::memcpy(guid, source, 12);
    // A participant's guid is its 12-byte prefix followed by the fixed RTPS participant entity id
    // 0x000001c1. The sample carries only the prefix, so the full 16 bytes are put together here
    // to tell the plug-in who sent the message.
    const uint8_t tail[4] = {0x00, 0x00, 0x01, 0xc1};
    std::memcpy(guid + 12, tail, 4);
    (void)api->detect_crypto_message(handle, guid, 0, static_cast<const uint8_t *>(Data_get_serialized_data(data)),
                                     uint32_t(size));
  }
  Data_free(data);
}

// Sends the secured participant announcement, to one participant when `destination` is given and
// to everybody when it is null. A null destination is therefore a valid request and is not logged
// as an error.
void BuiltinParticipantSecureWriter_on_write(RtpsWriter *writer, DomainParticipantProxy *destination, Data *data) {
  if (writer == nullptr || data == nullptr) {
    log_null("BuiltinParticipantSecureWriter_on_write");
    return;
  }
  // A disabled writer drops the announcement, and the Data is freed because no write will take it.
  if (writer->enabled.load() == 0) {
    Data_free(data);
    return;
  }
  if (destination != nullptr) {
    // Zero is success for write_created. The outcome is only logged, since this handler has no
    // result to return.
    if (BuiltinParticipantWriter_write_created(writer, data, destination) == 0)
      DISCOVERY_LOG(GLOG_LEVEL_DEBUG, "DataWriter Send SEC-SPDP unicast");
    else
      DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot send SEC-SPDP unicast");
    return;
  }
  // A request for everybody also reaches the configured static peers,
  // which may not be discovered (no multicast between us).
  spdp_send_to_static_locators(writer, data, "SEC-DATA(p)");
  if (BuiltinParticipantWriter_write_created(writer, data, nullptr) != 0)
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot send SEC-SPDP multicast");
}

void BuiltinPublicationsSecureWriter_on_write(RtpsWriter *writer, DomainParticipantProxy *destination, Data *data) {
  if (writer == nullptr || destination == nullptr || data == nullptr)
    log_null("BuiltinPublicationsSecureWriter_on_write");
}

void BuiltinSubscriptionsSecureWriter_on_write(RtpsWriter *writer, DomainParticipantProxy *destination, Data *data) {
  if (writer == nullptr || destination == nullptr || data == nullptr)
    log_null("BuiltinSubscriptionsSecureWriter_on_write");
}

void BuiltinParticipantMessageSecureWriter_on_write(RtpsWriter *writer, DomainParticipantProxy *destination,
                                                    Data *data) {
  if (writer == nullptr || destination == nullptr || data == nullptr)
    log_null("BuiltinParticipantMessageSecureWriter_on_write");
}

// Dispatches one event node. `word1` is the writer for each type handled here, while the meaning
// of `word2` and `word3` depends on the type. True means that the type was recognised, not that
// the write succeeded; false means that the node belongs to none of these cases.
bool Security_on_event(korvo_event_node *node) {
  auto *writer = word<RtpsWriter>(node->word1);
  switch (node->type) {
    // `word2` may be zero here, which becomes a null destination and means everybody.
    case PARTICIPANT_EVENT_SECURE_PARTICIPANT_WRITE:
      BuiltinParticipantSecureWriter_on_write(writer, word<DomainParticipantProxy>(node->word2),
                                              word<Data>(node->word3));
      return true;
    case PARTICIPANT_EVENT_SECURE_PUBLICATIONS_WRITE:
      BuiltinPublicationsSecureWriter_on_write(writer, word<DomainParticipantProxy>(node->word2),
                                               word<Data>(node->word3));
      return true;
    case PARTICIPANT_EVENT_SECURE_SUBSCRIPTIONS_WRITE:
      BuiltinSubscriptionsSecureWriter_on_write(writer, word<DomainParticipantProxy>(node->word2),
                                                word<Data>(node->word3));
      return true;
    case PARTICIPANT_EVENT_SECURE_PARTICIPANT_MESSAGE_WRITE:
      BuiltinParticipantMessageSecureWriter_on_write(writer, word<DomainParticipantProxy>(node->word2),
                                                     word<Data>(node->word3));
      return true;
    case 0x1004:
      BuiltinParticipantStatelessMessageWriter_on_write(writer, word<const uint8_t>(node->word2),
                                                        word<void>(node->word3));
      return true;
    // `word2` points to the 16 guid bytes of the receiver, not to a proxy record as in the secure
    // writer cases. The handler's result is dropped because the node counts as handled either way.
    case PARTICIPANT_EVENT_VOLATILE_MESSAGE_WRITE:
      (void)BuiltinParticipantVolatileMessageWriter_on_write(writer, word<const uint8_t>(node->word2),
                                                             word<void>(node->word3));
      return true;
    // Only two words are used: the writer and a pointer to bytes that the callee may modify.
    case PARTICIPANT_EVENT_STATELESS_MESSAGE_TIMEOUT:
      BuiltinParticipantStatelessMessageWriter_timeout(writer, word<uint8_t>(node->word2));
      return true;
    default:
      return false;
  }
}

// Completes the setup of a remote participant after authentication and sends the crypto message
// that was waiting for it, if there was one. The function takes over `announcement`: it is passed
// on to the writer, or destroyed when there is no record or no writer to send it with.
void DomainParticipantProxy_finish_authentication(DomainParticipantProxy *record, void *announcement) {
  SECURITY_PLUGIN_API *api = security_plugin();
  if (record == nullptr) {
    if (announcement != nullptr && api != nullptr) api->destroy_crypto_announce_message(announcement);
    return;
  }
  // The key-exchange pair first: the tokens travel over it.
  (void)DomainParticipantProxy_create_builtin_key_exchange_entities(record);
  // Looked up after the key-exchange entities have been created, and null when the participant has
  // no such writer.
  RtpsWriter *writer =
      DomainParticipant_builtin_writer(record->participant, BUILTIN_SLOT_VOLATILE_MESSAGE_SECURE_WRITER);
  // A null announcement is allowed. Nothing is sent then, but the builtin endpoints are still
  // connected below.
  if (announcement != nullptr) {
    if (writer != nullptr) {
      uint8_t guid[16];
      // on_write takes a guid and finds the record again by it, so the guid is rebuilt from the
      // record here.
      DomainParticipantProxy_participant_guid(record, guid);
      (void)BuiltinParticipantVolatileMessageWriter_on_write(writer, guid, announcement);
    } else if (api != nullptr) {
      api->destroy_crypto_announce_message(announcement);
    }
  }
  (void)DomainParticipantProxy_connect_builtin_endpoints(record);
}
