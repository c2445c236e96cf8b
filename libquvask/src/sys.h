// The store's system calls.  Every call that touches the file, its lock or
// its directory, and the clock its waits are timed by, goes through this
// table, so that a test can make any one of them fail, or act at that very
// moment.  POSIX.1-2008, and the extended attribute calls where the system
// has them.  Below the table, the ways the store makes those calls, which
// the lock file (lock_file.h) and the open and the commit (store_file.h)
// share.

#ifndef QUVASK_SYS_H_
#define QUVASK_SYS_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace quvask {

struct Sys {
  int (*open)(const char* path, int flags, mode_t mode);  // the directory
  int (*openat)(int dir, const char* name, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dir, const char* name, struct stat* st, int flags);
  int (*stat)(const char* path, struct stat* st);  // the caller's path
  int (*lock)(int fd, int cmd, struct flock* fl);  // fcntl(F_SETLK...)
  int (*fcntl)(int fd, int cmd, int arg);  // F_GETFL, F_SETFL, F_DUPFD_CLOEXEC
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*fchmod)(int fd, mode_t mode);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to);
  int (*unlinkat)(int dir, const char* name, int flags);
  char* (*realpath)(const char* path, char* resolved);
  int (*clock_gettime)(clockid_t clock, struct timespec* ts);  // lock waits
  // Extended attributes (ACLs among them, where the system keeps them
  // so).  Without them: -1 with ENOTSUP.
  ssize_t (*flistxattr)(int fd, char* names, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size);
  int (*fremovexattr)(int fd, const char* name);
};

// The table in use.  Starts out as the real calls.
Sys& sys();

// The real calls, for a test to restore or wrap.
const Sys& RealSys();

// How the store makes its calls: always through the table, retried when a
// signal interrupts them, with new descriptors kept above 0, 1 and 2 (a
// caller that closed them would otherwise have its standard error written
// into a file), and with names taken in the one directory an open
// resolved into, never through a symbolic link.

// Calls f until it is not interrupted by a signal.
template <typename F>
auto NoIntr(F f) -> decltype(f()) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

// A step of an open returns this when what it looked at has changed
// meanwhile: everything is released, and the open starts again after a
// pause.
constexpr int32_t kAgain = -1;

// Milliseconds of the monotonic clock: 64 bits, since a system up for 25
// days has more of them than a 32-bit long holds.
int64_t NowMs();

// Polling pauses: short at first, never more than 50 ms, never past the
// deadline.
class Backoff {
 public:
  explicit Backoff(int64_t deadline) : deadline_(deadline) {}
  // Pauses; false, at once, once the deadline has passed.
  bool Wait();

 private:
  int64_t deadline_;
  int64_t pause_ = 1;
};

// Closes fd if it is one; the result is not looked at (the descriptor is
// gone whatever close says).
void CloseFd(int fd);

// fstat, and fstatat of `name` in `dir` with a symbolic link not
// followed.  0, or -1 with errno set.
int Fstat(int fd, struct stat* st);
int StatAt(int dir, const std::string& name, struct stat* st);

// True if `a` and `b` describe the same file (device and inode).
bool SameFile(const struct stat& a, const struct stat& b);

// True if `name` in `dir` (a symbolic link not followed), or `path` (all
// symbolic links followed), is now the file that `st` describes.
bool Names(int dir, const std::string& name, const struct stat& st);
bool PathNames(const std::string& path, const struct stat& st);

// Moves a new descriptor above 0, 1 and 2.  Returns the descriptor, or -1
// with errno set (fd is closed then).
int MoveHigh(int fd);

// Opens `name` in `dir`, never through a symbolic link, close-on-exec and
// above 2.  Returns the descriptor, or -1 with errno set.
int OpenAt(int dir, const std::string& name, int flags, mode_t mode);

// Opens `name` in `dir`, which a moment ago was the regular file `seen`,
// into *fd, without blocking on a FIFO or a lease, waiting for a lease to
// go until `deadline`; the descriptor then blocks as usual.  Returns QV_OK
// with *st filled, kAgain if `name` is another file now or none,
// QV_E_LOCK (still leased at the deadline) or `otherwise` (errno tells
// why).  On failure *fd may be open: the caller closes it.
int32_t OpenSeen(int dir, const std::string& name, int flags,
                 const struct stat& seen, int64_t deadline, int32_t otherwise,
                 int* fd, struct stat* st);

// Creates a new, empty file in `dir` named `prefix`, this process's ID, a
// dot and a number, readable and writable by its owner only, with O_EXCL.
// Returns its descriptor (opened with `flags` besides) and its name in
// *name, or -1 with errno set, leaving nothing.
int CreateTemp(int dir, const std::string& prefix, int flags,
               std::string* name);

// Removes `name` from `dir`; a failure is ignored.
void Unlink(int dir, const std::string& name);

// Reads a list or a value of extended attributes into *out with `read`,
// which is called with a buffer and its size, as flistxattr and fgetxattr
// take them.  A file system without them has none.  False if they cannot
// be read, or keep changing.
template <typename Read>
bool ReadAttr(Read read, std::vector<char>* out) {
  for (int tries = 0; tries < 100; ++tries) {
    ssize_t n = NoIntr([&] { return read(nullptr, 0); });
    if (n < 0) {
      out->clear();
      return errno == ENOTSUP;
    }
    out->resize(static_cast<size_t>(n));
    if (n == 0) return true;
    n = NoIntr([&] { return read(out->data(), out->size()); });
    if (n >= 0) {
      out->resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;  // grown meanwhile: again
  }
  return false;  // never still: someone keeps changing them
}

// The names in a list that flistxattr gave: one after another, each
// ending in a NUL byte.
std::vector<std::string> AttrNames(const std::vector<char>& list);

// The names of the extended attributes of the file open on fd, into
// *names.  False if they cannot be read.
bool ListAttrs(int fd, std::vector<std::string>* names);

}  // namespace quvask

#endif  // QUVASK_SYS_H_
