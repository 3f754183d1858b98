// Monitoring statistics: the three functions the participant's statistics
// events run on its callback engine. Each writes its samples and queues
// itself again one configured period later.
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <korvodds/arch.h>
#include <korvodds/typesupport.h>

#include "builtin_types.h"
#include "datareader.h"
#include "datawriter.h"
#include "dcps_log.h"
#include "monitor.h"
#include "participant.h"
#include "pthread_guard.h"
#include "rtps_time.h"
#include "topic.h"

namespace {

// Gives a relaxed atomic read of a counter declared as a plain integer, because the threads that
// send and receive may add to it during the read. The const_cast is needed since the callers hold
// const references and the atomic_ref here is over a non-const type. Nothing orders two loads, so
// a packet count and its byte count can come from slightly different moments.
uint64_t load(const uint64_t &counter) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(counter)).load(std::memory_order_relaxed);
}

// Publish a counter pair against its previous value, which it then replaces.
void publish_packets(DDSMonitoring_PacketStatistics *out, MonitorPacketSnapshot *previous, uint64_t count,
                     uint64_t bytes) {
  out->count = count;
  // With a previous count of 100 and a count of 130 the change is 30. For an endpoint seen for the
  // first time the snapshot is all zero, so its first change equals its whole total.
  out->count_change = count - previous->count;
  out->bytes = bytes;
  // Both differences must be taken before the snapshot is replaced below. The snapshot moves on
  // here, ahead of the write of the sample, so a change is relative to the last sample built, not
  // to the last one delivered.
  out->bytes_change = bytes - previous->bytes;
  *previous = {count, bytes};
}

// The row of the running context, or null when statistics do not run.
MonitoringContext *running(dds_DomainParticipant *p) {
  auto *ctx = static_cast<MonitoringContext *>(p->monitor);
  // The pointer alone does not tell whether statistics run: it is set at the beginning of the
  // start and outlives the stop. The flag is read atomically because the stop clears it from
  // another thread. A statistics function that gets null returns without queuing itself, which
  // ends its chain of events.
  if (ctx == nullptr || std::atomic_ref<uint8_t>(ctx->started).load() == 0) return nullptr;
  return ctx;
}

uint64_t period_ns(const dds_Duration_t *period) {
  // Widening before the multiplication keeps the product in 64 bits: 2 s and 500000000 ns give
  // 2500000000, which 32 bits could not hold in general. A negative second count would turn into a
  // huge delay, so the period must be valid before it gets here.
  return uint64_t(period->sec) * 1000000000ull + period->nanosec;
}

// Called as the last step of a run, so the delay counts from the end of the work: runs lie one
// period plus their own duration apart. If queuing fails, these functions make no second attempt,
// and that statistic stays silent after the logged line.
void rearm(dds_DomainParticipant *p, MonitorStatisticsFn fn, const dds_Duration_t *period) {
  if (!monitor_queue_statistics(p, fn, period_ns(period)))
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Cannot queue monitoring statistics");
}

// The entities of a table with a reference each, taken in one walk under the
// table's mutex; the samples are written after it is released.
void collect_writers(dds_DomainParticipant *p, std::vector<dds_DataWriter *> *out) {
  // Clearing keeps the vector's capacity, so later runs seldom allocate. An entity whose reference
  // cannot be taken is already on its way out and is left off the list. The caller owes one
  // release for each pointer collected, whether or not it writes a sample for it.
  out->clear();
  DomainParticipant_each_writer(p, [out](RtpsWriter *w) {
    if (EntityRef_acquire(&w->header.ref) != nullptr) out->push_back(static_cast<dds_DataWriter *>(w));
    return true;
  });
}

void collect_readers(dds_DomainParticipant *p, std::vector<dds_DataReader *> *out) {
  out->clear();
  DomainParticipant_each_reader(p, [out](RtpsReader *r) {
    if (EntityRef_acquire(&r->head.ref) != nullptr) out->push_back(static_cast<dds_DataReader *>(r));
    return true;
  });
}

// Forget the entities the last run did not see (deleted since).
void prune(std::unordered_map<uint32_t, MonitorEndpointSnapshot> *previous, uint64_t round) {
  // In round 7 an entry still marked 6 is dropped. An endpoint is marked only once its sample has
  // been allocated, so a failed allocation also drops its history, and its next sample counts its
  // changes from zero again.
  std::erase_if(*previous, [round](const auto &entry) { return entry.second.round != round; });
}

// Accumulates over the endpoints and engines of one participant. One instance holds what was sent
// and another what was received; the zero initialisers matter because the instances are locals
// that are only ever added to.
struct Sums {
  uint64_t sample_count = 0, sample_bytes = 0;
  uint64_t unicast_count = 0, unicast_bytes = 0;
  uint64_t multicast_count = 0, multicast_bytes = 0;
  uint64_t shmem_count = 0, shmem_bytes = 0;
};

// Microseconds become nanoseconds: 3 s and 250000 us give 3 s and 250000000 ns. A normalised
// timeval has fewer than 1000000 microseconds, so the product stays below 1000000000 and fits the
// 32-bit member.
dds_Duration_t cpu_time(const timeval &t) {
  return {int32_t(t.tv_sec), uint32_t(t.tv_usec) * 1000u};
}

}  // namespace

// Collects the writers with references, turns the counters and statuses of each into a sample,
// writes it through the monitoring writer of its row and then gives the references back. Pruning
// and queuing the next run follow the loop.
void SimpleDataWriterEntityStatistics_publish(void *participant, void *configured) {
  auto *p = static_cast<dds_DomainParticipant *>(participant);
  const auto *period = static_cast<const dds_Duration_t *>(configured);
  MonitoringContext *ctx = running(p);
  if (ctx == nullptr) return;
  // Rows follow the order of the QoS records in the header: three descriptions, then the
  // participant, writer and reader statistics. Index 4 is therefore the writer statistics, and the
  // two other functions use 5 and 3.
  const MonitorRow &row = ctx->rows[4];
  const uint64_t round = ++ctx->writer_round;
  collect_writers(p, &ctx->writers_seen);
  for (dds_DataWriter *w : ctx->writers_seen) {
    // Tested inside the loop, not ahead of it, because the release at the end of the body must run
    // for a writer that gets no sample too. Leaving out the monitoring topics keeps the samples
    // written here from becoming statistics themselves.
    if (row.type_support != nullptr && row.writer != nullptr && !monitor_is_monitoring_topic(w->topic)) {
      auto *s = static_cast<DDSMonitoring_SimpleDataWriterEntityStatistics *>(dds_TypeSupport_alloc(row.type_support));
      if (s != nullptr) {
        // The lookup inserts a zeroed snapshot for a writer not seen before. The reference remains
        // good until the sample is done, as nothing is erased from the map before the prune after
        // the loop.
        MonitorEndpointSnapshot &prev = ctx->writer_previous[w->entity_id];
        prev.round = round;
        monitor_entity_key(&s->entity_key, p->rtps.guid_prefix, w->entity_id);
        s->period = {period->sec, period->nanosec};
        publish_packets(&s->sent_sample, &prev.samples, w->pushed_sample_count.load(std::memory_order_relaxed),
                        w->pushed_sample_bytes.load(std::memory_order_relaxed));
        // Read as they stand: a background thread must not consume the
        // change counts and status flags the application reads.
        {
          // Held only while the four statuses are copied, so that the members of a status belong
          // together. It is released before the sample is written, which keeps this writer's
          // status lock out of the monitoring writer's own work.
          korvo::MutexGuard guard(&w->status_lock);
          s->liveliness_lost_status = {w->liveliness_lost.total_count, w->liveliness_lost.total_count_change};
          s->offered_deadline_missed_status = {w->offered_deadline_missed.total_count,
                                               w->offered_deadline_missed.total_count_change};
          s->offered_incompatible_qos_status = {w->offered_incompatible_qos.total_count,
                                                w->offered_incompatible_qos.total_count_change,
                                                DDS_QosPolicyId_t(w->offered_incompatible_qos.last_policy_id)};
          const dds_PublicationMatchedStatus &m = w->publication_matched;
          s->publication_matched_status = {m.total_count, m.total_count_change, m.current_count,
                                           m.current_count_change};
        }
        const RTPSWriterIO &io = w->io.base;
        publish_packets(&s->sent_unicast_packet, &prev.unicast, load(io.unicast.packets), load(io.unicast.bytes));
        publish_packets(&s->sent_multicast_packet, &prev.multicast, load(io.multicast.packets),
                        load(io.multicast.bytes));
        publish_packets(&s->sent_shmem_packet, &prev.shmem, load(io.shm.packets), load(io.shm.bytes));
        // A failed write is logged and the loop goes on with the next writer. The sample still
        // belongs to this function after the call, so it is freed on success and on failure alike.
        if (dds_DataWriter_write(row.writer, s, 0) != dds_RETCODE_OK)
          DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Failed to write DataWriterEntityStatistics data");
        dds_TypeSupport_free(row.type_support, s);
      }
    }
    // This may be the last reference if the application deleted the writer during the run, so the
    // pointer must not be used after it.
    EntityRef_release(&w->header.ref);
  }
  prune(&ctx->writer_previous, round);
  rearm(p, SimpleDataWriterEntityStatistics_publish, period);
}

void SimpleDataReaderEntityStatistics_publish(void *participant, void *configured) {
  auto *p = static_cast<dds_DomainParticipant *>(participant);
  const auto *period = static_cast<const dds_Duration_t *>(configured);
  MonitoringContext *ctx = running(p);
  if (ctx == nullptr) return;
  const MonitorRow &row = ctx->rows[5];
  // Readers have their own round counter and snapshot map. The writer and reader statistics can
  // thus run at different periods without one run's prune discarding the other's history.
  const uint64_t round = ++ctx->reader_round;
  collect_readers(p, &ctx->readers_seen);
  for (dds_DataReader *r : ctx->readers_seen) {
    if (row.type_support != nullptr && row.writer != nullptr && !monitor_is_monitoring_topic(r->topic)) {
      auto *s = static_cast<DDSMonitoring_SimpleDataReaderEntityStatistics *>(dds_TypeSupport_alloc(row.type_support));
      if (s != nullptr) {
        MonitorEndpointSnapshot &prev = ctx->reader_previous[r->entity_id];
        prev.round = round;
        monitor_entity_key(&s->entity_key, p->rtps.guid_prefix, r->entity_id);
        s->period = {period->sec, period->nanosec};
        publish_packets(&s->recv_sample, &prev.samples, load(r->received_sample_count), load(r->received_sample_bytes));
        {
          korvo::MutexGuard guard(&r->status_mutex);
          const DataReaderStatuses &st = r->statuses;
          s->sample_rejected_status = {st.sample_rejected.total_count, st.sample_rejected.total_count_change,
                                       st.sample_rejected.last_reason};
          s->liveliness_changed_status = {st.liveliness_changed.alive_count, st.liveliness_changed.alive_count_change,
                                          st.liveliness_changed.not_alive_count,
                                          st.liveliness_changed.not_alive_count_change};
          s->requested_deadline_missed_status = {st.requested_deadline_missed.total_count,
                                                 st.requested_deadline_missed.total_count_change};
          const dds_RequestedIncompatibleQosStatus &iq = st.requested_incompatible_qos.status;
          s->requested_incompatible_qos_status = {iq.total_count, iq.total_count_change,
                                                  DDS_QosPolicyId_t(iq.last_policy_id)};
          s->sample_lost_status = {st.sample_lost.total_count, st.sample_lost.total_count_change, 0};
          const dds_SubscriptionMatchedStatus &m = st.subscription_matched;
          s->subscription_matched_status = {m.total_count, m.total_count_change, m.current_count,
                                            m.current_count_change};
        }
        // What the reader's own channels count goes to the sent members, UDP as unicast. No
        // multicast pair is filled for a reader, which is why its snapshot leaves that member
        // unused.
        publish_packets(&s->sent_unicast_packet, &prev.unicast, load(r->io.udp.packets), load(r->io.udp.bytes));
        publish_packets(&s->sent_shmem_packet, &prev.shmem, load(r->io.shm.packets), load(r->io.shm.bytes));
        if (dds_DataWriter_write(row.writer, s, 0) != dds_RETCODE_OK)
          DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Failed to write DataReaderEntityStatistics data");
        dds_TypeSupport_free(row.type_support, s);
      }
    }
    EntityRef_release(&r->head.ref);
  }
  prune(&ctx->reader_previous, round);
  rearm(p, SimpleDataReaderEntityStatistics_publish, period);
}

void SimpleDomainParticipantEntityStatistics_publish(void *participant, void *configured) {
  auto *p = static_cast<dds_DomainParticipant *>(participant);
  const auto *period = static_cast<const dds_Duration_t *>(configured);
  MonitoringContext *ctx = running(p);
  if (ctx == nullptr) return;
  const MonitorRow &row = ctx->rows[3];
  Sums sent;
  Sums recv;
  collect_writers(p, &ctx->writers_seen);
  for (dds_DataWriter *w : ctx->writers_seen) {
    // The exclusion covers the sample sums only. The packet and byte counters below are added for
    // the monitoring writers too, so the traffic of monitoring does show up in the participant's
    // packet totals.
    if (!monitor_is_monitoring_topic(w->topic)) {
      sent.sample_count += w->pushed_sample_count.load(std::memory_order_relaxed);
      sent.sample_bytes += w->pushed_sample_bytes.load(std::memory_order_relaxed);
    }
    const RTPSWriterIO &io = w->io.base;
    sent.unicast_count += load(io.unicast.packets);
    sent.unicast_bytes += load(io.unicast.bytes);
    sent.multicast_count += load(io.multicast.packets);
    sent.multicast_bytes += load(io.multicast.bytes);
    sent.shmem_count += load(io.shm.packets);
    sent.shmem_bytes += load(io.shm.bytes);
    EntityRef_release(&w->header.ref);
  }
  collect_readers(p, &ctx->readers_seen);
  for (dds_DataReader *r : ctx->readers_seen) {
    if (!monitor_is_monitoring_topic(r->topic)) {
      recv.sample_count += load(r->received_sample_count);
      recv.sample_bytes += load(r->received_sample_bytes);
    }
    // Reader channels add to the sent side, matching how the reader statistics publish them: 10
    // unicast packets of a writer and 4 of a reader make 14 sent.
    sent.unicast_count += load(r->io.udp.packets);
    sent.unicast_bytes += load(r->io.udp.bytes);
    sent.shmem_count += load(r->io.shm.packets);
    sent.shmem_bytes += load(r->io.shm.bytes);
    EntityRef_release(&r->head.ref);
  }
  const RTPSIO &io = p->rtps.io;
  // Received packets are counted by the participant's engines, not by its readers, so they are
  // summed apart from the loops above. The loopback engines count as unicast.
  auto received = [](const RTPSEngine &e, uint64_t *count, uint64_t *bytes) {
    *count += load(e.recv_packets);
    *bytes += load(e.recv_bytes);
  };
  received(io.loopback_meta, &recv.unicast_count, &recv.unicast_bytes);
  received(io.loopback_user, &recv.unicast_count, &recv.unicast_bytes);
  received(io.meta_unicast, &recv.unicast_count, &recv.unicast_bytes);
  received(io.user_unicast, &recv.unicast_count, &recv.unicast_bytes);
  received(io.meta_multicast, &recv.multicast_count, &recv.multicast_bytes);
  received(io.user_multicast, &recv.multicast_count, &recv.multicast_bytes);
  received(io.shm, &recv.shmem_count, &recv.shmem_bytes);

  MonitorParticipantSnapshot &prev = ctx->participant_previous;
  // Null when the row has no type support or writer, or when the allocation fails. The previous
  // values then stay as they are, so the changes in the next sample span the longer interval, and
  // the next run is still queued below.
  auto *s = row.type_support != nullptr && row.writer != nullptr
                ? static_cast<DDSMonitoring_SimpleDomainParticipantEntityStatistics *>(
                      dds_TypeSupport_alloc(row.type_support))
                : nullptr;
  if (s != nullptr) {
    monitor_entity_key(&s->entity_key, p->rtps.guid_prefix, 0);
    s->period = {period->sec, period->nanosec};
    // Zeroed first because the result of the call is ignored: if it fails without filling the
    // record, the sample reports zero CPU times, not stray stack contents.
    rusage usage{};
    (void)arch_getrusage(0, &usage);
    const dds_Duration_t user = cpu_time(usage.ru_utime);
    const dds_Duration_t kernel = cpu_time(usage.ru_stime);
    // Both changes are worked out before the previous times are overwritten further down; swapping
    // the steps would publish zero changes.
    const dds_Duration_t user_change = monitor_duration_change(user, prev.user_cpu);
    const dds_Duration_t kernel_change = monitor_duration_change(kernel, prev.kernel_cpu);
    s->process.user_cpu_time = {user.sec, user.nanosec};
    s->process.user_cpu_time_change = {user_change.sec, user_change.nanosec};
    s->process.kernel_cpu_time = {kernel.sec, kernel.nanosec};
    s->process.kernel_cpu_time_change = {kernel_change.sec, kernel_change.nanosec};
    prev.user_cpu = user;
    prev.kernel_cpu = kernel;
    s->process.physical_memory_bytes = 0;
    s->process.total_memory_bytes = uint64_t(usage.ru_maxrss) * 1000u;
    publish_packets(&s->sent_sample, &prev.sent_sample, sent.sample_count, sent.sample_bytes);
    publish_packets(&s->recv_sample, &prev.recv_sample, recv.sample_count, recv.sample_bytes);
    publish_packets(&s->sent_unicast_packet, &prev.sent_unicast, sent.unicast_count, sent.unicast_bytes);
    publish_packets(&s->sent_multicast_packet, &prev.sent_multicast, sent.multicast_count, sent.multicast_bytes);
    publish_packets(&s->sent_shmem_packet, &prev.sent_shmem, sent.shmem_count, sent.shmem_bytes);
    publish_packets(&s->recv_unicast_packet, &prev.recv_unicast, recv.unicast_count, recv.unicast_bytes);
    publish_packets(&s->recv_multicast_packet, &prev.recv_multicast, recv.multicast_count, recv.multicast_bytes);
    publish_packets(&s->recv_shmem_packet, &prev.recv_shmem, recv.shmem_count, recv.shmem_bytes);
    if (dds_DataWriter_write(row.writer, s, 0) != dds_RETCODE_OK)
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "MonitorTypes Failed to write DomainParticipantEntityStatistics data");
    dds_TypeSupport_free(row.type_support, s);
  }
  rearm(p, SimpleDomainParticipantEntityStatistics_publish, period);
}
