// Fuzz target of the plain CDR decoder, the resumable plain stream, the
// incremental XCDR run and key-holder extraction. The first byte picks a type
// and the cuts; the rest is the payload. When the second byte is '!', the
// input brings its own type: the description up to the first NUL after the
// first byte, then the payload (description and payload mutated together). Besides not crashing, the pieces
// must agree: a run gives what xcdr_deserialize gives for the whole payload,
// an extracted key holder is the decoded sample's, a plain stream fed in
// pieces decodes what cdr_deserialize decodes.
#include <korvodds/cdr_plain.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/xcdr.h>
#include <korvodds/xcdr_incremental.h>
#include <korvodds/xcdr_key.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const kTypes[] = {
    "!a{(type=P,member=4,appendable)i(name=a,key)'(name=s)<(name=q)s()d(name=d)",
    "!a{(type=P,member=3,mutable)'(name=s,key)u(name=u,type=U,member=2,discriminator_type=i)S(name=x,"
    "discriminator_value=1)<(name=y,discriminator_value=2)W()i(name=o,optional)",
    "!a{(type=P,member=2,final)<(name=q,key){(type=E,member=2,appendable)B(name=a,key)'(name=b)"
    "e(name=e,type=E,member=2,bit_bound=16)z(name=A)z(name=B)",
    "!a{(type=P,member=2)[(name=r,dimension=3,key)'()m(name=m,type=M,member=2,bit_bound=8)z(name=X)z(name=Y)",
};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

[[noreturn]] void disagree() {
  __builtin_trap();
}

// The sample's XCDR2 little-endian payload: equal bytes, equal samples.
std::vector<uint8_t> image(const cdr_meta *meta, const void *sample) {
  const int64_t size = xcdr_get_buffer_size_w_version(meta, sample, true, 2);
  if (size <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(size));
  const int64_t n =
      xcdr_serialize_w_version(meta, sample, out.data(), static_cast<uint32_t>(size), XCDR_LITTLE_ENDIAN, 2);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void plain(const cdr_meta *meta, const uint8_t *data, uint32_t size, uint8_t control) {
  const bool host = (control & 0x10) != 0;
  void *whole = nullptr;
  const int32_t rc = cdr_deserialize(meta, data, size, &whole, host);
  cdr_stream *stream = nullptr;
  if (cdr_stream_init(&stream, meta) != 1) return;
  // Three pieces, the last first, with the byte order set in between.
  const uint32_t a = size == 0 ? 0 : (control * 7u) % size;
  const uint32_t b = a + (size - a) / 2;
  cdr_stream_update(stream, data + b, b, size - b);
  cdr_stream_set_endian(stream, host);
  cdr_stream_update(stream, data + a, a, b - a);
  cdr_stream_update(stream, data, 0, a);
  void *out = cdr_stream_get_output(stream);
  if (rc == CDR_OK) {
    // The whole payload decodes, so a prefix of it does too.
    if (out == nullptr || image(meta, out) != image(meta, whole)) disagree();
    const int64_t n = cdr_buffer_size(meta, whole);
    std::vector<uint8_t> again(n > 0 ? static_cast<size_t>(n) : 1);
    if (n < 0 || cdr_serialize(meta, whole, again.data(), static_cast<uint32_t>(n), host) != n) disagree();
    cdr_free(meta, whole);
  }
  cdr_stream_free(out);
  cdr_stream_fini(stream);
}

void incremental(const cdr_meta *meta, const uint8_t *data, uint32_t size, uint8_t control) {
  void *whole = nullptr;
  const int32_t expected = xcdr_deserialize(meta, data, size, &whole);
  // Blocks of a size the control byte picks, fed last first.
  const uint32_t step = 1 + control % 13;
  std::vector<xcdr_block> blocks;
  for (uint32_t at = 0; at < size; at += step) {
    blocks.push_back(xcdr_block{const_cast<uint8_t *>(data) + at, at, 0, std::min(step, size - at), 0});
  }
  void *sample = cdr_alloc(meta);
  xcdr_stream run;
  if (sample == nullptr || xcdr_init_stream(&run, meta) != CDR_OK) {
    std::free(sample);
    if (whole != nullptr) cdr_free(meta, whole);
    return;
  }
  int32_t rc = CDR_INCOMPLETE_BUFFER;
  for (size_t i = blocks.size(); i > 0 && rc == CDR_INCOMPLETE_BUFFER; --i) {
    rc = xcdr_update_stream(&run, &blocks[i - 1], sample);
  }
  if (rc == CDR_INCOMPLETE_BUFFER) {
    rc = xcdr_final_stream(&run, sample);
  } else {
    xcdr_final_stream(&run, nullptr);
  }
  if (rc == CDR_OK && (expected != CDR_OK || image(meta, sample) != image(meta, whole))) disagree();

  // Room for any key holder of this payload.
  const uint32_t room = 2 * size + 4096;
  std::vector<uint8_t> holder(room);
  const int64_t n = xcdr_extract_keyholder(meta, holder.data(), room, data, size);
  if ((n >= 0) != (expected == CDR_OK)) disagree();
  if (n >= 0) {
    std::vector<uint8_t> written(room);
    if (xcdr_serialize_keyholder(meta, whole, written.data(), room) != n ||
        std::memcmp(holder.data(), written.data(), static_cast<size_t>(n)) != 0) {
      disagree();
    }
  }
  cdr_free(meta, sample);
  if (whole != nullptr) cdr_free(meta, whole);
}

}  // namespace

namespace korvo::cdr::test {

// The types the first input byte picks from (index = byte % count), for the
// seeds of the mutation test.
size_t fuzz_incremental_type_count() {
  return kTypeCount;
}
const char *fuzz_incremental_type(size_t i) {
  return kTypes[i % kTypeCount];
}

}  // namespace korvo::cdr::test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static cdr_meta *types[kTypeCount] = {};
  static bool ready = false;
  if (!ready) {
    for (size_t i = 0; i < kTypeCount; ++i) types[i] = cdr_parse_simple(kTypes[i]);
    ready = true;
  }
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t control = data[0];
  const cdr_meta *meta = types[control % kTypeCount];
  cdr_meta *own = nullptr;
  size_t body = 1;
  if (size > 1 && data[1] == '!') {
    const auto *end = static_cast<const uint8_t *>(std::memchr(data + 1, 0, size - 1));
    if (end == nullptr) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), static_cast<size_t>(end - data - 1));
    own = cdr_parse_simple(text.c_str());
    meta = own;
    body = static_cast<size_t>(end - data) + 1;
  }
  if (meta == nullptr) return 0;
  const auto length = static_cast<uint32_t>(size - body);
  if ((control & 0x80) != 0) {
    plain(meta, data + body, length, control);
  } else {
    incremental(meta, data + body, length, control);
  }
  cdr_free_meta(own);
  return 0;
}
