/* Parsing-expression (packrat) runtime: grammar tables of finite automata,
 * the matcher that turns an input buffer into a syntax tree, and its helpers.
 *
 * A generated grammar constructor allocates its arrays with `waxeye_calloc`,
 * fills them with the *_init functions and hands them to `wparser_new`; from
 * then on the `parser` owns every table. `parse` may run on several threads at
 * once over one parser (it only reads it), each thread with its own `input`.
 * Every byte of memory the runtime allocates or frees goes through the four
 * `waxeye_*` hooks, which must be set before parsing starts.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* ---- Allocation hooks (initially malloc, free, calloc, realloc) ---------- */

KORVO_API extern void *(*waxeye_malloc)(size_t size);
KORVO_API extern void (*waxeye_free)(void *ptr);
KORVO_API extern void *(*waxeye_calloc)(size_t count, size_t size);
KORVO_API extern void *(*waxeye_realloc)(void *ptr, size_t size);

/* Replaces all four hooks at once. A null argument keeps that hook. */
KORVO_API void waxeye_set_mem_func(void *(*malloc_fn)(size_t), void (*free_fn)(void *),
                                   void *(*calloc_fn)(size_t, size_t), void *(*realloc_fn)(void *, size_t));

/* ---- Growable pointer array --------------------------------------------- */

typedef struct vector {
  void **items;
  size_t capacity;
  size_t count;
} vector;

/* New empty vector able to hold `capacity` items before growing (a capacity
 * of 0 is raised to 1); null when memory runs out. */
KORVO_API struct vector *vector_new(size_t capacity);
/* Frees the item array and the record, not the items. Null is ignored. */
KORVO_API void vector_delete(struct vector *v);
/* Appends, doubling the capacity when full. Returns 1, or 0 (vector
 * unchanged) when memory runs out or `v` is null. */
KORVO_API int vector_add(struct vector *v, void *item);
/* Same as vector_add. */
KORVO_API int vector_push(struct vector *v, void *item);
/* Removes and returns the last item; null when empty. */
KORVO_API void *vector_pop(struct vector *v);
/* The last item without removing it; null when empty. */
KORVO_API void *vector_peek(const struct vector *v);
/* Item `index`; null when the index is not below `count`. */
KORVO_API void *vector_get(const struct vector *v, size_t index);
/* Reverses the items in place. */
KORVO_API void vector_reverse(struct vector *v);

/* ---- Grammar tables ----------------------------------------------------- */

/* Automaton modes (`fa.mode`). */
enum fa_mode {
  PEG_FA_VOID = 0,  /* matches, keeps nothing: empty node */
  PEG_FA_PRUNE = 1, /* no child: empty; one child: that child; more: tree */
  PEG_FA_TREE = 2,  /* always a tree node of the automaton's type */
  PEG_FA_AND = 3,   /* positive look-ahead: consumes nothing */
  PEG_FA_NOT = 4    /* negative look-ahead: consumes nothing */
};

/* Transition kinds (`trans.kind`). */
enum trans_kind {
  PEG_TRANS_ANY = 0,  /* any one byte */
  PEG_TRANS_CHAR = 1, /* one given byte (low byte of the value) */
  PEG_TRANS_SET = 2,  /* one byte of a set */
  PEG_TRANS_CALL = 3  /* a whole automaton, by index */
};

/* A byte class: a byte belongs to it when it lies in one of the inclusive
 * ranges [range_min[i], range_max[i]] or equals one of `chars`; every
 * comparison treats bytes as signed 8-bit values. The set owns its arrays. */
typedef struct set {
  char *chars;
  size_t char_count;
  char *range_min;
  char *range_max;
  size_t range_count;
} set;

typedef struct trans {
  int32_t kind; /* enum trans_kind */
  union {
    uint64_t raw;     /* the value as given to trans_init */
    char c;           /* PEG_TRANS_CHAR */
    struct set *set;  /* PEG_TRANS_SET (owned) */
    size_t automaton; /* PEG_TRANS_CALL */
  } value;
} trans;

typedef struct edge {
  struct trans trans;
  size_t target;  /* state index within the same automaton */
  int32_t voided; /* what the edge matches is not kept as a child */
} edge;

typedef struct state {
  struct edge *edges;
  size_t edge_count;
  uint8_t accepting;
} state;

typedef struct fa {
  int32_t mode;         /* enum fa_mode */
  size_t type;          /* node type of the trees (and errors) it makes */
  struct state *states; /* state 0 is the start state */
  size_t state_count;
} fa;

typedef struct parser {
  size_t start; /* index of the automaton parsing begins with */
  struct fa *automata;
  size_t count;
  int32_t eof_check; /* 1: the whole input must be consumed */
} parser;

/* New parser taking over `automata` (count entries, allocated through the
 * hooks). Checks nothing; null when memory runs out. */
KORVO_API struct parser *wparser_new(size_t start, struct fa *automata, size_t count, int32_t eof_check);
/* Frees every automaton, state array, edge array and set, the automata array
 * and the parser. Null is ignored. */
KORVO_API void parser_delete(struct parser *p);

/* Fill a record in place. The record takes over the arrays it is given. */
KORVO_API void fa_init(struct fa *a, int32_t mode, size_t type, struct state *states, size_t state_count);
KORVO_API void state_init(struct state *s, struct edge *edges, size_t edge_count, int accepting);
KORVO_API void edge_init(struct edge *e, struct trans t, size_t target, int32_t voided);
/* For PEG_TRANS_SET the value is the set pointer, `(uint64_t)(uintptr_t)set`. */
KORVO_API void trans_init(struct trans *t, int32_t kind, uint64_t value);
KORVO_API void set_init(struct set *s, char *chars, size_t char_count, char *range_min, char *range_max,
                        size_t range_count);

/* Allocate and fill one record; null when memory runs out (the arrays passed
 * are then still the caller's). */
KORVO_API struct fa *fa_new(int32_t mode, size_t type, struct state *states, size_t state_count);
KORVO_API struct state *state_new(struct edge *edges, size_t edge_count, int accepting);
KORVO_API struct edge *edge_new(struct trans t, size_t target, int32_t voided);
KORVO_API struct trans *trans_new(int32_t kind, uint64_t value);
KORVO_API struct set *set_new(char *chars, size_t char_count, char *range_min, char *range_max, size_t range_count);

/* _clear frees what a record owns (edge_clear and trans_clear free the set of
 * a set transition); _delete frees the record as well. Null is ignored. */
KORVO_API void fa_clear(struct fa *a);
KORVO_API void fa_delete(struct fa *a);
KORVO_API void state_clear(struct state *s);
KORVO_API void state_delete(struct state *s);
KORVO_API void edge_clear(struct edge *e);
KORVO_API void edge_delete(struct edge *e);
KORVO_API void trans_clear(struct trans *t);
KORVO_API void trans_delete(struct trans *t);
KORVO_API void set_clear(struct set *s);
KORVO_API void set_delete(struct set *s);

/* 1 when byte `c` belongs to the set, else 0. */
KORVO_API int set_contains(const struct set *s, char c);

/* ---- Input ---------------------------------------------------------------- */

typedef struct input {
  const char *data; /* not NUL-terminated */
  size_t size;
  size_t pos; /* current offset */
} input;

/* Fills a caller-owned record over the caller's bytes, at offset 0. */
KORVO_API void input_init(struct input *in, const char *data, size_t size);
/* The same as a heap record (the bytes are not copied); null when memory runs out. */
KORVO_API struct input *input_new(const char *data, size_t size);
/* Reads the open stream to its end into one heap buffer and returns a heap
 * record over it (free with input_and_data_delete); null when memory runs out
 * or the stream cannot be read. */
KORVO_API struct input *input_from_file_new(FILE *stream);
/* Frees the record only. */
KORVO_API void input_delete(struct input *in);
/* Frees the data only (the record then holds no data). */
KORVO_API void input_and_data_clear(struct input *in);
/* Frees the data and the record. */
KORVO_API void input_and_data_delete(struct input *in);
/* 1 when the offset is at (or past) the end. */
KORVO_API int input_eof(const struct input *in);
/* The byte at the offset, or 0 at the end. */
KORVO_API char input_peek(const struct input *in);
/* The byte at the offset, advancing past it, or 0 at the end. */
KORVO_API char input_consume(struct input *in);

/* ---- Results -------------------------------------------------------------- */

enum ast_kind { PEG_NODE_CHAR = 0, PEG_NODE_EMPTY = 1, PEG_NODE_ERROR = 2, PEG_NODE_TREE = 3 };

/* The farthest failure of a parse. `line` counts from 1 and `column` from 0,
 * both from the offset where that parse started; `pos` is an input offset.
 * `type` is that of the automaton innermost when the failure happened. */
typedef struct parse_error {
  size_t pos;
  size_t line;
  size_t column;
  size_t type;
} parse_error;

typedef struct ast_tree {
  size_t type;             /* the automaton's type: index into the type names */
  struct vector *children; /* struct ast *, in input order; made with the node, never grown */
  size_t start;            /* covers input bytes [start, end) */
  size_t end;
} ast_tree;

typedef struct ast {
  int32_t kind; /* enum ast_kind */
  union {
    uint8_t c;                 /* PEG_NODE_CHAR */
    struct parse_error *error; /* PEG_NODE_ERROR (owned) */
    struct ast_tree *tree;     /* PEG_NODE_TREE (owned) */
  } data;
} ast;

/* Matches the start automaton from the input's current offset (which need
 * not be 0) and returns a new result the caller owns: a tree, empty or
 * character node, or an error node carrying the farthest failure when the
 * match fails or (with eof_check) leaves input over. A successful match leaves
 * the offset just after the matched text, so repeated calls scan an input
 * piece by piece. Null when memory runs out or an argument is null or the
 * start index is out of range; the offset is then unchanged. */
KORVO_API struct ast *parse(const struct parser *p, struct input *in);

/* Frees a node with all its descendants and its error record. Null is ignored. */
KORVO_API void ast_recursive_delete(struct ast *a);
/* Frees one node: its error record or tree body with the children vector
 * (a tree node's body and vector share its allocation), but not the
 * children. Null is ignored. */
KORVO_API void ast_delete(struct ast *a);
/* New NUL-terminated text of the characters of a tree node's children (free
 * with waxeye_free); null when the node is not a tree, a child is not a
 * character node, or memory runs out. */
KORVO_API char *ast_children_as_string(const struct ast *a);

/* Print a result, or a parse error, to standard output for diagnosis;
 * `type_names` is indexed by node type (null prints the numbers). */
KORVO_API void display_ast(const struct ast *a, const char *const *type_names);
KORVO_API void display_parse_error(const struct ast *a, const char *const *type_names);

KORVO_END_DECLS
