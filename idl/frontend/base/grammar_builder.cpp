// Table filling behind the generated grammar constructors.
#include "grammar_builder.h"

#include <cstring>

#include "memory.h"

namespace korvo::idl {

namespace {

// Builds the tables of a PEG parser through nested calls: automaton() selects an automaton,
// state() a state in it, and the edge methods fill that state's slots through slot(), which checks
// order and bounds. A shared failure flag turns the calls after a failure into no-ops, so callers
// need to test only the result of finish(). Until finish() succeeds the builder owns the tables,
// and release() frees them.
template <typename T>
T *zeroed(size_t n) {
  return n == 0 ? nullptr : static_cast<T *>(korvoidl_calloc(n, sizeof(T)));
}

// Null means either n 0 or a failed allocation, so callers must look at n to tell them apart.
char *copy_bytes(const char *bytes, size_t n) {
  char *p = zeroed<char>(n);
  if (p != nullptr) std::memcpy(p, bytes, n);
  return p;
}

}  // namespace

GrammarBuilder::GrammarBuilder(size_t automaton_count) {
  automata_ = zeroed<PegFa>(automaton_count);
  count_ = automaton_count;
  failed_ = automata_ == nullptr;
}

GrammarBuilder::~GrammarBuilder() {
  release();
}

void GrammarBuilder::automaton(size_t index, int32_t mode, size_t type, size_t state_count) {
  // The old selection is dropped before the checks, so a failed call cannot leave later edges
  // going into the previous automaton.
  fa_ = nullptr;
  state_ = nullptr;
  if (failed_ || index >= count_ || state_count == 0) {
    failed_ = true;
    return;
  }
  PegState *states = zeroed<PegState>(state_count);
  if (states == nullptr) {
    failed_ = true;
    return;
  }
  fa_ = &automata_[index];
  fa_init(fa_, mode, type, states, state_count);
}

void GrammarBuilder::state(size_t index, size_t edge_count, int accepting) {
  state_ = nullptr;
  if (failed_ || fa_ == nullptr || index >= fa_->state_count) {
    failed_ = true;
    return;
  }
  PegEdge *edges = zeroed<PegEdge>(edge_count);
  // A state without edges has a null array; null is a failure only when edges were asked for.
  if (edge_count > 0 && edges == nullptr) {
    failed_ = true;
    return;
  }
  state_ = &fa_->states[index];
  state_init(state_, edges, edge_count, accepting);
}

PegEdge *GrammarBuilder::slot(size_t k) {
  if (failed_ || state_ == nullptr || k >= state_->edge_count) {
    failed_ = true;
    return nullptr;
  }
  return &state_->edges[k];
}

void GrammarBuilder::any(size_t k, size_t target, int32_t voided) {
  if (PegEdge *e = slot(k)) {
    trans t;
    trans_init(&t, PEG_TRANS_ANY, 0);
    edge_init(e, t, target, voided);
  }
}

void GrammarBuilder::chr(size_t k, unsigned char c, size_t target, int32_t voided) {
  if (PegEdge *e = slot(k)) {
    trans t;
    trans_init(&t, PEG_TRANS_CHAR, c);
    edge_init(e, t, target, voided);
  }
}

void GrammarBuilder::call(size_t k, size_t automaton, size_t target, int32_t voided) {
  // Checked before slot(), which then sees the flag and returns null: with 3 automata, index 3
  // fails and no edge is written.
  if (automaton >= count_) failed_ = true;
  if (PegEdge *e = slot(k)) {
    trans t;
    trans_init(&t, PEG_TRANS_CALL, automaton);
    edge_init(e, t, target, voided);
  }
}

void GrammarBuilder::set(size_t k, const char *chars, size_t char_count, const char *mins, const char *maxs,
                         size_t range_count, size_t target, int32_t voided) {
  PegEdge *e = slot(k);
  if (e == nullptr) return;
  char *c = copy_bytes(chars, char_count);
  char *lo = copy_bytes(mins, range_count);
  char *hi = copy_bytes(maxs, range_count);
  PegSet *s = nullptr;
  if ((char_count == 0 || c != nullptr) && (range_count == 0 || (lo != nullptr && hi != nullptr)))
    s = set_new(c, char_count, lo, hi, range_count);
  // The copies belong to the set only once set_new succeeds; until then they must be freed here.
  if (s == nullptr) {
    korvoidl_free(c);
    korvoidl_free(lo);
    korvoidl_free(hi);
    failed_ = true;
    return;
  }
  trans t;
  trans_init(&t, PEG_TRANS_SET, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)));
  edge_init(e, t, target, voided);
}

struct parser *GrammarBuilder::finish(size_t start, int32_t eof_check) {
  if (!failed_ && start < count_) {
    // An automaton that was counted but never started still has the null states of the zeroed
    // array, which fails the build.
    for (size_t i = 0; i < count_ && !failed_; i++) failed_ = automata_[i].states == nullptr;
  } else {
    failed_ = true;
  }
  if (failed_) {
    release();
    return nullptr;
  }
  struct parser *p = wparser_new(start, automata_, count_, eof_check);
  if (p == nullptr) {
    release();
    return nullptr;
  }
  automata_ = nullptr;  // the parser owns the tables now
  count_ = 0;
  return p;
}

// Copes with half-filled tables, because records not yet filled hold null pointers that the loops
// skip. Frees from the inside out, since each array holds the pointers to the level below.
void GrammarBuilder::release() {
  if (automata_ == nullptr) return;
  for (size_t i = 0; i < count_; i++) {
    PegFa &a = automata_[i];
    for (size_t s = 0; a.states != nullptr && s < a.state_count; s++) {
      PegState &st = a.states[s];
      for (size_t k = 0; st.edges != nullptr && k < st.edge_count; k++) {
        if (st.edges[k].trans.kind == PEG_TRANS_SET) set_delete(st.edges[k].trans.value.set);
      }
      korvoidl_free(st.edges);
    }
    korvoidl_free(a.states);
  }
  korvoidl_free(automata_);
  automata_ = nullptr;
  count_ = 0;
}

}  // namespace korvo::idl
