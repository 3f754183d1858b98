// The tests' crypto-transform module (see test_crypto_module.h).
#include "test_crypto_module.h"

#include <cstring>

// The module built without a factory exports nothing at all.
#ifndef KORVO_TEST_MODULE_WITHOUT_FACTORY
namespace {

void unused(TestCryptoTransform *) {}
void make_ready(TestCryptoTransform *self) {
  ++self->ready;
}

void (*const kOps[])(TestCryptoTransform *) = {unused, make_ready};

TestCryptoTransform g_transforms[64];  // one per registration; the module stays mapped

}  // namespace

extern "C" __attribute__((visibility("default"))) int CryptoTransformFactory_get_cryptotransform(
    const char *name, TestCryptoTransform **transform) {
  if (name == nullptr || transform == nullptr || std::strcmp(name, "refused") == 0) return 1;
  for (TestCryptoTransform &t : g_transforms) {
    if (t.ops == nullptr) {
      t.ops = kOps;
      std::strncpy(t.name, name, sizeof t.name - 1);
      t.key = static_cast<uint8_t>(0x80 | (name[0] & 0x7f));
      *transform = &t;
      return 0;
    }
  }
  return 1;
}
#endif
