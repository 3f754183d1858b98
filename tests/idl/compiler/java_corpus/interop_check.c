/* The C side of the cross-language test, over the C type support korvoidl
 * generates for the same IDL:
 *   interop_check read FILE VERSION: decodes FILE (written by the Java side),
 *     checks every member and that encoding the decoded sample again gives
 *     the same bytes;
 *   interop_check write FILE VERSION: fills a sample with the same values
 *     and writes its payload (VERSION 1: XCDR1, 2: XCDR2).
 * The exit status is the number of faults (0: all held). */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvodds/cdr_sequence.h>

#include <demo/InnerTypeSupport.h>
#include <demo/SampleTypeSupport.h>

/* EXPECT adds to this from check and main alike, and main returns it as the exit status. */
static int faults;

/* A failed check is counted and the run goes on, so code that would crash after a failure needs
   its own guard. The do/while makes the macro a single statement. */
#define EXPECT(cond)                                                    \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "fault: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      faults++;                                                         \
    }                                                                   \
  } while (0)

/* Six bytes for five characters, as é takes two in UTF-8. The escape \xa9 ends at the l because l
   is no hex digit; a letter from a to f there would be swallowed into it. */
static const char kName[] = "h\xc3\xa9llo";
/* The closing 0 is part of the array, so sizeof covers 7 units (14 bytes) and the copy and the
   comparison both include the terminator. */
static const uint16_t kWide[] = {'w', 'i', 'd', 'e', ' ', 0x2603, 0};

static uint16_t *wide_copy(void) {
  uint16_t *w = malloc(sizeof kWide);
  if (w != NULL) memcpy(w, kWide, sizeof kWide);
  return w;
}

/* Overwrites label without freeing the old one, so call it once for each fresh record. */
static void fill_inner(demo_Inner *i, int16_t s, const char *label) {
  i->s = s;
  i->label = strdup(label);
}

/* The values here, those in check and those of the Java side must change together. Answers NULL
   when the sample itself can't be allocated. */
static demo_Sample *make(void) {
  demo_Sample *s = demo_SampleTypeSupport_alloc();
  if (s == NULL) return NULL;
  s->id = 42;
  fill_inner(&s->inner, -7, "inner");
  s->name = strdup(kName);
  s->wname = wide_copy();
  s->numbers = cdr_sequence_create(0, sizeof(int32_t));
  cdr_sequence_add_s32(s->numbers, 1);
  cdr_sequence_add_s32(s->numbers, -2);
  cdr_sequence_add_s32(s->numbers, 300000);
  s->words = cdr_sequence_create(0, sizeof(char *));
  cdr_sequence_add_str(s->words, strdup("a"));
  cdr_sequence_add_str(s->words, strdup("bb"));
  cdr_sequence_add_str(s->words, strdup("ccc"));
  s->inners = cdr_sequence_create(0, sizeof(void *));
  /* This sequence holds pointers to separately allocated records, unlike grid below, whose records
     lie inline in the sample. */
  for (int n = 1; n <= 2; n++) {
    demo_Inner *e = demo_InnerTypeSupport_alloc();
    fill_inner(e, (int16_t)n, n == 1 ? "x" : "y");
    cdr_sequence_add_uptr(s->inners, (uintptr_t)e);
  }
  /* All three have an exact binary form, so check may compare them with ==. */
  s->values[0] = 1.5;
  s->values[1] = -2.25;
  s->values[2] = 1e10;
  /* Walks the 2x2 grid row by row: n = 2 fills grid[1][0] with s = 12 and label "g2". */
  for (int n = 0; n < 4; n++) {
    char label[4];
    snprintf(label, sizeof label, "g%d", n);
    fill_inner(&s->grid[n / 2][n % 2], (int16_t)(10 + n), label);
  }
  s->big = UINT64_MAX;
  s->color = BLUE;
  s->len = 123456;
  /* Above 127, so a mapping to a signed byte would read it back as negative. */
  s->o = 250;
  s->c = 'Z';
  s->flag = 1;
  s->us = 65535;
  s->ul = 4294967295u;
  /* This is -(2^53 + 1), which a double can't hold; a detour through floating point would change
     it. */
  s->ll = -9007199254740993LL;
  s->f = 3.25f;
  s->i8 = -100;
  s->wc = 0x263A;
  return s;
}

static void check(const demo_Sample *s) {
  EXPECT(s->id == 42);
  EXPECT(s->inner.s == -7);
  EXPECT(s->inner.label != NULL && strcmp(s->inner.label, "inner") == 0);
  EXPECT(s->name != NULL && strcmp(s->name, kName) == 0);
  EXPECT(s->wname != NULL && memcmp(s->wname, kWide, sizeof kWide) == 0);
  EXPECT(cdr_sequence_length(s->numbers) == 3);
  EXPECT(cdr_sequence_get_s32(s->numbers, 0) == 1);
  EXPECT(cdr_sequence_get_s32(s->numbers, 1) == -2);
  EXPECT(cdr_sequence_get_s32(s->numbers, 2) == 300000);
  EXPECT(cdr_sequence_length(s->words) == 3);
  /* EXPECT doesn't stop the run, so the length is tested again before elements are read that may
     not be there. */
  if (cdr_sequence_length(s->words) == 3) {
    EXPECT(strcmp(cdr_sequence_get_str(s->words, 0), "a") == 0);
    EXPECT(strcmp(cdr_sequence_get_str(s->words, 1), "bb") == 0);
    EXPECT(strcmp(cdr_sequence_get_str(s->words, 2), "ccc") == 0);
  }
  EXPECT(cdr_sequence_length(s->inners) == 2);
  if (cdr_sequence_length(s->inners) == 2) {
    const demo_Inner *x = (const demo_Inner *)cdr_sequence_get_uptr(s->inners, 0);
    const demo_Inner *y = (const demo_Inner *)cdr_sequence_get_uptr(s->inners, 1);
    EXPECT(x != NULL && x->s == 1 && x->label != NULL && strcmp(x->label, "x") == 0);
    EXPECT(y != NULL && y->s == 2 && y->label != NULL && strcmp(y->label, "y") == 0);
  }
  EXPECT(s->values[0] == 1.5 && s->values[1] == -2.25 && s->values[2] == 1e10);
  for (int n = 0; n < 4; n++) {
    const demo_Inner *g = &s->grid[n / 2][n % 2];
    char label[4];
    snprintf(label, sizeof label, "g%d", n);
    EXPECT(g->s == 10 + n);
    EXPECT(g->label != NULL && strcmp(g->label, label) == 0);
  }
  EXPECT(s->big == UINT64_MAX);
  EXPECT(s->color == BLUE);
  EXPECT(s->len == 123456);
  EXPECT(s->o == 250);
  EXPECT(s->c == 'Z');
  EXPECT(s->flag == 1);
  EXPECT(s->us == 65535);
  EXPECT(s->ul == 4294967295u);
  EXPECT(s->ll == -9007199254740993LL);
  EXPECT(s->f == 3.25f);
  EXPECT(s->i8 == -100);
  EXPECT(s->wc == 0x263A);
}

/* Only the exact text "1" picks XCDR1; anything else falls to XCDR2. */
static dds_DataRepresentationId_t representation(const char *version) {
  return strcmp(version, "1") == 0 ? dds_XCDR_DATA_REPRESENTATION : dds_XCDR2_DATA_REPRESENTATION;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: interop_check read|write FILE VERSION\n");
    /* A read run evaluates at most 40 checks, so 100 can't be mistaken for a count of faults. */
    return 100;
  }
  if (strcmp(argv[1], "write") == 0) {
    demo_Sample *s = make();
    size_t size = 0;
    void *payload = s != NULL ? demo_SampleTypeSupport_serialize_w_repr_id(s, &size, representation(argv[3])) : NULL;
    EXPECT(payload != NULL);
    FILE *f = fopen(argv[2], "wb");
    /* The tests before fwrite keep it from running on a null file or payload; such a failure is
       counted and the cleanup below still runs. */
    EXPECT(f != NULL && payload != NULL && fwrite(payload, 1, size, f) == size);
    if (f != NULL) fclose(f);
    free(payload);
    demo_SampleTypeSupport_free(s);
    return faults;
  }
  FILE *f = fopen(argv[2], "rb");
  static unsigned char input[1 << 16];
  size_t size = f != NULL ? fread(input, 1, sizeof input, f) : 0;
  if (f != NULL) fclose(f);
  /* A read that fills the whole buffer may have cut the file short, so 65536 bytes count as a
     fault, as does an empty or unreadable file. */
  EXPECT(size > 0 && size < sizeof input);
  demo_Sample *s = demo_SampleTypeSupport_deserialize(input, size);
  EXPECT(s != NULL);
  if (s == NULL) return faults;
  check(s);
  size_t again_size = 0;
  void *again = demo_SampleTypeSupport_serialize_w_repr_id(s, &again_size, representation(argv[3]));
  /* Holds only if VERSION names the representation FILE was written in. The sizes are compared
     first so that memcmp stays within both buffers. */
  EXPECT(again != NULL && again_size == size && memcmp(again, input, size) == 0);
  free(again);
  demo_SampleTypeSupport_free(s);
  printf("faults: %d\n", faults);
  return faults;
}
