/* Constructors and rule-name tables of the IDL preprocessor's four generated
 * grammars (comment removal, directives, line text, #if conditions). */
#pragma once

#include <korvodds/export.h>
#include <korvodds/peg.h>

KORVO_BEGIN_DECLS

/* Each constructor builds a fresh parser on every call; the caller frees it
 * with parser_delete. Each returns null when memory runs out. */

/* Comment removal: the whole text of a file into Text, S, NewLine, MultiLine
 * and comment nodes under one Cleaner node; accepts every input. */
KORVO_API struct parser *idlcleaner_parser_new(void);
KORVO_API extern const char *const idlcleaner_type_strings[11];

/* One directive line (its line break included) into the directive's node;
 * a line holding no directive yields a parse-error node. */
KORVO_API struct parser *directive_parser_new(void);
KORVO_API extern const char *const directive_type_strings[76];

/* One item of text at the input's offset (a name, a parenthesised list or a
 * stretch of other text), leaving the offset after it. */
KORVO_API struct parser *non_directive_parser_new(void);
KORVO_API extern const char *const non_directive_type_strings[28];

/* The condition of #if or #elif, after macro expansion, into an expression
 * tree; the whole text must match. */
KORVO_API struct parser *ifexpr_parser_new(void);
KORVO_API extern const char *const ifexpr_type_strings[52];

KORVO_END_DECLS
