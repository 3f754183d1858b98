// Start-up of the library with a configuration file of the test's own, and
// the state of the tests' libquillet.so that start-up loaded. Start-up runs
// once per process: each test calls these in a child process of its own.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <korvodds/factory.h>

#include "dds/secure_test_plugin.h"
#include "participant.h"
#include "security_plugin.h"

namespace korvo::test {

// Start the library with `yaml` as its configuration file.
inline dds_DomainParticipantFactory *start_with_config(const char *yaml) {
  // The participant installs itself into the factory from its own object
  // file: a call into it keeps that file in this program.
  (void)DomainParticipant_is_enabled(nullptr);
  char path[] = "/tmp/korvo-security-config-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  close(fd);
  std::ofstream(path) << yaml;
  setenv("KORVODDS_CONFIG", path, 1);
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  std::remove(path);
  return factory;
}

// The loaded plug-in's state, or null when no libquillet.so is loaded.
inline TestPluginState *loaded_plugin() {
  void *library = dlopen(SECURITY_PLUGIN_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto get = reinterpret_cast<TestPluginState *(*)()>(dlsym(library, "korvo_test_plugin_state"));
  dlclose(library);
  return get != nullptr ? get() : nullptr;
}

}  // namespace korvo::test
