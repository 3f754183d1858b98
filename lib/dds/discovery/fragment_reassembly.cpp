// The one bounded fragment reassembly of the discovery road (see the header).
#include "fragment_reassembly_internal.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "data.h"
#include "discovery_log_internal.h"

// The default member initialisers run first, so partial is null when the assignment swaps it and
// the source is left owning nothing.
FragmentReassembly::Context::Context(Context &&other) noexcept {
  *this = std::move(other);
}

FragmentReassembly::Context &FragmentReassembly::Context::operator=(Context &&other) noexcept {
  // Swapping keeps one owner for each count: a partial held here before goes to the source, whose
  // destructor frees it.
  std::swap(partial, other.partial);
  sequence = other.sequence;
  fragment_size = other.fragment_size;
  sample_size = other.sample_size;
  last_heard = other.last_heard;
  missing = std::move(other.missing);
  missing_count = other.missing_count;
  return *this;
}

FragmentReassembly::Context::~Context() {
  if (partial != nullptr) Data_free(partial);
}

void FragmentReassembly::refuse(Data *fragment, const char *why) {
  // The prefix points into the fragment, so the log line must come before the free.
  const uint8_t *p = fragment->source_prefix;
  DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataReader Illegal %s fragment from " DISCOVERY_PREFIX_FORMAT ": %s", traffic_,
                DISCOVERY_PREFIX_ARGS(p), why);
  Data_free(fragment);
}

size_t FragmentReassembly::size() {
  std::lock_guard lock(mutex_);
  return contexts_.size();
}

uint64_t FragmentReassembly::evicted() {
  std::lock_guard lock(mutex_);
  return evicted_;
}

void FragmentReassembly::make_room(uint64_t bytes) {
  // The limit is a subtraction so that the sum cannot overflow; add has already capped bytes at
  // REASSEMBLY_SAMPLE_MAX. Sixteen samples of 262144 bytes fill the 4194304 exactly, and a
  // seventeenth evicts one.
  while (!contexts_.empty() &&
         (contexts_.size() >= REASSEMBLY_CONTEXTS_MAX || bytes_ > REASSEMBLY_TABLE_BYTES - bytes)) {
    auto oldest = contexts_.begin();
    for (auto it = contexts_.begin(); it != contexts_.end(); ++it)
      if (it->second.last_heard < oldest->second.last_heard) oldest = it;
    // The size is read before the erase, which destroys the context and frees its partial sample.
    bytes_ -= oldest->second.sample_size;
    contexts_.erase(oldest);
    ++evicted_;
  }
}

Data *FragmentReassembly::add(const uint8_t receiver[12], Data *fragment, uint64_t now) {
  const DataSample &s = fragment->sample;
  const uint64_t carried = DataSample_fragment_bytes(s);
  // The fragment count is rounded up in 64 bits: 262144 bytes in fragments of 64 make 4096 and
  // pass, in fragments of 63 they make 4162 and are refused. The division comes last, reached only
  // when carried is not zero.
  if (s.sample_size == 0 || s.sample_size > REASSEMBLY_SAMPLE_MAX || carried == 0 ||
      (uint64_t(s.sample_size) + s.fragment_size - 1) / s.fragment_size > REASSEMBLY_FRAGMENTS_MAX) {
    refuse(fragment, "fragment numbers out of range");
    return nullptr;
  }
  // The memcpy below reads carried bytes from this payload, so a shorter one would be read past
  // its end.
  if (!Data_has_serialized(fragment) || Data_get_serialized_size(fragment) < carried) {
    refuse(fragment, "fragment shorter than announced");
    return nullptr;
  }
  Key key;
  std::memcpy(key.data(), receiver, 12);
  std::memcpy(key.data() + 12, fragment->source_prefix, 12);

  std::lock_guard lock(mutex_);
  // Each removal must take the context's bytes off the total before erasing it. This path does not
  // count as an eviction.
  const auto forget = [this](std::map<Key, Context>::iterator it) {
    bytes_ -= it->second.sample_size;
    return contexts_.erase(it);
  };
  // A clock that stepped back makes nothing stale.
  for (auto it = contexts_.begin(); it != contexts_.end();) {
    // The first comparison keeps the unsigned difference from wrapping. A silence of 999999999 ns
    // is kept, 1000000000 ns is dropped.
    const uint64_t heard = it->second.last_heard;
    it = now > heard && now - heard > REASSEMBLY_STALE_NS ? forget(it) : std::next(it);
  }
  auto it = contexts_.find(key);
  // The offsets and the missing map depend on these three values, so fragments that differ in one
  // cannot share a context. Any other sequence number replaces the sample, a lower one included.
  if (it != contexts_.end() &&
      (it->second.sequence != s.sequence_number || it->second.fragment_size != s.fragment_size ||
       it->second.sample_size != s.sample_size)) {
    forget(it);
    it = contexts_.end();
  }
  if (it == contexts_.end()) {
    make_room(s.sample_size);
    Context context;
    const uint64_t n = (uint64_t(s.sample_size) + s.fragment_size - 1) / s.fragment_size;
    // The clone supplies the sample's other fields, and its payload becomes a buffer for the whole
    // sample. If either step fails, the local context frees the clone and the table has not yet
    // counted it.
    context.partial = Data_clone(fragment);
    if (context.partial == nullptr || Data_alloc_serialized_dirty(context.partial, s.sample_size) == nullptr) {
      DISCOVERY_LOG(GLOG_LEVEL_ERROR, "%s", no_memory_);
      Data_free(fragment);
      return nullptr;
    }
    // With the kind changed and the fragment fields cleared, the result reads as an ordinary whole
    // DATA.
    context.partial->kind = RTPS_KIND_DATA;
    DataSample &p = context.partial->sample;
    p.fragment_starting_num = 0;
    p.fragments_in_submessage = 0;
    p.fragment_size = 0;
    p.sample_size = 0;
    context.sequence = s.sequence_number;
    context.fragment_size = s.fragment_size;
    context.sample_size = s.sample_size;
    context.missing.assign(n, true);
    context.missing_count = n;
    it = contexts_.emplace(key, std::move(context)).first;
    bytes_ += s.sample_size;
  }
  Context &c = it->second;
  // A duplicate fragment also counts as a sign of life and postpones both staleness and eviction.
  c.last_heard = now;
  c.partial->source_timestamp = fragment->source_timestamp;
  c.partial->timestamp = fragment->timestamp;
  auto *target = static_cast<uint8_t *>(Data_get_serialized_data(c.partial));
  const auto *source = static_cast<const uint8_t *>(Data_get_serialized_data(fragment));
  // Fragment numbers start at 1: number 3 with a fragment size of 1000 lands at offset 2000.
  const uint64_t offset = uint64_t(s.fragment_starting_num - 1) * s.fragment_size;
  std::memcpy(target + offset, source, carried);
  for (uint32_t k = 0; k < s.fragments_in_submessage; ++k) {
    const uint64_t index = uint64_t(s.fragment_starting_num) - 1 + k;
    // Only the first arrival of a fragment lowers the count, so a duplicate cannot complete a
    // sample that still has gaps.
    if (c.missing[index]) {
      c.missing[index] = false;
      --c.missing_count;
    }
  }
  // The reference s points into the fragment and must not be used after this.
  Data_free(fragment);
  if (c.missing_count != 0) return nullptr;
  // Taken out of the context before forget, whose erase would otherwise free the sample being
  // returned.
  Data *complete = c.partial;
  c.partial = nullptr;
  forget(it);
  return complete;
}
