// A small security plug-in of the tests' own: it fills the plug-in table with
// a reversible transform. A protected submessage becomes
//   SEC_PREFIX (0x31, 8 bytes: "KTST", writer handle low word)
//   SEC_BODY   (0x30, 4-byte plain length + the plain submessage XOR 0x5A, padded)
//   SEC_POSTFIX(0x32, 4 bytes: reader handle low word)
// and a protected message keeps its 20-byte header followed by SRTPS_PREFIX
// (0x33), SEC_BODY with the rest of the message transformed the same way,
// and SRTPS_POSTFIX (0x34).
#pragma once

#include <cstdint>
#include <vector>

#include "rtps_secure.h"

namespace korvo::test {

struct TestPlugin {
  SECURITY_PLUGIN_API api{};
  // What the plug-in answers; set by the test.
  uint64_t writer_handle = 0x1001;
  uint64_t reader_handle = 0x2002;
  bool protect_submessages = true;
  bool protect_messages = false;
  bool fail_encrypt = false;
  // What it saw.
  uint64_t last_reader_handle = 0;
  int single_message_calls = 0;
  uint8_t last_receiver_guid[16] = {};

  TestPlugin();
  ~TestPlugin();  // uninstalls
  static TestPlugin *current();
};

// Bytes of the protected form of a plain submessage of `length` bytes.
uint32_t test_plugin_protected_size(uint32_t length);
// Undo the submessage transform: the plain submessage from SEC_PREFIX..SEC_POSTFIX
// bytes; empty when they are not of this plug-in.
std::vector<uint8_t> test_plugin_unwrap(const uint8_t *bytes, size_t length);

}  // namespace korvo::test
