// Store names, reader identities and the installed host hooks.
#include "persistence_types.h"

#include <korvodds/md5.h>

#include "data.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace korvo::persist {

namespace {
// Holds only the pointer, so an installed Host must outlive its use; the release store and acquire
// load make its fields visible to a thread that reads the pointer.
std::atomic<const Host *> g_host{nullptr};

// Fixes the byte order whatever the CPU, so the digest in store_digits is the same on every
// machine: 0x01020304 becomes 04 03 02 01.
void put_le32(uint8_t out[4], uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Copy a value into a field; false when it does not fit.
bool take_value(std::string_view value, char out[IDENTITY_MAX + 1]) {
  // A value of exactly IDENTITY_MAX bytes still fits, as the buffer has one more for the
  // terminator.
  if (value.size() > IDENTITY_MAX) return false;
  std::memcpy(out, value.data(), value.size());
  out[value.size()] = '\0';
  return true;
}
}  // namespace

void install_host(const Host *h) {
  g_host.store(h, std::memory_order_release);
}

const Host *host() {
  return g_host.load(std::memory_order_acquire);
}

// Hashes the fields in a fixed order and width; changing either yields different digits for the
// same endpoint.
void store_digits(int32_t domain_id, bool writer, int64_t row_id, const char *topic_name, const char *type_name,
                  char out[33]) {
  crypto_md5_ctx ctx;
  crypto_md5_init(&ctx);
  uint8_t word[4];
  put_le32(word, static_cast<uint32_t>(domain_id));
  crypto_md5_update(&ctx, word, 4);
  // Both words are 10 characters long, so one length serves either.
  crypto_md5_update(&ctx, writer ? "datawriter" : "datareader", 10);
  put_le32(word, static_cast<uint32_t>(row_id));
  crypto_md5_update(&ctx, word, 4);
  crypto_md5_update(&ctx, topic_name, std::strlen(topic_name));
  crypto_md5_update(&ctx, type_name, std::strlen(type_name));
  uint8_t digest[CRYPTO_MD5_DIGEST_LENGTH];
  crypto_md5_final(digest, &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  out[32] = '\0';
}

// Keys must match exactly, and blanks are skipped only in front of a value: "name=
// r1;x;namespace=ns" gives "r1" and "ns", with "x" ignored for lack of '='. An overlong value ends
// the parse with false, perhaps after name was filled, so use the outputs only on true.
bool reader_identity(const uint8_t *user_data, uint32_t length, char name[IDENTITY_MAX + 1],
                     char name_space[IDENTITY_MAX + 1]) {
  name[0] = name_space[0] = '\0';
  if (user_data == nullptr) return false;
  // The text ends at the value's length or its first zero byte.
  const auto *text = reinterpret_cast<const char *>(user_data);
  const size_t n = strnlen(text, length);
  std::string_view rest(text, n);
  bool have_name = false;
  bool have_space = false;
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, eq);
    std::string_view value = pair.substr(eq + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    // The first pair of each key counts.
    if (key == "name" && !have_name) {
      if (!take_value(value, name)) return false;
      have_name = true;
    } else if (key == "namespace" && !have_space) {
      if (!take_value(value, name_space)) return false;
      have_space = true;
    }
  }
  // A namespace without a name is no identity, so it is cleared.
  if (!have_name) name_space[0] = '\0';
  return have_name;
}

void endpoint_guid(const uint8_t prefix[12], uint32_t entity_id, uint8_t out[16]) {
  std::memcpy(out, prefix, 12);
  // Most significant byte first, unlike put_le32: 0x000001c1 becomes 00 00 01 c1, which split_guid
  // reads back.
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(entity_id >> (24 - 8 * i));
}

// The caller owns the returned record. With a size of zero or less it has no payload and bytes is
// not read.
Data *record_with_payload(const void *bytes, int size) {
  Data *record = Data_alloc();
  if (record == nullptr) return nullptr;
  record->kind = RTPS_KIND_DATA;
  record->sample.payload_is_serialized = 1;
  if (size > 0) {
    void *payload = Data_alloc_serialized(record, static_cast<size_t>(size));
    if (payload == nullptr) {
      PERSIST_LOG(GLOG_LEVEL_FATAL, "out of memory: Cannot allocate serialized payload to data");
      Data_free(record);
      return nullptr;
    }
    std::memcpy(payload, bytes, static_cast<size_t>(size));
  }
  return record;
}

// The blob must hold at least 16 bytes, since no length is checked here.
void split_guid(const void *blob, Data *record) {
  const auto *g = static_cast<const uint8_t *>(blob);
  std::memcpy(record->source_prefix, g, 12);
  // Widening before the shift keeps a first byte of 0x80 or more out of a signed int's sign bit.
  record->writer_id = uint32_t(g[12]) << 24 | uint32_t(g[13]) << 16 | uint32_t(g[14]) << 8 | g[15];
}

}  // namespace korvo::persist
