// Named shared-memory segments: a huge-page file when one can be created and
// mapped, POSIX shared memory otherwise.
//
// The creator opens a segment and later closes it, which removes it; users
// connect to an existing segment and disconnect, leaving it in place. Nobody
// resizes a segment that another process created: shrinking the file under
// the creator's mapping would fault the creator on its next access. So a
// creator sizes only a file it has just made itself (O_EXCL), and keeps an
// exclusive flock on it until it closes: a segment of the same name whose
// lock is free was left by a dead creator and is replaced, never resized; one
// whose lock is held belongs to a live creator and is refused.
#include "arch_shm_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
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

// Size of the regular file behind `fd`, or -1; also -1 when the file belongs
// to another user: a segment squatted under a predictable name by someone
// else must not be read or written as ours, whatever its mode.
off_t own_regular_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  return st.st_size;
}

// Whether the existing segment behind `fd` was left by a creator that is gone:
// this user's regular file, still linked under its name, whose creator lock
// is free. An empty one may be a creator's between its O_EXCL open and its
// lock, so it does not count. Takes the lock, so that a second creator racing
// for the same stale segment is refused until the name is gone.
bool stale_of_this_user(int fd) {
  if (own_regular_size(fd) <= 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// How a creator's claim on a name of one kind (huge-page file or POSIX
// object) ended.
enum class Claim { kCreated, kUnavailable, kRefused };

// Make a new, locked, empty segment under the name through `open_with`
// (extra open flags -> descriptor) and `remove` (unlink the name). A stale
// segment of this user's is removed first (its users keep their mappings of
// it); a live creator's, or another user's, is refused.
template <class Open, class Remove>
Claim claim(Open open_with, Remove remove, Fd &out) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd fd = open_with(O_CREAT | O_EXCL);
    if (fd.valid()) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Claim::kRefused;
      out = std::move(fd);
      return Claim::kCreated;
    }
    if (errno != EEXIST) return Claim::kUnavailable;
    Fd existing = open_with(0);
    if (!existing.valid() && errno == ENOENT) continue;  // removed meanwhile
    if (!existing.valid() || !stale_of_this_user(existing.get())) return Claim::kRefused;
    remove();
  }
  return Claim::kRefused;  // others keep creating the name under our feet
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

  Fd huge(-1);
  const Claim huge_claim = claim([&](int flags) { return open_huge_file(path, flags); }, [&] { ::unlink(path); }, huge);
  // A file under this name that is not ours to replace would be found first
  // by every user of the segment: refuse rather than fall back beside it.
  if (huge_claim == Claim::kRefused) {
    clear(shm);
    return false;
  }
  if (huge_claim == Claim::kCreated) {
    if (size_and_map(shm, huge.get(), true)) {
      shm->huge_page = true;
      shm->fd = huge.release();
      return true;
    }
    // No pages reserved, or a size the page size does not divide: remove the
    // file so that users do not find it before the POSIX object.
    ::unlink(path);
  }

  Fd object(-1);
  if (claim([&](int flags) { return open_posix_object(shm->name, flags); }, [&] { ::shm_unlink(shm->name); }, object) !=
      Claim::kCreated) {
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
  const off_t have = fd.valid() ? own_regular_size(fd.get()) : -1;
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
  if (Fd huge = open_huge_file(path, 0); huge.valid() && own_regular_size(huge.get()) > 0) return true;
  Fd object = open_posix_object(name, 0);
  return object.valid() && own_regular_size(object.get()) > 0;
}

void close_segment(arch_shm *shm, std::string_view huge_dir, bool remove) {
  if (shm == nullptr) return;
  if (shm->addr != nullptr) ::munmap(shm->addr, static_cast<std::size_t>(shm->size));
  // The name goes before the descriptor, which holds the creator lock: a new
  // creator must not take the segment for stale while it is still named.
  if (remove && valid_name(shm->name)) {
    char path[kPathCapacity];
    if (!shm->huge_page) {
      ::shm_unlink(shm->name);
    } else if (format_path(path, huge_dir, shm->name)) {
      ::unlink(path);
    }
  }
  if (shm->fd > 0) ::close(static_cast<int>(shm->fd));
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
