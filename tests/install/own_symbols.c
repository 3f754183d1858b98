/* A program with its own parse, vector_new and set_new (names the library's
 * parser runtime also exports) that parses IDL through the library. */
#include <stdio.h>
#include <string.h>
#include <korvodds/korvoidl.h>

/* The program's own functions: if the library's internal calls reached these,
 * building the grammar or the tree would fail. */
int parse(const char *text);
void *vector_new(int unused);
void *set_new(void);

int parse(const char *text) {
  return text != NULL && strcmp(text, "mine") == 0;
}

void *vector_new(int unused) {
  (void)unused;
  return NULL;
}

void *set_new(void) {
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s file.idl\n", argv[0]);
    return 2;
  }
  FILE *f = fopen(argv[1], "w");
  if (f == NULL) return 2;
  fputs("module M { struct S { long id; sequence<string> names; }; };\n", f);
  fclose(f);
  struct idl_node *root = korvoidl_parse(argv[1], NULL, NULL, NULL);
  if (root == NULL) {
    fprintf(stderr, "the library parsed nothing\n");
    return 1;
  }
  korvoidl_destroy(root);
  if (!parse("mine") || vector_new(1) != NULL || set_new() != NULL) {
    fprintf(stderr, "the program's own functions changed\n");
    return 1;
  }
  puts("ok");
  return 0;
}
