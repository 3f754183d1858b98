// The read-only history driver over one stored writer's rows. A late joiner
// of a durable writer is served from the store through it: pages of stored
// samples by sequence number, placeholders for the numbers not stored, and
// the GAP bitmaps over them. Nothing it does changes the store. Each back
// end gives the walk over its rows; the paging and the bitmaps are here.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "data.h"

namespace korvo::persist {

// A back end's walk over one writer's stored rows, ascending by sequence
// number; the driver runs one walk at a time.
class StoredRows {
 public:
  virtual ~StoredRows() = default;
  // Starts a walk over the rows numbered `from`..`to`, at most `limit` of
  // them; `samples` says whether record() will be asked for. False when the
  // walk cannot start (the back end logs why).
  virtual bool start(uint64_t from, uint64_t to, uint32_t limit, bool samples) = 0;
  // The next row's sequence number; false at the end of the walk or when
  // reading failed, which failed() tells apart.
  virtual bool next(uint64_t *seq) = 0;
  virtual bool failed() const = 0;
  // The current row as a record with its payload, key hash and times, or
  // null. The driver fills in the writer and the sequence number.
  virtual Data *record() = 0;
  // Ends the walk.
  virtual void finish() = 0;
};

// What the store holds for the writer: its lowest and highest sequence
// numbers and the number of rows (all 0 when it holds none).
struct StoredBounds {
  uint64_t min = 0;
  uint64_t max = 0;
  uint64_t held = 0;
};

// A driver over `rows`, which it owns from now on (also when it answers
// null). `name` is the driver's name in dumps.
BufferDriver *StoredHistoryDriver_create(StoredRows *rows, const uint8_t prefix[12], uint32_t entity_id,
                                         const char *name, const StoredBounds &bounds);

}  // namespace korvo::persist
