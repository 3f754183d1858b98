// The shared-memory engine (the participant's inbox and its "shm" thread) and
// the two sending operations that fill slots of a remote participant's inbox.
// See rtps_shm.h for the slot format and who runs what.
#include "rtps_shm.h"

#include <cstdio>
#include <cstring>

#include "ref_core.h"
#include "rtps_udp.h"

namespace {

using korvo::rt::runtime_log;

constexpr size_t kSlotsPerPass = 64;
constexpr uint64_t kPollTimeout = 100'000'000;  // ns; the pool caps a wait at 15 ms
// Room kept free after the records written so far before one more is tried.
constexpr uint64_t kRecordReserve = 256;

void hand_over(pktpool *pool, pktpool_slot *slot, uint32_t size, RTPSSendCounters *counters) {
  pktpool_slot_set_size(slot, size);
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_VERBOSE, "Send to SHM[%s] (%u bytes)", pool->shm.name, size);
  pktpool_tx_return_loan(pool, slot);
  rtps_count_sent(counters, size);
}

void *thread_run(void *argument) {
  auto *arg = static_cast<RTPSEngineThreadArg *>(argument);
  arch_thread_set_name("shm");
  if (!RTPSEngine_wait_enabled(arg)) return nullptr;
  while (arch_thread_is_running(arg->thread)) shm_poll(arg->engine);
  return nullptr;
}

}  // namespace

bool RTPSEngine_SHM_open(RTPSEngine *engine, const char *name, uint64_t size, RTPSEngineCallback callback,
                         void *participant) {
  if (engine == nullptr || name == nullptr) return false;
  engine->participant = participant;
  engine->callback = callback;
  engine->message_filter = nullptr;
  engine->stop = RTPSEngine_SHM_stop;
  engine->close = RTPSEngine_SHM_close;
  engine->is_running = RTPSEngine_SHM_is_running;
  std::memset(&engine->pool, 0, sizeof engine->pool);
  std::snprintf(engine->pool.shm.name, sizeof engine->pool.shm.name, "%s", name);
  engine->pool.shm.size = size;
  if (!pktpool_open(&engine->pool)) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Cannot create shared memory pool: memory open failed");
    return false;
  }
  const char *failure = "";
  if (!RTPSEngine_start_thread(engine, thread_run, &failure)) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Failed to create shm thread: %s", failure);
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Cannot create shared memory polling thread");
    pktpool_close(&engine->pool);
    return false;
  }
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_INFO,
             "Shared memory pool created for uri[%s] with size[%lu] hugepage_backend[%d]", engine->pool.shm.name,
             static_cast<unsigned long>(engine->pool.shm.size), engine->pool.shm.huge_page ? 1 : 0);
  return true;
}

void RTPSEngine_SHM_stop(RTPSEngine *engine, bool join) {
  // The pool's wait ends within its own cap; there is no socket to wake.
  RTPSEngine_stop_thread(engine, join);
}

void RTPSEngine_SHM_close(RTPSEngine *engine) {
  if (engine == nullptr) return;
  RTPSEngine_SHM_stop(engine, true);
  pktpool_close(&engine->pool);
}

bool RTPSEngine_SHM_is_running(RTPSEngine *engine) {
  return engine != nullptr && engine->pool.base != nullptr;
}

void shm_poll(RTPSEngine *engine) {
  pktpool *pool = &engine->pool;
  pktpool_slot *slots[kSlotsPerPass];
  const size_t taken = pktpool_rx_loan(pool, slots, kSlotsPerPass, kPollTimeout);
  Data *records[RTPS_ENGINE_MAX_RECORDS];
  for (size_t i = 0; i < taken; ++i) {
    // The header is peer-writable: read the size once and bound it by the
    // slot's real capacity.
    const uint32_t size = pktpool_slot_get_size(slots[i]);
    if (size > pktpool_slot_capacity(pool, slots[i])) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Recv from SHM(%s): slot size %u exceeds the slot, dropped",
                 pool->shm.name, size);
      continue;
    }
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_VERBOSE, "Recv from SHM(%s) (%u bytes)", pool->shm.name, size);
    RTPSEngine_count_received(engine, size);
    const size_t count = rtps_shm_read_slot(pktpool_slot_data(slots[i]), size, records, RTPS_ENGINE_MAX_RECORDS);
    if (engine->callback != nullptr)
      engine->callback(records, count, engine->participant);
    else
      for (size_t r = 0; r < count; ++r) Data_free(records[r]);
  }
  pktpool_rx_return_loan(pool, slots, taken);
}

size_t rtps_deliver_from_writer_shm(RTPSSendCounters *writer_counters, DomainParticipantProxy *remote,
                                    const RTPSDeliveryItem *items, size_t count) {
  if (!DomainParticipantProxy_has_shm(remote) || items == nullptr) return 0;
  pktpool *pool = &remote->pool;
  size_t done = 0;
  while (done < count && items[done].remote == remote) {
    pktpool_slot *slot = pktpool_tx_loan(pool, false, 0);
    if (slot == nullptr) return done;
    const uint64_t capacity = pktpool_slot_capacity(pool, slot);
    uint8_t *out = pktpool_slot_data(slot);
    uint64_t written = 0;
    size_t records = 0;
    while (done < count && items[done].remote == remote && records < RTPS_ENGINE_MAX_RECORDS) {
      Data *data = items[done].data;
      // A DATA holding only its sample travels serialized, as on the wire;
      // afterwards its payload fields stay put while the image is copied.
      if (data->kind == RTPS_KIND_DATA) Data_get_serialized_size(data);
      const uint64_t length = rtps_shm_record_length(data);
      if (capacity < written + kRecordReserve || capacity - written < length) {
        if (written != 0) break;
        // Not even an empty slot holds it: retrying would loop for ever.
        GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Send to SHM[%s]: record of %lu bytes exceeds a slot, dropped",
                   pool->shm.name, static_cast<unsigned long>(length));
        ++done;
        continue;
      }
      written += rtps_shm_write_record(out + written, data, &remote->guid_prefix);
      ++records;
      ++done;
    }
    hand_over(pool, slot, static_cast<uint32_t>(written), writer_counters);
  }
  return done;
}

bool rtps_deliver_from_reader_shm(RTPSSendCounters *reader_counters, pktpool *pool, Data *const *records,
                                  size_t count) {
  if (pool == nullptr || pool->base == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    const Data *data = records[i];
    pktpool_slot *slot = pktpool_tx_loan(pool, true, 0);
    if (slot == nullptr) return false;
    const bool bitmap = data->kind == RTPS_KIND_ACKNACK || data->kind == RTPS_KIND_NACK_FRAG;
    const uint32_t size = DATA_HEAD_SIZE + (bitmap ? DATA_BITMAP_TAIL : 0);
    std::memcpy(pktpool_slot_data(slot), data, size);
    hand_over(pool, slot, size, reader_counters);
  }
  return true;
}
