// The store's system calls.  Every call that touches the file, its lock or
// its directory, and the clock its waits are timed by, goes through this
// table, so that a test can make any one of them fail, or act at that very
// moment.  POSIX.1-2008, and the extended attribute calls where the system
// has them.

#ifndef QUVASK_SYS_H_
#define QUVASK_SYS_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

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

}  // namespace quvask

#endif  // QUVASK_SYS_H_
