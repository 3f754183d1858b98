// Deterministic IDL text of a requested size for the parse test and benchmark:
// modules of structures, unions, enumerations, typedefs, constants and
// interfaces that exercise most of the grammar.
#pragma once

#include <cstddef>
#include <string>

namespace korvo::test {

// Builds IDL text by appending numbered modules until the requested size is reached. The same size
// gives the same text, and the module number is part of the module name and of its top-level type
// and constant names. The result consists of whole modules, so it usually runs past the minimum; a
// minimum of 0 gives an empty string.
inline std::string idl_corpus(size_t min_bytes) {
  std::string out;
  // The extra 4096 bytes leave room for the last module to run past the minimum.
  out.reserve(min_bytes + 4096);
  for (size_t m = 0; out.size() < min_bytes; m++) {
    const std::string n = std::to_string(m);
    out += "module Gen" + n + " {\n";
    // For module 0 this is (0 + 4) * 2 << 1 = 16. The Matrix typedef below uses the constant as a
    // dimension, so it has to come first.
    out += "  const long SIZE" + n + " = (" + n + " + 4) * 2 << 1;\n";
    out += "  const string NAME" + n + " = \"gen\\t\" \"erated\\x41\";\n";
    out += "  enum Color" + n + " { RED, GREEN = 3, @value(7) BLUE };\n";
    out += "  typedef sequence<string<64>> Names" + n + ";\n";
    out += "  typedef long Matrix" + n + "[3][SIZE" + n + "];\n";
    out += "  @final @topic(name=\"T" + n + "\", platform=\"*\")\n";
    out += "  struct Sample" + n + " {\n";
    out += "    @key unsigned long long id;\n";
    out += "    @optional string<32> label;\n";
    out += "    sequence<map<string, double, 8>, 16> readings;\n";
    out += "    Color" + n + " color;\n";
    // A fully scoped name; it must match the module name and the typedef written above.
    out += "    ::Gen" + n + "::Names" + n + " names;\n";
    out += "    fixed<10, 2> price;\n";
    out += "    wchar w; octet raw[16]; boolean ok, valid;\n";
    out += "  };\n";
    out += "  struct Derived" + n + " : Sample" + n + " { int8 small; uint64 big; };\n";
    out += "  union Choice" + n + " switch (short) {\n";
    out += "    case 1: case 2: long a;\n";
    out += "    case -3: @id(9) float f[2];\n";
    out += "    default: wstring<8> text;\n";
    out += "  };\n";
    out += "  bitmask Flags" + n + " { F_A, @position(3) F_B, };\n";
    out += "  bitset Bits" + n + " { bitfield<3> lo mid; bitfield<5, octet> hi; };\n";
    out += "  exception Failed" + n + " { string reason; };\n";
    out += "  interface Service" + n + " {\n";
    out += "    long call(in long a, inout string b, out double c) raises (Failed" + n + ");\n";
    out += "    readonly attribute boolean ready;\n";
    out += "    attribute long level getraises (Failed" + n + ") setraises (Failed" + n + ");\n";
    out += "  };\n";
    out += "};\n";
  }
  return out;
}

}  // namespace korvo::test
