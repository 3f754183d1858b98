// Typed value readers of the configuration: each tests the value's data type
// (through the YAML tree's data-type bits) before it converts, logs what it
// rejects, and leaves its destination unchanged on failure.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <korvodds/arch.h>

#include "config.h"
#include "config_log.h"
#include "rtps_time.h"

namespace {

// How a reader's type prints in its messages.
template <typename T>
struct IntTraits;

// CAST widens the value to the type that FMT expects in the variadic log call. The value printed
// as the default is whatever the destination holds when the reader is called.
#define KORVO_CONFIG_INT_TRAITS(T, WORD, BIT, FMT, CAST)                                                            \
  template <>                                                                                                       \
  struct IntTraits<T> {                                                                                             \
    static constexpr const char *word = WORD;                                                                       \
    static constexpr uint32_t bit = BIT;                                                                            \
    static constexpr bool is_signed = static_cast<T>(-1) < static_cast<T>(0);                                       \
    static void undefined(const char *path, T v) {                                                                  \
      CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config [%s] is undefined. Use default value [" FMT "]", path,                \
                 static_cast<CAST>(v));                                                                             \
    }                                                                                                               \
    static void unrepresentable(const char *path, T v) {                                                            \
      CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config [%s] cannot be represented by %s. Use default value [" FMT "]", path, \
                 word, static_cast<CAST>(v));                                                                       \
    }                                                                                                               \
  };

KORVO_CONFIG_INT_TRAITS(int8_t, "INT8", YCONFIG_DATATYPE_INT8, "%d", int)
KORVO_CONFIG_INT_TRAITS(uint8_t, "UINT8", YCONFIG_DATATYPE_UINT8, "%u", unsigned)
KORVO_CONFIG_INT_TRAITS(int16_t, "INT16", YCONFIG_DATATYPE_INT16, "%d", int)
KORVO_CONFIG_INT_TRAITS(uint16_t, "UINT16", YCONFIG_DATATYPE_UINT16, "%u", unsigned)
KORVO_CONFIG_INT_TRAITS(int32_t, "INT32", YCONFIG_DATATYPE_INT32, "%d", int)
KORVO_CONFIG_INT_TRAITS(uint32_t, "UINT32", YCONFIG_DATATYPE_UINT32, "%u", unsigned)
KORVO_CONFIG_INT_TRAITS(int64_t, "INT64", YCONFIG_DATATYPE_INT64, "%ld", long)
KORVO_CONFIG_INT_TRAITS(uint64_t, "UINT64", YCONFIG_DATATYPE_UINT64, "%lu", unsigned long)
#undef KORVO_CONFIG_INT_TRAITS

template <typename T>
bool read_integer(const yconfig *tree, const char *path, T *dst, bool report_missing) {
  using Traits = IntTraits<T>;
  // Contract shared by all the integer readers: *dst must already hold the default, because every
  // path that stores nothing leaves it as the effective value. With report_missing false an absent
  // key is a success, and with it true the same key is logged and fails.
  if (dst == nullptr) return false;
  // A mapping or a sequence where a scalar is expected counts as absent.
  const char *text = yconfig_get(tree, path);
  if (text == nullptr) {
    if (!report_missing) return true;
    Traits::undefined(path, *dst);
    return false;
  }
  // The casts below do no range check of their own, so this bit test is what stops a value too
  // wide for T. Without it, 300 read into a uint8_t would be stored as 44.
  if ((yconfig_get_datatypes(tree, path) & Traits::bit) == 0) {
    Traits::unrepresentable(path, *dst);
    return false;
  }
  // Signed and unsigned types need separate parsers, since a uint64_t above 9223372036854775807
  // does not fit the signed one. Base 0 takes the radix from the prefix, so 0x10 gives 16 and 010
  // gives 8.
  if constexpr (Traits::is_signed)
    *dst = static_cast<T>(arch_strtoll(text, nullptr, 0));
  else
    *dst = static_cast<T>(arch_strtoull(text, nullptr, 0));
  return true;
}

}  // namespace

// A scalar is found by its text and a container by its length, where 0 still counts as present.
// config_time relies on this to tell an absent key, which it accepts, from one of the wrong shape,
// which it refuses.
bool config_key_present(const yconfig *tree, const char *path) {
  return yconfig_get(tree, path) != nullptr || yconfig_length(tree, path) >= 0;
}

// An empty sequence answers false, so after a true result element 0 exists.
bool config_is_filled_sequence(const yconfig *tree, const char *path) {
  return yconfig_type(tree, path) == YCONFIG_TYPE_SEQUENCE && yconfig_length(tree, path) > 0;
}

bool config_is_filled_mapping(const yconfig *tree, const char *path) {
  return yconfig_type(tree, path) == YCONFIG_TYPE_MAPPING && yconfig_length(tree, path) > 0;
}

// A null on either side gives false, even when both are null, which also keeps null away from
// strcasecmp.
bool config_equals_ignore_case(const char *a, const char *b) {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// The result is buf itself, so the next call with the same buffer overwrites it. The prefix must
// not point into buf, because snprintf does not allow its source and destination to overlap. Text
// beyond CONFIG_PATH_MAX - 1 characters is cut.
char *config_path(char (&buf)[CONFIG_PATH_MAX], const char *prefix, const char *key) {
  std::snprintf(buf, sizeof buf, "%s/%s", prefix, key);
  return buf;
}

// Prefix "/PROFILE" with index 2 and key "name" gives "/PROFILE[2]/name". A null or empty key
// gives "/PROFILE[2]", the path of the element itself.
char *config_path(char (&buf)[CONFIG_PATH_MAX], const char *prefix, int32_t index, const char *key) {
  if (key == nullptr || *key == '\0')
    std::snprintf(buf, sizeof buf, "%s[%d]", prefix, index);
  else
    std::snprintf(buf, sizeof buf, "%s[%d]/%s", prefix, index, key);
  return buf;
}

// The mask has a fixed width, so a log line shows that a secret is set without giving away its
// length.
const char *config_mask_secret(const char *secret) {
  return secret == nullptr ? "(null)" : "********";
}

// Follows the same rules for missing and mistyped values as the integer readers. Any nonzero byte
// in *dst is reported as true, but a successful read stores exactly 0 or 1.
bool config_bool(const yconfig *tree, const char *path, uint8_t *dst, bool report_missing) {
  if (dst == nullptr) return false;
  const char *current = *dst ? "true" : "false";
  if (yconfig_get(tree, path) == nullptr) {
    if (!report_missing) return true;
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config [%s] is undefined. Use default value [%s]", path, current);
    return false;
  }
  if ((yconfig_get_datatypes(tree, path) & YCONFIG_DATATYPE_BOOL) == 0) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config [%s] cannot be represented by %s. Use default value [%s]", path, "BOOL",
               current);
    return false;
  }
  *dst = yconfig_get_bool(tree, path) ? 1 : 0;
  return true;
}

// This and the wrappers below give the file-local template a linkable name per width. The type of
// d selects the traits, and with them the data-type bit that is tested.
bool config_int8(const yconfig *t, const char *p, int8_t *d, bool r) {
  return read_integer(t, p, d, r);
}
bool config_uint8(const yconfig *t, const char *p, uint8_t *d, bool r) {
  return read_integer(t, p, d, r);
}
bool config_int16(const yconfig *t, const char *p, int16_t *d, bool r) {
  return read_integer(t, p, d, r);
}
bool config_uint16(const yconfig *t, const char *p, uint16_t *d, bool r) {
  return read_integer(t, p, d, r);
}
bool config_int32(const yconfig *t, const char *p, int32_t *d, bool r) {
  return read_integer(t, p, d, r);
}
bool config_uint32(const yconfig *t, const char *p, uint32_t *d, bool r) {
  return read_integer(t, p, d, r);
}
bool config_int64(const yconfig *t, const char *p, int64_t *d, bool r) {
  return read_integer(t, p, d, r);
}
bool config_uint64(const yconfig *t, const char *p, uint64_t *d, bool r) {
  return read_integer(t, p, d, r);
}

// The capacity decides what dst is. With 0 it must be the address of a const char pointer, and
// otherwise a buffer of at least that many bytes. The void pointer hides a mismatch from the
// compiler. There is no quiet mode: a missing key is logged and fails.
bool config_string(const yconfig *tree, const char *path, void *dst, size_t capacity) {
  if (dst == nullptr) return false;
  const char *text = yconfig_get(tree, path);
  if (text == nullptr) {
    if (yconfig_length(tree, path) >= 0)
      CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by string in yaml",
                 path);
    else
      CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] is undefined.", path);
    return false;
  }
  // No copy is made here: the caller receives the pointer that yconfig_get returned and must not
  // use it after that text is gone.
  if (capacity == 0) {
    *static_cast<const char **>(dst) = text;
    return true;
  }
  char *out = static_cast<char *>(dst);
  // strncpy adds no terminator when the text fills its limit, so the last byte must already be
  // zero. Longer text is cut and still counts as success: "hello" with capacity 4 becomes "hel".
  std::memset(out, 0, capacity);
  std::strncpy(out, text, capacity - 1);
  return true;
}

// Unlimited is stored as -1, whether it is written as the word or as the number. Zero is accepted,
// and anything below -1 is refused.
bool config_length(const yconfig *tree, const char *path, int32_t *dst) {
  const char *text = nullptr;
  if (dst == nullptr || !config_string(tree, path, &text, 0)) return false;
  if (config_equals_ignore_case(text, "LENGTH_UNLIMITED")) {
    *dst = -1;
    return true;
  }
  // Starting from *dst lets the integer reader's message show the current default, while *dst
  // stays untouched until the range check has passed.
  int32_t value = *dst;
  if (config_int32(tree, path, &value, true) && value >= -1) {
    *dst = value;
    return true;
  }
  CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] cannot be represented by length.", path,
             text);
  return false;
}

// The word "default" is the only way to obtain -1 here. A written -1 fails the range check, which
// accepts 0 to CONFIG_MAX_DOMAIN_ID inclusive.
bool config_domain_id(const yconfig *tree, const char *path, int32_t *dst) {
  const char *text = nullptr;
  if (dst == nullptr || !config_string(tree, path, &text, 0)) return false;
  if (config_equals_ignore_case(text, "default")) {
    *dst = -1;
    return true;
  }
  // Testing the bit directly, instead of calling config_int32, means that a bad value logs just
  // the one message below.
  if ((yconfig_get_datatypes(tree, path) & YCONFIG_DATATYPE_INT32) != 0) {
    const auto value = static_cast<int32_t>(arch_strtoll(text, nullptr, 0));
    if (value >= 0 && value <= CONFIG_MAX_DOMAIN_ID) {
      *dst = value;
      return true;
    }
  }
  CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] cannot be represented by domainId", path,
             text);
  return false;
}

namespace {

// A text that is one of `words`, or an integer that `valid` accepts (messages
// of config_string and of the integer reader).
template <typename T, size_t N, typename Valid>
bool read_worded(const yconfig *tree, const char *path, T *dst, const ConfigName<T> (&words)[N], Valid valid) {
  const char *text = nullptr;
  if (dst == nullptr || !config_string(tree, path, &text, 0)) return false;
  // Words are matched before numbers and skip `valid`. That is how DURATION_INFINITE_NSEC yields
  // 0xFFFFFFFF, although the same value written as a number is refused by below_one_second.
  if (config_lookup_name(words, text, dst)) return true;
  T value = *dst;
  // A number that `valid` refuses fails without a message from here, so reporting it is left to
  // the caller.
  if (!read_integer(tree, path, &value, true) || !valid(value)) return false;
  *dst = value;
  return true;
}

constexpr ConfigName<int32_t> kDurationSecWords[] = {{"DURATION_INFINITE_SEC", 0x7FFFFFFF}, {"DURATION_ZERO_SEC", 0}};
constexpr ConfigName<uint32_t> kDurationNsecWords[] = {{"DURATION_INFINITE_NSEC", 0xFFFFFFFFu},
                                                       {"DURATION_ZERO_NSEC", 0}};
constexpr ConfigName<int32_t> kTimeSecWords[] = {{"TIME_INVALID_SEC", -1}};
constexpr ConfigName<uint32_t> kTimeNsecWords[] = {{"TIME_INVALID_NSEC", 0xFFFFFFFFu}};

bool below_one_second(uint32_t ns) {
  return ns < CONFIG_NSEC_PER_SEC;
}

}  // namespace

// The bound only excludes negative seconds, so 2147483647 written as a number gives the same value
// as DURATION_INFINITE_SEC.
bool config_duration_sec(const yconfig *tree, const char *path, int32_t *dst) {
  return read_worded(tree, path, dst, kDurationSecWords, [](int32_t v) { return v >= 0; });
}

bool config_duration_nsec(const yconfig *tree, const char *path, uint32_t *dst) {
  return read_worded(tree, path, dst, kDurationNsecWords, below_one_second);
}

// Unlike config_time, this fails on an absent or empty mapping, and does so without a message.
// Both "sec" and "nanosec" are required, since read_worded fails on a missing key.
bool config_duration(const yconfig *tree, const char *path, dds_Duration_t *dst) {
  if (dst == nullptr || !config_is_filled_mapping(tree, path)) return false;
  char buf[CONFIG_PATH_MAX];
  dds_Duration_t value = *dst;
  // Both parts go into a local copy, so a good "sec" beside a bad "nanosec" changes nothing in
  // *dst. The two paths can share buf because the first is fully used before the second is built.
  const bool ok = config_duration_sec(tree, config_path(buf, path, "sec"), &value.sec) &&
                  config_duration_nsec(tree, config_path(buf, path, "nanosec"), &value.nanosec) &&
                  dds_Duration_is_valid(&value);
  if (!ok) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST,
               "Config [%s] cannot be parsed by duration. Use default value [sec: %d, nanosec: %u]", path, dst->sec,
               dst->nanosec);
    return false;
  }
  *dst = value;
  return true;
}

// Stores the time as a single nanosecond count: sec 5 and nanosec 250000000 become 5250000000. The
// seconds are widened to 64 bits before the multiplication, as that product would not fit in 32
// bits. An absent key succeeds and leaves *dst alone.
bool config_time(const yconfig *tree, const char *path, uint64_t *dst) {
  if (dst == nullptr) return false;
  if (!config_key_present(tree, path)) return true;

  // The pair must be a valid time: "TIME_INVALID_SEC" (-1) and an invalid
  // nanosecond count are read, then refused.
  char buf[CONFIG_PATH_MAX];
  dds_Time_t value{};
  // The last below_one_second test is not redundant: TIME_INVALID_NSEC matches as a word and so
  // bypasses the check inside read_worded.
  const bool ok =
      config_is_filled_mapping(tree, path) &&
      read_worded(tree, config_path(buf, path, "sec"), &value.sec, kTimeSecWords, [](int32_t v) { return v >= -1; }) &&
      read_worded(tree, config_path(buf, path, "nanosec"), &value.nanosec, kTimeNsecWords, below_one_second) &&
      dds_Time_is_valid(&value) && below_one_second(value.nanosec);
  if (!ok) {
    // *dst holds one combined number, so it is split into seconds and nanoseconds just for the
    // message.
    dds_Duration_t current{};
    rtps_time_to_dds_duration(*dst, &current);
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config [%s] cannot be parsed by time. Use default value [sec: %d, nanosec: %u]",
               path, current.sec, current.nanosec);
    return false;
  }
  *dst = static_cast<uint64_t>(value.sec) * CONFIG_NSEC_PER_SEC + value.nanosec;
  return true;
}
