// One pass of a compiled plan into a buffer that may be too small, for a
// caller that sizes and serializes (two walks of the sample) only when it is.
#pragma once

#include <korvodds/xcdr.h>

#include <cstdint>

// The little-endian image of `sample` with its encapsulation header in
// version 1 or 2: the bytes written; CDR_OUT_OF_BUFFER, not logged, when
// `capacity` is short; CDR_NOT_IMPLEMENTED for a plan without a compiled walk
// or one whose size is known without walking (a final structure in one run);
// other failures as xcdr_plan_serialize reports and logs them.
extern "C" int64_t xcdr_plan_try_serialize(const xcdr_plan *plan, const void *sample, void *buffer, uint32_t capacity,
                                           uint32_t version);
