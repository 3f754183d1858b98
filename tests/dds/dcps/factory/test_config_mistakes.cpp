// Configuration mistakes as a user meets them: a configuration file on disk
// per row, the library started in a child process with that file, and what
// it printed (standard error and the configuration lines) compared with
// what the row expects. A key left out keeps its default without a word; a
// bad file or a misspelt section gets one line that names it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <korvodds/factory.h>

#include "child_process.h"
#include "factory_test_support.h"

namespace korvo::test {
namespace {

struct MistakeRow {
  const char *name;
  const char *yaml;                // null: KORVODDS_CONFIG names a file that does not exist
  std::vector<std::string> lines;  // each printed; "@" stands for the file's path
  int errors;                      // lines at level E
  int warnings;                    // lines at level W (the two start-up warnings count)
  const char *record;              // the summary the child prints of what it read
};

// The rows. The summary is: interface kind and name, sndbuf, rcvbuf,
// enable_loopback, allow_loopback, logger level.
const MistakeRow kRows[] = {
    {"no file",
     nullptr,
     {"[Warning] Failed to import KorvoDDS configuration file and use default settings. Please set the "
      "KORVODDS_CONFIG environment variable whenever possible\n",
      "[Warning] No configuration file found; looked for @ (KORVODDS_CONFIG), "
      "/etc/korvonet/korvodds/korvodds.yaml and /etc/korvodds/korvodds.yaml\n"},
     0,
     0,
     "wire 1 '' 1048576 1048576 0 data 1 log 3"},
    {"not YAML",
     "WIRE:\n  interface: lo\n   enable_loopback: true\n",
     {"[Warning] Failed to import KorvoDDS configuration file",
      "[Warning] Configuration file @:3:19: mapping values are not allowed in this context\n"},
     0,
     0,
     "wire 1 '' 1048576 1048576 0 data 1 log 3"},
    {"one key", "DATA:\n  allow_loopback: false\n", {}, 0, 0, "wire 1 '' 1048576 1048576 0 data 0 log 3"},
    {"WIRE with the interface only",
     "WIRE:\n  interface: lo\n",
     {},
     0,
     0,
     "wire 3 'lo' 1048576 1048576 0 data 1 log 3"},
    {"WIRE with one buffer and the loopback switch",
     "WIRE:\n  rtps: {rcvbuf: 4194304}\n  enable_loopback: true\n",
     {},
     0,
     0,
     "wire 1 '' 1048576 4194304 1 data 1 log 3"},
    {"a bad WIRE value costs only itself",
     "WIRE:\n  rtps: {sndbuf: large, rcvbuf: 2097152}\n  enable_loopback: true\n",
     {"Config [/WIRE/rtps/sndbuf] cannot be represented by INT32. Use default value [1048576]\n",
      "Config Invalid configuration. [/WIRE] cannot be represented by wire\n"},
     1,
     1,
     "wire 1 '' 1048576 2097152 1 data 1 log 3"},
    {"misspelt section",
     "WIRES:\n  interface: lo\nDATA: {allow_loopback: false}\n",
     {"Config Unknown section [WIRES] is ignored\n"},
     0,
     1,
     "wire 1 '' 1048576 1048576 0 data 0 log 3"},
    {"LOGGING with the level only", "LOGGING:\n  level: error\n", {}, 0, 0, "wire 1 '' 1048576 1048576 0 data 1 log 4"},
    {"the commented file of the guide",
     nullptr,  // read from the source tree below
     {},
     0,
     0,
     "wire 1 '' 1048576 1048576 0 data 1 log 3"},
};

int count_level(const std::string &out, char letter) {
  const std::string mark = std::string(" ") + letter + " ";
  int n = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    // Logger lines carry the level letter after the date, time and ids;
    // the start-up warnings are their own kind of line.
    if (line.find(mark) != std::string::npos && line.rfind("[Warning]", 0) != 0) ++n;
    start = end + 1;
  }
  return n;
}

TEST(ConfigMistakes, EachFileTellsWhatIsWrongAndNothingElse) {
  for (const MistakeRow &row : kRows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string path;
    if (std::string(row.name) == "the commented file of the guide")
      path = KORVO_GUIDE_CONFIG;
    else if (row.yaml == nullptr)
      path = dir.file("absent.yaml");
    else
      path = dir.write("korvodds.yaml", row.yaml);
    const std::string out_path = dir.file("out.txt");
    // The configuration lines (standard output) and the start-up warnings
    // (standard error) in one file, in the order they are written.
    const int rc = run_child_capturing(out_path, [&] {
      setenv("KORVODDS_CONFIG", path.c_str(), 1);
      if (fake_get_instance() == nullptr) return 91;
      const Config *c = KORVODDS_CONFIG;
      std::fprintf(stderr, "\nwire %d '%s' %d %d %d data %d log %d\n", c->wire.interfaces[0].kind,
                   c->wire.interfaces[0].name, c->wire.sndbuf, c->wire.rcvbuf, c->wire.enable_loopback,
                   c->data.allow_loopback, c->logging.level);
      return 0;
    });
    ASSERT_EQ(rc, 0);
    const std::string out = read_whole_file(out_path);
    for (std::string expected : row.lines) {
      const size_t at = expected.find('@');
      if (at != std::string::npos) expected.replace(at, 1, path);
      EXPECT_NE(out.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << out;
    }
    EXPECT_EQ(count_level(out, 'E'), row.errors) << out;
    EXPECT_EQ(count_level(out, 'W'), row.warnings) << out;
    EXPECT_NE(out.find(std::string("\n") + row.record + "\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace korvo::test
