// One input of the dynamic-data fuzz target, shared by the libFuzzer
// program and the bounded replay that runs with the tests: a metastring and
// a payload, separated by the first zero byte, fuzzed together.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvo::dyndata::test {

// The text becomes a dynamic type support (or is refused), the payload is
// decoded by it, and a decoded sample goes through the accessors, a clone, a
// comparison and a new encoding; nothing may crash or trip a sanitizer, and
// everything is given back.
void fuzz_one_support(const uint8_t *data, size_t size);

}  // namespace korvo::dyndata::test
