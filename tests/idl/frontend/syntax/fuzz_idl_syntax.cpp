// Fuzz target of the IDL front-end's entry: any text must end in a syntax
// tree (which is then released) or in a clean failure; never a crash, a leak,
// an overread or a hang.
#include <cstdint>
#include <cstdlib>

#include <korvodds/glog.h>
#include <korvodds/korvoidl.h>

#include "idl_node.h"
#include "memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static glog *quiet = [] {
    glog_config config;
    glog_copy_default_config_stderr(&config);
    config.level = GLOG_LEVEL_FATAL + 1;  // admits no line
    return glog_create(&config);
  }();
  KORVOIDL_LOG = quiet;
  idl_string text = idl_string_strdup(reinterpret_cast<const char *>(data), size);
  if (text.data == nullptr) return 0;
  idl_node *root = korvoidl_parse(nullptr, &text, nullptr, nullptr);
  if (root != nullptr) {
    if (root->kind != NODE_ROOT || root->root != root) std::abort();
    korvoidl_destroy(root);
  }
  return 0;
}
