/* Small regular-expression matcher for name patterns: . ^ $ ? * + [] [^]
 * \d \D \w \W \s \S, compiled into a caller buffer without heap allocation.
 *
 * There are no groups, alternatives or counted repetitions: ( ) { } | are
 * ordinary characters. Matching takes time linear in the text for any
 * pattern and never allocates.
 */
#pragma once

#include <stdint.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

#define RE_MAX_TOKENS 256  /* tokens in a compiled pattern, terminator included */
#define RE_CLASS_STORE 512 /* bytes of character-class text */

/* Token types; the names are those re_print prints. */
enum re_token_type {
  RE_UNUSED = 0, /* terminates the token array */
  RE_DOT = 1,
  RE_BEGIN = 2,
  RE_END = 3,
  RE_QUESTIONMARK = 4,
  RE_STAR = 5,
  RE_PLUS = 6,
  RE_CHAR = 7,
  RE_CHAR_CLASS = 8,
  RE_INV_CHAR_CLASS = 9,
  RE_DIGIT = 10,
  RE_NOT_DIGIT = 11,
  RE_ALPHA = 12,
  RE_NOT_ALPHA = 13,
  RE_WHITESPACE = 14,
  RE_NOT_WHITESPACE = 15,
  RE_BRANCH = 16 /* never produced: "|" is an ordinary character */
};

typedef struct re_token {
  uint8_t type; /* enum re_token_type */
  union {
    unsigned char ch;         /* RE_CHAR */
    const unsigned char *ccl; /* classes: NUL-terminated text in the class store */
  } value;
} re_token;

/* The compiled form: the tokens, then the class texts. Byte 0 of the class
 * store stays zero; each class is NUL-terminated. */
typedef struct re_buffer {
  re_token tokens[RE_MAX_TOKENS];
  unsigned char classes[RE_CLASS_STORE];
} re_buffer;

/* A compiled pattern: the first token of a re_buffer. */
typedef re_token *re_t;

/* Compiles `pattern` into `buffer` (which it clears first). Returns the
 * compiled pattern (the buffer's tokens), or null when an argument is null,
 * the pattern is malformed (a class without "]", "[^" or a backslash ending
 * the pattern inside a class) or the class texts do not fit the store. At most
 * 255 tokens are compiled; the rest of the pattern is ignored. */
KORVO_API re_t re_compile(const char *pattern, re_buffer *buffer);

/* Index in the NUL-terminated `text` of the first match, or -1 when there is
 * none, the pattern is null, or the match would only be an empty one at the
 * end of the text (unless the pattern starts with "^", which matches at index
 * 0 only). `length_out` (may be null) receives the match's length, 0 when
 * there is none. Texts longer than INT_MAX bytes give -1. */
KORVO_API int re_matchp(re_t pattern, const char *text, int *length_out);

/* As re_matchp, compiling `pattern` first; a malformed pattern gives -1.
 * (Not named re_match: the C library's GNU regex interface owns that name,
 * and an exported twin would clash with it at compile and at link time.) */
KORVO_API int re_match_pattern(const char *pattern, const char *text, int *length_out);

/* Prints each token on a line of standard output: "type: NAME", then the
 * class text in brackets or the character in quotes. */
KORVO_API void re_print(re_t pattern);

KORVO_END_DECLS
