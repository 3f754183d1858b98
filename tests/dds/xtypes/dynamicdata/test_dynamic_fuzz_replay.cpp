// The bounded replay of the dynamic-data fuzz target: every seed, then
// mutations of texts and payloads together, with no sanitizer finding.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dynamic_data_fuzz.h"
#include "dynamicdata_test_util.h"

namespace {

using korvo::dyndata::test::DynamicDataTest;
using korvo::dyndata::test::fuzz_one_support;
using korvo::dyndata::test::LogCapture;
using korvo::dyntype::test::GlobalLogCapture;

TEST_F(DynamicDataTest, FuzzReplay) {
  LogCapture quiet;  // refusals are expected; keep them off the output
  GlobalLogCapture quiet_codecs;
  std::vector<std::string> seeds;
  for (const auto &e : std::filesystem::directory_iterator(KORVO_DYNDATA_FUZZ_CORPUS)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
  }
  // An empty or misplaced corpus directory would otherwise let the test pass without running
  // anything.
  ASSERT_GE(seeds.size(), 4u);
  // Text edits draw from type syntax and annotation words, so many mutants stay close enough to
  // valid text to get past the first characters of parsing.
  const std::string alphabet = "{}()<>[]u'Wmeaizs,=*0123456789namekeyoptionaldimensionmaximum";
  // The fixed seed gives the same run of random numbers each time.
  std::mt19937 random(20261214);
  for (const std::string &seed : seeds) {
    fuzz_one_support(reinterpret_cast<const uint8_t *>(seed.data()), seed.size());
    // The first NUL separates the text from the payload; without one, the whole seed counts as
    // text.
    const size_t text_end = seed.find('\0');
    // Every mutant starts from the untouched seed and gets one to four edits, so changes do not
    // pile up. Four seeds already mean 4 * 301 = 1204 calls.
    for (int n = 0; n < 300; ++n) {
      std::string input = seed;
      for (int edits = 1 + static_cast<int>(random() % 4); edits > 0 && !input.empty(); --edits) {
        // Half the edits go to the payload, when there is one.
        size_t at = random() % input.size();
        // With 20 bytes and the NUL at 9, this picks a position from 10 to 19.
        if (text_end != std::string::npos && text_end + 1 < input.size() && random() % 2 == 0)
          at = text_end + 1 + random() % (input.size() - text_end - 1);
        const bool in_text = text_end == std::string::npos || at < text_end;
        switch (random() % 3) {
          case 0:
            input[at] = in_text ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
            break;
          case 1:
            input.insert(at, 1, in_text ? alphabet[random() % alphabet.size()] : static_cast<char>(random()));
            break;
          default:
            if (at != text_end) input.erase(at, 1);
            break;
        }
      }
      fuzz_one_support(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    }
  }
}

}  // namespace
