// Node layout of the skip list, shared by its implementation and the tests that
// check its width bookkeeping.
#pragma once

#include <korvodds/collections.h>

#include <cstdint>

// A node is this header followed by level + 1 links (level 0 first), allocated
// in one zeroed block: 2 + 3 * (level + 1) words.
struct pn_skiplist_node {
  void *element;
  uint64_t level;  // top level of the node, 0 to PN_SKIPLIST_LEVELS - 1
};

namespace korvo::pn {

// Link of a node at one level: neighbours at that level (null at the ends) and the
// number of positions to `next` (to position size + 1 for the level's last node).
struct SkipLink {
  pn_skiplist_node *prev;
  pn_skiplist_node *next;
  uint64_t width;
};

inline SkipLink &skip_link(pn_skiplist_node *n, uint64_t level) {
  return reinterpret_cast<SkipLink *>(n + 1)[level];
}

}  // namespace korvo::pn
