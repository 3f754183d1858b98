// Loading profile documents from files on disk: file lists, the environment
// variable, the working directory's profile file, refusals, and texts the
// caller keeps.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <korvodds/dds_xml.h>

#include "ddsxml.h"
#include "xml_test_support.h"

namespace korvo::test {
namespace {

// The depth is the one value a document sets, so it serves as a marker: the depth a getter returns
// tells which document answered.
std::string profile_doc(const char *library, const char *profile, int depth) {
  return std::string("<?xml version=\"1.0\"?>\n<dds><qos_library name=\"") + library + "\"><qos_profile name=\"" +
         profile + "\"><datawriter_qos><history><depth>" + std::to_string(depth) +
         "</depth></history></datawriter_qos></qos_profile></qos_library></dds>\n";
}

const char *kInvalid = "<dds><qos_library/></dds>";

class XmlLoad : public ::testing::Test {
 protected:
  // The depth the writer profile gives, or -100 when the getter failed.
  int32_t depth_of(const char *files, const char *profile) {
    dds_DataWriterQos qos{};
    // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(dds_DataWriterQos_create(&qos), dds_RETCODE_OK);
    // A getter that succeeds but leaves the depth untouched gives -50, which differs from the
    // failure value and from the depths the tests write.
    qos.history.depth = -50;
    const dds_ReturnCode_t rc = dds_xml_QosProfile_get_datawriter_qos(nullptr, files, profile, &qos);
    const int32_t depth = rc == dds_RETCODE_OK ? qos.history.depth : -100;
    dds_DataWriterQos_finalize(&qos);
    return depth;
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order and destroyed in reverse, which ends the guard before the directory object.
  CwdGuard cwd_{dir_.path()};
};

TEST_F(XmlLoad, EnvironmentListLoadsInOrderAndIgnoresWorkingDirectoryFile) {
  const std::string a = dir_.write("a.xml", profile_doc("L", "p", 1));
  const std::string b = dir_.write("b.xml", profile_doc("L", "p", 2) + "");
  const std::string c = dir_.write("c.xml", profile_doc("M", "q", 3));
  // Reading this file would fail the call, as InvalidWorkingDirectoryFileFailsTheCall shows for an
  // explicit list, so success below proves it was not read.
  dir_.write("korvodds_profile.xml", kInvalid);
  EnvGuard env("KORVODDS_PROFILE", (a + ":" + c + ":" + b).c_str());
  // The first library of a name wins: a.xml comes first.
  EXPECT_EQ(depth_of(nullptr, "L::p"), 1);
  EXPECT_EQ(depth_of(nullptr, "M::q"), 3);
  TreePtr tree(dds_xml_load(nullptr));
  ASSERT_TRUE(tree);
  // Three and not two: b.xml stays in the tree although its library L is hidden behind the one
  // from a.xml.
  EXPECT_EQ(tree->count, 3u);
}

TEST_F(XmlLoad, EnvironmentUnsetLoadsNothing) {
  EnvGuard env("KORVODDS_PROFILE", nullptr);
  // An unset variable is no error at load time. The call gives an empty tree, and the failure
  // appears when a library is looked up.
  TreePtr tree(dds_xml_load(nullptr));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->count, 0u);
  XmlLog log;
  EXPECT_EQ(depth_of(nullptr, "L::p"), -100);
  EXPECT_EQ(log.errors(),
            (Lines{"E XML/Parser Cannot find find QoS library: L", "E XML Cannot get entity QoS from profile"}));
}

TEST_F(XmlLoad, EnvironmentPieceThatFailsEndsTheLoad) {
  const std::string a = dir_.write("a.xml", profile_doc("L", "p", 1));
  EnvGuard env("KORVODDS_PROFILE", (a + ":" + dir_.file("missing.xml")).c_str());
  XmlLog log;
  // a.xml is a good document, yet the result is null: one bad piece discards what came before it.
  EXPECT_EQ(dds_xml_load(nullptr), nullptr);
  EXPECT_EQ(log.errors(), Lines{"E XML Cannot open xml file: " + dir_.file("missing.xml")});
}

TEST_F(XmlLoad, FileListThenWorkingDirectoryFile) {
  const std::string a = dir_.write("a.xml", profile_doc("L", "p", 1));
  // Asked before the file exists, so the 7 found below can come from nowhere but
  // korvodds_profile.xml.
  EXPECT_EQ(depth_of(a.c_str(), "W::w"), -100);
  dir_.write("korvodds_profile.xml", profile_doc("W", "w", 7));
  XmlLog log;
  EXPECT_EQ(depth_of(a.c_str(), "W::w"), 7);
  EXPECT_EQ(depth_of(a.c_str(), "L::p"), 1);
  // Which file was read shows in the log.
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                      "I XML Reading profile file korvodds_profile.xml of the working directory"),
            log.lines().end());
}

TEST_F(XmlLoad, InvalidWorkingDirectoryFileFailsTheCall) {
  const std::string a = dir_.write("a.xml", profile_doc("L", "p", 1));
  dir_.write("korvodds_profile.xml", kInvalid);
  XmlLog log;
  EXPECT_EQ(depth_of(a.c_str(), "L::p"), -100);
  const Lines errors = log.errors();
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[errors.size() - 1], "E XML Cannot add xml root");
}

TEST_F(XmlLoad, EmptyPathPieceFailsAndNothingSurvives) {
  const std::string a = dir_.write("a.xml", profile_doc("L", "p", 1));
  const std::string b = dir_.write("b.xml", profile_doc("M", "q", 2));
  XmlLog log;
  // The joined text splits at each colon into a, an empty piece and b. The empty piece is opened
  // as a path, hence nothing follows the colon in the first message.
  EXPECT_EQ(dds_xml_load((a + "::" + b).c_str()), nullptr);
  EXPECT_EQ(log.errors(), (Lines{"E XML/Parser Cannot open xml file: ", "E XML Cannot create DOM tree"}));
}

TEST_F(XmlLoad, BrokenDocumentIsRefusedWhereverTheErrorStands) {
  // Valid up to the point where it is cut off: still refused.
  std::string text = profile_doc("L", "p", 1);
  // The text ends with the closing dds tag and a newline, 7 characters, so dropping 8 also takes
  // the bracket that closes the qos_library end tag. The profile itself stays complete.
  const std::string cut = dir_.write("cut.xml", text.substr(0, text.size() - 8));
  const std::string junk = dir_.write("junk.xml", text + "<dds/>");
  for (const std::string &path : {cut, junk}) {
    XmlLog log;
    EXPECT_EQ(depth_of(path.c_str(), "L::p"), -100) << path;
    const Lines errors = log.errors();
    ASSERT_EQ(errors.size(), 3u) << path;
    EXPECT_EQ(errors[2], "E XML Cannot create DOM tree");
    EXPECT_EQ(errors[1], "E XML/Parser Cannot parse xml root");
  }
}

TEST_F(XmlLoad, NullNameLeavesTheRecordAlone) {
  dds_DataWriterQos qos{};
  ASSERT_EQ(dds_DataWriterQos_create(&qos), dds_RETCODE_OK);
  qos.history.depth = 77;
  XmlLog log;
  EXPECT_EQ(dds_xml_QosProfile_get_datawriter_qos(nullptr, nullptr, nullptr, &qos), dds_RETCODE_ERROR);
  // Still 77, so a refused call neither resets the record nor fills in defaults.
  EXPECT_EQ(qos.history.depth, 77);
  EXPECT_EQ(log.errors(), Lines{"E XML Null pointer: name_expr"});
  dds_DataWriterQos_finalize(&qos);
}

TEST(XmlValidateText, ReadOnlyTextIsLeftAsItWas) {
  const std::string text = profile_doc("L", "p", 1);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::memcpy(mem, text.c_str(), text.size() + 1);
  // This must follow the copy, or memcpy itself would fault. From here on a write by the validator
  // kills the test process instead of passing unseen.
  ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);
  EXPECT_EQ(dds_xml_validate(static_cast<const char *>(mem)), dds_RETCODE_OK);
  EXPECT_EQ(std::string(static_cast<const char *>(mem)), text);
  munmap(mem, page);
}

TEST(XmlValidateText, Refusals) {
  XmlLog log;
  EXPECT_EQ(dds_xml_validate(nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_xml_validate("<profiles/>"), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_xml_validate("<dds/><dds/>"), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_xml_validate("<dds/>"), dds_RETCODE_OK);
  const Lines errors = log.errors();
  // Four lines from three refusals: null and the wrong root log one each, the second root element
  // logs two, and the valid text logs none.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "E XML Null pointer: xml_expr");
  EXPECT_EQ(errors[1], "E XML/Parser Cannot validate xml root");
  EXPECT_EQ(errors[2], "E XML/Parser Not well-formed at line 1: Extra content at the end of the document");
  EXPECT_EQ(errors[3], "E XML/Parser Cannot parse xml root");
}

}  // namespace
}  // namespace korvo::test
