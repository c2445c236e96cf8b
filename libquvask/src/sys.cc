#include "sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quvask.h"

#if QUVASK_HAVE_XATTR
#include <sys/xattr.h>
#endif

namespace quvask {
namespace {

int Open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int Openat(int dir, const char* name, int flags, mode_t mode) {
  return ::openat(dir, name, flags, mode);
}
int Lock(int fd, int cmd, struct flock* fl) { return ::fcntl(fd, cmd, fl); }
int Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int RawFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Fstatat(int dir, const char* name, struct stat* st, int flags) {
  return ::fstatat(dir, name, st, flags);
}
int Fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int Linkat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::linkat(from_dir, from, to_dir, to, 0);
}

#if QUVASK_HAVE_XATTR
ssize_t Flistxattr(int fd, char* names, size_t size) {
  return ::flistxattr(fd, names, size);
}
ssize_t Fgetxattr(int fd, const char* name, void* value, size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int Fsetxattr(int fd, const char* name, const void* value, size_t size) {
  return ::fsetxattr(fd, name, value, size, 0);
}
int Fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
#else
ssize_t Flistxattr(int, char*, size_t) {
  errno = ENOTSUP;
  return -1;
}
ssize_t Fgetxattr(int, const char*, void*, size_t) {
  errno = ENOTSUP;
  return -1;
}
int Fsetxattr(int, const char*, const void*, size_t) {
  errno = ENOTSUP;
  return -1;
}
int Fremovexattr(int, const char*) {
  errno = ENOTSUP;
  return -1;
}
#endif

const Sys kReal = {
    Open,       Openat,     ::close,   ::pread,     ::write,    ::fsync,
    RawFstat,   Fstatat,    Stat,      Lock,        Fcntl,      ::fchown,
    ::fchmod,   ::renameat, Linkat,    ::unlinkat,  ::realpath, ::clock_gettime,
    Flistxattr, Fgetxattr,  Fsetxattr, Fremovexattr};

}  // namespace

Sys& sys() {
  static Sys table = kReal;
  return table;
}

const Sys& RealSys() { return kReal; }

int64_t NowMs() {
  struct timespec ts;
  sys().clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool Backoff::Wait() {
  int64_t now = NowMs();
  if (now >= deadline_) return false;
  int64_t ms = std::min(pause_, deadline_ - now);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  nanosleep(&ts, nullptr);
  pause_ = std::min<int64_t>(pause_ * 2, 50);
  return true;
}

void CloseFd(int fd) {
  if (fd >= 0) sys().close(fd);
}

int Fstat(int fd, struct stat* st) {
  return NoIntr([&] { return sys().fstat(fd, st); });
}

int StatAt(int dir, const std::string& name, struct stat* st) {
  return NoIntr([&] {
    return sys().fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
  });
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool Names(int dir, const std::string& name, const struct stat& st) {
  struct stat now;
  return StatAt(dir, name, &now) == 0 && SameFile(now, st);
}

bool PathNames(const std::string& path, const struct stat& st) {
  struct stat now;
  return NoIntr([&] { return sys().stat(path.c_str(), &now); }) == 0 &&
         SameFile(now, st);
}

int MoveHigh(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = sys().fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  CloseFd(fd);
  errno = err;
  return high;
}

int OpenAt(int dir, const std::string& name, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  return MoveHigh(
      NoIntr([&] { return sys().openat(dir, name.c_str(), flags, mode); }));
}

int32_t OpenSeen(int dir, const std::string& name, int flags,
                 const struct stat& seen, int64_t deadline, int32_t otherwise,
                 int* fd, struct stat* st) {
  Backoff backoff(deadline);
  while ((*fd = OpenAt(dir, name, flags | O_NONBLOCK, 0)) < 0) {
    if (errno == ELOOP || errno == ENOENT) return kAgain;  // swapped
    if (errno != EWOULDBLOCK && errno != EAGAIN) return otherwise;
    if (!backoff.Wait()) return QV_E_LOCK;
  }
  int fl = sys().fcntl(*fd, F_GETFL, 0);
  if (Fstat(*fd, st) != 0 || fl == -1 ||
      sys().fcntl(*fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return otherwise;
  }
  if (!S_ISREG(st->st_mode)) return otherwise;
  return SameFile(*st, seen) ? QV_OK : kAgain;
}

int CreateTemp(int dir, const std::string& prefix, int flags,
               std::string* name) {
  std::string stem = prefix + std::to_string(static_cast<long>(getpid())) + ".";
  for (int n = 0; n < 100; ++n) {
    *name = stem + std::to_string(n);
    int fd = NoIntr([&] {
      return sys().openat(dir, name->c_str(),
                          flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    });
    if (fd >= 0) {
      fd = MoveHigh(fd);
      if (fd < 0) Unlink(dir, *name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void Unlink(int dir, const std::string& name) {
  NoIntr([&] { return sys().unlinkat(dir, name.c_str(), 0); });
}

std::vector<std::string> AttrNames(const std::vector<char>& list) {
  std::vector<std::string> names;
  for (size_t i = 0; i < list.size();) {
    const char* name = list.data() + i;
    size_t n = strnlen(name, list.size() - i);
    if (n > 0) names.emplace_back(name, n);
    i += n + 1;
  }
  return names;
}

bool ListAttrs(int fd, std::vector<std::string>* names) {
  std::vector<char> list;
  if (!ReadAttr([&](char* b, size_t n) { return sys().flistxattr(fd, b, n); },
                &list)) {
    return false;
  }
  *names = AttrNames(list);
  return true;
}

}  // namespace quvask
