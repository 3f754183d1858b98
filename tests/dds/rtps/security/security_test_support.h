// What the security tests share below the domain layer: the state of the
// tests' libquillet.so as this process has it, the loader's table of slots,
// and the configuration files the tests start the library with.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>

#include "dds/secure_test_plugin.h"
#include "dds/secure_test_plugin_endpoints.h"
#include "rtps_secure.h"
#include "security_plugin.h"
#include "str_cat.h"

namespace korvo::test {

// What the loaded libquillet.so's exported `symbol` hands out, or null when
// no libquillet.so is loaded (the library is never opened here).
template <typename T>
T *plugin_export(const char *symbol) {
  void *library = dlopen(SECURITY_PLUGIN_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto get = reinterpret_cast<T *(*)()>(dlsym(library, symbol));
  dlclose(library);
  return get != nullptr ? get() : nullptr;
}

// The loaded plug-in's state, or null when no libquillet.so is loaded.
inline TestPluginState *loaded_plugin() {
  return plugin_export<TestPluginState>("korvo_test_plugin_state");
}

// The loaded plug-in's endpoint side, or null when no libquillet.so is loaded.
inline TestPluginEndpoints *loaded_endpoints() {
  return plugin_export<TestPluginEndpoints>("korvo_test_plugin_endpoints");
}

// Whether a file whose path holds `fragment` is mapped into this process.
inline bool mapped(const char *fragment) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

// The function the loader put into `slot` of `table`.
inline void *slot_function(const SECURITY_PLUGIN_API *table, const SecurityPluginSlot &slot) {
  void *held = nullptr;
  std::memcpy(&held, reinterpret_cast<const unsigned char *>(table) + slot.offset, sizeof held);
  return held;
}

// A configuration file of the test's own, removed when this goes.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string &yaml) {
    const int fd = mkstemp(path_);
    if (fd < 0) {
      path_[0] = '\0';
      return;
    }
    close(fd);
    std::ofstream(path_) << yaml;
  }
  ~ConfigFile() {
    if (ok()) std::remove(path_);
  }
  ConfigFile(const ConfigFile &) = delete;
  ConfigFile &operator=(const ConfigFile &) = delete;

  bool ok() const { return path_[0] != '\0'; }
  const char *path() const { return path_; }

 private:
  char path_[40] = "/tmp/korvo-security-config-XXXXXX";
};

// ---- Pieces of the tests' configurations --------------------------------------

inline constexpr const char *kSecurityOn = "SECURITY:\n  enable: true\n";

// The groups of built-in endpoints a configuration turns on.
inline constexpr const char *kPlainBuiltins =
    "PARTICIPANT_ANNOUNCER, PARTICIPANT_DETECTOR, PUBLICATION_ANNOUNCER, PUBLICATION_DETECTOR, "
    "SUBSCRIPTION_ANNOUNCER, SUBSCRIPTION_DETECTOR, PARTICIPANT_MESSAGE_DATA_WRITER, PARTICIPANT_MESSAGE_DATA_READER";
// The authentication handshake's (stateless) endpoints.
inline constexpr const char *kHandshakeBuiltins =
    "PARTICIPANT_STATELESS_MESSAGE_WRITER, PARTICIPANT_STATELESS_MESSAGE_READER";
// The key exchange's (volatile) endpoints.
inline constexpr const char *kKeyExchangeBuiltins =
    "SECURE_PARTICIPANT_VOLATILE_MESSAGE_WRITER, SECURE_PARTICIPANT_VOLATILE_MESSAGE_READER";
inline constexpr const char *kSecureSedpBuiltins =
    "SECURE_PUBLICATION_WRITER, SECURE_PUBLICATION_READER, SECURE_SUBSCRIPTION_WRITER, SECURE_SUBSCRIPTION_READER";
inline constexpr const char *kSecureSpdpBuiltins = "PARTICIPANT_SECURE_WRITER, PARTICIPANT_SECURE_READER";

// The BUILTIN_ENDPOINT_SET line with these groups.
inline std::string builtin_endpoint_set(std::initializer_list<const char *> groups) {
  std::string list;
  for (const char *group : groups) list = list.empty() ? std::string(group) : cat(list, ", ", group);
  return cat("BUILTIN_ENDPOINT_SET: [", list, "]\n");
}

// Sockets on loopback only, never looped back inside the process; with
// `buffers` (when not 0) as their send and receive buffer sizes.
inline std::string loopback_wire(uint32_t buffers = 0) {
  const std::string size = std::to_string(buffers);
  return cat("WIRE:\n  interface: 127.0.0.1\n",
             buffers != 0 ? cat("  rtps: {sndbuf: ", size, ", rcvbuf: ", size, "}\n") : std::string(),
             "  enable_loopback: false\n");
}

// Logging at `level` to stdout, the loopback sockets and a datagram size of
// the tests' own.
inline std::string loopback_config(const char *level, uint32_t buffers = 0) {
  return cat("LOGGING: {type: stdout, level: ", level, "}\n", loopback_wire(buffers), "DATA:\n  mtu: 1400\n");
}

}  // namespace korvo::test
