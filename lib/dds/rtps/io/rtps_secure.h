// The secured delivery path: with a security handle, every record a writer or
// reader delivers is written into an rtps_Datagram, its submessage and the
// whole message are protected through the security plug-in table when the
// plug-in asks for it, and the datagram leaves over UDP on the participant's
// sockets; there is no in-process or shared-memory shortcut.
//
// The plug-in table is installed once by the security bridge before any
// participant with a security handle exists; the plug-in is called from the
// delivering thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <korvodds/glog.h>

#include "rtps_io.h"
#include "security_records.h"

// The security plug-in's table: its 63 functions in slot order, filled by
// the loader from the library's `dds_sec_PluginManager_` symbols. The send
// path calls the encryption slots with the participant's security handle
// first; those write the protected form of `plain` into `out` (room
// `capacity`), set `*out_length` and answer true on success. Predicates
// answer true for yes; builders answer true on success; handle getters answer
// 0 (or null) on failure. Entity arguments are the core's own objects,
// opaque to the plug-in, which hands them back through PMD_API.
struct SECURITY_PLUGIN_API {
  int32_t (*initialize)(void);  // resolved, never called
  // Non-zero on success; 0 fails the load (and finalize is then never called).
  int32_t (*initialize_v2)(const glog_config *logging, const PMD_API *core);
  bool (*register_cryptotransform)(uint8_t index, void *transform);
  bool (*enable_cryptotransform)(uint8_t index);
  void (*finalize)(void);
  void *(*create)(void *participant);
  void (*destroy)(void *handle);
  uint64_t (*get_authenticate_handle)(void *handle);
  uint64_t (*get_cryptographic_handle)(void *handle);
  bool (*is_participant_creatable)(void *handle, void *participant, uint8_t guid_prefix[12]);
  bool (*is_topic_creatable)(void *handle, void *participant, void *topic, const char *topic_name);
  // 2 refuses; otherwise the discovery protection (0: announced through the
  // secure discovery writer).
  int32_t (*is_datawriter_creatable)(void *handle, void *participant, void *writer, const char *topic_name);
  uint64_t (*get_datawriter_handle)(void *handle, RTPSWriterIO *writer);
  int32_t (*is_datareader_creatable)(void *handle, void *participant, void *reader, const char *topic_name);
  uint64_t (*get_datareader_handle)(void *handle, RTPSReaderIO *reader);
  bool (*encrypt_message)(void *handle, const uint8_t *plain, uint32_t length, uint8_t *out, uint32_t capacity,
                          uint32_t *out_length);
  bool (*encrypt_single_message)(void *handle, const uint8_t receiver_guid[16], const uint8_t *plain, uint32_t length,
                                 uint8_t *out, uint32_t capacity, uint32_t *out_length);
  // `*plain_length`: room of `plain` in, plain message length out.
  bool (*decrypt_message)(void *handle, const uint8_t sender_guid[16], const uint8_t *secured, uint32_t length,
                          uint8_t *plain, uint32_t *plain_length);
  uint32_t (*get_datawriter_encrypted_submessage_size)(void *handle, uint64_t writer, uint64_t reader,
                                                       uint32_t plain_length);
  uint32_t (*get_datawriter_encrypted_message_size)(void *handle, uint32_t plain_length);
  bool (*encrypt_datawriter_submessage)(void *handle, uint64_t writer, const uint8_t *plain, uint32_t length,
                                        uint8_t *out, uint32_t capacity, uint32_t *out_length);
  bool (*encrypt_single_datawriter_submessage)(void *handle, uint64_t writer, uint64_t reader, const uint8_t *plain,
                                               uint32_t length, uint8_t *out, uint32_t capacity, uint32_t *out_length);
  bool (*encrypt_datareader_submessage)(void *handle, uint64_t reader, const uint8_t *plain, uint32_t length,
                                        uint8_t *out, uint32_t capacity, uint32_t *out_length);
  bool (*encrypt_single_datareader_submessage)(void *handle, uint64_t writer, uint64_t reader, const uint8_t *plain,
                                               uint32_t length, uint8_t *out, uint32_t capacity, uint32_t *out_length);
  // `*error` set: the sender is known but the bytes did not decode.
  bool (*decrypt_submessage)(void *handle, const uint8_t sender_guid[16], const uint8_t *secured, uint32_t length,
                             bool *error, uint8_t *plain, uint32_t capacity, uint32_t *plain_length);
  // `*out_length` and `*inline_qos_length`: room in, length out.
  bool (*encrypt_serialized_payload)(void *handle, uint64_t writer, const uint8_t *plain, uint32_t length, uint8_t *out,
                                     uint32_t *out_length, uint8_t *inline_qos, uint32_t *inline_qos_length);
  bool (*decrypt_serialized_payload)(void *handle, uint64_t writer, uint64_t reader, const uint8_t *secured,
                                     uint32_t length, const void *reserved, uint8_t *out, uint32_t *out_length);
  // Ready-made parameters (16-bit id, 16-bit length, value) for the SPDP
  // data; the array stays the plug-in's. `*budget`: bytes allowed in, used out.
  bool (*generate_pdp_parameter)(void *handle, int32_t kind, uint8_t *scratch, uint32_t *budget,
                                 const uint8_t *const **parameters, uint16_t *count);
  // Below 0 refuses, 2 means authentication is pending.
  int32_t (*is_discovered_participant_connectable)(void *handle, const uint8_t remote_guid[16],
                                                   const uint8_t *const *values, uint32_t count,
                                                   const uint8_t *local_pdp, uint32_t local_pdp_length);
  bool (*generate_edp_parameter)(void *handle, void *endpoint, int32_t is_writer, const char *topic_name,
                                 int32_t reserved, const char *entity_name, uint32_t *budget,
                                 const uint8_t *const **parameters, uint16_t *count);
  // The match's security handle, 0 when the pair is not permitted.
  uint64_t (*is_discovered_publication_connectable)(void *handle, const uint8_t remote_participant_guid[16],
                                                    void *local_reader,
                                                    const EndpointSecurityDescription *remote_writer);
  uint64_t (*is_discovered_subscription_connectable)(void *handle, const uint8_t remote_participant_guid[16],
                                                     void *local_writer,
                                                     const EndpointSecurityDescription *remote_reader);
  bool (*announce_auth_message)(void *handle, int32_t kind, uint8_t *out, uint32_t *out_word, uint8_t *out_flag,
                                void *message);
  bool (*detect_auth_message)(void *handle, const uint8_t remote_guid[16], int32_t kind, const uint8_t *payload,
                              uint32_t length, const uint8_t *local_pdp, uint32_t local_pdp_length);
  bool (*announce_crypto_message)(void *handle, int32_t kind, uint8_t *out, uint32_t *out_word, uint8_t *out_flag,
                                  void *message);
  bool (*detect_crypto_message)(void *handle, const uint8_t remote_guid[16], int32_t kind, const uint8_t *payload,
                                uint32_t length);
  void (*remove_participant)(void *handle, void *participant);
  void (*remove_datareader)(void *handle, void *reader);
  void (*remove_datawriter)(void *handle, void *writer);
  void (*remove_remote_participant)(void *handle, const uint8_t remote_guid[16]);
  void (*remove_remote_datareader)(void *handle, void *local_writer, uint64_t remote_reader);
  void (*remove_remote_datawriter)(void *handle, void *local_reader, uint64_t remote_writer);
  bool (*detect_is_auth_message_send)(void *handle, const uint8_t remote_guid[16]);
  bool (*is_connected_crypto_message)(void *handle, const uint8_t remote_guid[16]);
  bool (*is_datawriter_message_protected)(void *handle, RTPSWriterIO *writer);
  bool (*is_datawriter_submessage_protected)(void *handle, RTPSWriterIO *writer);
  bool (*is_datawriter_payload_protected)(void *handle, uint64_t writer);
  bool (*is_datareader_message_protected)(void *handle, RTPSReaderIO *reader);
  bool (*is_datareader_submessage_protected)(void *handle, RTPSReaderIO *reader);
  bool (*is_remote_datawriter_payload_protected)(void *handle, uint64_t remote_writer);
  bool (*create_builtin_datawriter_security_handle)(void *handle, const uint8_t guid_prefix[12], uint32_t entity_id);
  bool (*create_builtin_datareader_security_handle)(void *handle, const uint8_t guid_prefix[12], uint32_t entity_id);
  uint64_t (*create_discovered_builtin_datawriter_security_handle)(void *local_reader, const uint8_t remote_guid[16],
                                                                   uint32_t remote_writer_id);
  uint64_t (*create_discovered_builtin_datareader_security_handle)(void *local_writer, const uint8_t remote_guid[16],
                                                                   uint32_t remote_reader_id);
  void (*destroy_auth_announce_message)(void *message);
  void (*destroy_crypto_announce_message)(void *message);
  // 1 while the handshake is pending, 0 before it started.
  int32_t (*get_remote_participant_handshake_status)(void *handle, const uint8_t remote_guid[16]);
  uint64_t (*create_ddsrs_security_handle_for_datareader)(void *handle, void *local_reader,
                                                          const uint8_t remote_guid[16], const char *topic_name);
  uint64_t (*create_ddsrs_security_handle_for_datawriter)(void *handle, void *local_writer,
                                                          const uint8_t remote_guid[16], const char *topic_name);
  void (*process_handshake_timeout)(void *handle, const uint8_t remote_guid[16]);
  uint32_t (*get_auth_message_size)(void *handle, void *message);
  uint32_t (*get_crypto_message_size)(void *handle, void *message);
  bool (*is_discovered_datawriter_liveliness_protected)(void *handle, uint64_t remote_writer);
};

// The slot names in slot order; the library exports each as
// `dds_sec_PluginManager_` + name.
#define SECURITY_PLUGIN_SLOTS(X)                          \
  X(initialize)                                           \
  X(initialize_v2)                                        \
  X(register_cryptotransform)                             \
  X(enable_cryptotransform)                               \
  X(finalize)                                             \
  X(create)                                               \
  X(destroy)                                              \
  X(get_authenticate_handle)                              \
  X(get_cryptographic_handle)                             \
  X(is_participant_creatable)                             \
  X(is_topic_creatable)                                   \
  X(is_datawriter_creatable)                              \
  X(get_datawriter_handle)                                \
  X(is_datareader_creatable)                              \
  X(get_datareader_handle)                                \
  X(encrypt_message)                                      \
  X(encrypt_single_message)                               \
  X(decrypt_message)                                      \
  X(get_datawriter_encrypted_submessage_size)             \
  X(get_datawriter_encrypted_message_size)                \
  X(encrypt_datawriter_submessage)                        \
  X(encrypt_single_datawriter_submessage)                 \
  X(encrypt_datareader_submessage)                        \
  X(encrypt_single_datareader_submessage)                 \
  X(decrypt_submessage)                                   \
  X(encrypt_serialized_payload)                           \
  X(decrypt_serialized_payload)                           \
  X(generate_pdp_parameter)                               \
  X(is_discovered_participant_connectable)                \
  X(generate_edp_parameter)                               \
  X(is_discovered_publication_connectable)                \
  X(is_discovered_subscription_connectable)               \
  X(announce_auth_message)                                \
  X(detect_auth_message)                                  \
  X(announce_crypto_message)                              \
  X(detect_crypto_message)                                \
  X(remove_participant)                                   \
  X(remove_datareader)                                    \
  X(remove_datawriter)                                    \
  X(remove_remote_participant)                            \
  X(remove_remote_datareader)                             \
  X(remove_remote_datawriter)                             \
  X(detect_is_auth_message_send)                          \
  X(is_connected_crypto_message)                          \
  X(is_datawriter_message_protected)                      \
  X(is_datawriter_submessage_protected)                   \
  X(is_datawriter_payload_protected)                      \
  X(is_datareader_message_protected)                      \
  X(is_datareader_submessage_protected)                   \
  X(is_remote_datawriter_payload_protected)               \
  X(create_builtin_datawriter_security_handle)            \
  X(create_builtin_datareader_security_handle)            \
  X(create_discovered_builtin_datawriter_security_handle) \
  X(create_discovered_builtin_datareader_security_handle) \
  X(destroy_auth_announce_message)                        \
  X(destroy_crypto_announce_message)                      \
  X(get_remote_participant_handshake_status)              \
  X(create_ddsrs_security_handle_for_datareader)          \
  X(create_ddsrs_security_handle_for_datawriter)          \
  X(process_handshake_timeout)                            \
  X(get_auth_message_size)                                \
  X(get_crypto_message_size)                              \
  X(is_discovered_datawriter_liveliness_protected)

inline constexpr size_t SECURITY_PLUGIN_SLOT_COUNT = 63;

// One slot: its name and where it sits in the table.
struct SecurityPluginSlot {
  const char *name;
  size_t offset;
};

// Every slot in slot order; the struct above follows the same order.
#define SECURITY_PLUGIN_SLOT_ENTRY(name) {#name, offsetof(SECURITY_PLUGIN_API, name)},
inline constexpr SecurityPluginSlot SECURITY_PLUGIN_SLOT_TABLE[] = {SECURITY_PLUGIN_SLOTS(SECURITY_PLUGIN_SLOT_ENTRY)};
#undef SECURITY_PLUGIN_SLOT_ENTRY

static_assert(sizeof(SECURITY_PLUGIN_SLOT_TABLE) / sizeof(SECURITY_PLUGIN_SLOT_TABLE[0]) == SECURITY_PLUGIN_SLOT_COUNT);
static_assert(sizeof(SECURITY_PLUGIN_API) == SECURITY_PLUGIN_SLOT_COUNT * sizeof(void (*)()));
static_assert(
    [] {
      for (size_t i = 0; i < SECURITY_PLUGIN_SLOT_COUNT; ++i)
        if (SECURITY_PLUGIN_SLOT_TABLE[i].offset != i * sizeof(void (*)())) return false;
      return true;
    }(),
    "SECURITY_PLUGIN_API's fields follow SECURITY_PLUGIN_SLOTS");

// The installed table, or null.
SECURITY_PLUGIN_API *security_plugin();
void security_plugin_install(SECURITY_PLUGIN_API *api);

// The core services the plug-in is handed when it is initialized. The layer
// that knows the domain entities installs them when the library is loaded;
// null until then.
const PMD_API *security_core_services();
void security_core_services_install(const PMD_API *api);

// Room a datagram keeps free for the message protection.
inline constexpr uint32_t RTPS_SECURE_MESSAGE_RESERVE = 75;

// Bytes sent, 0 for no items, or -1.
ssize_t rtps_deliver_from_writer_security(RTPSWriterIO *writer, const RTPSDeliveryItem *items, size_t count);
// One ACKNACK or NACK_FRAG: bytes sent, or -1.
ssize_t rtps_deliver_from_reader_security(RTPSReaderIO *reader, DomainParticipantProxy *remote, const Data *record);
