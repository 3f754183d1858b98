// The in-memory history driver: a ring of entry pointers whose head is
// position seq_first + 1, so a position is found by index arithmetic.
#include <korvodds/collections.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "buffer.h"
#include "history_log_internal.h"

namespace {

struct MemoryDriver {
  BufferDriver head;
  pn_arrayqueue *fifo;  // capacity + 1 slots at least; null entry = hole
};

MemoryDriver *self_of(BufferDriver *d) {
  return reinterpret_cast<MemoryDriver *>(d);
}

// Ring slot of position s (seq_first < s <= seq_last).
Data **slot_of(MemoryDriver *m, uint64_t s) {
  const uint64_t offset = s - m->head.seq_first - 1;
  return reinterpret_cast<Data **>(&m->fifo->array[(m->fifo->head + offset) % m->fifo->slot_count]);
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
  std::free(m);
}

bool mem_sample_add(BufferDriver *d, Data *data, bool replace) {
  MemoryDriver *m = self_of(d);
  const auto s = static_cast<uint64_t>(data->sample.sequence_number);
  if (s <= d->seq_first) return false;
  if (s > d->seq_last) {
    // Refuse before appending holes, so a failed add leaves the ring as it was.
    if (s - d->seq_first > m->fifo->slot_count - 1) return false;
    while (d->seq_last < s) {
      m->fifo->enqueue(m->fifo, nullptr);
      ++d->seq_last;
    }
  }
  Data **slot = slot_of(m, s);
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
    if (seq - d->seq_first > m->fifo->slot_count - 1) return false;
    Data *gap = make_gap(seq);
    if (gap == nullptr) return false;
    if (mem_sample_add(d, gap, false)) return true;
    Data_free(gap);
    return false;
  }
  Data **slot = slot_of(m, seq);
  if (*slot != nullptr && (*slot)->kind == RTPS_KIND_DATA) return false;
  Data *gap = make_gap(seq);
  if (gap == nullptr) return false;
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
  for (uint64_t s = lo; s <= hi; ++s, ++walked) {
    Data *entry;
    if (s == d->seq_first + 1) {
      entry = static_cast<Data *>(m->fifo->dequeue(m->fifo));
      ++d->seq_first;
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
    d->seq_first = d->seq_last = to;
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
  // At most two runs of the ring.
  const uint64_t start = (m->fifo->head + (lo - d->seq_first - 1)) % m->fifo->slot_count;
  const uint64_t run = std::min<uint64_t>(n, m->fifo->slot_count - start);
  std::memcpy(out, &m->fifo->array[start], run * sizeof(Data *));
  if (run < n) std::memcpy(out + run, &m->fifo->array[0], (n - run) * sizeof(Data *));
  return n;
}

uint32_t mem_sample_get_by_keyhash(BufferDriver *d, Data **out, uint32_t max, const uint8_t *key_hash) {
  MemoryDriver *m = self_of(d);
  uint32_t n = 0;
  for (uint64_t s = d->seq_first + 1; s <= d->seq_last && n < max; ++s) {
    Data *entry = *slot_of(m, s);
    if (entry != nullptr && std::memcmp(entry->sample.key_hash, key_hash, sizeof(rtps_KeyHash)) == 0) {
      out[n++] = entry;
    }
  }
  return n;
}

uint64_t mem_bitmap(BufferDriver *d, uint32_t *missing, uint32_t *fragments, uint32_t count, uint64_t *from,
                    uint64_t *to) {
  MemoryDriver *m = self_of(d);
  uint64_t lo = std::max(*from, d->seq_first + 1);
  const uint64_t end = std::min(*to, d->seq_last);
  while (lo <= end && *slot_of(m, lo) != nullptr && (*slot_of(m, lo))->kind == RTPS_KIND_DATA) ++lo;
  const uint32_t words = (count + 31) / 32;
  std::fill(missing, missing + words, ~0u);
  std::fill(fragments, fragments + words, ~0u);
  for (uint32_t i = 0; i < count && lo + i <= end; ++i) {
    const Data *entry = *slot_of(m, lo + i);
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
    const BufferEntryKind kind = Buffer_entry_kind(*slot_of(m, lo + i));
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
  mem_sample_remove_by_seq(d, d->seq_first, seq, true);
  if (seq > d->seq_first) {
    // Positions beyond seq_last were never entered: nothing to release.
    d->seq_first = seq;
    d->seq_last = std::max(d->seq_last, seq);
  }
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

void mem_dump(BufferDriver *d, const char *prefix, FILE *file) {
  MemoryDriver *m = self_of(d);
  std::fprintf(file, "%sMemoryBufferDriver\n", prefix);
  std::fprintf(file, "%s  seq_first: %lu\n", prefix, static_cast<unsigned long>(d->seq_first));
  std::fprintf(file, "%s  seq_last:  %lu", prefix, static_cast<unsigned long>(d->seq_last));
  uint64_t i = 0;
  for (uint64_t s = d->seq_first + 1; s <= d->seq_last; ++s, ++i) {
    if (i % 16 == 0) std::fprintf(file, "\n%s  - %lu: ", prefix, static_cast<unsigned long>(s));
    switch (Buffer_entry_kind(*slot_of(m, s))) {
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
  std::fputc('\n', file);
}

}  // namespace

BufferDriver *BufferDriver_memory(uint32_t capacity) {
  auto *m = static_cast<MemoryDriver *>(std::calloc(1, sizeof(MemoryDriver)));
  if (m == nullptr) {
    HISTORY_LOG(GLOG_LEVEL_FATAL, "BufferDriver out of memory: cannot create memory driver");
    return nullptr;
  }
  m->fifo = pn_arrayqueue_create(PN_TYPE_POINTER, PN_POOL_SYSTEM, std::max<uint64_t>(capacity, 1));
  if (m->fifo == nullptr) {
    HISTORY_LOG(GLOG_LEVEL_FATAL, "BufferDriver out of memory: cannot create FIFO");
    std::free(m);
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
  d.dump = mem_dump;
  return &m->head;
}
