#include "test_secure_plugin.h"

#include <cstring>

namespace korvo::test {

namespace {

TestPlugin *g_current = nullptr;
constexpr uint8_t kMask = 0x5A;

uint32_t pad4(uint32_t n) {
  return (4 - n % 4) % 4;
}

void put16(uint8_t *p, uint16_t v) {
  std::memcpy(p, &v, 2);
}
void put32(uint8_t *p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// SEC_BODY of `plain`: 4-byte length, masked bytes, padding. Returns the
// submessage length, 0 when it does not fit.
uint32_t put_body(uint8_t *out, uint32_t capacity, const uint8_t *plain, uint32_t length) {
  const uint32_t body = 4 + length + pad4(length);
  if (4 + body > capacity || body > 0xFFFF) return 0;
  out[0] = 0x30;
  out[1] = 0x01;
  put16(out + 2, static_cast<uint16_t>(body));
  put32(out + 4, length);
  for (uint32_t i = 0; i < length; ++i) out[8 + i] = plain[i] ^ kMask;
  std::memset(out + 8 + length, 0, pad4(length));
  return 4 + body;
}

bool wrap_submessage(uint64_t writer, uint64_t reader, const uint8_t *plain, uint32_t length, uint8_t *out,
                     uint32_t capacity, uint32_t *out_length) {
  if (g_current == nullptr || g_current->fail_encrypt) return false;
  if (capacity < test_plugin_protected_size(length)) return false;
  out[0] = 0x31;
  out[1] = 0x01;
  put16(out + 2, 8);
  std::memcpy(out + 4, "KTST", 4);
  put32(out + 8, static_cast<uint32_t>(writer));
  uint32_t at = 12;
  at += put_body(out + at, capacity - at, plain, length);
  out[at] = 0x32;
  out[at + 1] = 0x01;
  put16(out + at + 2, 4);
  put32(out + at + 4, static_cast<uint32_t>(reader));
  *out_length = at + 8;
  return true;
}

bool wrap_message(const uint8_t *plain, uint32_t length, uint8_t *out, uint32_t capacity, uint32_t *out_length) {
  if (g_current == nullptr || g_current->fail_encrypt || length < 20 || capacity < 20 + 8) return false;
  std::memcpy(out, plain, 20);
  out[20] = 0x33;
  out[21] = 0x01;
  put16(out + 22, 4);
  std::memcpy(out + 24, "KTSM", 4);
  const uint32_t body = put_body(out + 28, capacity - 28, plain + 20, length - 20);
  if (body == 0 || 28 + body + 8 > capacity) return false;
  uint8_t *post = out + 28 + body;
  post[0] = 0x34;
  post[1] = 0x01;
  put16(post + 2, 4);
  put32(post + 4, 0);
  *out_length = 28 + body + 8;
  return true;
}

uint64_t get_writer_handle(void *, RTPSWriterIO *) {
  return g_current->writer_handle;
}
uint64_t get_reader_handle(void *, RTPSReaderIO *) {
  return g_current->reader_handle;
}
bool writer_sub(void *, RTPSWriterIO *) {
  return g_current->protect_submessages;
}
bool writer_msg(void *, RTPSWriterIO *) {
  return g_current->protect_messages;
}
bool reader_sub(void *, RTPSReaderIO *) {
  return g_current->protect_submessages;
}
bool reader_msg(void *, RTPSReaderIO *) {
  return g_current->protect_messages;
}
uint32_t protected_size(void *, uint64_t, uint64_t, uint32_t length) {
  return test_plugin_protected_size(length);
}

bool encrypt_writer_sub(void *, uint64_t writer, const uint8_t *plain, uint32_t length, uint8_t *out, uint32_t capacity,
                        uint32_t *out_length) {
  g_current->last_reader_handle = 0;
  return wrap_submessage(writer, 0, plain, length, out, capacity, out_length);
}

bool encrypt_single_writer_sub(void *, uint64_t writer, uint64_t reader, const uint8_t *plain, uint32_t length,
                               uint8_t *out, uint32_t capacity, uint32_t *out_length) {
  g_current->last_reader_handle = reader;
  return wrap_submessage(writer, reader, plain, length, out, capacity, out_length);
}

bool encrypt_single_reader_sub(void *, uint64_t writer, uint64_t reader, const uint8_t *plain, uint32_t length,
                               uint8_t *out, uint32_t capacity, uint32_t *out_length) {
  return wrap_submessage(reader, writer, plain, length, out, capacity, out_length);
}

bool encrypt_message(void *, const uint8_t *plain, uint32_t length, uint8_t *out, uint32_t capacity,
                     uint32_t *out_length) {
  return wrap_message(plain, length, out, capacity, out_length);
}

bool encrypt_single_message(void *, const uint8_t guid[16], const uint8_t *plain, uint32_t length, uint8_t *out,
                            uint32_t capacity, uint32_t *out_length) {
  ++g_current->single_message_calls;
  std::memcpy(g_current->last_receiver_guid, guid, 16);
  return wrap_message(plain, length, out, capacity, out_length);
}

}  // namespace

uint32_t test_plugin_protected_size(uint32_t length) {
  return 12 + 8 + length + pad4(length) + 8;
}

TestPlugin::TestPlugin() {
  api.get_datawriter_handle = get_writer_handle;
  api.get_datareader_handle = get_reader_handle;
  api.is_datawriter_submessage_protected = writer_sub;
  api.is_datawriter_message_protected = writer_msg;
  api.is_datareader_submessage_protected = reader_sub;
  api.is_datareader_message_protected = reader_msg;
  api.get_datawriter_encrypted_submessage_size = protected_size;
  api.encrypt_datawriter_submessage = encrypt_writer_sub;
  api.encrypt_single_datawriter_submessage = encrypt_single_writer_sub;
  api.encrypt_single_datareader_submessage = encrypt_single_reader_sub;
  api.encrypt_message = encrypt_message;
  api.encrypt_single_message = encrypt_single_message;
  g_current = this;
  security_plugin_install(&api);
}

TestPlugin::~TestPlugin() {
  security_plugin_install(nullptr);
  g_current = nullptr;
}

TestPlugin *TestPlugin::current() {
  return g_current;
}

std::vector<uint8_t> test_plugin_unwrap(const uint8_t *bytes, size_t length) {
  if (length < 12 + 8 + 8 || bytes[0] != 0x31 || std::memcmp(bytes + 4, "KTST", 4) != 0) return {};
  const uint8_t *body = bytes + 12;
  if (body[0] != 0x30) return {};
  const uint32_t body_length = get16(body + 2);
  const uint32_t plain = get32(body + 4);
  if (plain + 4 > body_length || 12 + 4 + size_t(body_length) + 8 > length) return {};
  std::vector<uint8_t> out(plain);
  for (uint32_t i = 0; i < plain; ++i) out[i] = body[8 + i] ^ kMask;
  return out;
}

}  // namespace korvo::test
