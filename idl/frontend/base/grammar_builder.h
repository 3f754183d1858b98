// GrammarBuilder: what the generated grammar constructors call, one line per
// automaton, state and edge, to fill the PEG runtime's tables.
//
// The automata, state, edge and set arrays come from korvoidl_calloc; the set
// records and the parser record from the runtime's own hooks (which must
// share the heap, since parser_delete frees everything through the runtime).
// The first failed allocation latches: every later call does nothing and
// finish() frees what was built and returns null, so no half-built parser is
// ever handed out.
#pragma once

#include <cstddef>
#include <cstdint>

#include <korvodds/peg.h>

namespace korvo::idl {

// The runtime's record names, under names that the builder's methods
// (state, set) do not hide.
using PegFa = ::fa;
using PegState = ::state;
using PegEdge = ::edge;
using PegSet = ::set;

class GrammarBuilder {
 public:
  explicit GrammarBuilder(size_t automaton_count);
  ~GrammarBuilder();
  GrammarBuilder(const GrammarBuilder &) = delete;
  GrammarBuilder &operator=(const GrammarBuilder &) = delete;

  // Starts automaton `index` with `state_count` states; the following state()
  // calls fill its states.
  void automaton(size_t index, int32_t mode, size_t type, size_t state_count);
  // Starts state `index` of the current automaton; the following edge calls
  // fill its `edge_count` edges.
  void state(size_t index, size_t edge_count, int accepting);
  // Edge `k` of the current state, leading to state `target`.
  void any(size_t k, size_t target, int32_t voided);
  void chr(size_t k, unsigned char c, size_t target, int32_t voided);
  void call(size_t k, size_t automaton, size_t target, int32_t voided);
  // A set of `char_count` single bytes and `range_count` inclusive ranges
  // (mins[i]..maxs[i]); the arrays are copied.
  void set(size_t k, const char *chars, size_t char_count, const char *mins, const char *maxs, size_t range_count,
           size_t target, int32_t voided);

  // The parser (start automaton, end-of-input check), or null when an
  // allocation failed or an index was out of range.
  struct parser *finish(size_t start, int32_t eof_check);

 private:
  PegEdge *slot(size_t k);
  void release();

  PegFa *automata_ = nullptr;
  size_t count_ = 0;
  PegFa *fa_ = nullptr;
  PegState *state_ = nullptr;
  bool failed_ = false;
};

}  // namespace korvo::idl
