/* The korvoidl option scanner: a getopt / getopt_long work-alike with its own
 * state variables and error texts, which moves operands behind the options. */
#pragma once

/* Scanner state. x_optind: next element to examine (after the end: the first
 * operand); x_optarg: argument of the option just returned, or the operand in
 * return-in-order mode; x_optopt: the character of the last short-option
 * error; x_opterr: non-zero to print errors on standard error. */
extern int x_optind;
extern char *x_optarg;
extern int x_optopt;
extern int x_opterr;

/* One long option; a table ends with a record whose name is null. has_arg: 0
 * none, 1 required. With a non-null flag the scanner stores val there and
 * returns 0; otherwise it returns val. */
typedef struct x_option {
  const char *name;
  int has_arg;
  int *flag;
  int val;
} x_option;

/* Short options only: x_getopt_long without a table. */
int x_getopt(int argc, char *argv[], const char *optstring);

/* Returns the next option: its character or val, 0 (stored through flag), 1
 * (an operand in '-' mode), '?' (unknown, ambiguous, missing or unwanted
 * argument), ':' (missing short argument with a leading ':'), or -1 at the
 * end, when x_optind indexes the first operand. The vector is permuted in
 * place; its texts are never changed. longindex, when not null, receives the
 * table index of a long option found. */
int x_getopt_long(int argc, char *argv[], const char *optstring, const x_option *longopts, int *longindex);

/* Starts a new scan (x_optind 1, nothing moved), for a second vector. */
void x_getopt_reset(void);
