/* Sample memory of the CDR library: deep copy, deep comparison and release of
 * samples laid out by a type description (cdr_meta). */
#pragma once

#include <stdbool.h>
#include <korvodds/cdr.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* What a sample owns: the texts of its strings and wide strings, its
 * sequences (each a cdr_sequence with its storage; a struct or union element
 * of a sequence is a separately allocated sample behind an 8-byte slot), the
 * values of its optional and external members, and all of that recursively.
 * Arrays, nested structs and unions are inline; a union owns only what its
 * selected branch (by the discriminator) owns. Everything is allocated with
 * the system allocator. */

/* A deep copy of `sample` in a new zero-filled block of the type's size, or a
 * zero-filled sample when `sample` is null. Returns null when memory is short
 * ("Out of memory", level 6) or the description cannot be interpreted (an
 * illegal kind, an enum or discriminator of a width other than 1, 2, 4 or 8,
 * a sequence whose element size does not match its type); a partial copy is
 * released first. */
KORVO_API void *cdr_clone(const cdr_meta *meta, const void *sample);

/* True when the two samples hold equal values member by member: primitives
 * bit for bit (+0.0 and -0.0 differ, NaNs with equal bits are equal), strings
 * up to their bound, sequences by length and elements (not capacity; no
 * sequence equals an empty one), unions
 * by discriminator and selected branch. Two null samples, or the same
 * sample twice, are equal; null and non-null are not. Never fails: anything
 * that cannot be interpreted makes the samples unequal. */
KORVO_API bool cdr_equals(const cdr_meta *meta, const void *a, const void *b);

/* Releases everything the sample owns, then the sample itself. A null sample
 * writes "Data is NULL" (level 4) and does nothing else. */
KORVO_API void cdr_free(const cdr_meta *meta, void *sample);

/* Releases everything the sample owns and fills its size bytes with zeros,
 * keeping the allocation. A null sample writes "Data is NULL" (level 4). */
KORVO_API void cdr_clear(const cdr_meta *meta, void *sample);

KORVO_END_DECLS
