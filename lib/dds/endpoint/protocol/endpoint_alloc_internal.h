// Memory of the remote endpoints' discovery records and proxies. It comes
// from the containers' system allocator row, so that a program replacing the
// row (a test failing each allocation of a creation in turn) reaches these
// allocations too, the same as the tables that hold them.
#pragma once

#include <cstddef>

#include <korvodds/collections.h>

namespace korvo::domain {

inline void *endpoint_calloc(size_t size) {
  return pn_pool_ops(PN_POOL_SYSTEM)->calloc(1, size);
}

inline void endpoint_free(void *memory) {
  pn_pool_ops(PN_POOL_SYSTEM)->free(memory);
}

}  // namespace korvo::domain
