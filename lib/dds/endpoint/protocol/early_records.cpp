// Samples that arrive ahead of their writer's announcement.
//
// A remote writer matches a reader of this participant when the reader's
// announcement reaches it; this participant matches the writer when the
// writer's announcement arrives here. The two cross independently, and a
// writer may well write before its own announcement got through (a lost
// announcement waits for a repair round). A best-effort reader would never
// see such a sample again, and a program that writes once right after its
// match would lose its only sample. So a plain sample that a writer sent to
// this participant by name (it matched a reader here) is kept for a short
// while, and routed as if it had just arrived once the writer's
// announcement has been matched.
//
// Only a few records, each small and for a short time: a peer cannot make
// this hold much, and a writer never announced costs nothing after the hold
// time. A sample sent to everyone proves no match, and a secured
// participant keeps nothing: its records are checked on their own terms.
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "data.h"
#include "dcps_log.h"
#include "dispatch_internal.h"
#include "rtps_participant.h"
#include "rtps_time.h"

namespace {

// Records kept per participant, the longest payload kept, and how long.
constexpr size_t kHeldRecords = 32;
constexpr uint64_t kHeldPayload = 64 * 1024;
constexpr rtps_Time kHoldTime = 2000000000;

bool is_user_writer(uint32_t entity_id) {
  // Built-in (0xC_) and vendor-specific (0x4_) endpoints are announced
  // otherwise, or not at all.
  return (entity_id & 0xC0u) == 0;
}

}  // namespace

struct EarlyRecords {
  struct Held {
    Data *record;
    rtps_Time since;
  };
  std::mutex mutex;
  std::array<Held, kHeldRecords> held{};
  size_t count = 0;  // held[0..count) in arrival order

  // Under mutex: release what waited past the hold time.
  void expire(rtps_Time now, std::vector<Data *> *released) {
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      if (now - held[i].since > kHoldTime)
        released->push_back(held[i].record);
      else
        held[kept++] = held[i];
    }
    count = kept;
  }
};

namespace {

EarlyRecords *records_of(RtpsParticipant *p, bool make) {
  EarlyRecords *records = p->early_records.load(std::memory_order_acquire);
  if (records != nullptr || !make) return records;
  auto *made = new (std::nothrow) EarlyRecords();
  if (made == nullptr) return nullptr;
  if (!p->early_records.compare_exchange_strong(records, made, std::memory_order_acq_rel)) {
    delete made;
    return records;
  }
  return made;
}

void free_all(const std::vector<Data *> &records) {
  for (Data *r : records) Data_free(r);
}

}  // namespace

bool DomainParticipant_hold_early_record(RtpsParticipant *p, Data *r) {
  if (r->kind != RTPS_KIND_DATA || !is_user_writer(r->writer_id) || p->rtps.security_handle != nullptr) return false;
  if (std::memcmp(r->destination_prefix, p->rtps.guid_prefix, sizeof(rtps_GuidPrefix)) != 0) return false;
  if (Data_get_serialized_size(r) > kHeldPayload) return false;
  EarlyRecords *records = records_of(p, true);
  if (records == nullptr) return false;
  std::vector<Data *> released;
  {
    std::lock_guard<std::mutex> guard(records->mutex);
    const rtps_Time now = rtps_time();
    records->expire(now, &released);
    if (records->count == kHeldRecords) {
      // Full: the oldest gives way.
      released.push_back(records->held[0].record);
      std::memmove(&records->held[0], &records->held[1], (kHeldRecords - 1) * sizeof records->held[0]);
      --records->count;
    }
    records->held[records->count++] = {r, now};
  }
  const uint8_t *s = r->source_prefix;
  DOMAIN_LOG(GLOG_LEVEL_DEBUG,
             "Participant Keep DATA of unannounced writer %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %08x",
             s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], r->writer_id);
  free_all(released);
  return true;
}

void DomainParticipant_route_early_records(RtpsParticipant *p, const uint8_t prefix[12], uint32_t writer_id) {
  EarlyRecords *records = records_of(p, false);
  if (records == nullptr) return;
  std::vector<Data *> released;
  std::vector<Data *> routed;
  {
    std::lock_guard<std::mutex> guard(records->mutex);
    records->expire(rtps_time(), &released);
    size_t kept = 0;
    for (size_t i = 0; i < records->count; ++i) {
      Data *r = records->held[i].record;
      if (r->writer_id == writer_id && std::memcmp(r->source_prefix, prefix, sizeof(rtps_GuidPrefix)) == 0)
        routed.push_back(r);
      else
        records->held[kept++] = records->held[i];
    }
    records->count = kept;
  }
  free_all(released);
  for (Data *r : routed) DomainParticipant_route_record(p, r);
}

void DomainParticipant_drop_early_records(RtpsParticipant *p) {
  EarlyRecords *records = p->early_records.exchange(nullptr, std::memory_order_acq_rel);
  if (records == nullptr) return;
  for (size_t i = 0; i < records->count; ++i) Data_free(records->held[i].record);
  delete records;
}
