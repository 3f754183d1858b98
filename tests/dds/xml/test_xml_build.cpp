// Participants, types and entities built from DDS-XML as a user sees them:
// what exists afterwards (domains, names, publishers, writers, topics and
// their type names, samples as DynamicData), and for every refused document
// the reason logged and the proof that nothing the call made is left alive,
// types included.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <korvodds/cdr_sequence.h>
#include <korvodds/dcps.h>
#include <korvodds/dds_xml_builder.h>
#include <korvodds/dynamictypesupport.h>
#include <korvodds/factory.h>

#include "dynamic_type.h"
#include "eventually.h"
#include "xml_test_support.h"

namespace korvo::test {
namespace {

// The types element without a dds root, so it can be spliced into kLibraries and also wrapped by
// doc() for the standalone creators. Rich gathers one member of each kind that
// expect_dynamic_exchange fills: a key, a nested struct, a bounded string, a sequence, an enum and
// a union. The values written there depend on what is declared here, such as HIGH being 10 and
// label belonging to case 2, so change both together.
constexpr const char *kTypes = R"(<types><module name="M">
    <struct name="Reading"><member name="id" type="int32" key="true"/><member name="v" type="int32"/></struct>
    <enum name="Level"><enumerator name="LOW"/><enumerator name="HIGH" value="10"/></enum>
    <struct name="Pos"><member name="x" type="float64"/><member name="y" type="float64"/></struct>
    <union name="Choice">
      <discriminator type="int32"/>
      <case><caseDiscriminator value="1"/><member name="count" type="int32"/></case>
      <case><caseDiscriminator value="2"/><member name="label" type="string" stringMaxLength="8"/></case>
    </union>
    <struct name="Rich">
      <member name="id" type="int32" key="true"/>
      <member name="pos" type="nonBasic" nonBasicTypeName="Pos"/>
      <member name="name" type="string" stringMaxLength="16"/>
      <member name="values" type="int16" sequenceMaxLength="4"/>
      <member name="level" type="nonBasic" nonBasicTypeName="Level"/>
      <member name="choice" type="nonBasic" nonBasicTypeName="Choice"/>
    </struct>
  </module></types>)";

// Everything but the applications.
const std::string kLibraries = std::string(R"(
  <qos_library name="q">
    <qos_profile name="rel">
      <datawriter_qos><reliability><kind>RELIABLE_RELIABILITY_QOS</kind></reliability></datawriter_qos>
      <datareader_qos><reliability><kind>RELIABLE_RELIABILITY_QOS</kind></reliability></datareader_qos>
    </qos_profile>
  </qos_library>)") + kTypes + R"(
  <domain_library name="dl">
    <domain name="d3" domain_id="3">
      <register_type name="M::Reading" type_ref="M::Reading"/>
      <topic name="T" register_type_ref="M::Reading"/>
    </domain>
    <domain name="noid"><register_type name="R" type_ref="M::Reading"/></domain>
    <domain name="bare" domain_id="4"/>
  </domain_library>
  <domain_participant_library name="pl">
    <domain_participant name="base" domain_ref="dl::d3">
      <publisher name="P"><data_writer name="base_w" topic_ref="T"/></publisher>
      <publisher name="Q"><data_writer name="q_w" topic_ref="T"/></publisher>
    </domain_participant>
    <domain_participant name="loopA" base_name="pl::loopB" domain_id="1"/>
    <domain_participant name="loopB" base_name="pl::loopA" domain_id="1"/>
    <domain_participant name="self" base_name="pl::self" domain_id="1"/>
  </domain_participant_library>)";

// Each application is built by the row of kAppRows with the same name behind "apps::". The refused
// ones hold a single mistake each. In shared_domain_ref the participant and its base both point at
// dl::d3, so M::Reading would be registered twice. In duplicate_topic the participant declares the
// T that its base already gets from d3. In second_fails the first participant is sound, so
// something already built has to be undone.
const std::string kApplications = R"(
  <application_library name="apps">
    <application name="domains">
      <domain_participant name="p5" domain_ref="dl::d3" domain_id="5"/>
      <domain_participant name="p3" domain_ref="dl::d3"/>
    </application>
    <application name="renamed">
      <domain_participant name="r" domain_ref="dl::bare">
        <register_type name="Alias" type_ref="M::Reading"/>
        <topic name="AT" register_type_ref="Alias"/>
        <publisher name="P"><data_writer name="w" topic_ref="AT"><datawriter_qos base_name="q::rel"/></data_writer></publisher>
        <subscriber name="S"><data_reader name="r" topic_ref="AT"><datareader_qos base_name="q::rel"/></data_reader></subscriber>
      </domain_participant>
    </application>
    <application name="pair">
      <domain_participant name="writing" domain_ref="dl::bare">
        <register_type name="M::Rich" type_ref="M::Rich"/>
        <topic name="RT" register_type_ref="M::Rich"/>
        <publisher name="P"><data_writer name="w" topic_ref="RT"><datawriter_qos base_name="q::rel"/></data_writer></publisher>
      </domain_participant>
      <domain_participant name="reading" domain_ref="dl::bare">
        <register_type name="M::Rich" type_ref="M::Rich"/>
        <topic name="RT" register_type_ref="M::Rich"/>
        <subscriber name="S"><data_reader name="r" topic_ref="RT"><datareader_qos base_name="q::rel"/></data_reader></subscriber>
      </domain_participant>
    </application>
    <application name="override">
      <domain_participant name="o" base_name="pl::base">
        <publisher name="P"><data_writer name="own_w" topic_ref="T"/></publisher>
      </domain_participant>
    </application>
    <application name="second_doc_type">
      <domain_participant name="x" domain_ref="dl::bare"><register_type name="E" type_ref="M::Extra"/></domain_participant>
    </application>
    <application name="no_domain_id">
      <domain_participant name="n" domain_ref="dl::noid"/>
    </application>
    <application name="nowhere">
      <domain_participant name="lost"/>
    </application>
    <application name="shared_domain_ref">
      <domain_participant name="s" base_name="pl::base" domain_ref="dl::d3"/>
    </application>
    <application name="duplicate_topic">
      <domain_participant name="t" base_name="pl::base"><topic name="T" register_type_ref="M::Reading"/></domain_participant>
    </application>
    <application name="unknown_register_type_ref">
      <domain_participant name="u" domain_ref="dl::bare"><topic name="U" register_type_ref="Nope"/></domain_participant>
    </application>
    <application name="one_part_domain_ref">
      <domain_participant name="o" domain_ref="d3"/>
    </application>
    <application name="second_fails">
      <domain_participant name="good" domain_ref="dl::d3"/>
      <domain_participant name="bad" domain_ref="dl::d3"><topic name="T" register_type_ref="M::Reading"/></domain_participant>
    </application>
    <application name="cycle">
      <domain_participant name="c" base_name="pl::loopA"/>
    </application>
    <application name="self_cycle">
      <domain_participant name="c" base_name="pl::self"/>
    </application>
    <application name="empty"/>
  </application_library>)";

// Joined when the program starts, in the order of definition within this source file, so
// kLibraries and kApplications have to stay above it; moved up, it would read strings that are not
// constructed yet.
const std::string kProfile = "<dds>" + kLibraries + kApplications + "</dds>";
// A second document whose types hold a type the first does not.
constexpr const char *kSecondTypes = R"(<dds><types><module name="M">
    <struct name="Extra"><member name="e" type="int32"/></struct></module></types></dds>)";

// What is alive: participants, and over all of them the user publishers and
// subscribers, topics, writers and readers.
struct Census {
  // The counts start at zero because census() only ever adds to them. The defaulted comparison
  // takes in a new field by itself, but the printer below has to be extended by hand.
  uint32_t participants = 0, publishers = 0, subscribers = 0, topics = 0, writers = 0, readers = 0;
  bool operator==(const Census &) const = default;
};

// Lets gtest print both sides when a comparison of two censuses fails, so the message shows which
// kind of entity was left behind.
std::ostream &operator<<(std::ostream &os, const Census &c) {
  return os << "{participants " << c.participants << ", publishers " << c.publishers << ", subscribers "
            << c.subscribers << ", topics " << c.topics << ", writers " << c.writers << ", readers " << c.readers
            << "}";
}

// A snapshot of the factory's participants. The handles are the participant pointers themselves,
// which is why a cast is enough. They are copied into the vector before the sequence is deleted,
// so a caller may delete participants while walking the result, as TearDown does.
std::vector<dds_DomainParticipant *> participants() {
  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(4);
  dds_DomainParticipantFactory_get_contained_entities(dds_DomainParticipantFactory_get_instance(), handles);
  std::vector<dds_DomainParticipant *> out;
  for (uint32_t i = 0; i < dds_InstanceHandleSeq_length(handles); ++i)
    out.push_back(reinterpret_cast<dds_DomainParticipant *>(dds_InstanceHandleSeq_get(handles, i)));
  dds_InstanceHandleSeq_delete(handles);
  return out;
}

// Walks down from the factory: participants first, then each one's publishers, subscribers and
// topics, then the writers of each publisher and the readers of each subscriber. For pl::base
// alone this would add one participant, two publishers, one topic and two writers. An entity of a
// participant the factory no longer lists is not counted.
Census census() {
  Census c;
  for (dds_DomainParticipant *p : participants()) {
    ++c.participants;
    // The elements are as wide as a pointer because the entities come back as pointers, read below
    // with cdr_sequence_get_uptr. The sequences are made anew for each participant, so the lengths
    // added up belong to that participant alone.
    cdr_sequence *pubs = cdr_sequence_create(4, sizeof(uintptr_t));
    cdr_sequence *subs = cdr_sequence_create(4, sizeof(uintptr_t));
    cdr_sequence *topics = cdr_sequence_create(4, sizeof(uintptr_t));
    dds_DomainParticipant_get_contained_entities(p, pubs, subs, topics, nullptr);
    c.topics += cdr_sequence_length(topics);
    for (uint32_t i = 0; i < cdr_sequence_length(pubs); ++i) {
      auto *pub = reinterpret_cast<dds_Publisher *>(cdr_sequence_get_uptr(pubs, i));
      dds_InstanceHandleSeq *w = dds_InstanceHandleSeq_create(4);
      dds_Publisher_get_contained_entities(pub, w);
      c.writers += dds_InstanceHandleSeq_length(w);
      dds_InstanceHandleSeq_delete(w);
    }
    for (uint32_t i = 0; i < cdr_sequence_length(subs); ++i) {
      auto *sub = reinterpret_cast<dds_Subscriber *>(cdr_sequence_get_uptr(subs, i));
      dds_InstanceHandleSeq *r = dds_InstanceHandleSeq_create(4);
      dds_Subscriber_get_contained_entities(sub, r);
      c.readers += dds_InstanceHandleSeq_length(r);
      dds_InstanceHandleSeq_delete(r);
    }
    c.publishers += cdr_sequence_length(pubs);
    c.subscribers += cdr_sequence_length(subs);
    cdr_sequence_delete(pubs);
    cdr_sequence_delete(subs);
    cdr_sequence_delete(topics);
  }
  return c;
}

// Whether a line written after the first `from` lines holds `text`.
bool logged(const XmlLog &log, size_t from, const std::string &text) {
  const Lines lines = log.lines();
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return true;
  return false;
}

// The buffer has room for 255 characters and the terminator, the longest name the writer rows
// below show to be accepted. It starts zeroed, so a getter that writes nothing yields an empty
// name.
std::string name_of(dds_DomainParticipant *p) {
  char buffer[256] = {};
  dds_DomainParticipant_get_name(p, buffer);
  return buffer;
}

class XmlBuild : public ::testing::Test {
 protected:
  // One capture for the whole test: the participants' threads write to the
  // library logger while they live, so it is replaced only when none does.
  XmlLog log_;
  // Runs after each test and is also called between the rows of Applications, so it has to work
  // any number of times, with no participants left as well. DDS refuses to delete a participant
  // that still contains entities, hence the contained ones go first. As it runs before the members
  // are destroyed, the participants are gone by the time log_ is.
  void TearDown() override {
    for (dds_DomainParticipant *p : participants()) {
      dds_DomainParticipant_delete_contained_entities(p);
      dds_DomainParticipantFactory_delete_participant(dds_DomainParticipantFactory_get_instance(), p);
    }
  }
  // Declared ahead of cwd_ and files_, whose initializers use it. Members are destroyed in reverse
  // order, so the guard of the working directory ends before the directory itself does.
  TempDir dir_;
  CwdGuard cwd_{dir_.path()};
  // Two paths joined by a colon, the list form the builder takes. The second document is there for
  // apps::second_doc_type, which refers to M::Extra from the first document and is expected to be
  // refused although the list contains that type.
  const std::string files_ = dir_.write("profile.xml", kProfile) + ":" + dir_.write("second.xml", kSecondTypes);
};

// ---- Applications ----

// The type registered under `type_name` (M::Rich's members) is a dynamic
// one: a DynamicData written by `writer` comes out of `reader` as a
// DynamicData with the same values.
void expect_dynamic_exchange(dds_DomainParticipant *p, const char *type_name, dds_DataWriter *writer,
                             dds_DataReader *reader) {
  // Found under the registered name, in the participant that owns the writer. The sample is then
  // made from the type that the XML registration produced and not from one assembled by the test.
  dds_TypeSupport *support = dds_DomainParticipant_get_contained_typesupport_by_name(p, type_name);
  ASSERT_NE(support, nullptr);
  ASSERT_TRUE(dds_TypeSupport_is_dynamic(support));
  dds_DynamicType *type = dds_DynamicTypeSupport_get_dynamictype(reinterpret_cast<dds_DynamicTypeSupport *>(support));
  ASSERT_NE(type, nullptr);
  EXPECT_STREQ(dds_DynamicType_get_name(type), type_name);
  dds_DynamicDataFactory *factory = dds_DynamicDataFactory_get_instance();
  dds_DynamicData *sample = dds_DynamicDataFactory_create_data(factory, type);
  ASSERT_NE(sample, nullptr);
  // The XML gives its members no ids, so they are looked up by name. The data object is a
  // parameter because a nested member has to be looked up in its own type: "y" belongs to pos, not
  // to the sample.
  const auto id_of = [](const dds_DynamicData *d, const char *name) {
    return dds_DynamicData_get_member_id_by_name(d, name);
  };
  EXPECT_EQ(dds_DynamicData_set_int32_value(sample, id_of(sample, "id"), 7), 0);
  // The loan gives access to the nested struct inside the sample, so what is set through pos
  // becomes part of the sample. XTypes allows one outstanding loan per data object, so pos is
  // returned before choice is borrowed further down.
  dds_DynamicData *pos = dds_DynamicData_loan_value(sample, id_of(sample, "pos"));
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(dds_DynamicData_set_float64_value(pos, id_of(pos, "y"), -2.5), 0);
  dds_DynamicData_return_loaned_value(sample, pos);
  // The string goes in as a heap copy that this function does not free, unlike the sequence below,
  // which it deletes after the call. "rich" has 4 characters and stays within the declared bound
  // of 16.
  EXPECT_EQ(dds_DynamicData_set_string_value(sample, id_of(sample, "name"), strdup("rich")), 0);
  // Two elements where the type allows four, so the exchange covers a bounded sequence that is
  // only partly filled; one of them is negative to check the sign as well.
  dds_ShortSeq *values = dds_ShortSeq_create(2);
  dds_ShortSeq_add(values, -3);
  dds_ShortSeq_add(values, 4);
  EXPECT_EQ(dds_DynamicData_set_int16_values(sample, id_of(sample, "values"), values), 0);
  dds_ShortSeq_delete(values);
  // An enum member is set by number. 10 is the value the XML gives to HIGH explicitly; had the
  // value attribute been ignored, the enumerators would count up from 0 and HIGH would be 1.
  EXPECT_EQ(dds_DynamicData_set_enum_value(sample, id_of(sample, "level"), 10), 0);
  dds_DynamicData *choice = dds_DynamicData_loan_value(sample, id_of(sample, "choice"));
  ASSERT_NE(choice, nullptr);
  // The discriminator is set through member id 0, and before the branch: 2 is the case that holds
  // label, so label is the member in force when its value is set on the next line. "branch" has 6
  // characters and fits the bound of 8.
  EXPECT_EQ(dds_DynamicData_set_int32_value(choice, 0, 2), 0);
  EXPECT_EQ(dds_DynamicData_set_string_value(choice, id_of(choice, "label"), strdup("branch")), 0);
  dds_DynamicData_return_loaned_value(sample, choice);
  // A volatile writer's sample reaches only the readers matched when it is written.
  ASSERT_TRUE(eventually([&] {
    // Each side learns of the match by itself and at its own time, so both statuses are asked. The
    // check uses current_count, which drops again when a match is lost, and not the running total.
    dds_PublicationMatchedStatus written{};
    dds_SubscriptionMatchedStatus read{};
    return dds_DataWriter_get_publication_matched_status(writer, &written) == dds_RETCODE_OK &&
           written.current_count > 0 &&
           dds_DataReader_get_subscription_matched_status(reader, &read) == dds_RETCODE_OK && read.current_count > 0;
  }));
  // The nil handle leaves it to the writer to find the instance from the key, here the id 7 set
  // above.
  EXPECT_EQ(dds_DynamicDataWriter_write(writer, sample, dds_HANDLE_NIL), dds_RETCODE_OK);
  dds_DataSeq *data = dds_DataSeq_create(4);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(4);
  // Set only by a valid sample, so if the take brings nothing but samples without data the test
  // fails at the expectation below instead of passing unnoticed.
  bool equal = false;
  EXPECT_TRUE(eventually([&] {
    // A take without data returns something other than OK and the lambda is tried again. The first
    // successful take ends the wait, which is enough because exactly one sample was written.
    if (dds_DynamicDataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                   dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK)
      return false;
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
      const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      // A sample without valid data only reports a change of the instance's state and has no
      // contents to compare. For a valid one, the reader's value was built from the other
      // participant's own registration, so equality also shows that the two types agree.
      if (info->valid_data)
        equal = dds_DynamicData_equals(static_cast<dds_DynamicData *>(dds_DataSeq_get(data, i)), sample);
    }
    // The samples are on loan from the reader, so the comparison has to be finished before this
    // line.
    dds_DynamicDataReader_return_loan(reader, data, infos);
    return true;
  }));
  EXPECT_TRUE(equal);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  // The sample goes last, since the comparison inside the wait reads it up to the end.
  dds_DynamicDataFactory_delete_data(factory, sample);
}

// One call of dds_xml_Application_create and what is expected of it. `message` decides which half
// of the test's loop handles the row. `check` is called only when `message` is null, so the
// refused rows leave it empty; calling an empty std::function would throw.
struct AppRow {
  const char *application;
  const char *message;  // null: the application is built
  std::function<void(const std::vector<dds_DomainParticipant *> &)> check;
};

// Each refused row names the text logged at the spot where building stopped. For apps::cycle the
// chain runs c, loopA, loopB and back to loopA, which is why the message names loopA and not c.
// The last three rows ask for names that kApplications does not offer: an unknown application, an
// unknown library, and a name without the "::" that separates the two.
const AppRow kAppRows[] = {
    {"apps::domains", nullptr,
     [](const std::vector<dds_DomainParticipant *> &ps) {
       // The participants come back in the order in which the application declares them, and the
       // checks rely on that by using indexes.
       ASSERT_EQ(ps.size(), 2u);
       EXPECT_EQ(name_of(ps[0]), "p5");
       EXPECT_EQ(dds_DomainParticipant_get_domain_id(ps[0]), 5);  // its own id wins over the domain's
       EXPECT_EQ(name_of(ps[1]), "p3");
       EXPECT_EQ(dds_DomainParticipant_get_domain_id(ps[1]), 3);
       // The participant declares no topic itself; T and the registration behind it come in
       // through domain_ref from the domain d3.
       dds_Topic *t = dds_DomainParticipant_get_contained_topic_by_name(ps[1], "T");
       ASSERT_NE(t, nullptr);
       EXPECT_STREQ(dds_Topic_get_type_name(t), "M::Reading");
     }},
    {"apps::renamed", nullptr,
     [](const std::vector<dds_DomainParticipant *> &ps) {
       // The domain bare contributes nothing but its id, so everything looked up here has to come
       // from the participant's own element.
       ASSERT_EQ(ps.size(), 1u);
       dds_Topic *t = dds_DomainParticipant_get_contained_topic_by_name(ps[0], "AT");
       ASSERT_NE(t, nullptr);
       EXPECT_STREQ(dds_Topic_get_type_name(t), "Alias");  // the register_type name, not type_ref
       EXPECT_NE(dds_DomainParticipant_get_contained_typesupport_by_name(ps[0], "Alias"), nullptr);
       dds_Publisher *pub = dds_DomainParticipant_get_contained_publisher_by_name(ps[0], "P");
       ASSERT_NE(pub, nullptr);
       dds_DataWriter *w = dds_Publisher_get_contained_datawriter_by_name(pub, "w");
       ASSERT_NE(w, nullptr);
       // Zeroed before the getter fills it and finalized after the check, because a QoS can hold
       // memory of its own.
       dds_DataWriterQos qos{};
       ASSERT_EQ(dds_DataWriter_get_qos(w, &qos), dds_RETCODE_OK);
       EXPECT_EQ(qos.reliability.kind, dds_RELIABLE_RELIABILITY_QOS);
       dds_DataWriterQos_finalize(&qos);
       dds_Subscriber *sub = dds_DomainParticipant_get_contained_subscriber_by_name(ps[0], "S");
       ASSERT_NE(sub, nullptr);
       EXPECT_NE(dds_Subscriber_get_contained_datareader_by_name(sub, "r"), nullptr);
     }},
    {"apps::pair", nullptr,
     [](const std::vector<dds_DomainParticipant *> &ps) {
       // Both participants refer to bare and so live in domain 4, where they can discover each
       // other. Index 0 is the writing side and index 1 the reading side.
       ASSERT_EQ(ps.size(), 2u);
       dds_Publisher *pub = dds_DomainParticipant_get_contained_publisher_by_name(ps[0], "P");
       ASSERT_NE(pub, nullptr);
       dds_Subscriber *sub = dds_DomainParticipant_get_contained_subscriber_by_name(ps[1], "S");
       ASSERT_NE(sub, nullptr);
       dds_DataWriter *w = dds_Publisher_get_contained_datawriter_by_name(pub, "w");
       dds_DataReader *r = dds_Subscriber_get_contained_datareader_by_name(sub, "r");
       ASSERT_NE(w, nullptr);
       ASSERT_NE(r, nullptr);
       expect_dynamic_exchange(ps[0], "M::Rich", w, r);
     }},
    {"apps::override", nullptr,
     [](const std::vector<dds_DomainParticipant *> &ps) {
       // The participant has no content but its own P; T, Q and the domain reach it through
       // base_name from pl::base.
       ASSERT_EQ(ps.size(), 1u);
       // The derived P replaces the base's P (its writers with it); Q stays.
       dds_Publisher *p = dds_DomainParticipant_get_contained_publisher_by_name(ps[0], "P");
       ASSERT_NE(p, nullptr);
       EXPECT_NE(dds_Publisher_get_contained_datawriter_by_name(p, "own_w"), nullptr);
       // Shows that a publisher of the same name is replaced as a whole. If the two were merged,
       // base_w would be found next to own_w.
       EXPECT_EQ(dds_Publisher_get_contained_datawriter_by_name(p, "base_w"), nullptr);
       dds_Publisher *q = dds_DomainParticipant_get_contained_publisher_by_name(ps[0], "Q");
       ASSERT_NE(q, nullptr);
       EXPECT_NE(dds_Publisher_get_contained_datawriter_by_name(q, "q_w"), nullptr);
       // The id arrives in two steps: o takes its domain_ref from its base, and the domain d3 it
       // refers to says 3.
       EXPECT_EQ(dds_DomainParticipant_get_domain_id(ps[0]), 3);
     }},
    {"apps::empty", nullptr, [](const std::vector<dds_DomainParticipant *> &ps) { EXPECT_TRUE(ps.empty()); }},
    {"apps::second_doc_type", "Cannot convert xml to cdr metastring", nullptr},
    {"apps::no_domain_id", "Cannot get domain elements", nullptr},
    {"apps::nowhere", "Participant 'lost' has no domain_id", nullptr},
    {"apps::shared_domain_ref", "Cannot put name to register type infos", nullptr},
    {"apps::duplicate_topic", "Cannot put topic info to hashmap", nullptr},
    {"apps::unknown_register_type_ref", "Cannot get register info from hashmap", nullptr},
    {"apps::one_part_domain_ref", "Cannot find domain node", nullptr},
    {"apps::second_fails", "Cannot put topic info to hashmap", nullptr},
    {"apps::cycle", "Participant 'loopA' is its own base through base_name", nullptr},
    {"apps::self_cycle", "Participant 'self' is its own base through base_name", nullptr},
    {"apps::missing", "Cannot find application", nullptr},
    {"nolib::x", "Cannot find application library", nullptr},
    {"apps", "Wrong namespace format (apps)", nullptr},
};

// Rows share one process, one log and one factory, so each is judged by difference: a census and a
// log position are taken before the call. A built row is checked and torn down. A refused row must
// return null, log its reason and leave the census unchanged.
TEST_F(XmlBuild, Applications) {
  for (const AppRow &row : kAppRows) {
    SCOPED_TRACE(row.application);
    const Census before = census();
    // The count of lines so far, used later as the index from which logged() starts to search.
    const size_t mark = log_.lines().size();
    dds_InstanceHandleSeq *handles = dds_xml_Application_create(nullptr, files_.c_str(), row.application);
    if (row.message == nullptr) {
      ASSERT_NE(handles, nullptr);
      std::vector<dds_DomainParticipant *> built;
      for (uint32_t i = 0; i < dds_InstanceHandleSeq_length(handles); ++i)
        built.push_back(reinterpret_cast<dds_DomainParticipant *>(dds_InstanceHandleSeq_get(handles, i)));
      // Deletes only the sequence of handles. The participants live on, and their pointers were
      // copied into `built` beforehand.
      dds_InstanceHandleSeq_delete(handles);
      // A failing ASSERT inside the check returns from that function only, so the cleanup on the
      // next line still runs and the following rows start without leftovers.
      row.check(built);
      TearDown();
    } else {
      EXPECT_EQ(handles, nullptr);
      EXPECT_TRUE(logged(log_, mark, row.message)) << row.message;
      // A refusal leaves two lines, the particular reason and this general one from the
      // application builder. Both are required, so the caller can tell which operation failed as
      // well as why.
      EXPECT_TRUE(logged(log_, mark, "XML Cannot create participants"));
      // For apps::second_fails this is the proof that the participant "good", sound by itself, is
      // gone as well: an application is built completely or not at all.
      EXPECT_EQ(census(), before);
    }
  }
}

// ---- The standalone creators ----

const std::string kQosLib = "<dds>" + std::string(R"(<qos_library name="q"><qos_profile name="rel">
  <datawriter_qos><reliability><kind>RELIABLE_RELIABILITY_QOS</kind></reliability></datawriter_qos>
  </qos_profile></qos_library>)") +
                            "</dds>";

// The standalone creators take each part as a document of its own, so a fragment needs a dds root.
// An empty argument gives a document that parses but holds nothing, which the rows for missing
// elements use.
std::string doc(const std::string &inner) {
  return "<dds>" + inner + "</dds>";
}

// Builds a writer whose name is `length` times the letter w. The length is also what keeps names
// apart: two writers under one publisher need different lengths, as with 2 and 3 below. The topic
// is inserted without escaping, so it has to be plain text.
std::string writer_named(size_t length, const char *topic = "T") {
  return R"(<data_writer name=")" + std::string(length, 'w') + R"(" topic_ref=")" + topic + R"("/>)";
}

// Adds to XmlBuild one participant in domain 7 with a registered type, a topic and an empty
// publisher, all made by the standalone creators. The rows then need to build just the piece they
// are about. The inherited TearDown deletes everything, also when SetUp stops halfway.
class XmlStandalone : public XmlBuild {
 protected:
  void SetUp() override {
    // The solo participant refers to neither library, so x and y are empty elements that merely
    // fill the parameters; the last row of the table shows a null text being refused.
    participant_ =
        dds_xml_create_participant(doc(R"(<domain_participant name="solo" domain_id="7"/>)").c_str(),
                                   doc(kTypes).c_str(), doc(R"(<domain_library name="x"/>)").c_str(),
                                   doc(R"(<domain_participant_library name="y"/>)").c_str(), kQosLib.c_str());
    ASSERT_NE(participant_, nullptr);
    // The order is fixed by the references: the topic names the registered type, and the writers
    // of the rows name the topic.
    ASSERT_EQ(
        dds_xml_register_type(participant_, doc(R"(<register_type name="M::Reading" type_ref="M::Reading"/>)").c_str(),
                              doc(kTypes).c_str()),
        dds_RETCODE_OK);
    // The topic is not kept in a member because the rows reach it through the participant, by
    // writing topic_ref="T".
    ASSERT_NE(dds_xml_create_topic(participant_, doc(R"(<topic name="T" register_type_ref="M::Reading"/>)").c_str(),
                                   kQosLib.c_str()),
              nullptr);
    publisher_ = dds_xml_create_publisher(participant_, doc(R"(<publisher name="pub"/>)").c_str(), kQosLib.c_str());
    ASSERT_NE(publisher_, nullptr);
  }
  dds_DomainParticipant *participant_ = nullptr;
  dds_Publisher *publisher_ = nullptr;
};

// One call of a standalone creator. The call gets the fixture's participant and publisher, and a
// row leaves unnamed the one it does not use.
struct StandaloneRow {
  const char *what;
  std::function<bool(dds_DomainParticipant *, dds_Publisher *)> call;  // true when it built something
  const char *message;                                                 // null: it builds
};

// The same mistake, a writer with an unknown topic, gives different messages depending on where it
// is made. Under a live participant the topic is sought there, giving "Cannot find topic from
// participant"; within a participant document it is sought among the topics of that document,
// giving "Cannot get topic from hashmap". The null rows expect the name of the parameter that was
// null.
const StandaloneRow kStandaloneRows[] = {
    {"writer name of 255 characters",
     [](dds_DomainParticipant *, dds_Publisher *pub) {
       // The temporary strings live until the end of the whole expression, so the pointers from
       // c_str() stay valid during the call. 255 is the longest name accepted and the next row
       // goes one beyond it.
       return dds_xml_create_datawriter(pub, doc(writer_named(255)).c_str(), kQosLib.c_str()) != nullptr;
     },
     nullptr},
    {"writer name of 256 characters",
     [](dds_DomainParticipant *, dds_Publisher *pub) {
       return dds_xml_create_datawriter(pub, doc(writer_named(256)).c_str(), kQosLib.c_str()) != nullptr;
     },
     "Cannot parse datawriter.name: length should be no longer than 255 (length=256)"},
    {"unknown topic_ref",
     [](dds_DomainParticipant *, dds_Publisher *pub) {
       return dds_xml_create_datawriter(pub, doc(writer_named(3, "Nope")).c_str(), kQosLib.c_str()) != nullptr;
     },
     "Cannot find topic from participant"},
    {"publisher whose second writer fails",
     [](dds_DomainParticipant *p, dds_Publisher *) {
       // The first writer, "ww", is sound and the second one fails, so the publisher and a writer
       // that was acceptable both have to disappear for the census to match.
       const std::string text =
           doc(R"(<publisher name="two">)" + writer_named(2) + writer_named(3, "Nope") + "</publisher>");
       return dds_xml_create_publisher(p, text.c_str(), kQosLib.c_str()) != nullptr;
     },
     "Cannot find topic from participant"},
    {"subscriber whose reader has a long name",
     [](dds_DomainParticipant *p, dds_Publisher *) {
       const std::string text =
           doc(R"(<subscriber name="s"><data_reader name="ok" topic_ref="T"/><data_reader name=")" +
               std::string(300, 'r') + R"(" topic_ref="T"/></subscriber>)");
       return dds_xml_create_subscriber(p, text.c_str(), kQosLib.c_str()) != nullptr;
     },
     "Cannot parse datareader.name: length should be no longer than 255 (length=300)"},
    {"topic of an unregistered type",
     [](dds_DomainParticipant *p, dds_Publisher *) {
       return dds_xml_create_topic(p, doc(R"(<topic name="U" register_type_ref="Nope"/>)").c_str(), kQosLib.c_str()) !=
              nullptr;
     },
     "XML/Parser Cannot create topic"},
    {"register type missing from the types",
     [](dds_DomainParticipant *p, dds_Publisher *) {
       // The module M exists in the types but has no Nope, so the lookup fails on the last part of
       // the name. The return code is turned into the true or false that the table expects.
       return dds_xml_register_type(p, doc(R"(<register_type name="X" type_ref="M::Nope"/>)").c_str(),
                                    doc(kTypes).c_str()) == dds_RETCODE_OK;
     },
     "XML Cannot register type"},
    {"participant without domain_id",
     [](dds_DomainParticipant *, dds_Publisher *) {
       return dds_xml_create_participant(doc(R"(<domain_participant name="none"/>)").c_str(), doc(kTypes).c_str(),
                                         doc(R"(<domain_library name="x"/>)").c_str(),
                                         doc(R"(<domain_participant_library name="y"/>)").c_str(),
                                         kQosLib.c_str()) != nullptr;
     },
     "Participant 'none' has no domain_id"},
    {"participant whose publisher fails",
     [](dds_DomainParticipant *, dds_Publisher *) {
       // The document registers its type and declares its topic itself, because the new
       // participant shares nothing with the fixture's. Everything up to the second writer can be
       // built, so the census afterwards covers a participant, a topic, a publisher and a writer.
       const std::string dp = doc(R"(<domain_participant name="pw" domain_id="8">
           <register_type name="M::Reading" type_ref="M::Reading"/><topic name="T" register_type_ref="M::Reading"/>
           <publisher name="p">)" +
                                  writer_named(2) + writer_named(3, "Nope") + "</publisher></domain_participant>");
       return dds_xml_create_participant(dp.c_str(), doc(kTypes).c_str(), doc(R"(<domain_library name="x"/>)").c_str(),
                                         doc(R"(<domain_participant_library name="y"/>)").c_str(),
                                         kQosLib.c_str()) != nullptr;
     },
     "Cannot get topic from hashmap"},
    {"null publisher text",
     [](dds_DomainParticipant *p, dds_Publisher *) { return dds_xml_create_publisher(p, nullptr, nullptr) != nullptr; },
     "XML Null pointer: pub_xml_expr"},
    {"null QoS library text",
     [](dds_DomainParticipant *p, dds_Publisher *) {
       // The publisher text is valid here, so the QoS library is the one null argument there is to
       // report.
       return dds_xml_create_publisher(p, doc(R"(<publisher name="x"/>)").c_str(), nullptr) != nullptr;
     },
     "XML Null pointer: qos_lib_xml_expr"},
    {"publisher text without a dds root",
     [](dds_DomainParticipant *p, dds_Publisher *) {
       return dds_xml_create_publisher(p, R"(<publisher name="x"/>)", kQosLib.c_str()) != nullptr;
     },
     "XML Cannot create DOM tree"},
    {"topic text without a topic",
     [](dds_DomainParticipant *p, dds_Publisher *) {
       // The text parses, so the failure comes one step later than in the row before: the root is
       // there but contains no topic.
       return dds_xml_create_topic(p, doc("").c_str(), kQosLib.c_str()) != nullptr;
     },
     "XML Cannot get topic_node from topic_root"},
    {"null participant texts",
     [](dds_DomainParticipant *, dds_Publisher *) {
       // Four texts are null at once, and the expected message names the first of them. The first
       // argument is an empty document rather than null, so that the types are what is reported.
       return dds_xml_create_participant(doc("").c_str(), nullptr, nullptr, nullptr, nullptr) != nullptr;
     },
     "XML Null pointer: types_xml_expr"},
};

TEST_F(XmlStandalone, CreatorsAndTheirFailures) {
  for (const StandaloneRow &row : kStandaloneRows) {
    SCOPED_TRACE(row.what);
    // Taken anew for every row, because the first one leaves its writer in place on purpose; with
    // one census for the whole table, the refused rows would all appear to have left a writer
    // behind.
    const Census before = census();
    const size_t mark = log_.lines().size();
    const bool built = row.call(participant_, publisher_);
    if (row.message == nullptr) {
      EXPECT_TRUE(built);
    } else {
      EXPECT_FALSE(built);
      EXPECT_TRUE(logged(log_, mark, row.message)) << row.message;
      EXPECT_EQ(census(), before);
    }
  }
  // The one accepted writer carries its full name.
  EXPECT_NE(dds_Publisher_get_contained_datawriter_by_name(publisher_, std::string(255, 'w').c_str()), nullptr);
}

// ---- Registrations and the type factory ----

// Registering a type from XML leaves nothing in the dynamic type factory
// but what the participant's own registration holds, however often it is
// repeated; deleting the participant gives that back too.
TEST_F(XmlBuild, RegistrationsInALoopLeaveTheTypeFactoryFlat) {
  // Ten participants with a hundred registrations each make a thousand calls, so even a single
  // type left behind per call would show clearly in the counts.
  constexpr int kParticipants = 10;
  constexpr int kRegistrationsEach = 100;
  const std::string types = doc(kTypes);
  const std::string registration = doc(R"(<register_type name="M::Rich" type_ref="M::Rich"/>)");
  dds_DomainParticipantFactory *participants = dds_DomainParticipantFactory_get_instance();
  dds_DynamicTypeBuilderFactory *factory = dds_DynamicTypeBuilderFactory_get_instance();
  ASSERT_NE(factory, nullptr);
  // The counts are compared with these starting values and not with zero, so types already held by
  // the factory do not disturb the test.
  const size_t types_before = DynamicTypeBuilderFactory_type_count(factory);
  const size_t builders_before = DynamicTypeBuilderFactory_builder_count(factory);
  for (int round = 0; round < kParticipants; ++round) {
    SCOPED_TRACE(round);
    // Made directly through the factory, so that the registration is the one step that goes
    // through XML and any growth can be put down to it.
    dds_DomainParticipant *p =
        dds_DomainParticipantFactory_create_participant(participants, 7, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(dds_xml_register_type(p, registration.c_str(), types.c_str()), dds_RETCODE_OK);
    // The level after a single registration, which the repetitions must not exceed.
    const size_t types_held = DynamicTypeBuilderFactory_type_count(factory);
    EXPECT_GT(types_held, types_before);  // the member types of the participant's clone
    // Starts at 1 because the first registration was made above: 1 and 99 give the hundred. If
    // each repetition left one type behind, the count would end 99 too high.
    for (int k = 1; k < kRegistrationsEach; ++k)
      ASSERT_EQ(dds_xml_register_type(p, registration.c_str(), types.c_str()), dds_RETCODE_OK) << k;
    EXPECT_EQ(DynamicTypeBuilderFactory_type_count(factory), types_held);
    // Builders are needed only while a type is being put together, so their number has to be back
    // at the start even while the participant still lives and holds its types.
    EXPECT_EQ(DynamicTypeBuilderFactory_builder_count(factory), builders_before);
    dds_TypeSupport *support = dds_DomainParticipant_get_contained_typesupport_by_name(p, "M::Rich");
    ASSERT_NE(support, nullptr);
    EXPECT_TRUE(dds_TypeSupport_is_dynamic(support));
    // Both results are asserted, since the count below says something about the registrations only
    // if the participant is really gone.
    ASSERT_EQ(dds_DomainParticipant_delete_contained_entities(p), dds_RETCODE_OK);
    ASSERT_EQ(dds_DomainParticipantFactory_delete_participant(participants, p), dds_RETCODE_OK);
    // Compared within the loop, so a loss is reported in the round that caused it and does not add
    // up over the ten.
    EXPECT_EQ(DynamicTypeBuilderFactory_type_count(factory), types_before);
  }
  EXPECT_EQ(DynamicTypeBuilderFactory_builder_count(factory), builders_before);
}

}  // namespace
}  // namespace korvo::test
