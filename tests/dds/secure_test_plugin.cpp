// The tests' own security plug-in: the functions of every slot, answering from
// the current TestPluginState. Built into test programs and, unchanged, into
// the shared library the loader opens.
#include "secure_test_plugin.h"

#include <cstdlib>
#include <cstring>

#include "quillet_handshake.h"
#include "secure_test_plugin_endpoints.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace korvo::test {

namespace {

// In use until a test installs its own state, and again whenever test_plugin_use_state gets a null
// pointer, so g_state never holds null.
TestPluginState g_default;
// Swapped by a test while the participant's threads call the plug-in.
std::atomic<TestPluginState *> g_state{&g_default};
// XOR with a constant undoes itself, so the same mask() both hides and restores: 0x01 becomes
// 0x5B, and 0x5B becomes 0x01 again.
constexpr uint8_t kMask = 0x5A;

// Loads the pointer anew on each call, so two calls in one function may see different states if a
// test swaps in between. Functions that need one consistent view take the reference once and keep
// it.
TestPluginState &state() {
  return *g_state;
}

// Bytes needed to reach the next multiple of four. The outer modulo turns 4 into 0 for lengths
// already aligned: 5 gives 3, 8 gives 0.
uint32_t pad4(uint32_t n) {
  return (4 - n % 4) % 4;
}

// These four helpers use memcpy because the fields may sit at any address, where a cast pointer
// could be misaligned. Values keep the host's byte order, which matches the little-endian flag
// 0x01 in the submessage headers on a little-endian host.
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

// Works byte by byte, so out and in may be the same buffer.
void mask(uint8_t *out, const uint8_t *in, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) out[i] = in[i] ^ kMask;
}

// SEC_BODY of `plain`: 4-byte length, masked bytes, padding. Returns the
// submessage length, 0 when it does not fit.
uint32_t put_body(uint8_t *out, uint32_t capacity, const uint8_t *plain, uint32_t length) {
  // Counted in 64 bits so that a length near the 32-bit limit can't wrap and pass the check below.
  // For 5 plain bytes the body is 4 + 5 + 3 = 12, and with the submessage header the function
  // returns 16.
  const uint64_t body = 4 + uint64_t(length) + pad4(length);
  // The header's length field has 16 bits, so a larger body is refused even when the buffer could
  // hold it. Nothing has been written yet at this point.
  if (4 + body > capacity || body > 0xFFFF) return 0;
  out[0] = 0x30;
  out[1] = 0x01;
  put16(out + 2, static_cast<uint16_t>(body));
  put32(out + 4, length);
  mask(out + 8, plain, length);
  std::memset(out + 8 + length, 0, pad4(length));
  return static_cast<uint32_t>(4 + body);
}

// The plain bytes of a SEC_BODY at `body` within `available` bytes; false
// when it is not one of ours or overruns.
bool take_body(const uint8_t *body, size_t available, const uint8_t **plain, uint32_t *length) {
  // Eight bytes are the submessage header plus the length word, the least that must be there
  // before either length can be read.
  if (available < 8 || body[0] != 0x30) return false;
  const uint32_t body_length = get16(body + 2);
  const uint32_t n = get32(body + 4);
  // Two nested bounds: the plain length must fit in the body, and the body in the bytes at hand.
  // The body may be longer than n + 4 because of padding: n = 5 with a body length of 12 passes.
  // The sums are 64-bit so a huge n read from the wire can't wrap.
  if (uint64_t(n) + 4 > body_length || 4 + uint64_t(body_length) > available) return false;
  *plain = body + 8;
  *length = n;
  // The returned pointer leads into the caller's buffer and the bytes there are still masked, so
  // the caller must run mask() over them while that buffer lives.
  return true;
}

// Lays out a 12-byte prefix, the body and an 8-byte postfix. Five plain bytes become 12 + 16 + 8 =
// 36, the figure test_plugin_protected_size gives. The first handle goes into the prefix and the
// second into the postfix, each cut to its low 32 bits.
bool wrap_submessage(uint64_t writer, uint64_t reader, const uint8_t *plain, uint32_t length, uint8_t *out,
                     uint32_t capacity, uint32_t *out_length) {
  if (state().fail_encrypt || capacity < test_plugin_protected_size(length)) return false;
  out[0] = 0x31;
  out[1] = 0x01;
  // The prefix carries eight bytes after its header: the four-byte tag that test_plugin_unwrap
  // looks for, and the handle.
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

// The 20-byte RTPS header stays readable in front, and only what follows it is masked. A 25-byte
// message becomes 20 + 8 + 16 + 8 = 52 bytes. The tag differs from the submessage one, so neither
// unwrapping path accepts the other's output.
bool wrap_message(const uint8_t *plain, uint32_t length, uint8_t *out, uint32_t capacity, uint32_t *out_length) {
  // Both lower limits protect subtractions further down: length - 20 and capacity - 28 are
  // unsigned and would wrap to huge values. A message of exactly 20 bytes is accepted and gets an
  // empty body.
  if (state().fail_encrypt || length < 20 || capacity < 20 + 8) return false;
  std::memcpy(out, plain, 20);
  out[20] = 0x33;
  out[21] = 0x01;
  put16(out + 22, 4);
  std::memcpy(out + 24, "KTSM", 4);
  const uint32_t body = put_body(out + 28, capacity - 28, plain + 20, length - 20);
  // put_body knows only the room for the body, so the eight bytes of the postfix are checked here,
  // before they are written.
  if (body == 0 || 28 + uint64_t(body) + 8 > capacity) return false;
  uint8_t *post = out + 28 + body;
  post[0] = 0x34;
  post[1] = 0x01;
  put16(post + 2, 4);
  put32(post + 4, 0);
  *out_length = 28 + body + 8;
  return true;
}

}  // namespace

TestPluginState *test_plugin_state() {
  return g_state;
}

// Only the pointer is swapped. A call already under way keeps its reference to the former state,
// so that object must stay alive until such calls have returned.
void test_plugin_use_state(TestPluginState *s) {
  g_state = s != nullptr ? s : &g_default;
}

// Must stay in step with the layout wrap_submessage writes, which relies on this sum as its
// capacity check.
uint32_t test_plugin_protected_size(uint32_t length) {
  return 12 + 8 + length + pad4(length) + 8;
}

// An empty result stands for refusal, and also for a body that holds zero plain bytes; callers
// can't tell the two apart. The last eight bytes are set aside as the postfix, but their content
// isn't examined.
std::vector<uint8_t> test_plugin_unwrap(const uint8_t *bytes, size_t length) {
  if (length < 12 + 8 + 8 || bytes[0] != 0x31 || std::memcmp(bytes + 4, "KTST", 4) != 0) return {};
  const uint8_t *plain = nullptr;
  uint32_t n = 0;
  if (!take_body(bytes + 12, length - 12 - 8, &plain, &n)) return {};
  std::vector<uint8_t> out(n);
  mask(out.data(), plain, n);
  return out;
}

}  // namespace korvo::test

namespace quillet = korvo::test::quillet;
using korvo::test::state;
using korvo::test::TestPluginState;

// g_state has internal linkage, so a program and a library both built from this source each have
// their own. The unmangled name lets a test look up the library's accessor after loading it.
PLUGIN_EXPORT TestPluginState *korvo_test_plugin_state() {
  return korvo::test::test_plugin_state();
}

// ---- Life cycle and crypto-transform modules --------------------------------

PLUGIN_EXPORT int32_t dds_sec_PluginManager_initialize(void) {
  ++state().initialize_calls;
  return 1;
}

// Keeps the two pointers without copying what they point to. The core table is used later, when
// participants are created and their GUID prefix is asked for, so it must still be valid then.
PLUGIN_EXPORT int32_t dds_sec_PluginManager_initialize_v2(const glog_config *logging, const PMD_API *core) {
  TestPluginState &s = state();
  ++s.initialize_v2_calls;
  s.logging = logging;
  s.core = core;
  // A process that cannot reach the state (another program under test) sets
  // its answers here.
  if (const char *answers = std::getenv("KORVO_TEST_PLUGIN"); answers != nullptr) {
    // Words are found anywhere in the string, and deny_participant is overwritten even when "deny"
    // is absent. The secret runs to the end of the string, so it belongs last:
    // "fail-init,secret=abc" makes initialization answer 0 and sets the secret to "abc".
    s.deny_participant = std::strstr(answers, "deny") != nullptr;
    if (const char *secret = std::strstr(answers, "secret="); secret != nullptr) s.secret = secret + 7;
    if (std::strstr(answers, "fail-init") != nullptr) s.initialize_answer = 0;
  }
  return s.initialize_answer;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_register_cryptotransform(uint8_t index, void *transform) {
  TestPluginState &s = state();
  // Compared as signed numbers, so a negative refuse_register_index matches no slot and refuses
  // nothing.
  if (int32_t(index) == s.refuse_register_index) return false;
  // Slots may arrive in any order: registering index 3 first grows the list to four entries and
  // leaves the first three empty. A second registration of an index replaces the first.
  if (s.registered.size() <= index) s.registered.resize(size_t(index) + 1);
  s.registered[index] = transform;
  return true;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_enable_cryptotransform(uint8_t index) {
  // Recorded before the answer is given, so a test also sees the attempts that were refused.
  state().enabled.push_back(index);
  return !state().refuse_enable;
}

PLUGIN_EXPORT void dds_sec_PluginManager_finalize(void) {
  ++state().finalize_calls;
}

// ---- Participants and endpoints ---------------------------------------------

PLUGIN_EXPORT void *dds_sec_PluginManager_create(void *participant) {
  TestPluginState &s = state();
  // Every request is recorded, even one that gets no handle. After that, no_participant_handle
  // wins over a secret; with neither set, the state's own address serves as a non-null handle.
  s.created.push_back(participant);
  if (!s.no_participant_handle && !s.secret.empty()) return quillet::create(participant, s.core, s.secret);
  return s.no_participant_handle ? nullptr : &s;
}

PLUGIN_EXPORT void dds_sec_PluginManager_destroy(void *handle) {
  // Called without an owns() test, so quillet::destroy also receives the state address that
  // creation hands out when there is no secret.
  quillet::destroy(handle);
  ++state().destroyed;
}

PLUGIN_EXPORT uint64_t dds_sec_PluginManager_get_authenticate_handle(void *) {
  return 0xA1;
}

PLUGIN_EXPORT uint64_t dds_sec_PluginManager_get_cryptographic_handle(void *) {
  return 0xC1;
}

// The prefix is written only on success. A prefix set by the test comes first, with all zeros
// meaning "not set"; next comes the participant's own GUID from the core table, whose first 12 of
// 16 bytes are the prefix.
PLUGIN_EXPORT bool dds_sec_PluginManager_is_participant_creatable(void *, void *participant, uint8_t prefix[12]) {
  const TestPluginState &s = state();
  if (s.deny_participant) return false;
  static constexpr uint8_t kZero[12] = {};
  if (std::memcmp(s.guid_prefix, kZero, 12) != 0) {
    std::memcpy(prefix, s.guid_prefix, 12);
  } else if (s.core != nullptr && s.core->DomainParticipant_get_guid != nullptr) {
    uint8_t guid[16];
    s.core->DomainParticipant_get_guid(participant, guid);
    std::memcpy(prefix, guid, 12);
  } else {
    return false;  // no prefix to give
  }
  return true;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_is_topic_creatable(void *, void *, void *, const char *) {
  return true;
}

PLUGIN_EXPORT uint64_t dds_sec_PluginManager_get_datawriter_handle(void *handle, RTPSWriterIO *writer) {
  // In RTPS the two top bits of the entity kind, the id's low byte, are both set for built-in
  // endpoints. So 0x00000102 passes as a user writer, while a kind of 0xC2 falls through to the
  // state's handle.
  if (quillet::owns(handle) && quillet::protects_entity(writer->entity_id) && (writer->entity_id & 0xc0) != 0xc0)
    return quillet::kUserWriterHandle;
  return state().writer_handle;
}

PLUGIN_EXPORT uint64_t dds_sec_PluginManager_get_datareader_handle(void *, RTPSReaderIO *) {
  return state().reader_handle;
}

// ---- Message and submessage protection --------------------------------------

PLUGIN_EXPORT bool dds_sec_PluginManager_encrypt_message(void *, const uint8_t *plain, uint32_t length, uint8_t *out,
                                                         uint32_t capacity, uint32_t *out_length) {
  return korvo::test::wrap_message(plain, length, out, capacity, out_length);
}

PLUGIN_EXPORT bool dds_sec_PluginManager_encrypt_single_message(void *, const uint8_t guid[16], const uint8_t *plain,
                                                                uint32_t length, uint8_t *out, uint32_t capacity,
                                                                uint32_t *out_length) {
  // Counted and recorded before wrapping, so a failed encryption shows up too. The receiver has no
  // effect on the bytes produced, which are the same as for encrypt_message.
  ++state().single_message_calls;
  std::array<uint8_t, 16> receiver{};
  std::memcpy(receiver.data(), guid, 16);
  state().last_receiver_guid.store(receiver);
  return korvo::test::wrap_message(plain, length, out, capacity, out_length);
}

// The whole protected message (header first) back to the plain message.
PLUGIN_EXPORT bool dds_sec_PluginManager_decrypt_message(void *, const uint8_t *, const uint8_t *secured,
                                                         uint32_t length, uint8_t *plain, uint32_t *plain_length) {
  // The minimum keeps the subtraction in the next check from wrapping. On entry *plain_length is
  // the room in plain, on success the size written: a 52-byte message leaves 16 bytes for the body
  // and gives back 20 + 5 = 25.
  if (length < 28 + 8 || secured[20] != 0x33 || std::memcmp(secured + 24, "KTSM", 4) != 0) return false;
  const uint8_t *body = nullptr;
  uint32_t n = 0;
  if (!korvo::test::take_body(secured + 28, length - 28 - 8, &body, &n) || 20 + uint64_t(n) > *plain_length)
    return false;
  std::memcpy(plain, secured, 20);
  korvo::test::mask(plain + 20, body, n);
  *plain_length = 20 + n;
  return true;
}

PLUGIN_EXPORT uint32_t dds_sec_PluginManager_get_datawriter_encrypted_submessage_size(void *, uint64_t, uint64_t,
                                                                                      uint32_t length) {
  return korvo::test::test_plugin_protected_size(length);
}

PLUGIN_EXPORT uint32_t dds_sec_PluginManager_get_datawriter_encrypted_message_size(void *, uint32_t length) {
  // An upper bound when length includes the RTPS header, since wrap_message copies those 20 bytes
  // in front instead of masking them: 25 gives 72, of which 52 are used.
  return 28 + 8 + length + korvo::test::pad4(length) + 8;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_encrypt_datawriter_submessage(void *handle, uint64_t writer,
                                                                       const uint8_t *plain, uint32_t length,
                                                                       uint8_t *out, uint32_t capacity,
                                                                       uint32_t *out_length) {
  if (quillet::owns(handle)) return quillet::wrap_submessage(handle, plain, length, out, capacity, out_length);
  // Zero records that the submessage was meant for no single reader; the variant below stores the
  // reader's handle instead.
  state().last_reader_handle.store(0);
  return korvo::test::wrap_submessage(writer, 0, plain, length, out, capacity, out_length);
}

PLUGIN_EXPORT bool dds_sec_PluginManager_encrypt_single_datawriter_submessage(void *handle, uint64_t writer,
                                                                              uint64_t reader, const uint8_t *plain,
                                                                              uint32_t length, uint8_t *out,
                                                                              uint32_t capacity, uint32_t *out_length) {
  if (quillet::owns(handle)) return quillet::wrap_submessage(handle, plain, length, out, capacity, out_length);
  state().last_reader_handle.store(reader);
  return korvo::test::wrap_submessage(writer, reader, plain, length, out, capacity, out_length);
}

PLUGIN_EXPORT bool dds_sec_PluginManager_encrypt_datareader_submessage(void *handle, uint64_t reader,
                                                                       const uint8_t *plain, uint32_t length,
                                                                       uint8_t *out, uint32_t capacity,
                                                                       uint32_t *out_length) {
  if (quillet::owns(handle)) return quillet::wrap_submessage(handle, plain, length, out, capacity, out_length);
  return korvo::test::wrap_submessage(reader, 0, plain, length, out, capacity, out_length);
}

PLUGIN_EXPORT bool dds_sec_PluginManager_encrypt_single_datareader_submessage(void *handle, uint64_t writer,
                                                                              uint64_t reader, const uint8_t *plain,
                                                                              uint32_t length, uint8_t *out,
                                                                              uint32_t capacity, uint32_t *out_length) {
  if (quillet::owns(handle)) return quillet::wrap_submessage(handle, plain, length, out, capacity, out_length);
  // The sending side's handle goes first, so here the reader lands in the prefix and the writer in
  // the postfix. Neither reader variant touches last_reader_handle.
  return korvo::test::wrap_submessage(reader, writer, plain, length, out, capacity, out_length);
}

PLUGIN_EXPORT bool dds_sec_PluginManager_decrypt_submessage(void *handle, const uint8_t *sender, const uint8_t *secured,
                                                            uint32_t length, bool *error, uint8_t *plain,
                                                            uint32_t capacity, uint32_t *plain_length) {
  if (quillet::owns(handle)) {
    // Starts as true so that an unwrap that returns without setting it is reported as an error.
    // The local variable is needed because the caller may pass a null error pointer.
    bool failed = true;
    const bool opened =
        quillet::unwrap_submessage(handle, sender, secured, length, &failed, plain, capacity, plain_length);
    if (error != nullptr) *error = failed;
    return opened;
  }
  const std::vector<uint8_t> out = korvo::test::test_plugin_unwrap(secured, length);
  // Set before the capacity check, so error speaks only of the unwrapping: a buffer that is too
  // small gives false with error cleared.
  if (error != nullptr) *error = out.empty();
  if (out.empty() || out.size() > capacity) return false;
  std::memcpy(plain, out.data(), out.size());
  *plain_length = static_cast<uint32_t>(out.size());
  return true;
}

// ---- Payload protection -----------------------------------------------------

PLUGIN_EXPORT bool dds_sec_PluginManager_encrypt_serialized_payload(void *handle, uint64_t, const uint8_t *plain,
                                                                    uint32_t length, uint8_t *out, uint32_t *out_length,
                                                                    uint8_t *inline_qos, uint32_t *inline_qos_length) {
  if (quillet::owns(handle)) {
    if (inline_qos_length != nullptr) *inline_qos_length = 0;
    return quillet::wrap_payload(handle, plain, length, out, out_length);
  }
  // *out_length holds the room in out on entry and the size used on return. The format is a length
  // word and the masked bytes, without padding, so 5 bytes become 9.
  if (state().fail_encrypt || 4 + uint64_t(length) > *out_length) return false;
  korvo::test::put32(out, length);
  korvo::test::mask(out + 4, plain, length);
  *out_length = 4 + length;
  // A null length pointer means the caller takes no extra inline QoS, and the payload alone is
  // then a success. Otherwise the list must fit, or the call fails although out has already been
  // filled.
  if (inline_qos_length == nullptr) return true;
  const std::vector<uint8_t> &extra = state().payload_inline_qos;
  if (inline_qos == nullptr || extra.size() > *inline_qos_length) return false;
  if (!extra.empty()) std::memcpy(inline_qos, extra.data(), extra.size());
  *inline_qos_length = uint32_t(extra.size());
  return true;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_decrypt_serialized_payload(void *handle, uint64_t writer, uint64_t,
                                                                    const uint8_t *secured, uint32_t length,
                                                                    const void *, uint8_t *out, uint32_t *out_length) {
  // Comes before the owns() test so that a scripted failure affects quillet participants as well.
  if (korvo::test::test_plugin_decrypt_fails()) return false;
  if (quillet::owns(handle)) return quillet::unwrap_payload(handle, writer, secured, length, out, out_length);
  if (length < 4) return false;
  const uint32_t n = korvo::test::get32(secured);
  // The claimed length must fit both the bytes received and the room in out, which *out_length
  // gives on entry. Bytes beyond the claimed length are ignored.
  if (uint64_t(n) + 4 > length || n > *out_length) return false;
  korvo::test::mask(out, secured + 4, n);
  *out_length = n;
  return true;
}

// ---- Discovery --------------------------------------------------------------

PLUGIN_EXPORT bool dds_sec_PluginManager_generate_pdp_parameter(void *, int32_t, uint8_t *, uint32_t *budget,
                                                                const uint8_t *const **parameters, uint16_t *count) {
  *budget = 0;
  *parameters = nullptr;
  *count = 0;
  // Success with a null list and a zero count means there is nothing to add to the announcement.
  return true;
}

PLUGIN_EXPORT int32_t dds_sec_PluginManager_is_discovered_participant_connectable(void *handle, const uint8_t *remote,
                                                                                  const uint8_t *const *, uint32_t,
                                                                                  const uint8_t *, uint32_t) {
  if (quillet::owns(handle)) return quillet::connectable(handle, remote);
  return 1;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_generate_edp_parameter(void *, void *, int32_t, const char *, int32_t,
                                                                const char *, uint32_t *,
                                                                const uint8_t *const **parameters, uint16_t *count) {
  *parameters = nullptr;
  *count = 0;
  // Unlike the participant variant, this one leaves the caller's budget value as it was.
  return true;
}

// ---- Handshake and key exchange ---------------------------------------------

PLUGIN_EXPORT bool dds_sec_PluginManager_announce_auth_message(void *handle, int32_t, uint8_t *out, uint32_t *,
                                                               uint8_t *, void *message) {
  if (quillet::owns(handle)) return quillet::announce(message, out);
  TestPluginState &s = state();
  if (s.refuse_auth_message) return false;
  ++s.auth_messages_sent;
  // Fills exactly the size get_auth_message_size reports, so out must have at least that much room
  // and the field must not grow between the two calls. Refused announcements return earlier and
  // aren't counted.
  std::memset(out, 0xA5, s.auth_message_size);
  return true;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_detect_auth_message(void *handle, const uint8_t *remote, int32_t,
                                                             const uint8_t *payload, uint32_t length, const uint8_t *,
                                                             uint32_t) {
  if (quillet::owns(handle)) return quillet::detect_auth(handle, remote, payload, length);
  // Without a quillet handle no payload is ever taken for a handshake message; progress then comes
  // only from the scripted handshake status.
  return false;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_announce_crypto_message(void *handle, int32_t, uint8_t *out, uint32_t *,
                                                                 uint8_t *, void *message) {
  if (quillet::owns(handle)) return quillet::announce(message, out);
  return false;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_detect_crypto_message(void *handle, const uint8_t *remote, int32_t,
                                                               const uint8_t *payload, uint32_t length) {
  if (quillet::owns(handle)) return quillet::detect_crypto(handle, remote, payload, length);
  return false;
}

PLUGIN_EXPORT void dds_sec_PluginManager_remove_participant(void *, void *participant) {
  state().removed.push_back(participant);
}

PLUGIN_EXPORT void dds_sec_PluginManager_remove_remote_participant(void *handle, const uint8_t *remote) {
  quillet::forget(handle, remote);
}
// The endpoint handles given out here are plain numbers with no storage behind them, so there is
// nothing to release.
PLUGIN_EXPORT void dds_sec_PluginManager_remove_remote_datareader(void *, void *, uint64_t) {}
PLUGIN_EXPORT void dds_sec_PluginManager_remove_remote_datawriter(void *, void *, uint64_t) {}

PLUGIN_EXPORT bool dds_sec_PluginManager_detect_is_auth_message_send(void *, const uint8_t *) {
  return false;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_is_connected_crypto_message(void *handle, const uint8_t *remote) {
  if (quillet::owns(handle)) return quillet::keyed(handle, remote);
  // Other handles have no key exchange, so every remote counts as connected from the start.
  return true;
}

// ---- Protection predicates --------------------------------------------------

PLUGIN_EXPORT bool dds_sec_PluginManager_is_datawriter_message_protected(void *, RTPSWriterIO *) {
  return state().protect_messages;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_is_datawriter_submessage_protected(void *handle, RTPSWriterIO *writer) {
  // A quillet participant leaves the entities it doesn't protect in plain form whatever the state
  // says; for the others the state's switch decides.
  if (quillet::owns(handle) && !quillet::protects_entity(writer->entity_id)) return false;
  return state().protect_submessages;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_is_datawriter_payload_protected(void *handle, uint64_t writer) {
  // Only the handle that get_datawriter_handle gives to protected user writers qualifies, so
  // built-in writers of a quillet participant keep plain payloads.
  if (quillet::owns(handle) && writer != quillet::kUserWriterHandle) return false;
  return state().protect_payloads;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_is_datareader_message_protected(void *, RTPSReaderIO *) {
  return state().protect_messages;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_is_datareader_submessage_protected(void *handle, RTPSReaderIO *reader) {
  if (quillet::owns(handle) && !quillet::protects_entity(reader->entity_id)) return false;
  return state().protect_submessages;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_is_remote_datawriter_payload_protected(void *handle, uint64_t writer) {
  if (quillet::owns(handle)) return state().protect_payloads && quillet::is_remote_writer_handle(writer);
  return state().protect_payloads;
}

// ---- Built-in endpoint handles and the rest ---------------------------------

PLUGIN_EXPORT bool dds_sec_PluginManager_create_builtin_datawriter_security_handle(void *, const uint8_t *, uint32_t) {
  return true;
}

PLUGIN_EXPORT bool dds_sec_PluginManager_create_builtin_datareader_security_handle(void *, const uint8_t *, uint32_t) {
  return true;
}

PLUGIN_EXPORT uint64_t dds_sec_PluginManager_create_discovered_builtin_datawriter_security_handle(void *,
                                                                                                  const uint8_t *,
                                                                                                  uint32_t) {
  return state().writer_handle;
}

PLUGIN_EXPORT uint64_t dds_sec_PluginManager_create_discovered_builtin_datareader_security_handle(void *,
                                                                                                  const uint8_t *,
                                                                                                  uint32_t) {
  return state().reader_handle;
}

PLUGIN_EXPORT void dds_sec_PluginManager_destroy_auth_announce_message(void *message) {
  // No participant handle is passed in, so the message itself has to show whose it is. Other
  // pointers are only recorded for the test and not freed.
  if (quillet::is_message(message)) return quillet::release(message);
  state().auth_messages_destroyed.push_back(message);
}

PLUGIN_EXPORT void dds_sec_PluginManager_destroy_crypto_announce_message(void *message) {
  if (quillet::is_message(message)) return quillet::release(message);
  state().crypto_messages_destroyed.push_back(message);
}

PLUGIN_EXPORT int32_t dds_sec_PluginManager_get_remote_participant_handshake_status(void *handle,
                                                                                    const uint8_t *remote) {
  if (quillet::owns(handle)) return quillet::status(handle, remote);
  TestPluginState &s = state();
  const int call = ++s.status_calls;
  // The first pending_rounds calls answer 1, later ones the scripted status: with 2, calls one and
  // two give 1 and the third gives handshake_status. A negative value skips the waiting. The
  // counter belongs to the state, so queries about different remotes share it.
  if (s.pending_rounds >= 0) return call <= s.pending_rounds ? 1 : s.handshake_status;
  return s.handshake_status;
}

PLUGIN_EXPORT uint64_t dds_sec_PluginManager_create_ddsrs_security_handle_for_datareader(void *, void *,
                                                                                         const uint8_t *,
                                                                                         const char *) {
  return 0;
}

PLUGIN_EXPORT uint64_t dds_sec_PluginManager_create_ddsrs_security_handle_for_datawriter(void *, void *,
                                                                                         const uint8_t *,
                                                                                         const char *) {
  return 0;
}

PLUGIN_EXPORT void dds_sec_PluginManager_process_handshake_timeout(void *handle, const uint8_t *remote) {
  // Passed on for every handle, and the counter rises whether or not quillet owns it.
  quillet::timeout(handle, remote);
  ++state().timeout_calls;
}

PLUGIN_EXPORT uint32_t dds_sec_PluginManager_get_auth_message_size(void *handle, void *message) {
  if (quillet::owns(handle)) return quillet::message_size(message);
  return state().auth_message_size;
}

PLUGIN_EXPORT uint32_t dds_sec_PluginManager_get_crypto_message_size(void *handle, void *message) {
  if (quillet::owns(handle)) return quillet::message_size(message);
  // Matches announce_crypto_message, which produces nothing for a handle quillet doesn't own.
  return 0;
}

// Left out of the library built to show a missing entry point.
#ifndef KORVO_TEST_PLUGIN_WITHOUT_LAST_SLOT
PLUGIN_EXPORT bool dds_sec_PluginManager_is_discovered_datawriter_liveliness_protected(void *, uint64_t) {
  return false;
}
#endif
