// Helpers of the reader history cache tests: reader QoS records, writers
// with GUID and strength, DATA records with key and status info, and a
// harness that plays the reader: it records what the hooks report and keeps
// the armed timers on a clock that the test moves explicitly.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "data.h"
#include "rhc.h"

namespace korvo::test {

inline constexpr rtps_EntityId kKeyedReader = 0x00000107;
inline constexpr rtps_EntityId kKeylessReader = 0x00000104;
inline constexpr rtps_Time kSecond = 1000000000ULL;
inline constexpr rtps_Time kMillisecond = 1000000ULL;

inline dds_Duration_t duration_ns(rtps_Time ns) {
  if (ns == RTPS_TIME_INFINITE) return dds_Duration_t{0x7fffffff, 0xffffffffu};
  return dds_Duration_t{int32_t(ns / kSecond), uint32_t(ns % kSecond)};
}

// A reader QoS with unlimited resources, KEEP_LAST 1, shared ownership, no
// deadline, no time-based filter and purge delays that never expire.
inline dds_DataReaderQos reader_qos() {
  dds_DataReaderQos q{};
  q.history = {dds_KEEP_LAST_HISTORY_QOS, 1};
  q.resource_limits = {-1, -1, -1};
  q.ownership.kind = dds_SHARED_OWNERSHIP_QOS;
  q.deadline.period = duration_ns(RTPS_TIME_INFINITE);
  q.time_based_filter.minimum_separation = duration_ns(0);
  q.reader_data_lifecycle.autopurge_nowriter_samples_delay = duration_ns(RTPS_TIME_INFINITE);
  q.reader_data_lifecycle.autopurge_disposed_samples_delay = duration_ns(RTPS_TIME_INFINITE);
  return q;
}

// A remote writer as the cache sees it: its proxy's count, GUID and strength.
struct TestWriter {
  EntityRef ref{};
  rtps_GuidPrefix prefix{};
  rtps_EntityId entity_id = 0x00000102;
  int32_t strength = 0;

  explicit TestWriter(uint8_t tag, int32_t strength_ = 0) : strength(strength_) {
    EntityRef_init(&ref, this, [](void *) {});
    prefix[0] = 0x01;
    prefix[11] = tag;
  }
  ~TestWriter() { EntityRef_release(&ref); }
  TestWriter(const TestWriter &) = delete;
  TestWriter &operator=(const TestWriter &) = delete;

  rhc_writer identity() const {
    rhc_writer w{};
    w.id = &ref;
    std::memcpy(w.guid, prefix, 12);
    w.guid[12] = uint8_t(entity_id >> 24);
    w.guid[13] = uint8_t(entity_id >> 16);
    w.guid[14] = uint8_t(entity_id >> 8);
    w.guid[15] = uint8_t(entity_id);
    w.strength = strength;
    return w;
  }
};

// Status info bits.
inline constexpr uint32_t kDispose = 0x1;
inline constexpr uint32_t kUnregister = 0x2;

inline void key_of(int key, rtps_KeyHash out) {
  std::memset(out, 0, sizeof(rtps_KeyHash));
  out[0] = uint8_t(key >> 24);
  out[1] = uint8_t(key >> 16);
  out[2] = uint8_t(key >> 8);
  out[3] = uint8_t(key);
}

// A DATA record of `writer` for `key`, numbered `sn`. With status bits it
// carries a little-endian inline QoS list with STATUS_INFO and no payload;
// without them a 4-byte payload.
inline Data *make_sample(TestWriter &writer, int key, int64_t sn, uint32_t status = 0) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  d->flags = 0x01;  // little-endian submessage
  std::memcpy(d->source_prefix, writer.prefix, sizeof(rtps_GuidPrefix));
  d->writer_id = writer.entity_id;
  d->reader_id = kKeyedReader;
  d->source_timestamp = rtps_Time(sn) * kMillisecond;
  d->sample.sequence_number = sn;
  key_of(key, d->sample.key_hash);
  Data_set_writer_proxy(d, &writer.ref);
  if (status != 0) {
    // PID_STATUS_INFO (71 00), length 4, the flags big-endian; PID_SENTINEL.
    const uint8_t list[] = {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, uint8_t(status), 0x01, 0x00, 0x00, 0x00};
    auto *bytes = static_cast<uint8_t *>(std::malloc(sizeof list));
    std::memcpy(bytes, list, sizeof list);
    d->sample.inline_qos = DataRef_create(bytes);
    d->sample.inline_qos_length = sizeof list;
  } else {
    std::memset(Data_alloc_serialized(d, 4), 0, 4);
  }
  return d;
}

// What one pulled item said, the record already released.
struct Pulled {
  int64_t sn;
  rhc_handle instance;
  uint32_t sample_state;
  uint32_t view_state;
  uint32_t instance_state;
  bool has_data;
};

struct Rejection {
  rhc_rejected_reason reason;
  rhc_handle instance;
};

// Plays the reader around one cache.
class Harness {
 public:
  explicit Harness(const dds_DataReaderQos &qos, rtps_EntityId reader_id = kKeyedReader,
                   rhc_storage *storage = nullptr) {
    rhc_hooks hooks{};
    hooks.context = this;
    hooks.on_sample_rejected = [](void *c, rhc_rejected_reason r, rhc_handle h) {
      static_cast<Harness *>(c)->rejected.push_back({r, h});
    };
    hooks.on_deadline_missed = [](void *c, rhc_handle h) { static_cast<Harness *>(c)->missed.push_back(h); };
    hooks.writer_strength = [](void *, const EntityRef *w) {
      return w != nullptr ? static_cast<const TestWriter *>(w->object)->strength : 0;
    };
    hooks.timer_post = [](void *c, rhc_timer_kind kind, rhc_handle h, uint64_t delay) {
      auto *self = static_cast<Harness *>(c);
      self->timers[{kind, h}] = self->now + delay;
    };
    hooks.timer_cancel = [](void *c, rhc_timer_kind kind, rhc_handle h) {
      static_cast<Harness *>(c)->timers.erase({kind, h});
    };
    hooks.on_room = [](void *c) { ++static_cast<Harness *>(c)->rooms; };
    initialised = rhc_init(&cache, this, reader_id, &qos, storage, &hooks, now);
  }
  ~Harness() { rhc_fini(&cache); }
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  // Push at the harness's time; a refused record is released here.
  bool push(Data *record) {
    const bool kept = rhc_push(&cache, record, now);
    if (!kept) Data_free(record);
    return kept;
  }
  bool write(TestWriter &w, int key, int64_t sn, uint32_t status = 0) { return push(make_sample(w, key, sn, status)); }
  // rhc_offer at the harness's time; a record not kept is released here.
  rhc_offer_result offer(TestWriter &w, int key, int64_t sn, uint32_t status = 0) {
    Data *record = make_sample(w, key, sn, status);
    const rhc_offer_result result = rhc_offer(&cache, record, now);
    if (result != RHC_OFFER_KEPT) Data_free(record);
    return result;
  }

  std::vector<Pulled> pull(uint32_t n, rhc_handle instance, uint32_t s, uint32_t v, uint32_t i, bool take,
                           int32_t *result = nullptr) {
    std::vector<rhc_item> items(n);
    const int32_t k = rhc_pull(&cache, items.data(), n, instance, s, v, i, take);
    if (result != nullptr) *result = k;
    std::vector<Pulled> out;
    for (int32_t j = 0; j < k; ++j) {
      const rhc_item &it = items[size_t(j)];
      out.push_back({it.record->sample.sequence_number, it.instance, it.sample_state, it.view_state, it.instance_state,
                     Data_has_data(it.record)});
      Data_free(it.record);
    }
    return out;
  }
  std::vector<Pulled> read_all(uint32_t s = RHC_ANY_STATE, uint32_t v = RHC_ANY_STATE, uint32_t i = RHC_ANY_STATE) {
    return pull(64, RHC_HANDLE_NIL, s, v, i, false);
  }
  std::vector<Pulled> take_all() { return pull(64, RHC_HANDLE_NIL, RHC_ANY_STATE, RHC_ANY_STATE, RHC_ANY_STATE, true); }

  rhc_handle handle(int key) {
    rtps_KeyHash k;
    key_of(key, k);
    return rhc_get_inst(&cache, k);
  }

  // Move the clock to `t`, firing the armed timers that fall due on the way,
  // each at its own due time.
  void advance_to(rtps_Time t) {
    for (;;) {
      auto next = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->second <= t && (next == timers.end() || it->second < next->second)) next = it;
      if (next == timers.end()) break;
      const auto [kind, h] = next->first;
      now = next->second;
      timers.erase(next);
      if (kind == RHC_TIMER_DEADLINE)
        rhc_on_deadline(&cache, now);
      else
        rhc_on_autopurge(&cache, h, now);
    }
    now = t;
  }
  void advance(rtps_Time by) { advance_to(now + by); }

  rtps_Time now = 1000 * kSecond;
  rhc cache;
  bool initialised = false;
  std::vector<Rejection> rejected;
  std::vector<rhc_handle> missed;
  int rooms = 0;  // on_room calls
  std::map<std::pair<rhc_timer_kind, rhc_handle>, rtps_Time> timers;
};

inline std::vector<int64_t> sns(const std::vector<Pulled> &pulled) {
  std::vector<int64_t> out;
  for (const Pulled &p : pulled) out.push_back(p.sn);
  return out;
}

}  // namespace korvo::test
