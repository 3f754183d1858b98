// Builds PEG runtime grammar tables from a readable description, the way a
// generated constructor would (arrays from waxeye_calloc, filled with the
// *_init functions), plus a small arithmetic grammar used by the tests and
// the benchmark.
#pragma once

#include <korvodds/peg.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace korvo::peg::testing {

// Describes a grammar as plain values and turns it into the C structs the parser reads. Indexes
// rather than pointers link edges to states and call edges to automata, so the same description
// can be copied or walked by another matcher. The small edge helpers feed State lists, and
// build_parser copies the finished description, so it may be destroyed once that returns.
struct Edge {
  int32_t kind = PEG_TRANS_ANY;
  // The byte for a char edge or the automaton index for a call edge; set edges leave it 0 and
  // build_parser substitutes a set pointer.
  uint64_t value = 0;
  size_t target = 0;
  bool voided = false;
  std::string chars;                          // set transitions
  std::vector<std::pair<char, char>> ranges;  // set transitions
};

inline Edge any(size_t target, bool voided = false) {
  return Edge{PEG_TRANS_ANY, 0, target, voided, {}, {}};
}
inline Edge ch(char c, size_t target, bool voided = false) {
  return Edge{PEG_TRANS_CHAR, static_cast<unsigned char>(c), target, voided, {}, {}};
}
inline Edge call(size_t automaton, size_t target, bool voided = false) {
  return Edge{PEG_TRANS_CALL, automaton, target, voided, {}, {}};
}
inline Edge cset(std::string chars, std::vector<std::pair<char, char>> ranges, size_t target, bool voided = false) {
  return Edge{PEG_TRANS_SET, 0, target, voided, std::move(chars), std::move(ranges)};
}

struct State {
  // Order is part of the grammar: edges are alternatives tried from first to last.
  std::vector<Edge> edges;
  bool accepting = false;
};

struct Automaton {
  int32_t mode = PEG_FA_TREE;
  // Reported in tree nodes and errors; it need not equal the automaton's index.
  size_t type = 0;
  std::vector<State> states;
};

// Allocates and fills the tables; the parser owns them (parser_delete).
inline struct parser *build_parser(const std::vector<Automaton> &automata, size_t start, bool eof_check) {
  auto *fas = static_cast<struct fa *>(waxeye_calloc(automata.size(), sizeof(struct fa)));
  for (size_t a = 0; a < automata.size(); ++a) {
    const Automaton &spec = automata[a];
    auto *states = static_cast<struct state *>(waxeye_calloc(spec.states.size(), sizeof(struct state)));
    for (size_t s = 0; s < spec.states.size(); ++s) {
      const State &st = spec.states[s];
      struct edge *edges = nullptr;
      // A state without edges keeps a null pointer with a count of 0.
      if (!st.edges.empty()) edges = static_cast<struct edge *>(waxeye_calloc(st.edges.size(), sizeof(struct edge)));
      for (size_t e = 0; e < st.edges.size(); ++e) {
        const Edge &ed = st.edges[e];
        struct trans t;
        uint64_t value = ed.value;
        if (ed.kind == PEG_TRANS_SET) {
          auto dup = [](const char *src, size_t n) {
            // An empty list still gets a one-byte block, so no zero-size allocation is requested.
            auto *d = static_cast<char *>(waxeye_calloc(n == 0 ? 1 : n, 1));
            if (n != 0) std::memcpy(d, src, n);
            return d;
          };
          // Splits the pairs into parallel arrays: {'0','9'} and {'a','f'} become lo "0a" and hi
          // "9f".
          std::string lo, hi;
          for (const auto &r : ed.ranges) {
            lo.push_back(r.first);
            hi.push_back(r.second);
          }
          struct set *cs = set_new(dup(ed.chars.data(), ed.chars.size()), ed.chars.size(), dup(lo.data(), lo.size()),
                                   dup(hi.data(), hi.size()), ed.ranges.size());
          value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cs));
        }
        trans_init(&t, ed.kind, value);
        edge_init(&edges[e], t, ed.target, ed.voided ? 1 : 0);
      }
      state_init(&states[s], edges, st.edges.size(), st.accepting ? 1 : 0);
    }
    fa_init(&fas[a], spec.mode, spec.type, states, spec.states.size());
  }
  return wparser_new(start, fas, automata.size(), eof_check ? 1 : 0);
}

// Arithmetic expressions over unsigned numbers with + - * / and parentheses,
// blanks allowed between tokens:
//   Start   <- :Ws Sum :Ws                (prune)
//   Sum     <- Product (:Ws [+-] :Ws Product)*   (prune: one operand collapses)
//   Product <- Value (:Ws [*/] :Ws Value)*      (prune)
//   Value   <- Number / :'(' :Ws Sum :Ws :')'   (prune)
//   Number  <- [0-9]+                     (tree)
//   Ws      <- ' '*                       (void)
enum ArithType : size_t { kSum, kProduct, kValue, kNumber, kWs, kStart };
// Indexed by ArithType, so the order must follow the enumerators.
inline const char *const kArithNames[] = {"Sum", "Product", "Value", "Number", "Ws", "Start"};

inline std::vector<Automaton> arithmetic_automata() {
  auto digits = [](size_t target) { return cset("", {{'0', '9'}}, target); };
  std::vector<Automaton> g(6);
  // State 1 is the loop head: it accepts, or goes on through blanks, operator, blanks and operand
  // back to itself. In "1 )" the blank is taken, state 2 finds no operator, and the match falls
  // back to accepting before the blank. Operators are not voided, so "1+2" gives three children.
  auto binary = [](size_t type, size_t operand, const char *ops) {
    return Automaton{PEG_FA_PRUNE,
                     type,
                     {{{call(operand, 1)}, false},
                      {{call(kWs, 2, true)}, true},
                      {{cset(ops, {}, 3)}, false},
                      {{call(kWs, 4, true)}, false},
                      {{call(operand, 1)}, false}}};
  };
  g[kSum] = binary(kSum, kProduct, "+-");
  g[kProduct] = binary(kProduct, kValue, "*/");
  // Both alternatives end in state 1. Parentheses and blanks are voided, leaving one child, so
  // "(7)" collapses to the Number node.
  g[kValue] = Automaton{PEG_FA_PRUNE,
                        kValue,
                        {{{call(kNumber, 1), ch('(', 2, true)}, false},
                         {{}, true},
                         {{call(kWs, 3, true)}, false},
                         {{call(kSum, 4)}, false},
                         {{call(kWs, 5, true)}, false},
                         {{ch(')', 1, true)}, false}}};
  // Two states force at least one digit, and tree mode keeps the node even for a single one.
  g[kNumber] = Automaton{PEG_FA_TREE, kNumber, {{{digits(1)}, false}, {{digits(1)}, true}}};
  g[kWs] = Automaton{PEG_FA_VOID, kWs, {{{ch(' ', 0)}, true}}};
  g[kStart] =
      Automaton{PEG_FA_PRUNE,
                kStart,
                {{{call(kWs, 1, true)}, false}, {{call(kSum, 2)}, false}, {{call(kWs, 3, true)}, false}, {{}, true}}};
  return g;
}

}  // namespace korvo::peg::testing
