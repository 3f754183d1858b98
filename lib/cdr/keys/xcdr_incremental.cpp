// Incremental XCDR run over received blocks. An encapsulated payload carries
// no total length, so only decoding tells whether it is complete: each update
// decodes the blocks that join up from offset 0 (as vector pieces, so values
// and texts may straddle blocks) with the XCDR decoder. Running short of the
// joined bytes means "incomplete"; the decoder checks every length against
// the bytes at hand before it allocates or copies, so passes over an
// incomplete payload stop early and cheaply.
//
// Blocks-mode fields of the stream between updates: `blocks` holds the
// caller's block pointers in order of the first byte each provides; `meta` and `final` as set;
// `cursor` is the joined length the last pass saw and `word_index` is 1 when
// that pass ended incomplete, so a block that joins nothing skips the pass.
#include <korvodds/xcdr_incremental.h>

#include <korvodds/cdr_sample.h>

#include "xcdr_codec.h"

#include <vector>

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

// The bytes that join up from offset 0, as consecutive pieces.
uint64_t joined(const cdr_sequence *blocks, std::vector<xcdr_piece> *pieces) {
  uint64_t end = 0;
  for (uint32_t i = 0; i < blocks->length; ++i) {
    const xcdr_block &b = *block_at(blocks, i);
    const uint64_t first = first_byte(b);
    const uint64_t last = b.start + b.length;
    if (first > end) break;
    if (last <= end) continue;
    if (pieces != nullptr) pieces->push_back(xcdr_piece{b.bytes + (end - first), last - end});
    end = last;
  }
  return end;
}

int32_t pass(xcdr_stream &run, void *sample, bool joined_more) {
  xcdr_buffer &state = run.buffer;
  const bool final = state.final != 0;
  if (!final && !joined_more && state.word_index == 1) return CDR_INCOMPLETE_BUFFER;
  std::vector<xcdr_piece> pieces;
  if (!korvo::guard(false, [&] {
        run.cursor = joined(state.blocks, &pieces);
        return true;
      }))
    return CDR_OUT_OF_MEMORY;
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_VECTOR;
  description.entries = pieces.data();
  description.entry_count = static_cast<uint32_t>(pieces.size());
  xcdr_stream s;
  xcdr_stream_init(&s, 0, 0, 0, &description);
  cdr_clear(state.meta, sample);
  int32_t rc = korvo::xcdr::decode_payload(state.meta, s, sample, !final);
  if (rc == CDR_OUT_OF_BUFFER && !final) rc = CDR_INCOMPLETE_BUFFER;
  state.word_index = rc == CDR_INCOMPLETE_BUFFER ? 1 : 0;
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
  if (description.blocks == nullptr) return CDR_OUT_OF_MEMORY;
  description.meta = meta;
  return xcdr_stream_init(stream, 0, 0, 0, &description);
}

int32_t xcdr_update_stream(xcdr_stream *stream, xcdr_block *block, void *sample) {
  if (null_context(stream)) return CDR_INVALID_ARGUMENT;
  xcdr_buffer &state = stream->buffer;
  if (state.mode != XCDR_BUFFER_BLOCKS || state.blocks == nullptr || state.meta == nullptr || sample == nullptr) {
    return CDR_INVALID_ARGUMENT;
  }
  bool joined_more = false;
  if (block != nullptr) {
    if (!valid(*block)) return CDR_INVALID_ARGUMENT;
    if (!insert(state.blocks, block)) return CDR_OUT_OF_MEMORY;
    joined_more = first_byte(*block) <= stream->cursor && block->start + block->length > stream->cursor;
  }
  return pass(*stream, sample, joined_more || state.word_index == 0);
}

int32_t xcdr_final_stream(xcdr_stream *stream, void *sample) {
  if (stream == nullptr) return CDR_INVALID_ARGUMENT;
  int32_t rc = CDR_OK;
  xcdr_buffer &state = stream->buffer;
  if (state.mode != XCDR_BUFFER_BLOCKS) return CDR_INVALID_ARGUMENT;
  if (sample != nullptr && state.blocks != nullptr && state.meta != nullptr) {
    state.final = 1;
    rc = pass(*stream, sample, true);
  }
  cdr_sequence_delete(state.blocks);
  *stream = xcdr_stream{};
  return rc;
}

}  // extern "C"
