// The writer's matched-reader set as the senders see it: an iterator over
// the set filtered by participant and reader, and the callbacks that create
// a proxy when matching finds a reader for a new writer.
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "rtps_writer.h"
#include "rtps_writer_internal.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "match.h"
#include "topic_description.h"

namespace {

// Walks a writer's matched reader proxies under a shared lock and handles the outcome of matching
// a reader. DataWriter_get_datareader_proxies picks a has_next function for the filters given and
// takes the lock. The caller then alternates has_next, which finds an admitted proxy, and next,
// which hands it out. The has_next call that returns false releases the lock and deletes the
// iterator, so a loop must run to its end and not touch the iterator afterwards. The two match
// callbacks stand apart from the walk: one creates a proxy, the other logs and counts why none was
// made.
struct ProxiesIterator {
  // Must stay the first member: callers hold a pointer to it, and the functions cast that pointer
  // back to the whole iterator.
  DataReaderProxiesIterator head;
  RtpsWriter *writer;
  uint8_t prefix[12];
  uint32_t entity_id;
  size_t position;
  bool locked;
};

// A proxy without a participant proxy fails a prefix filter but still passes a walk that filters
// by entity alone.
bool prefix_is(const DataReaderProxy *proxy, const uint8_t *prefix) {
  return proxy->participant_proxy != nullptr && std::memcmp(proxy->participant_proxy->guid_prefix, prefix, 12) == 0;
}

// Step to the next proxy the filter admits; at the end unlock and free.
template <bool ByEntity, bool ByPrefix>
bool has_next(DataReaderProxiesIterator *self) {
  auto *it = reinterpret_cast<ProxiesIterator *>(self);
  const std::vector<DataReaderProxy *> &set = it->writer->proxies;
  while (it->position < set.size()) {
    const DataReaderProxy *proxy = set[it->position];
    // A match leaves position where it is, so asking again before next gives the same proxy. With
    // entity ids 5, 7, 5 and a filter of 5, position stops at 0, then at 2, and the walk ends at
    // 3.
    if ((!ByEntity || proxy->entity_id == it->entity_id) && (!ByPrefix || prefix_is(proxy, it->prefix))) return true;
    ++it->position;
  }
  if (it->locked) it->writer->proxies_lock.unlock_shared();
  delete it;
  return false;
}

bool empty_has_next(DataReaderProxiesIterator *) {
  return false;
}
DataReaderProxy *empty_next(DataReaderProxiesIterator *) {
  return nullptr;
}
// Shared and stateless: it answers false at once, with no lock to release and nothing to delete,
// so callers can loop over it as usual.
DataReaderProxiesIterator EMPTY_ITERATOR = {empty_has_next, empty_next};

const char *topic_name(RtpsWriter *writer) {
  return writer->topic != nullptr ? writer->topic->name(writer->topic) : "";
}

}  // namespace

DataReaderProxy *datareader_proxies_iterator_next(DataReaderProxiesIterator *self) {
  auto *it = reinterpret_cast<ProxiesIterator *>(self);
  // Checks neither the bound nor the filter: valid only straight after has_next returned true.
  return it->writer->proxies[it->position++];
}
bool datareader_proxies_iterator_has_next_case1(DataReaderProxiesIterator *self) {
  return has_next<false, false>(self);
}
bool datareader_proxies_iterator_has_next_case2(DataReaderProxiesIterator *self) {
  return has_next<true, false>(self);
}
bool datareader_proxies_iterator_has_next_case3(DataReaderProxiesIterator *self) {
  return has_next<false, true>(self);
}
bool datareader_proxies_iterator_has_next_case4(DataReaderProxiesIterator *self) {
  return has_next<true, true>(self);
}

DataReaderProxiesIterator *DataWriter_get_datareader_proxies(RtpsWriter *writer, const uint8_t *prefix,
                                                             uint32_t entity_id) {
  static const uint8_t NIL[12] = {};
  auto *it = new (std::nothrow) ProxiesIterator{};
  if (it == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: Cannot create datawriter iterator");
    return &EMPTY_ITERATOR;
  }
  // A null or all-zero prefix means any participant, as entity id 0 below means any reader.
  const bool by_prefix = prefix != nullptr && std::memcmp(prefix, NIL, 12) != 0;
  const bool by_entity = entity_id != 0;
  it->head.next = datareader_proxies_iterator_next;
  it->head.has_next =
      by_entity ? (by_prefix ? datareader_proxies_iterator_has_next_case4 : datareader_proxies_iterator_has_next_case2)
                : (by_prefix ? datareader_proxies_iterator_has_next_case3 : datareader_proxies_iterator_has_next_case1);
  it->writer = writer;
  if (by_prefix) std::memcpy(it->prefix, prefix, 12);
  it->entity_id = entity_id;
  // Held across the caller's whole loop, which keeps the indexes valid. The loop body must not
  // take this lock exclusively, and must finish on the thread that began it.
  writer->proxies_lock.lock_shared();
  it->locked = true;
  return &it->head;
}

void DataWriter_on_writer_matched_info(RtpsWriter *writer, DataReaderInfo *reader, void *) {
  // The security plug-in's connectability check joins here once the
  // security bridge exists; without a plug-in every reader is permitted.
  DataReaderProxy *proxy = DataReaderProxy_create(reader, writer, 0);
  if (proxy == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter out of memory: Cannot create DataReaderProxy[%04x:%s]", writer->entity_id,
               topic_name(writer));
    return;
  }
  const uint8_t *g = reader->guid;
  DOMAIN_LOG(GLOG_LEVEL_VERBOSE,
             "DataWriter SEDP: DataReaderProxy added: %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x "
             "%02x%02x%02x%02x",
             g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

void DataWriter_on_writer_unmatched_info(RtpsWriter *writer, DataReaderInfo *, const MatchResult *result,
                                         void *counters) {
  auto *count = static_cast<int32_t *>(counters);
  // Only the first failing cause is reported: a type mismatch with 2 violations adds 1 to count[0]
  // and leaves count[1] alone.
  if (result->type_matched == 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter [%05x:%s]: inconsistent topic: Cannot create DataReaderProxy",
               writer->entity_id, topic_name(writer));
    if (count != nullptr) count[0] += 1;
  } else if (result->violations > 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter incompatible qos: Cannot create DataReaderProxy for DataWriter[%04x:%s]",
               writer->entity_id, topic_name(writer));
    // Adds the number of violations, not one per reader: 3 violations raise it by 3. The partition
    // and key branches below only log.
    if (count != nullptr) count[1] += result->violations;
  } else if (result->partition_matched == 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN,
               "DataWriter incompatible partition: Cannot create DataReaderProxy for DataWriter[%04x:%s]",
               writer->entity_id, topic_name(writer));
  } else if (result->kind_matched == 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN,
               "DataWriter incompatible idl key: Cannot create DataReaderProxy for DataWriter[%04x:%s]",
               writer->entity_id, topic_name(writer));
  }
}
