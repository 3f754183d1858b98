// KorvoDDS against Cyclone DDS's ddsperf, each case in its own private network
// namespace with only loopback: ddsperf publishes to our subscriber, our
// publisher feeds ddsperf's subscriber (keyed KeyedSeq and keyless OneULong),
// and ddsperf sees our participant leave when we delete it while matched.
// ddsperf's own reports decide: its exit status, its received and lost
// counts, its participant lines. When a case fails, its traffic as tshark
// decodes it goes into the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "exec_args.h"
#include "netns_child.h"
#include "pcap_capture.h"
#include "str_cat.h"

namespace {

using korvo::test::cat;

constexpr const char *kDdsperf = "/usr/bin/ddsperf";
constexpr const char *kStdbuf = "/usr/bin/stdbuf";

// ddsperf on loopback only, multicast on (as our participants use it), its
// discovery trace into `trace` when one is named.
std::string cyclone_config(const std::string &trace) {
  std::string tracing;
  if (!trace.empty())
    tracing = cat("<Tracing><Category>discovery</Category><OutputFile>", trace, "</OutputFile></Tracing>");
  return cat("<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>",
             "<AllowMulticast>true</AllowMulticast></General>", tracing, "</Domain></CycloneDDS>");
}

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `argv` as a child process, its output and errors into `log`; a Cyclone
// program reads `cyclone` as its configuration.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, const std::string &cyclone = "") {
  const korvo::test::ExecArgs exec(argv, cyclone.empty() ? nullptr : "CYCLONEDDS_URI", cyclone.c_str());
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child != 0) return child;
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  exec.exec();
}

// What one case left behind: both programs' exit codes and output.
struct Outcome {
  int ddsperf_rc = -1;
  int peer_rc = -1;
  std::string ddsperf;
  std::string peer;
  std::string capture;
  std::string trace;  // ddsperf's discovery trace
};

// What ends ddsperf's run early: its report counting `total` samples
// (ddsperf subscribes; our publisher stays until ddsperf leaves), or, once
// our peer has exited, its trace showing our participant deleted or nothing
// more (ddsperf publishes). Without it ddsperf runs its whole duration (-D),
// the upper bound of every case.
struct Until {
  long total = -1;
  bool deleted = false;
};

// Whether ddsperf has shown what `until` waits for.
bool seen(const Until &until, const std::string &base, bool peer_done) {
  if (until.total >= 0)
    return slurp(base + ".ddsperf").find(cat(" total ", std::to_string(until.total), " lost ")) != std::string::npos;
  if (!peer_done) return false;
  if (until.deleted) return slurp(base + ".trace").find("delete_ppt(") != std::string::npos;
  return true;
}

// A child's exit status as korvo::test::exit_code gives it, or -1 while it runs.
int exited(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, WNOHANG) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Waits for both programs, ending ddsperf (SIGTERM: it then checks its -Q
// criteria and exits as at the end of its duration) once `until` is seen.
void finish(pid_t ddsperf, pid_t peer, const Until &until, const std::string &base, int *ddsperf_rc, int *peer_rc) {
  bool signalled = false;
  while (*ddsperf_rc < 0 || *peer_rc < 0) {
    if (*peer_rc < 0) *peer_rc = exited(peer);
    if (*ddsperf_rc < 0) *ddsperf_rc = exited(ddsperf);
    if (*ddsperf_rc < 0 && !signalled && seen(until, base, *peer_rc >= 0)) {
      kill(ddsperf, SIGTERM);
      signalled = true;
    }
    if (*ddsperf_rc < 0 || *peer_rc < 0) usleep(50'000);
  }
}

// ddsperf with `ddsperf_args` and our peer with `peer_args`, started together
// inside a fresh namespace; both are waited for.
Outcome run_pair(const std::string &name, const std::vector<std::string> &ddsperf_args,
                 const std::vector<std::string> &peer_args, const Until &until) {
  const std::string base = cat("/tmp/korvo-interop-", name, "-", std::to_string(getpid()));
  Outcome out;
  out.capture = base + ".pcapng";
  const int rc = korvo::test::run_in_netns([&]() -> int {
    const pid_t dumper = korvo::test::start_capture(out.capture, 3000);
    // Line-buffered, so that its reports reach the log as it prints them.
    std::vector<std::string> d{kStdbuf, "-oL", kDdsperf};
    d.insert(d.end(), ddsperf_args.begin(), ddsperf_args.end());
    std::vector<std::string> p{KORVO_DDSPERF_PEER};
    p.insert(p.end(), peer_args.begin(), peer_args.end());
    const pid_t ddsperf = spawn(d, base + ".ddsperf", cyclone_config(base + ".trace"));
    const pid_t peer = spawn(p, base + ".peer");
    int ddsperf_rc = -1, peer_rc = -1;
    finish(ddsperf, peer, until, base, &ddsperf_rc, &peer_rc);
    korvo::test::stop_capture(dumper, out.capture);
    std::ofstream(base + ".rc") << ddsperf_rc << ' ' << peer_rc;
    return 0;
  });
  if (rc == 77) {
    out.ddsperf_rc = 77;
    return out;
  }
  std::istringstream(slurp(base + ".rc")) >> out.ddsperf_rc >> out.peer_rc;
  out.ddsperf = slurp(base + ".ddsperf");
  out.peer = slurp(base + ".peer");
  out.trace = slurp(base + ".trace");
  for (const char *suffix : {".rc", ".ddsperf", ".peer", ".trace", ".pcapng.log"}) std::remove((base + suffix).c_str());
  return out;
}

class Ddsperf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kDdsperf, X_OK) != 0) GTEST_SKIP() << "ddsperf (cyclonedds-tools) is not installed";
  }

  // Runs the pair; skips when no namespace can be made.
  bool run(const std::string &name, const std::vector<std::string> &ddsperf_args,
           const std::vector<std::string> &peer_args, const Until &until = {}) {
    out_ = run_pair(name, ddsperf_args, peer_args, until);
    return out_.ddsperf_rc != 77;
  }

  void TearDown() override {
    if (HasFailure()) {
      std::printf("--- ddsperf (exit %d)\n%s\n--- korvo peer (exit %d)\n%s\n--- capture\n%s\n", out_.ddsperf_rc,
                  out_.ddsperf.c_str(), out_.peer_rc, out_.peer.c_str(),
                  korvo::test::decode_capture(out_.capture, 400000).c_str());
    }
    if (!out_.capture.empty()) std::remove(out_.capture.c_str());
  }

  // ddsperf's last "total N lost M" report of its subscriber.
  void expect_ddsperf_received(long expected) {
    static const std::regex report(R"(total (\d+) lost (\d+))");
    long total = -1;
    bool lossless = true;
    for (auto it = std::sregex_iterator(out_.ddsperf.begin(), out_.ddsperf.end(), report); it != std::sregex_iterator();
         ++it) {
      total = std::stol((*it)[1]);
      lossless = lossless && (*it)[2] == "0";
    }
    EXPECT_EQ(total, expected) << "ddsperf's received count";
    EXPECT_TRUE(lossless) << "ddsperf reported lost samples";
  }

  Outcome out_;
};

// ddsperf publishes from its start, before our reader matches: what it wrote
// before is not lost to our reader, which got everything after without a gap.
TEST_F(Ddsperf, KeyedSeqFromDdsperfArrivesIntact) {
  // 64 octets in all: seq, keyval and the baggage's length take 12.
  if (!run("ks-sub", {"-D20", "-TKS", "pub", "200Hz", "size", "64"}, {"sub", "KS", "500", "52"}))
    GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(out_.peer_rc, 0);
  EXPECT_NE(out_.peer.find("all 500 samples received intact"), std::string::npos);
  EXPECT_NE(out_.peer.find("sub: sample_lost 0\n"), std::string::npos) << "samples counted lost without a gap";
}

TEST_F(Ddsperf, OneULongFromDdsperfArrivesInOrder) {
  if (!run("ou-sub", {"-D20", "-TOU", "pub", "200Hz"}, {"sub", "OU", "500"}))
    GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(out_.peer_rc, 0);
  EXPECT_NE(out_.peer.find("all 500 samples received intact"), std::string::npos);
  EXPECT_NE(out_.peer.find("sub: sample_lost 0\n"), std::string::npos) << "samples counted lost without a gap";
}

TEST_F(Ddsperf, KeyedSeqToDdsperfNoneLost) {
  if (!run("ks-pub", {"-D20", "-TKS", "-Qsamples:2000", "sub"}, {"pub", "KS", "2000"}, {.total = 2000}))
    GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(out_.peer_rc, 0);
  EXPECT_EQ(out_.ddsperf_rc, 0);
  expect_ddsperf_received(2000);
}

TEST_F(Ddsperf, OneULongToDdsperfNoneLost) {
  if (!run("ou-pub", {"-D20", "-TOU", "-Qsamples:2000", "sub"}, {"pub", "OU", "2000"}, {.total = 2000}))
    GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(out_.peer_rc, 0);
  EXPECT_EQ(out_.ddsperf_rc, 0);
  expect_ddsperf_received(2000);
}

// 8,000 octets of baggage: more than one datagram's worth, sent in fragments.
TEST_F(Ddsperf, LargeKeyedSeqFromDdsperfIsReassembled) {
  if (!run("ks-sub-large", {"-D20", "-TKS", "pub", "100Hz", "size", "8000"}, {"sub", "KS", "200", "7988"}))
    GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(out_.peer_rc, 0);
  EXPECT_NE(out_.peer.find("all 200 samples received intact"), std::string::npos);
  EXPECT_NE(out_.peer.find("sub: sample_lost 0\n"), std::string::npos) << "samples counted lost without a gap";
}

// Samples of many fragments, which ddsperf sends without key hashes and
// spreads over several datagrams each (fragments, HEARTBEAT_FRAG; the rest,
// HEARTBEAT): each arrives whole, its key read from the reassembled payload.
TEST_F(Ddsperf, ManyFragmentKeyedSeqFromDdsperfIsReassembled) {
  for (const long size : {16384L, 65536L, 100000L}) {
    SCOPED_TRACE(size);
    const std::string octets = std::to_string(size);
    if (!run(cat("ks-sub-", octets), {"-D30", "-TKS", "pub", "50Hz", "size", octets},
             {"sub", "KS", "100", std::to_string(size - 12)}))
      GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(out_.peer_rc, 0);
    EXPECT_NE(out_.peer.find("all 100 samples received intact"), std::string::npos);
    if (HasFailure()) return;
  }
}

TEST_F(Ddsperf, LargeKeyedSeqToDdsperfNoneLost) {
  if (!run("ks-pub-large", {"-D20", "-TKS", "-Qsamples:500", "sub"}, {"pub", "KS", "500", "8000"}, {.total = 500}))
    GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(out_.peer_rc, 0);
  EXPECT_EQ(out_.ddsperf_rc, 0);
  expect_ddsperf_received(500);
}

TEST_F(Ddsperf, DeletedParticipantIsSeenToLeave) {
  if (!run("leave", {"-D20", "-TKS", "pub", "20Hz"}, {"leave"}, {.deleted = true}))
    GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(out_.peer_rc, 0);
  // ddsperf's discovery trace: our participant (the remote one it calls NEW)
  // says goodbye, disposed and unregistered (ST3), and is deleted at once;
  // its lease is longer than the run, so no expiry can explain the deletion.
  const std::regex joined(R"(SPDP ST0 ([0-9a-f:]+:1c1) bes [0-9a-f]+ NEW)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out_.trace, m, joined)) << "ddsperf never saw our participant\n" << out_.trace;
  const std::string guid = m[1].str();
  EXPECT_NE(out_.trace.find(cat("SPDP ST3 ", guid)), std::string::npos) << out_.trace;
  EXPECT_NE(out_.trace.find(cat("delete_ppt(", guid, ")")), std::string::npos) << out_.trace;
}

}  // namespace
