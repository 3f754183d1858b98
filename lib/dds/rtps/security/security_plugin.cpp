// The security plug-in loader: opens the plug-in library, resolves every slot
// of its table, initializes it with the core services, registers the
// crypto-transform modules and selects the encryption method; unloading
// undoes it in reverse.
#include "security_plugin.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <korvodds/glog.h>

#include "config.h"
#include "ref_core.h"
#include "rtps_secure.h"

#define SECURITY_LOG(level, ...) GLOG_WRITE(korvo::rt::runtime_log(), (level), __VA_ARGS__)

namespace {

constexpr int kOpenFlags = RTLD_LAZY | RTLD_NODELETE;
constexpr const char *kSymbolPrefix = "dds_sec_PluginManager_";
constexpr const char *kStandardMethod = "STANDARD";

// The order the slots are resolved in: finalize first, so that a failure
// later on can still finalize what the library set up; then initialize, the
// slots 1 to 43, the six protection predicates and the slots 50 to 62.
constexpr size_t kResolveOrder[SECURITY_PLUGIN_SLOT_COUNT] = {
    4,  0,  1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41,
    42, 43, 45, 46, 44, 48, 49, 47, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62};

static_assert(
    [] {
      bool seen[SECURITY_PLUGIN_SLOT_COUNT] = {};
      for (size_t slot : kResolveOrder) {
        if (slot >= SECURITY_PLUGIN_SLOT_COUNT || seen[slot]) return false;
        seen[slot] = true;
      }
      return true;
    }(),
    "every slot is resolved exactly once");

// What is loaded: the library, the table filled from it and the distinct
// module libraries. One instance, touched only by factory start-up and
// deletion.
class SecurityLoader {
 public:
  bool load(const ConfigSecurity &config);
  void unload();
  bool loaded() const { return library_ != nullptr; }
  size_t module_count() const { return modules_.size(); }

 private:
  bool resolve();
  void load_modules(const ConfigSecurity &config);
  void select_method(const char *method);
  // The module's index, or -1 when it was skipped (logged).
  int register_module(const ConfigSecurityAlgorithm &module, uint8_t index);

  void *library_ = nullptr;
  bool initialized_ = false;  // initialize_v2 succeeded: finalize is owed
  SECURITY_PLUGIN_API table_{};
  std::vector<void *> modules_;                        // distinct handles, each opened once more than closed
  std::unordered_map<std::string, uint32_t> indexes_;  // name -> 1-based index, only while loading
};

SecurityLoader g_loader;

bool SecurityLoader::resolve() {
  auto *slots = reinterpret_cast<unsigned char *>(&table_);
  for (size_t slot : kResolveOrder) {
    const std::string symbol = std::string(kSymbolPrefix) + SECURITY_PLUGIN_SLOT_TABLE[slot].name;
    void *function = dlsym(library_, symbol.c_str());
    if (function == nullptr) return false;
    std::memcpy(slots + SECURITY_PLUGIN_SLOT_TABLE[slot].offset, &function, sizeof function);
  }
  return true;
}

int SecurityLoader::register_module(const ConfigSecurityAlgorithm &module, uint8_t index) {
  void *handle = dlopen(module.path, kOpenFlags);
  if (handle == nullptr) {
    SECURITY_LOG(GLOG_LEVEL_ERROR, "Security Failed to load %s module(%s): cannot open module", module.name,
                 module.path);
    return -1;
  }
  auto factory = reinterpret_cast<CryptoTransformFactoryFn>(dlsym(handle, SECURITY_CRYPTO_TRANSFORM_FACTORY));
  const char *failure = nullptr;
  CryptoTransform *transform = nullptr;
  if (factory == nullptr) {
    failure = "Security Failed to load %s module(%s): cannot get CryptoTransformFactory_get_cryptotransform";
  } else if (factory(module.name, &transform) != 0 || transform == nullptr) {
    failure = "Security Failed to load %s module(%s): cannot get CryptoTransform";
  } else {
    const bool accepted = table_.register_cryptotransform(index, transform);
    if (transform->ops != nullptr && transform->ops[1] != nullptr) transform->ops[1](transform);
    if (!accepted) failure = "Security Failed to load %s module(%s): cannot register crypto transform";
  }
  if (failure != nullptr) {
    SECURITY_LOG(GLOG_LEVEL_ERROR, failure, module.name, module.path);
    dlclose(handle);
    return -1;
  }
  SECURITY_LOG(GLOG_LEVEL_VERBOSE, "Security Loading %s is success ", module.name);
  bool known = false;
  for (void *held : modules_) known = known || held == handle;
  if (known) {
    // The same library under a second name: the set holds it once.
    dlclose(handle);
  } else {
    modules_.push_back(handle);
  }
  return index;
}

void SecurityLoader::load_modules(const ConfigSecurity &config) {
  const size_t count = config.algorithm_count > 0 ? size_t(config.algorithm_count) : 0;
  modules_.reserve(count);
  indexes_.reserve(count);
  uint32_t next = 1;
  for (size_t i = 0; i < count && i < CONFIG_SECURITY_ALGORITHM_MAX; ++i) {
    const ConfigSecurityAlgorithm &module = config.algorithms[i];
    if (module.name == nullptr || module.path == nullptr) continue;
    if (indexes_.count(module.name) != 0) {
      SECURITY_LOG(GLOG_LEVEL_WARN, "Security Failed to load module: keys conflict");
      continue;
    }
    if (register_module(module, static_cast<uint8_t>(next - 1)) < 0) continue;
    indexes_.emplace(module.name, next);
    ++next;
  }
}

void SecurityLoader::select_method(const char *method) {
  if (method == nullptr || std::strcmp(method, kStandardMethod) == 0) return;
  const auto found = indexes_.find(method);
  if (found == indexes_.end()) {
    SECURITY_LOG(GLOG_LEVEL_ERROR, "Security Failed to find encrypt method: use STANDARD encrypt method");
    return;
  }
  if (!table_.enable_cryptotransform(static_cast<uint8_t>(found->second - 1)))
    SECURITY_LOG(GLOG_LEVEL_ERROR, "Security Failed to enable encrypt method: use STANDARD encrypt method");
}

bool SecurityLoader::load(const ConfigSecurity &config) {
  if (config.enable == 0 || loaded()) return true;
  library_ = dlopen(SECURITY_PLUGIN_LIBRARY, kOpenFlags);
  if (library_ == nullptr) {
    SECURITY_LOG(GLOG_LEVEL_ERROR, "Security Failed to load SecurityPlugin");
    return false;
  }
  table_ = {};
  if (!resolve()) {
    SECURITY_LOG(GLOG_LEVEL_FATAL, "Security Failed to load SecurityPlugin: cannot get symbol");
    unload();
    return false;
  }
  security_plugin_install(&table_);
  // A plug-in that could not set itself up (credentials, governance) would
  // admit participants it cannot secure: its failure is the load's.
  if (table_.initialize_v2(&config.logging, security_core_services()) == 0) {
    SECURITY_LOG(GLOG_LEVEL_FATAL, "Security Failed to load SecurityPlugin: initialization failed");
    unload();
    return false;
  }
  initialized_ = true;
  load_modules(config);
  select_method(config.encrypt_method);
  indexes_.clear();
  return true;
}

void SecurityLoader::unload() {
  void *library = library_;
  if (library == nullptr) return;
  library_ = nullptr;
  // Only what initialize_v2 set up is finalized.
  if (initialized_ && table_.finalize != nullptr) table_.finalize();
  initialized_ = false;
  for (void *module : modules_) dlclose(module);
  modules_.clear();
  indexes_.clear();
  security_plugin_install(nullptr);
  table_ = {};
  dlclose(library);
}

}  // namespace

bool SecurityPlugin_load(const ConfigSecurity &security) {
  return g_loader.load(security);
}

bool SecurityPlugin_loaded() {
  return g_loader.loaded();
}

size_t SecurityPlugin_module_count() {
  return g_loader.module_count();
}

bool dds_SecurityPlugin_init() {
  return KORVODDS_CONFIG == nullptr || SecurityPlugin_load(KORVODDS_CONFIG->security);
}

void dds_SecurityPlugin_shutdown() {
  g_loader.unload();
}
