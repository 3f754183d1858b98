// The keyed side of the tests' plug-in (see quillet_handshake.h): a test
// device, not cryptography. All state sits behind one mutex; the library is
// called back (Event_register) only after it is released, since a
// handshake message is sent at once and asks the plug-in for its bytes.
#include "quillet_handshake.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "rtps_message_bytes.h"
#include "rtps_secure.h"

namespace korvo::test::quillet {

namespace {

constexpr uint32_t kSpdpWriter = 0x000100c2u;
constexpr uint32_t kSpdpReader = 0x000100c7u;
constexpr uint32_t kStatelessWriter = 0x000201c3u;
constexpr uint32_t kStatelessReader = 0x000201c4u;
constexpr uint32_t kVolatileWriter = 0xff0202c3u;
constexpr uint32_t kVolatileReader = 0xff0202c4u;
constexpr int kGiveUpRounds = 400;  // of the library's 50 ms handshake timer
// The top byte marks a handle as a remote writer's. The low 56 bits are the slot in
// Local::remotes.
constexpr uint64_t kRemoteTag = 0x5100000000000000ull;
// Magic, sender prefix, sender challenge: 24 bytes.
constexpr uint32_t kHelloSize = 4 + 12 + 8;
// Magic, sender prefix, sender challenge, echoed challenge, answer flag, tag: 41 bytes, with the
// tag at offset 33.
constexpr uint32_t kProofSize = 4 + 12 + 8 + 8 + 1 + 8;
// Magic, sender prefix, nonce, encrypted key, tag: 40 bytes.
constexpr uint32_t kTokenSize = 4 + 12 + 8 + 8 + 8;
// The stages of a Remote, also returned by status(), where 0 means that the remote is not known.
constexpr int32_t kPending = 1;
constexpr int32_t kDone = 2;
constexpr int32_t kFailed = 3;
constexpr int32_t kEventHandshake = 5;
constexpr int32_t kEventFinish = 10;

struct Message {
  std::vector<uint8_t> bytes;
};

// What one participant knows about one peer. Stage leaves kPending once, for kDone in finish() or
// kFailed on a wrong tag or too many rounds, and only forget() starts it again.
struct Remote {
  uint8_t prefix[12] = {};
  uint64_t my_challenge = 0;
  uint64_t peer_challenge = 0;
  bool have_peer = false;
  bool proof_sent = false;  // a PROOF echoing the current peer challenge left
  bool verified = false;    // the peer's PROOF checked out
  int32_t stage = kPending;
  int rounds = 0;
  // Derived from both challenges and used only to carry the participant keys. Traffic from the
  // peer is opened with peer_key, which arrives in its token.
  uint64_t pair_key = 0;
  uint64_t peer_key = 0;
  bool has_peer_key = false;
};

struct Local {
  void *participant = nullptr;
  const PMD_API *core = nullptr;
  std::string secret;
  uint8_t prefix[12] = {};
  bool has_prefix = false;
  // Protects everything this participant sends. Each verified peer gets the same key, encrypted
  // under its own pair key.
  uint64_t key = 0;
  // Shared by submessages and payloads and advanced under g_mutex, so consecutive messages under
  // the one key do not repeat a nonce until it wraps.
  uint32_t nonce = 1;
  std::vector<std::unique_ptr<Remote>> remotes;  // index: the remote writer handle's low bits
};

// A message for the library, decided under the lock and sent after it.
struct Outgoing {
  int32_t type;
  uint8_t remote[16];
  Message *message;
};

// Not recursive. Functions that lock it, such as release(), must not be called while it is held;
// local_of, find and new_message expect it to be held already.
std::mutex g_mutex;
// Handles are looked up here before they are cast, so a pointer this module did not hand out, or
// has destroyed, is never dereferenced.
std::set<void *> g_locals;
// The messages still owned here. Whoever erases an entry deletes the message, so it is freed once.
std::set<void *> g_messages;

// Advances the caller's state, so repeated calls on one variable give a stream of different words.
uint64_t splitmix(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keyed FNV-1a, finished through splitmix.
uint64_t mac(const void *key, size_t key_length, const uint8_t *data, size_t length) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&h](const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  };
  feed(static_cast<const uint8_t *>(key), key_length);
  feed(data, length);
  return splitmix(h);
}

uint64_t mac_key(uint64_t key, const uint8_t *data, size_t length) {
  return mac(&key, sizeof key, data, length);
}

// XOR with the keystream of (key, nonce, domain); its own inverse.
void keystream(uint64_t key, uint64_t nonce, uint64_t domain, uint8_t *out, const uint8_t *in, uint32_t length) {
  uint64_t state = key ^ (nonce * 0xD6E8FEB86659FD93ull) ^ domain;
  // One word covers eight bytes. A length of 10 takes a whole word and then two bytes of the next,
  // so no padding is needed.
  for (uint32_t i = 0; i < length; i += 8) {
    uint64_t word = splitmix(state);
    for (uint32_t j = i; j < length && j < i + 8; ++j, word >>= 8) out[j] = in[j] ^ uint8_t(word);
  }
}

uint64_t random64() {
  std::random_device device;
  return (uint64_t(device()) << 32) ^ device();
}

// The outer remainder turns 4 into 0 for lengths already aligned: 5 needs 3 bytes, 8 needs none.
uint32_t pad4(uint32_t n) {
  return (4 - n % 4) % 4;
}
// Copies in host byte order, which get64 reads back the same way.
void put64(uint8_t *p, uint64_t v) {
  std::memcpy(p, &v, 8);
}
// The wire's fields are little-endian, as the E flag of every submessage says.
void put16(uint8_t *p, uint16_t v) {
  korvo::wire::store16le(p, v);
}
void put32(uint8_t *p, uint32_t v) {
  korvo::wire::store32le(p, v);
}
uint16_t get16(const uint8_t *p) {
  return korvo::wire::load16(p, true);
}
uint32_t get32(const uint8_t *p) {
  return korvo::wire::load32(p, true);
}
uint64_t get64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

Local *local_of(void *handle) {
  return g_locals.count(handle) != 0 ? static_cast<Local *>(handle) : nullptr;
}

// The index is written only on a match. It is the slot that remote writer handles carry.
Remote *find(Local *local, const uint8_t prefix[12], size_t *index = nullptr) {
  for (size_t i = 0; i < local->remotes.size(); ++i) {
    if (std::memcmp(local->remotes[i]->prefix, prefix, 12) == 0) {
      if (index != nullptr) *index = i;
      return local->remotes[i].get();
    }
  }
  return nullptr;
}

Remote *find_or_add(Local *local, const uint8_t prefix[12]) {
  if (Remote *known = find(local, prefix)) return known;
  auto remote = std::make_unique<Remote>();
  std::memcpy(remote->prefix, prefix, 12);
  remote->my_challenge = random64();
  // New remotes go to the end and none is ever taken out, so the indices in existing handles keep
  // their meaning.
  local->remotes.push_back(std::move(remote));
  return local->remotes.back().get();
}

// Registers the message so that is_message, announce and release can recognise it later. The
// caller holds g_mutex.
Message *new_message(std::vector<uint8_t> bytes) {
  auto *message = new Message{std::move(bytes)};
  g_messages.insert(message);
  return message;
}

void queue(std::vector<Outgoing> &out, int32_t type, const Remote &remote, Message *message) {
  Outgoing o{type, {}, message};
  std::memcpy(o.remote, remote.prefix, 12);
  // The RTPS entity id of a participant. Together with the 12-byte prefix it makes the 16-byte
  // GUID that Event_register is given.
  const uint8_t participant[4] = {0x00, 0x00, 0x01, 0xc1};
  std::memcpy(o.remote + 12, participant, 4);
  out.push_back(o);
}

void hello(const Local &local, const Remote &remote, std::vector<Outgoing> &out) {
  std::vector<uint8_t> b(kHelloSize);
  std::memcpy(b.data(), "QHS1", 4);
  std::memcpy(b.data() + 4, local.prefix, 12);
  put64(b.data() + 16, remote.my_challenge);
  queue(out, kEventHandshake, remote, new_message(std::move(b)));
}

// What a PROOF's tag covers: the echoed challenge, the sender's challenge and prefix.
uint64_t proof_tag(const std::string &secret, uint64_t echo, uint64_t challenge, const uint8_t prefix[12]) {
  // Two 8-byte challenges and the 12-byte prefix. With the prefix covered, a proof sent back to
  // its own sender does not check out as the peer's.
  uint8_t covered[28];
  put64(covered, echo);
  put64(covered + 8, challenge);
  std::memcpy(covered + 16, prefix, 12);
  return mac(secret.data(), secret.size(), covered, sizeof covered);
}

void proof(const Local &local, Remote &remote, std::vector<Outgoing> &out) {
  std::vector<uint8_t> b(kProofSize);
  std::memcpy(b.data(), "QHS2", 4);
  std::memcpy(b.data() + 4, local.prefix, 12);
  put64(b.data() + 16, remote.my_challenge);
  put64(b.data() + 24, remote.peer_challenge);
  b[32] = remote.verified ? 0 : 1;  // an answer is wanted while the peer is unverified
  // The receiver computes the same tag from the other side: the echo is its own challenge, and the
  // prefix is the sender's.
  put64(b.data() + 33, proof_tag(local.secret, remote.peer_challenge, remote.my_challenge, local.prefix));
  remote.proof_sent = true;
  queue(out, kEventHandshake, remote, new_message(std::move(b)));
}

// Both sides verified: the pair key, and the participant key as a token.
void finish(Local &local, Remote &remote, std::vector<Outgoing> &out) {
  // Leaving kPending below makes this run once for each handshake, so repeated proofs do not
  // produce more tokens.
  if (remote.stage != kPending || !remote.verified || !remote.proof_sent) return;
  remote.stage = kDone;
  uint8_t covered[4 + 16];
  std::memcpy(covered, "pair", 4);
  // Both sides must hash the challenges in the same order to get the same key. The side with the
  // lower prefix comes first, so A and B both feed A's challenge and then B's when A's prefix is
  // lower.
  const bool mine_first = std::memcmp(local.prefix, remote.prefix, 12) < 0;
  put64(covered + 4, mine_first ? remote.my_challenge : remote.peer_challenge);
  put64(covered + 12, mine_first ? remote.peer_challenge : remote.my_challenge);
  remote.pair_key = mac(local.secret.data(), local.secret.size(), covered, sizeof covered);
  std::vector<uint8_t> b(kTokenSize);
  std::memcpy(b.data(), "QCT1", 4);
  std::memcpy(b.data() + 4, local.prefix, 12);
  const uint64_t nonce = random64();
  put64(b.data() + 16, nonce);
  uint8_t key[8];
  put64(key, local.key);
  keystream(remote.pair_key, nonce, 0x70, b.data() + 24, key, 8);
  // The tag covers the first 32 bytes, that is magic, prefix, nonce and the key in its encrypted
  // form, so detect_crypto can check it before decrypting.
  put64(b.data() + 32, mac_key(remote.pair_key, b.data(), 32));
  queue(out, kEventFinish, remote, new_message(std::move(b)));
}

// Must run without g_mutex, because Event_register may call back into this module and release()
// takes the lock itself.
void send(Local *local, std::vector<Outgoing> &out) {
  for (Outgoing &o : out) {
    const int32_t queued = local->core != nullptr && local->core->Event_register != nullptr
                               ? local->core->Event_register(local->participant, o.type, 0, o.remote, o.message, 0)
                               : 0;
    // A zero result means that the library did not take the message, so it is freed here.
    // Otherwise it stays registered until announce or release.
    if (queued == 0) release(o.message);
  }
}

// The local prefix is known once the participant was admitted.
bool ensure_prefix(Local *local) {
  if (local->has_prefix) return true;
  if (local->core == nullptr || local->core->DomainParticipant_get_guid == nullptr) return false;
  uint8_t guid[16];
  local->core->DomainParticipant_get_guid(local->participant, guid);
  std::memcpy(local->prefix, guid, 12);
  local->has_prefix = true;
  return true;
}

}  // namespace

void *create(void *participant, const PMD_API *core, const std::string &secret) {
  auto *local = new Local;
  local->participant = participant;
  local->core = core;
  local->secret = secret;
  local->key = random64();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_locals.insert(local);
  return local;
}

bool owns(void *handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return local_of(handle) != nullptr;
}

void destroy(void *handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (Local *local = local_of(handle)) {
    g_locals.erase(handle);
    delete local;
  }
}

// Returns -1 for an unknown handle or a failed peer, 1 when the handshake is done, and 2 while it
// is pending. Each pending call sends another HELLO.
int32_t connectable(void *handle, const uint8_t remote[16]) {
  std::vector<Outgoing> out;
  Local *local = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    local = local_of(handle);
    if (local == nullptr || !ensure_prefix(local)) return -1;
    Remote *r = find_or_add(local, remote);
    if (r->stage == kFailed) return -1;
    if (r->stage == kDone) return 1;
    hello(*local, *r, out);
  }
  send(local, out);
  return 2;
}

bool detect_auth(void *handle, const uint8_t remote[16], const uint8_t *payload, uint32_t length) {
  std::vector<Outgoing> out;
  Local *local = nullptr;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    local = local_of(handle);
    // Four bytes stand before the message, and HELLO is the shortest one accepted, so magic,
    // prefix and first challenge can be read from here on.
    if (local == nullptr || !ensure_prefix(local) || length < 4 + kHelloSize) return false;
    const uint8_t *m = payload + 4;
    const uint32_t n = length - 4;
    // Only the sender's own messages count: the prefix inside must be its.
    if (std::memcmp(m + 4, remote, 12) != 0) return false;
    Remote *r = find_or_add(local, remote);
    if (r->stage == kFailed) return false;
    if (std::memcmp(m, "QHS1", 4) == 0) {
      const uint64_t challenge = get64(m + 16);
      // A different challenge means that the peer began again. A proof sent for the old one no
      // longer counts, so finish() waits until a new one has left.
      if (!r->have_peer || r->peer_challenge != challenge) {
        r->peer_challenge = challenge;
        r->have_peer = true;
        r->proof_sent = false;
      }
      if (r->stage == kPending) proof(*local, *r, out);
      taken = true;
    } else if (std::memcmp(m, "QHS2", 4) == 0 && n >= kProofSize) {
      const uint64_t challenge = get64(m + 16);
      const uint64_t echo = get64(m + 24);
      const bool answer_wanted = m[32] != 0;
      // A proof that echoes another challenge, for example one made before forget(), is passed
      // over without failing the peer.
      if (echo == r->my_challenge) {
        if (get64(m + 33) != proof_tag(local->secret, echo, challenge, remote)) {
          r->stage = kFailed;  // it does not know the secret
        } else {
          if (!r->have_peer || r->peer_challenge != challenge) {
            r->peer_challenge = challenge;
            r->have_peer = true;
            r->proof_sent = false;
          }
          // Set before proof() so that the reply goes out with the answer flag at 0. That ends the
          // exchange: A proves and asks, B verifies, replies without asking and finishes, and A
          // verifies and finishes without another reply.
          r->verified = true;
          if (answer_wanted || !r->proof_sent) proof(*local, *r, out);
          finish(*local, *r, out);
          taken = true;
        }
      }
    }
  }
  send(local, out);
  return taken;
}

bool detect_crypto(void *handle, const uint8_t remote[16], const uint8_t *payload, uint32_t length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Local *local = local_of(handle);
  if (local == nullptr || length < 4 + kTokenSize) return false;
  const uint8_t *m = payload + 4;
  if (std::memcmp(m, "QCT1", 4) != 0 || std::memcmp(m + 4, remote, 12) != 0) return false;
  Remote *r = find(local, remote);
  // A token that arrives before this side is done cannot be checked, as there is no pair key yet,
  // so it is refused and has_peer_key stays false.
  if (r == nullptr || r->stage != kDone || get64(m + 32) != mac_key(r->pair_key, m, 32)) return false;
  uint8_t key[8];
  keystream(r->pair_key, get64(m + 16), 0x70, key, m + 24, 8);
  r->peer_key = get64(key);
  r->has_peer_key = true;
  return true;
}

int32_t status(void *handle, const uint8_t remote[16]) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Local *local = local_of(handle);
  Remote *r = local != nullptr ? find(local, remote) : nullptr;
  return r != nullptr ? r->stage : 0;
}

void timeout(void *handle, const uint8_t remote[16]) {
  std::vector<Outgoing> out;
  Local *local = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    local = local_of(handle);
    Remote *r = local != nullptr ? find(local, remote) : nullptr;
    if (r == nullptr || r->stage != kPending) return;
    // Fails on round 401. With a 50 ms timer, 400 rounds are about 20 seconds.
    if (++r->rounds > kGiveUpRounds) {
      r->stage = kFailed;
      return;
    }
    // Either message may have been lost, so both are sent again as long as they are useful: HELLO
    // until the peer is verified, PROOF as soon as its challenge is known.
    if (!r->verified) hello(*local, *r, out);
    if (r->have_peer) proof(*local, *r, out);
  }
  send(local, out);
}

void forget(void *handle, const uint8_t remote[16]) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Local *local = local_of(handle);
  size_t index = 0;
  if (local == nullptr || find(local, remote, &index) == nullptr) return;
  // The slot stays (handles name it); a new discovery starts afresh.
  auto fresh = std::make_unique<Remote>();
  // Only the prefix is carried over. The new challenge makes old proofs miss, and the keys are
  // gone until the handshake has run again.
  std::memcpy(fresh->prefix, remote, 12);
  fresh->my_challenge = random64();
  local->remotes[index] = std::move(fresh);
}

bool keyed(void *handle, const uint8_t remote[16]) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Local *local = local_of(handle);
  Remote *r = local != nullptr ? find(local, remote) : nullptr;
  return r != nullptr && r->has_peer_key;
}

bool is_message(void *message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_messages.count(message) != 0;
}

uint32_t message_size(void *message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_messages.count(message) != 0 ? uint32_t(static_cast<Message *>(message)->bytes.size()) : 0;
}

// Consumes the message: the bytes are copied out and the record is deleted, so a second call with
// the same pointer returns false. The buffer must hold message_size() bytes, which has to be asked
// for beforehand.
bool announce(void *message, uint8_t *out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_messages.erase(message) == 0) return false;
  auto *m = static_cast<Message *>(message);
  std::memcpy(out, m->bytes.data(), m->bytes.size());
  delete m;
  return true;
}

void release(void *message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_messages.erase(message) != 0) delete static_cast<Message *>(message);
}

bool protects_entity(uint32_t id) {
  // These endpoints carry participant discovery, the handshake and the key tokens. They have to
  // work before any participant key has been exchanged, so they are left out of this protection.
  return id != kSpdpWriter && id != kSpdpReader && id != kStatelessWriter && id != kStatelessReader &&
         id != kVolatileWriter && id != kVolatileReader;
}

uint64_t remote_writer_handle(void *handle, const uint8_t remote[16]) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Local *local = local_of(handle);
  size_t index = 0;
  Remote *r = local != nullptr ? find(local, remote, &index) : nullptr;
  // Slot 2 gives 0x5100000000000002. The tag keeps even slot 0 apart from the result 0, which
  // means that there is no handle.
  return r != nullptr && r->stage == kDone ? kRemoteTag | index : 0;
}

bool is_remote_writer_handle(uint64_t writer) {
  return (writer & 0xFF00000000000000ull) == kRemoteTag;
}

uint32_t protected_size(uint32_t length) {
  // Prefix submessage 12, body header and length field 8, data with padding, postfix 8. Five bytes
  // of data give 12 + 8 + 5 + 3 + 8 = 36.
  return 12 + 8 + length + pad4(length) + 8;
}

bool wrap_submessage(void *handle, const uint8_t *plain, uint32_t length, uint8_t *out, uint32_t capacity,
                     uint32_t *out_length) {
  // The body counts its own length field and the padding: five bytes give 4 + 5 + 3 = 12. It must
  // fit the 16-bit length in the submessage header, which limits what can be wrapped.
  const uint32_t body = 4 + length + pad4(length);
  if (capacity < protected_size(length) || body > 0xFFFF) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  Local *local = local_of(handle);
  if (local == nullptr) return false;
  const uint32_t nonce = local->nonce++;
  out[0] = 0x31;
  out[1] = 0x01;
  put16(out + 2, 8);
  std::memcpy(out + 4, "KQST", 4);
  put32(out + 8, nonce);
  out[12] = 0x30;
  out[13] = 0x01;
  put16(out + 14, uint16_t(body));
  put32(out + 16, length);
  // The third argument keeps the streams apart: 0x53 for submessages, 0x50 for payloads and 0x70
  // for tokens.
  keystream(local->key, nonce, 0x53, out + 20, plain, length);
  std::memset(out + 20 + length, 0, pad4(length));
  uint8_t *post = out + 16 + body;
  post[0] = 0x32;
  post[1] = 0x01;
  put16(post + 2, 4);
  uint8_t covered[4];
  put32(covered, nonce);
  // The tag is taken over the plain bytes and the nonce and cut to 32 bits. unwrap_submessage must
  // build it in exactly the same way.
  put32(post + 4, uint32_t(mac_key(local->key ^ mac_key(nonce, plain, length), covered, 4)));
  *out_length = 16 + body + 8;
  return true;
}

bool unwrap_submessage(void *handle, const uint8_t sender[16], const uint8_t *secured, uint32_t length, bool *error,
                       uint8_t *plain, uint32_t capacity, uint32_t *plain_length) {
  *error = true;
  // The smallest wrapped form is 28 bytes, with no data. The error flag is raised before this
  // check and cleared only on success, so every early return reports an error.
  if (length < 28 || secured[0] != 0x31 || std::memcmp(secured + 4, "KQST", 4) != 0 || secured[12] != 0x30)
    return false;
  const uint32_t nonce = get32(secured + 8);
  const uint32_t body = get16(secured + 14);
  const uint32_t n = get32(secured + 16);
  // The sums are made in 64 bits, so a huge length from the wire cannot wrap round and pass. The
  // data must fit the body, the body and postfix must fit the input, and the result must fit the
  // caller's buffer.
  if (uint64_t(n) + 4 > body || 16 + uint64_t(body) + 8 > length || n > capacity) return false;
  const uint8_t *post = secured + 16 + body;
  if (post[0] != 0x32) return false;
  uint64_t key = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Local *local = local_of(handle);
    Remote *r = local != nullptr ? find(local, sender) : nullptr;
    if (r == nullptr || !r->has_peer_key) return false;
    // The key is copied out so that decryption can run without holding the lock.
    key = r->peer_key;
  }
  keystream(key, nonce, 0x53, plain, secured + 20, n);
  uint8_t covered[4];
  put32(covered, nonce);
  // The tag covers the plain bytes, so they have to be decrypted first. After a mismatch the
  // buffer has been written, but its length is not reported and the content must not be used.
  if (get32(post + 4) != uint32_t(mac_key(key ^ mac_key(nonce, plain, n), covered, 4))) return false;
  *plain_length = n;
  *error = false;
  return true;
}

bool wrap_payload(void *handle, const uint8_t *plain, uint32_t length, uint8_t *out, uint32_t *out_length) {
  // On entry out_length holds the capacity, on success the bytes written: length, nonce, data and
  // tag, which is 12 more than the data.
  if (12 + uint64_t(length) > *out_length) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  Local *local = local_of(handle);
  if (local == nullptr) return false;
  const uint32_t nonce = local->nonce++;
  put32(out, length);
  put32(out + 4, nonce);
  keystream(local->key, nonce, 0x50, out + 8, plain, length);
  put32(out + 8 + length, uint32_t(mac_key(local->key ^ nonce, plain, length)));
  *out_length = 12 + length;
  return true;
}

bool unwrap_payload(void *handle, uint64_t writer, const uint8_t *secured, uint32_t length, uint8_t *out,
                    uint32_t *out_length) {
  if (length < 12 || !is_remote_writer_handle(writer)) return false;
  const uint32_t n = get32(secured);
  if (uint64_t(n) + 12 > length || n > *out_length) return false;
  uint64_t key = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Local *local = local_of(handle);
    const uint64_t index = writer & ~0xFF00000000000000ull;
    // The handle's low bits index the slot directly. After forget() the slot still exists but has
    // no key, so old handles are refused until the peer has sent a new token.
    if (local == nullptr || index >= local->remotes.size() || !local->remotes[index]->has_peer_key) return false;
    key = local->remotes[index]->peer_key;
  }
  const uint32_t nonce = get32(secured + 4);
  keystream(key, nonce, 0x50, out, secured + 8, n);
  if (get32(secured + 8 + n) != uint32_t(mac_key(key ^ nonce, out, n))) return false;
  *out_length = n;
  return true;
}

}  // namespace korvo::test::quillet
