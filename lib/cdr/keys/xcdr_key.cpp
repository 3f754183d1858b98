// Key holders and key hashes. The key holder is written by the XCDR encoder
// in its key-holder mode; copying one out of a payload decodes the payload
// and writes the decoded sample's key holder, so a writer and a reader can
// never file one instance under two hashes, whatever the representation.
#include <korvodds/xcdr_key.h>

#include <korvodds/cdr_sample.h>
#include <korvodds/md5.h>
#include <korvodds/xcdr.h>

#include "xcdr_codec.h"

#include <algorithm>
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

// The longest key holder a type allows, counted only as far as the key hash
// cares: Longest::grow answers false once the length can pass 16 bytes (an
// unbounded string or sequence, or bounds too large). It follows the key-holder
// writer's rules (XCDR2, alignment at most 4 from byte 0, DHEADERs only before
// non-primitive collection elements); padding grows with the position, so the
// longest holder is reached by taking the longest choice at every step.
class Longest {
 public:
  static constexpr uint64_t kLimit = XCDR_KEYHASH_LENGTH;

  bool member(const cdr_meta *m, int depth) {
    const cdr_meta *t = korvo::xcdr::value_type(m);
    return t != nullptr && depth <= kCdrMaxDepth && typed(t, depth + 1);
  }

 private:
  bool put(uint64_t size, uint64_t align) {
    align = std::min<uint64_t>(align == 0 ? 1 : align, 4);
    at_ = (at_ + align - 1) / align * align + size;
    return at_ <= kLimit;
  }
  static bool bounded(uint32_t maximum) { return maximum != 0 && maximum != UINT32_MAX; }

  bool typed(const cdr_meta *t, int depth) {
    if (korvo::xcdr::is_plain_value(t->kind) || t->kind == CDR_KIND_ENUM) return put(t->cdr_size, t->cdr_align);
    switch (t->kind) {
      case CDR_KIND_STRING:  // length, characters, terminating zero
        return bounded(t->maximum) && put(4, 4) && put(uint64_t(t->maximum) + 1, 1);
      case CDR_KIND_WSTRING:  // length, 16-bit units
        return bounded(t->maximum) && put(4, 4) && put(uint64_t(t->maximum) * 2, 2);
      case CDR_KIND_SEQUENCE:
        return bounded(t->maximum) && collection(t, t->maximum, true, depth);
      case CDR_KIND_ARRAY:
        return collection(t, get_dimension(t), false, depth);
      case CDR_KIND_STRUCT:
        return structure(t, depth);
      case CDR_KIND_UNION:
        return union_(t, depth);
      default:
        return false;
    }
  }

  bool collection(const cdr_meta *t, uint64_t count, bool sequence, int depth) {
    const cdr_meta *et = korvo::xcdr::value_type(t + 1);
    if (et == nullptr) return false;
    if (count == 0 && !sequence) return true;
    if (!cdr_type_is_primitive(et->kind) && !put(4, 4)) return false;  // DHEADER
    if (sequence && !put(4, 4)) return false;                          // length
    // Every element takes at least one byte unless it is empty on the wire,
    // so the loop ends by the limit long before a large bound.
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t before = at_;
      if (!member(t + 1, depth)) return false;
      if (at_ == before) break;  // elements without bytes: the rest add none either
    }
    return true;
  }

  bool structure(const cdr_meta *t, int depth) {
    return korvo::xcdr::walk_key_members(t, [&](const cdr_meta *m, const cdr_meta *) {
             return member(m, depth) ? int32_t{CDR_OK} : int32_t{CDR_INVALID_DATA};
           }) == CDR_OK;
  }

  bool union_(const cdr_meta *t, int depth) {
    const cdr_meta *disc = t->discriminator;
    if (disc == nullptr || !member(disc, depth)) return false;
    if (disc->key != 0) return true;
    const uint64_t start = at_;
    uint64_t longest = start;
    const bool fits = korvo::cdr::for_each_member(t, [&](const cdr_meta *branch) {
      at_ = start;
      if (!member(branch, depth)) return false;
      longest = std::max(longest, at_);
      return true;
    });
    at_ = longest;
    return fits;
  }

  uint64_t at_ = 0;
};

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

bool xcdr_keyholder_fits_keyhash(const cdr_meta *meta) {
  return meta != nullptr && Longest().member(meta, 0);
}

int32_t xcdr_get_keyhash(const cdr_meta *meta, const void *sample, bool digest, uint8_t hash[XCDR_KEYHASH_LENGTH]) {
  if (meta == nullptr || sample == nullptr || hash == nullptr) return CDR_INVALID_ARGUMENT;
  // Small key holders (the usual case) stay on the stack.
  uint8_t local[64];
  static_assert(sizeof local >= XCDR_KEYHASH_LENGTH);
  const bool fits = xcdr_keyholder_fits_keyhash(meta);
  if (fits) {
    // No sample of the type has a longer holder than the hash: written in
    // one pass, without counting it first (every keyed write comes here).
    const int64_t written = write_keyholder(meta, sample, local, sizeof local, "Failed to serialize data");
    if (written < 0) return static_cast<int32_t>(written);
    return xcdr_keyhash_of_keyholder(local, static_cast<uint64_t>(written), digest, hash);
  }
  digest = true;
  const int64_t size = xcdr_get_keyholder_size(meta, sample);
  if (size < 0) return static_cast<int32_t>(size);
  if (size > UINT32_MAX) return CDR_INVALID_DATA;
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

int64_t xcdr_serialize_key(const cdr_meta *meta, const void *sample, uint32_t version, void *buffer,
                           uint32_t capacity) {
  if (meta == nullptr || sample == nullptr) return CDR_INVALID_ARGUMENT;
  if (version != XCDR_VERSION_1 && version != XCDR_VERSION_2) return CDR_INVALID_ARGUMENT;
  if (buffer != nullptr && capacity < 4) return CDR_OUT_OF_BUFFER;
  // The body's alignment counts from after the header, as in any payload.
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_FLAT;
  description.data = buffer != nullptr ? static_cast<uint8_t *>(buffer) + 4 : nullptr;
  description.capacity = buffer != nullptr ? capacity - 4 : UINT64_MAX;
  xcdr_stream s;
  xcdr_stream_init(&s, XCDR_LITTLE_ENDIAN, version, XCDR_ENCODING_PLAIN, &description);
  if (const int32_t rc = korvo::xcdr::encode_keyholder(s, sample, meta); rc != CDR_OK) {
    log_failure("Failed to serialize key", rc);
    return rc;
  }
  if (buffer != nullptr) {
    auto *header = static_cast<uint8_t *>(buffer);
    header[0] = 0;
    header[1] = version == XCDR_VERSION_2 ? XCDR_ID_CDR2_LE : XCDR_ID_CDR_LE;
    header[2] = 0;
    header[3] = 0;
  }
  return static_cast<int64_t>(s.cursor) + 4;
}

int32_t xcdr_keyhash_of_key(const cdr_meta *meta, const void *input, uint32_t input_size, bool digest,
                            uint8_t hash[XCDR_KEYHASH_LENGTH]) {
  if (meta == nullptr || input == nullptr || hash == nullptr) return CDR_INVALID_ARGUMENT;
  const std::unique_ptr<void, SampleFree> sample(cdr_alloc(meta), SampleFree{meta});
  if (sample == nullptr) return CDR_OUT_OF_MEMORY;
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_FLAT;
  description.data = static_cast<uint8_t *>(const_cast<void *>(input));
  description.capacity = input_size;
  xcdr_stream s;
  xcdr_stream_init(&s, 0, 0, 0, &description);
  if (const int32_t rc = korvo::xcdr::decode_payload(meta, s, sample.get(), false, nullptr, nullptr, true);
      rc != CDR_OK) {
    return rc;
  }
  return xcdr_get_keyhash(meta, sample.get(), digest, hash);
}

}  // extern "C"
