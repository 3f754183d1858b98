// The reorder buffer: window bookkeeping, fragment reassembly under the
// allocation caps, and the acknowledgement sets.
//
// Why some steps differ from a plain sliding window: a received complete
// sample is never thrown away to move the window (a GAP or HEARTBEAT that
// passes it only gives up the holes around it, and take delivers it), a DATA
// that lands on a position being reassembled replaces the assembly instead of
// leaking it, and numBits shrinks by exactly the distance the base moves, so
// an ACKNACK never names a sequence number the writer did not announce.
#include "reorder_buffer.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>
#include <span>

namespace {

// Fragment bitmaps up to this many words (2048 fragments) stay with their slot
// for its next sample; larger ones are freed when their assembly ends, so the
// buffer keeps no peer-sized memory between samples.
constexpr uint32_t kKeptBitmapWords = 64;

// Highest sequence number taken from a peer. Real writers stay far below it;
// the margin lets the base and the window end be computed without overflow.
constexpr rtps_SequenceNumber kMaxSequence = INT64_MAX - 2 * REORDER_WINDOW;

bool test_bit(const uint32_t *bitmap, uint32_t d) {
  return ((bitmap[d >> 5] >> (31 - (d & 31))) & 1u) != 0;
}
void set_bit(uint32_t *bitmap, uint32_t d) {
  bitmap[d >> 5] |= 1u << (31 - (d & 31));
}
void clear_bit(uint32_t *bitmap, uint32_t d) {
  bitmap[d >> 5] &= ~(1u << (31 - (d & 31)));
}

// Offset d takes the value of offset d + n; the last n offsets become 1.
void shift_bitmap(uint32_t *bitmap, uint64_t n) {
  if (n == 0) return;
  if (n >= uint64_t(REORDER_WINDOW)) {
    std::fill(bitmap, bitmap + REORDER_BITMAP_WORDS, ~0u);
    return;
  }
  const uint32_t words = uint32_t(n / 32);
  const uint32_t bits = uint32_t(n % 32);
  uint32_t out[REORDER_BITMAP_WORDS];
  for (uint32_t i = 0; i < REORDER_BITMAP_WORDS; ++i) {
    const uint32_t hi = i + words < REORDER_BITMAP_WORDS ? bitmap[i + words] : ~0u;
    const uint32_t lo = i + words + 1 < REORDER_BITMAP_WORDS ? bitmap[i + words + 1] : ~0u;
    out[i] = bits == 0 ? hi : (hi << bits) | (lo >> (32 - bits));
  }
  std::memcpy(bitmap, out, sizeof out);
}

// Offset d takes the value of offset d - n (n below the window); the first n
// offsets become `fill`.
void unshift_bitmap(uint32_t *bitmap, uint32_t n, uint32_t fill) {
  if (n == 0) return;
  const uint32_t words = n / 32;
  const uint32_t bits = n % 32;
  uint32_t out[REORDER_BITMAP_WORDS];
  for (uint32_t i = 0; i < REORDER_BITMAP_WORDS; ++i) {
    const uint32_t hi = i >= words + 1 ? bitmap[i - words - 1] : fill;
    const uint32_t lo = i >= words ? bitmap[i - words] : fill;
    out[i] = bits == 0 ? lo : (lo >> bits) | (hi << (32 - bits));
  }
  std::memcpy(bitmap, out, sizeof out);
}

// Offset of `sn` from the base, or -1 outside the window.
int32_t window_offset(const reorder_buffer *b, rtps_SequenceNumber sn) {
  if (sn < b->base) return -1;
  const uint64_t d = uint64_t(sn) - uint64_t(b->base);
  return d < uint64_t(REORDER_WINDOW) ? int32_t(d) : -1;
}

// The slots exist (have_slots answered true, or a position collects
// fragments or holds a record).
reorder_slot &slot_at(reorder_buffer *b, uint32_t d) {
  return b->slots[(uint64_t(b->base) + d) % uint64_t(REORDER_WINDOW)];
}
const reorder_slot &slot_at(const reorder_buffer *b, uint32_t d) {
  return b->slots[(uint64_t(b->base) + d) % uint64_t(REORDER_WINDOW)];
}

// The record offset d holds, or null (also before the slots exist).
Data *record_at(const reorder_buffer *b, uint32_t d) {
  return b->slots != nullptr ? slot_at(b, d).record : nullptr;
}

// Allocate the window's slots for the first sample to keep; false when
// memory is short.
bool have_slots(reorder_buffer *b) {
  if (b->slots == nullptr) b->slots = new (std::nothrow) reorder_slot[REORDER_WINDOW]();
  return b->slots != nullptr;
}

uint32_t words_for(uint64_t fragments) {
  return uint32_t((fragments + 31) / 32);
}

// Bytes an assembly of this slot counts against max_assembly_bytes.
uint64_t assembly_cost(uint64_t sample_size, uint64_t total_fragments) {
  return sample_size + uint64_t(words_for(total_fragments)) * sizeof(uint32_t);
}

void free_fragment_bitmap(reorder_slot &slot) {
  delete[] slot.fragment_bitmap;
  slot.fragment_bitmap = nullptr;
  slot.bitmap_words = 0;
  slot.bitmap_ready = 0;
}

// Word w of a bitmap of `total` fragments with nothing received.
uint32_t full_word(uint64_t total, uint32_t w) {
  const uint64_t past = total - uint64_t(w) * 32;
  return past >= 32 ? ~0u : ~0u << (32 - past);
}

// Word w of the slot's fragment bitmap; words not filled in yet are missing.
uint32_t fragment_word(const reorder_slot &slot, uint32_t w) {
  return w < slot.bitmap_ready ? slot.fragment_bitmap[w] : full_word(slot.total_fragments, w);
}

// Fill the slot's bitmap in up to word `end` (exclusive): the words of the
// fragments a datagram brought, not the whole sample's at its first fragment.
void ready_words(reorder_slot &slot, uint32_t end) {
  for (uint32_t w = slot.bitmap_ready; w < end; ++w) slot.fragment_bitmap[w] = full_word(slot.total_fragments, w);
  if (end > slot.bitmap_ready) slot.bitmap_ready = end;
}

// ---- The shared budget ------------------------------------------------------------------

void budget_unlink(reorder_budget *g, reorder_slot &slot, uint64_t cost) {
  (slot.older != nullptr ? slot.older->newer : g->oldest) = slot.newer;
  (slot.newer != nullptr ? slot.newer->older : g->newest) = slot.older;
  slot.older = slot.newer = nullptr;
  slot.owner = nullptr;
  g->used -= cost;
}

void end_assembly_locked(reorder_buffer *b, uint32_t d);

// Offset of a slot of `b` from its base.
uint32_t offset_of(const reorder_buffer *b, const reorder_slot &slot) {
  const auto index = uint64_t(&slot - b->slots);
  return uint32_t((index + uint64_t(REORDER_WINDOW) - uint64_t(b->base) % uint64_t(REORDER_WINDOW)) %
                  uint64_t(REORDER_WINDOW));
}

// Make room for `cost` more bytes by evicting the oldest assemblies; false
// (nothing evicted) when the cost alone is over the limit. Budget mutex held.
bool budget_reserve(reorder_budget *g, reorder_slot &slot, reorder_buffer *b, uint64_t cost) {
  if (cost > g->limit) return false;
  while (g->used > g->limit - cost && g->oldest != nullptr) {
    reorder_slot &victim = *g->oldest;
    reorder_buffer *owner = victim.owner;
    const uint32_t d = offset_of(owner, victim);
    end_assembly_locked(owner, d);
    Data_free(victim.record);
    victim.record = nullptr;
    ++g->evicted;
  }
  slot.owner = b;
  slot.older = g->newest;
  slot.newer = nullptr;
  (g->newest != nullptr ? g->newest->newer : g->oldest) = &slot;
  g->newest = &slot;
  g->used += cost;
  return true;
}

// The assembly at offset d stops (completed or dropped): its bytes leave the
// budgets and the position no longer collects. The shared budget's mutex is
// held.
void end_assembly_locked(reorder_buffer *b, uint32_t d) {
  reorder_slot &slot = slot_at(b, d);
  if (slot.record != nullptr) {
    const uint64_t cost = assembly_cost(slot.record->sample.sample_size, slot.total_fragments);
    b->assembly_bytes -= cost;
    if (slot.owner != nullptr) budget_unlink(b->budget, slot, cost);
  }
  if (slot.bitmap_words > kKeptBitmapWords) free_fragment_bitmap(slot);
  set_bit(b->collecting, d);
}

void end_assembly(reorder_buffer *b, uint32_t d) {
  if (b->budget == nullptr) {
    end_assembly_locked(b, d);
    return;
  }
  std::lock_guard guard(b->budget->mutex);
  end_assembly_locked(b, d);
}

// Release whatever offset d holds (complete sample or assembly).
void drop_slot(reorder_buffer *b, uint32_t d) {
  if (b->slots == nullptr) return;  // nothing was ever held
  reorder_slot &slot = slot_at(b, d);
  if (!test_bit(b->collecting, d)) end_assembly(b, d);
  Data_free(slot.record);
  slot.record = nullptr;
}

bool window_holds_records(const reorder_buffer *b) {
  return b->slots != nullptr &&
         std::any_of(b->slots, b->slots + REORDER_WINDOW, [](const reorder_slot &s) { return s.record != nullptr; });
}

void report_lost(const reorder_buffer *b, uint64_t count) {
  if (count != 0 && b->lost.on_lost != nullptr) b->lost.on_lost(b->lost.context, count);
}

// Whether sequence number s can count as lost (see counted_from).
bool countable(const reorder_buffer *b, rtps_SequenceNumber s) {
  return b->counted_from != 0 && s >= b->counted_from;
}

// How many of the sequence numbers [from, to) can count as lost.
uint64_t countable_in(const reorder_buffer *b, rtps_SequenceNumber from, rtps_SequenceNumber to) {
  if (b->counted_from == 0) return 0;
  const rtps_SequenceNumber start = std::max(from, b->counted_from);
  return to > start ? uint64_t(to) - uint64_t(start) : 0;
}

// The first record, HEARTBEAT or GAP of the writer fixes where its losses
// start to count.
void heard_from(reorder_buffer *b, rtps_SequenceNumber s) {
  if (b->counted_from == 0) b->counted_from = std::max<rtps_SequenceNumber>(s, 1);
}

// Move the base to a (>= base), releasing every record before it. Reports the
// positions that held no delivered or irrelevant sample when `report`.
void skip(reorder_buffer *b, rtps_SequenceNumber a, bool report) {
  if (a <= b->base) return;
  const uint64_t n = uint64_t(a) - uint64_t(b->base);
  const uint32_t f = uint32_t(std::min<uint64_t>(n, REORDER_WINDOW));
  uint64_t lost = countable_in(b, b->base + f, a);
  // Only positions with a record or a hole matter: walk their bits word by
  // word rather than position by position.
  for (uint32_t w = 0; w < REORDER_BITMAP_WORDS && w * 32 < f; ++w) {
    uint32_t held = b->missing[w] | ~b->collecting[w];
    for (uint32_t d = w * 32; d < f && d < w * 32 + 32; ++d) {
      if (record_at(b, d) != nullptr) held |= 1u << (31 - (d & 31));
    }
    while (held != 0) {
      const uint32_t d = w * 32 + uint32_t(std::countl_zero(held));
      held &= ~(1u << (31 - (d & 31)));
      if (d >= f) break;
      if (countable(b, b->base + d)) ++lost;
      drop_slot(b, d);
    }
  }
  report_lost(b, report ? lost : 0);
  shift_bitmap(b->missing, n);
  shift_bitmap(b->collecting, n);
  b->numBits = int32_t(std::max<int64_t>(0, int64_t(b->numBits) - int64_t(f)));
  b->base = a;
}

// A plain hole at offset d becomes irrelevant; anything received stays.
void mark_irrelevant(reorder_buffer *b, uint32_t d) {
  if (!test_bit(b->missing, d) || !test_bit(b->collecting, d)) return;
  if (b->slots != nullptr) {
    reorder_slot &slot = slot_at(b, d);
    Data_free(slot.record);
    slot.record = nullptr;
  }
  b->numBits = std::max(b->numBits, int32_t(d) + 1);
  clear_bit(b->missing, d);
}

// Everything before a is given up by the writer. Holes become irrelevant
// (and, for a HEARTBEAT, lost together with partial assemblies, which can no
// longer complete); complete samples stay for take to deliver. When a lies
// beyond the window and nothing is held, the base jumps there directly.
void give_up_before(reorder_buffer *b, rtps_SequenceNumber a, bool heartbeat) {
  if (a <= b->base) return;
  const uint64_t n = uint64_t(a) - uint64_t(b->base);
  const uint32_t f = uint32_t(std::min<uint64_t>(n, REORDER_WINDOW));
  uint64_t lost = 0;
  for (uint32_t d = 0; d < f; ++d) {
    if (!test_bit(b->missing, d)) continue;
    if (!test_bit(b->collecting, d)) {
      if (!heartbeat) continue;
      drop_slot(b, d);
    }
    if (countable(b, b->base + d)) ++lost;
    mark_irrelevant(b, d);
  }
  if (n > uint64_t(REORDER_WINDOW) && !window_holds_records(b)) {
    lost += countable_in(b, b->base + REORDER_WINDOW, a);
    skip(b, a, false);
  }
  if (heartbeat) report_lost(b, lost);
}

bool push_fragment(reorder_buffer *b, uint32_t d, Data *r) {
  const DataSample &in = r->sample;
  // Bytes the fragments need; 0 for fragment size 0, sample size 0, fragment
  // numbers outside the sample or a short fragment that is not the last.
  const uint64_t need = DataSample_fragment_bytes(in);
  if (need == 0 || in.sample_size > b->max_sample_size) return false;
  if (!Data_has_serialized(r) || Data_get_serialized_size(r) < need) return false;
  const auto *src = static_cast<const uint8_t *>(Data_get_serialized_data(r));
  if (src == nullptr) return false;

  reorder_slot &slot = slot_at(b, d);
  if (!test_bit(b->collecting, d) && slot.record != nullptr) {
    // The first fragment fixed the sample's layout; one that disagrees would
    // write outside the assembly or leave holes that never fill.
    const DataSample &a = slot.record->sample;
    if (in.sample_size != a.sample_size || in.fragment_size != a.fragment_size) return false;
  } else {
    if (slot.record != nullptr) drop_slot(b, d);
    const uint64_t total = (uint64_t(in.sample_size) + in.fragment_size - 1) / in.fragment_size;
    if (total > REORDER_MAX_FRAGMENTS) return false;
    const uint32_t words = words_for(total);
    const uint64_t cost = assembly_cost(in.sample_size, total);
    if (cost > b->max_assembly_bytes || b->assembly_bytes > b->max_assembly_bytes - cost) return false;
    if (slot.bitmap_words < words) {
      auto *grown = new (std::nothrow) uint32_t[words];
      if (grown == nullptr) return false;
      delete[] slot.fragment_bitmap;
      slot.fragment_bitmap = grown;
      slot.bitmap_words = words;
    }
    Data *assembly = Data_clone(r);
    if (assembly == nullptr) return false;
    if (Data_alloc_serialized_dirty(assembly, in.sample_size) == nullptr) {
      Data_free(assembly);
      return false;
    }
    if (b->budget != nullptr) {
      std::lock_guard guard(b->budget->mutex);
      if (!budget_reserve(b->budget, slot, b, cost)) {
        Data_free(assembly);
        return false;
      }
    }
    slot.record = assembly;
    slot.next_missing_fragment = 1;
    slot.fragments_received = 0;
    slot.total_fragments = uint32_t(total);
    slot.bitmap_ready = 0;
    b->assembly_bytes += cost;
    clear_bit(b->collecting, d);
  }

  auto *dst = static_cast<uint8_t *>(Data_get_serialized_data(slot.record));
  const uint64_t z = in.fragment_size;
  const uint64_t total = slot.total_fragments;
  ready_words(slot, words_for(uint64_t(in.fragment_starting_num) + in.fragments_in_submessage - 1));
  for (uint32_t j = 0; j < in.fragments_in_submessage; ++j) {
    const uint64_t m = uint64_t(in.fragment_starting_num) + j;
    if (!test_bit(slot.fragment_bitmap, uint32_t(m - 1))) continue;
    const uint64_t len = m == total ? in.sample_size - (m - 1) * z : z;
    std::memcpy(dst + (m - 1) * z, src + j * z, len);
    clear_bit(slot.fragment_bitmap, uint32_t(m - 1));
    ++slot.fragments_received;
  }

  if (slot.fragments_received == slot.total_fragments) {
    end_assembly(b, d);
    clear_bit(b->missing, d);
    slot.record->kind = RTPS_KIND_DATA;
    slot.record->flags = Data_flags_of_reassembled(slot.record->flags);
  } else {
    uint32_t w = (slot.next_missing_fragment - 1) / 32;
    while (w < slot.bitmap_ready && slot.fragment_bitmap[w] == 0 && w + 1 < words_for(total)) ++w;
    slot.next_missing_fragment = 32 * w + 1;
  }
  Data_free(r);
  return true;
}

}  // namespace

void reorder_buffer_init(reorder_buffer *buffer, reorder_lost_callback lost, int32_t reliable) {
  std::memset(buffer, 0, sizeof *buffer);
  buffer->reliable = uint8_t(reliable & 0xff);
  std::fill(std::begin(buffer->missing), std::end(buffer->missing), ~0u);
  std::fill(std::begin(buffer->collecting), std::end(buffer->collecting), ~0u);
  buffer->base = 1;
  buffer->lost = lost;
  buffer->max_sample_size = REORDER_MAX_SAMPLE_SIZE_DEFAULT;
  buffer->max_assembly_bytes = REORDER_MAX_ASSEMBLY_BYTES_DEFAULT;
}

void reorder_buffer_set_limits(reorder_buffer *buffer, uint64_t max_sample_size, uint64_t max_assembly_bytes) {
  if (max_sample_size != 0) buffer->max_sample_size = max_sample_size;
  if (max_assembly_bytes != 0) buffer->max_assembly_bytes = max_assembly_bytes;
}

void reorder_buffer_set_budget(reorder_buffer *buffer, reorder_budget *budget) {
  buffer->budget = budget;
}

void reorder_buffer_fini(reorder_buffer *buffer) {
  if (buffer->slots == nullptr) return;
  auto release = [buffer] {
    for (reorder_slot &slot : std::span(buffer->slots, REORDER_WINDOW)) {
      if (slot.owner != nullptr)
        budget_unlink(buffer->budget, slot, assembly_cost(slot.record->sample.sample_size, slot.total_fragments));
      Data_free(slot.record);
      slot.record = nullptr;
      free_fragment_bitmap(slot);
    }
  };
  if (buffer->budget != nullptr) {
    std::lock_guard guard(buffer->budget->mutex);
    release();
  } else {
    release();
  }
  delete[] buffer->slots;
  buffer->slots = nullptr;
  buffer->assembly_bytes = 0;
}

bool reorder_buffer_push(reorder_buffer *buffer, Data *record) {
  if (buffer == nullptr || record == nullptr || !Data_is_sample(record)) return false;
  const rtps_SequenceNumber sn = record->sample.sequence_number;
  if (sn < buffer->base || sn > kMaxSequence) return false;
  heard_from(buffer, sn);
  if (buffer->reliable == 0) {
    skip(buffer, sn, true);
  } else if (window_offset(buffer, sn) < 0) {
    return false;  // the writer sends it again after our ACKNACK
  }
  const uint32_t d = uint32_t(window_offset(buffer, sn));
  if (!test_bit(buffer->missing, d) || !have_slots(buffer)) return false;
  buffer->numBits = std::max(buffer->numBits, int32_t(d) + 1);
  if (record->kind == RTPS_KIND_DATA_FRAG) return push_fragment(buffer, d, record);

  // A whole sample supersedes a reassembly of the same sequence number.
  if (!test_bit(buffer->collecting, d) || slot_at(buffer, d).record != nullptr) drop_slot(buffer, d);
  slot_at(buffer, d).record = record;
  clear_bit(buffer->missing, d);
  return true;
}

int32_t reorder_buffer_take(reorder_buffer *buffer, reorder_take_fn callback, void *context) {
  int32_t count = 0;
  uint32_t a = 0;
  for (; a < uint32_t(REORDER_WINDOW) && !test_bit(buffer->missing, a); ++a) {
    if (record_at(buffer, a) == nullptr) continue;  // irrelevant
    reorder_slot &slot = slot_at(buffer, a);
    if (callback != nullptr) {
      if (!callback(context, slot.record)) break;
    } else {
      Data_free(slot.record);
    }
    slot.record = nullptr;
    ++count;
  }
  if (a == 0) return 0;
  shift_bitmap(buffer->missing, a);
  shift_bitmap(buffer->collecting, a);
  buffer->base += a;
  buffer->numBits -= int32_t(a);
  return count;
}

bool reorder_buffer_rewind(reorder_buffer *buffer, rtps_SequenceNumber sn, Data *const *records, int32_t count) {
  const auto release_all = [&] {
    for (int32_t i = 0; i < count; ++i) Data_free(records[i]);
    return false;
  };
  if (buffer == nullptr || sn < 1 || sn >= buffer->base) return release_all();
  const uint64_t k = uint64_t(buffer->base) - uint64_t(sn);
  if (k > uint64_t(REORDER_WINDOW)) return release_all();
  const auto n = uint32_t(k);
  // Positions that end up past the shortened window share their slots with
  // the positions coming back: release them first, while the base still
  // names them.
  for (uint32_t d = uint32_t(REORDER_WINDOW) - n; d < uint32_t(REORDER_WINDOW); ++d) {
    if (record_at(buffer, d) != nullptr || !test_bit(buffer->collecting, d)) drop_slot(buffer, d);
  }
  // Everything the take passed was received or irrelevant: not missing, not
  // collecting; `sn` alone is missing again.
  unshift_bitmap(buffer->missing, n, 0u);
  unshift_bitmap(buffer->collecting, n, ~0u);
  set_bit(buffer->missing, 0);
  buffer->base = sn;
  buffer->numBits = int32_t(std::min<int64_t>(REORDER_WINDOW, int64_t(buffer->numBits) + int64_t(n)));
  rtps_SequenceNumber previous = sn;
  for (int32_t i = 0; i < count; ++i) {
    Data *record = records[i];
    const rtps_SequenceNumber s = record != nullptr ? record->sample.sequence_number : 0;
    // Only what the take handed out from these positions, in order; anything
    // else would overwrite a position that is not its own.
    const int32_t d = s > previous ? window_offset(buffer, s) : -1;
    if (d <= 0 || uint32_t(d) >= n || !have_slots(buffer) || slot_at(buffer, uint32_t(d)).record != nullptr) {
      Data_free(record);
      continue;
    }
    slot_at(buffer, uint32_t(d)).record = record;
    previous = s;
  }
  return true;
}

void reorder_buffer_gap(reorder_buffer *buffer, const Data *gap) {
  if (buffer == nullptr || gap == nullptr || gap->kind != RTPS_KIND_GAP) return;
  const DataGap &g = gap->gap;
  if (g.gap_start > kMaxSequence || g.bitmap_base > kMaxSequence) return;
  heard_from(buffer, buffer->base);
  if (g.gap_start > buffer->base && window_offset(buffer, g.gap_start) < 0) return;
  if (g.gap_start <= buffer->base) {
    give_up_before(buffer, g.bitmap_base, false);
  } else {
    for (rtps_SequenceNumber s = g.gap_start; s < g.bitmap_base; ++s) {
      const int32_t d = window_offset(buffer, s);
      if (d < 0) return;
      mark_irrelevant(buffer, uint32_t(d));
    }
  }
  const uint32_t bits = std::min<uint32_t>(g.num_bits, REORDER_WINDOW);
  for (uint32_t k = 0; k < bits; ++k) {
    if (!test_bit(g.bitmap, k)) continue;
    const rtps_SequenceNumber s = g.bitmap_base + k;
    if (s < buffer->base) continue;
    const int32_t d = window_offset(buffer, s);
    if (d < 0) return;
    mark_irrelevant(buffer, uint32_t(d));
  }
}

void reorder_buffer_update_heartbeat(reorder_buffer *buffer, rtps_SequenceNumber firstSN, rtps_SequenceNumber lastSN,
                                     bool final) {
  // Not a range a writer can announce: ignored rather than trusted.
  if (firstSN < 1 || firstSN > kMaxSequence || lastSN < firstSN - 1) return;
  heard_from(buffer, std::max(firstSN, buffer->base));
  if (buffer->base < firstSN) give_up_before(buffer, firstSN, true);
  if (final || lastSN < buffer->base) return;
  const uint64_t n = uint64_t(lastSN) - uint64_t(buffer->base) + 1;
  buffer->numBits = n >= uint64_t(REORDER_WINDOW) ? REORDER_WINDOW : std::max(buffer->numBits, int32_t(n));
}

int32_t reorder_buffer_bitmap(const reorder_buffer *buffer, rtps_SequenceNumber *base, uint32_t *bitmap) {
  const int32_t n = buffer->numBits;
  const uint32_t words = uint32_t(n + 31) / 32;
  std::copy(buffer->missing, buffer->missing + words, bitmap);
  // Positions past numBits are not part of the set; keep them 0 on the wire.
  if (n % 32 != 0) bitmap[words - 1] &= ~0u << (32 - n % 32);
  *base = buffer->base;
  return n;
}

uint32_t reorder_buffer_bitmap_frag(const reorder_buffer *buffer, rtps_SequenceNumber sn, uint32_t last,
                                    uint32_t *fragment_base, uint32_t *bitmap) {
  const int32_t off = window_offset(buffer, sn);
  if (off < 0 || !test_bit(buffer->missing, uint32_t(off))) return 0;
  const uint32_t d = uint32_t(off);
  if (test_bit(buffer->collecting, d)) {
    const uint32_t n = std::min<uint32_t>(last, REORDER_WINDOW);
    std::fill(bitmap, bitmap + (n + 31) / 32, ~0u);
    if (n % 32 != 0) bitmap[(n + 31) / 32 - 1] = ~0u << (32 - n % 32);
    *fragment_base = 1;
    return n;
  }
  const reorder_slot &slot = slot_at(buffer, d);
  if (slot.fragments_received == slot.total_fragments) return 0;
  const uint32_t g = slot.next_missing_fragment;
  // Never ask past the sample's own fragments, whatever the writer announced.
  const uint32_t l = last == 0 ? slot.total_fragments : std::min(last, slot.total_fragments);
  if (l < g) return 0;
  const uint32_t h = l - g + 1;
  const uint32_t first_word = (g - 1) / 32;
  if (h <= 31) {
    const uint32_t span = (~0u << (32 - h));  // g is the word's first fragment
    if ((fragment_word(slot, first_word) & span) == 0) return 0;
  }
  const uint32_t n = std::min<uint32_t>(h, REORDER_WINDOW);
  const uint32_t words = (n + 31) / 32;
  for (uint32_t w = 0; w < words; ++w) bitmap[w] = fragment_word(slot, first_word + w);
  if (n % 32 != 0) bitmap[words - 1] &= ~0u << (32 - n % 32);
  *fragment_base = g;
  return n;
}

int32_t reorder_buffer_next_frag(const reorder_buffer *buffer, int32_t from) {
  if (from < 0) from = 0;
  for (int32_t d = from; d < REORDER_WINDOW; ++d) {
    if (!test_bit(buffer->collecting, uint32_t(d))) return d;
  }
  return -1;
}

void reorder_buffer_dump(const reorder_buffer *buffer, const char *title, FILE *stream) {
  std::fprintf(stream, "ReorderBuffer: %s\n", title != nullptr ? title : "");
  std::fprintf(stream, "  pointer:                    %p\n", static_cast<const void *>(buffer));
  std::fprintf(stream, "  bitmapBase:                 %lu\n", static_cast<unsigned long>(buffer->base));
  std::fprintf(stream, "  numBits:                    %u\n", static_cast<unsigned>(buffer->numBits));
  std::fprintf(stream, "------------------------------------------------------------\n");
  std::fprintf(stream, "BITMAP   | 0 = HOLE, 1 = DATA, 2 = DATAFRAG |\n");
  for (int32_t d = 0; d < buffer->numBits; ++d) {
    const char *digit = !test_bit(buffer->missing, uint32_t(d))      ? "1 "
                        : !test_bit(buffer->collecting, uint32_t(d)) ? "2 "
                                                                     : "0 ";
    std::fputs(digit, stream);
    if (d % 32 == 31) std::fputc('\n', stream);
  }
  std::fputc('\n', stream);
}
