// A publisher and a subscriber of one keyed topic, in two processes, through
// the public interface of libkorvodds only. Both bind to the loopback
// interface, find each other by discovery and exchange RELIABLE samples of
// ShapeType on the topic "Square":
//
//   korvo_pubsub sub [count]   prints every sample it takes, ends after count
//   korvo_pubsub pub [count]   waits for a subscriber, writes count samples
//
// Each process gives up after 30 seconds without reaching its goal, and then
// answers 1.
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shape_type.h"

namespace {

// Bounds each wait by itself: the publisher may spend this long on matching and again on
// acknowledgments.
constexpr int kPatienceMs = 30000;
constexpr int kStepMs = 20;

void sleep_ms(int ms) {
  // Splits milliseconds into whole seconds and a nanosecond rest, so 1500 becomes {1, 500000000}
  // and kStepMs becomes {0, 20000000}.
  const dds_Duration_t d = {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u};
  dds_Time_sleep(&d);
}

// Everything one process creates; deleting the participant's contents and the
// participant releases it all.
struct Session {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_Topic *topic = nullptr;

  // Stops at the first step that fails and cleans up nothing but the type support; whatever was
  // created by then stays in the fields for the destructor.
  bool open() {
    factory = dds_DomainParticipantFactory_get_instance();
    if (factory == nullptr) return false;
    // Loopback only: the demo never reaches past this machine.
    dds_StringProperty props[2] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    // No length is passed with props, so the {nullptr, nullptr} entry has to stay last to mark the
    // end.
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 0, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    if (participant == nullptr) return false;
    dds_TypeSupport *type = dds_TypeSupport_create(kShapeType);
    if (type == nullptr) return false;
    const bool registered = dds_TypeSupport_register_type(type, participant, "ShapeType") == dds_RETCODE_OK;
    // Deleted before the result is tested, so a failed registration releases it too. From here on
    // the type is known by its registered name, which create_topic must repeat exactly.
    dds_TypeSupport_delete(type);
    if (!registered) return false;
    topic = dds_DomainParticipant_create_topic(participant, "Square", "ShapeType", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    return topic != nullptr;
  }

  ~Session() {
    // The order matters: DDS refuses to delete a participant that still contains entities. A null
    // participant means open() failed early and there is nothing to release.
    if (participant != nullptr) {
      dds_DomainParticipant_delete_contained_entities(participant);
      dds_DomainParticipantFactory_delete_participant(factory, participant);
    }
  }
};

// Returns the process exit code. The Session is declared first, so its destructor runs on every
// early return and takes the publisher and writer with it.
int publish(int count) {
  Session s;
  if (!s.open()) return std::fprintf(stderr, "pub: cannot create the participant or topic\n"), 1;
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_DataWriterQos qos;
  if (pub == nullptr || dds_Publisher_get_default_datawriter_qos(pub, &qos) != dds_RETCODE_OK)
    return std::fprintf(stderr, "pub: cannot create the publisher\n"), 1;
  // Both sides ask for RELIABLE, since a reliable reader does not match a best-effort writer.
  // KEEP_ALL stops a newer sample from replacing an older one of the same colour that is not yet
  // delivered.
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  if (writer == nullptr) return std::fprintf(stderr, "pub: cannot create the writer\n"), 1;

  std::printf("pub: waiting for a subscriber\n");
  dds_PublicationMatchedStatus matched{};
  // Time is counted in sleep steps rather than read from a clock: 30000 / 20 gives 1500 polls.
  // Writing starts only after a match, so that the subscriber does not miss the first samples.
  for (int waited = 0; matched.current_count == 0; waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "pub: no subscriber appeared\n"), 1;
    sleep_ms(kStepMs);
    dds_DataWriter_get_publication_matched_status(writer, &matched);
  }
  static const char *const kColors[] = {"BLUE", "RED", "GREEN"};
  for (int i = 0; i < count; ++i) {
    char color[16];
    // The structure's color is a plain char pointer, so the constant name is copied into a
    // writable buffer. The colour is the key, hence three instances in turn: i = 4 gives RED with
    // x = 40 and y = 96.
    std::snprintf(color, sizeof color, "%s", kColors[i % 3]);
    ShapeType shape{color, 10 * i, 100 - i, 30};
    const dds_ReturnCode_t rc = dds_DataWriter_write(writer, &shape, dds_HANDLE_NIL);
    if (rc != dds_RETCODE_OK) return std::fprintf(stderr, "pub: write failed (%d)\n", int(rc)), 1;
    std::printf("pub: wrote color=%s x=%d y=%d shapesize=%d\n", shape.color, shape.x, shape.y, shape.shapesize);
    std::fflush(stdout);
    sleep_ms(100);
  }
  const dds_Duration_t patience = {kPatienceMs / 1000, 0};
  // Must come before the return: leaving the function destroys the Session and the writer with it,
  // after which unacknowledged samples could no longer be resent.
  if (dds_DataWriter_wait_for_acknowledgments(writer, &patience) != dds_RETCODE_OK)
    return std::fprintf(stderr, "pub: the subscriber did not acknowledge every sample\n"), 1;
  std::printf("pub: every sample acknowledged\n");
  return 0;
}

int subscribe(int count) {
  Session s;
  if (!s.open()) return std::fprintf(stderr, "sub: cannot create the participant or topic\n"), 1;
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  dds_DataReaderQos qos;
  if (sub == nullptr || dds_Subscriber_get_default_datareader_qos(sub, &qos) != dds_RETCODE_OK)
    return std::fprintf(stderr, "sub: cannot create the subscriber\n"), 1;
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  // The reader is created from a topic description, the general form of a topic in DDS, hence the
  // cast.
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  if (reader == nullptr) return std::fprintf(stderr, "sub: cannot create the reader\n"), 1;

  std::printf("sub: waiting for %d samples\n", count);
  std::fflush(stdout);
  dds_DataSeq *samples = dds_DataSeq_create(16);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(16);
  int received = 0;
  // Each round takes up to 16 samples and uses up one step of the patience, whether or not it
  // found data. A batch is handled whole, so received can pass count: with 9 of 10 received, a
  // take of 3 ends the loop at 12.
  for (int waited = 0; received < count; waited += kStepMs) {
    if (waited >= kPatienceMs) break;
    // An empty reader also answers something other than OK, so every such result just means
    // sleeping and trying again until patience runs out.
    if (dds_DataReader_take(reader, samples, infos, 16, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                            dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      sleep_ms(kStepMs);
      continue;
    }
    for (uint32_t i = 0; i < dds_DataSeq_length(samples); ++i) {
      const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      // An entry without valid data only reports a change of the instance's state, such as its
      // disposal; it has no sample to print and must not count.
      if (!info->valid_data) continue;
      const auto *shape = static_cast<const ShapeType *>(dds_DataSeq_get(samples, i));
      std::printf("sub: received color=%s x=%d y=%d shapesize=%d\n", shape->color, shape->x, shape->y,
                  shape->shapesize);
      ++received;
    }
    std::fflush(stdout);
    // The samples are on loan from the reader, so this follows the last use of shape and comes
    // before the next take reuses both sequences.
    dds_DataReader_return_loan(reader, samples, infos);
  }
  // The sequences do not belong to the participant, so the Session does not release them. They are
  // deleted before the count is tested, which covers both outcomes.
  dds_DataSeq_delete(samples);
  dds_SampleInfoSeq_delete(infos);
  if (received < count) return std::fprintf(stderr, "sub: only %d of %d samples arrived\n", received, count), 1;
  std::printf("sub: all %d samples received\n", count);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  // atoi answers 0 for text that is not a number, so "abc" fails the count <= 0 test below and
  // ends in the usage message.
  const int count = argc > 2 ? std::atoi(argv[2]) : 10;
  if ((role != "pub" && role != "sub") || count <= 0) {
    std::fprintf(stderr, "usage: korvo_pubsub pub|sub [count]\n");
    // Exit code 2 marks wrong arguments, apart from the 1 of a run that failed.
    return 2;
  }
  return role == "pub" ? publish(count) : subscribe(count);
}
