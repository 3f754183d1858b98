// Replays the decoder fuzz target's corpus (seeds and every input that once
// broke something) and a bounded run of random inputs in the normal suite.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(XcdrFuzzReplay, CorpusAndRandomInputs) {
  size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(KORVO_XCDR_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++files;
  }
  EXPECT_GT(files, 0u);
  // Random bodies behind valid headers: most fail early, some decode.
  std::mt19937 rng(4242);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> input(1 + 4 + rng() % 48);
    for (auto &b : input) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    input[1] = 0;
    input[2] = static_cast<uint8_t>(rng() % 12);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
