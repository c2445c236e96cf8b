#include "sys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
int Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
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
    Fstat,      Fstatat,    Stat,      Lock,        Fcntl,      ::fchown,
    ::fchmod,   ::renameat, Linkat,    ::unlinkat,  ::realpath, ::clock_gettime,
    Flistxattr, Fgetxattr,  Fsetxattr, Fremovexattr};

}  // namespace

Sys& sys() {
  static Sys table = kReal;
  return table;
}

const Sys& RealSys() { return kReal; }

}  // namespace quvask
