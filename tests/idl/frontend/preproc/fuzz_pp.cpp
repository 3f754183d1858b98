// Fuzz target for the IDL preprocessor: any text must end in a preprocessed
// text with the input's line count, or in a failure; never a crash, an
// overread, a leak or a hang. Quoted includes fall back to the working
// directory, so the target runs in an empty one. Macro expansion past its
// budget is one of the failures.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "preprocessor.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/korvo_fuzz_pp_XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  KORVOIDL_LOG = nullptr;
  glog_set_level(GLOG_GLOBAL_INSTANCE, 7);  // quiet: only the verdict matters
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  preproc_root root;
  // Budgets well below the defaults keep every input quick: a few nested
  // definitions reach them in a handful of lines.
  root.expansion_word_budget = 50000;
  root.expansion_byte_budget = 1u << 20;
  if (!preproc_root_init(&root, nullptr, 0, nullptr, 0)) std::abort();
  // The text's block is handed over: an exact-size copy, so that reading one
  // byte too far is caught.
  idl_string text{};
  text.data = static_cast<char *>(korvoidl_malloc(size + 1));
  if (text.data == nullptr) std::abort();
  std::copy(data, data + size, text.data);
  text.data[size] = 0;
  text.len = size;
  text.capacity = size + 1;
  const std::string in(reinterpret_cast<const char *>(data), size);
  if (korvoidl_preproc(&root, &text, nullptr) && in.find("include") == std::string::npos) {
    // Without includes, every line break of the input (CR LF, LF or CR) is one of the output.
    size_t breaks = 0;
    for (size_t i = 0; i < size; i++) {
      if (in[i] == '\n' || (in[i] == '\r' && (i + 1 == size || in[i + 1] != '\n'))) breaks++;
    }
    if (static_cast<size_t>(std::count(root.out.data, root.out.data + root.out.len, '\n')) != breaks) std::abort();
  }
  preproc_root_fini(&root);
  return 0;
}
