// Fuzz target over a type description and a payload together: a peer sends
// both, so the codecs must survive any description the parser accepts. The
// input is a metastring, a 0 byte, then the payload. Whatever parses is
// decoded with XCDR (the payload as it is) and plain CDR (the payload after
// its 4-byte header), and every sample that results, and the zero sample, is
// encoded again in every form, cloned, compared and dumped. Nothing may
// crash, overread, leak or allocate beyond what the description's cap allows.
#include <korvodds/cdr.h>
#include <korvodds/cdr_dump.h>
#include <korvodds/cdr_plain.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/glog.h>
#include <korvodds/xcdr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Small enough that no input spends the run on one huge sample; the cap
// itself is what is under test, not its default.
constexpr uint32_t kSampleCap = 1u << 20;

struct Description {
  explicit Description(const std::string &text) { cdr_parse(&meta, text.c_str()); }
  ~Description() { cdr_free_meta(meta); }
  Description(const Description &) = delete;
  Description &operator=(const Description &) = delete;
  cdr_meta *meta = nullptr;
};

// Encodes a sample every way there is; each encoding must fill exactly the
// size computed for it.
void encode_all(const cdr_meta *meta, const void *sample) {
  for (uint32_t version : {1u, 2u}) {
    const int64_t needed = xcdr_get_buffer_size_w_version(meta, sample, true, version);
    if (needed < 0 || needed > (int64_t{1} << 26)) continue;
    std::vector<uint8_t> bytes(static_cast<size_t>(needed));
    for (uint32_t endian : {XCDR_LITTLE_ENDIAN, XCDR_BIG_ENDIAN}) {
      const int64_t written =
          xcdr_serialize_w_version(meta, sample, bytes.data(), static_cast<uint32_t>(needed), endian, version);
      if (written >= 0 && written != needed) std::abort();
    }
  }
  const int64_t plain = cdr_buffer_size(meta, sample);
  if (plain >= 0 && plain <= (int64_t{1} << 26)) {
    std::vector<uint8_t> bytes(static_cast<size_t>(plain));
    for (bool host : {true, false}) {
      const int64_t written = cdr_serialize(meta, sample, bytes.data(), static_cast<uint32_t>(plain), host);
      if (written >= 0 && written != plain) std::abort();
    }
  }
}

// Clone, compare, dump and encode one decoded sample, then release it.
void exercise(const cdr_meta *meta, void *sample) {
  encode_all(meta, sample);
  void *copy = cdr_clone(meta, sample);
  if (copy != nullptr) {
    // Not asserted equal: a NaN does not compare equal to its copy.
    static_cast<void>(cdr_equals(meta, sample, copy));
    cdr_free(meta, copy);
  }
  char text[4096];
  cdr_dump_data_to_buffer(meta, sample, text, sizeof text);
  cdr_free(meta, sample);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);
  if (size > UINT32_MAX) return 0;
  cdr_set_max_sample_size(kSampleCap);
  const auto *split = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  const size_t text_length = split != nullptr ? static_cast<size_t>(split - data) : size;
  const Description description(std::string(reinterpret_cast<const char *>(data), text_length));
  const cdr_meta *meta = description.meta;
  if (meta == nullptr) return 0;
  const size_t rest = split != nullptr ? size - text_length - 1 : 0;
  // Exact copies, so that any overread lands outside the allocation.
  const std::vector<uint8_t> payload(data + size - rest, data + size);
  const auto length = static_cast<uint32_t>(payload.size());

  void *zero = cdr_alloc(meta);
  if (zero != nullptr) exercise(meta, zero);

  void *sample = nullptr;
  if (xcdr_deserialize(meta, payload.data(), length, &sample) == CDR_OK) exercise(meta, sample);

  const std::vector<uint8_t> body(payload.begin() + (length >= 4 ? 4 : length), payload.end());
  const bool host = length >= 2 && payload[1] == 1;  // a little-endian header
  void *plain = nullptr;
  if (cdr_deserialize(meta, body.data(), static_cast<uint32_t>(body.size()), &plain, host) == CDR_OK) {
    exercise(meta, plain);
  }
  return 0;
}
