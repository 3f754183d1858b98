/* The IDL syntax tree: the idl_node record and the records hanging off it
 * (type references, sequences, constant values, annotations, scoped names).
 *
 * Ownership: the root's `registry` maps the scoped name of every node (except
 * the root, parameters and attributes) to the node and is the one owner of
 * them all; parents' maps and lists only refer to their children. A node owns
 * the records in its fields (sequence records, annotation applications, label
 * records, the texts and reference lists of constant values) and releases them
 * in node_destroy. The code generators read a finished tree and never change
 * it; the tree is built by one thread and nothing in it is locked. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvodds/collections.h>
#include <korvodds/export.h>
#include <korvodds/peg.h>

#include "idlstring.h"

KORVO_BEGIN_DECLS

/* Node kinds: exactly one bit of idl_node.kind. */
enum idl_node_kind {
  NODE_ROOT = 0x1,
  NODE_MODULE = 0x2,
  NODE_STRUCT = 0x4,
  NODE_STRUCT_FORWARD = 0x8,
  NODE_UNION = 0x10,
  NODE_UNION_FORWARD = 0x20,
  NODE_MEMBER = 0x40,
  NODE_CASE = 0x80,
  NODE_ENUM = 0x100,
  NODE_ENUMERATOR = 0x200,
  NODE_BITMASK = 0x400,
  NODE_BIT_VALUE = 0x800,
  NODE_BITSET = 0x1000,
  NODE_BITFIELD = 0x2000,
  NODE_TYPEDEF = 0x4000,
  NODE_CONST = 0x8000,
  NODE_INTERFACE = 0x10000,
  NODE_OPERATION = 0x20000,
  NODE_PARAMETER = 0x40000,
  NODE_ATTRIBUTE = 0x80000,
  NODE_EXCEPTION = 0x100000
};

/* Kinds of a type reference: exactly one bit of idl_typespec.kind, or 0. */
enum typespec_kind {
  TYPESPEC_BOOLEAN = 0x1,
  TYPESPEC_CHAR = 0x2,
  TYPESPEC_WCHAR = 0x4,
  TYPESPEC_OCTET = 0x8,
  TYPESPEC_INT8 = 0x10,
  TYPESPEC_SHORT = 0x20,
  TYPESPEC_LONG = 0x40,
  TYPESPEC_LONGLONG = 0x80,
  TYPESPEC_UINT8 = 0x100,
  TYPESPEC_USHORT = 0x200,
  TYPESPEC_ULONG = 0x400,
  TYPESPEC_ULONGLONG = 0x800,
  TYPESPEC_FLOAT = 0x1000,
  TYPESPEC_DOUBLE = 0x2000,
  TYPESPEC_LONGDOUBLE = 0x4000,
  TYPESPEC_SEQUENCE = 0x8000,
  TYPESPEC_STRING = 0x10000,
  TYPESPEC_WSTRING = 0x20000,
  TYPESPEC_STRUCT = 0x40000,
  TYPESPEC_UNION = 0x80000,
  TYPESPEC_ENUM = 0x100000,
  TYPESPEC_ALIAS = 0x200000,
  TYPESPEC_BITMASK = 0x400000,
  TYPESPEC_BITSET = 0x800000,
  TYPESPEC_VOID = 0x1000000
};

struct idl_node;
struct idl_seqspec;
struct preproc_root;

/* A type reference. `value` by kind: TYPESPEC_STRING and TYPESPEC_WSTRING
 * the bound (-1 when unbounded); the named kinds (and kind 0 given by a name)
 * the referenced node, not owned; TYPESPEC_SEQUENCE the owned sequence record. */
typedef struct idl_typespec {
  uint32_t kind;
  union {
    int64_t bound;
    struct idl_node *node;
    struct idl_seqspec *seq;
    uint64_t raw;
  } value;
} idl_typespec;

/* A sequence type, owned by the typespec that points to it. */
typedef struct idl_seqspec {
  int64_t bound; /* -1: unbounded */
  idl_typespec element;
  pn_linkedlist *element_annotations; /* annoappl * */
} idl_seqspec;

/* An evaluated constant expression. Both numbers are always carried;
 * `is_float` says which one holds the result. `refs` lists the nodes the
 * expression names (not owned). */
typedef struct idl_constvalue {
  uint8_t is_float;
  uint64_t int_value;
  long double float_value;
  idl_string text; /* the expression's source text */
  pn_linkedlist *refs;
} idl_constvalue;

/* One applied annotation; `params` is null without parentheses. */
typedef struct annoappl {
  idl_string name;
  pn_linkedlist *params; /* annoappl_param * */
} annoappl;

typedef struct annoappl_param {
  idl_string name; /* empty (no buffer) for a lone value */
  idl_string text;
  idl_constvalue value;
} annoappl_param;

/* A name as written, split at its "::" separators. */
typedef struct idl_scoped_name {
  idl_string *parts;
  uint64_t count;
  uint8_t absolute; /* 1: began with "::" */
} idl_scoped_name;

/* One syntax-tree node: the common head, then the fields of its kind. Maps
 * are string-keyed hash maps (key: the child's `name`, in the registry the
 * node's `scoped_name`) of node pointers; lists are linked lists in
 * declaration order; dimension lists hold unsigned 64-bit array sizes,
 * outermost first. Annotation lists (`annotations`, `declarator_annotations`,
 * `element_annotations`) are null until they hold one: most declarations
 * carry none, and an empty list record costs more than the node it hangs
 * off. The ordered `definitions`, `members` (exceptions) and
 * `bitfields` lists follow the maps of the kinds that have no other order,
 * so that generators can emit definitions in declaration order. */
typedef struct idl_node {
  uint32_t kind; /* enum idl_node_kind */
  idl_string name;
  idl_string scoped_name;
  struct idl_node *root;
  struct idl_node *parent;
  /* Where the definition or declarator was written (owned file name, empty
   * when not known; line 0), so that generators can name it in messages
   * after the source text is gone. */
  idl_string source_file;
  uint64_t source_line;
  union {
    struct {
      idl_string text; /* preprocessed text; only while the tree is built */
      pn_hashmap *definition_map;
      pn_hashmap *registry;
      pn_hashmap *reserved_words;
      /* The preprocessor state whose line anchors map offsets of `text` to
       * files and lines; only while the tree is built. */
      const struct preproc_root *anchors;
      idl_string message; /* where error lines are assembled */
      pn_linkedlist *definitions;
    } root;
    struct {
      pn_hashmap *definition_map;
      pn_linkedlist *definitions;
    } module;
    struct { /* NODE_STRUCT, NODE_STRUCT_FORWARD */
      struct idl_node *base;
      pn_hashmap *member_map;
      pn_linkedlist *members;
      pn_linkedlist *annotations;
    } structure;
    struct { /* NODE_UNION, NODE_UNION_FORWARD */
      idl_typespec discriminator;
      pn_hashmap *case_map;
      pn_linkedlist *cases;
      pn_linkedlist *annotations;
    } union_;
    struct {
      pn_linkedlist *dimensions;
      pn_linkedlist *declarator_annotations;
      idl_typespec type;
      pn_linkedlist *annotations;
    } member;
    struct {
      pn_linkedlist *dimensions;
      pn_linkedlist *declarator_annotations;
      idl_typespec type;
      pn_linkedlist *labels; /* idl_constvalue * */
      pn_linkedlist *annotations;
      uint8_t has_default;
    } case_;
    struct {
      pn_hashmap *enumerator_map;
      pn_linkedlist *enumerators;
      int32_t bit_bound;
    } enum_;
    struct {
      idl_constvalue value;
      uint8_t explicit_value;
    } enumerator;
    struct {
      pn_hashmap *bit_value_map;
      pn_linkedlist *bit_values;
      int32_t bit_bound;
    } bitmask;
    struct {
      int32_t position;
    } bit_value;
    struct {
      struct idl_node *base;
      pn_hashmap *bitfield_map;
      pn_linkedlist *bitfields;
    } bitset;
    struct {
      uint32_t destination_kind;
      idl_constvalue width;
    } bitfield;
    struct {
      pn_linkedlist *dimensions;
      pn_linkedlist *declarator_annotations;
      idl_typespec type;
    } typedef_;
    struct {
      idl_typespec type;
      idl_constvalue value;
    } const_;
    struct {
      struct idl_node *base;
      pn_hashmap *operation_map;
      pn_linkedlist *operations;
      pn_hashmap *attribute_map;
      pn_linkedlist *attributes;
      pn_linkedlist *annotations;
    } interface;
    struct {
      idl_typespec return_type;
      pn_linkedlist *raises; /* idl_scoped_name * */
      pn_linkedlist *parameters;
      pn_linkedlist *annotations;
    } operation;
    struct {
      pn_linkedlist *dimensions;
      pn_linkedlist *declarator_annotations;
      idl_string direction;
      idl_typespec type;
      pn_linkedlist *annotations;
    } parameter;
    struct {
      pn_linkedlist *dimensions;
      pn_linkedlist *declarator_annotations;
      idl_typespec type;
      pn_linkedlist *get_raises;
      pn_linkedlist *set_raises;
      pn_linkedlist *annotations;
      uint8_t readonly;
    } attribute;
    struct {
      pn_hashmap *member_map;
      pn_linkedlist *members;
    } exception;
  } u;
} idl_node;

KORVO_END_DECLS

#ifdef __cplusplus

/* ---- Operations the visitors share (internal) -------------------------- */

/* A new zeroed node of `kind` under `parent` (root and parent set; null
 * parent: a root) with the maps and lists of its kind created (maps with
 * `map_capacity` entries; annotation lists wait for their first element).
 * Null after the out-of-memory line. */
idl_node *idl_node_new(uint32_t kind, idl_node *parent, uint64_t map_capacity);
/* Releases one node and what it owns. Null is ignored. */
void node_destroy(idl_node *node);
void annoappl_free(annoappl *a);
void idl_typespec_fini(idl_seqspec *seq);
/* Releases what a typespec owns (its sequence record) and zeroes it. */
void idl_typespec_clear(idl_typespec *t);

/* Adds the child to the parent's map and ordered list. */
bool node_add_child(idl_node *parent, idl_node *child);
/* Puts the node into the registry under its scoped name. */
bool idl_root_register_node(pn_hashmap *registry, idl_node *node);
/* Removes the node's registry entry when that entry is this node (a refused
 * duplicate must not unregister the node that holds the name). */
void idl_root_unregister_node(idl_node *node);
/* Unregisters and destroys a node a visitor gives up on. */
void idl_node_discard(idl_node *node);

/* Source line of a byte offset of the root's text; the file name is stored
 * through `file` (borrowed). */
size_t get_current_line(const idl_node *root, uint64_t offset, const char **file);
/* Writes "file:line: message" at level 4 for a position of the text. */
void idl_node_error(const idl_node *any, uint64_t offset, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* The out-of-memory line (level 6). */
void idl_out_of_memory(void);

/* True when a struct member is annotated external or optional: it holds its
 * value by pointer. */
bool idl_member_held_by_pointer(const idl_node *member);
/* Appends to a list, writing "Failed to add item to linkedlist" on failure. */
bool idl_list_add(pn_linkedlist *list, void *element);
/* Appends an annotation application to an annotation list, making the list
 * at its first element (out-of-memory line and false when that fails). */
bool idl_annotation_add(pn_linkedlist **list, annoappl *a);

/* The dimension and declarator-annotation fields of a declarator-named node
 * (member, case, typedef, parameter, attribute); null for other kinds. */
pn_linkedlist **idl_node_dimensions(idl_node *node);
pn_linkedlist **idl_node_declarator_annotations(idl_node *node);

/* ---- Parse-tree access ---------------------------------------------------- */

/* Node type of a tree result, or SIZE_MAX for other results. */
size_t idl_ast_type(const ast *a);
size_t idl_ast_count(const ast *a);
/* Child i of a tree result, or null. */
const ast *idl_ast_child(const ast *a, size_t i);
/* Frees child i of a tree result (and its subtree) and leaves null in its
 * place. Visitors call it on a definition or member once it is built: they
 * never come back to one, and the parse tree of a large input would
 * otherwise stay whole beside the syntax tree built from it. */
void idl_ast_release_child(const ast *a, size_t i);
/* Start offset of a tree result (0 for others). */
uint64_t idl_ast_start(const ast *a);
/* The node's text in the root's text as a view, trailing blanks dropped. */
idl_string idl_ast_text(const idl_node *any, const ast *a);
/* An owned copy of the node's text (empty record after the out-of-memory line). */
idl_string idl_ast_strdup(const idl_node *any, const ast *a);

#endif
