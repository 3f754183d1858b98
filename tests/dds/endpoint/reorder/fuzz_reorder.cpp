// Fuzz target of the reorder buffer: DATA, DATA_FRAG, GAP and HEARTBEAT
// records with sequence numbers, fragment numbers, fragment sizes (0
// included) and sample sizes taken from the input.
// Run: fuzz_reorder tests/dds/endpoint/reorder/fuzz_corpus/reorder

#include <cstddef>
#include <cstdint>

#include "reorder_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korvo::test::exercise_reorder(data, size);
  return 0;
}
