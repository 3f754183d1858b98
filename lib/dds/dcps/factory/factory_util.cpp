// The utilities exported beside the factory: memory, wide strings and UTF-16,
// times, creation properties, return-code texts, public log levels, and the
// container key types registered at start-up.
#include <cstdlib>
#include <cstring>

#include <korvodds/arch.h>

#include "factory.h"
#include "endpoint.h"
#include "factory_log_internal.h"
#include "rtps_time.h"

namespace {

// Unsigned: arithmetic on seconds that may be negative has to cast it to int64_t first, as
// dds_Time_diff does, or the product would be computed unsigned.
constexpr uint64_t kNsecPerSec = 1000000000ULL;

// Counts the units before the terminating zero; `text` must not be null.
template <typename T>
size_t text_length(const T *text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Each surrogate range holds 1024 values, so each half of a pair carries 10 bits of the code
// point.
bool is_high_surrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Public levels 0 to 4 are the logger's own; public 5 is the logger's fatal
// level 6 (the logger's level 5 has no public name).
constexpr int32_t kPublicFatal = 5;

}  // namespace

// The chain stops at the first registration that fails, leaving the types after it unregistered.
bool factory_register_key_types() {
  return pn_register_type(PN_TYPE_GUID_PREFIX, dodeca_hash, dodeca_equals, dodeca_compare) == 0 &&
         pn_register_type(PN_TYPE_GUID, hexadeca_hash, hexadeca_equals, hexadeca_compare) == 0 &&
         pn_register_type(PN_TYPE_READER_PROXY, readerproxy_hash, readerproxy_equals, readerproxy_compare) == 0 &&
         pn_register_type(PN_TYPE_RANGESET, rangeset_hash, rangeset_equals, rangeset_compare) == 0;
}

extern "C" {

void *dds_malloc(size_t size) {
  return arch_malloc(size);
}

void *dds_calloc(size_t count, size_t size) {
  return std::calloc(count, size);
}

void dds_free(void *ptr) {
  arch_free(ptr);
}

uint16_t *dds_wide_to_utf16(const uint32_t *text) {
  if (text == nullptr) return nullptr;
  size_t units = 0;
  // First pass: sizes the buffer. Its test against 0xFFFF must stay the same as the one in the
  // writing loop, or the loop would run past the allocation.
  for (const uint32_t *p = text; *p != 0; ++p) units += *p > 0xFFFF ? 2 : 1;
  // The extra unit stays zero from calloc and is the terminator; nothing below writes one.
  auto *out = static_cast<uint16_t *>(std::calloc(units + 1, sizeof(uint16_t)));
  if (out == nullptr) return nullptr;
  size_t at = 0;
  for (const uint32_t *p = text; *p != 0; ++p) {
    if (*p > 0xFFFF) {
      // Beyond U+10FFFF there is no pair; the low 20 bits are what fits.
      const uint32_t v = (*p - 0x10000) & 0xFFFFF;
      // For example 0x1F600 gives v = 0xF600; the upper ten bits are 0x3D and the lower ten 0x200,
      // so the pair is D83D DE00.
      out[at++] = static_cast<uint16_t>(0xD800 | (v >> 10));
      out[at++] = static_cast<uint16_t>(0xDC00 | (v & 0x3FF));
    } else {
      out[at++] = static_cast<uint16_t>(*p);
    }
  }
  return out;
}

uint32_t *dds_utf16_to_wide(const uint16_t *text) {
  if (text == nullptr) return nullptr;
  const size_t n = text_length(text);
  // One element per input unit is enough, since a pair shrinks to one element; whatever is left
  // over stays zero and ends the text.
  auto *out = static_cast<uint32_t *>(std::calloc(n + 1, sizeof(uint32_t)));
  if (out == nullptr) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    // Only a high surrogate followed by a low one is a pair: a lone
    // surrogate stays itself and never swallows its neighbour.
    if (is_high_surrogate(text[i]) && i + 1 < n && is_low_surrogate(text[i + 1])) {
      // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      out[at++] = 0x10000 + ((uint32_t(text[i]) - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
      // Steps over the low half, which would otherwise be written again as a lone surrogate.
      ++i;
    } else {
      out[at++] = text[i];
    }
  }
  return out;
}

dds_ReturnCode_t dds_Time_get_current_time(dds_Time_t *time) {
  if (time == nullptr) return dds_RETCODE_BAD_PARAMETER;
  const rtps_Time now = rtps_time();
  time->sec = static_cast<int32_t>(now / kNsecPerSec);
  time->nanosec = static_cast<uint32_t>(now % kNsecPerSec);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_Time_sleep(const dds_Duration_t *duration) {
  if (duration == nullptr || duration->sec < 0) return dds_RETCODE_BAD_PARAMETER;
  // The seconds are widened before the multiplication, as 5 s is already 5000000000 ns and exceeds
  // 32 bits. `nanosec` is simply added, so a value of a second or more lengthens the sleep.
  arch_sleep(uint64_t(duration->sec) * kNsecPerSec + duration->nanosec);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_Time_diff(const dds_Time_t *a, const dds_Time_t *b, dds_Duration_t *diff) {
  if (a == nullptr || b == nullptr || diff == nullptr) return dds_RETCODE_BAD_PARAMETER;
  // Signed nanoseconds, so that times before 1970 order correctly too.
  const int64_t na = int64_t(a->sec) * int64_t(kNsecPerSec) + int64_t(a->nanosec);
  const int64_t nb = int64_t(b->sec) * int64_t(kNsecPerSec) + int64_t(b->nanosec);
  // The result is the distance between the times, whichever comes first: 10 s and 8.5 s give 1 s
  // and 500000000 ns in either order.
  const uint64_t d = na > nb ? uint64_t(na - nb) : uint64_t(nb - na);
  // Two 32-bit second counts can lie almost 2^32 seconds apart, twice what the signed `sec` of a
  // duration holds.
  if (d / kNsecPerSec > uint64_t(INT32_MAX)) {
    *diff = dds_Duration_t{INT32_MAX, 0xFFFFFFFFu};  // no finite duration holds it
  } else {
    diff->sec = static_cast<int32_t>(d / kNsecPerSec);
    diff->nanosec = static_cast<uint32_t>(d % kNsecPerSec);
  }
  return dds_RETCODE_OK;
}

// The list ends at the entry whose name is null. The first match wins among duplicates, and the
// returned value still belongs to the list.
const char *dds_StringProperty_get(const dds_StringProperty *props, const char *name) {
  if (props == nullptr || name == nullptr) return nullptr;
  for (; props->name != nullptr; ++props)
    if (std::strcmp(props->name, name) == 0) return props->value;
  return nullptr;
}

// Tells a property that is present with a null value from one that is absent;
// dds_StringProperty_get answers null for both.
int32_t dds_StringProperty_contains(const dds_StringProperty *props, const char *name) {
  if (props == nullptr || name == nullptr) return 0;
  for (; props->name != nullptr; ++props)
    if (std::strcmp(props->name, name) == 0) return 1;
  return 0;
}

const char *dds_ReturnCode_to_string(dds_ReturnCode_t code) {
  // The code itself is the index, so the order of the texts must follow the numeric values of the
  // return codes.
  static const char *const kTexts[] = {"RETCODE_OK",
                                       "RETCODE_ERROR",
                                       "RETCODE_UNSUPPORTED",
                                       "RETCODE_BAD_PARAMETER",
                                       "RETCODE_PRECONDITION_NOT_MET",
                                       "RETCODE_OUT_OF_RESOURCES",
                                       "RETCODE_NOT_ENABLED",
                                       "RETCODE_IMMUTABLE_POLICY",
                                       "RETCODE_INCONSISTENT_POLICY",
                                       "RETCODE_ALREADY_DELETED",
                                       "RETCODE_TIMEOUT",
                                       "RETCODE_NO_DATA",
                                       "RETCODE_ILLEGAL_OPERATION",
                                       "RETCODE_NOT_ALLOWED_BY_SECURITY"};
  if (code >= 0 && size_t(code) < sizeof kTexts / sizeof kTexts[0]) return kTexts[code];
  FACTORY_LOG(GLOG_LEVEL_WARN, "ParticipantFactory Unknown ReturnCode");
  return "Unknown";
}

void dds_DomainParticipantFactory_set_loglevel(int32_t level) {
  // A level outside the public range, or a call while there is no logger, changes nothing and is
  // not reported.
  if (level < 0 || level > kPublicFatal || KORVODDS_LOG == nullptr) return;
  glog_set_level(KORVODDS_LOG, level == kPublicFatal ? GLOG_LEVEL_FATAL : level);
}

int32_t dds_DomainParticipantFactory_get_loglevel(void) {
  if (KORVODDS_LOG == nullptr) return 0;
  const int32_t level = glog_get_level(KORVODDS_LOG);
  if (level == GLOG_LEVEL_FATAL) return kPublicFatal;
  // Besides fatal, a logger level outside DEBUG to ERROR has no public number and reads as 0, the
  // same answer as without a logger.
  return level >= GLOG_LEVEL_DEBUG && level <= GLOG_LEVEL_ERROR ? level : 0;
}

}  // extern "C"
