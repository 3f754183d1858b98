// The process-wide configuration record `Config` behind KORVODDS_CONFIG, filled
// once from the YAML configuration file, and the typed readers its sections use.
//
// Ownership and threading: config_init fills the record under the spin flag
// config_lock; afterwards every subsystem reads fields directly without locks.
// Text pointers in the record point into `tree` and live until config_shutdown.
// Messages of the readers go to GLOG_GLOBAL_INSTANCE and begin with "Config ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <korvodds/collections.h>
#include <korvodds/dds_basic.h>
#include <korvodds/dds_qos.h>
#include <korvodds/glog.h>
#include <korvodds/yconfig.h>

#include "qos_names.h"

struct arch_nicinfo;

// Per-domain tables hold the default entry at [0] and domain d at [1 + d].
inline constexpr int32_t CONFIG_MAX_DOMAIN_ID = 232;
inline constexpr size_t CONFIG_DOMAIN_SLOTS = CONFIG_MAX_DOMAIN_ID + 2;  // 234
inline constexpr size_t CONFIG_PATH_MAX = 256;                           // composed key paths
inline constexpr size_t CONFIG_LOG_PATH_MAX = 1024;                      // expanded log file paths
inline constexpr size_t CONFIG_DATA_SHARING_MAX = 32;
inline constexpr size_t CONFIG_SECURITY_ALGORITHM_MAX = 256;
inline constexpr size_t CONFIG_MONITORING_ENTITY_COUNT = 12;

// Times in nanoseconds.
inline constexpr uint64_t CONFIG_NSEC_PER_SEC = 1000000000ULL;

// ---- "/DATA" ----------------------------------------------------------------

enum ConfigDataSharingKind : int32_t {
  CONFIG_DATA_SHARING_DISABLE = 0,
  CONFIG_DATA_SHARING_AUTO = 1,
  CONFIG_DATA_SHARING_EXPLICIT = 2
};

struct ConfigDataSharing {
  const char *topic;  // points into the tree
  int32_t kind;       // ConfigDataSharingKind
  uint64_t max_samples;
  uint64_t max_size_per_sample;
};

struct ConfigData {
  uint8_t allow_loopback;      // default 1
  uint8_t dynamic_buffer;      // default 1
  uint8_t intra_process;       // default 0
  uint64_t tx_limit;           // bits per second incl. 2.5 % headroom, 0 = no limit
  uint32_t mtu;                // 508..65507, default 1472
  uint32_t buffer_capacity;    // >= 256, default 512
  uint32_t sample_batch_size;  // default 128 (no key)
  uint32_t shmem_size;         // MiB, 0 or >= 8, default 0
  ConfigDataSharing data_sharing[CONFIG_DATA_SHARING_MAX];
  uint32_t data_sharing_count;
};

// ---- Top-level switches -----------------------------------------------------

enum : uint32_t { CONFIG_NTP_TIME_STANDARD = 0, CONFIG_NTP_TIME_CONNEXT = 1 };
enum : uint32_t { CONFIG_TYPEHASH_NONE = 0, CONFIG_TYPEHASH_TYPEOBJECT = 1, CONFIG_TYPEHASH_METASTRING = 2 };

struct ConfigExtra {
  uint8_t batch_processing;                     // default 1
  uint8_t use_vendor_specific_parameter;        // default 0
  uint8_t implicit_shutdown;                    // default 1
  int32_t multicast_minimum_participant_count;  // default 3
  uint32_t heartbeat_per_max_samples;           // default 8
  uint32_t ntp_time_method;                     // CONFIG_NTP_TIME_*, default STANDARD
  uint32_t io_passthrough;                      // default 0
  uint32_t typehash_method;                     // CONFIG_TYPEHASH_*, default METASTRING
  uint64_t event_data_buffer_max_size;          // default 1024
};

// ---- "/WIRE" ----------------------------------------------------------------

enum ConfigInterfaceKind : int32_t {
  CONFIG_INTERFACE_UNSET = 0,
  CONFIG_INTERFACE_AUTO = 1,
  CONFIG_INTERFACE_ADDRESS = 2,  // an IPv4 address text
  CONFIG_INTERFACE_NAME = 3
};

struct ConfigInterface {
  int32_t kind;                // ConfigInterfaceKind
  char name[CONFIG_PATH_MAX];  // the text as written for kinds 2 and 3
};

struct ConfigWire {
  arch_nicinfo *loopback_nic;  // heap copy of the first loopback record, or null
  ConfigInterface interfaces[CONFIG_DOMAIN_SLOTS];
  uint8_t dontroute;
  int32_t sndbuf;  // default 1048576
  int32_t rcvbuf;  // default 1048576
  uint8_t enable_loopback;
  uint8_t enable_mobility;
  uint8_t enable_broadcast;
  uint8_t disable_udp_checksum;
};

// ---- "/LOCATOR/static" --------------------------------------------------------

struct StaticDestinationLocator {
  int32_t domain;
  int16_t participant;  // 0..119
  uint32_t address;     // IPv4, most significant byte = first octet
};

// ---- "/MONITORING" ------------------------------------------------------------

enum : int32_t { CONFIG_MONITOR_PUBLISH = 0x1, CONFIG_MONITOR_SUBSCRIBE = 0x2 };

struct ConfigMonitoring {
  uint8_t enabled;
  dds_Duration_t publication_period;  // default {1, 0}
  // One word per entity, in the order of config_monitoring_entity_names.
  int32_t flags[CONFIG_MONITORING_ENTITY_COUNT];
};

// ---- "/SECURITY" --------------------------------------------------------------

struct ConfigSecurityAlgorithm {
  const char *name;
  const char *path;
};

struct ConfigSecurity {
  uint8_t enable;
  const char *encrypt_method;  // default "STANDARD"
  int32_t algorithm_count;
  ConfigSecurityAlgorithm algorithms[CONFIG_SECURITY_ALGORITHM_MAX];
  glog_config logging;  // the security plug-in's own logger
};

// ---- "/PERSISTENT_SERVICE" ----------------------------------------------------

enum : int32_t { PERSISTENT_KIND_NONE = 0, PERSISTENT_KIND_SQLITE = 1, PERSISTENT_KIND_ODBC = 2 };

struct PersistentServiceDesc {
  int32_t kind;
  uint8_t enable_reader;              // default 0
  uint8_t enable_reader_bulk_insert;  // default 1
  // SQLite file prefix or ODBC connect string. The connect string may carry a
  // password: never log it; use config_mask_secret for any printed form.
  const char *text;
};

// ---- "/STATIC_DISCOVERY" ------------------------------------------------------

// The switch and the description of static discovery (records and readers in
// config_static.h). The two default QoS records own their lists.
struct ConfigStaticDiscovery {
  int32_t mode;                          // 0 DISABLE, 1 HYBRID, 2 ONLY
  int32_t qos_load_kind;                 // 1 ALL, 0 RxO
  const char *path;                      // description file, points into the tree
  dds_DataWriterQos default_writer_qos;  // starting QoS of every static writer
  dds_DataReaderQos default_reader_qos;  // starting QoS of every static reader
  uint8_t hash[16];                      // filled by discovery
  pn_arraylist *participants;            // StaticDiscoveryParticipant records, or null
};

// ---- The record ---------------------------------------------------------------

inline constexpr size_t CONFIG_FILE_PROBLEM_MAX = 512;

struct Config {
  yconfig *tree;  // null when no file was loaded
  uint64_t participant_announce_delay;
  uint64_t participant_announce_interval;
  uint8_t participant_announce_assert_unicast;
  uint64_t heartbeat_interval;
  uint64_t builtin_heartbeat_interval;
  uint64_t lease_duration;
  // What remote participants may claim: at most this many are known at once
  // (later announcements are ignored until one leaves), and a longer lease
  // (an infinite one too) counts as this one (ns).
  uint32_t max_remote_participants;
  uint64_t max_peer_lease_duration;
  uint32_t builtin_endpoint_set;
  ConfigData data;
  ConfigExtra extra;
  glog_config logging;
  ConfigWire wire;
  char *source_locators[CONFIG_DOMAIN_SLOTS];  // heap IPv4 texts, null = auto
  pn_linkedlist *static_locators;              // of StaticDestinationLocator
  ConfigMonitoring monitoring;
  PersistentServiceDesc persistent_service;
  ConfigStaticDiscovery static_discovery;
  ConfigSecurity security;
  // Why no file was loaded, one line for a person (the files looked for, or
  // the file with the parser's line and column); empty once a file loaded.
  char file_problem[CONFIG_FILE_PROBLEM_MAX];
};

extern "C" {
// The one record; null until the first config_init and after config_shutdown.
extern Config *KORVODDS_CONFIG;
// Path chosen by the first config_init's file search; never reset.
extern const char *KORVODDS_CONFIG_FILE_PATH;
}

// Load the configuration if not yet loaded. True when a file is loaded (now or
// earlier); false when no file could be loaded (the record holds the defaults)
// or the record could not be allocated (KORVODDS_CONFIG stays null); false
// too when memory runs out while reading the file (a later call tries again).
bool config_init();
// Take the record out of KORVODDS_CONFIG and free it with its tree.
void config_shutdown();
// Release what the record owns apart from the tree.
void config_destroy(Config *config);
// Write every default of the record (sections included); `tree` becomes null.
void config_set_defaults(Config *config);
// Load `path` into `config` (defaults first) and read every section, as
// config_init does for the global record. False when the file cannot be loaded
// (the record then holds the defaults).
bool config_load(Config *config, const char *path);
// Read every section of `tree` into `config`, in load order, and apply the
// announce-interval limit. `tree` is not stored.
void config_read_sections(Config *config, const yconfig *tree);

// The file search: the file named by the KORVODDS_CONFIG variable when it
// exists, else ./korvodds.yaml (only when the variable is not set), else
// `etc_path`, else the deprecated `old_etc_path` (logged), else `etc_path`.
std::string config_search_file(const char *etc_path, const char *old_etc_path);
inline constexpr const char *CONFIG_ETC_PATH = "/etc/korvonet/korvodds/korvodds.yaml";
inline constexpr const char *CONFIG_OLD_ETC_PATH = "/etc/korvodds/korvodds.yaml";

// ---- Typed readers (never change the destination on failure) -------------------

bool config_bool(const yconfig *tree, const char *path, uint8_t *dst, bool report_missing);
bool config_int8(const yconfig *tree, const char *path, int8_t *dst, bool report_missing);
bool config_uint8(const yconfig *tree, const char *path, uint8_t *dst, bool report_missing);
bool config_int16(const yconfig *tree, const char *path, int16_t *dst, bool report_missing);
bool config_uint16(const yconfig *tree, const char *path, uint16_t *dst, bool report_missing);
bool config_int32(const yconfig *tree, const char *path, int32_t *dst, bool report_missing);
bool config_uint32(const yconfig *tree, const char *path, uint32_t *dst, bool report_missing);
bool config_int64(const yconfig *tree, const char *path, int64_t *dst, bool report_missing);
bool config_uint64(const yconfig *tree, const char *path, uint64_t *dst, bool report_missing);
// capacity 0: *(const char **)dst receives a pointer into the tree; otherwise dst
// is a zeroed buffer of `capacity` bytes receiving at most capacity - 1 chars.
bool config_string(const yconfig *tree, const char *path, void *dst, size_t capacity);
bool config_length(const yconfig *tree, const char *path, int32_t *dst);
bool config_domain_id(const yconfig *tree, const char *path, int32_t *dst);
bool config_duration_sec(const yconfig *tree, const char *path, int32_t *dst);
bool config_duration_nsec(const yconfig *tree, const char *path, uint32_t *dst);
bool config_duration(const yconfig *tree, const char *path, dds_Duration_t *dst);
bool config_time(const yconfig *tree, const char *path, uint64_t *dst);

// Compose "prefix/key" or "prefix[index]/key" into a CONFIG_PATH_MAX buffer (cut
// to 255 characters, which then simply is not found). Returns buf.
char *config_path(char (&buf)[CONFIG_PATH_MAX], const char *prefix, const char *key);
char *config_path(char (&buf)[CONFIG_PATH_MAX], const char *prefix, int32_t index, const char *key);

// True when anything (scalar or collection) is at `path`.
bool config_key_present(const yconfig *tree, const char *path);
// True when a sequence (mapping) with at least one element is at `path`.
bool config_is_filled_sequence(const yconfig *tree, const char *path);
bool config_is_filled_mapping(const yconfig *tree, const char *path);

// Any-case comparison of ASCII texts (false when either is null).
bool config_equals_ignore_case(const char *a, const char *b);

// One enumerated text of the file and its value (the QoS kind tables are
// shared with the other readers of QoS texts).
template <typename T>
using ConfigName = QosName<T>;

// Looks `text` up (any letter case) in a table of names (an array or a span);
// true with *value set when found.
template <typename Table, typename T>
bool config_lookup_name(const Table &table, const char *text, T *value) {
  for (const ConfigName<T> &entry : table) {
    if (config_equals_ignore_case(text, entry.name)) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

// ---- Sections --------------------------------------------------------------------

bool config_data_extension_qos(const yconfig *tree, const char *path, ConfigData *data);
bool config_mtu(const yconfig *tree, const char *path, uint32_t *dst);
bool config_extra_conf(const yconfig *tree, const char *prefix, ConfigExtra *extra);
bool config_ntp_time_method(const yconfig *tree, const char *path, uint32_t *dst);
bool config_io_passthrough(const yconfig *tree, const char *path, uint32_t *dst);
bool config_typehash_method(const yconfig *tree, const char *path, uint32_t *dst);
bool config_wire(const yconfig *tree, const char *path, ConfigWire *wire);
bool config_source_locator(const yconfig *tree, const char *path, char *(&source_locators)[CONFIG_DOMAIN_SLOTS]);
bool config_static_destination_locator(const yconfig *tree, const char *path, pn_linkedlist **static_locators);
bool config_builtinEndpoint(const yconfig *tree, const char *path, uint32_t *dst);

// `path_buffer` (CONFIG_LOG_PATH_MAX bytes) receives the expanded log file path
// and must outlive every logger created from `record`.
bool config_logger(const yconfig *tree, const char *path, glog_config *record, char *path_buffer);
// Expand ${name}, ${pid} and $$ in `text` into `out` (CONFIG_LOG_PATH_MAX bytes).
void config_expand_path(const char *text, char *out);
bool config_monitoring(const yconfig *tree, const char *path, ConfigMonitoring *monitoring);
// `log_path_buffer` as for config_logger, for the security plug-in's logger.
bool config_security(const yconfig *tree, const char *path, ConfigSecurity *security, char *log_path_buffer);
bool config_persistent_service_desc(const yconfig *tree, const char *path, PersistentServiceDesc *desc);

// Entity names of ConfigMonitoring::flags, in order.
extern const char *const config_monitoring_entity_names[CONFIG_MONITORING_ENTITY_COUNT];

// A printable form of a secret: "(null)" for null, else "********". Used wherever
// the persistence connect string would otherwise appear in a log or dump.
const char *config_mask_secret(const char *secret);
