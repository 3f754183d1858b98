// Replays the description-and-payload fuzz target's corpus (seeds and every
// input that once broke something) in the normal suite.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(DescPayloadFuzzReplay, Corpus) {
  size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(KORVO_DESC_PAYLOAD_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
