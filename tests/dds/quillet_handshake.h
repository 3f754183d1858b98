// The tests' plug-in with a shared test secret: a real handshake between two
// participants and keyed, reversible transforms. NOT CRYPTOGRAPHY: the
// "MAC" is a keyed FNV-1a hash and the cipher an XOR keystream from
// splitmix64; they only make the secured road observable in tests (a peer
// without the secret is refused, wrong keys do not decode, nothing travels
// plain).
//
// Handshake over the stateless endpoints, symmetric, 50 ms resends driven by
// the library's timer:
//   HELLO  "QHS1" sender prefix(12) challenge(8)
//   PROOF  "QHS2" sender prefix(12) challenge(8) echoed peer challenge(8)
//          tag(8) = mac(secret, echo | challenge | sender prefix)
// A participant that has verified its peer's PROOF (and sent its own) is
// authenticated; both derive the pair key mac(secret, "pair" | the two
// challenges, lower prefix first). Its crypto token, sent over the volatile
// endpoints, is "QCT1" sender prefix(12) nonce(8) participant key XOR
// keystream(pair key, nonce)(8) tag(8) = mac(pair key, all before).
//
// Each participant protects what it sends with its own participant key; a
// receiver opens it with the key from the sender's token. The SPDP,
// stateless and volatile endpoints are never protected at submessage level:
// they carry what comes before the keys.
//   submessage: SEC_PREFIX (0x31: "KQST", nonce 4) SEC_BODY (0x30: length 4,
//               keystream bytes, padding) SEC_POSTFIX (0x32: tag 4)
//   payload:    length 4, nonce 4, keystream bytes, tag 4
#pragma once

#include <cstdint>
#include <string>

struct PMD_API;

namespace korvo::test::quillet {

// A participant handle of the keyed plug-in for `secret` (not empty).
void *create(void *participant, const PMD_API *core, const std::string &secret);
bool owns(void *handle);
void destroy(void *handle);

// Discovery and the handshake.
int32_t connectable(void *handle, const uint8_t remote[16]);
bool detect_auth(void *handle, const uint8_t remote[16], const uint8_t *payload, uint32_t length);
bool detect_crypto(void *handle, const uint8_t remote[16], const uint8_t *payload, uint32_t length);
int32_t status(void *handle, const uint8_t remote[16]);
void timeout(void *handle, const uint8_t remote[16]);
void forget(void *handle, const uint8_t remote[16]);
bool keyed(void *handle, const uint8_t remote[16]);

// Messages handed to the library: ours or not, their size and bytes (an
// announced message is consumed), and their release.
bool is_message(void *message);
uint32_t message_size(void *message);
bool announce(void *message, uint8_t *out);
void release(void *message);

// Protection decisions by entity id, and the crypto handle of a remote
// participant's writers.
bool protects_entity(uint32_t entity_id);
uint64_t remote_writer_handle(void *handle, const uint8_t remote[16]);
bool is_remote_writer_handle(uint64_t writer);
inline constexpr uint64_t kUserWriterHandle = 0x1011;

// The transforms.
uint32_t protected_size(uint32_t length);
bool wrap_submessage(void *handle, const uint8_t *plain, uint32_t length, uint8_t *out, uint32_t capacity,
                     uint32_t *out_length);
bool unwrap_submessage(void *handle, const uint8_t sender[16], const uint8_t *secured, uint32_t length, bool *error,
                       uint8_t *plain, uint32_t capacity, uint32_t *plain_length);
bool wrap_payload(void *handle, const uint8_t *plain, uint32_t length, uint8_t *out, uint32_t *out_length);
bool unwrap_payload(void *handle, uint64_t writer, const uint8_t *secured, uint32_t length, uint8_t *out,
                    uint32_t *out_length);

}  // namespace korvo::test::quillet
