// Inside of the plain CDR codec: the decoder entry the resumable plain stream
// reuses on the bytes it has gathered; not exported.
#pragma once

#include <korvodds/cdr_plain.h>

#include <cstdint>

namespace korvo::cdr {

// Decodes record 0 from bytes[0..length) into the zero-filled sample without
// logging a short buffer: the resumable stream calls it on a prefix of the
// payload, where running out of bytes only means "wait for more".
// Returns 0 or a negative CDR code (-3 when the bytes end first).
int32_t plain_decode_quiet(const cdr_meta *meta, const uint8_t *bytes, uint32_t length, void *sample, bool host_order);

}  // namespace korvo::cdr
