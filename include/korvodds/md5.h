/* MD5 digests (RFC 1321): the exported five-call interface for applications
 * and the crypto_md5_* calls the library and the IDL compiler use internally. */
#pragma once

#include <stdint.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Length of an MD5 digest in bytes. */
#define CRYPTO_MD5_DIGEST_LENGTH 16

/* Running MD5 state. Applications treat it as opaque and get one from
 * dds_md5_ctx_alloc; library code may keep it on the stack. */
typedef struct crypto_md5_ctx {
  uint64_t bit_count; /* bits fed so far, modulo 2^64 */
  uint32_t state[4];  /* chaining words A, B, C, D */
  uint8_t buffer[64]; /* input not yet processed (bit_count / 8 % 64 bytes) */
} crypto_md5_ctx;

/* Context of the exported interface. */
typedef crypto_md5_ctx dds_md5_ctx;

/* Start a digest (RFC 1321 initial state). */
KORVO_API void crypto_md5_init(crypto_md5_ctx *context);
/* Add `length` bytes to the digest; may be called any number of times. */
KORVO_API void crypto_md5_update(crypto_md5_ctx *context, const void *data, uint64_t length);
/* Write the 16-byte digest of everything fed to `digest` (output first). The
 * context must be initialised again before it is reused. */
KORVO_API void crypto_md5_final(uint8_t digest[CRYPTO_MD5_DIGEST_LENGTH], crypto_md5_ctx *context);

/* A new, uninitialised context, or null when memory is short. */
KORVO_API dds_md5_ctx *dds_md5_ctx_alloc(void);
/* Start a digest in `context`. */
KORVO_API void dds_md5_init(dds_md5_ctx *context);
/* Add `length` bytes to the digest. */
KORVO_API void dds_md5_update(dds_md5_ctx *context, const void *data, uint64_t length);
/* Write the 16-byte digest to `digest_out`; re-initialise before reuse. */
KORVO_API void dds_md5_final(uint8_t *digest_out, dds_md5_ctx *context);
/* Free a context from dds_md5_ctx_alloc; null is accepted. */
KORVO_API void dds_md5_ctx_free(dds_md5_ctx *context);

KORVO_END_DECLS
