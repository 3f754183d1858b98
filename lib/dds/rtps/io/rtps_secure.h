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

#include <cstdint>

#include "rtps_io.h"

// Slots of the security plug-in that the send path calls, each with the
// participant's security handle first. The encrypt slots write the protected
// form of `plain` into `out` (room `capacity`), set `*out_length` and answer
// true on success.
struct SECURITY_PLUGIN_API {
  uint64_t (*get_datawriter_handle)(void *handle, RTPSWriterIO *writer);
  uint64_t (*get_datareader_handle)(void *handle, RTPSReaderIO *reader);
  bool (*is_datawriter_submessage_protected)(void *handle, RTPSWriterIO *writer);
  bool (*is_datawriter_message_protected)(void *handle, RTPSWriterIO *writer);
  bool (*is_datareader_submessage_protected)(void *handle, RTPSReaderIO *reader);
  bool (*is_datareader_message_protected)(void *handle, RTPSReaderIO *reader);
  uint32_t (*get_datawriter_encrypted_submessage_size)(void *handle, uint64_t writer, uint64_t reader,
                                                       uint32_t plain_length);
  bool (*encrypt_datawriter_submessage)(void *handle, uint64_t writer, const uint8_t *plain, uint32_t length,
                                        uint8_t *out, uint32_t capacity, uint32_t *out_length);
  bool (*encrypt_single_datawriter_submessage)(void *handle, uint64_t writer, uint64_t reader, const uint8_t *plain,
                                               uint32_t length, uint8_t *out, uint32_t capacity, uint32_t *out_length);
  bool (*encrypt_single_datareader_submessage)(void *handle, uint64_t writer, uint64_t reader, const uint8_t *plain,
                                               uint32_t length, uint8_t *out, uint32_t capacity, uint32_t *out_length);
  bool (*encrypt_message)(void *handle, const uint8_t *plain, uint32_t length, uint8_t *out, uint32_t capacity,
                          uint32_t *out_length);
  bool (*encrypt_single_message)(void *handle, const uint8_t receiver_guid[16], const uint8_t *plain, uint32_t length,
                                 uint8_t *out, uint32_t capacity, uint32_t *out_length);
};

// The installed table, or null.
SECURITY_PLUGIN_API *security_plugin();
void security_plugin_install(SECURITY_PLUGIN_API *api);

// Room a datagram keeps free for the message protection.
inline constexpr uint32_t RTPS_SECURE_MESSAGE_RESERVE = 75;

// Bytes sent, 0 for no items, or -1.
ssize_t rtps_deliver_from_writer_security(RTPSWriterIO *writer, const RTPSDeliveryItem *items, size_t count);
// One ACKNACK or NACK_FRAG: bytes sent, or -1.
ssize_t rtps_deliver_from_reader_security(RTPSReaderIO *reader, DomainParticipantProxy *remote, const Data *record);
