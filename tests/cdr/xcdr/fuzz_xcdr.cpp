// Fuzz target of the XCDR decoder. The first input byte picks one of a few
// types that together use every kind and extensibility; the rest is the
// payload. An input that starts with '!' brings its own type instead: the
// description up to the first NUL, then the payload, so that descriptions
// and payloads are mutated together. Any payload must decode or fail cleanly (no crash, overread or
// oversized allocation), and whatever decodes must encode and decode again.
// The type's compiled plan must decode it alike (same result, same sample)
// and encode what the walker encodes.
#include <korvodds/cdr.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/glog.h>
#include <korvodds/xcdr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const kTypes[] = {
    "!a{(type=F,member=4,final)B(name=a)I(name=b)l(name=c)'(name=s,maximum=8,try_construct=trim)",
    "!a{(type=A,member=3,appendable)i(name=a)<(name=q)'()W(name=w)",
    "!a{(type=M,member=4,mutable)i(name=a)'(name=s)<(name=q)S()d(name=d,optional)",
    "!a{(type=O,member=3,final)i(name=a,optional){(name=p,type=P,member=2,appendable)S(name=x)'(name=y)"
    "[(name=r,dimension=2*2)e(type=E,member=2,bit_bound=8)z(name=A)z(name=B)",
    "!a{(type=U,member=2){(name=n,type=N,member=1,mutable)u(name=u,type=V,member=3,discriminator_type=i,mutable)"
    "i(name=i,discriminator_value=1)'(name=s,discriminator_value=2)d(name=d,discriminator_value=default)"
    "<(name=list)u(type=W,member=2,discriminator_type=B,final)B(name=b,discriminator_value=0)"
    "L(name=l,discriminator_value=1)",
    "!a{(type=S,member=2,appendable)<(name=items){(type=I,member=2,mutable)i(name=id)'(name=label)"
    "[(name=grid,dimension=3)<()s()",
    "!a{(type=C,member=5,final)'(name=name)i(name=count)<(name=items){(type=Item,member=3,final)i(name=id)"
    "d(name=value)'(name=label){(name=head,type=H,member=2,appendable)S(name=x)<(name=v)l()<(name=w)d()",
};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

// Owns one parsed type for the duration of one input (nothing outlives it,
// so leak detection sees only what the codec leaks).
struct Type {
  explicit Type(const char *text)
      : meta(cdr_parse_simple(text)), plan(meta == nullptr ? nullptr : xcdr_plan_create(meta)) {}
  ~Type() {
    xcdr_plan_free(plan);
    cdr_free_meta(meta);
  }
  Type(const Type &) = delete;
  Type &operator=(const Type &) = delete;
  cdr_meta *meta;
  xcdr_plan *plan;
};

// The encoding of a sample in one version and byte order, by the walker or
// by the plan; empty when it fails.
std::vector<uint8_t> encode(const Type &type, const void *sample, uint32_t version, uint32_t endian, bool planned) {
  const int64_t needed = planned ? xcdr_plan_get_buffer_size(type.plan, sample, true, version)
                                 : xcdr_get_buffer_size_w_version(type.meta, sample, true, version);
  if (needed < 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(needed));
  const auto capacity = static_cast<uint32_t>(needed);
  const int64_t written = planned
                              ? xcdr_plan_serialize(type.plan, sample, bytes.data(), capacity, endian, version)
                              : xcdr_serialize_w_version(type.meta, sample, bytes.data(), capacity, endian, version);
  if (written != needed) std::abort();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);
  if (size < 1 || size > UINT32_MAX) return 0;
  std::string text = kTypes[data[0] % kTypeCount];
  size_t body = 1;
  if (data[0] == '!') {
    const auto *end = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    if (end == nullptr) return 0;
    text.assign(reinterpret_cast<const char *>(data), static_cast<size_t>(end - data));
    body = static_cast<size_t>(end - data) + 1;
  }
  const Type type(text.c_str());
  cdr_meta *meta = type.meta;
  if (meta == nullptr) {
    if (body == 1) std::abort();  // the table's own types parse
    return 0;                     // a description that is refused
  }
  const uint8_t *payload = data + body;
  const auto length = static_cast<uint32_t>(size - body);
  // An exact copy, so that any overread lands outside the allocation.
  std::vector<uint8_t> exact(payload, payload + length);
  void *sample = nullptr;
  void *planned = nullptr;
  const int32_t rc = xcdr_deserialize(meta, exact.data(), length, &sample);
  if (type.plan == nullptr) {
    if (body == 1) std::abort();  // the table's own types have plans
    if (rc == CDR_OK) cdr_free(meta, sample);
    return 0;
  }
  if (xcdr_plan_deserialize(type.plan, exact.data(), length, &planned) != rc) std::abort();
  if (rc != CDR_OK) return 0;
  for (uint32_t endian : {XCDR_LITTLE_ENDIAN, XCDR_BIG_ENDIAN}) {
    for (uint32_t version : {1u, 2u}) {
      const std::vector<uint8_t> walked = encode(type, sample, version, endian, false);
      if (encode(type, sample, version, endian, true) != walked) std::abort();
      if (encode(type, planned, version, endian, false) != walked) std::abort();
    }
  }
  cdr_free(meta, planned);
  for (uint32_t version : {1u, 2u}) {
    const int64_t needed = xcdr_get_buffer_size_w_version(meta, sample, true, version);
    if (needed < 0) continue;  // e.g. a bound that XCDR2 enforces on writing
    std::vector<uint8_t> encoded(static_cast<size_t>(needed));
    if (xcdr_serialize_w_version(meta, sample, encoded.data(), static_cast<uint32_t>(needed), XCDR_BIG_ENDIAN,
                                 version) != needed) {
      std::abort();
    }
    void *again = nullptr;
    if (xcdr_deserialize(meta, encoded.data(), static_cast<uint32_t>(needed), &again) != CDR_OK) std::abort();
    cdr_free(meta, again);
  }
  cdr_free(meta, sample);
  return 0;
}
