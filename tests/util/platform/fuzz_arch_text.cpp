// Fuzz target for the platform layer's text decoders: the number parsers, the
// IPv4 text parser and the reply scan of the public address probe. Every end
// pointer must stay within the text, and nothing may read past it.
#include <korvodds/arch.h>

#include "arch_net_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int base = data[0] % 38;  // 0..37: invalid bases included
  // The reply scan takes unterminated bytes: give it an exact-size copy.
  std::vector<char> reply(data + 1, data + size);
  char out[40];
  if (korvo::arch_detail::find_address_line(reply.data(), reply.size(), out) &&
      std::memchr(out, '\0', sizeof out) == nullptr)
    std::abort();

  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  const char *begin = text.data();
  const char *last = begin + std::strlen(begin);
  char *end = nullptr;
  arch_strtoll(begin, &end, base);
  if (end < begin || end > last) std::abort();
  arch_strtoull(begin, &end, base);
  if (end < begin || end > last) std::abort();
  end = nullptr;
  arch_strtold(begin, &end);
  if (end != nullptr && (end < begin || end > last)) std::abort();
  uint32_t address;
  arch_strtoip(begin, &address);
  return 0;
}
