// A host whose only interface is loopback (a container, a CI sandbox), and
// one with no usable interface at all, as a new user meets them: no
// configuration file, participants created with the default "auto"
// interface through the public interface only.
//
// This program already runs in a network namespace of its own that has only
// `lo`, up, multicast-capable and with the multicast range routed to it. The
// rows that need another host shape (`lo` up with nothing else configured,
// as `unshare -n` plus `ip link set lo up` leaves it; `lo` down) make it in a
// child process with a namespace of its own, and skip where namespaces
// cannot be made.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvodds/arch.h>
#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "child_process.h"

namespace korvo::test {
namespace {

// Every address record of the host: (name, loopback, up).
std::vector<arch_nicinfo> interfaces() {
  const int32_t count = arch_nicinfo_enumerate(nullptr, 0);
  std::vector<arch_nicinfo> records(static_cast<size_t>(count > 0 ? count : 0));
  const int32_t filled = count > 0 ? arch_nicinfo_enumerate(records.data(), count) : 0;
  records.resize(static_cast<size_t>(filled > 0 ? filled : 0));
  return records;
}

bool set_loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>((ifr.ifr_flags | IFF_UP) & ~IFF_MULTICAST);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

// Two participants of this process, with the default interface, exchange
// one string over discovery; 0 when the sample arrived.
int exchange_between_two_participants() {
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  dds_DomainParticipant *a =
      dds_DomainParticipantFactory_create_participant(factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0);
  dds_DomainParticipant *b =
      dds_DomainParticipantFactory_create_participant(factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0);
  if (a == nullptr || b == nullptr) return 10;
  const char *type = "dds::String";
  dds_Topic *ta = dds_DomainParticipant_create_topic(a, "hello", type, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  dds_Topic *tb = dds_DomainParticipant_create_topic(b, "hello", type, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(a, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(b, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  if (ta == nullptr || tb == nullptr || pub == nullptr || sub == nullptr) return 11;
  dds_DataReaderQos rq;
  dds_Subscriber_get_default_datareader_qos(sub, &rq);
  rq.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(tb), &rq, nullptr, 0);
  dds_DataReaderQos_finalize(&rq);
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, ta, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  if (reader == nullptr || writer == nullptr) return 12;
  const dds_Duration_t tick{0, 20 * 1000 * 1000};
  dds_PublicationMatchedStatus matched{};
  for (int i = 0; i < 3000 && matched.current_count == 0; ++i) {  // a minute at most
    dds_DataWriter_get_publication_matched_status(writer, &matched);
    if (matched.current_count == 0) dds_Time_sleep(&tick);
  }
  if (matched.current_count == 0) return 13;
  if (dds_StringDataWriter_write(writer, "over loopback", dds_HANDLE_NIL) != dds_RETCODE_OK) return 14;
  dds_StringSeq *values = dds_StringSeq_create(4);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(4);
  bool received = false;
  for (int i = 0; i < 3000 && !received; ++i) {
    if (dds_StringDataReader_take(reader, values, infos, 4, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                  dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      dds_Time_sleep(&tick);
      continue;
    }
    for (uint32_t k = 0; k < dds_StringSeq_length(values); ++k)
      received = received || std::strcmp(dds_StringSeq_get(values, k), "over loopback") == 0;
    dds_StringDataReader_return_loan(reader, values, infos);
  }
  dds_StringSeq_delete(values);
  dds_SampleInfoSeq_delete(infos);
  dds_DomainParticipant_delete_contained_entities(a);
  dds_DomainParticipant_delete_contained_entities(b);
  dds_DomainParticipantFactory_delete_participant(factory, a);
  dds_DomainParticipantFactory_delete_participant(factory, b);
  dds_DomainParticipantFactory_shutdown();
  return received ? 0 : 15;
}

// Runs `body` in a child with its output in `out_path` and no configuration
// file anywhere near: the defaults are what is tested.
int in_child(const std::string &out_path, const std::function<int()> &body) {
  return run_child_capturing(out_path, [&] {
    setenv("KORVODDS_CONFIG", "/nonexistent/korvodds.yaml", 1);
    return body();
  });
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class LoopbackHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvo-loopback-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::remove(out().c_str());
    rmdir(dir_.c_str());
  }
  std::string out() const { return dir_ + "/out.txt"; }
  std::string dir_;
};

TEST_F(LoopbackHost, TheTestNamespaceHasOnlyLoopback) {
  const std::vector<arch_nicinfo> records = interfaces();
  for (const arch_nicinfo &r : records)
    if (!r.loopback) GTEST_SKIP() << "not isolated: interface " << r.name << " is here";
  ASSERT_FALSE(records.empty());
  EXPECT_STREQ(records[0].name, "lo");
  EXPECT_EQ(records[0].up, 1);
}

TEST_F(LoopbackHost, AutoBindsToLoopbackAndTwoParticipantsExchange) {
  for (const arch_nicinfo &r : interfaces())
    if (!r.loopback && r.up) GTEST_SKIP() << "not isolated: interface " << r.name << " is up";
  const int rc = in_child(out(), exchange_between_two_participants);
  const std::string log = read_whole_file(out());
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(count_of(log, "Failed to find network interface"), 0u) << log;
}

// lo up and nothing more: no multicast flag, no multicast route.
TEST_F(LoopbackHost, BareLoopbackStillCarriesDiscovery) {
  const int rc = in_child(out(), [] {
    if (unshare(CLONE_NEWNET) != 0) return 77;
    if (!set_loopback_up()) return 78;
    return exchange_between_two_participants();
  });
  if (rc == 77) GTEST_SKIP() << "no network namespace for this user";
  const std::string log = read_whole_file(out());
  EXPECT_EQ(rc, 0) << log;
}

// lo down: no interface at all. One error line that says how to choose an
// interface, and the participant-id search stops at the first id.
TEST_F(LoopbackHost, NoInterfaceIsOneLineThatNamesTheWaysOut) {
  const int rc = in_child(out(), [] {
    if (unshare(CLONE_NEWNET) != 0) return 77;
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipantFactory_set_loglevel(1);  // debug: the id search's lines
    dds_DomainParticipant *p =
        dds_DomainParticipantFactory_create_participant(factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0);
    dds_DomainParticipantFactory_shutdown();
    return p == nullptr ? 0 : 1;
  });
  if (rc == 77) GTEST_SKIP() << "no network namespace for this user";
  const std::string log = read_whole_file(out());
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(count_of(log, " E "), 1u) << log;
  EXPECT_EQ(count_of(log,
                     "Participant Failed to find network interface: auto (no interface is up, not even loopback). "
                     "Name the interface to use with the participant property rtps.interface.ip or the /WIRE "
                     "interface key of the configuration file\n"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "Try to create participant with id"), 1u) << log;
  EXPECT_EQ(count_of(log, "participantId is occupied"), 0u) << log;
}

}  // namespace
}  // namespace korvo::test
