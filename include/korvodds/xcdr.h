/* Extended CDR (DDS-XTypes XCDR1 and XCDR2): the stream context with its buffer
 * primitives, the encapsulation header, and the sample encoder and decoder. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/cdr.h>
#include <korvodds/cdr_sequence.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Length of a key hash, and the longest key holder that is its own hash. */
#define XCDR_KEYHASH_LENGTH 16

/* Byte orders (xcdr_stream.endian, the `endian` arguments). */
enum { XCDR_LITTLE_ENDIAN = 1, XCDR_BIG_ENDIAN = 2 };

/* XCDR versions. */
enum { XCDR_VERSION_1 = 1, XCDR_VERSION_2 = 2 };

/* Encoding kinds of a top-level type (xcdr_stream.encoding). */
enum { XCDR_ENCODING_PLAIN = 1, XCDR_ENCODING_PARAMETER_LIST = 2, XCDR_ENCODING_DELIMITED = 3 };

/* Representation identifiers (byte 1 of the encapsulation header; byte 0 is 0).
 * The little-endian identifier is the big-endian one plus 1. */
enum {
  XCDR_ID_CDR_BE = 0x00,
  XCDR_ID_CDR_LE = 0x01,
  XCDR_ID_PL_CDR_BE = 0x02,
  XCDR_ID_PL_CDR_LE = 0x03,
  XCDR_ID_CDR2_BE = 0x06,
  XCDR_ID_CDR2_LE = 0x07,
  XCDR_ID_D_CDR2_BE = 0x08,
  XCDR_ID_D_CDR2_LE = 0x09,
  XCDR_ID_PL_CDR2_BE = 0x0A,
  XCDR_ID_PL_CDR2_LE = 0x0B
};

/* Buffer modes (xcdr_buffer.mode). */
enum { XCDR_BUFFER_FLAT = 0, XCDR_BUFFER_VECTOR = 1, XCDR_BUFFER_BLOCKS = 2 };

/* One consecutive piece of a payload handed over in vector mode. */
typedef struct xcdr_piece {
  uint8_t *base;
  uint64_t length;
} xcdr_piece;

/* How a stream reaches its bytes. `mode` selects the fields in use. */
typedef struct xcdr_buffer {
  uint32_t mode; /* XCDR_BUFFER_* */
  /* Anonymous structs: standard C11, an extension in C++. */
  KORVO_EXTENSION union {
    struct { /* flat: one contiguous buffer; a null data pointer only counts (size pass) */
      uint8_t *data;
      uint64_t capacity;
    };
    struct { /* vector: consecutive pieces of one payload (reading only) */
      xcdr_piece *entries;
      uint32_t entry_count;
      uint32_t entry_index;  /* piece holding the cursor */
      uint64_t entry_offset; /* cursor's offset inside that piece */
    };
    struct {                /* blocks: received fragments of the incremental decoder */
      cdr_sequence *blocks; /* block pointers, in order of payload offset */
      uint32_t block_index;
      cdr_sequence *words; /* the bytes joined from offset 0 so far (1-byte elements) */
      uint32_t word_index;
      const cdr_meta *meta;
      uint8_t final;
    };
  };
} xcdr_buffer;

/* Context of one encoding or decoding; lives on the caller's stack and owns
 * nothing. Alignment is counted from `origin` and capped at `max_align`. */
typedef struct xcdr_stream {
  uint32_t native_endian; /* always XCDR_LITTLE_ENDIAN */
  uint32_t endian;        /* byte order of the data; 0 until a decoder read the header */
  uint32_t version;       /* 1 or 2; 0 until a decoder read the header */
  uint32_t encoding;      /* XCDR_ENCODING_* of the top-level type */
  uint64_t cursor;        /* next byte, counted from the first header byte */
  uint64_t origin;        /* cursor value alignment is measured from */
  uint64_t max_align;     /* 4 for XCDR2, else 8 */
  xcdr_buffer buffer;
} xcdr_stream;

/* ---- Stream and buffer primitives -------------------------------------- */

/* Sets up a stream: cursor and origin 0, max_align 4 for version 2 and 8
 * otherwise, the buffer description copied. Returns 0, or -6 for a null stream. */
KORVO_API int32_t xcdr_stream_init(xcdr_stream *stream, uint32_t endian, uint32_t version, uint32_t encoding,
                                   const xcdr_buffer *buffer);
/* Writes `count` values of `size` bytes (1, 2, 4 or 8 when swapping) after
 * aligning to `align` (flat mode only; a null source or data pointer only
 * moves the cursor). Returns 0, -3 when the buffer is too small, -6 for a size
 * that cannot be swapped (logged) or a mode that cannot be written. */
KORVO_API int32_t xcdr_buffer_write(xcdr_stream *stream, const void *source, uint32_t count, uint32_t size,
                                    uint32_t align);
/* Reads `count` values of `size` bytes after aligning to `align`, swapping
 * them to machine order; a null destination only skips. Returns 0, -3 when
 * the buffer ends first, -6 for a size that cannot be swapped, -8 in blocks
 * mode (served by the incremental decoder). */
KORVO_API int32_t xcdr_buffer_read(xcdr_stream *stream, void *destination, uint32_t count, uint32_t size,
                                   uint32_t align);
/* Reads one value of 1, 2, 4 or 8 bytes that steers decoding (a length, a
 * header word). Same results as xcdr_buffer_read. */
KORVO_API int32_t xcdr_buffer_read_word(xcdr_stream *stream, void *destination, uint32_t size, uint32_t align);

/* ---- Encapsulation ------------------------------------------------------ */

/* The encoding kind of a type for a version: XCDR1 plain except mutable
 * (parameter list); XCDR2 plain for final types, delimited for appendable and
 * unannotated structures and unions, parameter list for mutable ones.
 * Returns 0 and sets *result; -6 for a null argument or a version other than
 * 1 or 2; -4 for an extensibility above 3. */
KORVO_API int32_t xcdr_get_encoding_type(const cdr_meta *meta, uint32_t version, uint32_t *result);
/* Fills the four header bytes: 0, the identifier, and options 0, 0.
 * Returns 0, or -6 for an unknown encoding kind or version. */
KORVO_API int32_t xcdr_get_enc_header(uint32_t version, uint32_t encoding, uint32_t endian, uint8_t header[4]);
/* Parses the first two header bytes, given as a 16-bit value in machine order
 * (byte 0 in the low bits). Returns 0 and sets the three outputs; -8 when
 * byte 0 is not 0; -6 for identifiers 4 and 5 (logged). Identifiers above 11
 * are read as XCDR2 (delimited). */
KORVO_API int32_t xcdr_parse_enc_header(uint16_t header, uint32_t *encoding, uint32_t *version, uint32_t *endian);

/* ---- Encoder ------------------------------------------------------------ */

/* Encodes a sample with the version record 0 allows (XCDR1 when bit 0 of
 * encoding_versions is set, else XCDR2) into buffer[0..capacity): header,
 * body, and padding to a multiple of 4 whose count the option bytes carry.
 * `endian` is XCDR_LITTLE_ENDIAN or XCDR_BIG_ENDIAN.
 * Returns the bytes written, or -6 (null argument), -4 (no usable version,
 * bad description), -3 (buffer too small), -7 (a bound exceeded). */
KORVO_API int64_t xcdr_serialize(const cdr_meta *meta, const void *sample, void *buffer, uint32_t capacity,
                                 uint32_t endian);
/* As xcdr_serialize with the version given (1 or 2; else -6). */
KORVO_API int64_t xcdr_serialize_w_version(const cdr_meta *meta, const void *sample, void *buffer, uint32_t capacity,
                                           uint32_t endian, uint32_t version);
/* Size pass: what xcdr_serialize would write. With `with_header` the whole
 * payload (header and final padding), without it the body alone.
 * Returns the size, or -6 (null argument), -4, -7 as xcdr_serialize. */
KORVO_API int64_t xcdr_get_buffer_size(const cdr_meta *meta, const void *sample, bool with_header);
/* As xcdr_get_buffer_size for a given version. Returns -6 for a null meta or
 * a bad version, 0 for a null sample or an absent pointer member. */
KORVO_API int64_t xcdr_get_buffer_size_w_version(const cdr_meta *meta, const void *sample, bool with_header,
                                                 uint32_t version);

/* ---- Decoder ------------------------------------------------------------ */

/* Decodes an encapsulated payload into a new sample (free it with cdr_free)
 * and stores it in *result. Every length is checked against the bytes left
 * before anything is allocated. Returns 0; -6 (null argument), -8 or -6 (bad
 * header), -3 (payload too short), -7 (data breaks the type), -4 (bad
 * description), -2 (out of memory). On failure *result is untouched. */
KORVO_API int32_t xcdr_deserialize(const cdr_meta *meta, const void *buffer, uint32_t size, void **result);
/* As xcdr_deserialize over a payload given as consecutive pieces. */
KORVO_API int32_t xcdr_deserialize2(const cdr_meta *meta, const xcdr_piece *pieces, uint32_t piece_count,
                                    void **result);
/* Decodes into the caller's sample of record 0's size, which is first filled
 * with zeros (it may be uninitialised memory; anything it owned is not
 * released). Same results; on failure the sample keeps what was decoded and
 * the caller releases it with cdr_clear. */
KORVO_API int32_t xcdr_deserialize_direct(const cdr_meta *meta, const void *buffer, uint32_t size, void *sample);

/* ---- Compiled plans ----------------------------------------------------- */

/* A type's walk worked out once: the flattened member lists of its structures
 * and the runs of primitives whose sample memory already is their wire image
 * (copied at once when the byte order is the machine's). The owner of the
 * description (the type support) makes one per type and keeps it as long as
 * the description; a plan is read-only and may be shared between threads. */
typedef struct xcdr_plan xcdr_plan;

/* Makes the plan of a laid-out description. Returns it (free it with
 * xcdr_plan_free before the description goes), or null for a null or not
 * laid-out description or when memory is short. */
KORVO_API xcdr_plan *xcdr_plan_create(const cdr_meta *meta);
/* Frees a plan; null is ignored. */
KORVO_API void xcdr_plan_free(xcdr_plan *plan);
/* xcdr_serialize_w_version for the plan's type: the same bytes and results;
 * -6 for a null plan. */
KORVO_API int64_t xcdr_plan_serialize(const xcdr_plan *plan, const void *sample, void *buffer, uint32_t capacity,
                                      uint32_t endian, uint32_t version);
/* xcdr_get_buffer_size_w_version for the plan's type: the same size or
 * result; -6 for a null plan. */
KORVO_API int64_t xcdr_plan_get_buffer_size(const xcdr_plan *plan, const void *sample, bool with_header,
                                            uint32_t version);
/* xcdr_deserialize for the plan's type: the same sample and results; -6 for
 * a null plan. */
KORVO_API int32_t xcdr_plan_deserialize(const xcdr_plan *plan, const void *buffer, uint32_t size, void **result);
/* xcdr_deserialize_direct for the plan's type: the same sample and results;
 * -6 for a null plan. */
KORVO_API int32_t xcdr_plan_deserialize_direct(const xcdr_plan *plan, const void *buffer, uint32_t size, void *sample);
/* xcdr_plan_deserialize_direct into a sample that holds an earlier decode of
 * the plan's type (or zeros) instead of uninitialised memory, for a caller
 * that recycles its samples: what the sample held is freed, except the
 * storage of the structure's own sequences of primitive values, which is
 * refilled when it holds the new elements (a new sequence replaces a smaller
 * one). The same sample and results, except that a refilled sequence keeps
 * its larger capacity (its elements past the length are zero); on failure
 * the caller releases the sample with cdr_clear. */
KORVO_API int32_t xcdr_plan_deserialize_reuse(const xcdr_plan *plan, const void *buffer, uint32_t size, void *sample);
/* The key holder of `sample` (XCDR2, big endian, as the key-hash writer
 * makes it) into `holder`, zero-filled after it, when the plan's type is a
 * keyed structure whose key members are integers or floating-point values
 * of its own and whose holder never passes 16 bytes: the holder is written
 * straight from the sample. Returns its length, or -1 for any other type
 * (or a null argument), whose holder takes the description's walk. */
KORVO_API int32_t xcdr_plan_keyholder(const xcdr_plan *plan, const void *sample, uint8_t holder[XCDR_KEYHASH_LENGTH]);
/* The same holder taken from a serialized payload of the plan's type
 * (encapsulation header included) without decoding it, when the type has
 * such a holder and every key value lies at a fixed place in payloads of the
 * payload's encapsulation (plain XCDR1 or XCDR2, or delimited XCDR2 for a
 * type the writer delimits, either byte order) because every member before
 * it is a plain value of its own. Returns the holder's length, or -1 for any
 * other payload or type, or a payload too short for its keys (whose holder
 * takes the decoding walk: xcdr_extract_keyholder). */
KORVO_API int32_t xcdr_plan_keyholder_of_payload(const xcdr_plan *plan, const void *payload, uint32_t size,
                                                 uint8_t holder[XCDR_KEYHASH_LENGTH]);

KORVO_END_DECLS
