// Bounded mutation run of the fuzz target of the plain decoder, the plain
// stream, the incremental XCDR run and key-holder extraction: valid payloads
// of random samples, then the same with bytes flipped, cut or inflated.
// Seeded; a disagreement traps, a bad access fails under the sanitizers.
#include <korvodds/cdr_plain.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/glog.h>
#include <korvodds/xcdr.h>

#include "cdr/meta/cdr_test_util.h"
#include "test_keyholder_gen.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Any single allocation above this is a length a decoder failed to check
// against the bytes it was given (payloads here are a few KiB at most).
extern "C" const char *__asan_default_options() {
  return "max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace korvo::cdr::test {
size_t fuzz_incremental_type_count();
const char *fuzz_incremental_type(size_t i);
}  // namespace korvo::cdr::test

namespace {

using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;
using korvo::cdr::test::roll;
using Bytes = std::vector<uint8_t>;

// A valid input: the control byte (type, plain or XCDR, byte order, cuts),
// then the payload of a random sample.
Bytes seed(std::mt19937 &rng) {
  const size_t type =
      static_cast<size_t>(roll(rng, 0, static_cast<int>(korvo::cdr::test::fuzz_incremental_type_count()) - 1));
  Meta meta = parse(korvo::cdr::test::fuzz_incremental_type(type));
  if (!meta) return {};
  void *sample = korvo::cdr::test::random_sample(rng, meta.get());
  const bool plain = roll(rng, 0, 1) == 1;
  const bool host = roll(rng, 0, 1) == 1;
  const auto control = static_cast<uint8_t>(type | (plain ? 0x80 : 0) | (host ? 0x10 : 0) | (roll(rng, 0, 7) << 2) |
                                            (roll(rng, 0, 1) << 5));
  Bytes input = {control};
  Bytes body(8192);
  int64_t n;
  if (plain) {
    n = cdr_serialize(meta.get(), sample, body.data(), 8192, host);
  } else {
    n = xcdr_serialize_w_version(meta.get(), sample, body.data(), 8192, host ? XCDR_LITTLE_ENDIAN : XCDR_BIG_ENDIAN,
                                 static_cast<uint32_t>(roll(rng, 1, 2)));
  }
  cdr_free(meta.get(), sample);
  if (n <= 0) return {};
  input.insert(input.end(), body.begin(), body.begin() + n);
  return input;
}

void mutate(std::mt19937 &rng, Bytes &input) {
  for (int i = roll(rng, 1, 4); i > 0 && input.size() > 1; --i) {
    const size_t at = static_cast<size_t>(roll(rng, 1, static_cast<int>(input.size()) - 1));
    switch (roll(rng, 0, 3)) {
      case 0:
        input[at] ^= static_cast<uint8_t>(1u << roll(rng, 0, 7));
        break;
      case 1:
        input[at] = static_cast<uint8_t>(roll(rng, 0, 255));
        break;
      case 2:
        input.resize(at);
        break;
      default:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), 4, 0xFF);
        break;
    }
  }
}

// The seed corpus and every input that once broke something.
TEST(IncrementalFuzz, CorpusReplays) {
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(KORVO_INCREMENTAL_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(IncrementalFuzz, ValidAndMutatedInputs) {
  // Hostile input is expected here: keep the error lines out of the output.
  const int32_t level = glog_get_level(GLOG_GLOBAL_INSTANCE);
  glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);
  std::mt19937 rng(2113);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0;
  while (runs < 4000 && std::chrono::steady_clock::now() < deadline) {
    Bytes input = seed(rng);
    if (input.empty()) continue;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    mutate(rng, input);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  glog_set_level(GLOG_GLOBAL_INSTANCE, level);
  EXPECT_GT(runs, 50);
}

}  // namespace
