// Internals of the PEG runtime shared by its sources and its tests: an STL
// allocator over the runtime's allocation hooks, and the packrat memo table.
#pragma once

#include <korvodds/peg.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace korvo::peg {

// Every internal container allocates through the waxeye hooks, so a test (or
// an embedding program) sees all of the runtime's memory through them. A null
// answer becomes std::bad_alloc, which `parse` turns into a null result.
template <class T>
struct HookAllocator {
  using value_type = T;
  HookAllocator() = default;
  template <class U>
  HookAllocator(const HookAllocator<U> &) noexcept {}
  T *allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void *p = waxeye_malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, std::size_t) noexcept { waxeye_free(p); }
  template <class U>
  bool operator==(const HookAllocator<U> &) const noexcept {
    return true;
  }
};

template <class T>
using HookVector = std::vector<T, HookAllocator<T>>;

// A tree node of `type` covering [start, end) with room for `capacity`
// children (count 0), made in one block with its body and children vector, so
// that ast_delete frees all three with the node. Null when memory runs out.
ast *tree_node_new(std::size_t type, std::size_t capacity, std::size_t start, std::size_t end);

// Line and column of input offsets, counted forward from where a parse
// started: line from 1, column from 0; a CR, an LF and a CR LF pair each end
// one line. Offsets asked for never decrease, so one parse costs one pass.
class LineCounter {
 public:
  LineCounter(const char *data, std::size_t pos) : data_(data), pos_(pos) {}
  void advance_to(std::size_t pos);
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  const char *data_;
  std::size_t pos_;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  bool last_cr_ = false;
};

// Outcome of one automaton at one offset: the node (null for a failure) and
// the offset after it. Line and column are not kept: they follow from the
// offset (see LineCounter).
struct MemoValue {
  ast *node = nullptr;
  std::size_t after = 0;
};

// Open-addressing table keyed by {automaton index, input offset}. The home
// slot is a mix of both words (see home) and probing is quadratic and
// cumulative (slot += k*k after the k-th collision); the slot count stays a
// power of two, for which that sequence reaches every slot. The table doubles
// before an insertion that would find it three-quarters full.
class MemoTable {
 public:
  // Small to start: the preprocessor runs a parse per token, and filling a
  // large table for each would cost more than the matching.
  explicit MemoTable(std::size_t slots = 32);

  // The stored outcome, or null. The pointer is valid until the next put.
  const MemoValue *get(std::size_t automaton, std::size_t pos) const;
  // Stores (or replaces) an outcome. Throws std::bad_alloc.
  void put(std::size_t automaton, std::size_t pos, const MemoValue &value);

  // Keys at offsets below `floor` can no longer be asked for (the search will
  // never return there); the next growth drops them instead of keeping them,
  // so the table follows the part of the input still open to backtracking.
  void set_floor(std::size_t floor) { floor_ = floor; }

  std::size_t slot_count() const { return slots_.size(); }
  std::size_t size() const { return used_; }
  // Slot currently holding the key, or slot_count() when absent.
  std::size_t slot_of(std::size_t automaton, std::size_t pos) const;

  // Both key words are mixed: a packrat parse stores dozens of automata per
  // offset, and a home that depended only on their sum would pile every key
  // of neighbouring offsets onto the same few probe chains, making a parse
  // quadratic in the input.
  static std::size_t home(std::size_t automaton, std::size_t pos, std::size_t slots) {
    std::uint64_t h = static_cast<std::uint64_t>(automaton) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(pos) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<std::size_t>(h % slots);
  }

 private:
  struct Slot {
    std::size_t automaton;  // kFree when the slot is unused
    std::size_t pos;
    MemoValue value;
  };
  static constexpr std::size_t kFree = SIZE_MAX;

  // Slot of the key or the free slot where it belongs; slot_count() when the
  // probe sequence finds neither.
  static std::size_t probe(const HookVector<Slot> &slots, std::size_t automaton, std::size_t pos);
  void grow();
  std::size_t newest_offsets(std::size_t top, std::size_t room, std::size_t live) const;

  // 2 MiB of slots: beyond it the oldest offsets are dropped, not the table doubled.
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 16;

  HookVector<Slot> slots_;
  // The block that held the slots before the last rehash that kept the
  // table's size, kept for the next one: once the floor moves along a long
  // input (or the table is at its limit) the table is rehashed in place
  // every few thousand insertions, and a fresh block each time, carved out
  // of a heap crowded with small nodes, cost more than the whole match.
  HookVector<Slot> spare_;
  std::size_t used_ = 0;
  std::size_t floor_ = 0;
};

// `parse`, with failed states kept from the given step on (0: from a number of
// steps that depends on the input's size, as `parse` does).
ast *parse_keeping_failures_after(const parser *p, input *in, std::size_t steps);

// States of an automaton known to fail at an offset, keyed by {automaton and
// state in one word, offset}. Whether a state reaches acceptance from an
// offset depends on neither the path that led there nor the call that runs
// the automaton, so a search reaching it again on another path can fail at
// once: an automaton with overlapping alternatives in a loop (a line break
// that is also "any byte") would otherwise try every combination of them
// before failing, twice the work for each line. Keys below the floor are
// dropped as the table grows, like the memo's.
class FailSet {
 public:
  static std::uint64_t where(std::size_t automaton, std::uint32_t state) {
    return static_cast<std::uint64_t>(automaton) << 32 | state;
  }
  bool contains(std::uint64_t where, std::size_t pos) const;
  // Throws std::bad_alloc.
  void insert(std::uint64_t where, std::size_t pos);
  void set_floor(std::size_t floor) { floor_ = floor; }

 private:
  struct Key {
    std::uint64_t where;
    std::size_t pos;  // kFree when the slot is unused
  };
  static constexpr std::size_t kFree = SIZE_MAX;

  static std::size_t slot(const HookVector<Key> &keys, std::uint64_t where, std::size_t pos);
  void grow();

  HookVector<Key> keys_;
  std::size_t used_ = 0;
  std::size_t floor_ = 0;
};

}  // namespace korvo::peg
