// PEG runtime records: allocation hooks, the pointer vector, the grammar
// tables, inputs and result nodes (deletion, text and diagnostic printing).
#include <korvodds/peg.h>

#include "peg_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// Builds and frees the records of a PEG parser: grammar tables, input cursors and result trees.
// Memory comes from four replaceable hooks, which the allocating and freeing functions here share.
// The grammar nests parser, automata, states, edges, transitions and character sets, and clearing
// an outer record frees what the inner ones own. In the grammar code, init fills a record in
// place, new allocates and fills one, clear frees the contents, and delete also frees the record.
// Result trees are walked iteratively, so their depth cannot exhaust the call stack.
KORVO_API void *(*waxeye_malloc)(size_t) = std::malloc;
KORVO_API void (*waxeye_free)(void *) = std::free;
KORVO_API void *(*waxeye_calloc)(size_t, size_t) = std::calloc;
KORVO_API void *(*waxeye_realloc)(void *, size_t) = std::realloc;
}

namespace {

// The memory is raw: fields hold no defined values until the caller or an init function sets them.
template <class T>
T *alloc_record() {
  return static_cast<T *>(waxeye_malloc(sizeof(T)));
}

}  // namespace

extern "C" {

// A null argument keeps the current hook. Install hooks before the first allocation, since a block
// is released by whichever free hook is current at that time. The hooks are plain globals without
// a lock, and a replacement free must accept null, as several callers here pass it.
void waxeye_set_mem_func(void *(*malloc_fn)(size_t), void (*free_fn)(void *), void *(*calloc_fn)(size_t, size_t),
                         void *(*realloc_fn)(void *, size_t)) {
  if (malloc_fn != nullptr) waxeye_malloc = malloc_fn;
  if (free_fn != nullptr) waxeye_free = free_fn;
  if (calloc_fn != nullptr) waxeye_calloc = calloc_fn;
  if (realloc_fn != nullptr) waxeye_realloc = realloc_fn;
}

// ---- vector ----------------------------------------------------------------

struct vector *vector_new(size_t capacity) {
  // At least one slot is allocated, so a null from the allocator means failure and not an empty
  // request.
  if (capacity == 0) capacity = 1;
  if (capacity > SIZE_MAX / sizeof(void *)) return nullptr;
  auto *v = alloc_record<struct vector>();
  if (v == nullptr) return nullptr;
  v->items = static_cast<void **>(waxeye_malloc(capacity * sizeof(void *)));
  if (v->items == nullptr) {
    waxeye_free(v);
    return nullptr;
  }
  v->capacity = capacity;
  v->count = 0;
  return v;
}

// Frees the vector and its slot array; the objects that the items point to stay with their owner.
void vector_delete(struct vector *v) {
  if (v == nullptr) return;
  waxeye_free(v->items);
  waxeye_free(v);
}

// Returns 1 on success and 0 on failure. A failed add leaves the vector unchanged, and the item
// still belongs to the caller.
int vector_add(struct vector *v, void *item) {
  if (v == nullptr) return 0;
  if (v->count == v->capacity) {
    size_t capacity = v->capacity == 0 ? 1 : v->capacity * 2;
    // The first test catches a doubling that wrapped around, the second a byte count that would
    // overflow in the multiplication below.
    if (capacity < v->capacity || capacity > SIZE_MAX / sizeof(void *)) return 0;
    void *items = waxeye_realloc(v->items, capacity * sizeof(void *));
    // A failed realloc leaves the old array valid, which is why its result is not assigned to
    // v->items directly.
    if (items == nullptr) return 0;
    v->items = static_cast<void **>(items);
    v->capacity = capacity;
  }
  v->items[v->count++] = item;
  return 1;
}

int vector_push(struct vector *v, void *item) {
  return vector_add(v, item);
}

// Null means an empty vector or a stored null; check count where the difference matters. Capacity
// is kept for later pushes.
void *vector_pop(struct vector *v) {
  if (v == nullptr || v->count == 0) return nullptr;
  return v->items[--v->count];
}

void *vector_peek(const struct vector *v) {
  if (v == nullptr || v->count == 0) return nullptr;
  return v->items[v->count - 1];
}

void *vector_get(const struct vector *v, size_t index) {
  if (v == nullptr || index >= v->count) return nullptr;
  return v->items[index];
}

void vector_reverse(struct vector *v) {
  // Leaving early for an empty vector also keeps count - 1 from wrapping below.
  if (v == nullptr || v->count < 2) return;
  for (size_t i = 0, j = v->count - 1; i < j; ++i, --j) {
    void *t = v->items[i];
    v->items[i] = v->items[j];
    v->items[j] = t;
  }
}

// ---- grammar tables ----------------------------------------------------------

struct parser *wparser_new(size_t start, struct fa *automata, size_t count, int32_t eof_check) {
  auto *p = alloc_record<struct parser>();
  if (p == nullptr) return nullptr;
  p->start = start;
  // The parser takes over this array without copying it, and parser_delete frees it through
  // waxeye_free. If the allocation above fails, the array stays with the caller.
  p->automata = automata;
  p->count = count;
  p->eof_check = eof_check;
  return p;
}

void parser_delete(struct parser *p) {
  if (p == nullptr) return;
  if (p->automata != nullptr) {
    // The automata are stored by value in one array, so each is cleared in place before the array
    // is freed as a whole.
    for (size_t i = 0; i < p->count; ++i) fa_clear(&p->automata[i]);
    waxeye_free(p->automata);
  }
  waxeye_free(p);
}

// Stores the array pointer without a copy and without freeing earlier contents. A later fa_clear
// frees the array, so it must come from the waxeye allocator.
void fa_init(struct fa *a, int32_t mode, size_t type, struct state *states, size_t state_count) {
  if (a == nullptr) return;
  a->mode = mode;
  a->type = type;
  a->states = states;
  a->state_count = state_count;
}

void state_init(struct state *s, struct edge *edges, size_t edge_count, int accepting) {
  if (s == nullptr) return;
  s->edges = edges;
  s->edge_count = edge_count;
  // Any nonzero flag is stored as 1.
  s->accepting = accepting != 0 ? 1 : 0;
}

void edge_init(struct edge *e, struct trans t, size_t target, int32_t voided) {
  if (e == nullptr) return;
  // The transition is copied by value, and with it any set pointer. Only one of the copies may be
  // cleared, or the set is freed twice.
  e->trans = t;
  e->target = target;
  e->voided = voided != 0 ? 1 : 0;
}

// The meaning of value depends on kind: for PEG_TRANS_SET it is the address of a set, which the
// transition then owns. For other kinds the raw number is kept.
void trans_init(struct trans *t, int32_t kind, uint64_t value) {
  if (t == nullptr) return;
  t->kind = kind;
  t->value.raw = value;
  if (kind == PEG_TRANS_SET) {
    // Keep the pointer member exact where pointers are narrower than 64 bits.
    t->value.set = reinterpret_cast<struct set *>(static_cast<uintptr_t>(value));
  }
}

// The set takes over all three arrays. range_min and range_max run in parallel: entry i of each
// forms one inclusive range, so both need range_count entries.
void set_init(struct set *s, char *chars, size_t char_count, char *range_min, char *range_max, size_t range_count) {
  if (s == nullptr) return;
  s->chars = chars;
  s->char_count = char_count;
  s->range_min = range_min;
  s->range_max = range_max;
  s->range_count = range_count;
}

struct fa *fa_new(int32_t mode, size_t type, struct state *states, size_t state_count) {
  auto *a = alloc_record<struct fa>();
  // A failed allocation passes through as null, because the init functions ignore a null record.
  // The caller then still owns the arrays it passed in.
  fa_init(a, mode, type, states, state_count);
  return a;
}

struct state *state_new(struct edge *edges, size_t edge_count, int accepting) {
  auto *s = alloc_record<struct state>();
  state_init(s, edges, edge_count, accepting);
  return s;
}

struct edge *edge_new(struct trans t, size_t target, int32_t voided) {
  auto *e = alloc_record<struct edge>();
  edge_init(e, t, target, voided);
  return e;
}

struct trans *trans_new(int32_t kind, uint64_t value) {
  auto *t = alloc_record<struct trans>();
  trans_init(t, kind, value);
  return t;
}

struct set *set_new(char *chars, size_t char_count, char *range_min, char *range_max, size_t range_count) {
  auto *s = alloc_record<struct set>();
  set_init(s, chars, char_count, range_min, range_max, range_count);
  return s;
}

// Frees the contents but not the record, so it also serves automata embedded in a parser's array.
// Resetting pointer and count makes a second clear harmless.
void fa_clear(struct fa *a) {
  if (a == nullptr) return;
  if (a->states != nullptr) {
    for (size_t i = 0; i < a->state_count; ++i) state_clear(&a->states[i]);
    waxeye_free(a->states);
  }
  a->states = nullptr;
  a->state_count = 0;
}

void fa_delete(struct fa *a) {
  fa_clear(a);
  waxeye_free(a);
}

// Edges, too, are elements of one array: they are cleared one by one and never freed singly.
void state_clear(struct state *s) {
  if (s == nullptr) return;
  if (s->edges != nullptr) {
    for (size_t i = 0; i < s->edge_count; ++i) edge_clear(&s->edges[i]);
    waxeye_free(s->edges);
  }
  s->edges = nullptr;
  s->edge_count = 0;
}

void state_delete(struct state *s) {
  state_clear(s);
  waxeye_free(s);
}

void edge_clear(struct edge *e) {
  if (e != nullptr) trans_clear(&e->trans);
}

void edge_delete(struct edge *e) {
  edge_clear(e);
  waxeye_free(e);
}

void trans_clear(struct trans *t) {
  // Only a set transition owns memory. For other kinds the value is a plain number and must not be
  // treated as a pointer.
  if (t == nullptr || t->kind != PEG_TRANS_SET) return;
  set_delete(t->value.set);
  t->value.set = nullptr;
}

void trans_delete(struct trans *t) {
  trans_clear(t);
  waxeye_free(t);
}

// Each array is freed on its own, so the three must be separate allocations, or null.
void set_clear(struct set *s) {
  if (s == nullptr) return;
  waxeye_free(s->chars);
  waxeye_free(s->range_min);
  waxeye_free(s->range_max);
  s->chars = s->range_min = s->range_max = nullptr;
  s->char_count = s->range_count = 0;
}

void set_delete(struct set *s) {
  set_clear(s);
  waxeye_free(s);
}

int set_contains(const struct set *s, char c) {
  if (s == nullptr) return 0;
  // Bytes compare as signed on every platform, whether or not plain char is signed. 0x80 to 0xFF
  // count as -128 to -1, so a range from 0x80 to 0x7F covers all bytes.
  const auto x = static_cast<int8_t>(c);
  if (s->range_min != nullptr && s->range_max != nullptr) {
    for (size_t i = 0; i < s->range_count; ++i) {
      if (x >= static_cast<int8_t>(s->range_min[i]) && x <= static_cast<int8_t>(s->range_max[i])) return 1;
    }
  }
  if (s->chars != nullptr) {
    for (size_t i = 0; i < s->char_count; ++i) {
      if (x == static_cast<int8_t>(s->chars[i])) return 1;
    }
  }
  return 0;
}

// ---- input -------------------------------------------------------------------

void input_init(struct input *in, const char *data, size_t size) {
  // The data is referenced, not copied, so it must outlive the input. Null data gets size 0, which
  // makes input_eof true before anything is dereferenced.
  if (in == nullptr) return;
  in->data = data;
  in->size = data != nullptr ? size : 0;
  in->pos = 0;
}

struct input *input_new(const char *data, size_t size) {
  auto *in = alloc_record<struct input>();
  input_init(in, data, size);
  return in;
}

struct input *input_from_file_new(FILE *stream) {
  // Reading starts at the stream's current position, and the stream is left open. The result owns
  // its buffer, so release it with input_and_data_delete.
  if (stream == nullptr) return nullptr;
  // Collect the stream in 1,024-byte blocks, then join them into one buffer
  // of exactly the bytes read.
  constexpr size_t kBlock = 1024;
  struct vector *blocks = vector_new(128);
  if (blocks == nullptr) return nullptr;
  size_t total = 0;
  size_t last = 0;  // bytes in the last block
  bool failed = false;
  for (;;) {
    auto *block = static_cast<char *>(waxeye_malloc(kBlock));
    if (block == nullptr || vector_add(blocks, block) == 0) {
      // This block never got into the vector, so the clean-up loop below would miss it.
      waxeye_free(block);
      failed = true;
      break;
    }
    last = std::fread(block, 1, kBlock, stream);
    total += last;
    // A short read means end of file or an error; ferror below tells them apart. A stream of
    // exactly 2048 bytes ends with a third block of 0 bytes.
    if (last < kBlock) break;
  }
  if (!failed && std::ferror(stream) != 0) failed = true;
  char *data = nullptr;
  if (!failed) {
    // Asking for one byte on an empty stream keeps null as a sign of failure.
    data = static_cast<char *>(waxeye_malloc(total == 0 ? 1 : total));
    if (data == nullptr) failed = true;
  }
  // Runs after a failure as well, since it also frees the blocks.
  for (size_t i = 0; i < blocks->count; ++i) {
    if (!failed) {
      // For 2500 bytes the blocks hold 1024, 1024 and 452, copied to offsets 0, 1024 and 2048.
      const size_t n = i + 1 == blocks->count ? last : kBlock;
      std::memcpy(data + i * kBlock, blocks->items[i], n);
    }
    waxeye_free(blocks->items[i]);
  }
  vector_delete(blocks);
  if (failed) {
    waxeye_free(data);
    return nullptr;
  }
  struct input *in = input_new(data, total);
  if (in == nullptr) waxeye_free(data);
  return in;
}

// Leaves the data alone, for inputs over a buffer the caller owns.
void input_delete(struct input *in) {
  waxeye_free(in);
}

void input_and_data_clear(struct input *in) {
  if (in == nullptr) return;
  // Only valid when the data came from the waxeye allocator, as in input_from_file_new; a string
  // literal or borrowed buffer must not get here.
  waxeye_free(const_cast<char *>(in->data));
  in->data = nullptr;
  in->size = 0;
  in->pos = 0;
}

void input_and_data_delete(struct input *in) {
  input_and_data_clear(in);
  waxeye_free(in);
}

int input_eof(const struct input *in) {
  return in == nullptr || in->pos >= in->size ? 1 : 0;
}

// Returns 0 at the end, which looks the same as a zero byte in the data; input_eof tells them
// apart.
char input_peek(const struct input *in) {
  return input_eof(in) != 0 ? 0 : in->data[in->pos];
}

char input_consume(struct input *in) {
  if (input_eof(in) != 0) return 0;
  return in->data[in->pos++];
}

// ---- results -----------------------------------------------------------------

void ast_delete(struct ast *a) {
  // Frees this one node. Children of a tree node are not touched; ast_recursive_delete takes those
  // too.
  if (a == nullptr) return;
  // A tree node's body and children vector live in the node's own block.
  if (a->kind == PEG_NODE_ERROR) waxeye_free(a->data.error);
  waxeye_free(a);
}

void ast_recursive_delete(struct ast *a) {
  // Trees may be as deep as the input is long, so this walks without
  // recursion and without allocating: tree nodes still to empty are chained
  // through their `start` field, which is no longer needed.
  static_assert(sizeof(size_t) >= sizeof(uintptr_t), "a tree offset must hold a pointer");
  struct ast *pending = nullptr;
  // Frees leaves at once and puts tree nodes at the head of the chain. A node must occur only once
  // in the tree, or it would be chained or freed twice.
  auto release = [&pending](struct ast *n) {
    if (n == nullptr) return;
    if (n->kind == PEG_NODE_TREE && n->data.tree != nullptr) {
      n->data.tree->start = reinterpret_cast<uintptr_t>(pending);
      pending = n;
    } else {
      ast_delete(n);
    }
  };
  release(a);
  while (pending != nullptr) {
    struct ast *n = pending;
    const struct ast_tree *t = n->data.tree;
    // The link must be read before the children are released, because releasing a child tree
    // changes pending.
    pending = reinterpret_cast<struct ast *>(static_cast<uintptr_t>(t->start));
    if (t->children != nullptr)
      for (size_t i = 0; i < t->children->count; ++i) release(static_cast<struct ast *>(t->children->items[i]));
    // Comes last, because the children vector just walked lies inside this same block.
    waxeye_free(n);
  }
}

char *ast_children_as_string(const struct ast *a) {
  if (a == nullptr || a->kind != PEG_NODE_TREE || a->data.tree == nullptr) return nullptr;
  const struct vector *children = a->data.tree->children;
  const size_t n = children != nullptr ? children->count : 0;
  // All children are checked before anything is allocated, so a null, tree or error child gives
  // null with nothing to clean up. A tree without children gives an empty string.
  for (size_t i = 0; i < n; ++i) {
    const auto *c = static_cast<const struct ast *>(children->items[i]);
    if (c == nullptr || c->kind != PEG_NODE_CHAR) return nullptr;
  }
  auto *text = static_cast<char *>(waxeye_malloc(n + 1));
  if (text == nullptr) return nullptr;
  for (size_t i = 0; i < n; ++i)
    text[i] = static_cast<char>(static_cast<const struct ast *>(children->items[i])->data.c);
  text[n] = '\0';
  // The caller owns the text and frees it with waxeye_free.
  return text;
}

void display_parse_error(const struct ast *a, const char *const *type_names) {
  if (a == nullptr) {
    std::printf("NULL");
    return;
  }
  if (a->kind != PEG_NODE_ERROR || a->data.error == nullptr) return;
  const struct parse_error *e = a->data.error;
  // The name table is indexed by type without a bounds check, so it needs an entry for each type
  // that can occur.
  if (type_names != nullptr) {
    std::printf("parse error: failed to match '%s' at line=%zu, col=%zu, pos=%zu\n", type_names[e->type], e->line,
                e->column, e->pos);
  } else {
    std::printf("parse error: failed to match '%zu' at line=%zu, col=%zu, pos=%zu\n", e->type, e->line, e->column,
                e->pos);
  }
}

void display_ast(const struct ast *a, const char *const *type_names) {
  if (a == nullptr) {
    std::printf("NULL");
    return;
  }
  if (a->kind == PEG_NODE_ERROR) {
    display_parse_error(a, type_names);
    return;
  }
  // An explicit stack entry carries the depth that a recursive walk would keep in its call frames.
  struct Item {
    const struct ast *node;
    size_t depth;
  };
  // Diagnostics only: printing stops when memory runs out.
  korvo::guard([&] {
    korvo::peg::HookVector<Item> todo;
    todo.push_back({a, 0});
    while (!todo.empty()) {
      const Item item = todo.back();
      todo.pop_back();
      const struct ast *n = item.node;
      if (n == nullptr || (n->kind != PEG_NODE_CHAR && n->kind != PEG_NODE_TREE)) continue;
      // The root gets no marker and its children only the marker. Indentation starts at depth 2,
      // with four spaces for each further level.
      for (size_t i = 1; i < item.depth; ++i) std::printf("    ");
      if (n->kind == PEG_NODE_CHAR) {
        if (item.depth > 0) std::printf("|   ");
        std::printf("%c\n", n->data.c);
        continue;
      }
      const struct ast_tree *t = n->data.tree;
      if (t == nullptr) continue;
      if (item.depth > 0) std::printf("->  ");
      if (type_names != nullptr) {
        std::printf("%s\n", type_names[t->type]);
      } else {
        std::printf("%zu\n", t->type);
      }
      if (t->children != nullptr) {
        // Children are pushed last to first, so the first one is popped next and the output keeps
        // source order.
        for (size_t i = t->children->count; i > 0; --i)
          todo.push_back({static_cast<const struct ast *>(t->children->items[i - 1]), item.depth + 1});
      }
    }
  });
}

}  // extern "C"

namespace korvo::peg {

namespace {

// A tree node in one allocation: a parse keeps hundreds of thousands of them
// alive at once, and four small blocks each (node, body, vector, items) cost
// more in allocator headers and rounding than in content.
struct TreeBlock {
  // Must stay the first member: the delete functions pass the node's address to waxeye_free, and
  // it has to equal the start of the block.
  ast node;
  ast_tree tree;
  struct vector children;
};

}  // namespace

// Returns a node with an empty children vector, or null when the size overflows or memory runs
// out. Capacity must cover all children ever added: the slots lie inside this block, so vector_add
// must not reach the point where it would realloc them. For the same reason vector_delete must not
// be used on this vector.
ast *tree_node_new(std::size_t type, std::size_t capacity, std::size_t start, std::size_t end) {
  if (capacity > (SIZE_MAX - sizeof(TreeBlock)) / sizeof(void *)) return nullptr;
  auto *b = static_cast<TreeBlock *>(waxeye_malloc(sizeof(TreeBlock) + capacity * sizeof(void *)));
  if (b == nullptr) return nullptr;
  // The slot array begins directly behind the fixed part, at b + 1.
  b->children = vector{reinterpret_cast<void **>(b + 1), capacity, 0};
  b->tree = ast_tree{type, &b->children, start, end};
  b->node.kind = PEG_NODE_TREE;
  b->node.data.tree = &b->tree;
  return &b->node;
}

}  // namespace korvo::peg
