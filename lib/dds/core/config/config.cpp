// The configuration record: defaults, the file search, loading in section order,
// and the life of the process-wide KORVODDS_CONFIG.
//
// config_init does its work under config_lock and publishes `tree` last, so the
// lock-free fast path (tree already set) never sees a half-read record.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "config_log.h"
#include "config_net.h"
#include "config_qos.h"
#include "config_static.h"
#include "rtps_time.h"

Config *KORVODDS_CONFIG = nullptr;
const char *KORVODDS_CONFIG_FILE_PATH = nullptr;

namespace {

// Serialises config_init (spin flag: 0 free, 1 held).
std::atomic<uint8_t> config_lock{0};

// The chosen file path behind KORVODDS_CONFIG_FILE_PATH (set once).
std::string config_file_path;

// Log file paths of the two logger records; they outlive the record because
// the library logger is released after the configuration.
char logging_path_buffer[CONFIG_LOG_PATH_MAX];
char security_logging_path_buffer[CONFIG_LOG_PATH_MAX];

std::atomic_ref<Config *> global_config() {
  return std::atomic_ref<Config *>(KORVODDS_CONFIG);
}

// ---- Top-level keys ------------------------------------------------------------

struct TimeKey {
  const char *path;
  uint64_t Config::*field;
  uint64_t default_value;
};

// Read in this order; the announce flag sits between the announce interval and
// the built-in heartbeat interval (see read_top_level).
constexpr TimeKey kAnnounceTimes[] = {
    {"/PARTICIPANT_ANNOUNCE_DELAY", &Config::participant_announce_delay, 0},
    {"/PARTICIPANT_ANNOUNCE_INTERVAL", &Config::participant_announce_interval, 5000000000ULL},
};
constexpr TimeKey kLaterTimes[] = {
    {"/BUILTIN_HEARTBEAT_INTERVAL", &Config::builtin_heartbeat_interval, 15000000ULL},
    {"/HEARTBEAT_INTERVAL", &Config::heartbeat_interval, 3000000000ULL},
    {"/LEASE_DURATION", &Config::lease_duration, 10000000000ULL},
    {"/MAX_PEER_LEASE_DURATION", &Config::max_peer_lease_duration, 300000000000ULL},
};
constexpr const char *kMaxRemoteParticipantsKey = "/MAX_REMOTE_PARTICIPANTS";
constexpr uint32_t kDefaultMaxRemoteParticipants = 2048;
constexpr const char *kAssertUnicastKey = "/PARTICIPANT_ANNOUNCE_ASSERT_UNICAST";
constexpr uint32_t kDefaultBuiltinEndpointSet = 0xC3F;

bool read_top_level(const yconfig *tree, const char *, Config *config) {
  for (const TimeKey &k : kAnnounceTimes) (void)config_time(tree, k.path, &(config->*k.field));
  (void)config_bool(tree, kAssertUnicastKey, &config->participant_announce_assert_unicast, false);
  for (const TimeKey &k : kLaterTimes) (void)config_time(tree, k.path, &(config->*k.field));
  (void)config_uint32(tree, kMaxRemoteParticipantsKey, &config->max_remote_participants, false);
  return true;
}

// ---- Section table ------------------------------------------------------------

// One section of the file, read in table order. Readers that start from an
// earlier section's result come after it. The QoS default sections lead the
// table and the static-discovery section goes between persistence and
// security.
struct SectionReader {
  const char *path;
  bool only_when_present;
  bool (*read)(const yconfig *tree, const char *path, Config *config);
};

constexpr SectionReader kSections[] = {
    {"", false, [](const yconfig *t, const char *, Config *) { return config_qos_sections(t); }},
    {"", false, read_top_level},
    {"/BUILTIN_ENDPOINT_SET", false,
     [](const yconfig *t, const char *p, Config *c) { return config_builtinEndpoint(t, p, &c->builtin_endpoint_set); }},
    {"/DATA", true,
     [](const yconfig *t, const char *p, Config *c) { return config_data_extension_qos(t, p, &c->data); }},
    {"", false, [](const yconfig *t, const char *p, Config *c) { return config_extra_conf(t, p, &c->extra); }},
    {"/LOGGING", false,
     [](const yconfig *t, const char *p, Config *c) { return config_logger(t, p, &c->logging, logging_path_buffer); }},
    {"/WIRE", false, [](const yconfig *t, const char *p, Config *c) { return config_wire(t, p, &c->wire); }},
    {"/LOCATOR/source", false,
     [](const yconfig *t, const char *p, Config *c) { return config_source_locator(t, p, c->source_locators); }},
    {"/LOCATOR/static", true,
     [](const yconfig *t, const char *p, Config *c) {
       return config_static_destination_locator(t, p, &c->static_locators);
     }},
    {"/MONITORING", true,
     [](const yconfig *t, const char *p, Config *c) { return config_monitoring(t, p, &c->monitoring); }},
    {"/PERSISTENT_SERVICE", false,
     [](const yconfig *t, const char *p, Config *c) {
       return config_persistent_service_desc(t, p, &c->persistent_service);
     }},
    {"/STATIC_DISCOVERY", true,
     [](const yconfig *t, const char *p, Config *c) { return config_static_discovery(t, p, &c->static_discovery); }},
    {"/SECURITY", true,
     [](const yconfig *t, const char *p, Config *c) {
       return config_security(t, p, &c->security, security_logging_path_buffer);
     }},
};

// The announce interval must leave room for at least one announcement inside
// the lease: 2 s below a lease of 10 s or more, else 80 % of the lease.
void limit_announce_interval(Config *config) {
  const uint64_t lease = config->lease_duration;
  const uint64_t cap =
      lease >= 10000000000ULL ? lease - 2000000000ULL : static_cast<uint64_t>(static_cast<double>(lease) * 0.8);
  if (config->participant_announce_interval > cap) {
    config->participant_announce_interval = cap;
    CONFIG_LOG(CONFIG_LEVEL_ADJUST,
               "Config PARTICIPANT_ANNOUNCE_INTERVAL is changed to %lu: interval is too long for LEASE_DURATION",
               static_cast<unsigned long>(cap));
  }
}

// Every key the file may hold at its top level. A key outside this list is
// read by nobody, so a misspelt section ("WIRES") would otherwise be dropped
// without a word. PROFILE is the QoS profile list, which may share the file.
constexpr const char *kTopLevelKeys[] = {
    "PARTICIPANT_QOS_DEFAULT",
    "TOPIC_QOS_DEFAULT",
    "PUBLISHER_QOS_DEFAULT",
    "SUBSCRIBER_QOS_DEFAULT",
    "DATAWRITER_QOS_DEFAULT",
    "DATAREADER_QOS_DEFAULT",
    "BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT",
    "BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT",
    "BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT",
    "BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT",
    "BUILTIN_PARTICIPANT_READER_QOS_DEFAULT",
    "BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT",
    "BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT",
    "BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT",
    "BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT",
    "BUILTIN_PARTICIPANT_MESSAGE_TOPIC",
    "BUILTIN_PARTICIPANT_TOPIC",
    "BUILTIN_PUBLICATIONS_TOPIC",
    "BUILTIN_SUBSCRIPTIONS_TOPIC",
    "PARTICIPANT_ANNOUNCE_DELAY",
    "PARTICIPANT_ANNOUNCE_INTERVAL",
    "PARTICIPANT_ANNOUNCE_ASSERT_UNICAST",
    "BUILTIN_HEARTBEAT_INTERVAL",
    "HEARTBEAT_INTERVAL",
    "LEASE_DURATION",
    "BUILTIN_ENDPOINT_SET",
    "DATA",
    "BATCH_PROCESSING",
    "USE_VENDOR_SPECIFIC_PARAMETER",
    "IMPLICIT_SHUTDOWN",
    "MULTICAST_MINIMUM_PARTICIPANT_COUNT",
    "HEARTBEAT_PER_MAX_SAMPLES",
    "NTP_TIME_METHOD",
    "IO_PASSTHROUGH",
    "TYPEHASH_METHOD",
    "EVENT_DATA_BUFFER_MAX_SIZE",
    "LOGGING",
    "WIRE",
    "LOCATOR",
    "MONITORING",
    "PERSISTENT_SERVICE",
    "STATIC_DISCOVERY",
    "SECURITY",
    "PROFILE",
};

void warn_unknown_top_level_keys(const yconfig *tree) {
  const int32_t n = yconfig_type(tree, "/") == YCONFIG_TYPE_MAPPING ? yconfig_length(tree, "/") : 0;
  for (int32_t i = 0; i < n; ++i) {
    const char *key = yconfig_key(tree, "/", i);
    if (key == nullptr) continue;
    bool known = false;
    for (const char *k : kTopLevelKeys) known = known || std::strcmp(k, key) == 0;
    if (!known) CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Unknown section [%s] is ignored", key);
  }
}

bool file_exists(const char *path) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

void set_global_log_level() {
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN);
}

}  // namespace

void config_set_defaults(Config *c) {
  // Everything the load may have put on the heap is released first, so that a
  // record can be reset any number of times.
  config_destroy(c);
  yconfig_destroy(c->tree);
  std::memset(static_cast<void *>(c), 0, sizeof *c);

  for (const TimeKey &k : kAnnounceTimes) c->*k.field = k.default_value;
  for (const TimeKey &k : kLaterTimes) c->*k.field = k.default_value;
  c->builtin_endpoint_set = kDefaultBuiltinEndpointSet;
  c->max_remote_participants = kDefaultMaxRemoteParticipants;

  c->data.dynamic_buffer = 1;
  // A participant takes its own discovery and data messages: a writer and a
  // reader of one participant match, as users of DDS expect.
  c->data.allow_loopback = 1;
  c->data.mtu = 1472;
  c->data.buffer_capacity = 512;
  c->data.sample_batch_size = 128;

  c->extra.batch_processing = 1;
  c->extra.implicit_shutdown = 1;
  c->extra.multicast_minimum_participant_count = 3;
  c->extra.heartbeat_per_max_samples = 8;
  c->extra.ntp_time_method = CONFIG_NTP_TIME_STANDARD;
  c->extra.typehash_method = CONFIG_TYPEHASH_METASTRING;
  c->extra.event_data_buffer_max_size = 1024;

  // File limits only matter once "/LOGGING" selects a file; these match the
  // logger's own file defaults.
  c->logging.type = GLOG_TYPE_STDOUT;
  c->logging.level = GLOG_LEVEL_WARN;
  c->logging.tag = "KorvoDDS";
  c->logging.max_size = 16ULL * 1024 * 1024;
  c->logging.max_rotation = 8;

  c->wire.interfaces[0].kind = CONFIG_INTERFACE_AUTO;
  c->wire.sndbuf = 1048576;
  c->wire.rcvbuf = 1048576;

  c->monitoring.publication_period = {1, 0};

  c->persistent_service.enable_reader_bulk_insert = 1;

  c->security.encrypt_method = "STANDARD";
  c->security.logging.type = GLOG_TYPE_STDOUT;
  c->security.logging.level = GLOG_LEVEL_VERBOSE;
  c->security.logging.max_size = 16ULL * 1024 * 1024;
  c->security.logging.max_rotation = 8;
}

void config_read_sections(Config *config, const yconfig *tree) {
  warn_unknown_top_level_keys(tree);
  for (const SectionReader &s : kSections) {
    if (s.only_when_present && !config_key_present(tree, s.path)) continue;
    (void)s.read(tree, s.path, config);
  }
  limit_announce_interval(config);
}

bool config_load(Config *config, const char *path) {
  config_set_defaults(config);
  set_global_log_level();
  yconfig *tree = yconfig_create(path);
  if (tree == nullptr) return false;
  config_read_sections(config, tree);
  config->tree = tree;
  return true;
}

std::string config_search_file(const char *etc_path, const char *old_etc_path) {
  const char *env = std::getenv("KORVODDS_CONFIG");
  const char *candidate = env != nullptr ? env : "korvodds.yaml";
  if (file_exists(candidate)) return candidate;
  if (file_exists(etc_path)) return etc_path;
  if (file_exists(old_etc_path)) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Configuration path %s is deprecated. Please use %s", old_etc_path,
               etc_path);
    return old_etc_path;
  }
  return etc_path;
}

namespace {

// The line that tells a person which file was wanted and why it was not
// taken: the files the search looked at when none exists, else the chosen
// file with the YAML parser's line and column.
void describe_load_failure(Config *config, const char *path, const yconfig_error &error) {
  char *out = config->file_problem;
  const size_t size = sizeof config->file_problem;
  if (!file_exists(path)) {
    const char *env = std::getenv("KORVODDS_CONFIG");
    char first[CONFIG_FILE_PROBLEM_MAX / 2];
    if (env != nullptr)
      std::snprintf(first, sizeof first, "%s (KORVODDS_CONFIG)", env);
    else
      std::snprintf(first, sizeof first, "./korvodds.yaml");
    std::snprintf(out, size, "No configuration file found; looked for %s, %s and %s", first, CONFIG_ETC_PATH,
                  CONFIG_OLD_ETC_PATH);
  } else if (error.line != 0) {
    std::snprintf(out, size, "Configuration file %s:%lu:%lu: %s", path, error.line, error.column, error.problem);
  } else {
    std::snprintf(out, size, "Configuration file %s cannot be read", path);
  }
}

bool load_global_config() {
  Config *config = global_config().load(std::memory_order_acquire);
  if (config != nullptr && std::atomic_ref<yconfig *>(config->tree).load(std::memory_order_acquire) != nullptr)
    return true;

  while (config_lock.exchange(1, std::memory_order_acquire) != 0) {
  }
  struct Unlock {
    ~Unlock() { config_lock.store(0, std::memory_order_release); }
  } unlock;

  config = global_config().load(std::memory_order_acquire);
  const bool fresh = config == nullptr;
  if (fresh) {
    config = static_cast<Config *>(std::calloc(1, sizeof(Config)));
    if (config == nullptr) {
      CONFIG_LOG(CONFIG_LEVEL_NOMEM, "Config Out of memory: Cannot allocate config data");
      return false;
    }
    config_set_defaults(config);
    global_config().store(config, std::memory_order_release);
  }
  if (KORVODDS_CONFIG_FILE_PATH == nullptr) {
    config_file_path = config_search_file(CONFIG_ETC_PATH, CONFIG_OLD_ETC_PATH);
    KORVODDS_CONFIG_FILE_PATH = config_file_path.c_str();
  }
  if (config->tree != nullptr) return true;

  set_global_log_level();
  yconfig_error error{};
  yconfig *tree = yconfig_create_w_error(KORVODDS_CONFIG_FILE_PATH, &error);
  // A record that already holds the defaults is left alone when the file still
  // cannot be loaded: rewriting it would race with its lock-free readers.
  if (tree == nullptr) {
    describe_load_failure(config, KORVODDS_CONFIG_FILE_PATH, error);
    return false;
  }
  if (!fresh) config_set_defaults(config);
  // Short of memory part-way, the tree goes and the next call reads it again.
  if (!korvo::guard(false, [&] {
        config_read_sections(config, tree);
        return true;
      })) {
    yconfig_destroy(tree);
    return false;
  }
  std::atomic_ref<yconfig *>(config->tree).store(tree, std::memory_order_release);
  return true;
}

}  // namespace

// Any function of the library may start the logger and with it this load, so
// no exception of the search or the section readers (strings, lists) may
// escape it: the answer is the one for an unloaded file.
bool config_init() {
  return korvo::guard(false, load_global_config);
}

void config_destroy(Config *config) {
  if (config == nullptr) return;
  config_free_static_locators(config->static_locators);
  config->static_locators = nullptr;
  // Every static-discovery participant record, the list and the default QoS.
  config_static_discovery_release(&config->static_discovery);
  // The factory shutdown normally releases and clears these two first; what it
  // left is released here so that no shutdown order leaks them.
  std::free(config->wire.loopback_nic);
  config->wire.loopback_nic = nullptr;
  for (char *&text : config->source_locators) {
    std::free(text);
    text = nullptr;
  }
}

void config_shutdown() {
  Config *config = global_config().exchange(nullptr, std::memory_order_acq_rel);
  if (config == nullptr) return;
  yconfig_destroy(config->tree);
  config->tree = nullptr;
  config_destroy(config);
  std::free(config);
}
