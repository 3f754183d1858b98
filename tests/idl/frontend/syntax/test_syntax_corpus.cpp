// A corpus of IDL files written the way DDS applications write their types
// (includes, nested and reopened modules, keyed and annotated structures,
// unions over enumerations, typedef'd sequences and arrays, bitmasks,
// bitsets, constants as bounds, interfaces with attributes and exceptions)
// parses whole, through the preprocessor, into the expected tree.
#include <gtest/gtest.h>

#include <string>

#include "str_cat.h"
#include "syntax_test_util.h"

using namespace korvo::idl::test;

namespace {

// Joins the corpus directory macro and the file name with a slash and parses from disk, so
// includes and macros in the file go through the preprocessor. The tests keep the returned Tree in
// a local variable for as long as they use nodes looked up in it.
Tree parse_corpus(const char *name) {
  std::string path = korvo::test::cat(KORVO_SYNTAX_CORPUS, "/", name);
  return Tree(korvoidl_parse(path.c_str(), nullptr, nullptr, nullptr));
}

TEST(SyntaxCorpus, EveryFileParses) {
  for (const char *name : {"sensors.idl", "control.idl", "telemetry.idl", "common/base_types.idl"}) {
    // A new capture for each file, opened before the parse, keeps the messages of one file from
    // being counted against the next.
    LogCapture log;
    Tree t = parse_corpus(name);
    EXPECT_NE(t, nullptr) << name;
    // The first character is the level letter. Warnings are allowed here, while an error or fatal
    // line fails the test and is printed with its file name.
    for (const std::string &line : log.lines()) EXPECT_EQ(line[0], 'W') << name << ": " << line;
  }
}

TEST(SyntaxCorpus, SensorTypes) {
  Tree t = parse_corpus("sensors.idl");
  ASSERT_NE(t, nullptr);
  idl_node *reading = lookup(t.get(), "::vehicle::sensors::Reading");
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(items(reading->u.structure.members).size(), 9u);
  // An array size belongs to the member node, while the bound of a sequence, checked next for
  // samples, hangs off the type itself.
  idl_node *values = lookup(t.get(), "::vehicle::sensors::Reading::values");
  EXPECT_EQ(dims(values->u.member.dimensions), std::vector<uint64_t>{8});  // a macro as the size
  idl_node *samples = lookup(t.get(), "::vehicle::sensors::Reading::samples");
  EXPECT_EQ(samples->u.member.type.value.seq->bound, 256);
  idl_node *id = lookup(t.get(), "::vehicle::sensors::Reading::sensor_id");
  // Comparing pointers shows that the member refers to the very node declared in the other module,
  // not to an equal copy.
  EXPECT_EQ(id->u.member.type.value.node, lookup(t.get(), "::common::Guid"));
  idl_node *payload = lookup(t.get(), "::vehicle::sensors::Payload");
  EXPECT_EQ(payload->u.union_.discriminator.kind, TYPESPEC_ENUM);
  // Looking up a union branch by its member name gives the case node, which holds all the labels
  // written in front of that member.
  auto range = items<idl_constvalue>(lookup(t.get(), "::vehicle::sensors::Payload::range")->u.case_.labels);
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range[1]->int_value, 100u);  // ULTRASONIC
  idl_node *status = lookup(t.get(), "::vehicle::sensors::SensorStatus");
  EXPECT_EQ(status->u.bitmask.bit_bound, 16);
  auto bits = items<idl_node>(status->u.bitmask.bit_values);
  ASSERT_EQ(bits.size(), 4u);
  // A position is not simply the index in the list: the second value sits at 1, but the fourth
  // sits at 9.
  EXPECT_EQ(bits[1]->u.bit_value.position, 1);
  EXPECT_EQ(bits[3]->u.bit_value.position, 9);
  EXPECT_EQ(lookup(t.get(), "::vehicle::sensors::Frame")->u.structure.base, reading);
  // Summary must hang under the same module node that the plain lookup returns, so types added by
  // a later opening of the module join the first.
  idl_node *sensors = lookup(t.get(), "::vehicle::sensors");
  EXPECT_EQ(lookup(t.get(), "::vehicle::sensors::Summary")->parent, sensors);  // reopened module
  EXPECT_EQ(lookup(t.get(), "::common::Severity::WARNING")->u.enumerator.value.int_value, 12u);
}

TEST(SyntaxCorpus, ControlService) {
  LogCapture log;
  Tree t = parse_corpus("control.idl");
  ASSERT_NE(t, nullptr);
  // The whole log is compared, so this one warning is required and any further message fails the
  // test.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"W Custom annotation 'range' will be ignored"});
  idl_node *actuator = lookup(t.get(), "::control::Actuator");
  // Attributes appear among the operations as accessors, the setter before the getter. The name
  // attribute yields a getter alone, while gain and enabled yield both.
  std::vector<std::string> ops;
  for (idl_node *op : items<idl_node>(actuator->u.interface.operations)) ops.push_back(str(op->name));
  EXPECT_EQ(ops, (std::vector<std::string>{"get_attribute_name", "set_attribute_gain", "get_attribute_gain",
                                           "set_attribute_enabled", "get_attribute_enabled", "apply", "apply_all",
                                           "check", "reset"}));
  EXPECT_EQ(items(lookup(t.get(), "::control::Actuator::set_attribute_gain")->u.operation.raises).size(), 2u);
  EXPECT_EQ(lookup(t.get(), "::control::Gripper")->u.interface.base, actuator);
  idl_node *not_ready = lookup(t.get(), "::control::NotReady");
  EXPECT_EQ(items(not_ready->u.exception.members).size(), 2u);
}

TEST(SyntaxCorpus, TelemetryConstants) {
  Tree t = parse_corpus("telemetry.idl");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(lookup(t.get(), "::telemetry::HALF")->u.const_.value.int_value, 8u);
  EXPECT_EQ(lookup(t.get(), "::telemetry::MASK")->u.const_.value.int_value, 0xFF0Fu);
  EXPECT_EQ(lookup(t.get(), "::telemetry::SEPARATOR")->u.const_.value.int_value, 44u);
  EXPECT_EQ(lookup(t.get(), "::telemetry::VERBOSE")->u.const_.value.int_value, 0u);
  idl_node *weights = lookup(t.get(), "::telemetry::Packet::weights");
  // The two dimensions are stored on the typedef, in source order. A member whose type is an alias
  // keeps that kind and is not expanded in place.
  EXPECT_EQ(dims(lookup(t.get(), "::telemetry::Matrix")->u.typedef_.dimensions), (std::vector<uint64_t>{8, 8}));
  EXPECT_EQ(weights->u.member.type.kind, TYPESPEC_ALIAS);
  auto fields = items<idl_node>(lookup(t.get(), "::telemetry::PacketHeader")->u.bitset.bitfields);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(str(fields[3]->name), "length");
  EXPECT_EQ(lookup(t.get(), "::telemetry::Forward")->kind, NODE_STRUCT);
  auto toggle = items<idl_node>(lookup(t.get(), "::telemetry::Toggle")->u.union_.cases);
  ASSERT_EQ(toggle.size(), 2u);
  // Labels are stored as evaluated numbers, so the first case is checked by its value and not by
  // its source text.
  EXPECT_EQ(items<idl_constvalue>(toggle[0]->u.case_.labels)[0]->int_value, 1u);
}

}  // namespace
