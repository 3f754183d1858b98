// One input of the dynamic-type fuzz target, shared by the libFuzzer program
// and the bounded replay that runs with the tests: a metastring goes through
// the parser, a builder, a build, the snippet writer and the parser again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvo::dyntype::test {

// Aborts when a property fails: a type built from a description writes a
// text that parses, whose normalised form is a fixed point, and that builds
// the same type again; everything made is given back to the factory.
void fuzz_one_description(const uint8_t *data, size_t size);

}  // namespace korvo::dyntype::test
