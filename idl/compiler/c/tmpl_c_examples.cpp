// The C example programs: a publisher and a subscriber for one struct or
// union, walking the library's entity lifecycle in the order an application
// must follow it. Each step answers its own exit status, so a failing run
// tells which step failed.
#include <cstdio>
#include <new>
#include <string>

#include "idl_gen_helpers.h"
#include "idlstring.h"
#include "tmpl_c.h"

namespace {

// Writes each example as a single C main function whose body is put together from tables of steps.
// The publisher and subscriber builders both begin with the same opening, add their own table and
// loop or write, and end with the same shutdown text. The steps share one scope in the generated
// program, so a later step uses variables that an earlier one declares, and the order within and
// between tables matters. One status counter runs through all tables and gives every checked step
// its own exit code.
std::string take(idl_string s) {
  std::string r(s.data != nullptr ? s.data : "", s.data != nullptr ? s.len : 0);
  // The record is passed by value but its buffer is released here, so the caller must not use or
  // free the string afterwards.
  idl_string_free(&s);
  return r;
}

// One checked action of the generated program: the statements to run and the C condition that
// means failure. The statements may span several lines; write_steps indents the first, and the
// others carry their own tab.
struct step {
  const char *comment;
  const char *call;  // "%F" stands for the type's flat name
  const char *failed;
};

std::string expand(const char *text, const std::string &F) {
  std::string r;
  for (const char *p = text; *p != '\0'; ++p) {
    // Looking at p[1] is within bounds even for a final '%', since it then reads the terminator. A
    // '%' before another character is copied unchanged. With F as A_N, "%FSeq_create(8)" becomes
    // "A_NSeq_create(8)".
    if (p[0] == '%' && p[1] == 'F') {
      r += F;
      ++p;
    } else {
      r += *p;
    }
  }
  return r;
}

void write_steps(std::string &o, const step *steps, size_t count, int *status, const std::string &F) {
  for (size_t i = 0; i < count; ++i) {
    o += "\t// " + expand(steps[i].comment, F) + "\n\t" + expand(steps[i].call, F) + "\n";
    // The counter is raised after its value is written and is shared through the pointer, so
    // numbering carries on from one table to the next without repeats.
    o += "\tif (" + expand(steps[i].failed, F) + ") {\n\t\treturn " + std::to_string((*status)++) + ";\n\t}\n\n";
  }
}

// The second step declares ret, which the later tables only assign. The participant QoS is
// finalized before the participant is tested, so it is released even when creation fails.
const step kCommon[] = {
    {"Get the participant factory.",
     "dds_DomainParticipantFactory* factory = dds_DomainParticipantFactory_get_instance();", "factory == NULL"},
    {"Get the default participant QoS.",
     "dds_DomainParticipantQos participant_qos;\n\tdds_ReturnCode_t ret = "
     "dds_DomainParticipantFactory_get_default_participant_qos(factory, &participant_qos);",
     "ret != dds_RETCODE_OK"},
    {"Create a participant in domain 0.",
     "dds_DomainId_t domain_id = 0;\n\tdds_DomainParticipant* participant = "
     "dds_DomainParticipantFactory_create_participant(factory, domain_id, &participant_qos, NULL, 0);\n"
     "\tdds_DomainParticipantQos_finalize(&participant_qos);",
     "participant == NULL"},
};

// Uses type_name, which opening declares just before this table. The type must be registered
// before a topic can be created with it. The topic QoS stays alive here because the writer or
// reader still copies from it; the next table releases it.
const step kTopic[] = {
    {"Register the type under its name.", "ret = %FTypeSupport_register_type(participant, type_name);",
     "ret != dds_RETCODE_OK"},
    {"Get the default topic QoS.",
     "dds_TopicQos topic_qos;\n\tret = dds_DomainParticipant_get_default_topic_qos(participant, &topic_qos);",
     "ret != dds_RETCODE_OK"},
    {"Create the topic.",
     "dds_Topic* topic = dds_DomainParticipant_create_topic(participant, \"%F\", type_name, &topic_qos, NULL, 0);",
     "topic == NULL"},
};

// The topic's QoS is copied over the default writer QoS, so this step must stand after fetching
// the defaults and before both the writer's creation and the release of topic_qos.
const step kPublisher[] = {
    {"Get the default publisher QoS.",
     "dds_PublisherQos pub_qos;\n\tret = dds_DomainParticipant_get_default_publisher_qos(participant, &pub_qos);",
     "ret != dds_RETCODE_OK"},
    {"Create a publisher.",
     "dds_Publisher* pub = dds_DomainParticipant_create_publisher(participant, &pub_qos, NULL, 0);", "pub == NULL"},
    {"Release the publisher QoS.", "ret = dds_PublisherQos_finalize(&pub_qos);", "ret != dds_RETCODE_OK"},
    {"Get the default data writer QoS.",
     "dds_DataWriterQos writer_qos;\n\tret = dds_Publisher_get_default_datawriter_qos(pub, &writer_qos);",
     "ret != dds_RETCODE_OK"},
    {"Take over the topic's QoS.", "ret = dds_Publisher_copy_from_topic_qos(pub, &writer_qos, &topic_qos);",
     "ret != dds_RETCODE_OK"},
    {"Create a data writer.", "dds_DataWriter* dw = dds_Publisher_create_datawriter(pub, topic, &writer_qos, NULL, 0);",
     "dw == NULL"},
    {"Release the data writer QoS.", "ret = dds_DataWriterQos_finalize(&writer_qos);", "ret != dds_RETCODE_OK"},
    {"Release the topic QoS.", "ret = dds_TopicQos_finalize(&topic_qos);", "ret != dds_RETCODE_OK"},
    {"Allocate a sample.", "%F* sample = %FTypeSupport_alloc();", "sample == NULL"},
};

// Kept apart from kPublisher because publisher places a wait between the two. The nil handle
// leaves it to the writer to find the instance from the sample's key.
const step kWrite[] = {
    {"Write the sample.", "ret = %FDataWriter_write(dw, sample, dds_HANDLE_NIL);", "ret != dds_RETCODE_OK"},
};

// Mirrors the publisher's order for a reader. Both sequences are created for 8 elements, the same
// number the take call in subscriber asks for, so the two values should change together. The topic
// needs a cast because C has no conversion from it to its base type.
const step kSubscriber[] = {
    {"Get the default subscriber QoS.",
     "dds_SubscriberQos sub_qos;\n\tret = dds_DomainParticipant_get_default_subscriber_qos(participant, &sub_qos);",
     "ret != dds_RETCODE_OK"},
    {"Create a subscriber.",
     "dds_Subscriber* sub = dds_DomainParticipant_create_subscriber(participant, &sub_qos, NULL, 0);", "sub == NULL"},
    {"Release the subscriber QoS.", "ret = dds_SubscriberQos_finalize(&sub_qos);", "ret != dds_RETCODE_OK"},
    {"Get the default data reader QoS.",
     "dds_DataReaderQos reader_qos;\n\tret = dds_Subscriber_get_default_datareader_qos(sub, &reader_qos);",
     "ret != dds_RETCODE_OK"},
    {"Take over the topic's QoS.", "ret = dds_Subscriber_copy_from_topic_qos(sub, &reader_qos, &topic_qos);",
     "ret != dds_RETCODE_OK"},
    {"Create a data reader.",
     "dds_DataReader* dr = dds_Subscriber_create_datareader(sub, (dds_TopicDescription*)topic, &reader_qos, NULL, 0);",
     "dr == NULL"},
    {"Release the data reader QoS.", "ret = dds_DataReaderQos_finalize(&reader_qos);", "ret != dds_RETCODE_OK"},
    {"Release the topic QoS.", "ret = dds_TopicQos_finalize(&topic_qos);", "ret != dds_RETCODE_OK"},
    {"Create the sample sequence.", "%FSeq* samples = %FSeq_create(8);", "samples == NULL"},
    {"Create the sample information sequence.", "dds_SampleInfoSeq* sampleinfos = dds_SampleInfoSeq_create(8);",
     "sampleinfos == NULL"},
};

// Closes main, so nothing may follow it. The exit status 0 stays distinct because the step
// statuses start at 1.
const char *const kShutdown =
    "\t// Terminate the KorvoDDS middleware.\n"
    "\t// This API will send a messages that left a communication.\n"
    "\t// And Dispose of any resources you used in the KorvoDDS.\n"
    "\tdds_DomainParticipantFactory_shutdown();\n\n\treturn 0;\n}\n";

// With the counter starting at 1, the common steps take 1 to 3, the type name 4 and the topic
// steps 5 to 7, so the caller's own steps begin at 8. Adding a step here shifts all later exit
// codes.
std::string opening(const idl_node *node, const char *includes, int *status) {
  const std::string F = take(node_fqn_to_string(node, "_"));
  std::string o = std::string("/*\n * This file is generated by the KorvoIDL v") + KORVOIDL_VERSION + "\n */\n\n";
  o += includes;
  // The header path joins the scoped name with slashes, so A::N is included as A/NTypeSupport.h,
  // relative to the include directory named in the build files.
  o += "#include <" + take(node_fqn_to_string(node, "/")) + "TypeSupport.h>\n\n";
  o += "int main(int argc, char** argv) {\n\t(void)argc;\n\t(void)argv;\n\n";
  // The count is written out here and for kTopic, so a step added to either table is left out
  // until its count is raised too.
  write_steps(o, kCommon, 3, status, F);
  // This step is written by hand because its comment shows the scoped name, while expand can only
  // insert the flat one.
  o += "\t// Get type name(" + std::string(idl_scoped_name_text(node)) + ")\n";
  o += "\tconst char* type_name = " + F + "TypeSupport_get_type_name();\n";
  o += "\tif (type_name == NULL) {\n\t\treturn " + std::to_string((*status)++) + ";\n\t}\n\n";
  write_steps(o, kTopic, 3, status, F);
  return o;
}

std::string publisher(const idl_node *node) {
  const std::string F = take(node_fqn_to_string(node, "_"));
  int status = 1;
  std::string o = opening(node,
                          "#include <string.h>\n#include <time.h>\n\n#include <korvodds/dcps.h>\n\n"
                          "#include <korvodds/typesupport.h>\n\n",
                          &status);
  write_steps(o, kPublisher, sizeof kPublisher / sizeof kPublisher[0], &status, F);
  o += "\t// Give the subscriber time to find the writer.\n";
  // The delay is 1 s plus 500,000,000 ns, so 1.5 s. A reader with default durability gets no
  // samples written before it was matched with the writer, hence the wait before the write.
  o += "\tdds_Duration_t delay = { 1, 500 * 1000 * 1000 };\n\tdds_Time_sleep(&delay);\n\n";
  write_steps(o, kWrite, 1, &status, F);
  // The sample is freed only after the write has returned. The second wait keeps the participant
  // alive for a while so that the data can still go out before shutdown.
  o += "\t" + F + "TypeSupport_free(sample);\n\tdds_Time_sleep(&delay);\n\n";
  return o + kShutdown;
}

std::string subscriber(const idl_node *node) {
  const std::string F = take(node_fqn_to_string(node, "_"));
  int status = 1;
  std::string o = opening(node,
                          "#include <stdio.h>\n#include <string.h>\n#include <time.h>\n#include <korvodds/dcps.h>\n"
                          "#include <korvodds/typesupport.h>\n\n",
                          &status);
  write_steps(o, kSubscriber, sizeof kSubscriber / sizeof kSubscriber[0], &status, F);
  // The loop ends after the first successful take, even when that take brought no valid data. Any
  // other result, no data included, waits one second and tries again without a limit.
  o += "\twhile(true) {\n";
  o += "\t\tret = " + F +
       "DataReader_take(dr, samples, sampleinfos, 8, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, "
       "dds_ANY_INSTANCE_STATE);\n";
  o += "\t\tif (ret != dds_RETCODE_OK) {\n\t\t\t// No data yet (or a failed take): try again in a second.\n";
  // This delay lives in the if block, so it does not clash with the one declared after the loop.
  o += "\t\t\tdds_Duration_t delay = { 1, 0 };\n\t\t\tdds_Time_sleep(&delay);\n\t\t\tcontinue;\n\t\t}\n";
  o += "\t\tfor (uint32_t i = 0; i < dds_SampleInfoSeq_length(sampleinfos); i++) {\n";
  o += "\t\t\tdds_SampleInfo* info = (dds_SampleInfo*)dds_SampleInfoSeq_get(sampleinfos, i);\n";
  // An entry can report just a state change, such as a disposed instance, and then has no data to
  // read. Index i pairs each information record with the sample at the same position.
  o += "\t\t\tif (!info->valid_data) {\n\t\t\t\tcontinue;\n\t\t\t}\n";
  o += "\t\t\t" + F + "* sample = " + F + "Seq_get(samples, i);\n\t\t\t(void)sample;\n";
  o += "\t\t\tprintf(\"Data received!\\n\");\n\t\t}\n";
  // The loan is returned before the loop is left, because the sequences are deleted right after it
  // and must no longer hold the reader's samples. A failed take skips this through its continue.
  o += "\t\t" + F + "DataReader_return_loan(dr, samples, sampleinfos);\n\t\tbreak;\n\t}\n\n";
  o += "\t" + F + "Seq_delete(samples);\n\tdds_SampleInfoSeq_delete(sampleinfos);\n\n";
  o += "\tdds_Duration_t delay = { 1, 500 * 1000 * 1000 };\n\tdds_Time_sleep(&delay);\n\n";
  return o + kShutdown;
}

bool render(FILE *out, auto &&body) {
  try {
    // The text is complete before anything is written, so a lack of memory leaves no partial
    // program; a short write also gives false.
    const std::string text = body();
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
  } catch (const std::bad_alloc &) {
    return false;
  }
}

}  // namespace

bool tmpl_render_c_example_publisher(FILE *out, idl_node *node, void *) {
  return render(out, [&] { return publisher(node); });
}

bool tmpl_render_c_example_subscriber(FILE *out, idl_node *node, void *) {
  return render(out, [&] { return subscriber(node); });
}
