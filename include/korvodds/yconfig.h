/* YAML configuration tree: one YAML document, loaded from a file or a text,
 * whose values are addressed by slash paths such as /a/b[2]/c. */
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

struct yaml_document_s;     /* libyaml's yaml_document_t */
struct yconfig_watch_entry; /* file-watch and debounce-timer entries of the watcher */
struct yconfig;

/* Called by the file watcher after each reload attempt: `new_tree` is the
 * freshly loaded tree or null, `error` the errno yconfig_create left.
 * Returning true makes the watcher swap the new document into `tree`. */
typedef bool (*yconfig_callback)(struct yconfig *tree, struct yconfig *new_tree, int error, void *user_data);

/* Paths: "/a/b[2]/c" walks mapping keys and sequence indexes from the root;
 * "/" alone is the root itself. */

/* One loaded YAML document. */
typedef struct yconfig {
  struct yaml_document_s *document;         /* owned; null once yconfig_write consumed it */
  char path[256];                           /* file it was loaded from (<= 254 chars); "" for text */
  pthread_mutex_t lock;                     /* guards `document` while a watch may swap it */
  struct yconfig_watch_entry *watch;        /* file watch, null when not watched */
  struct yconfig_watch_entry *reload_timer; /* pending debounce timer, or null */
  void *user_data;                          /* handed to `callback` */
  yconfig_callback callback;                /* reload decision of the watcher */
} yconfig;

/* Node kinds of yconfig_type. Scalars are classified by their tag only: a
 * plain scalar without an explicit tag is a string (kind 2). */
enum {
  YCONFIG_TYPE_NONE = 0,
  YCONFIG_TYPE_BOOL = 1,
  YCONFIG_TYPE_STR = 2,
  YCONFIG_TYPE_INT = 3,
  YCONFIG_TYPE_FLOAT = 4,
  YCONFIG_TYPE_TIMESTAMP = 5,
  YCONFIG_TYPE_BINARY = 6,
  YCONFIG_TYPE_SEQUENCE = 7,
  YCONFIG_TYPE_MAPPING = 8
};

/* Bits of yconfig_get_datatypes: the value types a scalar text fits. */
#define YCONFIG_DATATYPE_BOOL 0x0001u
#define YCONFIG_DATATYPE_CHAR 0x0002u
#define YCONFIG_DATATYPE_INT8 0x0004u
#define YCONFIG_DATATYPE_UINT8 0x0008u
#define YCONFIG_DATATYPE_INT16 0x0010u
#define YCONFIG_DATATYPE_UINT16 0x0020u
#define YCONFIG_DATATYPE_INT32 0x0040u
#define YCONFIG_DATATYPE_UINT32 0x0080u
#define YCONFIG_DATATYPE_INT64 0x0100u
#define YCONFIG_DATATYPE_UINT64 0x0200u
#define YCONFIG_DATATYPE_FLOAT 0x0400u
#define YCONFIG_DATATYPE_DOUBLE 0x0800u
#define YCONFIG_DATATYPE_LDOUBLE 0x1000u
#define YCONFIG_DATATYPE_STRING 0x2000u
#define YCONFIG_DATATYPE_OUT_OF_RANGE 0x4000u

/* Load the first document of a YAML file.
 * Returns the tree, or null with errno 1 (file cannot be opened for reading),
 * 2 (parser cannot be set up) or 3 (document cannot be loaded, or its
 * collections nest deeper than 1000 levels); errno is 0 on success. An empty
 * file gives a tree without a root. */
KORVO_API yconfig *yconfig_create(const char *file_path);

/* Where a document failed to load: the 1-based line and column at which the
 * YAML parser stopped and what it found there; all zero and empty when the
 * file could not be read or the parser could not be set up. */
typedef struct yconfig_error {
  unsigned long line;
  unsigned long column;
  char problem[128];
} yconfig_error;

/* yconfig_create, filling `error` (when not null) on every call: zeroed on
 * success or for a file that cannot be read, the parser's position and
 * message when the document cannot be loaded. */
KORVO_API yconfig *yconfig_create_w_error(const char *file_path, yconfig_error *error);
/* Load the first document of a YAML text of `length` bytes.
 * Returns the tree, or null with errno 2 or 3 as above; errno 0 on success. */
KORVO_API yconfig *yconfig_create_from_yaml(const char *text, size_t length);
/* Stop a watch of the tree, free its document and the tree. Null is accepted. */
KORVO_API void yconfig_destroy(yconfig *tree);

/* Text of the scalar at `path` (owned by the tree), or null when there is no
 * node there or it is not a scalar. */
KORVO_API const char *yconfig_get(const yconfig *tree, const char *path);
/* Kind of the node at `path`: YCONFIG_TYPE_* (0 when there is none). */
KORVO_API int32_t yconfig_type(const yconfig *tree, const char *path);
/* Text of the i-th key (from 0) of the mapping at `path`, or null when there
 * is no mapping there, `i` is out of range or that key is not a scalar. */
KORVO_API const char *yconfig_key(const yconfig *tree, const char *path, int32_t i);
/* Items of the sequence or pairs of the mapping at `path`; -1 otherwise. */
KORVO_API int32_t yconfig_length(const yconfig *tree, const char *path);
/* Replace the text of the existing scalar at `path` by a copy of `text`.
 * Returns true when replaced; false for a null text, no node, a node that is
 * not a scalar, or no memory. No node is ever created. */
KORVO_API bool yconfig_set(yconfig *tree, const char *path, const char *text);
/* Write the document to the open `stream` as YAML. The document is consumed:
 * afterwards every lookup finds nothing; destroying the tree stays safe.
 * Returns true when the document was written; false (document kept) for a
 * null tree or stream, an empty tree, collections nesting deeper than 1000
 * levels in the order they are written (an alias does not nest), or no memory
 * for the depth check. */
KORVO_API bool yconfig_write(yconfig *tree, FILE *stream);
/* Print the tree on standard output, one tab of indentation per level.
 * Everything under a key containing "password", "passwd", "secret" or
 * "connect_string" (any case) prints masked, at any depth and wherever it is
 * also reached through an alias; a collection reached again through an alias
 * prints as *alias, and one nested deeper than 256 levels as "...". Keys under
 * such a key print masked too. The print stops where memory runs out. */
KORVO_API void yconfig_dump(const yconfig *tree);
/* Lock and unlock the tree's `lock`. */
KORVO_API void yconfig_lock(yconfig *tree);
KORVO_API void yconfig_unlock(yconfig *tree);

/* Follow later changes of the file the tree was loaded from: 100 ms after a
 * burst of changes ends, the file is loaded again on the process' one watcher
 * thread and `callback` decides (see yconfig_callback); a true answer swaps
 * the new document in under the tree's lock, so readers of a watched tree
 * take yconfig_lock. When the file is missing or invalid at a reload, the
 * callback gets a null tree and the watch ends. A null callback stops the
 * watch. Do not start or stop a watch while holding a tree's lock.
 * Returns true when the watch was started or stopped; false for a null tree,
 * a tree already watched or not loaded from a file, or when the watch cannot
 * be set up (nothing is left behind then). */
KORVO_API bool yconfig_watch(yconfig *tree, yconfig_callback callback, void *user_data);

/* YCONFIG_DATATYPE_* bits of the scalar at `path`; 0 for a null tree or path,
 * no node or a node that is not a scalar. */
KORVO_API uint32_t yconfig_get_datatypes(const yconfig *tree, const char *path);

/* Typed getters: the scalar at `path` parsed (base 0 for integers: leading 0
 * is octal, 0x hexadecimal; text after the number ignored) and converted to
 * the result's width without a range check. 0 for a null tree or path, no
 * node or a node that is not a scalar. yconfig_get_bool is 1 for "true" in
 * any letter case; yconfig_get_char is the text's first byte. */
KORVO_API bool yconfig_get_bool(const yconfig *tree, const char *path);
KORVO_API char yconfig_get_char(const yconfig *tree, const char *path);
KORVO_API int8_t yconfig_get_int8(const yconfig *tree, const char *path);
KORVO_API uint8_t yconfig_get_uint8(const yconfig *tree, const char *path);
KORVO_API int16_t yconfig_get_int16(const yconfig *tree, const char *path);
KORVO_API uint16_t yconfig_get_uint16(const yconfig *tree, const char *path);
KORVO_API int32_t yconfig_get_int32(const yconfig *tree, const char *path);
KORVO_API uint32_t yconfig_get_uint32(const yconfig *tree, const char *path);
KORVO_API int64_t yconfig_get_int64(const yconfig *tree, const char *path);
KORVO_API uint64_t yconfig_get_uint64(const yconfig *tree, const char *path);
KORVO_API float yconfig_get_float(const yconfig *tree, const char *path);
KORVO_API double yconfig_get_double(const yconfig *tree, const char *path);
KORVO_API long double yconfig_get_ldouble(const yconfig *tree, const char *path);

KORVO_END_DECLS
