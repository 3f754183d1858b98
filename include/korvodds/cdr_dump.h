/* Text dumps of type descriptions and samples: a field listing and a
 * declaration of a type, and a sample as a "c" listing, YAML-like or JSON text. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <korvodds/cdr.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Formats of cdr_dump_data. */
enum { CDR_DUMP_YAML = 1, CDR_DUMP_JSON = 2, CDR_DUMP_C = 3, CDR_DUMP_C_BUFFER = 4 };

/* Upper-case name of a kind code ("INT32", ...; "NONE" for unknown). Static. */
KORVO_API const char *cdr_name(uint32_t kind);
/* C type name of a kind code used in dumps ("int32_t", "char*", ...; "NONE"). Static. */
KORVO_API const char *cdr_type_name(uint32_t kind);
/* Field-by-field listing of a laid-out type. Nothing for a null argument; the
 * listing stops where memory runs out. */
KORVO_API void cdr_dump(const cdr_meta *meta, FILE *out);
/* Declaration text of a laid-out type, then "\n". Nothing for a null argument;
 * the text stops where memory runs out. */
KORVO_API void cdr_dump_struct(const cdr_meta *meta, FILE *out);
/* Every sample dump below prints at most the first 1024 elements of a
 * sequence or array, then one line (in JSON one string element) counting the
 * rest: "... N more elements".
 * Writes the sample: format 1 YAML-like, 2 JSON (strings escaped, then "\n"),
 * 3 the "c" listing, all to `out` (null: standard output); 4 the "c" listing
 * appended to the NUL-terminated text in `out` taken as a char buffer, which
 * must be large enough: this format has no bound (prefer
 * cdr_dump_data_to_buffer). Another format prints nothing.
 * Returns 0; -2 when memory runs out and -4 after "Illegal CDR Type" (output
 * so far stays either way); -6 for a null meta or sample, or a null buffer in
 * format 4. */
KORVO_API int32_t cdr_dump_data(const cdr_meta *meta, const void *sample, void *out, int format);
/* The "c" listing into buffer[0..capacity): never writes past capacity, always
 * NUL-terminates when capacity > 0 (the text is cut short when it does not
 * fit). Returns the full length of the listing (so a result >= capacity means
 * it was cut), -2 when memory runs out, -4 after "Illegal CDR Type", -6 for a
 * null meta or sample, or a null buffer with a non-zero capacity. */
KORVO_API int64_t cdr_dump_data_to_buffer(const cdr_meta *meta, const void *sample, char *buffer, uint64_t capacity);
/* The "c" listing (format 3 only) handed piece by piece to
 * callback(context, text, length), which returns true to go on. Returns false
 * for another format, a null callback or meta or sample, when memory runs out,
 * or as soon as the callback returns false; true otherwise. */
KORVO_API bool cdr_dump_data_v2(const cdr_meta *meta, const void *sample,
                                bool (*callback)(void *context, const char *text, uint32_t length), void *context,
                                int format);
/* Deprecated: writes a notice to standard error and does nothing else. */
KORVO_API void cdr_dump_buffer(void);

KORVO_END_DECLS
