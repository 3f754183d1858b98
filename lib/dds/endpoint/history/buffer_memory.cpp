// The in-memory history driver: a ring of entry pointers whose head is
// position ring_first + 1, so a position is found by index arithmetic.
//
// A writer's history may keep an old sample long after the samples around
// it went (an instance written once under KEEP_LAST, kept for late
// joiners). A ring spanning from that sample to the newest would grow by a
// slot per later write, so when the ring is mostly holes, compact() sets the
// samples at its head apart, in position order, and moves the ring's head
// past them: positions from seq_first + 1 to ring_first are then held only
// by the entries set apart, and every other position there is a hole.
#include <korvodds/collections.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "buffer.h"
#include "history_log_internal.h"

namespace {

struct MemoryDriver {
  BufferDriver head;
  pn_arrayqueue *fifo = nullptr;  // capacity + 1 slots at least; null entry = hole
  uint64_t ring_first = 0;        // seq_first <= ring_first <= seq_last
  std::vector<Data *> apart;      // entries at or below ring_first, by position
};

MemoryDriver *self_of(BufferDriver *d) {
  return reinterpret_cast<MemoryDriver *>(d);
}

uint64_t position_of(const Data *entry) {
  return static_cast<uint64_t>(entry->sample.sequence_number);
}

// Ring slot of position s (ring_first < s <= seq_last).
Data **slot_of(MemoryDriver *m, uint64_t s) {
  const uint64_t offset = s - m->ring_first - 1;
  return reinterpret_cast<Data **>(&m->fifo->array[(m->fifo->head + offset) % m->fifo->slot_count]);
}

// The first entry set apart at or after position s.
std::vector<Data *>::iterator apart_from(MemoryDriver *m, uint64_t s) {
  return std::lower_bound(m->apart.begin(), m->apart.end(), s,
                          [](const Data *entry, uint64_t at) { return position_of(entry) < at; });
}

// Where position s (seq_first < s <= seq_last) keeps its entry.
Data **place_of(MemoryDriver *m, uint64_t s) {
  if (s > m->ring_first) return slot_of(m, s);
  const auto it = apart_from(m, s);
  return it != m->apart.end() && position_of(*it) == s ? &*it : nullptr;
}

Data *entry_at(MemoryDriver *m, uint64_t s) {
  Data **place = place_of(m, s);
  return place != nullptr ? *place : nullptr;
}

// Enter an entry at an empty position at or below ring_first.
bool insert_apart(MemoryDriver *m, Data *entry) {
  try {
    m->apart.insert(apart_from(m, position_of(entry)), entry);
  } catch (const std::bad_alloc &) {
    return false;
  }
  ++m->head.held;
  return true;
}

void set_bit(uint32_t *bits, uint32_t i) {
  bits[i / 32] |= 1u << (31 - i % 32);
}
void clear_bit(uint32_t *bits, uint32_t i) {
  bits[i / 32] &= ~(1u << (31 - i % 32));
}

void mem_destroy(BufferDriver *d) {
  MemoryDriver *m = self_of(d);
  pn_arrayqueue_destroy(m->fifo);
  delete m;
}

bool mem_sample_add(BufferDriver *d, Data *data, bool replace) {
  MemoryDriver *m = self_of(d);
  const auto s = static_cast<uint64_t>(data->sample.sequence_number);
  if (s <= d->seq_first) return false;
  if (s > d->seq_last) {
    // Refuse before appending holes, so a failed add leaves the ring as it was.
    if (s - m->ring_first > m->fifo->slot_count - 1) return false;
    while (d->seq_last < s) {
      m->fifo->enqueue(m->fifo, nullptr);
      ++d->seq_last;
    }
  }
  Data **slot = place_of(m, s);
  if (slot == nullptr) return insert_apart(m, data);
  if (*slot != nullptr) {
    if (!replace) return false;
    Data_free(*slot);
  } else {
    ++d->held;
  }
  *slot = data;
  return true;
}

Data *make_gap(uint64_t seq) {
  Data *gap = Data_alloc();
  if (gap == nullptr) {
    HISTORY_LOG(GLOG_LEVEL_FATAL, "BufferDriver out of memory: cannot create Data(gap)");
    return nullptr;
  }
  gap->kind = RTPS_KIND_DATA;
  gap->sample.sequence_number = static_cast<rtps_SequenceNumber>(seq);
  return gap;
}

bool mem_sample_add_gap(BufferDriver *d, uint64_t seq) {
  MemoryDriver *m = self_of(d);
  if (seq <= d->seq_first) return false;
  if (seq > d->seq_last) {
    if (seq - m->ring_first > m->fifo->slot_count - 1) return false;
    Data *gap = make_gap(seq);
    if (gap == nullptr) return false;
    if (mem_sample_add(d, gap, false)) return true;
    Data_free(gap);
    return false;
  }
  Data **slot = place_of(m, seq);
  if (slot != nullptr && *slot != nullptr && (*slot)->kind == RTPS_KIND_DATA) return false;
  Data *gap = make_gap(seq);
  if (gap == nullptr) return false;
  if (slot == nullptr) {
    if (insert_apart(m, gap)) return true;
    Data_free(gap);
    return false;
  }
  if (*slot != nullptr) {
    Data_free(*slot);
  } else {
    ++d->held;
  }
  *slot = gap;
  return true;
}

uint64_t mem_sample_remove_by_seq(BufferDriver *d, uint64_t from, uint64_t to, bool free) {
  MemoryDriver *m = self_of(d);
  const uint64_t lo = std::max(from, d->seq_first + 1);
  const uint64_t hi = std::min(to, d->seq_last);
  uint64_t walked = 0;
  if (lo <= hi && lo <= m->ring_first) {
    // Positions set apart: their entries go, the rest were holes already.
    const uint64_t apart_hi = std::min(hi, m->ring_first);
    const auto begin = apart_from(m, lo);
    auto end = begin;
    for (; end != m->apart.end() && position_of(*end) <= apart_hi; ++end) {
      --d->held;
      if (free) Data_free(*end);
    }
    m->apart.erase(begin, end);
    if (lo == d->seq_first + 1) d->seq_first = apart_hi;
    walked = apart_hi - lo + 1;
  }
  for (uint64_t s = std::max(lo, m->ring_first + 1); s <= hi; ++s, ++walked) {
    Data *entry;
    if (s == m->ring_first + 1) {
      // The ring's head leaves the ring; it leaves the window too when
      // nothing is set apart before it, else it becomes a hole among them.
      entry = static_cast<Data *>(m->fifo->dequeue(m->fifo));
      if (d->seq_first == m->ring_first) ++d->seq_first;
      ++m->ring_first;
    } else {
      Data **slot = slot_of(m, s);
      entry = *slot;
      *slot = nullptr;
    }
    if (entry != nullptr) {
      --d->held;
      if (free) Data_free(entry);
    }
  }
  // An empty driver follows the caller's window.
  if (d->seq_first == d->seq_last && to > d->seq_last && to != UINT64_MAX) {
    d->seq_first = d->seq_last = m->ring_first = to;
  }
  return walked;
}

uint32_t mem_sample_get_by_seq(BufferDriver *d, Data **out, uint32_t max, uint64_t from, uint64_t to) {
  MemoryDriver *m = self_of(d);
  if (max == 0) return 0;
  const uint64_t lo = std::max(from, d->seq_first + 1);
  const uint64_t hi = std::min({to, d->seq_last, lo + max - 1});
  if (lo > hi) return 0;
  const auto n = static_cast<uint32_t>(hi - lo + 1);
  uint32_t done = 0;
  if (lo <= m->ring_first) {
    // Holes, with the entries set apart in their places.
    const uint64_t apart_hi = std::min(hi, m->ring_first);
    done = static_cast<uint32_t>(apart_hi - lo + 1);
    std::fill(out, out + done, nullptr);
    for (auto it = apart_from(m, lo); it != m->apart.end() && position_of(*it) <= apart_hi; ++it) {
      out[position_of(*it) - lo] = *it;
    }
    if (done == n) return n;
  }
  // At most two runs of the ring.
  const uint64_t ring_lo = lo + done;
  const uint64_t left = n - done;
  const uint64_t start = (m->fifo->head + (ring_lo - m->ring_first - 1)) % m->fifo->slot_count;
  const uint64_t run = std::min<uint64_t>(left, m->fifo->slot_count - start);
  std::memcpy(out + done, &m->fifo->array[start], run * sizeof(Data *));
  if (run < left) std::memcpy(out + done + run, &m->fifo->array[0], (left - run) * sizeof(Data *));
  return n;
}

uint32_t mem_sample_get_by_keyhash(BufferDriver *d, Data **out, uint32_t max, const uint8_t *key_hash) {
  MemoryDriver *m = self_of(d);
  uint32_t n = 0;
  auto matches = [&](const Data *entry) {
    return entry != nullptr && std::memcmp(entry->sample.key_hash, key_hash, sizeof(rtps_KeyHash)) == 0;
  };
  for (auto it = m->apart.begin(); it != m->apart.end() && n < max; ++it) {
    if (matches(*it)) out[n++] = *it;
  }
  for (uint64_t s = m->ring_first + 1; s <= d->seq_last && n < max; ++s) {
    Data *entry = *slot_of(m, s);
    if (matches(entry)) out[n++] = entry;
  }
  return n;
}

uint64_t mem_bitmap(BufferDriver *d, uint32_t *missing, uint32_t *fragments, uint32_t count, uint64_t *from,
                    uint64_t *to) {
  MemoryDriver *m = self_of(d);
  uint64_t lo = std::max(*from, d->seq_first + 1);
  const uint64_t end = std::min(*to, d->seq_last);
  while (lo <= end && entry_at(m, lo) != nullptr && entry_at(m, lo)->kind == RTPS_KIND_DATA) ++lo;
  const uint32_t words = (count + 31) / 32;
  std::fill(missing, missing + words, ~0u);
  std::fill(fragments, fragments + words, ~0u);
  for (uint32_t i = 0; i < count && lo + i <= end; ++i) {
    const Data *entry = entry_at(m, lo + i);
    if (entry == nullptr) {
      clear_bit(fragments, i);
    } else if (entry->kind == RTPS_KIND_DATA) {
      clear_bit(missing, i);
      clear_bit(fragments, i);
    }
  }
  *from = lo;
  if (count > 0) *to = std::min(*to, lo + count - 1);
  return *to;
}

uint64_t mem_bitmap_gap(BufferDriver *d, uint32_t *bits, uint32_t count, uint64_t *from, uint64_t *to) {
  MemoryDriver *m = self_of(d);
  const uint64_t lo = std::max(*from, d->seq_first + 1);
  const uint64_t end = std::min(*to, d->seq_last);
  std::fill(bits, bits + (count + 31) / 32, 0u);
  uint64_t last_gap = lo;
  for (uint32_t i = 0; i < count && lo + i <= end; ++i) {
    const BufferEntryKind kind = Buffer_entry_kind(entry_at(m, lo + i));
    if (kind == BUFFER_ENTRY_HOLE || kind == BUFFER_ENTRY_GAP) {
      set_bit(bits, i);
      last_gap = lo + i;
    }
  }
  *from = lo;
  *to = count > 0 ? std::min(last_gap, lo + count - 1) : lo;
  return *to;
}

void mem_skip(BufferDriver *d, uint64_t seq) {
  MemoryDriver *m = self_of(d);
  mem_sample_remove_by_seq(d, d->seq_first, seq, true);
  if (seq > d->seq_first) {
    // Positions beyond seq_last were never entered: nothing to release.
    d->seq_first = seq;
    d->seq_last = std::max(d->seq_last, seq);
    m->ring_first = std::max(m->ring_first, seq);
  }
}

// Sets apart the samples at the head of a ring that is mostly holes, until
// the ring spans little more than twice what it holds; answers ring_first.
uint64_t mem_compact(BufferDriver *d) {
  MemoryDriver *m = self_of(d);
  uint64_t in_ring = d->held - m->apart.size();
  const auto sparse = [&] { return d->seq_last - m->ring_first > 2 * in_ring + 32; };
  if (!sparse()) return m->ring_first;
  while (m->ring_first < d->seq_last && sparse()) {
    Data *entry = static_cast<Data *>(m->fifo->peek(m->fifo));
    if (entry != nullptr) {
      try {
        m->apart.push_back(entry);
      } catch (const std::bad_alloc &) {
        break;
      }
      --in_ring;
    }
    (void)m->fifo->dequeue(m->fifo);
    ++m->ring_first;
  }
  return m->ring_first;
}

bool mem_grow(BufferDriver *d, uint32_t capacity) {
  MemoryDriver *m = self_of(d);
  if (m->fifo->slot_count >= uint64_t(capacity) + 1) {
    d->capacity = std::max(d->capacity, capacity);
    return true;
  }
  if (m->fifo->resize(m->fifo, capacity, nullptr) != 1) return false;
  d->capacity = capacity;
  return true;
}

void put_kind(const Data *entry, FILE *file) {
  switch (Buffer_entry_kind(entry)) {
    case BUFFER_ENTRY_HOLE:
      std::fputs("\033[31mHOLE \033[0m", file);
      break;
    case BUFFER_ENTRY_FRAG:
      std::fputs("\033[31mFRAG \033[0m", file);
      break;
    case BUFFER_ENTRY_SAMPLE:
      std::fputs("\033[32mDATA \033[0m", file);
      break;
    case BUFFER_ENTRY_GAP:
      std::fputs("\033[34mGAP  \033[0m", file);
      break;
  }
}

void mem_dump(BufferDriver *d, const char *prefix, FILE *file) {
  MemoryDriver *m = self_of(d);
  std::fprintf(file, "%sMemoryBufferDriver\n", prefix);
  std::fprintf(file, "%s  seq_first: %lu\n", prefix, static_cast<unsigned long>(d->seq_first));
  std::fprintf(file, "%s  seq_last:  %lu", prefix, static_cast<unsigned long>(d->seq_last));
  for (const Data *entry : m->apart) {
    std::fprintf(file, "\n%s  - %lu (apart): ", prefix, static_cast<unsigned long>(position_of(entry)));
    put_kind(entry, file);
  }
  uint64_t i = 0;
  for (uint64_t s = m->ring_first + 1; s <= d->seq_last; ++s, ++i) {
    if (i % 16 == 0) std::fprintf(file, "\n%s  - %lu: ", prefix, static_cast<unsigned long>(s));
    put_kind(*slot_of(m, s), file);
  }
  std::fputc('\n', file);
}

}  // namespace

BufferDriver *BufferDriver_memory(uint32_t capacity) {
  auto *m = new (std::nothrow) MemoryDriver{};
  if (m == nullptr) {
    HISTORY_LOG(GLOG_LEVEL_FATAL, "BufferDriver out of memory: cannot create memory driver");
    return nullptr;
  }
  m->fifo = pn_arrayqueue_create(PN_TYPE_POINTER, PN_POOL_SYSTEM, std::max<uint64_t>(capacity, 1));
  if (m->fifo == nullptr) {
    HISTORY_LOG(GLOG_LEVEL_FATAL, "BufferDriver out of memory: cannot create FIFO");
    delete m;
    return nullptr;
  }
  BufferDriver &d = m->head;
  d.capacity = capacity;
  d.destroy = mem_destroy;
  d.sample_add = mem_sample_add;
  d.sample_add_gap = mem_sample_add_gap;
  d.sample_remove_by_seq = mem_sample_remove_by_seq;
  d.sample_get_by_seq = mem_sample_get_by_seq;
  d.sample_get_by_keyhash = mem_sample_get_by_keyhash;
  d.bitmap = mem_bitmap;
  d.bitmap_gap = mem_bitmap_gap;
  d.skip = mem_skip;
  d.grow = mem_grow;
  d.compact = mem_compact;
  d.dump = mem_dump;
  return &m->head;
}
