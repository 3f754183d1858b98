// An application written in DDS-XML (types, domain, participants, QoS from a
// profile) talks to programs built by gcc from the same types written in IDL
// and compiled by korvoidl: the XML-created writer's samples (DynamicData:
// the XML type has no compiled structure) reach a C subscriber in another
// process with every value intact, a C publisher's samples reach the
// XML-created reader as DynamicData, and both sides register one type
// (equal type hashes and descriptions, no inconsistency logged).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/dds_xml_builder.h>
#include <korvodds/dynamictypesupport.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "child_process.h"
#include "eventually.h"
#include "pcap_capture.h"
#include "xml_test_support.h"

namespace korvo::test {
namespace {

namespace fs = std::filesystem;

// Samples sent in each direction, passed to the C programs as their last argument. Twelve indexes
// take FILL_FIELDS through each sequence length from 0 to 4, all three enum values and both union
// cases.
constexpr int kSamples = 12;
#define XML_IDS 100
// Both writers publish on the same topic and domain, so each reader uses the id to drop samples
// that did not come from the other side: C ids run 0 to 11, XML ids 100 to 111. kSamples has to
// stay at or below this value, or the ranges overlap. The number is a macro because STR pastes it
// as text into the C subscriber's filter, where a C++ constant could not go.
constexpr int kXmlIds = XML_IDS;  // the XML writer's ids start here, the C publisher's at 0

// Has to agree with the <types> part of kProfile member by member, since the test compares type
// hashes. TOP has no value of its own and follows HIGH, so it is 11; FILL_FIELDS uses 0, 10 and 11
// for the three levels. The bound of 4 on values is also the largest count FILL_FIELDS produces,
// and string<16> is why the C publisher's label buffer holds 17 chars.
constexpr const char *kIdl = R"(module M {
  const long MAXV = 4;
  enum Level { LOW, @value(10) HIGH, TOP };
  struct Pos { double x; double y; };
  union Extra switch (long) { case 1: long count; case 2: double ratio; };
  struct Sensor {
    @key long id;
    Pos pos;
    string<16> label;
    sequence<short, MAXV> values;
    Level level;
    Extra extra;
  };
};
)";

// Reliable, transient-local, keep-all QoS on both sides lets the test write without first waiting
// for a match: a reader discovered late still gets the samples written before it. kPeer sets the
// same three policies by hand. The names here (publishing, subscribing, pub, w, r, M::Sensor) are
// the ones the test looks up, and domain_id 9 is the domain passed to the C programs.
constexpr const char *kProfile = R"(<?xml version="1.0"?>
<dds>
  <qos_library name="q">
    <qos_profile name="kept">
      <datawriter_qos>
        <reliability><kind>RELIABLE_RELIABILITY_QOS</kind></reliability>
        <durability><kind>TRANSIENT_LOCAL_DURABILITY_QOS</kind></durability>
        <history><kind>KEEP_ALL_HISTORY_QOS</kind></history>
      </datawriter_qos>
      <datareader_qos>
        <reliability><kind>RELIABLE_RELIABILITY_QOS</kind></reliability>
        <durability><kind>TRANSIENT_LOCAL_DURABILITY_QOS</kind></durability>
        <history><kind>KEEP_ALL_HISTORY_QOS</kind></history>
      </datareader_qos>
    </qos_profile>
  </qos_library>
  <types>
    <module name="M">
      <const name="MAXV" type="int32" value="4"/>
      <enum name="Level"><enumerator name="LOW"/><enumerator name="HIGH" value="10"/><enumerator name="TOP"/></enum>
      <struct name="Pos"><member name="x" type="float64"/><member name="y" type="float64"/></struct>
      <union name="Extra">
        <discriminator type="int32"/>
        <case><caseDiscriminator value="1"/><member name="count" type="int32"/></case>
        <case><caseDiscriminator value="2"/><member name="ratio" type="float64"/></case>
      </union>
      <struct name="Sensor">
        <member name="id" type="int32" key="true"/>
        <member name="pos" type="nonBasic" nonBasicTypeName="Pos"/>
        <member name="label" type="string" stringMaxLength="16"/>
        <member name="values" type="int16" sequenceMaxLength="MAXV"/>
        <member name="level" type="nonBasic" nonBasicTypeName="Level"/>
        <member name="extra" type="nonBasic" nonBasicTypeName="Extra"/>
      </struct>
    </module>
  </types>
  <domain_library name="dl">
    <domain name="plant" domain_id="9">
      <register_type name="M::Sensor" type_ref="M::Sensor"/>
      <topic name="SensorTopic" register_type_ref="M::Sensor"/>
    </domain>
  </domain_library>
  <application_library name="app_lib">
    <application name="sensor_app">
      <domain_participant name="publishing" domain_ref="dl::plant">
        <publisher name="pub"><data_writer name="w" topic_ref="SensorTopic"><datawriter_qos base_name="q::kept"/></data_writer></publisher>
      </domain_participant>
      <domain_participant name="subscribing" domain_ref="dl::plant">
        <subscriber name="sub"><data_reader name="r" topic_ref="SensorTopic"><datareader_qos base_name="q::kept"/></data_reader></subscriber>
      </domain_participant>
    </application>
  </application_library>
</dds>
)";

// The sample text both sides print, one format for every value: compiled
// here and written into the C program as text.
#define FORMAT_SAMPLE_CODE                                                                                          \
  static void format_sample(char *out, size_t size, int id, double x, double y, const char *label,                  \
                            const short *values, unsigned count, int level, int d, int count_value, double ratio) { \
    int n = snprintf(out, size, "sample %d %.3f %.3f %s %u:", id, x, y, label, count);                              \
    for (unsigned k = 0; k < count && n > 0 && (size_t)n < size; ++k)                                               \
      n += snprintf(out + n, size - (size_t)n, "%d,", values[k]);                                                   \
    if (n > 0 && (size_t)n < size) {                                                                                \
      if (d == 1)                                                                                                   \
        snprintf(out + n, size - (size_t)n, " %d %d %d", level, d, count_value);                                    \
      else                                                                                                          \
        snprintf(out + n, size - (size_t)n, " %d %d %.3f", level, d, ratio);                                        \
    }                                                                                                               \
  }
// Expands to the function for this process, while kPeer gets the same macro as a string through
// STR, so one edit changes both sides. snprintf returns the length it wanted to write, which can
// exceed the buffer; the checks of n against size stop the unsigned subtraction size - n from
// wrapping. Only the union member chosen by d is printed.
FORMAT_SAMPLE_CODE

// How sample `i` of a side (ids from `base`) is filled, in both languages.
#define FILL_FIELDS(i)                                   \
  double x = (i) + 0.5, y = -(double)(i);                \
  unsigned count = (unsigned)((i) % 5);                  \
  int level = (i) % 3 == 0 ? 0 : (i) % 3 == 1 ? 10 : 11; \
  int d = (i) % 2 == 0 ? 1 : 2;                          \
  int count_value = (i)*7;                               \
  double ratio = (i) / 4.0;
#define STR2(...) #__VA_ARGS__
#define STR(...) STR2(__VA_ARGS__)

const std::string kPeer = R"(#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <korvodds/dds.h>
#include <M/SensorTypeSupport.h>
)" STR(FORMAT_SAMPLE_CODE) R"(
static void print_type(dds_DomainParticipant *p) {
  dds_TypeSupport *ts = dds_DomainParticipant_get_contained_typesupport_by_type_name(p, "M::Sensor");
  printf("type ");
  for (int k = 0; k < 16; ++k) printf("%02x", ts != NULL ? ts->typehash[k] : 0);
  printf(" %s\n", ts != NULL && ts->metastring != NULL ? ts->metastring : "-");
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const int domain = atoi(argv[2]), n = atoi(argv[3]);
  dds_DomainParticipantFactory *f = dds_DomainParticipantFactory_get_instance();
  dds_DomainParticipant *p = dds_DomainParticipantFactory_create_participant(f, domain, &dds_PARTICIPANT_QOS_DEFAULT, NULL, 0);
  if (p == NULL) return 3;
  if (M_SensorTypeSupport_register_type(p, "M::Sensor") != dds_RETCODE_OK) return 4;
  print_type(p);
  dds_Topic *t = dds_DomainParticipant_create_topic(p, "SensorTopic", "M::Sensor", &dds_TOPIC_QOS_DEFAULT, NULL, 0);
  if (t == NULL) return 5;
  if (strcmp(argv[1], "sub") == 0) {
    dds_DataReaderQos q;
    memset(&q, 0, sizeof q);
    dds_DataReaderQos_copy(&q, &dds_DATAREADER_QOS_DEFAULT);
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
    q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    dds_Subscriber *s = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, NULL, 0);
    dds_DataReader *r = s != NULL ? dds_Subscriber_create_datareader(s, (dds_TopicDescription *)t, &q, NULL, 0) : NULL;
    dds_DataReaderQos_finalize(&q);
    if (r == NULL) return 6;
    M_SensorSeq *data = M_SensorSeq_create(16);
    dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(16);
    int got = 0;
    /* A bound, not a measure: the parent's own wait is the test's. */
    for (int step = 0; step < 120000 && got < n; ++step) {
      if (M_SensorDataReader_take(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                  dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
        usleep(1000);
        continue;
      }
      for (unsigned i = 0; i < M_SensorSeq_length(data); ++i) {
        const dds_SampleInfo *info = (const dds_SampleInfo *)dds_SampleInfoSeq_get(infos, i);
        const M_Sensor *x = M_SensorSeq_get(data, i);
        if (!info->valid_data || x->id < )" STR(XML_IDS) R"() continue;
        short values[8];
        unsigned count = dds_ShortSeq_length(x->values);
        for (unsigned k = 0; k < count && k < 8; ++k) values[k] = dds_ShortSeq_get(x->values, k);
        char line[512];
        format_sample(line, sizeof line, x->id, x->pos.x, x->pos.y, x->label, values, count, (int)x->level,
                      x->extra._d, x->extra._d == 1 ? x->extra._u.count : 0, x->extra._d == 2 ? x->extra._u.ratio : 0);
        printf("%s\n", line);
        ++got;
      }
      dds_DataReader_return_loan(r, data, infos);
    }
    fflush(stdout);
    M_SensorSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
    dds_DomainParticipant_delete_contained_entities(p);
    dds_DomainParticipantFactory_delete_participant(f, p);
    dds_DomainParticipantFactory_shutdown();
    return got == n ? 0 : 7;
  }
  dds_DataWriterQos q;
  memset(&q, 0, sizeof q);
  dds_DataWriterQos_copy(&q, &dds_DATAWRITER_QOS_DEFAULT);
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(p, &dds_PUBLISHER_QOS_DEFAULT, NULL, 0);
  dds_DataWriter *w = pub != NULL ? dds_Publisher_create_datawriter(pub, t, &q, NULL, 0) : NULL;
  dds_DataWriterQos_finalize(&q);
  if (w == NULL) return 8;
  for (int i = 0; i < n; ++i) {
    )" STR(FILL_FIELDS(i)) R"(
    M_Sensor s;
    memset(&s, 0, sizeof s);
    char label[17];
    snprintf(label, sizeof label, "c%d", i);
    s.id = i;
    s.pos.x = x;
    s.pos.y = y;
    s.label = label;
    s.values = dds_ShortSeq_create(4);
    for (unsigned k = 0; k < count; ++k) dds_ShortSeq_add(s.values, (short)(i * 10 + k));
    s.level = (M_Level)level;
    s.extra._d = d;
    if (d == 1) s.extra._u.count = count_value; else s.extra._u.ratio = ratio;
    if (M_SensorDataWriter_write(w, &s, dds_HANDLE_NIL) != dds_RETCODE_OK) return 9;
    dds_ShortSeq_delete(s.values);
  }
  printf("written\n");
  fflush(stdout);
  for (;;) pause(); /* the parent ends it once its reader holds every sample */
}
)";

// The XML-registered type exists only at run time: its writers and readers
// take DynamicData samples, filled and read member by member.
uint32_t id_of(const dds_DynamicData *data, const char *name) {
  // The id belongs to the type of the data passed in, so members of a nested struct or union are
  // looked up on the loaned value and not on the sample that holds it.
  return dds_DynamicData_get_member_id_by_name(data, name);
}

// Sample `i` of the XML side (id `id`) into `data`; false when a member
// refused its value.
bool fill(dds_DynamicData *data, int id, int i, const std::string &label) {
  // Declares x, y, count, level, d, count_value and ratio from i alone, as the C publisher does.
  // For i = 4: x = 4.5, y = -4, count = 4, level = 10 (4 % 3 is 1), d = 1 and count_value = 28.
  FILL_FIELDS(i)
  bool ok = dds_DynamicData_set_int32_value(data, id_of(data, "id"), id) == dds_RETCODE_OK;
  // A nested struct is filled through a loan. DDS-XTypes allows a DynamicData one outstanding loan
  // at a time, so pos has to go back before extra is loaned further down.
  dds_DynamicData *pos = dds_DynamicData_loan_value(data, id_of(data, "pos"));
  ok = ok && pos != nullptr && dds_DynamicData_set_float64_value(pos, id_of(pos, "x"), x) == dds_RETCODE_OK &&
       dds_DynamicData_set_float64_value(pos, id_of(pos, "y"), y) == dds_RETCODE_OK;
  // Stands outside the ok chain, so the loan is given back even when one of the coordinates was
  // refused.
  dds_DynamicData_return_loaned_value(data, pos);
  ok = ok && dds_DynamicData_set_string_value(data, id_of(data, "label"), strdup(label.c_str())) == dds_RETCODE_OK;
  // Created and deleted whatever ok says, so an earlier refusal cannot leak the sequence. The
  // elements are i * 10 + k: i = 4 gives 40, 41, 42, 43, and i = 5 gives an empty sequence because
  // 5 % 5 is 0.
  dds_ShortSeq *values = dds_ShortSeq_create(4);
  for (unsigned k = 0; k < count; ++k) dds_ShortSeq_add(values, static_cast<int16_t>(i * 10 + k));
  ok = ok && dds_DynamicData_set_int16_values(data, id_of(data, "values"), values) == dds_RETCODE_OK;
  dds_ShortSeq_delete(values);
  ok = ok && dds_DynamicData_set_enum_value(data, id_of(data, "level"), level) == dds_RETCODE_OK;
  dds_DynamicData *extra = dds_DynamicData_loan_value(data, id_of(data, "extra"));
  // Id 0 addresses the union's discriminator, which has no member name to look up; line_of reads
  // it by the same id. Even i sets d = 1 and count, odd i sets d = 2 and ratio.
  ok = ok && extra != nullptr && dds_DynamicData_set_int32_value(extra, 0, d) == dds_RETCODE_OK &&
       (d == 1 ? dds_DynamicData_set_int32_value(extra, id_of(extra, "count"), count_value)
               : dds_DynamicData_set_float64_value(extra, id_of(extra, "ratio"), ratio)) == dds_RETCODE_OK;
  dds_DynamicData_return_loaned_value(data, extra);
  return ok;
}

// A received sample in the printed format; "unreadable" when a member
// cannot be read.
std::string line_of(dds_DynamicData *s) {
  int32_t id = 0, d = 0, count_value = 0;
  double x = 0, y = 0, ratio = 0;
  char *label = nullptr;
  // The enum getter delivers 64 bits; the value is narrowed to int only for printing, where the
  // levels in use are 0, 10 and 11.
  int64_t level = 0;
  short values[8] = {};
  dds_ShortSeq *seq = dds_ShortSeq_create(8);
  // The chain stops at the first member that fails. Later steps still run their loans and cleanup
  // and merely skip the reads, so the function has a single failure exit after everything borrowed
  // has been returned.
  bool ok = dds_DynamicData_get_int32_value(s, &id, id_of(s, "id")) == dds_RETCODE_OK &&
            dds_DynamicData_get_string_value(s, &label, id_of(s, "label")) == dds_RETCODE_OK && label != nullptr &&
            dds_DynamicData_get_int16_values(s, seq, id_of(s, "values")) == dds_RETCODE_OK &&
            dds_DynamicData_get_enum_value(s, &level, id_of(s, "level")) == dds_RETCODE_OK;
  const uint32_t count = dds_ShortSeq_length(seq);
  for (uint32_t k = 0; k < count && k < 8; ++k) values[k] = dds_ShortSeq_get(seq, k);
  dds_ShortSeq_delete(seq);
  dds_DynamicData *pos = dds_DynamicData_loan_value(s, id_of(s, "pos"));
  ok = ok && pos != nullptr && dds_DynamicData_get_float64_value(pos, &x, id_of(pos, "x")) == dds_RETCODE_OK &&
       dds_DynamicData_get_float64_value(pos, &y, id_of(pos, "y")) == dds_RETCODE_OK;
  dds_DynamicData_return_loaned_value(s, pos);
  dds_DynamicData *extra = dds_DynamicData_loan_value(s, id_of(s, "extra"));
  // The discriminator is read first because it decides which member is read next. The member that
  // is not selected keeps its initial zero, and format_sample does not print it.
  ok = ok && extra != nullptr && dds_DynamicData_get_int32_value(extra, &d, 0) == dds_RETCODE_OK &&
       (d == 1 ? dds_DynamicData_get_int32_value(extra, &count_value, id_of(extra, "count"))
               : dds_DynamicData_get_float64_value(extra, &ratio, id_of(extra, "ratio"))) == dds_RETCODE_OK;
  dds_DynamicData_return_loaned_value(s, extra);
  // An expected line begins with "sample ", so this text can never match one and makes the final
  // set comparison fail. Several unreadable samples collapse into one set entry, which can keep
  // the reader's wait going until its timeout.
  if (!ok) return "unreadable";
  char line[512];
  format_sample(line, sizeof line, id, x, y, label, values, count, static_cast<int>(level), d, count_value, ratio);
  return line;
}

// Sample `i` of a side: ids from `base`, labels with `prefix`.
std::string expected_line(int base, int i, const char *prefix) {
  // Only the id depends on base; the values follow i, as in fill and in the C publisher.
  // expected_line(100, 3, "x") gives "sample 103 3.500 -3.000 x3 3:30,31,32, 0 2 0.750". For i =
  // 0, y is negative zero and prints as "-0.000", so the sign of zero has to survive the trip as
  // well.
  FILL_FIELDS(i)
  short values[8] = {};
  for (unsigned k = 0; k < count; ++k) values[k] = static_cast<short>(i * 10 + k);
  const std::string label = prefix + std::to_string(i);
  char line[512];
  format_sample(line, sizeof line, base + i, x, y, label.c_str(), values, count, level, d, count_value, ratio);
  return line;
}

// Makes one shell word of any path. A single quote cannot be escaped inside single quotes, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string &s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// Runs a shell command in `dir`; its exit status, with what it printed in
// `output`.
int run_shell(const fs::path &dir, const std::string &command, std::string *output) {
  // Both output streams go to one file in dir, overwritten by each run, so a failed assertion can
  // show the tool's own messages. If cd fails, the command is not run and the status is nonzero.
  const std::string line = "cd " + quoted(dir.string()) + " && " + command + " >.shell.out 2>&1";
  const int raw = std::system(line.c_str());
  *output = read_whole_file((dir / ".shell.out").string());
  // -1 stands for a command that did not exit normally, for example one ended by a signal, and
  // cannot be confused with an exit status from 0 to 255.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Starts the peer in the background and returns its pid, or -1 when fork fails. Both ./peer and
// the output file are relative to the current directory, which the caller must have set
// beforehand; dir is not consulted.
pid_t start(const fs::path &dir, const std::string &args, const std::string &out) {
  const pid_t pid = fork();
  if (pid == 0) {
    // exec makes the peer replace the shell under the same pid, so the SIGTERM the test sends
    // later reaches the peer itself and its exit status is the one collected.
    const std::string command = "exec ./peer " + args + " >" + out + " 2>&1";
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the stdio buffers the child inherited from the test process; 127 is the shell's own status
    // for a command that cannot be found.
    _exit(127);
  }
  (void)dir;
  return pid;
}

// The relative include path works because run_shell changes into the test directory first. The
// sanitizer setting is handed on so that the peer is built with the same option. Warnings do not
// fail the build, as there is no -Werror.
std::string gcc_line() {
  std::string line = "gcc -std=c11 -Wall -Wextra -I" + quoted(KORVO_INCLUDE_DIR) + " -Iout/include";
  const std::string sanitize = KORVO_TEST_SANITIZE;
  if (!sanitize.empty()) line += " -fsanitize=" + sanitize;
  return line;
}

// The handles are participant pointers in integer form, hence the cast. Looking them up by name
// avoids relying on the order in which the application created them; nullptr means that no
// participant has the name.
dds_DomainParticipant *by_name(const dds_InstanceHandleSeq *handles, const char *name) {
  for (uint32_t i = 0; i < dds_InstanceHandleSeq_length(handles); ++i) {
    auto *p = reinterpret_cast<dds_DomainParticipant *>(dds_InstanceHandleSeq_get(handles, i));
    char buffer[256] = {};
    dds_DomainParticipant_get_name(p, buffer);
    if (std::string(buffer) == name) return p;
  }
  return nullptr;
}

// Must give exactly the text of print_type in kPeer: "type ", 32 hex digits of the hash, a space
// and the type description. A participant without the type yields 32 zeros and "-", which the test
// rules out separately.
std::string type_line(dds_DomainParticipant *p) {
  dds_TypeSupport *ts = dds_DomainParticipant_get_contained_typesupport_by_type_name(p, "M::Sensor");
  std::string out = "type ";
  char hex[3];
  for (int k = 0; k < 16; ++k) {
    std::snprintf(hex, sizeof hex, "%02x", ts != nullptr ? ts->typehash[k] : 0);
    out += hex;
  }
  return out + " " + (ts != nullptr && ts->metastring != nullptr ? ts->metastring : "-");
}

// Builds the C peer from the IDL, runs it once as subscriber and once as publisher, then creates
// the XML application in this process and exchanges samples both ways. Received samples are
// reduced to text lines and compared as sets, so arrival order does not matter. The type lines and
// logs are checked once both C processes have ended.
TEST(XmlApplicationInterop, XmlApplicationAndGeneratedCProgramsExchangeSamples) {
  TempDir dir;
  const fs::path path = dir.path();
  // start() runs ./peer and opens sub.out and pub.out relative to the current directory, so this
  // has to come before the two forks.
  CwdGuard cwd(dir.path());
  dir.write("sensor.idl", kIdl);
  dir.write("peer.c", kPeer);
  const std::string profile = dir.write("profile.xml", kProfile);
  std::string output;
  ASSERT_EQ(run_shell(path, quoted(KORVOIDL_PATH) + " c sensor.idl out", &output), 0) << output;
  std::string sources;
  // Takes whatever source files korvoidl generated, so the test does not depend on their names.
  for (const auto &e : fs::directory_iterator(path / "out" / "src")) sources += " " + quoted(e.path().string());
  const fs::path lib = KORVODDS_LIBRARY;
  // The rpath lets the peer find the library at run time in the directory it was linked from, with
  // no environment variable to set.
  ASSERT_EQ(run_shell(path,
                      gcc_line() + " peer.c" + sources + " " + quoted(lib.string()) + " -Wl,-rpath," +
                          quoted(lib.parent_path().string()) + " -o peer",
                      &output),
            0)
      << output;

  // The 9 has to equal the domain_id in kProfile. The subscriber exits by itself after kSamples
  // matching samples, while the publisher stays alive until it is killed.
  const pid_t c_sub = start(path, "sub 9 " + std::to_string(kSamples), "sub.out");
  const pid_t c_pub = start(path, "pub 9 " + std::to_string(kSamples), "pub.out");
  ASSERT_GT(c_sub, 0);
  ASSERT_GT(c_pub, 0);

  // Set up before the application is created, so that messages from registering the types can be
  // among the lines checked at the end.
  XmlLog log;
  dds_InstanceHandleSeq *handles = dds_xml_Application_create(nullptr, profile.c_str(), "app_lib::sensor_app");
  ASSERT_NE(handles, nullptr);
  dds_DomainParticipant *publishing = by_name(handles, "publishing");
  dds_DomainParticipant *subscribing = by_name(handles, "subscribing");
  ASSERT_NE(publishing, nullptr);
  ASSERT_NE(subscribing, nullptr);
  EXPECT_EQ(dds_DomainParticipant_get_domain_id(publishing), 9);
  dds_Publisher *pub = dds_DomainParticipant_get_contained_publisher_by_name(publishing, "pub");
  ASSERT_NE(pub, nullptr);
  dds_DataWriter *writer = dds_Publisher_get_contained_datawriter_by_name(pub, "w");
  ASSERT_NE(writer, nullptr);
  dds_Subscriber *sub = dds_DomainParticipant_get_contained_subscriber_by_name(subscribing, "sub");
  ASSERT_NE(sub, nullptr);
  dds_DataReader *reader = dds_Subscriber_get_contained_datareader_by_name(sub, "r");
  ASSERT_NE(reader, nullptr);

  // The registration made a dynamic type support: samples are DynamicData.
  dds_TypeSupport *support = dds_DomainParticipant_get_contained_typesupport_by_type_name(publishing, "M::Sensor");
  ASSERT_NE(support, nullptr);
  // Guards the cast on the next statement: only a dynamic type support may be treated as a
  // dds_DynamicTypeSupport.
  ASSERT_TRUE(dds_TypeSupport_is_dynamic(support));
  dds_DynamicType *type = dds_DynamicTypeSupport_get_dynamictype(reinterpret_cast<dds_DynamicTypeSupport *>(support));
  ASSERT_NE(type, nullptr);
  dds_DynamicDataFactory *data_factory = dds_DynamicDataFactory_get_instance();
  // There is no wait for the C subscriber before writing; the writer's keep-all, transient-local
  // history serves it whenever it is matched. The id base and the "x" label must agree with the
  // expected_line call that builds from_xml.
  for (int i = 0; i < kSamples; ++i) {
    dds_DynamicData *sample = dds_DynamicDataFactory_create_data(data_factory, type);
    ASSERT_NE(sample, nullptr);
    EXPECT_TRUE(fill(sample, kXmlIds + i, i, "x" + std::to_string(i))) << i;
    EXPECT_EQ(dds_DynamicDataWriter_write(writer, sample, dds_HANDLE_NIL), dds_RETCODE_OK);
    dds_DynamicDataFactory_delete_data(data_factory, sample);
  }

  // The C publisher's samples in the XML-created reader.
  std::set<std::string> received;
  // Both sequences are reused by every poll, and return_loan hands the samples back after each
  // successful take. Text lines are what outlive the loan, which is why received stores strings.
  dds_DataSeq *data = dds_DataSeq_create(16);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(16);
  // An EXPECT, so that on a timeout the sequences are still deleted and the set comparison below
  // shows which samples did arrive.
  EXPECT_TRUE(eventually(
      [&] {
        if (dds_DynamicDataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                       dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
          for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
            const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
            auto *s = static_cast<dds_DynamicData *>(dds_DataSeq_get(data, i));
            int32_t id = -1;
            // A sample without valid_data only reports a change of instance state and has no
            // members to compare. The id test drops the samples of the XML application's own
            // writer, which start at 100.
            if (info->valid_data && dds_DynamicData_get_int32_value(s, &id, id_of(s, "id")) == dds_RETCODE_OK &&
                id < kXmlIds)
              received.insert(line_of(s));
          }
          dds_DynamicDataReader_return_loan(reader, data, infos);
        }
        return received.size() >= static_cast<size_t>(kSamples);
      },
      std::chrono::seconds(120)));
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  std::set<std::string> from_c;
  for (int i = 0; i < kSamples; ++i) from_c.insert(expected_line(0, i, "c"));
  EXPECT_EQ(received, from_c);

  // The XML-created writer's samples in the C subscriber.
  EXPECT_EQ(exit_code(c_sub), 0);
  // The publisher pauses forever after writing, for the same reason, so it is ended only now that
  // the reader has finished. The expected code is 115: SIGTERM is 15, and death by a signal is
  // reported as 100 plus its number.
  kill(c_pub, SIGTERM);
  EXPECT_EQ(exit_code(c_pub), 100 + SIGTERM);
  const std::string sub_out = read_whole_file((path / "sub.out").string());
  const std::string pub_out = read_whole_file((path / "pub.out").string());
  std::set<std::string> sub_lines;
  std::string xml_type = type_line(publishing);
  std::istringstream lines(sub_out);
  // The file holds stdout and stderr together, so lines are picked by prefix and other output is
  // ignored here. The type comparison in the loop passes when no type line exists at all; the find
  // on sub_out further down requires one.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("sample ", 0) == 0) sub_lines.insert(line);
    if (line.rfind("type ", 0) == 0) {
      EXPECT_EQ(line, xml_type) << "the C subscriber's type";
    }
  }
  std::set<std::string> from_xml;
  for (int i = 0; i < kSamples; ++i) from_xml.insert(expected_line(kXmlIds, i, "x"));
  EXPECT_EQ(sub_lines, from_xml) << sub_out;
  EXPECT_NE(sub_out.find(xml_type), std::string::npos) << sub_out << "\nxml: " << xml_type;
  // The publisher was killed, so nothing was flushed at its exit; the type line is in the file
  // because print_type flushes it at once.
  EXPECT_NE(pub_out.find(xml_type), std::string::npos) << pub_out << "\nxml: " << xml_type;
  EXPECT_EQ(type_line(subscribing), xml_type);
  // Without this, equal type lines could just mean that every side failed to find the type, since
  // a missing type support prints an all-zero hash.
  EXPECT_EQ(xml_type.find("type 00000000000000000000000000000000"), std::string::npos);
  // The C programs' messages are in their output files, those of this process in log, so both
  // places are searched.
  for (const std::string &out : {sub_out, pub_out}) EXPECT_EQ(out.find("typecode inconsistency"), std::string::npos);
  for (const std::string &l : log.lines()) EXPECT_EQ(l.find("typecode inconsistency"), std::string::npos) << l;

  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  for (uint32_t i = 0; i < dds_InstanceHandleSeq_length(handles); ++i) {
    auto *p = reinterpret_cast<dds_DomainParticipant *>(dds_InstanceHandleSeq_get(handles, i));
    // DDS refuses to delete a participant that still has entities, so its contents go first. The
    // handle sequence is deleted after the loop, which still reads the participants from it.
    dds_DomainParticipant_delete_contained_entities(p);
    dds_DomainParticipantFactory_delete_participant(factory, p);
  }
  dds_InstanceHandleSeq_delete(handles);
}

}  // namespace
}  // namespace korvo::test
