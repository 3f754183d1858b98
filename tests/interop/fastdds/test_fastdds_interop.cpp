// KorvoDDS against Fast DDS and Cyclone DDS, each peer a program built from
// the other implementation's generated code and public interface, in a
// private network namespace with only loopback. A table of streams, a row
// per behaviour, runs each both ways: RELIABLE and BEST_EFFORT, short and
// 100,000-byte samples (about eighty fragments each), a TRANSIENT_LOCAL late
// joiner, and large samples under loss (an nftables rule drops 3 % or 10 % of
// the datagrams on loopback); each sample arrives intact and in order per
// instance, and the writer's participant, deleted once its stream is
// delivered, is seen to leave. Besides the table: disposals and
// unregistrations each way, on the instance they name; one key written by
// our writer and the peer's is one instance at the peer's reader, and at
// ours, where EXCLUSIVE ownership chooses between them by strength. The peers
// are driven through their standard input and output; ours use the
// library's public interface only. Each run's loopback traffic is captured,
// and its tshark decode printed when the run fails.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "exec_args.h"
#include "netns_child.h"
#include "pcap_capture.h"
#include "str_cat.h"

namespace {

using korvo::test::cat;

constexpr dds_DomainId_t kDomain = 7;
constexpr int32_t kSamples = 1000;
constexpr int32_t kKeys = 16;
// Bounds on every wait, so that a broken exchange ends the test instead of
// hanging it; nothing here measures time.
constexpr int kWaitSteps = 60000;  // of 1 ms

// interop_sample.idl as our type description, and the C layout it gives.
const char *kMeta = "!a{(type=InteropSample,member=3)i(name=id,key)i(name=seq)'(name=payload)";
struct InteropSample {
  int32_t id;
  int32_t seq;
  char *payload;
};

// The peer program computes the same: a short text, or `size` letters.
std::string sample_payload(int i, size_t size = 0) {
  if (size == 0) return cat("payload-", std::to_string(i), std::string(static_cast<size_t>(i % 37), 'x'));
  std::string text(size, ' ');
  for (size_t k = 0; k < size; ++k) text[k] = static_cast<char>('a' + (static_cast<size_t>(i) * 31 + k * 7) % 26);
  return text;
}

// How a stream goes (the peers take the same words): RELIABLE; BEST_EFFORT,
// ended by marker samples (seq = count) repeated until the reader answers,
// of which the reader needs at least half; RELIABLE and TRANSIENT_LOCAL; or
// that with the reader created after everything was written.
enum class Mode { kReliable, kBestEffort, kDurable, kLate };

const char *mode_word(Mode mode) {
  switch (mode) {
    case Mode::kReliable:
      return "reliable";
    case Mode::kBestEffort:
      return "best-effort";
    case Mode::kDurable:
      return "durable";
    case Mode::kLate:
      return "late";
  }
  return "?";
}

// The other implementation's program.
enum class Peer { kFastDds, kCyclone };

const char *peer_name(Peer peer) {
  return peer == Peer::kFastDds ? "Fast DDS" : "Cyclone DDS";
}

const char *peer_program(Peer peer) {
  return peer == Peer::kFastDds ? KORVO_FASTDDS_PEER : KORVO_CYCLONE_PEER;
}

void sleep_ms(int ms) {
  const dds_Duration_t d = {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u};
  dds_Time_sleep(&d);
}

// A peer program driven through its standard input, answering on its
// standard output; every line it prints goes on to our standard error.
class PeerLink {
 public:
  // Cyclone's program on loopback with multicast, as ours.
  bool start(Peer peer, const std::vector<std::string> &args) {
    int in[2];
    int out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) return false;
    std::vector<std::string> argv{peer_program(peer)};
    argv.insert(argv.end(), args.begin(), args.end());
    const korvo::test::ExecArgs exec(
        std::move(argv), peer == Peer::kCyclone ? "CYCLONEDDS_URI" : nullptr,
        "<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
        "<AllowMulticast>true</AllowMulticast></General></Domain></CycloneDDS>");
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      exec.exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    commands_ = in[1];
    answers_ = out[0];
    return pid_ > 0;
  }

  bool send(const char *line) const {
    const std::string text = cat(line, "\n");
    return write(commands_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Waits for a line starting with `want`, calling `between` whenever 10 ms
  // pass without one; false when the peer ends or the wait's bound passes.
  bool wait_for(const char *want, const std::function<void()> &between = {}) {
    if (read_until(want, between)) return true;
    std::fprintf(stderr, "the \"%s\" line never came\n", want);
    return false;
  }

  void stop() const {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

  // Ends its standard input, passes on what it still prints and answers
  // its exit code.
  int finish() {
    if (commands_ >= 0) ::close(commands_);
    commands_ = -1;
    (void)read_until("\n", {});  // to its end: no line is only a line break
    if (answers_ >= 0) ::close(answers_);
    answers_ = -1;
    return pid_ > 0 ? korvo::test::exit_code(pid_) : 1;
  }

  ~PeerLink() {
    if (commands_ >= 0) ::close(commands_);
    if (answers_ >= 0) ::close(answers_);
  }

 private:
  bool read_until(const char *want, const std::function<void()> &between) {
    for (int waited = 0; waited < kWaitSteps;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        const std::string line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        std::fputs(line.c_str(), stderr);
        if (line.compare(0, std::strlen(want), want) == 0) return true;
        continue;
      }
      pollfd p{answers_, POLLIN, 0};
      const int ready = poll(&p, 1, 10);
      if (ready == 0) {
        waited += 10;
        if (between) between();
        continue;
      }
      char chunk[512];
      const ssize_t n = ready > 0 ? read(answers_, chunk, sizeof chunk) : -1;
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
      if (n > 0) pending_.append(chunk, static_cast<size_t>(n));
    }
    return false;
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
  std::string pending_;
};

// One row of the table: a stream between KorvoDDS and a peer, in one
// direction, with its mode, size and loss.
struct Row {
  const char *name;
  Peer peer;
  bool to_korvo;  // the peer writes, we read
  Mode mode = Mode::kReliable;
  int32_t count = kSamples;
  size_t size = 0;  // payload bytes; 0: the short text
  int loss = 0;     // percent of the datagrams on loopback dropped
  int patience = kWaitSteps;
};

struct Side {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_Topic *topic = nullptr;

  bool open() {
    factory = dds_DomainParticipantFactory_get_instance();
    if (factory == nullptr) return false;
    dds_StringProperty props[2] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(
        factory, kDomain, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    if (participant == nullptr) return false;
    dds_TypeSupport *type = dds_TypeSupport_create(kMeta);
    if (type == nullptr) return false;
    const bool registered = dds_TypeSupport_register_type(type, participant, "InteropSample") == dds_RETCODE_OK;
    dds_TypeSupport_delete(type);
    if (!registered) return false;
    topic = dds_DomainParticipant_create_topic(participant, "InteropTopic", "InteropSample", &dds_TOPIC_QOS_DEFAULT,
                                               nullptr, 0);
    return topic != nullptr;
  }

  void close() {
    if (participant == nullptr) return;
    dds_DomainParticipant_delete_contained_entities(participant);
    dds_DomainParticipantFactory_delete_participant(factory, participant);
    participant = nullptr;
  }

  ~Side() { close(); }
};

#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                     \
    }                                                                               \
  } while (0)

template <typename Qos>
void apply_mode(Qos &qos, Mode mode) {
  qos.reliability.kind = mode == Mode::kBestEffort ? dds_BEST_EFFORT_RELIABILITY_QOS : dds_RELIABLE_RELIABILITY_QOS;
  if (mode == Mode::kDurable || mode == Mode::kLate) qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
}

// The row's loss begins with its stream, once both sides matched: nftables
// drops that share of the datagrams on loopback from then on.
bool start_loss(const Row &row) {
  if (row.loss == 0 || korvo::test::drop_udp_on_loopback(row.loss)) return true;
  std::fprintf(stderr, "the loss rule could not be installed (nft)\n");
  return false;
}

// Our reader takes the peer's stream and checks each sample (intact, in
// order per id), then sees the writer's participant leave (the peer deletes
// it once told that all arrived). A late reader is created only once the
// peer has written everything.
int korvo_reader(const Row &row, PeerLink &peer) {
  Side s;
  CHILD_CHECK(s.open());
  if (row.mode == Mode::kLate) CHILD_CHECK(peer.wait_for("peer: wrote"));
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_DataReaderQos qos;
  CHILD_CHECK(dds_Subscriber_get_default_datareader_qos(sub, &qos) == dds_RETCODE_OK);
  apply_mode(qos, row.mode);
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  CHILD_CHECK(reader != nullptr);
  dds_SubscriptionMatchedStatus matched{};
  for (int waited = 0; matched.current_count == 0 && waited < kWaitSteps; ++waited) {
    sleep_ms(1);
    CHILD_CHECK(dds_DataReader_get_subscription_matched_status(reader, &matched) == dds_RETCODE_OK);
  }
  if (matched.current_count == 0) std::fprintf(stderr, "no %s writer matched\n", peer_name(row.peer));
  CHILD_CHECK(matched.current_count == 1);
  CHILD_CHECK(start_loss(row));
  if (row.mode != Mode::kLate) CHILD_CHECK(peer.send("go"));

  dds_DataSeq *samples = dds_DataSeq_create(64);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(64);
  std::map<int32_t, int32_t> last_seq;
  int received = 0;
  bool ended = false;
  bool intact = true;
  const bool best_effort = row.mode == Mode::kBestEffort;
  for (int waited = 0; (best_effort ? !ended : received < row.count) && intact && waited < row.patience;) {
    if (dds_DataReader_take(reader, samples, infos, 64, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                            dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      sleep_ms(1);
      ++waited;
      continue;
    }
    for (uint32_t i = 0; i < dds_DataSeq_length(samples) && intact; ++i) {
      if (!static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i))->valid_data) continue;
      const auto *x = static_cast<const InteropSample *>(dds_DataSeq_get(samples, i));
      const auto last = last_seq.find(x->id);
      const bool marker = best_effort && x->seq == row.count;
      intact = x->seq >= 0 && (x->seq < row.count || marker) && x->id == x->seq % kKeys && x->payload != nullptr &&
               sample_payload(x->seq, row.size) == x->payload &&
               (marker || last == last_seq.end() || last->second < x->seq);
      if (!intact) std::fprintf(stderr, "sample id=%d seq=%d is not the one written or out of order\n", x->id, x->seq);
      if (marker) {
        ended = true;
        continue;
      }
      last_seq[x->id] = x->seq;
      ++received;
    }
    dds_DataReader_return_loan(reader, samples, infos);
  }
  dds_DataSeq_delete(samples);
  dds_SampleInfoSeq_delete(infos);
  CHILD_CHECK(intact);
  std::fprintf(stderr, "%d of %d samples arrived\n", received, row.count);
  CHILD_CHECK(best_effort ? ended && 2 * received >= row.count : received == row.count);
  // The peer's writer stays until this side has it all.
  CHILD_CHECK(peer.send("done"));

  // The peer deletes its participant: the writer is no longer matched.
  for (int waited = 0; matched.current_count != 0 && waited < kWaitSteps; ++waited) {
    sleep_ms(1);
    CHILD_CHECK(dds_DataReader_get_subscription_matched_status(reader, &matched) == dds_RETCODE_OK);
  }
  if (matched.current_count != 0) std::fprintf(stderr, "the %s writer never left\n", peer_name(row.peer));
  CHILD_CHECK(matched.current_count == 0 && matched.total_count >= 1);
  return 0;
}

bool write_stream(dds_DataWriter *writer, const Row &row, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    std::string payload = sample_payload(i, row.size);
    InteropSample x{i % kKeys, i, payload.data()};
    const dds_ReturnCode_t rc = dds_DataWriter_write(writer, &x, dds_HANDLE_NIL);
    if (rc != dds_RETCODE_OK) return std::fprintf(stderr, "write %d failed (%d)\n", i, int(rc)), false;
    // A best-effort stream goes no faster than a reader takes it.
    if (row.mode == Mode::kBestEffort && i < row.count) sleep_ms(1);
  }
  return true;
}

// Our writer sends the stream once the peer's reader matched it (a late
// writer first, the reader being created after), waits for it to be
// delivered and deletes its participant, which the peer must see leave.
int korvo_writer(const Row &row, PeerLink &peer) {
  Side s;
  CHILD_CHECK(s.open());
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriterQos qos;
  CHILD_CHECK(dds_Publisher_get_default_datawriter_qos(pub, &qos) == dds_RETCODE_OK);
  apply_mode(qos, row.mode);
  qos.history.kind = row.mode == Mode::kBestEffort ? dds_KEEP_LAST_HISTORY_QOS : dds_KEEP_ALL_HISTORY_QOS;
  qos.history.depth = 1;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);
  if (row.mode == Mode::kLate) CHILD_CHECK(write_stream(writer, row, 0, row.count) && peer.send("go"));

  dds_PublicationMatchedStatus matched{};
  for (int waited = 0; matched.current_count == 0 && waited < kWaitSteps; ++waited) {
    sleep_ms(1);
    CHILD_CHECK(dds_DataWriter_get_publication_matched_status(writer, &matched) == dds_RETCODE_OK);
  }
  if (matched.current_count == 0) std::fprintf(stderr, "no %s reader matched\n", peer_name(row.peer));
  CHILD_CHECK(matched.current_count == 1);
  // The peer's reader may learn of this writer a moment after this side
  // matched it: a volatile reader would start after what was written.
  CHILD_CHECK(peer.wait_for("peer: matched"));
  CHILD_CHECK(start_loss(row));
  if (row.mode != Mode::kLate) CHILD_CHECK(write_stream(writer, row, 0, row.count));
  if (row.mode == Mode::kBestEffort) {
    bool written = true;
    CHILD_CHECK(peer.wait_for("peer: received",
                              [&] { written = written && write_stream(writer, row, row.count, row.count + 1); }));
    CHILD_CHECK(written);
  } else {
    const dds_Duration_t patience = {row.patience / 1000, 0};
    const dds_ReturnCode_t acked = dds_DataWriter_wait_for_acknowledgments(writer, &patience);
    if (acked != dds_RETCODE_OK)
      std::fprintf(stderr, "the %s reader did not acknowledge every sample\n", peer_name(row.peer));
    CHILD_CHECK(acked == dds_RETCODE_OK);
  }
  s.close();
  return 0;
}

// Runs the peer program with `args` beside `ours` in a fresh namespace;
// answers 0 when both succeeded, 77 when no namespace can be made. The
// capture's decode is printed when either failed.
int run_pair(Peer which, const std::vector<std::string> &args, const std::function<int(PeerLink &)> &ours,
             const char *name) {
  const std::string capture = cat("/tmp/korvo-interop-", name, "-", std::to_string(getpid()), ".pcapng");
  const int rc = korvo::test::run_in_netns([&]() -> int {
    const pid_t dumper = korvo::test::start_capture(capture, 100000);
    PeerLink peer;
    if (!peer.start(which, args)) return 1;
    const int ours_rc = korvo::test::run_in_child([&] { return ours(peer); });
    if (ours_rc != 0) peer.stop();
    const int peer_rc = peer.finish();
    korvo::test::stop_capture(dumper, capture);
    if (ours_rc != 0) std::fprintf(stderr, "KorvoDDS side exit %d\n", ours_rc);
    if (peer_rc != 0) std::fprintf(stderr, "%s peer exit %d\n", peer_name(which), peer_rc);
    return ours_rc != 0 || peer_rc != 0 ? 1 : 0;
  });
  if (rc != 0 && rc != 77) {
    // The capture stays for a closer look.
    std::fprintf(stderr, "%s\ncapture kept in %s\n", korvo::test::decode_capture(capture, 400000).c_str(),
                 capture.c_str());
  } else {
    std::remove(capture.c_str());
  }
  return rc;
}

// A peer program that takes only its domain.
std::vector<std::string> role_args(const char *role) {
  return {role, std::to_string(kDomain)};
}

// One of the fixed exchanges with ours not using the link.
std::function<int(PeerLink &)> alone(int (*ours)()) {
  return [ours](PeerLink &) { return ours(); };
}

// ---- KorvoDDS on both sides: disposal and unregistration of a keyed topic
// whose key is a string<128> (hashed with MD5 whatever its length), between
// two processes over loopback. The reader sees each of 4 instances end as
// the writer left it.

const char *kNamedMeta = "!a{(type=Named,member=2)'(name=name,maximum=128,key)i(name=value)";
struct Named {
  char *name;
  int32_t value;
};
constexpr int kEndedInstances = 4;

struct NamedSide {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_Topic *topic = nullptr;
  bool open() {
    factory = dds_DomainParticipantFactory_get_instance();
    dds_StringProperty props[2] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(
        factory, kDomain, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    if (participant == nullptr) return false;
    dds_TypeSupport *type = dds_TypeSupport_create(kNamedMeta);
    if (type == nullptr) return false;
    const bool registered = dds_TypeSupport_register_type(type, participant, "Named") == dds_RETCODE_OK;
    dds_TypeSupport_delete(type);
    topic = registered ? dds_DomainParticipant_create_topic(participant, "NamedTopic", "Named", &dds_TOPIC_QOS_DEFAULT,
                                                            nullptr, 0)
                       : nullptr;
    return topic != nullptr;
  }
  ~NamedSide() {
    if (participant == nullptr) return;
    dds_DomainParticipant_delete_contained_entities(participant);
    dds_DomainParticipantFactory_delete_participant(factory, participant);
  }
};

std::string instance_name(int i) {
  return cat("instance-", std::to_string(i));
}

// A Named sample for instance i (its name kept in `storage`), and the
// instance a Named sample belongs to.
Named named_sample(int i, std::string &storage) {
  storage = instance_name(i);
  return Named{storage.data(), i};
}
int named_index(const Named *x) {
  return x->value;
}
// The same for InteropSample: instance i is id i.
InteropSample interop_sample(int i, std::string &storage) {
  storage = sample_payload(i);
  return InteropSample{i, i, storage.data()};
}
int interop_index(const InteropSample *x) {
  return x->id;
}

// Writes the 4 instances, disposes the even ones and unregisters the odd
// ones, then waits for every acknowledgement and for the reader to leave.
// The history is kept for late joiners: the reader's side may learn of this
// writer only after this side matched it and wrote, and a volatile reader
// of another implementation then starts after what was written.
template <typename SideT, typename Sample, Sample (*make)(int, std::string &)>
int korvo_ends_writer() {
  SideT s;
  CHILD_CHECK(s.open());
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriterQos qos;
  CHILD_CHECK(dds_Publisher_get_default_datawriter_qos(pub, &qos) == dds_RETCODE_OK);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  qos.writer_data_lifecycle.autodispose_unregistered_instances = false;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);
  dds_PublicationMatchedStatus matched{};
  for (int waited = 0; matched.current_count == 0 && waited < kWaitSteps; ++waited) {
    sleep_ms(1);
    CHILD_CHECK(dds_DataWriter_get_publication_matched_status(writer, &matched) == dds_RETCODE_OK);
  }
  CHILD_CHECK(matched.current_count == 1);
  std::string storage;
  for (int i = 0; i < kEndedInstances; ++i) {
    const Sample x = make(i, storage);
    CHILD_CHECK(dds_DataWriter_write(writer, &x, dds_HANDLE_NIL) == dds_RETCODE_OK);
  }
  for (int i = 0; i < kEndedInstances; ++i) {
    const Sample x = make(i, storage);
    if (i % 2 == 0) {
      CHILD_CHECK(dds_DataWriter_dispose(writer, &x, dds_HANDLE_NIL) == dds_RETCODE_OK);
    } else {
      CHILD_CHECK(dds_DataWriter_unregister_instance(writer, &x, dds_HANDLE_NIL) == dds_RETCODE_OK);
    }
  }
  const dds_Duration_t patience = {kWaitSteps / 1000, 0};
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &patience) == dds_RETCODE_OK);
  for (int waited = 0; matched.current_count != 0 && waited < kWaitSteps; ++waited) {
    sleep_ms(1);
    CHILD_CHECK(dds_DataWriter_get_publication_matched_status(writer, &matched) == dds_RETCODE_OK);
  }
  return 0;
}

// Reads until each instance shows the state its writer left it in: the
// even ones NOT_ALIVE_DISPOSED, the odd ones NOT_ALIVE_NO_WRITERS, each
// instance one handle for its data and its end. A late joiner, as the
// writers keep their history for one.
template <typename SideT, typename Sample, int (*index_of)(const Sample *)>
int korvo_ends_reader() {
  SideT s;
  CHILD_CHECK(s.open());
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_DataReaderQos qos;
  CHILD_CHECK(dds_Subscriber_get_default_datareader_qos(sub, &qos) == dds_RETCODE_OK);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  CHILD_CHECK(reader != nullptr);
  std::map<int, dds_InstanceHandle_t> handles;
  std::map<dds_InstanceHandle_t, uint32_t> ended;
  dds_DataSeq *samples = dds_DataSeq_create(16);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(16);
  for (int waited = 0; ended.size() < size_t(kEndedInstances) && waited < kWaitSteps;) {
    if (dds_DataReader_take(reader, samples, infos, 16, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                            dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      sleep_ms(1);
      ++waited;
      continue;
    }
    for (uint32_t i = 0; i < dds_DataSeq_length(samples); ++i) {
      const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      if (info->valid_data) {
        handles[index_of(static_cast<const Sample *>(dds_DataSeq_get(samples, i)))] = info->instance_handle;
      } else {
        ended[info->instance_handle] = info->instance_state;
      }
    }
    dds_DataReader_return_loan(reader, samples, infos);
  }
  dds_DataSeq_delete(samples);
  dds_SampleInfoSeq_delete(infos);
  CHILD_CHECK(handles.size() == size_t(kEndedInstances));
  CHILD_CHECK(ended.size() == size_t(kEndedInstances));
  for (int i = 0; i < kEndedInstances; ++i) {
    const auto it = ended.find(handles[i]);
    CHILD_CHECK(it != ended.end());
    CHILD_CHECK(it->second ==
                (i % 2 == 0 ? dds_NOT_ALIVE_DISPOSED_INSTANCE_STATE : dds_NOT_ALIVE_NO_WRITERS_INSTANCE_STATE));
  }
  return 0;
}

TEST(KorvoInterop, DisposeAndUnregisterOfStringKeysReachAnotherProcess) {
  const int rc = korvo::test::run_in_netns([]() -> int {
    const pid_t writer = fork();
    if (writer == 0) _exit(korvo_ends_writer<NamedSide, Named, named_sample>());
    const int reader_rc = korvo::test::run_in_child(korvo_ends_reader<NamedSide, Named, named_index>);
    if (reader_rc != 0) kill(writer, SIGTERM);
    const int writer_rc = korvo::test::exit_code(writer);
    if (reader_rc != 0) std::fprintf(stderr, "reader exit %d\n", reader_rc);
    if (writer_rc != 0) std::fprintf(stderr, "writer exit %d\n", writer_rc);
    return reader_rc != 0 || writer_rc != 0 ? 1 : 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

class FastDdsInterop : public testing::Test {
 protected:
  void SetUp() override {
    if (std::strlen(KORVO_FASTDDS_PEER) == 0) GTEST_SKIP() << "Fast DDS or fastddsgen is not installed";
  }
};

// A Fast DDS writer's disposals and unregistrations land on the instances
// they name at our reader, which finds the keys without key hashes of its own.
TEST_F(FastDdsInterop, FastDdsWriterEndsInstancesAtKorvoReader) {
  const int rc = run_pair(Peer::kFastDds, role_args("pub-ends"),
                          alone(korvo_ends_reader<Side, InteropSample, interop_index>), "ends-to-korvo");
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// Ours reach a Fast DDS reader, each on its instance.
TEST_F(FastDdsInterop, KorvoWriterEndsInstancesAtFastDdsReader) {
  const int rc = run_pair(Peer::kFastDds, role_args("sub-ends"),
                          alone(korvo_ends_writer<Side, InteropSample, interop_sample>), "ends-to-fastdds");
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// ---- One key, two implementations' writers, EXCLUSIVE ownership.

constexpr int kOwnedInstances = 4;
constexpr int32_t kStrong = 10;  // ours
constexpr int32_t kWeak = 5;     // the Fast DDS writer's

// Has the Fast DDS writer write "BASE" and waits for its answer (the peer
// bounds its waits).
bool write_round(PeerLink &peer, int base) {
  return peer.send(cat("write ", std::to_string(base)).c_str()) &&
         peer.wait_for(cat("peer: wrote ", std::to_string(base)).c_str());
}

// Takes until `want` samples with seq in [base, base + kOwnedInstances) have
// arrived; records the instance of each id in `handles` (or checks it when
// set) and every seq seen in `seen`.
bool take_round(dds_DataReader *reader, int32_t base, std::map<int32_t, dds_InstanceHandle_t> &handles,
                std::map<int32_t, int32_t> &seen) {
  dds_DataSeq *samples = dds_DataSeq_create(16);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(16);
  int got = 0;
  bool same = true;
  for (int waited = 0; got < kOwnedInstances && same && waited < kWaitSteps;) {
    if (dds_DataReader_take(reader, samples, infos, 16, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                            dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      sleep_ms(1);
      ++waited;
      continue;
    }
    for (uint32_t i = 0; i < dds_DataSeq_length(samples); ++i) {
      const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      if (!info->valid_data) continue;
      const auto *x = static_cast<const InteropSample *>(dds_DataSeq_get(samples, i));
      seen[x->seq] = x->id;
      const auto known = handles.find(x->id);
      if (known == handles.end()) {
        handles[x->id] = info->instance_handle;
      } else if (known->second != info->instance_handle) {
        std::fprintf(stderr, "id %d (seq %d) came on another instance\n", x->id, x->seq);
        same = false;
      }
      if (x->seq >= base && x->seq < base + kOwnedInstances) ++got;
    }
    dds_DataReader_return_loan(reader, samples, infos);
  }
  dds_DataSeq_delete(samples);
  dds_SampleInfoSeq_delete(infos);
  if (got < kOwnedInstances) std::fprintf(stderr, "round %d: %d of %d samples arrived\n", base, got, kOwnedInstances);
  return same && got == kOwnedInstances;
}

// Our EXCLUSIVE reader and strong writer against the weak Fast DDS writer,
// on the same 4 keys: the weak writer's first round is taken (no owner
// yet), ours takes the instances over, the weak writer's second round is
// dropped, and every sample of an id is on one instance.
int korvo_owned_reader() {
  Side s;  // the reader's
  Side w;  // our writer's
  CHILD_CHECK(s.open() && w.open());
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(w.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr && pub != nullptr);
  dds_DataReaderQos rqos;
  CHILD_CHECK(dds_Subscriber_get_default_datareader_qos(sub, &rqos) == dds_RETCODE_OK);
  rqos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  rqos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  rqos.ownership.kind = dds_EXCLUSIVE_OWNERSHIP_QOS;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &rqos, nullptr, 0);
  dds_DataReaderQos_finalize(&rqos);
  CHILD_CHECK(reader != nullptr);
  dds_DataWriterQos wqos;
  CHILD_CHECK(dds_Publisher_get_default_datawriter_qos(pub, &wqos) == dds_RETCODE_OK);
  wqos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  wqos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  wqos.ownership.kind = dds_EXCLUSIVE_OWNERSHIP_QOS;
  wqos.ownership_strength.value = kStrong;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, w.topic, &wqos, nullptr, 0);
  dds_DataWriterQos_finalize(&wqos);
  CHILD_CHECK(writer != nullptr);

  PeerLink peer;
  CHILD_CHECK(peer.start(Peer::kFastDds, {"pub-owned", std::to_string(kDomain), std::to_string(kWeak)}));
  dds_SubscriptionMatchedStatus matched{};
  for (int waited = 0; matched.current_count < 2 && waited < kWaitSteps; ++waited) {
    sleep_ms(1);
    CHILD_CHECK(dds_DataReader_get_subscription_matched_status(reader, &matched) == dds_RETCODE_OK);
  }
  if (matched.current_count < 2) {
    dds_RequestedIncompatibleQosStatus incompatible{};
    (void)dds_DataReader_get_requested_incompatible_qos_status(reader, &incompatible);
    dds_PublicationMatchedStatus ours{};
    (void)dds_DataWriter_get_publication_matched_status(writer, &ours);
    std::fprintf(stderr, "the reader matched %d writers (ours %d readers); incompatible %d (last policy %d)\n",
                 int(matched.current_count), int(ours.current_count), int(incompatible.total_count),
                 int(incompatible.last_policy_id));
    peer.finish();
  }
  CHILD_CHECK(matched.current_count == 2);

  std::map<int32_t, dds_InstanceHandle_t> handles;
  std::map<int32_t, int32_t> seen;
  std::string payload = "korvo";
  const dds_Duration_t patience = {kWaitSteps / 1000, 0};
  auto write_ours = [&](int32_t base) {
    for (int32_t i = 0; i < kOwnedInstances; ++i) {
      InteropSample x{i, base + i, payload.data()};
      if (dds_DataWriter_write(writer, &x, dds_HANDLE_NIL) != dds_RETCODE_OK) return false;
    }
    return dds_DataWriter_wait_for_acknowledgments(writer, &patience) == dds_RETCODE_OK;
  };
  bool ok = write_round(peer, 100) && take_round(reader, 100, handles, seen);
  ok = ok && write_ours(200) && take_round(reader, 200, handles, seen);
  // Acknowledged by our reader, which drops them: the owner is stronger.
  ok = ok && write_round(peer, 300);
  ok = ok && write_ours(400) && take_round(reader, 400, handles, seen);
  const int peer_rc = peer.finish();
  if (peer_rc != 0) std::fprintf(stderr, "Fast DDS peer exit %d\n", peer_rc);
  CHILD_CHECK(ok && peer_rc == 0);
  CHILD_CHECK(handles.size() == size_t(kOwnedInstances));
  for (const auto &[seq, id] : seen) {
    if (seq >= 300 && seq < 400) std::fprintf(stderr, "seq %d of id %d from the weaker writer arrived\n", seq, id);
    CHILD_CHECK(seq < 300 || seq >= 400);
  }
  return 0;
}

// One key written by our writer and a Fast DDS writer is one instance at our
// reader, and EXCLUSIVE ownership chooses between them by strength.
TEST_F(FastDdsInterop, OneKeyFromBothImplementationsIsOneOwnedInstance) {
  const int rc = korvo::test::run_in_netns([] { return korvo::test::run_in_child(korvo_owned_reader); });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// ---- Cyclone DDS as the reader of our disposals.

class CycloneInterop : public testing::Test {
 protected:
  void SetUp() override {
    if (std::strlen(KORVO_CYCLONE_PEER) == 0) GTEST_SKIP() << "Cyclone DDS (cyclonedds-dev, idlc) is not installed";
  }
};

// A string<128> key is hashed with MD5 whatever its length: a Cyclone
// reader files each disposal and unregistration under the instance of its
// data, and shows the state each was left in.
TEST_F(CycloneInterop, KorvoWriterEndsStringKeyedInstancesAtCycloneReader) {
  const int rc = run_pair(Peer::kCyclone, role_args("sub-ends"),
                          alone(korvo_ends_writer<NamedSide, Named, named_sample>), "ends-to-cyclone");
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// A Cyclone writer's disposals and unregistrations of string<128> keys land
// on the instances they name at our reader.
TEST_F(CycloneInterop, CycloneWriterEndsStringKeyedInstancesAtKorvoReader) {
  const int rc = run_pair(Peer::kCyclone, role_args("pub-ends"),
                          alone(korvo_ends_reader<NamedSide, Named, named_index>), "ends-from-cyclone");
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// A Cyclone writer sends no key hash: our reader reads the long key where it
// lies in each payload (and in each end's key-only payload), and files every
// id's data and end under one instance, a different one per id.
TEST_F(CycloneInterop, CycloneWriterEndsInstancesAtKorvoReader) {
  const int rc = run_pair(Peer::kCyclone, role_args("pub-ends-id"),
                          alone(korvo_ends_reader<Side, InteropSample, interop_index>), "ids-from-cyclone");
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// A long key fits a key hash as it is, and its serialized key is short: a
// Cyclone reader still files each end under the instance of its data.
TEST_F(CycloneInterop, KorvoWriterEndsInstancesAtCycloneReader) {
  const int rc = run_pair(Peer::kCyclone, role_args("sub-ends-id"),
                          alone(korvo_ends_writer<Side, InteropSample, interop_sample>), "ids-to-cyclone");
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// ---- One key written by our writer and the peer's is one instance at the
// peer's reader.

// Writes ids 0-3 with seq 100 + id once the peer's reader matched both its
// own writer and this one, and waits for their acknowledgement.
int korvo_one_writer(PeerLink &peer) {
  Side s;
  CHILD_CHECK(s.open());
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriterQos qos;
  CHILD_CHECK(dds_Publisher_get_default_datawriter_qos(pub, &qos) == dds_RETCODE_OK);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);
  dds_PublicationMatchedStatus matched{};
  for (int waited = 0; matched.current_count == 0 && waited < kWaitSteps; ++waited) {
    sleep_ms(1);
    CHILD_CHECK(dds_DataWriter_get_publication_matched_status(writer, &matched) == dds_RETCODE_OK);
  }
  CHILD_CHECK(matched.current_count == 1);
  CHILD_CHECK(peer.wait_for("peer: matched"));
  std::string payload = "korvo";
  for (int32_t i = 0; i < kEndedInstances; ++i) {
    InteropSample x{i, 100 + i, payload.data()};
    CHILD_CHECK(dds_DataWriter_write(writer, &x, dds_HANDLE_NIL) == dds_RETCODE_OK);
  }
  const dds_Duration_t patience = {kWaitSteps / 1000, 0};
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &patience) == dds_RETCODE_OK);
  return 0;
}

TEST_F(FastDdsInterop, OneKeyFromBothImplementationsIsOneInstanceAtFastDdsReader) {
  const int rc = run_pair(Peer::kFastDds, role_args("sub-one"), korvo_one_writer, "one-at-fastdds");
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

TEST_F(CycloneInterop, OneKeyFromBothImplementationsIsOneInstanceAtCycloneReader) {
  const int rc = run_pair(Peer::kCyclone, role_args("sub-one"), korvo_one_writer, "one-at-cyclone");
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// ---- Streams with each peer, both ways: a row per behaviour.

// A deleted participant is seen to leave by the other side in every row:
// the writer's side deletes it once its stream is delivered.
const Row kRows[] = {
    {"FastDdsToKorvo", Peer::kFastDds, true},
    {"KorvoToFastDds", Peer::kFastDds, false},
    {"FastDdsToKorvoBestEffort", Peer::kFastDds, true, Mode::kBestEffort, 200},
    {"KorvoToFastDdsBestEffort", Peer::kFastDds, false, Mode::kBestEffort, 200},
    {"FastDdsToKorvoLateJoiner", Peer::kFastDds, true, Mode::kLate, 100},
    {"KorvoToFastDdsLateJoiner", Peer::kFastDds, false, Mode::kLate, 100},
    // 100,000-byte samples, about eighty fragments each; under loss Fast
    // DDS asks for missing fragments with NACK_FRAGs followed by an ACKNACK
    // in the same datagram.
    {"FastDdsToKorvoLarge", Peer::kFastDds, true, Mode::kReliable, 90, 100000},
    {"FastDdsToKorvoLargeLoss10", Peer::kFastDds, true, Mode::kReliable, 30, 100000, 10, 4 * kWaitSteps},
    {"KorvoToFastDdsLargeLoss3", Peer::kFastDds, false, Mode::kReliable, 90, 100000, 3, 4 * kWaitSteps},
    {"KorvoToFastDdsLargeLoss10", Peer::kFastDds, false, Mode::kReliable, 90, 100000, 10, 4 * kWaitSteps},
    {"CycloneToKorvo", Peer::kCyclone, true},
    {"KorvoToCyclone", Peer::kCyclone, false},
    {"CycloneToKorvoBestEffort", Peer::kCyclone, true, Mode::kBestEffort, 200},
    {"KorvoToCycloneBestEffort", Peer::kCyclone, false, Mode::kBestEffort, 200},
    {"CycloneToKorvoLateJoiner", Peer::kCyclone, true, Mode::kLate, 100},
    {"KorvoToCycloneLateJoiner", Peer::kCyclone, false, Mode::kLate, 100},
    {"CycloneToKorvoLarge", Peer::kCyclone, true, Mode::kReliable, 30, 100000},
    {"KorvoToCycloneLarge", Peer::kCyclone, false, Mode::kReliable, 30, 100000},
    {"CycloneToKorvoLargeLoss10", Peer::kCyclone, true, Mode::kReliable, 10, 100000, 10, 4 * kWaitSteps},
    // A volatile Cyclone reader joins a writer at the first heartbeat it
    // hears once it knows the writer, and skips what it has not completed by
    // then: under loss, the stream's first samples. A durable one takes all.
    {"KorvoToCycloneLargeLoss10", Peer::kCyclone, false, Mode::kDurable, 10, 100000, 10, 4 * kWaitSteps},
};

void PrintTo(const Row &row, std::ostream *out) {
  *out << row.name;
}

class InteropStream : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (std::strlen(peer_program(GetParam().peer)) == 0)
      GTEST_SKIP() << peer_name(GetParam().peer) << " (its library or IDL compiler) is not installed";
  }
};

TEST_P(InteropStream, ArrivesWholeAndTheWriterLeaves) {
  const Row &row = GetParam();
  const std::vector<std::string> args = {row.to_korvo ? "pub" : "sub", std::to_string(kDomain),
                                         std::to_string(row.count), std::to_string(row.size), mode_word(row.mode)};
  const int rc = run_pair(
      row.peer, args, [&](PeerLink &peer) { return row.to_korvo ? korvo_reader(row, peer) : korvo_writer(row, peer); },
      row.name);
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, InteropStream, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
