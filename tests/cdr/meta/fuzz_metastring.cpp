// Fuzz target for the metastring parser: any text must parse or fail cleanly,
// and whatever parses and lays out must write a text that parses back to
// itself (the fixed point peers and the type hash rely on), as does a clone.
#include <korvodds/cdr.h>
#include <korvodds/glog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);  // quiet id errors
  const std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
  cdr_meta *meta = nullptr;
  const int32_t result = cdr_parse(&meta, text.c_str());
  if (result == 0 || (result < 0 && meta != nullptr)) std::abort();
  if (result < 0) return 0;
  char *once = cdr_to_string(meta);
  if (once == nullptr) std::abort();
  // A clone is independent of its source and writes the same text.
  cdr_meta *copy = cdr_clone_meta(meta);
  cdr_free_meta(meta);
  char *copied = cdr_to_string(copy);
  if (copied == nullptr || std::strcmp(once, copied) != 0) std::abort();
  std::free(copied);
  cdr_free_meta(copy);
  cdr_meta *again = cdr_parse_simple(once);
  if (again == nullptr) std::abort();
  char *twice = cdr_to_string(again);
  if (twice == nullptr || std::strcmp(once, twice) != 0) std::abort();
  std::free(once);
  std::free(twice);
  cdr_free_meta(again);
  return 0;
}
