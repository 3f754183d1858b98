// Incremental XCDR run over received blocks. An encapsulated payload carries
// no total length, so only decoding tells whether it is complete: an update
// copies what the new block adds to the bytes that join up from offset 0,
// then decodes that prefix (one flat buffer) with the XCDR decoder. Running
// short of the joined bytes means "incomplete". A pass that runs short tells
// how far the prefix must reach before the read that stopped it can
// succeed; no pass runs before the prefix gets there, so a payload that
// arrives in many small blocks is decoded a few times, not once per block.
//
// Blocks-mode fields of the stream between updates: `blocks` holds the
// caller's block pointers in order of the first byte each provides, the
// first `block_index` of them already copied; `words` is the joined prefix
// (bytes); `meta` and `final` as set; `cursor` is the joined length and
// `origin` the length the prefix must reach before the next pass.
#include <korvodds/xcdr_incremental.h>

#include <korvodds/cdr_sample.h>

#include "xcdr_codec.h"

#include <algorithm>

namespace {

using korvo::xcdr::log_failure;

bool null_context(const xcdr_stream *stream) {
  if (stream != nullptr) return false;
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "CDR context is null");
  return true;
}

xcdr_block *block_at(const cdr_sequence *blocks, uint32_t i) {
  return reinterpret_cast<xcdr_block *>(cdr_sequence_get_uptr(blocks, i));
}

// First payload offset a block provides.
uint64_t first_byte(const xcdr_block &b) {
  return b.start + b.skip;
}

// Inserts after the blocks whose first provided byte is at or before its own
// (arrival order among equals), so that joining walks the list once.
bool insert(cdr_sequence *blocks, xcdr_block *block) {
  uint32_t lo = 0;
  uint32_t hi = blocks->length;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (first_byte(*block_at(blocks, mid)) <= first_byte(*block)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return cdr_sequence_add_at_uptr(blocks, lo, reinterpret_cast<uintptr_t>(block)) == 1;
}

bool valid(const xcdr_block &b) {
  if (b.skip > b.length || b.start > UINT64_MAX - b.length) return false;
  return b.bytes != nullptr || b.length == b.skip;
}

// Copies what the blocks not yet used add to the joined prefix. A block
// whose first byte lies inside the prefix is used up (what it adds is
// copied); the first one past the prefix's end stops the walk.
bool join(xcdr_stream &run) {
  xcdr_buffer &state = run.buffer;
  while (state.block_index < state.blocks->length) {
    const xcdr_block &b = *block_at(state.blocks, state.block_index);
    const uint64_t first = first_byte(b);
    const uint64_t last = b.start + b.length;
    if (first > run.cursor) break;
    if (last > run.cursor) {
      // Payloads are at most 4 GiB (sizes are 32-bit everywhere else).
      if (last > UINT32_MAX) return false;
      const uint8_t *from = b.bytes + (run.cursor - first);
      if (cdr_sequence_add_array_u8(state.words, from, static_cast<uint32_t>(last - run.cursor)) != 1) return false;
      run.cursor = last;
    }
    state.block_index += 1;
  }
  return true;
}

int32_t pass(xcdr_stream &run, void *sample) {
  xcdr_buffer &state = run.buffer;
  const bool final = state.final != 0;
  if (!final && run.cursor < run.origin) return CDR_INCOMPLETE_BUFFER;
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_FLAT;
  description.data = static_cast<uint8_t *>(state.words->data);
  description.capacity = run.cursor;
  xcdr_stream s;
  xcdr_stream_init(&s, 0, 0, 0, &description);
  cdr_clear(state.meta, sample);
  uint64_t wanted = 0;
  int32_t rc = korvo::xcdr::decode_payload(state.meta, s, sample, !final, nullptr, &wanted);
  if (rc == CDR_OUT_OF_BUFFER && !final) rc = CDR_INCOMPLETE_BUFFER;
  // Nothing decodes differently before the prefix grows past what it was.
  run.origin = std::max(wanted, run.cursor + 1);
  return rc;
}

}  // namespace

extern "C" {

int32_t xcdr_init_stream(xcdr_stream *stream, const cdr_meta *meta) {
  if (null_context(stream)) return CDR_INVALID_ARGUMENT;
  if (meta == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "CDR metadata is null");
    return CDR_INVALID_ARGUMENT;
  }
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_BLOCKS;
  description.blocks = cdr_sequence_create(8, sizeof(xcdr_block *));
  description.words = cdr_sequence_create(256, 1);
  if (description.blocks == nullptr || description.words == nullptr) {
    cdr_sequence_delete(description.blocks);
    cdr_sequence_delete(description.words);
    return CDR_OUT_OF_MEMORY;
  }
  description.meta = meta;
  return xcdr_stream_init(stream, 0, 0, 0, &description);
}

int32_t xcdr_update_stream(xcdr_stream *stream, xcdr_block *block, void *sample) {
  if (null_context(stream)) return CDR_INVALID_ARGUMENT;
  xcdr_buffer &state = stream->buffer;
  if (state.mode != XCDR_BUFFER_BLOCKS || state.blocks == nullptr || state.words == nullptr || state.meta == nullptr ||
      sample == nullptr) {
    return CDR_INVALID_ARGUMENT;
  }
  if (block != nullptr) {
    if (!valid(*block)) return CDR_INVALID_ARGUMENT;
    // One that starts inside the prefix goes first among those not yet
    // used (the used ones are never walked again).
    const bool inside = first_byte(*block) <= stream->cursor;
    if (inside ? cdr_sequence_add_at_uptr(state.blocks, state.block_index, reinterpret_cast<uintptr_t>(block)) != 1
               : !insert(state.blocks, block)) {
      return CDR_OUT_OF_MEMORY;
    }
    if (!join(*stream)) return CDR_OUT_OF_MEMORY;
  }
  return pass(*stream, sample);
}

int32_t xcdr_final_stream(xcdr_stream *stream, void *sample) {
  if (stream == nullptr) return CDR_INVALID_ARGUMENT;
  int32_t rc = CDR_OK;
  xcdr_buffer &state = stream->buffer;
  if (state.mode != XCDR_BUFFER_BLOCKS) return CDR_INVALID_ARGUMENT;
  if (sample != nullptr && state.blocks != nullptr && state.words != nullptr && state.meta != nullptr) {
    state.final = 1;
    rc = pass(*stream, sample);
  }
  cdr_sequence_delete(state.blocks);
  cdr_sequence_delete(state.words);
  *stream = xcdr_stream{};
  return rc;
}

}  // extern "C"
