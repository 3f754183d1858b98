// Samples flowing between two processes inside a private network namespace:
// a writer process and a reader process, each with one participant, link
// their endpoints by hand from the GUID prefix, ports and entity id the
// other sends through a pipe. 100,000 keyed reliable samples (a fifth of them
// under a sanitizer) arrive complete, in order per instance and once, over
// plain loopback and over a loopback that loses and duplicates datagrams
// (and reorders them, where the kernel has netem).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "dds/core/config/config_test_support.h"
#include "exchange_flow.h"
#include "exchange_support.h"
#include "netns_child.h"
#include "participant_test_support.h"

namespace korvo::test {
namespace {

// The two sides are linked by hand, each told the other's ports; in domains
// of their own, discovery never finds the peer and races the hand-made link.
constexpr dds_DomainId_t kDomain = 73;
constexpr dds_DomainId_t kReaderDomain = 74;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers make each sample several times dearer; a fifth of the
// flow still runs the repair paths (and, under netem, every fault) many
// times over.
constexpr int32_t kSamples = 20000;
#else
constexpr int32_t kSamples = 100000;
#endif
constexpr int32_t kInstances = 8;
// Exit code of a namespace child that could not install its link faults.
constexpr int kNoNetem = 78;

// One direction of the pipe pair between the two processes.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe(fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// The writer's side: announce itself, learn the reader, write everything,
// wait until it is acknowledged and the reader says it is done.
int writer_process(int in, int out) {
  FlowParticipant side(kDomain, kFlowMeta, kFlowType, "Flow", 0);
  CHILD_CHECK(side.ok());
  WriterQos wq{flow_writer_qos(120)};
  dds_DataWriter *writer = side.writer(wq.qos);
  CHILD_CHECK(writer != nullptr);
  CHILD_CHECK(PeerAddress::of(side.participant(), writer->entity_id).send(out));
  PeerAddress reader{};
  CHILD_CHECK(reader.receive(in));
  ReaderQos rq{flow_reader_qos()};
  auto participant = std::make_unique<RemoteParticipant>(side.participant(), reader, Path::kUdp);
  auto remote = std::make_unique<RemoteReader>(writer, *participant, reader.entity_id, rq.qos);
  CHILD_CHECK(participant->ok(Path::kUdp) && remote->ok());
  CHILD_CHECK(write_flow(writer, kInstances, kSamples) == dds_RETCODE_OK);
  const dds_Duration_t limit{120, 0};  // a guard against a hang only
  const dds_ReturnCode_t acked = dds_DataWriter_wait_for_acknowledgments(writer, &limit);
  char done = 0;
  CHILD_CHECK(read(in, &done, 1) == 1);
  // The reader stays until here: with the link made by hand nothing would
  // tell this writer that a reader which left is gone.
  const char go = 'q';
  CHILD_CHECK(write(out, &go, 1) == 1);
  CHILD_CHECK(acked == dds_RETCODE_OK);
  side.delete_endpoints();
  remote.reset();
  participant.reset();
  return done == 'y' ? 0 : 1;
}

// The reader's side: learn the writer, link it, announce itself, take and
// check everything, then tell the writer it may go.
int reader_process(int in, int out) {
  FlowParticipant side(kReaderDomain, kFlowMeta, kFlowType, "Flow", 1);
  CHILD_CHECK(side.ok());
  ReaderQos rq{flow_reader_qos()};
  dds_DataReader *reader = side.reader(rq.qos);
  CHILD_CHECK(reader != nullptr);
  PeerAddress writer{};
  CHILD_CHECK(writer.receive(in));
  WriterQos wq{flow_writer_qos(120)};
  auto participant = std::make_unique<RemoteParticipant>(side.participant(), writer, Path::kUdp);
  auto remote = std::make_unique<RemoteWriter>(reader, *participant, writer.entity_id, wq.qos);
  CHILD_CHECK(participant->ok(Path::kUdp) && remote->ok());
  CHILD_CHECK(PeerAddress::of(side.participant(), reader->entity_id).send(out));
  FlowCheck check(kInstances);
  const uint64_t received = take_flow(reader, kSamples, check, 60);
  const bool whole = received == uint64_t(kSamples) && check.faults().empty();
  if (!whole)
    std::fprintf(stderr, "received %llu of %d\n%s", (unsigned long long)received, kSamples, check.faults().c_str());
  const char done = whole ? 'y' : 'n';
  CHILD_CHECK(write(out, &done, 1) == 1);
  // Having taken every sample is not having acknowledged it: the last
  // acknowledgement answers a heartbeat that may still be on its way. Stay
  // until the writer has seen it (or is gone).
  char go = 0;
  (void)!read(in, &go, 1);
  side.delete_endpoints();
  remote.reset();
  participant.reset();
  return whole ? 0 : 1;
}

// Where the kernel has no netem: nftables loses 10% of the UDP datagrams
// arriving on lo (silently, as netem does) and sends 2% of those leaving it
// twice. It cannot reorder; repairs arriving after later samples still do.
constexpr const char *kNftFaults = R"(nft -f - >/dev/null 2>&1 <<'EOF'
table ip faults {
  chain out {
    type filter hook output priority 0; policy accept;
    ip daddr 127.0.0.0/8 meta l4proto udp numgen random mod 50 == 0 dup to 127.0.0.1
  }
  chain in {
    type filter hook input priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < 10 drop
  }
}
EOF)";

// Link faults on lo: `qdisc` through tc, or the nftables stand-in.
bool install_faults(const std::string &qdisc) {
  if (std::system(cat("tc qdisc add dev lo root ", qdisc, " >/dev/null 2>&1").c_str()) == 0) return true;
  return std::system(kNftFaults) == 0;
}

// Both processes in one fresh namespace whose loopback runs `qdisc` (none
// when empty). The namespace child is the writer; it forks the reader.
int exchange_in_netns(const std::string &qdisc) {
  return run_in_netns([&] {
    if (!qdisc.empty() && !install_faults(qdisc)) return kNoNetem;
    Pipe to_writer, to_reader;
    if (to_writer.fd[0] < 0 || to_reader.fd[0] < 0) return 1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return 1;
    // Each side keeps only its own ends, so that a side that dies is seen
    // as the end of its pipe rather than waited for.
    if (child == 0) {
      close(to_reader.fd[1]);
      close(to_writer.fd[0]);
      _exit(reader_process(to_reader.fd[0], to_writer.fd[1]));
    }
    close(to_writer.fd[1]);
    close(to_reader.fd[0]);
    to_writer.fd[1] = to_reader.fd[0] = -1;
    const int written = writer_process(to_writer.fd[0], to_reader.fd[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    const int read_back = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    dds_DomainParticipantFactory_shutdown();
    return written != 0 ? written : read_back;
  });
}

TEST(ExchangeNetns, HundredThousandSamplesCrossBetweenTwoProcesses) {
  EXPECT_CHILD_OK(exchange_in_netns(""));
}

TEST(ExchangeNetns, HundredThousandSamplesSurviveLossReorderingAndDuplicates) {
  // netem reorders only datagrams it delays; a millisecond is enough.
  const int rc = exchange_in_netns("netem delay 1ms loss 10% reorder 25% duplicate 2%");
  if (rc == kNoNetem) GTEST_SKIP() << "neither netem nor nftables can be installed here";
  EXPECT_CHILD_OK(rc);
}

}  // namespace
}  // namespace korvo::test

// Every process of the exchange reads this configuration when it first
// starts the library: a heartbeat every 100 ms, so that a loss at the end of
// a burst is repaired soon, and room for bursts in the sockets.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvo::test::TempDir dir;
  const std::string path = dir.write("korvodds.yaml", R"(
LOGGING: {type: stdout, level: error}
HEARTBEAT_INTERVAL: {sec: 0, nanosec: 100000000}
WIRE:
  interface: 127.0.0.1
  rtps: {sndbuf: 4194304, rcvbuf: 4194304}
  enable_loopback: false
PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}
TOPIC_QOS_DEFAULT: {durability: {kind: VOLATILE_DURABILITY_QOS}}
)");
  korvo::test::EnvGuard env("KORVODDS_CONFIG", path.c_str());
  return RUN_ALL_TESTS();
}
