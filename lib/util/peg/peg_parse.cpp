// The packrat matcher behind `parse`, and its memo table.
//
// Matching is a depth-first search over the paths of each automaton, with
// automaton calls memoised per (automaton, offset). The search keeps its own
// stacks on the heap instead of recursing, so neither a long run matched by
// one automaton (a comment of megabytes) nor deep nesting of calls (thousands
// of parentheses) can exhaust the thread's stack; running out of heap makes
// `parse` answer null. Frames that can no longer be backtracked into are
// dropped as the search goes (see commit), and only the current offset is
// tracked: the line and column of the farthest failure are counted from the
// input when it moves.
//
// Ownership during one parse: every node allocated is recorded once in
// `nodes_`. Nodes are shared freely (memo values, children lists, the result)
// and none is freed until the end, when the nodes reachable from the result
// are kept and every other one is freed exactly once.
#include <korvodds/peg.h>

#include "peg_internal.h"

#include <algorithm>
#include <cstdint>

namespace korvo::peg {

// ---- MemoTable ------------------------------------------------------------------

MemoTable::MemoTable(std::size_t slots) {
  std::size_t n = 1;
  while (n < slots) n *= 2;
  slots_.assign(n, Slot{kFree, 0, {}});
}

std::size_t MemoTable::probe(const HookVector<Slot> &slots, std::size_t automaton, std::size_t pos) {
  const std::size_t n = slots.size();
  std::size_t i = home(automaton, pos, n);
  // For a power-of-two slot count the cumulative sums of k*k visit every slot
  // within 4n steps; the bound only guards against a broken invariant.
  for (std::size_t k = 1; k <= 4 * n + 4; ++k) {
    const Slot &s = slots[i];
    if (s.automaton == kFree || (s.automaton == automaton && s.pos == pos)) return i;
    i = (i + k * k) % n;
  }
  return n;
}

std::size_t MemoTable::slot_of(std::size_t automaton, std::size_t pos) const {
  const std::size_t i = probe(slots_, automaton, pos);
  if (i == slots_.size() || slots_[i].automaton == kFree) return slots_.size();
  return i;
}

const MemoValue *MemoTable::get(std::size_t automaton, std::size_t pos) const {
  const std::size_t i = slot_of(automaton, pos);
  return i == slots_.size() ? nullptr : &slots_[i].value;
}

void MemoTable::grow() {
  std::size_t live = 0;
  std::size_t top = floor_;
  for (const Slot &s : slots_) {
    if (s.automaton == kFree || s.pos < floor_) continue;
    ++live;
    top = std::max(top, s.pos);
  }
  std::size_t keep_from = floor_;
  std::size_t n = slots_.size();
  if (live * 8 > n * 3) {
    if (n < kMaxSlots) {
      n *= 2;
    } else {
      // At the size limit the oldest offsets go: the memo is a cache, and a
      // call made there again is simply matched again. Keeping the newest
      // part of the input keeps the table (and its cache misses) small while
      // the backtracking that grammars like these do stays within it.
      keep_from = newest_offsets(top, n * 3 / 8, live);
    }
  }
  HookVector<Slot> bigger;
  if (spare_.size() == n) {
    bigger.swap(spare_);
    std::fill(bigger.begin(), bigger.end(), Slot{kFree, 0, {}});
  } else {
    spare_ = HookVector<Slot>();
    bigger.assign(n, Slot{kFree, 0, {}});
  }
  live = 0;
  for (const Slot &s : slots_) {
    if (s.automaton == kFree || s.pos < keep_from) continue;
    const std::size_t i = probe(bigger, s.automaton, s.pos);
    if (i == bigger.size()) throw std::bad_alloc();  // unreachable for powers of two
    bigger[i] = s;
    ++live;
  }

  slots_.swap(bigger);
  if (bigger.size() == n) spare_.swap(bigger);  // rehashed at the same size: keep the old block
  used_ = live;
}

// The lowest offset from which at most `room` of the live keys remain: keys
// are counted in 256 bands of offsets between the floor and `top`.
std::size_t MemoTable::newest_offsets(std::size_t top, std::size_t room, std::size_t live) const {
  constexpr std::size_t kBands = 256;
  const std::size_t span = top - floor_ + 1;
  const std::size_t width = (span + kBands - 1) / kBands;
  std::size_t counts[kBands] = {};
  for (const Slot &s : slots_) {
    if (s.automaton != kFree && s.pos >= floor_) ++counts[(s.pos - floor_) / width];
  }
  std::size_t band = 0;
  while (band < kBands && live > room) live -= counts[band++];
  return floor_ + band * width;
}

void MemoTable::put(std::size_t automaton, std::size_t pos, const MemoValue &value) {
  if (automaton == kFree) throw std::bad_alloc();  // not a key the table can hold
  std::size_t i = probe(slots_, automaton, pos);
  if (i != slots_.size() && slots_[i].automaton != kFree) {
    slots_[i].value = value;
    return;
  }
  if (static_cast<float>(used_) >= 0.75f * static_cast<float>(slots_.size()) || i == slots_.size()) {
    grow();
    i = probe(slots_, automaton, pos);
    if (i == slots_.size()) throw std::bad_alloc();
  }
  slots_[i] = Slot{automaton, pos, value};
  ++used_;
}

// ---- FailSet -------------------------------------------------------------------

std::size_t FailSet::slot(const HookVector<Key> &keys, std::uint64_t where, std::size_t pos) {
  const std::size_t mask = keys.size() - 1;  // a power of two, never full
  std::size_t i = MemoTable::home(static_cast<std::size_t>(where), pos, keys.size());
  while (keys[i].pos != kFree && (keys[i].where != where || keys[i].pos != pos)) i = (i + 1) & mask;
  return i;
}

bool FailSet::contains(std::uint64_t where, std::size_t pos) const {
  return !keys_.empty() && keys_[slot(keys_, where, pos)].pos != kFree;
}

void FailSet::insert(std::uint64_t where, std::size_t pos) {
  if (pos == kFree) throw std::bad_alloc();  // not a key the set can hold
  if (2 * (used_ + 1) > keys_.size()) grow();
  Key &k = keys_[slot(keys_, where, pos)];
  if (k.pos != kFree) return;
  k = Key{where, pos};
  ++used_;
}

void FailSet::grow() {
  std::size_t live = 0;
  for (const Key &k : keys_) live += k.pos != kFree && k.pos >= floor_;
  std::size_t n = keys_.empty() ? 256 : keys_.size();
  if (4 * (live + 1) > n) n *= 2;  // at most a quarter full after the rehash
  HookVector<Key> bigger(n, Key{0, kFree});
  for (const Key &k : keys_) {
    if (k.pos != kFree && k.pos >= floor_) bigger[slot(bigger, k.where, k.pos)] = k;
  }
  keys_.swap(bigger);
  used_ = live;
}

void LineCounter::advance_to(std::size_t pos) {
  for (; pos_ < pos; ++pos_) {
    const char byte = data_[pos_];
    if (byte == '\r') {
      ++line_;
      column_ = 0;
      last_cr_ = true;
    } else if (byte == '\n') {
      if (!last_cr_) {
        ++line_;
        column_ = 0;
      }
      last_cr_ = false;
    } else {
      ++column_;
      last_cr_ = false;
    }
  }
}

namespace {

// Room for one more element without the exact-size growth of reserve(n + 1).
template <class T>
void make_room(HookVector<T> &v) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() < 16 ? 16 : v.capacity() * 2);
}

// Stands for "matched, nothing to keep" during the parse, so that void
// automata, look-aheads and empty prunes allocate nothing. It never becomes a
// child and is replaced by a real node if it ends up as the result.
const ast g_empty = {PEG_NODE_EMPTY, {0}};
ast *const kEmpty = const_cast<ast *>(&g_empty);  // compared, never written

// One state of the automaton being matched, on the current path.
struct StateFrame {
  std::uint32_t state;
  std::uint32_t next_edge;  // next edge to try
  std::size_t entry;        // offset where the state was entered
  ast *node;                // node of the edge being taken (to the next frame)
  std::size_t cuts;         // the matcher's cut count when the frame was pushed
  bool keep;                // that node becomes a child
};

// One automaton being matched; its frames are frames_[base ...].
struct Activation {
  std::size_t automaton;
  std::size_t entry;
  std::size_t base;       // its first frame in frames_
  std::size_t kept_base;  // its first committed child in kept_
  bool keeps_chars;       // bytes it consumes can end up in its result
};

class Matcher {
 public:
  Matcher(const parser &p, const input &in, std::size_t start, std::size_t fail_memo_after)
      : p_(p), in_(in), cur_(start), lines_(in.data, start), fail_memo_after_(fail_memo_after) {}
  ~Matcher() { release_all(); }

  Matcher(const Matcher &) = delete;
  Matcher &operator=(const Matcher &) = delete;

  // Runs the parse; the result belongs to the caller. Throws std::bad_alloc.
  ast *run();
  std::size_t end_pos() const { return cur_; }

 private:
  enum class Call { kStarted, kMatched, kFailed };

  bool memoised(std::size_t automaton);
  Call begin_call(std::size_t automaton, ast **node);
  void finish(bool matched);
  void deliver(bool matched, ast *node);
  void take_edge(const edge &e, ast *node);
  void record_failure();
  const state *state_of(const Activation &act, std::uint32_t index) const;

  ast *track(ast *node);
  ast *new_char(unsigned char byte);
  void commit();
  ast *new_tree(std::size_t type, const Activation &act, std::size_t children, std::size_t start, std::size_t end);
  ast *new_empty();
  ast *new_error();
  ast *adopt_result(ast *result);
  ast *copy_subtree(const ast *root);
  void release_all();

  const parser &p_;
  const input &in_;
  std::size_t cur_;    // current offset
  LineCounter lines_;  // line and column of the farthest failure
  parse_error error_{};
  MemoTable memo_;
  FailSet fails_;
  bool fail_memo_ = false;                 // failed states are being kept in fails_
  std::size_t fail_memo_after_;            // steps before fail_memo_ is set; 0: by the input's size
  HookVector<std::uint8_t> calls_others_;  // per automaton: 0 unknown, 1 no, 2 yes
  HookVector<Activation> calls_;           // automata being matched, innermost last
  HookVector<StateFrame> frames_;
  HookVector<ast *> kept_;    // children of frames that can no longer be backtracked into
  HookVector<ast *> nodes_;   // every node made during the parse
  HookVector<ast *> extras_;  // nodes made while finishing the result
  bool done_ = false;
  bool matched_ = false;
  std::size_t cuts_ = 0;  // matches cut short by a loop or a left recursion
  ast *result_ = nullptr;
};

ast *Matcher::track(ast *node) {
  if (node == nullptr) throw std::bad_alloc();
  nodes_.push_back(node);  // capacity was reserved by the caller
  return node;
}

ast *Matcher::new_char(unsigned char byte) {
  make_room(nodes_);
  auto *a = static_cast<ast *>(waxeye_malloc(sizeof(ast)));
  if (a != nullptr) {
    a->kind = PEG_NODE_CHAR;
    a->data.c = byte;
  }
  return track(a);
}

ast *Matcher::new_tree(std::size_t type, const Activation &act, std::size_t children, std::size_t start,
                       std::size_t end) {
  make_room(nodes_);
  ast *a = tree_node_new(type, children, start, end);
  if (a == nullptr) throw std::bad_alloc();
  struct vector *v = a->data.tree->children;
  for (std::size_t i = act.kept_base; i < kept_.size(); ++i) v->items[v->count++] = kept_[i];
  for (std::size_t i = act.base; v->count < children; ++i) {
    if (frames_[i].keep) v->items[v->count++] = frames_[i].node;
  }
  return track(a);
}

ast *Matcher::new_empty() {
  make_room(extras_);
  auto *a = static_cast<ast *>(waxeye_malloc(sizeof(ast)));
  if (a == nullptr) throw std::bad_alloc();
  a->kind = PEG_NODE_EMPTY;
  a->data.tree = nullptr;
  extras_.push_back(a);
  return a;
}

ast *Matcher::new_error() {
  make_room(extras_);
  auto *e = static_cast<parse_error *>(waxeye_malloc(sizeof(parse_error)));
  auto *a = e != nullptr ? static_cast<ast *>(waxeye_malloc(sizeof(ast))) : nullptr;
  if (a == nullptr) {
    waxeye_free(e);
    throw std::bad_alloc();
  }
  *e = error_;
  a->kind = PEG_NODE_ERROR;
  a->data.error = e;
  extras_.push_back(a);
  return a;
}

const state *Matcher::state_of(const Activation &act, std::uint32_t index) const {
  const fa &a = p_.automata[act.automaton];
  if (a.states == nullptr || index >= a.state_count) return nullptr;
  return &a.states[index];
}

void Matcher::record_failure() {
  if (cur_ <= error_.pos) return;
  lines_.advance_to(cur_);
  error_.pos = cur_;
  error_.line = lines_.line();
  error_.column = lines_.column();
  error_.type = calls_.empty() ? p_.automata[p_.start].type : p_.automata[calls_.back().automaton].type;
}

// Starts matching an automaton at the current offset. A memoised outcome (or
// a call that would re-enter the same automaton at the same offset, which
// could never end) is answered at once; otherwise the automaton is pushed and
// the main loop carries on inside it.
// An automaton that calls no other is cheap to run again and gives the same
// outcome every time, so it is not memoised: that keeps the memo (the bulk of
// a parse's memory) to the automata whose work is worth keeping.
bool Matcher::memoised(std::size_t automaton) {
  std::uint8_t &known = calls_others_[automaton];
  if (known == 0) {
    known = 1;
    const fa &a = p_.automata[automaton];
    for (std::size_t s = 0; a.states != nullptr && s < a.state_count && known == 1; ++s) {
      const state &st = a.states[s];
      for (std::size_t e = 0; st.edges != nullptr && e < st.edge_count; ++e) {
        if (st.edges[e].trans.kind == PEG_TRANS_CALL) {
          known = 2;
          break;
        }
      }
    }
  }
  return known == 2;
}

Matcher::Call Matcher::begin_call(std::size_t automaton, ast **node) {
  const MemoValue *m = memoised(automaton) ? memo_.get(automaton, cur_) : nullptr;
  if (m != nullptr) {
    cur_ = m->after;
    *node = m->node;
    return m->node != nullptr ? Call::kMatched : Call::kFailed;
  }
  for (std::size_t i = calls_.size(); i > 0 && calls_[i - 1].entry == cur_; --i) {
    if (calls_[i - 1].automaton == automaton) {
      ++cuts_;
      return Call::kFailed;  // left recursion
    }
  }
  const std::int32_t mode = p_.automata[automaton].mode;
  calls_.push_back(
      Activation{automaton, cur_, frames_.size(), kept_.size(), mode == PEG_FA_PRUNE || mode == PEG_FA_TREE});
  frames_.push_back(StateFrame{0, 0, cur_, nullptr, cuts_, false});
  return Call::kStarted;
}

// Takes edge `e` of the top frame, whose transition made `node` (kEmpty or
// null when nothing is kept), and enters its target state.
void Matcher::take_edge(const edge &e, ast *node) {
  StateFrame &f = frames_.back();
  const Activation &act = calls_.back();
  if (e.target > UINT32_MAX || state_of(act, static_cast<std::uint32_t>(e.target)) == nullptr)
    return;  // a broken table: the edge fails
  // An edge that consumed nothing and leads back to a state already on the
  // path at this offset would loop forever; it fails instead.
  for (std::size_t i = frames_.size(); i > act.base && frames_[i - 1].entry == cur_; --i) {
    if (frames_[i - 1].state == e.target) {
      ++cuts_;
      return;
    }
  }
  if (fail_memo_ && fails_.contains(FailSet::where(act.automaton, static_cast<std::uint32_t>(e.target)), cur_)) return;
  f.node = node;
  f.keep = e.voided == 0 && node != nullptr && node != kEmpty;
  const state *s = state_of(act, f.state);
  if (s->accepting != 0 && frames_.size() - 1 > act.base) commit();  // f moves: not used below
  frames_.push_back(StateFrame{static_cast<std::uint32_t>(e.target), 0, cur_, nullptr, cuts_, false});
}

// Called when the top frame takes an edge from an accepting state: that state
// cannot fail (when no edge leads on, it accepts), so whatever happens further
// on, the frames below it will never be backtracked into. Their
// children move to kept_ and the frames go, which keeps a loop that consumes
// a long run (a comment, a run of blanks) from holding one frame per byte.
void Matcher::commit() {
  const Activation &act = calls_.back();
  const std::size_t top = frames_.size() - 1;
  for (std::size_t i = act.base; i < top; ++i) {
    if (frames_[i].keep) kept_.push_back(frames_[i].node);
  }
  frames_[act.base] = frames_[top];
  frames_.resize(act.base + 1);
}

// Ends the innermost automaton: builds its outcome by mode, memoises it and
// hands it to the caller.
void Matcher::finish(bool matched) {
  const Activation act = calls_.back();
  const fa &a = p_.automata[act.automaton];
  ast *node = nullptr;
  bool ok = false;
  bool record = false;
  if (matched) {
    const std::size_t last = frames_.size() - 1;  // the accepting frame
    cur_ = frames_[last].entry;
    std::size_t children = kept_.size() - act.kept_base;
    ast *only = children != 0 ? kept_.back() : nullptr;
    for (std::size_t i = act.base; i < last; ++i) {
      if (frames_[i].keep) {
        ++children;
        only = frames_[i].node;
      }
    }
    switch (a.mode) {
      case PEG_FA_VOID:
        node = kEmpty;
        ok = true;
        break;
      case PEG_FA_PRUNE:
      case PEG_FA_TREE:
        if (a.mode == PEG_FA_PRUNE && children == 0) {
          node = kEmpty;
        } else if (a.mode == PEG_FA_PRUNE && children == 1) {
          node = only;
        } else {
          node = new_tree(a.type, act, children, act.entry, cur_);
        }
        ok = true;
        break;
      case PEG_FA_AND:
        cur_ = act.entry;
        node = kEmpty;
        ok = true;
        break;
      case PEG_FA_NOT:
        cur_ = act.entry;
        record = true;
        break;
      default:
        break;
    }
  } else {
    cur_ = act.entry;
    if (a.mode == PEG_FA_NOT) {
      node = kEmpty;
      ok = true;
    } else {
      record = a.mode >= PEG_FA_VOID && a.mode <= PEG_FA_AND;
    }
  }
  frames_.resize(act.base);
  kept_.resize(act.kept_base);
  calls_.pop_back();
  if (record) record_failure();
  if (memoised(act.automaton)) {
    // Frames only ever start at offsets at or after the bottom frame's, so no
    // call will be made below it again.
    if (!frames_.empty()) {
      memo_.set_floor(frames_.front().entry);
      fails_.set_floor(frames_.front().entry);
    }
    memo_.put(act.automaton, act.entry, MemoValue{ok ? node : nullptr, cur_});
  }
  deliver(ok, node);
}

// Passes an automaton's outcome to the edge that called it, or ends the parse.
void Matcher::deliver(bool matched, ast *node) {
  if (calls_.empty()) {
    done_ = true;
    matched_ = matched;
    result_ = node;
    return;
  }
  if (!matched) return;  // the caller's frame goes on with its next edge
  const StateFrame &f = frames_.back();
  const state *s = state_of(calls_.back(), f.state);
  take_edge(s->edges[f.next_edge - 1], node);
}

ast *Matcher::run() {
  calls_others_.assign(p_.count, 0);
  error_ = parse_error{0, 1, 0, p_.automata[p_.start].type};
  calls_.reserve(64);
  frames_.reserve(256);
  kept_.reserve(256);
  nodes_.reserve(256);

  ast *unused = nullptr;
  begin_call(p_.start, &unused);  // the memo is empty: the call always starts
  // A parse that does far more steps than its input has bytes is searching
  // combinations of alternatives: from then on, failed states are kept so
  // that none is searched twice. Parses that stay below it pay nothing.
  if (fail_memo_after_ == 0) fail_memo_after_ = 64 * (in_.size - cur_) + 4096;
  std::size_t steps = 0;
  while (!done_) {
    if (++steps == fail_memo_after_) fail_memo_ = true;
    StateFrame &f = frames_.back();
    const Activation &act = calls_.back();
    const state *s = state_of(act, f.state);
    if (s == nullptr || s->edges == nullptr || f.next_edge >= s->edge_count) {
      // Every edge failed: the state accepts, or the path backs up one state.
      if (s != nullptr && s->accepting != 0) {
        finish(true);
      } else {
        // No accepting state is reachable from here; unless a cut decided
        // that, it is so whatever the path.
        if (fail_memo_ && f.cuts == cuts_) fails_.insert(FailSet::where(act.automaton, f.state), f.entry);
        frames_.pop_back();
        if (frames_.size() == act.base) finish(false);
      }
      continue;
    }
    const edge &e = s->edges[f.next_edge++];
    cur_ = f.entry;
    const trans &t = e.trans;
    if (t.kind == PEG_TRANS_CALL) {
      const std::size_t callee = t.value.automaton;
      if (callee >= p_.count) continue;
      ast *called = nullptr;
      if (begin_call(callee, &called) == Call::kMatched) take_edge(e, called);
      continue;
    }
    if (t.kind != PEG_TRANS_ANY && t.kind != PEG_TRANS_CHAR && t.kind != PEG_TRANS_SET) continue;
    if (cur_ >= in_.size) {
      record_failure();
      continue;
    }
    const char byte = in_.data[cur_];
    const bool match = t.kind == PEG_TRANS_ANY ||
                       (t.kind == PEG_TRANS_CHAR && byte == static_cast<char>(t.value.raw)) ||
                       (t.kind == PEG_TRANS_SET && set_contains(t.value.set, byte) != 0);
    if (!match) {
      record_failure();
      continue;
    }
    // Bytes matched by a voided edge or inside a void automaton or look-ahead
    // can never become children, so they get no node.
    ast *c = act.keeps_chars && e.voided == 0 ? new_char(static_cast<unsigned char>(byte)) : kEmpty;
    ++cur_;
    take_edge(e, c);
  }

  if (!matched_ || (p_.eof_check != 0 && cur_ < in_.size)) {
    ast *error = new_error();
    extras_.clear();  // the caller's; everything in nodes_ is freed with the matcher
    return error;
  }
  return adopt_result(result_);
}

// Deep copy of a subtree into fresh nodes (recorded in extras_).
ast *Matcher::copy_subtree(const ast *root) {
  struct Pending {
    const ast *from;
    ast **to;
  };
  HookVector<Pending> todo;
  ast *copy = nullptr;
  todo.push_back({root, &copy});
  while (!todo.empty()) {
    const Pending item = todo.back();
    todo.pop_back();
    make_room(extras_);
    const bool tree = item.from->kind == PEG_NODE_TREE;
    const ast_tree *src = tree ? item.from->data.tree : nullptr;
    const std::size_t n = tree ? src->children->count : 0;
    ast *a = tree ? tree_node_new(src->type, n, src->start, src->end) : static_cast<ast *>(waxeye_malloc(sizeof(ast)));
    if (a == nullptr) throw std::bad_alloc();
    if (!tree) {
      a->kind = item.from->kind;
      a->data = item.from->data;
    }
    extras_.push_back(a);
    *item.to = a;
    if (!tree) continue;
    struct vector *v = a->data.tree->children;
    for (std::size_t i = 0; i < n; ++i) v->items[i] = nullptr;
    v->count = n;
    for (std::size_t i = 0; i < n; ++i)
      todo.push_back({static_cast<const ast *>(src->children->items[i]), reinterpret_cast<ast **>(&v->items[i])});
  }
  return copy;
}

// Makes the result a proper tree owned by the caller: a subtree reached twice
// (a memoised empty match used at two places) is copied, then every node not
// reachable from the result is freed.
ast *Matcher::adopt_result(ast *result) {
  if (result == kEmpty) result = new_empty();
  std::sort(nodes_.begin(), nodes_.end());
  HookVector<std::uint8_t> reached(nodes_.size(), 0);
  auto mark = [&](const ast *n) {
    auto it = std::lower_bound(nodes_.begin(), nodes_.end(), n);
    if (it == nodes_.end() || *it != n) return true;  // fresh node, seen once
    std::uint8_t &r = reached[static_cast<std::size_t>(it - nodes_.begin())];
    const bool first = r == 0;
    r = 1;
    return first;
  };
  HookVector<ast *> todo;
  todo.reserve(nodes_.size() + 1);
  mark(result);
  todo.push_back(result);
  while (!todo.empty()) {
    ast *n = todo.back();
    todo.pop_back();
    if (n->kind != PEG_NODE_TREE) continue;
    struct vector *children = n->data.tree->children;
    for (std::size_t i = 0; i < children->count; ++i) {
      auto *c = static_cast<ast *>(children->items[i]);
      if (mark(c)) {
        todo.push_back(c);
      } else {
        children->items[i] = copy_subtree(c);
      }
    }
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (reached[i] == 0) ast_delete(nodes_[i]);
  }
  nodes_.clear();   // the reached ones now belong to the result
  extras_.clear();  // so do the copies
  return result;
}

// Frees every node still recorded (all of them when the parse is abandoned).
void Matcher::release_all() {
  for (ast *n : nodes_) ast_delete(n);
  for (ast *n : extras_) ast_delete(n);
  nodes_.clear();
  extras_.clear();
}

}  // namespace

ast *parse_keeping_failures_after(const parser *p, input *in, std::size_t steps) {
  if (p == nullptr || in == nullptr || p->automata == nullptr || p->start >= p->count) return nullptr;
  if (in->data == nullptr && in->size != 0) return nullptr;
  const std::size_t start = in->pos;
  // Out of memory: the matcher's destructor freed every node it made.
  ast *result = korvo::guard<ast *>(nullptr, [&] {
    Matcher m(*p, *in, start, steps);
    ast *tree = m.run();
    in->pos = m.end_pos();
    return tree;
  });
  if (result == nullptr) in->pos = start;
  return result;
}

}  // namespace korvo::peg

extern "C" struct ast *parse(const struct parser *p, struct input *in) {
  return korvo::peg::parse_keeping_failures_after(p, in, 0);
}
