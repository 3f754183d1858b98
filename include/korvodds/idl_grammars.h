/* Constructors and rule-name tables of the IDL front-end's generated grammars,
 * which run on the PEG parser runtime (korvodds/peg.h). */
#pragma once

#include <korvodds/export.h>
#include <korvodds/peg.h>

KORVO_BEGIN_DECLS

/* The IDL grammar, built afresh on every call: start automaton 0
 * ("specification"), 274 automata (the 221 rules, then the look-aheads), and
 * the whole input must match. Parsing yields a tree node of type 0 whose
 * children are the top-level definitions, or a parse-error node. The caller
 * frees the parser with parser_delete. Returns null when memory runs out. */
KORVO_API struct parser *idl_parser_new(void);

/* Names of the IDL grammar's 221 rules, indexed by parse-tree node type. */
KORVO_API extern const char *const idl_type_strings[221];

KORVO_END_DECLS
