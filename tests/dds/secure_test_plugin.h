// The tests' own security plug-in: every function of the plug-in table, with
// answers a test sets and a record of what it was asked. The same source is
// built two ways: into a test program, whose table is filled with these
// functions and installed by hand (tests/dds/rtps/io/test_secure_plugin.h),
// and into the shared library "libquillet.so" that the loader opens, which
// exports them under their `dds_sec_PluginManager_` names together with
// `korvo_test_plugin_state` to reach its state.
//
// Its protection is reversible, so two participants running it understand
// each other. A protected submessage becomes
//   SEC_PREFIX (0x31, 8 bytes: "KTST", writer handle low word)
//   SEC_BODY   (0x30, 4-byte plain length + the plain submessage XOR 0x5A, padded)
//   SEC_POSTFIX(0x32, 4 bytes: reader handle low word)
// a protected message keeps its 20-byte header followed by SRTPS_PREFIX
// (0x33, "KTSM"), SEC_BODY with the rest of the message transformed the same
// way, and SRTPS_POSTFIX (0x34); a protected payload is a 4-byte length and
// the plain bytes XOR 0x5A.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rtps_secure.h"

namespace korvo::test {

// A count the plug-in raises on the engine's thread while a test reads it;
// copied by value so that a state can be reset by assignment.
struct SharedCount {
  std::atomic<int> value{0};
  SharedCount() = default;
  SharedCount(const SharedCount &other) : value(other.load()) {}
  SharedCount &operator=(const SharedCount &other) {
    value.store(other.load());
    return *this;
  }
  int load() const { return value.load(); }
  int operator++() { return ++value; }
  bool operator==(int n) const { return load() == n; }
};

// A value one side stores while the other reads it: the plug-in from the
// participant's threads while a test reads it, or a test while those
// threads read it; copied by value like SharedCount.
template <typename T>
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(const T &value) : value_(value) {}
  SharedValue(const SharedValue &other) : value_(other.load()) {}
  SharedValue &operator=(const SharedValue &other) {
    store(other.load());
    return *this;
  }
  SharedValue &operator=(const T &value) {
    store(value);
    return *this;
  }
  T load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void store(const T &value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
  }
  operator T() const { return load(); }
  bool operator==(const T &other) const { return load() == other; }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct TestPluginState {
  // What the plug-in answers; set by the test (the two it changes while the
  // participant's threads announce and send are shared values).
  SharedValue<uint64_t> writer_handle = 0x1001;
  uint64_t reader_handle = 0x2002;
  bool protect_submessages = true;
  bool protect_messages = false;
  bool protect_payloads = false;
  SharedValue<bool> fail_encrypt = false;
  bool deny_participant = false;       // is_participant_creatable answers false
  bool no_participant_handle = false;  // create answers null
  uint8_t guid_prefix[12] = {};        // the prefix a creatable participant gets; zero: keep the asked one
  int32_t refuse_register_index = -1;  // register_cryptotransform refuses this index
  bool refuse_enable = false;
  // Readers of this topic ask for secure discovery (is_datareader_creatable
  // answers 0); empty: every reader is announced plainly.
  std::string secure_discovery_topic;
  // A shared test secret: participants created while it is set run the keyed
  // plug-in of quillet_handshake.h (KORVO_TEST_PLUGIN "secret=..." sets it in
  // another process).
  std::string secret;
  // Parameters returned as inline QoS with each protected payload.
  std::vector<uint8_t> payload_inline_qos;
  // Handshake answers: the size and refusal of a handshake message handed
  // back to announce_auth_message (0: the message is one of the plug-in's
  // own), and the handshake status (1 pending for the first
  // `pending_rounds` status calls, then `handshake_status`; -1 rounds:
  // always `handshake_status`).
  uint32_t auth_message_size = 0;
  bool refuse_auth_message = false;
  int32_t handshake_status = 0;
  int pending_rounds = -1;
  // What it saw.
  SharedCount status_calls;
  SharedCount timeout_calls;
  SharedCount auth_messages_sent;
  SharedValue<uint64_t> last_reader_handle;
  SharedCount single_message_calls;
  SharedValue<std::array<uint8_t, 16>> last_receiver_guid;
  int32_t initialize_answer = 1;  // what initialize_v2 answers (0: failure)
  int initialize_calls = 0;
  int initialize_v2_calls = 0;
  int finalize_calls = 0;
  const PMD_API *core = nullptr;  // handed over by initialize_v2
  const glog_config *logging = nullptr;
  std::vector<void *> registered;  // transforms by index
  std::vector<int32_t> enabled;    // indexes enable_cryptotransform was asked for
  std::vector<void *> created;     // participants create was asked for
  std::vector<void *> removed;     // participants remove_participant was told of
  int destroyed = 0;
  std::vector<void *> auth_messages_destroyed;
  std::vector<void *> crypto_messages_destroyed;
};

// The state the plug-in's functions answer from (never null).
TestPluginState *test_plugin_state();
// Make `state` the one answered from; null: the plug-in's own default.
void test_plugin_use_state(TestPluginState *state);
// Fill `api` with the plug-in's functions.
void test_plugin_fill(SECURITY_PLUGIN_API *api);

// Bytes of the protected form of a plain submessage of `length` bytes.
uint32_t test_plugin_protected_size(uint32_t length);
// Undo the submessage transform: the plain submessage from SEC_PREFIX..SEC_POSTFIX
// bytes; empty when they are not of this plug-in.
std::vector<uint8_t> test_plugin_unwrap(const uint8_t *bytes, size_t length);

}  // namespace korvo::test

// The library's way to its state, found with dlsym.
extern "C" korvo::test::TestPluginState *korvo_test_plugin_state();
