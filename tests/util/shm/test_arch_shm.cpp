// Shared-memory segments: creation and removal, connection from another
// process, the existence test, the huge-page fallback and name checks.
#include <korvodds/arch_shm.h>

#include "arch_shm_internal.h"
#include "test_arch_shm_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using korvo::test::Child;
using korvo::test::exited_ok;
using korvo::test::Pipe;
using korvo::test::ShmName;
using korvo::test::spawn;

constexpr uint64_t kSize = 64 * 1024;

arch_shm handle(const std::string &name, uint64_t size) {
  arch_shm shm{};
  name.copy(shm.name, sizeof shm.name - 1);
  shm.size = size;
  return shm;
}

bool cleared(const arch_shm &shm) {
  const arch_shm zero{};
  return std::memcmp(&shm, &zero, sizeof shm) == 0;
}

bool posix_object_exists(const char *name) {
  const int fd = ::shm_open(name, O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct stat object_stat(const char *name) {
  struct stat st {};
  const int fd = ::shm_open(name, O_RDONLY, 0);
  if (fd >= 0) {
    ::fstat(fd, &st);
    ::close(fd);
  }
  return st;
}

// A directory standing in for the huge-page file system. Files in it are
// ordinary files, which the system refuses to map as huge pages: exactly the
// situation of a huge-page file system without reserved pages.
class FakeHugeDir {
 public:
  FakeHugeDir() {
    char templ[] = "/tmp/korvo_huge_XXXXXX";
    if (::mkdtemp(templ) != nullptr) path_ = templ;
  }
  ~FakeHugeDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  fs::path file(const ShmName &name) const { return fs::path(path_ + name.str()); }

 private:
  std::string path_;
};

TEST(ArchShm, MalformedRequestsFailCleanlyAndCreateNothing) {
  ShmName good("refuse");
  struct Case {
    const char *what;
    std::string name;
    uint64_t size;
  } cases[] = {
      {"size 0", good.str(), 0},
      {"empty name", "", kSize},
      {"no leading slash", "korvo_refuse", kSize},
      {"slash alone", "/", kSize},
      {"second slash", "/korvo/refuse", kSize},
      {"dot", "/.", kSize},
      {"dot dot", "/..", kSize},
      {"size beyond any file", good.str(), UINT64_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    arch_shm shm = handle(c.name, c.size);
    EXPECT_FALSE(arch_shm_open(&shm));
    EXPECT_TRUE(cleared(shm));
    shm = handle(c.name, c.size);
    EXPECT_FALSE(arch_shm_connect(&shm));
    EXPECT_TRUE(cleared(shm));
  }
  EXPECT_FALSE(posix_object_exists(good.c_str()));

  // A name filling all 64 characters has no room for its terminating zero.
  arch_shm shm{};
  std::memset(shm.name, 'n', sizeof shm.name);
  shm.name[0] = '/';
  shm.size = kSize;
  EXPECT_FALSE(arch_shm_open(&shm));
  EXPECT_TRUE(cleared(shm));

  EXPECT_FALSE(arch_shm_open(nullptr));
  EXPECT_FALSE(arch_shm_connect(nullptr));
  EXPECT_FALSE(arch_shm_is_connectable(nullptr));
  arch_shm_close(nullptr);
  arch_shm_disconnect(nullptr);
}

TEST(ArchShm, LongestNameIsAcceptedAndLongerNamesAreNotCut) {
  // 63 characters are the most the field holds.
  const std::string pid = std::to_string(::getpid());
  const std::string name = "/korvo_t" + pid + "_" + std::string(63 - 9 - pid.size(), 'L');
  ASSERT_EQ(name.size(), 63u);
  ShmName guard(name.substr(9 + pid.size()));
  ASSERT_EQ(guard.str(), name);
  arch_shm shm = handle(name, kSize);
  ASSERT_TRUE(arch_shm_open(&shm));
  EXPECT_TRUE(arch_shm_is_connectable(name.c_str()));
  // One more character must not find the segment of the first 63.
  EXPECT_FALSE(arch_shm_is_connectable((name + "x").c_str()));
  arch_shm_close(&shm);
}

TEST(ArchShm, UserProcessSeesTheCreatorsMemory) {
  ShmName name("share");
  EXPECT_FALSE(arch_shm_is_connectable(name.c_str()));
  arch_shm owner = handle(name.str(), kSize);
  ASSERT_TRUE(arch_shm_open(&owner));
  ASSERT_NE(owner.addr, nullptr);
  EXPECT_GT(owner.fd, 0);
  EXPECT_EQ(owner.size, kSize);
  auto *bytes = static_cast<unsigned char *>(owner.addr);
  for (uint64_t i = 0; i < kSize; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  EXPECT_TRUE(arch_shm_is_connectable(name.c_str()));

  // The child maps the segment on its own (nothing inherited but the name),
  // checks the owner's bytes and answers in the last byte.
  const std::string segment = name.str();
  Child child = spawn([&] {
    ::munmap(owner.addr, kSize);
    arch_shm user = handle(segment, kSize);
    if (!arch_shm_is_connectable(segment.c_str()) || !arch_shm_connect(&user)) return false;
    auto *mine = static_cast<unsigned char *>(user.addr);
    for (uint64_t i = 0; i + 1 < kSize; ++i)
      if (mine[i] != static_cast<unsigned char>(i * 7)) return false;
    mine[kSize - 1] = 0xA5;
    arch_shm_disconnect(&user);
    return cleared(user) && arch_shm_is_connectable(segment.c_str());
  });
  ASSERT_TRUE(exited_ok(child));
  EXPECT_EQ(bytes[kSize - 1], 0xA5);

  // New segments are private to their owner.
  EXPECT_EQ(object_stat(name.c_str()).st_mode & 0777, 0600u);

  arch_shm_close(&owner);
  EXPECT_TRUE(cleared(owner));
  EXPECT_FALSE(arch_shm_is_connectable(name.c_str()));
  EXPECT_FALSE(posix_object_exists(name.c_str()));
  arch_shm_close(&owner);  // a second close does nothing
  EXPECT_TRUE(cleared(owner));
}

TEST(ArchShm, ConnectNeitherCreatesNorResizes) {
  ShmName name("noresize");
  arch_shm user = handle(name.str(), kSize);
  EXPECT_FALSE(arch_shm_connect(&user));
  EXPECT_TRUE(cleared(user));
  EXPECT_FALSE(posix_object_exists(name.c_str()));

  arch_shm owner = handle(name.str(), kSize);
  ASSERT_TRUE(arch_shm_open(&owner));
  // Asking for more than the segment holds would map beyond its end.
  user = handle(name.str(), 2 * kSize);
  EXPECT_FALSE(arch_shm_connect(&user));
  EXPECT_TRUE(cleared(user));
  EXPECT_EQ(object_stat(name.c_str()).st_size, static_cast<off_t>(kSize));
  // Asking for less maps the front of it.
  user = handle(name.str(), kSize / 2);
  ASSERT_TRUE(arch_shm_connect(&user));
  static_cast<char *>(owner.addr)[100] = 'k';
  EXPECT_EQ(static_cast<char *>(user.addr)[100], 'k');
  EXPECT_EQ(object_stat(name.c_str()).st_size, static_cast<off_t>(kSize));
  arch_shm_disconnect(&user);
  arch_shm_close(&owner);
}

TEST(ArchShm, EmptyOrMissingSegmentIsNotConnectable) {
  ShmName name("empty");
  EXPECT_FALSE(arch_shm_is_connectable(name.c_str()));
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(arch_shm_is_connectable(name.c_str()));
  ASSERT_EQ(::ftruncate(fd, 1), 0);
  EXPECT_TRUE(arch_shm_is_connectable(name.c_str()));
  ::close(fd);
}

TEST(ArchShm, DisconnectClosesTheDescriptorOnce) {
  ShmName name("once");
  arch_shm owner = handle(name.str(), kSize);
  ASSERT_TRUE(arch_shm_open(&owner));
  arch_shm user = handle(name.str(), kSize);
  ASSERT_TRUE(arch_shm_connect(&user));
  const int fd = static_cast<int>(user.fd);
  ASSERT_GT(fd, 0);
  arch_shm_disconnect(&user);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  // The number is free again; whoever gets it next keeps it.
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(other, fd);
  arch_shm_disconnect(&user);
  EXPECT_NE(::fcntl(other, F_GETFD), -1);
  ::close(other);

  EXPECT_TRUE(arch_shm_is_connectable(name.c_str()));  // the segment stays
  arch_shm_close(&owner);
}

TEST(ArchShm, StaleSegmentOfTheSameUserIsReusedAndMadePrivate) {
  ShmName name("stale");
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, 0666), 0);
  ASSERT_EQ(::ftruncate(fd, 10), 0);
  ::close(fd);

  arch_shm owner = handle(name.str(), kSize);
  ASSERT_TRUE(arch_shm_open(&owner));
  const struct stat st = object_stat(name.c_str());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
  arch_shm_close(&owner);
  EXPECT_FALSE(posix_object_exists(name.c_str()));
}

TEST(ArchShm, SegmentOfAnotherUserIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a segment to another user";
  ShmName name("foreign");
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);

  arch_shm owner = handle(name.str(), kSize);
  EXPECT_FALSE(arch_shm_open(&owner));
  EXPECT_TRUE(cleared(owner));
  const struct stat st = object_stat(name.c_str());
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
}

TEST(ArchShm, SecondCreatorNeverResizesALiveCreatorsSegment) {
  ShmName name("live");
  Pipe opened, checked;
  Child owner = spawn([&] {
    arch_shm shm = handle(name.str(), kSize);
    if (!arch_shm_open(&shm)) return false;
    opened.send();
    if (!checked.receive()) return false;
    // Touch every page: had the file been shrunk, this faults (SIGBUS).
    auto *bytes = static_cast<volatile char *>(shm.addr);
    for (uint64_t at = 0; at < kSize; at += 4096) bytes[at] = 1;
    bytes[kSize - 1] = 1;
    arch_shm_close(&shm);
    return true;
  });
  ASSERT_TRUE(opened.receive());
  for (uint64_t size : {uint64_t{4096}, kSize, 2 * kSize}) {
    arch_shm second = handle(name.str(), size);
    EXPECT_FALSE(arch_shm_open(&second)) << size;
    EXPECT_TRUE(cleared(second));
  }
  EXPECT_EQ(object_stat(name.c_str()).st_size, static_cast<off_t>(kSize));
  checked.send();
  EXPECT_TRUE(exited_ok(owner));
}

TEST(ArchShm, SegmentOfAKilledCreatorIsReplacedNotResized) {
  ShmName name("killed");
  Pipe opened;
  Child owner = spawn([&] {
    arch_shm shm = handle(name.str(), kSize);
    if (!arch_shm_open(&shm)) return false;
    opened.send();
    ::pause();
    return true;
  });
  ASSERT_TRUE(opened.receive());
  // A user still maps the dead creator's segment; replacing it must not
  // shrink what that user sees.
  arch_shm user = handle(name.str(), kSize);
  ASSERT_TRUE(arch_shm_connect(&user));
  owner.kill();

  arch_shm next = handle(name.str(), kSize / 2);
  ASSERT_TRUE(arch_shm_open(&next));
  EXPECT_EQ(object_stat(name.c_str()).st_size, static_cast<off_t>(kSize / 2));
  static_cast<volatile char *>(user.addr)[kSize - 1] = 'u';  // the old mapping stays whole
  arch_shm_disconnect(&user);
  arch_shm_close(&next);
}

TEST(ArchShm, ConnectRefusesASegmentOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user to create the segment";
  ShmName name("squat");
  // Another user creates the segment first under the name this user will
  // look for, and opens it to everyone.
  ASSERT_TRUE(exited_ok(spawn([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
    arch_shm shm = handle(name.str(), kSize);
    if (!arch_shm_open(&shm)) return false;
    return ::fchmod(static_cast<int>(shm.fd), 0666) == 0;  // exits without closing: the segment stays
  })));
  ASSERT_EQ(object_stat(name.c_str()).st_uid, 65534u);

  for (uint64_t size : {uint64_t{1}, kSize}) {
    arch_shm user = handle(name.str(), size);
    EXPECT_FALSE(arch_shm_connect(&user)) << size;
    EXPECT_TRUE(cleared(user));
  }
  EXPECT_FALSE(arch_shm_is_connectable(name.c_str()));
}

TEST(ArchShm, UnmappableHugePageFileIsRemovedAndPosixMemoryUsed) {
  FakeHugeDir huge;
  ASSERT_FALSE(huge.path().empty());
  ShmName name("fallback");
  arch_shm owner = handle(name.str(), kSize);
  ASSERT_TRUE(korvo::shm::open_segment(&owner, huge.path()));
  EXPECT_FALSE(owner.huge_page);
  EXPECT_FALSE(fs::exists(huge.file(name)));
  EXPECT_TRUE(posix_object_exists(name.c_str()));
  EXPECT_TRUE(korvo::shm::is_connectable(name.c_str(), huge.path()));

  arch_shm user = handle(name.str(), kSize);
  ASSERT_TRUE(korvo::shm::connect_segment(&user, huge.path()));
  EXPECT_FALSE(user.huge_page);
  static_cast<char *>(owner.addr)[kSize - 1] = 'h';
  EXPECT_EQ(static_cast<char *>(user.addr)[kSize - 1], 'h');
  korvo::shm::close_segment(&user, huge.path(), false);
  korvo::shm::close_segment(&owner, huge.path(), true);
  EXPECT_FALSE(posix_object_exists(name.c_str()));
}

TEST(ArchShm, HugePageFileIsFoundFirstAndHasNoFallback) {
  FakeHugeDir huge;
  ASSERT_FALSE(huge.path().empty());
  ShmName name("hugefirst");
  { std::ofstream(huge.file(name)) << "not empty"; }
  EXPECT_TRUE(korvo::shm::is_connectable(name.c_str(), huge.path()));

  // A POSIX object of the same name exists, but the huge-page file is the
  // segment: it cannot be mapped as huge pages, so connect fails.
  arch_shm owner = handle(name.str(), kSize);
  ASSERT_TRUE(arch_shm_open(&owner));
  arch_shm user = handle(name.str(), 4);
  EXPECT_FALSE(korvo::shm::connect_segment(&user, huge.path()));
  EXPECT_TRUE(cleared(user));

  fs::resize_file(huge.file(name), 0);                                 // an empty file does not count
  EXPECT_TRUE(korvo::shm::is_connectable(name.c_str(), huge.path()));  // the POSIX one does
  arch_shm_close(&owner);
  EXPECT_FALSE(korvo::shm::is_connectable(name.c_str(), huge.path()));
}

TEST(ArchShm, PathBeyond128BytesFailsInsteadOfBeingCut) {
  ShmName name("longpath");
  const std::string prefix = "/tmp/" + std::string(127 - 5 - name.str().size() + 1, 'd');
  ASSERT_EQ(prefix.size() + name.str().size(), 128u);  // one byte short for the zero
  arch_shm shm = handle(name.str(), kSize);
  EXPECT_FALSE(korvo::shm::open_segment(&shm, prefix));
  EXPECT_TRUE(cleared(shm));
  shm = handle(name.str(), kSize);
  EXPECT_FALSE(korvo::shm::connect_segment(&shm, prefix));
  EXPECT_FALSE(korvo::shm::is_connectable(name.c_str(), prefix));
  EXPECT_FALSE(posix_object_exists(name.c_str()));

  // One character less fits (the directory does not exist: POSIX memory).
  const std::string fits = prefix.substr(0, prefix.size() - 1);
  shm = handle(name.str(), kSize);
  ASSERT_TRUE(korvo::shm::open_segment(&shm, fits));
  EXPECT_TRUE(korvo::shm::is_connectable(name.c_str(), fits));
  korvo::shm::close_segment(&shm, fits, true);
}

}  // namespace
