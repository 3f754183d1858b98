// The tests' crypto-transform module: a transform per configured name, whose
// protection is a reversible XOR with a key byte derived from the name. The
// factory refuses the name "refused".
#pragma once

#include <cstddef>
#include <cstdint>

struct TestCryptoTransform {
  void (*const *ops)(TestCryptoTransform *self);  // [0] unused, [1] made ready
  char name[32];
  uint8_t key;
  int ready;  // times ops[1] ran
};

// Protect or unprotect `bytes` in place (the same operation both ways).
inline void test_crypto_apply(const TestCryptoTransform *transform, uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) bytes[i] ^= transform->key;
}
