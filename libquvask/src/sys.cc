#include "sys.h"

#include <cstdio>
#include <cstdlib>

namespace quvask {
namespace {

int Open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int Lock(int fd, int cmd, struct flock* fl) { return ::fcntl(fd, cmd, fl); }
int Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

const Sys kReal = {Open,     ::close,  ::pread,  ::write,    ::fsync,
                   Fstat,    Stat,     Lock,     Fcntl,      ::fchown,
                   ::fchmod, ::rename, ::unlink, ::realpath, ::clock_gettime};

}  // namespace

Sys& sys() {
  static Sys table = kReal;
  return table;
}

const Sys& RealSys() { return kReal; }

}  // namespace quvask
