// The validator corpus: every document of validator_corpus/ carries, in its
// first comment, its verdict and the exact error lines (and what goes to
// standard output); loading it from disk must give exactly those. An
// independent parser (expat, through Debian's python3) judges every
// document's well-formedness, and ours must agree.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "child_process.h"
#include "ddsxml.h"
#include "xml_test_support.h"

namespace korvo::test {
namespace {

namespace fs = std::filesystem;

// Filled by expectation_of from one document's comment; without stdout or log lines the document
// must print nothing and log no errors.
struct Expectation {
  bool valid = true;
  std::string stdout_text;
  Lines log;
};

// Lines with any other prefix are skipped, so free text may stand among them. Log lines keep their
// order, because the test compares the whole list.
Expectation expectation_of(const std::string &text) {
  Expectation e;
  const size_t begin = text.find("<!--\nverdict: ");
  const size_t end = text.find("-->", begin);
  EXPECT_NE(begin, std::string::npos);
  // Skips the four characters that open the comment and stops before its end mark, so the first
  // line read is empty and the verdict comes second.
  std::istringstream in(text.substr(begin + 4, end - begin - 4));
  std::string line;
  while (std::getline(in, line)) {
    // Anything but exactly "valid" after the nine-character prefix, even with a trailing space,
    // means invalid.
    if (line.rfind("verdict: ", 0) == 0) e.valid = line.substr(9) == "valid";
    if (line.rfind("stdout: ", 0) == 0) e.stdout_text += line.substr(8) + "\n";
    if (line.rfind("log: ", 0) == 0) e.log.push_back(line.substr(5));
  }
  return e;
}

std::vector<fs::path> corpus() {
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(KORVO_XML_CORPUS))
    if (entry.path().extension() == ".xml") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(XmlValidatorCorpus, VerdictsAndErrorLines) {
  const std::vector<fs::path> files = corpus();
  // Without this, an empty corpus would pass with nothing compared.
  ASSERT_GT(files.size(), 50u);
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.filename().string());
    const Expectation expected = expectation_of(read_whole_file(file.string()));
    // Must exist before the load, since it records only what is logged while it lives.
    XmlLog log;
    ::testing::internal::CaptureStdout();
    TreePtr tree(Parser_create_dom_tree(file.c_str()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(tree != nullptr, expected.valid);
    EXPECT_EQ(log.errors(), expected.log);
    EXPECT_EQ(out, expected.stdout_text);
  }
}

// expat's verdict on every corpus document: name -> well-formed.
std::map<std::string, bool> expat_verdicts() {
  const std::string script =
      "import sys, os, xml.parsers.expat\n"
      "d = sys.argv[1]\n"
      "for n in sorted(os.listdir(d)):\n"
      "    p = xml.parsers.expat.ParserCreate()\n"
      "    try:\n"
      "        p.Parse(open(os.path.join(d, n), 'rb').read(), True)\n"
      "        print(n, 1)\n"
      "    except xml.parsers.expat.ExpatError:\n"
      "        print(n, 0)\n";
  const std::string command = "python3 -c \"$KORVO_EXPAT_SCRIPT\" " + std::string(KORVO_XML_CORPUS);
  // Passing the script through the environment spares its quotes from the shell. The guard must
  // still be in scope when popen starts the child, which inherits the variable.
  EnvGuard env("KORVO_EXPAT_SCRIPT", script.c_str());
  std::map<std::string, bool> verdicts;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return verdicts;
  // Names are read up to whitespace: "a b.xml 1" would yield "a", fail on the number and end the
  // loop early.
  char name[512];
  int ok = 0;
  while (std::fscanf(p, "%511s %d", name, &ok) == 2) verdicts[name] = ok == 1;
  pclose(p);
  return verdicts;
}

TEST(XmlValidatorCorpus, WellFormednessAgreesWithExpat) {
  const std::map<std::string, bool> expat = expat_verdicts();
  const std::vector<fs::path> files = corpus();
  // The script lists every directory entry but corpus() only .xml files, so a stray file of
  // another kind fails here. A failed popen does too, through its empty map.
  ASSERT_EQ(expat.size(), files.size()) << "python3's expat did not judge every document";
  size_t refused = 0;
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string text = read_whole_file(file.string());
    XmlParseError error;
    XmlDocument *doc = xml_parse_text(text.data(), text.size(), &error);
    EXPECT_EQ(doc != nullptr, expat.at(file.filename().string())) << error.message;
    refused += doc == nullptr ? 1 : 0;
    xml_free(doc);
  }
  // At least six ill-formed documents are required, so a parser that accepts everything cannot
  // agree by chance.
  EXPECT_GT(refused, 5u);
}

}  // namespace
}  // namespace korvo::test
