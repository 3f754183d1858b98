/* Incremental XCDR decoding: a sample built from the received blocks of one
 * encapsulated payload, which may arrive in any order, without assembling it first. */
#pragma once

#include <stdint.h>
#include <korvodds/cdr.h>
#include <korvodds/export.h>
#include <korvodds/xcdr.h>

KORVO_BEGIN_DECLS

/* One received piece of a payload. The caller owns it and keeps it (and its
 * bytes) alive and unchanged until the run ends; the run never writes it.
 * Payload offset 0 is the first byte of the encapsulation header. */
typedef struct xcdr_block {
  uint8_t *bytes;    /* the piece's data: covered offset p is bytes[p - start - skip] */
  uint64_t start;    /* payload offset of the first covered byte */
  uint64_t skip;     /* covered bytes at the front that `bytes` does not provide (0 for a fresh block) */
  uint64_t length;   /* covered bytes, skip included */
  uint64_t consumed; /* kept for the caller; the run does not use it */
} xcdr_block;

/* A run: xcdr_init_stream, then xcdr_update_stream with each block as it
 * arrives until it answers something other than -10, then xcdr_final_stream
 * (with the sample when the run did not complete, so that missing bytes
 * become -3). Blocks may come in any order, overlap or repeat. Each update
 * decodes the blocks that now join up from offset 0 into the sample afresh,
 * with the decoder of xcdr_deserialize: the result is the sample that
 * xcdr_deserialize gives for the whole payload. One thread at a time. */

/* Sets up `stream` for a run of type `meta` (blocks mode; the meta must
 * outlive the run). Returns 0; -6 for a null stream ("CDR context is null")
 * or meta ("CDR metadata is null"); -2 when memory is short. */
KORVO_API int32_t xcdr_init_stream(xcdr_stream *stream, const cdr_meta *meta);

/* Adds `block` (when not null) and decodes what has arrived into `sample`,
 * which must be zero-filled the first time (cdr_alloc) and the same sample
 * on every update; what it held from an earlier update is released first.
 * Returns 0 when the sample is complete; -10 ("Incomplete buffer") while
 * bytes are missing; -6 for a null stream ("CDR context is null"), sample, a
 * stream not set up by xcdr_init_stream or a block whose range is invalid;
 * -2 when memory is short; the decoder's code for a payload it refuses
 * (-4, -6, -7, -8). On failure the sample holds what was decoded. */
KORVO_API int32_t xcdr_update_stream(xcdr_stream *stream, xcdr_block *block, void *sample);

/* Ends the run. With a sample, first decodes once more with what has arrived,
 * now treating missing bytes as the end of the payload, and returns that
 * result (-3 "Out of buffer" when bytes are missing, logged as "Failed to
 * deserialize data: %s"); without one returns 0. Then releases the run's
 * block list (not the blocks) and zeroes the stream. -6 for a null stream. */
KORVO_API int32_t xcdr_final_stream(xcdr_stream *stream, void *sample);

KORVO_END_DECLS
