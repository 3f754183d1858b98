// Fuzz target for the configuration file: any bytes are loaded as a YAML tree,
// queried by path, read through every section reader into a record, printed
// and written.
// Nothing may crash, hang or leak whatever the document holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <korvodds/glog.h>
#include <korvodds/yconfig.h>

#include "config.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The dump prints on standard output; libFuzzer reports on standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Keep the readers' messages out of the fuzzer's output.
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);
  yconfig *tree = yconfig_create_from_yaml(reinterpret_cast<const char *>(data), size);
  if (tree == nullptr) return 0;
  static const char *const kPaths[] = {
      "/a", "/a/b[0]", "/a/b[1]/c", "/DATA/mtu", "/WIRE/interface[0]/domain", "/LOGGING/file/path", "/x[99999999999]"};
  for (const char *path : kPaths) {
    (void)yconfig_get_datatypes(tree, path);
    (void)yconfig_get_int64(tree, path);
    (void)yconfig_get_ldouble(tree, path);
    (void)yconfig_key(tree, path, 0);
    (void)yconfig_type(tree, path);
  }
  auto *config = static_cast<Config *>(std::calloc(1, sizeof(Config)));
  if (config != nullptr) {
    config_set_defaults(config);
    config_read_sections(config, tree);
    config_destroy(config);
    std::free(config);
  }
  // Secrets are masked along every path to them, aliases and cycles included.
  yconfig_dump(tree);
  if (FILE *sink = std::fopen("/dev/null", "w")) {
    (void)yconfig_write(tree, sink);
    std::fclose(sink);
  }
  yconfig_destroy(tree);
  return 0;
}
