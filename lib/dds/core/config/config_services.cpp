// Logging, monitoring, security and persistence sections of the configuration,
// and the variable expansion of log file paths.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "config_log.h"

// Copies settings from the yconfig tree into caller-supplied records, expanding variables in log
// file paths and turning entity names into flag bits. A name's position in this table is its index
// into the flag words of ConfigMonitoring, so reordering the names moves their flags.
// config_security reuses config_logger for its own log section, and config_logger sends the raw
// file path through config_expand_path into a buffer of the caller. The log record then points
// into that buffer, which has to outlive it.
const char *const config_monitoring_entity_names[CONFIG_MONITORING_ENTITY_COUNT] = {
    "DomainParticipantDescription",
    "PublisherDescription",
    "SubscriberDescription",
    "DataWriterDescription",
    "DataReaderDescription",
    "TopicDescription",
    "DomainParticipantEntityStatistics",
    "PublisherEntityStatistics",
    "SubscriberEntityStatistics",
    "DataWriterEntityStatistics",
    "DataReaderEntityStatistics",
    "TopicEntityStatistics",
};

namespace {

// Entities that are accepted in monitoring lists but have no flag word.
constexpr const char *kFlaglessEntities[] = {
    "DataReaderEntityMatchedPublicationStatistics",
    "DataWriterEntityMatchedSubscriptionsStatistics",
    "DataWriterEntityMatchedSubscriptionWithLocatorStatistics",
};

// Both markers are negative, so `index >= 0` is enough to recognize a usable flag word. They
// differ because a flagless name is valid in an entity list, whereas an unknown one is an error
// there.
constexpr int kNoFlagWord = -1;
constexpr int kUnknownEntity = -2;

// Flag word index of an entity name, kNoFlagWord or kUnknownEntity.
int entity_index(const char *name) {
  // Callers can pass the result of yconfig_get or yconfig_key unchecked, since null is treated as
  // an unknown name.
  if (name == nullptr) return kUnknownEntity;
  // Case is ignored, so "topicdescription" gives 5, the position of "TopicDescription" in the
  // table.
  for (size_t i = 0; i < CONFIG_MONITORING_ENTITY_COUNT; ++i)
    if (config_equals_ignore_case(name, config_monitoring_entity_names[i])) return static_cast<int>(i);
  for (const char *n : kFlaglessEntities)
    if (config_equals_ignore_case(name, n)) return kNoFlagWord;
  return kUnknownEntity;
}

using NamedValue = ConfigName<int32_t>;

// One run of a log path: literal text or a variable name.
struct PathRun {
  bool is_name;
  std::string text;
};

// Splits `t` into runs; false (with the message) on a "{" inside a name.
bool split_runs(const char *t, std::vector<PathRun> &runs) {
  // Walks the text once and gathers characters until a run ends. "/tmp/${USER}-$$x" gives the
  // literal "/tmp/", the name "USER" and the literal "-$x". A "}" outside a name is an ordinary
  // character.
  bool in_name = false;
  std::string current;
  auto flush = [&](bool next_is_name) {
    // Empty literals are dropped but an empty name is kept, so "${}" still yields a run. The push
    // must come before `in_name` changes, because it describes the run that is ending.
    if (in_name || !current.empty()) runs.push_back({in_name, current});
    current.clear();
    in_name = next_is_name;
  };
  for (size_t i = 0; t[i] != '\0';) {
    const char c = t[i];
    if (c == '$' && t[i + 1] == '{') {
      flush(true);  // opens a name (and ends one that was open)
      i += 2;
    } else if (c == '$' && t[i + 1] == '$') {
      // Both characters are used up, so "$${A}" becomes the literal "${A}" and not a variable.
      current += '$';
      i += 2;
    } else if (in_name && c == '}') {
      flush(false);
      ++i;
    } else if (in_name && c == '{') {
      // "${a{b}" is rejected at index 3. Runs found earlier stay in `runs`, so the caller must
      // ignore them when the result is false.
      CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Unexpected char '%c' at %d. Failed to parse file path", c,
                 static_cast<int>(i));
      return false;
    } else {
      current += c;
      ++i;
    }
  }
  // Emits the last run. A name without its closing brace also ends here, so "${HOME" acts like
  // "${HOME}".
  flush(false);
  return true;
}

}  // namespace

// `out` needs room for CONFIG_LOG_PATH_MAX bytes and may be the same buffer as `text`, because the
// runs and the result live in strings of their own until the final copy.
void config_expand_path(const char *text, char *out) {
  constexpr size_t kMax = CONFIG_LOG_PATH_MAX - 1;
  std::vector<PathRun> runs;
  if (std::strchr(text, '$') == nullptr || !split_runs(text, runs)) {
    // Without variables, or unparsable: the text is used as written.
    if (out != text) {
      std::strncpy(out, text, kMax);
      // strncpy writes no terminator when the text fills kMax bytes.
      out[kMax] = '\0';
    }
    return;
  }
  std::string result;
  bool truncated = false;
  for (const PathRun &run : runs) {
    std::string piece = run.text;
    if (run.is_name) {
      // "pid" is built in and wins over an environment variable of that name. A variable that is
      // not set leaves its bare name in the path: "logs/${NODE}.txt" becomes "logs/NODE.txt".
      if (run.text == "pid") {
        piece = std::to_string(static_cast<long>(getpid()));
      } else if (const char *value = std::getenv(run.text.c_str()); value != nullptr) {
        piece = value;
      } else {
        CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Unknown var name %s", run.text.c_str());
      }
    }
    if (result.size() + piece.size() > kMax || (result.size() == kMax && !piece.empty())) {
      // Takes what still fits: with 3 bytes left, "abcd" adds "abc". The loop then ends, so no
      // later run is joined to a cut one.
      result.append(piece, 0, kMax - result.size());
      truncated = true;
      break;
    }
    result += piece;
  }
  if (truncated) CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Maximum path length is %d", static_cast<int>(kMax));
  std::memcpy(out, result.c_str(), result.size() + 1);
}

// An unknown type falls back to stdout and reading goes on, but an unknown level fails.
// `path_buffer` needs CONFIG_LOG_PATH_MAX bytes, the size config_expand_path may write. Fields
// stored before a failure keep their new values.
bool config_logger(const yconfig *tree, const char *path, glog_config *record, char *path_buffer) {
  static constexpr NamedValue kTypes[] = {
      {"stdio", GLOG_TYPE_STDIO}, {"stdout", GLOG_TYPE_STDOUT}, {"stderr", GLOG_TYPE_STDERR}, {"file", GLOG_TYPE_FILE}};
  static constexpr NamedValue kLevels[] = {{"verbose", GLOG_LEVEL_VERBOSE}, {"debug", GLOG_LEVEL_DEBUG},
                                           {"info", GLOG_LEVEL_INFO},       {"warn", GLOG_LEVEL_WARN},
                                           {"error", GLOG_LEVEL_ERROR},     {"fatal", GLOG_LEVEL_FATAL}};
  // A section, type or level left out keeps the default (standard output,
  // warn) without a word; only a log file needs its path.
  char buf[CONFIG_PATH_MAX];
  const char *text = nullptr;
  bool ok = true;
  if (config_key_present(tree, config_path(buf, path, "type"))) {
    ok = config_string(tree, buf, &text, 0);
    if (ok) {
      int32_t type = GLOG_TYPE_STDOUT;
      if (!config_lookup_name(kTypes, text, &type))
        CONFIG_LOG(CONFIG_LEVEL_ADJUST,
                   "Config Use stdout for invalid configuration. [%s] can be {stdout|stderr|stdio|file}", buf);
      record->type = type;
    }
  }
  if (ok && config_key_present(tree, config_path(buf, path, "level"))) {
    ok = config_string(tree, buf, &text, 0);
    int32_t level = 0;
    if (ok && config_lookup_name(kLevels, text, &level)) {
      record->level = level;
    } else if (ok) {
      CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s: %s] cannot be represented by logger level",
                 buf, text);
      ok = false;
    }
  }
  // Tests the record and not the key, so a file type that came in as the default needs its path
  // too. After an error control passes on to the shared message at the end.
  if (ok && record->type != GLOG_TYPE_FILE) return true;

  if (ok) {
    char raw[CONFIG_LOG_PATH_MAX];
    // The raw text ends with this block, so record->path is set to the caller's buffer that
    // receives the expanded form.
    ok = config_string(tree, config_path(buf, path, "file/path"), raw, sizeof raw);
    if (ok) {
      config_expand_path(raw, path_buffer);
      record->path = path_buffer;
    }
  }
  // Starts from the current value, which an absent key therefore keeps, and is stored once the
  // whole chain has succeeded.
  int32_t lifespan = record->max_lifespan;
  ok = ok && config_uint64(tree, config_path(buf, path, "file/max_size"), &record->max_size, false) &&
       config_uint64(tree, config_path(buf, path, "file/max_rotation"), &record->max_rotation, false) &&
       config_int32(tree, config_path(buf, path, "file/max_lifespan"), &lifespan, false);
  if (ok) {
    record->max_lifespan = lifespan;
    return true;
  }
  CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. [%s] cannot be represented by logger", path);
  return false;
}

namespace {

// Reads "<key>/entities" of the current monitoring form, OR-ing `flag` in.
bool read_monitoring_entities(const yconfig *tree, const char *key, int32_t flag, ConfigMonitoring *monitoring,
                              const char *message) {
  // A missing list is no error and sets nothing. `message` serves as the format string, so it must
  // hold exactly one %s, for the path of the bad element. Flags set before an unknown name stay.
  char list[CONFIG_PATH_MAX];
  char buf[CONFIG_PATH_MAX];
  config_path(list, key, "entities");
  if (yconfig_type(tree, list) != YCONFIG_TYPE_SEQUENCE) return true;
  const int32_t n = yconfig_length(tree, list);
  for (int32_t i = 0; i < n; ++i) {
    config_path(buf, list, i, nullptr);
    const int index = entity_index(yconfig_get(tree, buf));
    if (index == kUnknownEntity) {
      CONFIG_LOG(CONFIG_LEVEL_REJECT, message, buf);
      return false;
    }
    // Flagless names pass without effect. OR-ing lets one word carry both the publish and the
    // subscribe bit.
    if (index >= 0) monitoring->flags[index] |= flag;
  }
  return true;
}

}  // namespace

// Handles two layouts: one mapping per entity directly below `path`, or publication and
// subscription sections with entity lists. The presence of DomainParticipantDescription selects
// the first. With monitoring disabled nothing further is read and the call succeeds.
bool config_monitoring(const yconfig *tree, const char *path, ConfigMonitoring *monitoring) {
  char buf[CONFIG_PATH_MAX];
  char key[CONFIG_PATH_MAX];
  if (!config_bool(tree, config_path(buf, path, "enabled"), &monitoring->enabled, true)) return false;
  if (!monitoring->enabled) return true;

  if (config_key_present(tree, config_path(buf, path, "DomainParticipantDescription"))) {
    CONFIG_LOG(CONFIG_LEVEL_NOTICE, "Config Parse deprecated version of monitoring configuration");
    if (yconfig_type(tree, path) != YCONFIG_TYPE_MAPPING) return true;
    const int32_t n = yconfig_length(tree, path);
    for (int32_t i = 0; i < n; ++i) {
      const char *name = yconfig_key(tree, path, i);
      const int index = entity_index(name);
      // Skips keys that have no flag word, "enabled" among them. A null name ends here too and
      // cannot reach the %s below.
      if (index < 0) continue;
      uint8_t on = 0;
      // Uses the key as written in the file, not the table's spelling, because the match above
      // ignores case.
      std::snprintf(buf, sizeof buf, "%s/%s/publication/enabled", path, name);
      if (config_bool(tree, buf, &on, true) && on) monitoring->flags[index] |= CONFIG_MONITOR_PUBLISH;
      // Reset so that the publication value cannot carry over when the subscription key is
      // missing.
      on = 0;
      std::snprintf(buf, sizeof buf, "%s/%s/subscription/enabled", path, name);
      if (config_bool(tree, buf, &on, true) && on) monitoring->flags[index] |= CONFIG_MONITOR_SUBSCRIBE;
    }
    return true;
  }

  config_path(key, path, "publication");
  if (!config_key_present(tree, key)) {
    CONFIG_LOG(CONFIG_LEVEL_NOTICE, "Config [%s] is undefined. Disable all monitor publications", key);
  } else {
    config_path(buf, key, "publication_period");
    // A local keeps the stored period intact if the value is bad. A publication section must carry
    // a filled period mapping, whereas its entity list may be left out.
    dds_Duration_t period = monitoring->publication_period;
    if (!config_is_filled_mapping(tree, buf) || !config_duration(tree, buf, &period)) {
      CONFIG_LOG(CONFIG_LEVEL_REJECT,
                 "Config Invalid configuration. [%s] cannot be represented by monitoring publication period", buf);
      return false;
    }
    monitoring->publication_period = period;
    if (!read_monitoring_entities(
            tree, key, CONFIG_MONITOR_PUBLISH, monitoring,
            "Config Invalid configuration. [%s] cannot be represented by monitoring publication entity"))
      return false;
  }

  config_path(key, path, "subscription");
  if (!config_key_present(tree, key)) {
    CONFIG_LOG(CONFIG_LEVEL_NOTICE, "Config [%s] is undefined. Disable all monitor subscriptions", key);
    return true;
  }
  return read_monitoring_entities(
      tree, key, CONFIG_MONITOR_SUBSCRIBE, monitoring,
      "Config Invalid configuration. [%s] cannot be represented by monitoring subscription entity");
}

// Works on a copy and assigns it back at the end, so a disabled section leaves `*security` as it
// was. The result is true on every path; trouble in the logging section does not change it. The
// log path points into the caller's `log_path_buffer`, so it stays valid after the copy is gone.
bool config_security(const yconfig *tree, const char *path, ConfigSecurity *security, char *log_path_buffer) {
  char buf[CONFIG_PATH_MAX];
  auto work = std::make_unique<ConfigSecurity>(*security);
  if (!config_bool(tree, config_path(buf, path, "enable"), &work->enable, true) || !work->enable) return true;

  (void)config_string(tree, config_path(buf, path, "encrypt_method"), &work->encrypt_method, 0);

  char list[CONFIG_PATH_MAX];
  config_path(list, path, "user_defined_algorithm");
  // Starting at zero makes the list replace earlier algorithms; without a sequence none remain.
  work->algorithm_count = 0;
  if (yconfig_type(tree, list) == YCONFIG_TYPE_SEQUENCE) {
    int32_t n = yconfig_length(tree, list);
    if (n > static_cast<int32_t>(CONFIG_SECURITY_ALGORITHM_MAX)) {
      CONFIG_LOG(CONFIG_LEVEL_ADJUST,
                 "Config Invalid configuration. Max user_defined_algorithm count is 256. Use first 256 algorithms");
      n = static_cast<int32_t>(CONFIG_SECURITY_ALGORITHM_MAX);
    }
    for (int32_t i = 0; i < n; ++i) {
      const char *name = yconfig_get(tree, config_path(buf, list, i, "name"));
      const char *algorithm_path = yconfig_get(tree, config_path(buf, list, i, "path"));
      if (name == nullptr || algorithm_path == nullptr) {
        CONFIG_LOG(CONFIG_LEVEL_REJECT, "Config Invalid configuration. Skip user_defined_algorithm[%d]", i);
        continue;
      }
      // The counter advances for accepted elements alone, which leaves no gaps: if element 1 of
      // three is skipped, elements 0 and 2 land in slots 0 and 1.
      work->algorithms[work->algorithm_count++] = {name, algorithm_path};
    }
  }
  (void)config_logger(tree, config_path(buf, path, "logging"), &work->logging, log_path_buffer);
  *security = *work;
  return true;
}

// NONE succeeds and leaves `desc` untouched. A missing type gives false silently, while an unknown
// type or a missing text is logged first.
bool config_persistent_service_desc(const yconfig *tree, const char *path, PersistentServiceDesc *desc) {
  (void)path;  // the keys are absolute
  const char *type = yconfig_get(tree, "/PERSISTENT_SERVICE/type");
  if (type == nullptr) return false;
  const char *key = nullptr;
  if (config_equals_ignore_case(type, "ODBC")) {
    // Stored before the text is looked up, so a false result can come with a changed kind; callers
    // have to go by the return value.
    desc->kind = PERSISTENT_KIND_ODBC;
    key = "/PERSISTENT_SERVICE/ODBC/connect_string";
  } else if (config_equals_ignore_case(type, "SQLite")) {
    desc->kind = PERSISTENT_KIND_SQLITE;
    key = "/PERSISTENT_SERVICE/SQLite/file_prefix";
  } else if (config_equals_ignore_case(type, "NONE")) {
    // Must return here, since `key` is still null for this type.
    return true;
  } else {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Unexpected value in /PERSISTENT_SERVICE/type");
    return false;
  }
  // The connect string may carry a password: it is stored, never printed.
  const char *text = yconfig_get(tree, key);
  if (text == nullptr) {
    CONFIG_LOG(CONFIG_LEVEL_ADJUST, "Config Failed to load %s", key);
    return false;
  }
  desc->text = text;
  (void)config_bool(tree, "/PERSISTENT_SERVICE/enable_reader", &desc->enable_reader, false);
  (void)config_bool(tree, "/PERSISTENT_SERVICE/enable_reader_bulk_insert", &desc->enable_reader_bulk_insert, false);
  return true;
}
