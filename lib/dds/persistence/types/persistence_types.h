// What every persistence back end shares: the hooks the DCPS side installs,
// the names of the per-endpoint stores, the reader identity read from
// USER_DATA, the logger, and the reference count of a service.
#pragma once

#include <korvodds/glog.h>
#include <korvodds/persistence.h>

#include <atomic>
#include <cstdint>

#include "ref_core.h"

struct Data;

#define PERSIST_LOG(level, ...) GLOG_WRITE(korvo::rt::runtime_log(), (level), __VA_ARGS__)

namespace korvo::persist {

// What the service needs of the layers above it, installed once by the
// DCPS side before the first participant is made (the last install wins;
// any thread may read).
struct Host {
  // The participant's domain id and GUID prefix; false for an unknown one.
  bool (*participant_info)(const dds_DomainParticipant *participant, int32_t *domain_id, uint8_t prefix[12]);
  // The writer QoS in its stored (CDR) form, freed with std::free, and its
  // length; null on failure.
  void *(*serialize_writer_qos)(const dds_DataWriterQos *qos, uint32_t *length);
  // A stored form decoded into `out` (which then owns its lists); false when
  // the bytes do not decode.
  bool (*deserialize_writer_qos)(const void *bytes, uint32_t length, dds_DataWriterQos *out);
};
void install_host(const Host *host);
const Host *host();

// The 32 lowercase hexadecimal digits naming an endpoint's store: the MD5 of
// the domain id (4 bytes, little-endian), "datawriter" or "datareader", the
// row id (4 bytes, little-endian), the topic name and the type name.
void store_digits(int32_t domain_id, bool writer, int64_t row_id, const char *topic_name, const char *type_name,
                  char out[33]);

// Longest name or namespace a reader identity holds (bytes, without the
// terminator): longer ones give no identity rather than a cut one, so that
// two long names never share a store.
inline constexpr uint32_t IDENTITY_MAX = 255;

// A reader's name and namespace from its USER_DATA value: ";"-separated
// key=value pairs, the keys exactly "name" and "namespace" in any order,
// blanks after "=" skipped; the value runs to the next ";" or the end of the
// value (or its first zero byte). False when there is no name or a value is
// too long; the namespace is empty when absent.
bool reader_identity(const uint8_t *user_data, uint32_t length, char name[IDENTITY_MAX + 1],
                     char name_space[IDENTITY_MAX + 1]);

// The 16-byte GUID of an endpoint: the prefix, then the entity id big-endian.
void endpoint_guid(const uint8_t prefix[12], uint32_t entity_id, uint8_t out[16]);

// A stored record: a DATA sample with a copy of the payload bytes, or null
// (after a log line when the payload cannot be had).
Data *record_with_payload(const void *bytes, int size);

// The GUID prefix and entity id of a record from a 16-byte stored GUID.
void split_guid(const void *blob, Data *record);

// Whole seconds of a nanosecond time, as the stores keep times.
inline int64_t store_seconds(uint64_t ns) {
  return static_cast<int64_t>(ns / 1000000000u);
}

// The service's reference count: acquire and release as the tables say (-1
// for null); release answers the new count and the caller frees at 0.
inline int64_t count_acquire(std::atomic<int64_t> *count) {
  return count->fetch_add(1) + 1;
}
inline int64_t count_release(std::atomic<int64_t> *count) {
  return count->fetch_sub(1) - 1;
}

}  // namespace korvo::persist
