// Key holders and key hashes. The key holder is written by the XCDR encoder
// in its key-holder mode; copying one out of a payload decodes the payload
// and writes the decoded sample's key holder, so a writer and a reader can
// never file one instance under two hashes, whatever the representation.
#include <korvodds/xcdr_key.h>

#include <korvodds/cdr_sample.h>
#include <korvodds/md5.h>
#include <korvodds/xcdr.h>

#include "xcdr_codec.h"

#include <cstdlib>
#include <memory>

namespace {

using korvo::xcdr::log_failure;

// Writes the key holder into a flat stream (big endian, XCDR2, alignment
// from byte 0; a null buffer only counts). Returns its length or the code.
int64_t write_keyholder(const cdr_meta *meta, const void *sample, void *buffer, uint64_t capacity,
                        const char *failure) {
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_FLAT;
  description.data = static_cast<uint8_t *>(buffer);
  description.capacity = capacity;
  xcdr_stream s;
  xcdr_stream_init(&s, XCDR_BIG_ENDIAN, XCDR_VERSION_2, XCDR_ENCODING_PLAIN, &description);
  if (const int32_t rc = korvo::xcdr::encode_keyholder(s, sample, meta); rc != CDR_OK) {
    log_failure(failure, rc);
    return rc;
  }
  return static_cast<int64_t>(s.cursor);
}

bool missing(const void *p, const char *message) {
  if (p != nullptr) return false;
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "%s", message);
  return true;
}

struct SampleFree {
  const cdr_meta *meta;
  void operator()(void *sample) const { cdr_free(meta, sample); }
};

}  // namespace

extern "C" {

int64_t xcdr_get_keyholder_size(const cdr_meta *meta, const void *sample) {
  if (meta == nullptr) return CDR_INVALID_ARGUMENT;
  if (sample == nullptr) return 0;
  return write_keyholder(meta, sample, nullptr, UINT64_MAX, "Failed to serialize data");
}

int64_t xcdr_serialize_keyholder(const cdr_meta *meta, const void *sample, void *buffer, uint32_t capacity) {
  if (missing(meta, "CDR metadata is null") || missing(sample, "Data is null") ||
      missing(buffer, "CDR buffer is null")) {
    return CDR_INVALID_ARGUMENT;
  }
  return write_keyholder(meta, sample, buffer, capacity, "Failed to serialize data");
}

int64_t xcdr_extract_keyholder(const cdr_meta *meta, void *output, uint32_t capacity, const void *input,
                               uint32_t input_size) {
  if (missing(meta, "CDR metadata is null") || missing(output, "Output pointer is null") ||
      missing(input, "CDR buffer is null")) {
    return CDR_INVALID_ARGUMENT;
  }
  void *decoded = nullptr;
  if (const int32_t rc = xcdr_deserialize(meta, input, input_size, &decoded); rc != CDR_OK) return rc;
  const std::unique_ptr<void, SampleFree> sample(decoded, SampleFree{meta});
  return write_keyholder(meta, sample.get(), output, capacity, "Failed to extract keyholder");
}

int32_t xcdr_keyhash_of_keyholder(const void *keyholder, uint64_t length, bool digest,
                                  uint8_t hash[XCDR_KEYHASH_LENGTH]) {
  if (hash == nullptr || (keyholder == nullptr && length != 0)) return CDR_INVALID_ARGUMENT;
  if (length <= XCDR_KEYHASH_LENGTH && !digest) {
    std::memset(hash, 0, XCDR_KEYHASH_LENGTH);
    if (length != 0) std::memcpy(hash, keyholder, length);
    return CDR_OK;
  }
  crypto_md5_ctx md5;
  crypto_md5_init(&md5);
  crypto_md5_update(&md5, keyholder, length);
  crypto_md5_final(hash, &md5);
  return CDR_OK;
}

int32_t xcdr_get_keyhash(const cdr_meta *meta, const void *sample, bool digest, uint8_t hash[XCDR_KEYHASH_LENGTH]) {
  if (meta == nullptr || sample == nullptr || hash == nullptr) return CDR_INVALID_ARGUMENT;
  const int64_t size = xcdr_get_keyholder_size(meta, sample);
  if (size < 0) return static_cast<int32_t>(size);
  if (size > UINT32_MAX) return CDR_INVALID_DATA;
  // Small key holders (the usual case) stay on the stack.
  uint8_t local[64];
  std::unique_ptr<uint8_t, decltype(&std::free)> heap(nullptr, &std::free);
  uint8_t *bytes = local;
  if (size > static_cast<int64_t>(sizeof local)) {
    heap.reset(static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(size))));
    if (heap == nullptr) return CDR_OUT_OF_MEMORY;
    bytes = heap.get();
  }
  const int64_t written = xcdr_serialize_keyholder(meta, sample, bytes, static_cast<uint32_t>(size));
  if (written < 0) return static_cast<int32_t>(written);
  return xcdr_keyhash_of_keyholder(bytes, static_cast<uint64_t>(written), digest, hash);
}

}  // extern "C"
