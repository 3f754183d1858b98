// Reassembly of fragmented announcements. Every SPDP reader of the process
// shares one table under one mutex: a context per (receiving participant,
// sender), holding the partial sample and the fragments still missing.
//
// Everything here comes from the wire: a fragment is taken only when its
// numbers describe pieces of its own sample (DataSample_fragment_bytes) that
// its payload really carries, the sample is at most SPDP_SAMPLE_MAX bytes,
// and the table holds at most SPDP_REASSEMBLY_CONTEXTS_MAX contexts; a
// context lives until its sample is complete, the same sender starts another
// sample, or it has heard nothing for a second.
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "data.h"
#include "rtps_time.h"
#include "spdp_internal.h"

namespace {

using Key = std::array<uint8_t, 24>;  // receiving participant's prefix, sender's prefix

struct Context {
  Data *partial = nullptr;  // one count; a DATA with a zeroed payload of the sample size
  int64_t sequence = 0;
  uint32_t fragment_size = 0;
  uint32_t sample_size = 0;
  uint64_t last_heard = 0;  // RTPS time of the latest fragment
  std::vector<bool> missing;
  uint64_t missing_count = 0;

  Context() = default;
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  Context(Context &&other) noexcept { *this = std::move(other); }
  Context &operator=(Context &&other) noexcept {
    std::swap(partial, other.partial);
    sequence = other.sequence;
    fragment_size = other.fragment_size;
    sample_size = other.sample_size;
    last_heard = other.last_heard;
    missing = std::move(other.missing);
    missing_count = other.missing_count;
    return *this;
  }
  ~Context() {
    if (partial != nullptr) Data_free(partial);
  }
};

class Reassembly {
 public:
  Data *add(const uint8_t receiver[12], Data *fragment);

 private:
  std::mutex mutex_;
  std::map<Key, Context> contexts_;  // guarded by mutex_
};

Reassembly &reassembly() {
  static Reassembly table;
  return table;
}

void log_refused(const Data *f, const char *why) {
  const uint8_t *p = f->source_prefix;
  DISCOVERY_LOG(GLOG_LEVEL_WARN,
                "DataReader Illegal SPDP fragment from %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x: %s", p[0],
                p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], why);
}

Data *Reassembly::add(const uint8_t receiver[12], Data *fragment) {
  const DataSample &s = fragment->sample;
  const uint64_t carried = DataSample_fragment_bytes(s);
  if (s.sample_size == 0 || s.sample_size > SPDP_SAMPLE_MAX || carried == 0) {
    log_refused(fragment, "fragment numbers out of range");
    Data_free(fragment);
    return nullptr;
  }
  if (!Data_has_serialized(fragment) || Data_get_serialized_size(fragment) < carried) {
    log_refused(fragment, "fragment shorter than announced");
    Data_free(fragment);
    return nullptr;
  }
  Key key;
  std::memcpy(key.data(), receiver, 12);
  std::memcpy(key.data() + 12, fragment->source_prefix, 12);
  const uint64_t now = rtps_time();

  std::lock_guard lock(mutex_);
  std::erase_if(contexts_,
                [now](const auto &entry) { return now - entry.second.last_heard > SPDP_REASSEMBLY_STALE_NS; });
  auto it = contexts_.find(key);
  if (it != contexts_.end() &&
      (it->second.sequence != s.sequence_number || it->second.fragment_size != s.fragment_size ||
       it->second.sample_size != s.sample_size)) {
    contexts_.erase(it);
    it = contexts_.end();
  }
  if (it == contexts_.end()) {
    if (contexts_.size() >= SPDP_REASSEMBLY_CONTEXTS_MAX) {
      log_refused(fragment, "too many samples in reassembly");
      Data_free(fragment);
      return nullptr;
    }
    Context context;
    const uint64_t n = (uint64_t(s.sample_size) + s.fragment_size - 1) / s.fragment_size;
    context.partial = Data_clone(fragment);
    if (context.partial == nullptr || Data_alloc_serialized(context.partial, s.sample_size) == nullptr) {
      DISCOVERY_LOG(GLOG_LEVEL_ERROR, "DataReader Cannot allocate BuiltinParticipantMessage Assembly Data");
      Data_free(fragment);
      return nullptr;
    }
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
  }
  Context &c = it->second;
  c.last_heard = now;
  c.partial->source_timestamp = fragment->source_timestamp;
  c.partial->timestamp = fragment->timestamp;
  auto *target = static_cast<uint8_t *>(Data_get_serialized_data(c.partial));
  const auto *source = static_cast<const uint8_t *>(Data_get_serialized_data(fragment));
  const uint64_t offset = uint64_t(s.fragment_starting_num - 1) * s.fragment_size;
  std::memcpy(target + offset, source, carried);
  for (uint32_t k = 0; k < s.fragments_in_submessage; ++k) {
    const uint64_t index = uint64_t(s.fragment_starting_num) - 1 + k;
    if (c.missing[index]) {
      c.missing[index] = false;
      --c.missing_count;
    }
  }
  Data_free(fragment);
  if (c.missing_count != 0) return nullptr;
  Data *complete = c.partial;
  c.partial = nullptr;
  contexts_.erase(it);
  return complete;
}

}  // namespace

Data *spdp_reassemble(const uint8_t receiver[12], Data *fragment) {
  if (fragment == nullptr) return nullptr;
  if (fragment->kind != RTPS_KIND_DATA_FRAG) return fragment;
  return reassembly().add(receiver, fragment);
}
