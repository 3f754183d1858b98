/* The korvoidl driver: command line, logger, parse, output tree and the
 * generation roads. */
#pragma once

/* Runs korvoidl over its argument vector (permuted in place) and returns the
 * exit status: 0 after "Done", 1 otherwise; -h answers 0 at once. */
int korvoidl_main(int argc, char *argv[]);
