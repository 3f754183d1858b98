/* Content-filter language of content-filtered topics: the parser of the
 * SQL-like filter grammar, its bounds, and the evaluation of a parse tree. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <korvodds/cdr.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/export.h>
#include <korvodds/peg.h>

KORVO_BEGIN_DECLS

/* A new parser of the filter grammar (27 automata in node-kind order, start
 * automaton 0, the whole text must match), or null when memory runs out. The
 * caller frees it with parser_delete. Generated from sql_filter.peg. */
struct parser *dds_sql_parser_new(void);

/* Names of the 27 rules, indexed by node kind. */
extern const char *const dds_sql_type_strings[27];

/* An expression may come from a peer's discovery data: longer texts, and trees
 * with more node levels than this (a nested parenthesis costs up to three: OR,
 * AND and NOT; a predicate four), are refused before anything walks them, so
 * the evaluator's recursion stays bounded. */
#define DDS_SQL_MAX_EXPRESSION_LENGTH 4096u
#define DDS_SQL_MAX_DEPTH 100u

/* Size of an operand text buffer: at most 511 characters and the 0. */
#define DDS_SQL_TEXT_SIZE 512u

/* Parses a filter expression: a tree whose root is a FilterExpression node
 * (free with ast_recursive_delete), or null on a syntax error, a null text, a
 * text longer than DDS_SQL_MAX_EXPRESSION_LENGTH, a tree deeper than
 * DDS_SQL_MAX_DEPTH, or when memory runs out. Builds and frees its own parser. */
struct ast *dds_sql_parse(const char *expression);

/* Whether a parsed expression can work on samples of `type` with these
 * parameters: every field it names exists in the type and has a value a
 * filter can compare, every %n is below the number of parameters, and no
 * comparison sets a number against a text that is not one (a field against a
 * literal, a parameter's value or another field; BETWEEN needs numbers). LIKE
 * takes any operands: its pattern is a shell wildcard ('*' any run, '?' one
 * character, [set]), not SQL's '%' and '_'. False with a line saying what is
 * wrong in why[0..why_size) (may be null). A null type skips the field checks. */
bool dds_sql_check(const char *expression, const struct ast *tree, const cdr_meta *type,
                   const dds_StringSeq *parameters, char *why, size_t why_size);

/* Everything one evaluation reads, built by the caller; nothing is written. */
typedef struct dds_sql_context {
  const char *expression;          /* the text the tree was parsed from */
  const struct ast *tree;          /* its tree (root: FilterExpression) */
  void *sample;                    /* the sample in its in-memory layout */
  const cdr_meta *type;            /* the sample's laid-out description */
  const dds_StringSeq *parameters; /* %n is element n; null: none */
} dds_sql_context;

/* True when the sample passes the filter; false for a failed predicate, a
 * malformed tree or a null context. Reentrant; allocates nothing. */
bool dds_sql_eval_FilterExpression(const dds_sql_context *context);

/* One node of the tree, by kind (ORCondition, AndCondition, Condition,
 * Predicate, ComparisonPredicate, BetweenPredicate). A predicate that cannot be
 * resolved or compared is false. */
bool dds_sql_eval_OrCondition(const struct ast *node, const dds_sql_context *context);
bool dds_sql_eval_AndCondition(const struct ast *node, const dds_sql_context *context);
bool dds_sql_eval_Condition(const struct ast *node, const dds_sql_context *context);
bool dds_sql_eval_Predicate(const struct ast *node, const dds_sql_context *context);
bool dds_sql_eval_ComparisonPredicate(const struct ast *node, const dds_sql_context *context);
bool dds_sql_eval_BetweenPredicate(const struct ast *node, const dds_sql_context *context);

/* The text of a FIELDNAME or Parameter node into `out` (DDS_SQL_TEXT_SIZE
 * bytes); false when the operand cannot be resolved (missing parameter,
 * unknown member, member kind without a text, any other node kind). */
bool dds_sql_resolve_node_as_string(const struct ast *node, char *out, const dds_sql_context *context);
/* The text of the sample member named by `path` ("a.b", "seq[3]") into `out`
 * (DDS_SQL_TEXT_SIZE bytes); false when it cannot be resolved. */
bool dds_sql_resolve_field_as_string(const char *path, char *out, const dds_sql_context *context);

KORVO_END_DECLS
