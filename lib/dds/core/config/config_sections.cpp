// Data, wire, locator and switch sections of the configuration: "/DATA", the
// top-level switches, "/BUILTIN_ENDPOINT_SET", "/WIRE" and the two "/LOCATOR"
// lists.

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <korvodds/arch.h>

#include "config.h"
#include "config_log.h"
#include "config_net.h"

namespace {

// Reads keys from a parsed yconfig tree into caller-owned structs, checking and converting values
// on the way. The readers build key paths with config_path in a local buffer and hand them to the
// typed config_* functions; enumerated texts also go through name tables. Optional keys that are
// absent leave the present value standing, so the structs must hold their defaults before a reader
// runs. Per-domain tables share one layout, indexed through domain_slot. A failure is not rolled
// back: what was stored before it stays.
constexpr uint32_t kMinMtu = 508;
constexpr uint32_t kMaxMtu = 65507;
constexpr uint32_t kMinBufferCapacity = 256;
constexpr uint32_t kMinShmemSize = 8;
constexpr uint32_t kMaxParticipantId = 119;

// Slot of a per-domain table for a domain id read by config_domain_id.
size_t domain_slot(int32_t domain) {
  // Slot 0 belongs to the default domain, which arrives as a negative number, and real domains
  // move up by one: domain 0 gives 1 and domain 5 gives 6. The result is used directly as an array
  // index, so the upper bound rests on the range that config_domain_id accepts.
  return domain < 0 ? 0 : static_cast<size_t>(domain) + 1;
}

using EnumName = ConfigName<uint32_t>;

// An absent key leaves the present entries alone, while an empty list or a value that is no
// sequence sets the count to zero. The first element that cannot be read ends the call with false,
// and the elements before it stay written.
bool read_data_sharing(const yconfig *tree, const char *section, ConfigData *data) {
  char key[CONFIG_PATH_MAX];
  config_path(key, section, "data_sharing");
  if (!config_key_present(tree, key)) return true;
  if (yconfig_type(tree, key) != YCONFIG_TYPE_SEQUENCE) {
    data->data_sharing_count = 0;
    return true;
  }
  const auto n = static_cast<uint32_t>(yconfig_length(tree, key));
  data->data_sharing_count = n;
  if (n == 0) return true;
  // A list that is too long is cut, not rejected. The clamp has to come before the loop, which
  // runs up to the stored count and indexes the fixed array with it.
  if (n > CONFIG_DATA_SHARING_MAX) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config %s will be parse up to %d items.", key,
               static_cast<int>(CONFIG_DATA_SHARING_MAX));
    data->data_sharing_count = CONFIG_DATA_SHARING_MAX;
  }
  static constexpr EnumName kKinds[] = {
      {"disable", CONFIG_DATA_SHARING_DISABLE},
      {"auto", CONFIG_DATA_SHARING_AUTO},
      {"explicit", CONFIG_DATA_SHARING_EXPLICIT},
  };
  char buf[CONFIG_PATH_MAX];
  for (uint32_t i = 0; i < data->data_sharing_count; ++i) {
    // Works on a copy, so an element with one bad key leaves its slot as it was.
    ConfigDataSharing entry = data->data_sharing[i];
    const char *kind = nullptr;
    uint32_t kind_value = 0;
    const auto idx = static_cast<int32_t>(i);
    // The chain stops at the first bad key, so config_lookup_name runs only after config_string
    // has supplied the text for `kind`. The calls can share `buf` because && finishes one before
    // the next path is built.
    const bool ok =
        config_string(tree, config_path(buf, key, idx, "topic"), &entry.topic, 0) &&
        config_string(tree, config_path(buf, key, idx, "kind"), &kind, 0) &&
        config_lookup_name(kKinds, kind, &kind_value) &&
        config_uint64(tree, config_path(buf, key, idx, "max_samples"), &entry.max_samples, true) &&
        config_uint64(tree, config_path(buf, key, idx, "max_size_per_sample"), &entry.max_size_per_sample, true);
    if (!ok) {
      CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by DataSharing.", key);
      return false;
    }
    entry.kind = static_cast<int32_t>(kind_value);
    data->data_sharing[i] = entry;
  }
  return true;
}

// Reads an enumerated top-level switch when present.
template <typename Apply>
bool read_switch(const yconfig *tree, const char *path, Apply apply) {
  // A missing key counts as success and `apply` is not called, so the destination captured by the
  // callback keeps its default.
  if (!config_key_present(tree, path)) return true;
  const char *text = nullptr;
  if (!config_string(tree, path, &text, 0)) return false;
  return apply(text);
}

// Applies an interface text to one entry of the interface table.
void set_interface(ConfigInterface *entry, const char *text) {
  // Clearing the buffer first gives both paths a terminated string: "auto" leaves the name empty,
  // and the strncpy below writes at most sizeof - 1 bytes, so the last byte stays zero. Longer
  // texts are cut.
  std::memset(entry->name, 0, sizeof entry->name);
  if (config_equals_ignore_case(text, "auto")) {
    entry->kind = CONFIG_INTERFACE_AUTO;
    return;
  }
  uint32_t address = 0;
  entry->kind = config_parse_ipv4(text, &address) ? CONFIG_INTERFACE_ADDRESS : CONFIG_INTERFACE_NAME;
  std::strncpy(entry->name, text, sizeof entry->name - 1);
}

// Accepts two forms. A plain text goes to slot 0, the default. A filled list holds domain and
// interface pairs, so a pair for domain 3 goes to slot 4, and a later pair for the same domain
// replaces the earlier one. A list without a default entry does not touch slot 0, which
// config_wire checks afterwards.
bool read_interfaces(const yconfig *tree, const char *section, ConfigWire *wire) {
  char key[CONFIG_PATH_MAX];
  char buf[CONFIG_PATH_MAX];
  config_path(key, section, "interface");
  const char *text = nullptr;
  if (!config_is_filled_sequence(tree, key)) {
    if (!config_string(tree, key, &text, 0)) return false;
    set_interface(&wire->interfaces[0], text);
    return true;
  }
  const int32_t n = yconfig_length(tree, key);
  for (int32_t i = 0; i < n; ++i) {
    int32_t domain = 0;
    if (!config_domain_id(tree, config_path(buf, key, i, "domain"), &domain) ||
        !config_string(tree, config_path(buf, key, i, "interface"), &text, 0))
      return false;
    set_interface(&wire->interfaces[domain_slot(domain)], text);
  }
  return true;
}

// Releases the list together with its elements. They are freed with std::free, so they must come
// from malloc or calloc, as the ones added by config_static_destination_locator do. A null list is
// accepted.
void free_locator_list(pn_linkedlist *list) {
  if (list == nullptr) return;
  while (list->size > 0) std::free(list->remove_first(list));
  pn_linkedlist_destroy(list);
}

// Reads one "/LOCATOR/static" element into `loc`; logs what it rejects.
bool read_static_locator(const yconfig *tree, const char *section, int32_t i, StaticDestinationLocator *loc) {
  // The buffer is reused for the three keys, so a message prints the path built last. `loc` is
  // written at the very end, and a rejected element leaves it unchanged.
  char buf[CONFIG_PATH_MAX];
  int32_t domain = 0;
  config_path(buf, section, i, "domain");
  if (!config_domain_id(tree, buf, &domain)) return false;
  if (domain < 0) {
    // "default" names no domain of its own; a fixed destination needs one.
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] cannot be represented by domainId", buf,
               yconfig_get(tree, buf));
    return false;
  }
  const char *text = nullptr;
  // The text is read before the number because the message below prints it. This call also leaves
  // the participant path in `buf` for config_uint32, so the two statements must stay in this
  // order.
  if (!config_string(tree, config_path(buf, section, i, "participant"), &text, 0)) return false;
  uint32_t participant = 0;
  // Accepts 0 to 119; 120 is rejected, not clamped. The bound also makes the later narrowing to
  // int16_t lossless.
  if (!config_uint32(tree, buf, &participant, true) || participant > kMaxParticipantId) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] cannot be represented by participantId",
               buf, text);
    return false;
  }
  if (!config_string(tree, config_path(buf, section, i, "addr"), &text, 0)) return false;
  uint32_t address = 0;
  if (!config_parse_ipv4(text, &address)) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] cannot be represented by IPv4", buf, text);
    return false;
  }
  if (address == 0) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] is not allowed in Locator", buf, text);
    return false;
  }
  loc->domain = domain;
  loc->participant = static_cast<int16_t>(participant);
  loc->address = address;
  return true;
}

}  // namespace

bool config_parse_ipv4(const char *text, uint32_t *address) {
  uint32_t network_order = 0;
  if (text == nullptr || !arch_strtoip(text, &network_order)) return false;
  *address = ntohl(network_order);
  return true;
}

// Asks for the number of interfaces, fetches the records into a vector of that size and picks the
// first one marked as loopback. The record is copied to malloc memory because the vector ends with
// this call, and the caller owns the copy. Null means no interface, no loopback among them, or no
// memory.
arch_nicinfo *config_copy_loopback_nic() {
  const int32_t count = arch_nicinfo_enumerate(nullptr, 0);
  if (count <= 0) return nullptr;
  std::vector<arch_nicinfo> records(static_cast<size_t>(count));  // zeroed
  const int32_t filled = arch_nicinfo_enumerate(records.data(), count);
  // Uses the count from the second call, since the set of interfaces can change between the two.
  // Zero or a negative count skips the loop.
  for (int32_t i = 0; i < filled; ++i) {
    if (!records[static_cast<size_t>(i)].loopback) continue;
    auto *copy = static_cast<arch_nicinfo *>(std::malloc(sizeof(arch_nicinfo)));
    if (copy != nullptr) *copy = records[static_cast<size_t>(i)];
    return copy;
  }
  return nullptr;
}

// An absent key or "auto" keeps `*dst` and counts as success. A number outside the limits is
// pulled to the nearer one and also succeeds: 100 becomes 508, 70000 becomes 65507 and 1500 stays.
// A value that cannot be read as a number gives false.
bool config_mtu(const yconfig *tree, const char *path, uint32_t *dst) {
  const char *text = yconfig_get(tree, path);
  if (text == nullptr || config_equals_ignore_case(text, "auto")) return true;
  // Parsing into a local keeps the default intact, so the message can still name it after a failed
  // read.
  uint32_t value = *dst;
  if (!config_uint32(tree, path, &value, true)) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT,
               "Config Invalid configuration. [%s] cannot be represented by MTU. Use default value [%u]", path, *dst);
    return false;
  }
  if (value < kMinMtu) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST,
               "Config Invalid configuration. [%s: %u] is lower than minimum mtu size [%u]. Use minimum mtu size", path,
               value, kMinMtu);
    value = kMinMtu;
  } else if (value > kMaxMtu) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST,
               "Config Invalid configuration. [%s: %u] is greater than maximum mtu size [%u]. Use maximum mtu size",
               path, value, kMaxMtu);
    value = kMaxMtu;
  }
  *dst = value;
  return true;
}

// The `ok &=` form lets the later reads run after an earlier one has failed; with && one bad key
// would cost the keys behind it.
bool config_data_extension_qos(const yconfig *tree, const char *path, ConfigData *data) {
  char buf[CONFIG_PATH_MAX];
  bool ok = config_bool(tree, config_path(buf, path, "allow_loopback"), &data->allow_loopback, false);
  ok &= config_bool(tree, config_path(buf, path, "dynamic_buffer"), &data->dynamic_buffer, false);
  ok &= config_bool(tree, config_path(buf, path, "intra_process"), &data->intra_process, false);

  // The limiter spaces datagrams by their payload bits; 2.5 % headroom covers
  // the UDP/IP headers it does not count. Exact integer arithmetic: 1.025 has
  // no exact double, and 10^6 * 1.025 would truncate to 1,024,999.
  ok &= config_uint64(tree, config_path(buf, path, "tx_limit"), &data->tx_limit, false);
  // The 128-bit product cannot overflow, and a result beyond 64 bits is capped. 1,000,000 gives
  // 41,000,000 / 40 = 1,025,000, and 0 stays 0. The factor also applies to a default that no key
  // replaced, so `data` must arrive with an unscaled limit.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(data->tx_limit) * 41 / 40;
  data->tx_limit = scaled > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(scaled);

  ok &= config_mtu(tree, config_path(buf, path, "mtu"), &data->mtu);

  // A key left out keeps its default without a word: a file holds only what
  // its user chose to change.
  if (config_uint32(tree, config_path(buf, path, "buffer_capacity"), &data->buffer_capacity, false) &&
      data->buffer_capacity < kMinBufferCapacity) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST,
               "Config Invalid configuration: %s/buffer_capacity must be at least bitmap_capacity (current = %u). "
               "Set to minimum size (%u)",
               path, data->buffer_capacity, kMinBufferCapacity);
    // Zero is raised as well, unlike shmem_size below: 0 and 100 both end as 256.
    data->buffer_capacity = kMinBufferCapacity;
  }
  // Zero is a value of its own here and passes unchanged; the minimum applies to nonzero sizes. So
  // 0 stays 0, 5 becomes 8 and 8 is kept.
  if (config_uint32(tree, config_path(buf, path, "shmem_size"), &data->shmem_size, false) && data->shmem_size > 0 &&
      data->shmem_size < kMinShmemSize) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST,
               "Config Invalid configuration: %s/shmem_size must be at least 8 or zero (current = %u). Set to "
               "minimum size (%u)",
               path, data->shmem_size, kMinShmemSize);
    data->shmem_size = kMinShmemSize;
  }
  ok &= read_data_sharing(tree, path, data);
  return ok;
}

// The lambda gets its text from read_switch and fills `*dst` through the name table. An unknown
// name fails the call and does not fall back to a default.
bool config_ntp_time_method(const yconfig *tree, const char *path, uint32_t *dst) {
  return read_switch(tree, path, [&](const char *text) {
    static constexpr EnumName kNames[] = {{"STANDARD", CONFIG_NTP_TIME_STANDARD}, {"CONNEXT", CONFIG_NTP_TIME_CONNEXT}};
    if (config_lookup_name(kNames, text, dst)) return true;
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by NTPTimeMethod", path);
    return false;
  });
}

bool config_io_passthrough(const yconfig *tree, const char *path, uint32_t *dst) {
  return read_switch(tree, path, [&](const char *text) {
    static constexpr EnumName kNames[] = {{"true", 1}, {"false", 0}};
    if (config_lookup_name(kNames, text, dst)) return true;
    // Accepted although the table lacks it: "auto" is stored as 0 and counts as success, while
    // other unknown texts fail.
    if (config_equals_ignore_case(text, "auto")) {
      CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config [%s: %s] is no longer used. Set to default value: false", path, text);
      *dst = 0;
      return true;
    }
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] cannot be represented by io passthrough",
               path, text);
    return false;
  });
}

bool config_typehash_method(const yconfig *tree, const char *path, uint32_t *dst) {
  return read_switch(tree, path, [&](const char *text) {
    static constexpr EnumName kNames[] = {{"typeobject", CONFIG_TYPEHASH_TYPEOBJECT},
                                          {"metastring", CONFIG_TYPEHASH_METASTRING},
                                          {"none", CONFIG_TYPEHASH_NONE}};
    if (config_lookup_name(kNames, text, dst)) return true;
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] cannot be represented by typehash method",
               path, text);
    return false;
  });
}

// Switches are read independently, so one bad key makes the result false without stopping the keys
// after it.
bool config_extra_conf(const yconfig *tree, const char *prefix, ConfigExtra *extra) {
  char buf[CONFIG_PATH_MAX];
  bool ok = config_bool(tree, config_path(buf, prefix, "BATCH_PROCESSING"), &extra->batch_processing, false);
  ok &= config_bool(tree, config_path(buf, prefix, "USE_VENDOR_SPECIFIC_PARAMETER"),
                    &extra->use_vendor_specific_parameter, false);
  ok &= config_bool(tree, config_path(buf, prefix, "IMPLICIT_SHUTDOWN"), &extra->implicit_shutdown, false);
  ok &= config_int32(tree, config_path(buf, prefix, "MULTICAST_MINIMUM_PARTICIPANT_COUNT"),
                     &extra->multicast_minimum_participant_count, false);
  ok &= config_uint32(tree, config_path(buf, prefix, "HEARTBEAT_PER_MAX_SAMPLES"), &extra->heartbeat_per_max_samples,
                      false);
  ok &= config_ntp_time_method(tree, config_path(buf, prefix, "NTP_TIME_METHOD"), &extra->ntp_time_method);
  ok &= config_io_passthrough(tree, config_path(buf, prefix, "IO_PASSTHROUGH"), &extra->io_passthrough);
  ok &= config_typehash_method(tree, config_path(buf, prefix, "TYPEHASH_METHOD"), &extra->typehash_method);
  ok &= config_uint64(tree, config_path(buf, prefix, "EVENT_DATA_BUFFER_MAX_SIZE"), &extra->event_data_buffer_max_size,
                      false);
  return ok;
}

// A list replaces the default set and is not added to it. An absent key keeps the default, while a
// present key that is no filled list stores 0, meaning no endpoints. Unknown names are logged and
// skipped, so the result is true in every case.
bool config_builtinEndpoint(const yconfig *tree, const char *path, uint32_t *dst) {
  static constexpr EnumName kEndpoints[] = {
      {"PARTICIPANT_ANNOUNCER", 0x1},
      {"PARTICIPANT_DETECTOR", 0x2},
      {"PUBLICATION_ANNOUNCER", 0x4},
      {"PUBLICATION_DETECTOR", 0x8},
      {"SUBSCRIPTION_ANNOUNCER", 0x10},
      {"SUBSCRIPTION_DETECTOR", 0x20},
      {"PARTICIPANT_PROXY_ANNOUNCER", 0x40},
      {"PARTICIPANT_PROXY_DETECTOR", 0x80},
      {"PARTICIPANT_STATE_ANNOUNCER", 0x100},
      {"PARTICIPANT_STATE_DETECTOR", 0x200},
      {"PARTICIPANT_MESSAGE_DATA_WRITER", 0x400},
      {"PARTICIPANT_MESSAGE_DATA_READER", 0x800},
      {"SECURE_PUBLICATION_WRITER", 0x10000},
      {"SECURE_PUBLICATION_READER", 0x20000},
      {"SECURE_SUBSCRIPTION_WRITER", 0x40000},
      {"SECURE_SUBSCRIPTION_READER", 0x80000},
      {"SECURE_PARTICIPANT_MESSAGE_WRITER", 0x100000},
      {"SECURE_PARTICIPANT_MESSAGE_READER", 0x200000},
      {"PARTICIPANT_STATELESS_MESSAGE_WRITER", 0x400000},
      {"PARTICIPANT_STATELESS_MESSAGE_READER", 0x800000},
      {"SECURE_PARTICIPANT_VOLATILE_MESSAGE_WRITER", 0x1000000},
      {"SECURE_PARTICIPANT_VOLATILE_MESSAGE_READER", 0x2000000},
      {"PARTICIPANT_SECURE_WRITER", 0x4000000},
      {"PARTICIPANT_SECURE_READER", 0x8000000},
  };
  if (!config_key_present(tree, path)) return true;
  if (!config_is_filled_sequence(tree, path)) {
    *dst = 0;
    return true;
  }
  // Bits are gathered in a local and stored after the loop: PARTICIPANT_ANNOUNCER and
  // PARTICIPANT_DETECTOR give 0x1 | 0x2 = 0x3. A repeated name changes nothing, and a list without
  // a known name ends as 0.
  uint32_t set = 0;
  char buf[CONFIG_PATH_MAX];
  const int32_t n = yconfig_length(tree, path);
  for (int32_t i = 0; i < n; ++i) {
    config_path(buf, path, i, nullptr);
    const char *text = yconfig_get(tree, buf);
    uint32_t bit = 0;
    if (text != nullptr && config_lookup_name(kEndpoints, text, &bit)) {
      set |= bit;
    } else {
      CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config [%s: %s] cannot be represented by endpoint", buf,
                 text != nullptr ? text : "(not a text)");
    }
  }
  *dst = set;
  return true;
}

bool config_wire(const yconfig *tree, const char *path, ConfigWire *wire) {
  char buf[CONFIG_PATH_MAX];
  // Keys left out keep their defaults silently ("auto" for the interface), and
  // one bad key does not cost the others: each is read on its own.
  bool ok = !config_key_present(tree, config_path(buf, path, "interface")) || read_interfaces(tree, path, wire);
  // Fetched just when the pointer is still null, so a second call on the same struct does not lose
  // the copy it owns. Finding no loopback interface leaves `ok` as it is.
  if (wire->loopback_nic == nullptr) wire->loopback_nic = config_copy_loopback_nic();
  // A list that names specific domains leaves slot 0 alone, so this catches a struct that arrived
  // without a default interface. The remaining keys are still read afterwards.
  if (wire->interfaces[0].kind == CONFIG_INTERFACE_UNSET) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] Failed to configure default value interface",
               path);
    ok = false;
  }
  ok &= config_bool(tree, config_path(buf, path, "dontroute"), &wire->dontroute, false);
  ok &= config_int32(tree, config_path(buf, path, "rtps/sndbuf"), &wire->sndbuf, false);
  ok &= config_int32(tree, config_path(buf, path, "rtps/rcvbuf"), &wire->rcvbuf, false);
  ok &= config_bool(tree, config_path(buf, path, "enable_loopback"), &wire->enable_loopback, false);
  ok &= config_bool(tree, config_path(buf, path, "enable_mobility"), &wire->enable_mobility, false);
  ok &= config_bool(tree, config_path(buf, path, "enable_broadcast"), &wire->enable_broadcast, false);
  ok &= config_bool(tree, config_path(buf, path, "disable_udp_checksum"), &wire->disable_udp_checksum, false);
  if (!ok) CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by wire", path);
  return ok;
}

// A slot holds null, meaning "auto", or a heap string owned by the table, so the caller must pass
// slots that are null or can be freed. Reading stops at the first bad element and keeps the slots
// already set. A key that is no filled list gives false without a message.
bool config_source_locator(const yconfig *tree, const char *path, char *(&source_locators)[CONFIG_DOMAIN_SLOTS]) {
  if (!config_is_filled_sequence(tree, path)) return false;
  char buf[CONFIG_PATH_MAX];
  const int32_t n = yconfig_length(tree, path);
  bool ok = true;
  for (int32_t i = 0; ok && i < n; ++i) {
    int32_t domain = 0;
    const char *text = nullptr;
    // After both reads `buf` holds the addr path, which the IPv4 message below prints.
    ok = config_domain_id(tree, config_path(buf, path, i, "domain"), &domain) &&
         config_string(tree, config_path(buf, path, i, "addr"), &text, 0);
    if (!ok) break;
    char *copy = nullptr;
    if (!config_equals_ignore_case(text, "auto")) {
      uint32_t address = 0;
      // The parse is a check; the slot keeps the address as text.
      if (!config_parse_ipv4(text, &address)) {
        CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] cannot be represented by IPv4", buf,
                   text);
        ok = false;
        break;
      }
      copy = strdup(text);
      if (copy == nullptr) {
        CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config out of memory: cannot allocation memory");
        ok = false;
        break;
      }
    }
    // The new value is complete before the old one is freed, so a failed parse or strdup leaves
    // the slot intact. If a domain is listed twice the later element wins, and "auto" clears an
    // earlier address.
    char *&slot = source_locators[domain_slot(domain)];
    std::free(slot);
    slot = copy;
  }
  if (!ok)
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by SourceLocator.", path);
  return ok;
}

// `*static_locators` must be null or a list whose elements can be freed, because an old list is
// released here. The new list is handed over before it is filled, so after a failed element the
// caller still owns it, with the elements added so far, and has to free it.
bool config_static_destination_locator(const yconfig *tree, const char *path, pn_linkedlist **static_locators) {
  if (!config_is_filled_sequence(tree, path)) return false;
  // Created before the old list is freed, so running out of memory here leaves the caller's list
  // in place.
  pn_linkedlist *list = pn_linkedlist_create(5, 0);
  if (list == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config out of memory: cannot allocation memory");
    return false;
  }
  free_locator_list(*static_locators);
  *static_locators = list;

  const int32_t n = yconfig_length(tree, path);
  for (int32_t i = 0; i < n; ++i) {
    // Until add_last succeeds the element belongs to this loop, which frees it on failure;
    // afterwards the list owns it. When calloc itself fails, the free below gets null and does
    // nothing.
    auto *loc = static_cast<StaticDestinationLocator *>(std::calloc(1, sizeof(StaticDestinationLocator)));
    bool ok = loc != nullptr;
    if (!ok) CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config out of memory: cannot allocation memory");
    ok = ok && read_static_locator(tree, path, i, loc);
    if (ok && list->add_last(list, loc) == 0) {
      CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Cannot add locator to list");
      ok = false;
    }
    if (!ok) {
      std::free(loc);
      CONFIG_LOG(CONFIG_LEVEL_REJECT,
                 "Config Invalid configuration. [%s] cannot be represented by StaticDestincationLocator.", path);
      return false;
    }
  }
  return true;
}

// Pointers to elements of the list are dead after this call, and so is the caller's list pointer,
// which is not reset.
void config_free_static_locators(pn_linkedlist *list) {
  free_locator_list(list);
}
