// The store's system calls.  Every call that touches the file, its lock or
// its directory, and the clock its waits are timed by, goes through this
// table, so that a test can make
// any one of them fail.  POSIX.1-2008 only.

#ifndef QUVASK_SYS_H_
#define QUVASK_SYS_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace quvask {

struct Sys {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lock)(int fd, int cmd, struct flock* fl);  // fcntl(F_SETLK...)
  int (*fcntl)(int fd, int cmd, int arg);  // F_GETFL, F_SETFL, F_DUPFD_CLOEXEC
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*fchmod)(int fd, mode_t mode);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  char* (*realpath)(const char* path, char* resolved);
  int (*clock_gettime)(clockid_t clock, struct timespec* ts);  // lock waits
};

// The table in use.  Starts out as the real calls.
Sys& sys();

// The real calls, for a test to restore or wrap.
const Sys& RealSys();

}  // namespace quvask

#endif  // QUVASK_SYS_H_
