/* Key holders and key hashes: the key members of a sample written alone in a
 * fixed form (XCDR2, big endian, no header), and the 16-byte hash that names an instance. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/cdr.h>
#include <korvodds/export.h>
#include <korvodds/xcdr.h>

KORVO_BEGIN_DECLS

/* Key-holder form: XCDR2 big endian, alignment from the first byte (at most
 * 4), no header, no final padding, and:
 * - a structure has no DHEADER or member headers whatever its extensibility;
 *   its base part comes first, then its members in ascending member-id
 *   order: only the key members when it has any, else all of them; optional
 *   members are written without presence flag;
 * - a union has no DHEADER: its discriminator with the discriminator's width
 *   (8-byte values aligned to 4), then, unless the discriminator is the key,
 *   the branch it selects in key-holder form;
 * - strings, sequences and arrays keep their XCDR2 form (lengths, DHEADERs
 *   before non-primitive elements, bounds) with elements in key-holder form.
 * The same instance gives the same key holder whichever representation and
 * byte order its samples travel in. */

/* Length of the sample's key holder (a size pass). Returns the length; 0 for
 * a null sample; -6 for a null meta; an encoding failure's code (-4, -7),
 * logged as "Failed to serialize data: %s". */
KORVO_API int64_t xcdr_get_keyholder_size(const cdr_meta *meta, const void *sample);

/* Writes the key holder of the sample into buffer[0..capacity). Returns its
 * length; -6 for a null meta ("CDR metadata is null"), sample ("Data is
 * null") or buffer ("CDR buffer is null"); -3 when the buffer is too small;
 * -4 or -7 when the sample cannot be encoded ("Failed to serialize data: %s"). */
KORVO_API int64_t xcdr_serialize_keyholder(const cdr_meta *meta, const void *sample, void *buffer, uint32_t capacity);

/* Reads an encapsulated XCDR1 or XCDR2 payload (either byte order) and writes
 * the key holder of the sample it holds into output[0..capacity): the same
 * bytes xcdr_serialize_keyholder writes for that sample. Returns the key
 * holder's length; -6 for a null meta ("CDR metadata is null"), output
 * ("Output pointer is null") or input ("CDR buffer is null"); the decoder's
 * code for a payload it refuses (-3, -6, -7, -8); -3 when the output is too
 * small ("Failed to extract keyholder: %s"); -2 when memory is short. */
KORVO_API int64_t xcdr_extract_keyholder(const cdr_meta *meta, void *output, uint32_t capacity, const void *input,
                                         uint32_t input_size);

/* Whether the longest key holder the type allows (its bounds, not one
 * sample's values) is at most 16 bytes long. Only such types hash their key
 * holder as is; a type with an unbounded string or sequence in its key, or
 * bounds that allow more than 16 bytes, hashes every key holder with MD5,
 * however short, so that every implementation finds the same instance.
 * False for a null meta. */
KORVO_API bool xcdr_keyholder_fits_keyhash(const cdr_meta *meta);

/* The key hash of a key holder: its bytes followed by zeros when it is at
 * most 16 bytes long and no digest is asked for, otherwise its MD5 digest.
 * Callers ask for the digest when the type's key holder does not always fit
 * (xcdr_keyholder_fits_keyhash).
 * Returns 0; -6 for a null hash or a null key holder with a non-zero length. */
KORVO_API int32_t xcdr_keyhash_of_keyholder(const void *keyholder, uint64_t length, bool digest,
                                            uint8_t hash[XCDR_KEYHASH_LENGTH]);

/* The key hash of a sample: its key holder written and hashed as above, the
 * digest taken whenever asked for or the type's key holder may exceed 16
 * bytes. The
 * hash is left untouched on failure. Returns 0; -6 for a null argument; -2
 * when memory is short; the key holder's failure code otherwise. */
KORVO_API int32_t xcdr_get_keyhash(const cdr_meta *meta, const void *sample, bool digest,
                                   uint8_t hash[XCDR_KEYHASH_LENGTH]);

/* A serialized key, what a key-only DATA (a dispose or unregister) carries:
 * the encapsulation header of `version` (XCDR_VERSION_1: CDR, XCDR_VERSION_2:
 * CDR2; little endian) followed by the sample's key members alone in the
 * key-holder layout above, with that version's alignment and byte order.
 * For a final type this is the type's own encoding with only its key members.
 * A null buffer only counts. Returns the length, header included; -6 for a
 * null meta or sample or another version; -3 when the buffer is too small;
 * the encoder's code otherwise ("Failed to serialize key: %s"). */
KORVO_API int64_t xcdr_serialize_key(const cdr_meta *meta, const void *sample, uint32_t version, void *buffer,
                                     uint32_t capacity);

/* The key hash (as xcdr_get_keyhash) of a serialized key as
 * xcdr_serialize_key writes it, in either version and byte order. Returns 0;
 * -6 for a null argument; -2 when memory is short; the decoder's code for
 * bytes it refuses (nothing is logged for them beyond the decoder's own
 * lines). */
KORVO_API int32_t xcdr_keyhash_of_key(const cdr_meta *meta, const void *input, uint32_t input_size, bool digest,
                                      uint8_t hash[XCDR_KEYHASH_LENGTH]);

KORVO_END_DECLS
