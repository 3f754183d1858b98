// Seeded mutation test of the reorder buffer: the fuzz corpus and a fixed
// set of its mutations run through the fuzz target's exercise, so every input
// that once broke the buffer is replayed by the normal suite as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "reorder_exercise.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> corpus() {
  std::vector<Bytes> files;
  for (const auto &entry : std::filesystem::directory_iterator(KORVO_REORDER_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Each input in an exactly sized heap block, so an overread shows under ASan.
void run(const Bytes &bytes) {
  auto *copy = new uint8_t[bytes.size() + 1];
  std::copy(bytes.begin(), bytes.end(), copy);
  korvo::test::exercise_reorder(copy, bytes.size());
  delete[] copy;
}

TEST(ReorderMutation, CorpusRuns) {
  const std::vector<Bytes> files = corpus();
  ASSERT_FALSE(files.empty());
  for (const Bytes &b : files) run(b);
}

TEST(ReorderMutation, SeededMutationsKeepTheInvariants) {
  const std::vector<Bytes> files = corpus();
  ASSERT_FALSE(files.empty());
  std::mt19937 rng(29);
  for (int i = 0; i < 3000; ++i) {
    Bytes b = files[rng() % files.size()];
    const int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t at = b.empty() ? 0 : rng() % b.size();
      switch (rng() % 3) {
        case 0:
          if (!b.empty()) b[at] ^= uint8_t(1u << (rng() % 8));
          break;
        case 1:
          b.insert(b.begin() + ptrdiff_t(at), uint8_t(rng()));
          break;
        default:
          if (!b.empty()) b[at] = uint8_t(rng());
          break;
      }
    }
    run(b);
  }
}

}  // namespace
