// Named shared-memory segments: a huge-page file when one can be created and
// mapped, POSIX shared memory otherwise.
//
// The creator opens a segment and later closes it, which removes it; users
// connect to an existing segment and disconnect, leaving it in place. A user
// never creates or resizes a segment: shrinking the creator's file under its
// mapping would fault the creator on its next access.
#include "arch_shm_internal.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The handle and the objects placed in a segment are shared with other
// processes and with code built elsewhere: their layout must not drift.
#if defined(__x86_64__) && defined(__linux__)
static_assert(sizeof(arch_shm_mutex) == 40, "mutex object size is part of the segment layout");
static_assert(sizeof(arch_shm_cond) == 56, "condition object size is part of the segment layout");
static_assert(offsetof(arch_shm_cond, notify_all) == 48, "notify_all follows the condition");
static_assert(offsetof(arch_shm, name) == 0 && offsetof(arch_shm, size) == 64 && offsetof(arch_shm, huge_page) == 72 &&
                  offsetof(arch_shm, fd) == 80 && offsetof(arch_shm, addr) == 88 && sizeof(arch_shm) == 96,
              "arch_shm field order is fixed");
#endif

namespace korvo::shm {
namespace {

constexpr mode_t kOwnerOnly = 0600;

// An owned descriptor; release() hands it over.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(-1); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The handle treats descriptor 0 as "none" (a zeroed handle must not close
// standard input), so a segment never keeps descriptor 0.
Fd above_zero(int fd) {
  if (fd != 0) return Fd(fd);
  const int moved = ::fcntl(0, F_DUPFD_CLOEXEC, 1);
  ::close(0);
  return Fd(moved);
}

// Huge-page files are opened without following links and without blocking on
// whatever else might sit under that name.
Fd open_huge_file(const char *path, int extra_flags) {
  return above_zero(::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, kOwnerOnly));
}

Fd open_posix_object(const char *name, int extra_flags) {
  return above_zero(::shm_open(name, O_RDWR | extra_flags, kOwnerOnly));
}

// prefix + name into `out`; false when it does not fit.
bool format_path(char (&out)[kPathCapacity], std::string_view prefix, const char *name) {
  const int n = std::snprintf(out, sizeof out, "%.*s%s", static_cast<int>(prefix.size()), prefix.data(), name);
  return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

// A creator reuses a stale segment of the same name only when it is a regular
// file of this user; it then gets the owner-only mode of a new one.
bool adopt_as_creator(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 0777) == kOwnerOnly || ::fchmod(fd, kOwnerOnly) == 0;
}

// Size of the regular file behind `fd`, or -1.
off_t regular_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool map(arch_shm *shm, int fd, bool huge) {
  void *addr = ::mmap(nullptr, static_cast<std::size_t>(shm->size), PROT_READ | PROT_WRITE,
                      MAP_SHARED | (huge ? MAP_HUGETLB : 0), fd, 0);
  if (addr == MAP_FAILED) return false;
  shm->addr = addr;
  return true;
}

bool size_and_map(arch_shm *shm, int fd, bool huge) {
  return ::ftruncate(fd, static_cast<off_t>(shm->size)) == 0 && map(shm, fd, huge);
}

// Arguments every segment call checks before touching the system. The size
// must also be a valid file length.
bool acceptable(const arch_shm *shm) {
  return valid_name(shm->name) && shm->size != 0 &&
         shm->size <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

void clear(arch_shm *shm) {
  std::memset(shm, 0, sizeof *shm);
}

// The checks open and connect make before touching the system, and the
// huge-page path; a refused handle is cleared.
bool prepare(arch_shm *shm, std::string_view huge_dir, char (&path)[kPathCapacity]) {
  if (shm == nullptr) return false;
  if (acceptable(shm) && format_path(path, huge_dir, shm->name)) return true;
  clear(shm);
  return false;
}

}  // namespace

bool valid_name(const char *name) {
  if (name == nullptr || name[0] != '/') return false;
  const std::size_t n = ::strnlen(name, sizeof(arch_shm{}.name));
  if (n < 2 || n > ARCH_SHM_NAME_MAX) return false;
  const std::string_view rest(name + 1, n - 1);
  return rest.find('/') == std::string_view::npos && rest != "." && rest != "..";
}

bool open_segment(arch_shm *shm, std::string_view huge_dir) {
  char path[kPathCapacity];
  if (!prepare(shm, huge_dir, path)) return false;

  if (Fd huge = open_huge_file(path, O_CREAT); huge.valid()) {
    // A file of another user under this name would be found first by every
    // user of the segment: refuse rather than fall back beside it.
    if (!adopt_as_creator(huge.get())) {
      clear(shm);
      return false;
    }
    if (size_and_map(shm, huge.get(), true)) {
      shm->huge_page = true;
      shm->fd = huge.release();
      return true;
    }
    // No pages reserved, or a size the page size does not divide: remove the
    // file so that users do not find it before the POSIX object.
    ::unlink(path);
  }

  Fd object = open_posix_object(shm->name, O_CREAT);
  if (!object.valid() || !adopt_as_creator(object.get())) {
    clear(shm);  // nothing of ours to remove
    return false;
  }
  shm->huge_page = false;
  shm->fd = object.release();
  if (size_and_map(shm, static_cast<int>(shm->fd), false)) return true;
  close_segment(shm, huge_dir, true);
  return false;
}

bool connect_segment(arch_shm *shm, std::string_view huge_dir) {
  char path[kPathCapacity];
  if (!prepare(shm, huge_dir, path)) return false;
  Fd fd = open_huge_file(path, 0);
  const bool huge = fd.valid();
  if (!huge) fd = open_posix_object(shm->name, 0);
  // Mapping past the end of a shorter segment would fault on first access.
  const off_t have = fd.valid() ? regular_size(fd.get()) : -1;
  if (have < 0 || static_cast<uint64_t>(have) < shm->size || !map(shm, fd.get(), huge)) {
    clear(shm);
    return false;
  }
  shm->huge_page = huge;
  shm->fd = fd.release();
  return true;
}

bool is_connectable(const char *name, std::string_view huge_dir) {
  char path[kPathCapacity];
  if (!valid_name(name) || !format_path(path, huge_dir, name)) return false;
  // Opening read-write is the permission test; an empty segment does not count.
  if (Fd huge = open_huge_file(path, 0); huge.valid() && regular_size(huge.get()) > 0) return true;
  Fd object = open_posix_object(name, 0);
  return object.valid() && regular_size(object.get()) > 0;
}

void close_segment(arch_shm *shm, std::string_view huge_dir, bool remove) {
  if (shm == nullptr) return;
  if (shm->addr != nullptr) ::munmap(shm->addr, static_cast<std::size_t>(shm->size));
  if (shm->fd > 0) ::close(static_cast<int>(shm->fd));
  if (remove && valid_name(shm->name)) {
    char path[kPathCapacity];
    if (!shm->huge_page) {
      ::shm_unlink(shm->name);
    } else if (format_path(path, huge_dir, shm->name)) {
      ::unlink(path);
    }
  }
  clear(shm);
}

}  // namespace korvo::shm

extern "C" {

bool arch_shm_open(arch_shm *shm) {
  return korvo::shm::open_segment(shm, korvo::shm::kHugePageDir);
}

bool arch_shm_connect(arch_shm *shm) {
  return korvo::shm::connect_segment(shm, korvo::shm::kHugePageDir);
}

bool arch_shm_is_connectable(const char *name) {
  return korvo::shm::is_connectable(name, korvo::shm::kHugePageDir);
}

void arch_shm_close(arch_shm *shm) {
  korvo::shm::close_segment(shm, korvo::shm::kHugePageDir, true);
}

void arch_shm_disconnect(arch_shm *shm) {
  korvo::shm::close_segment(shm, korvo::shm::kHugePageDir, false);
}

}  // extern "C"
