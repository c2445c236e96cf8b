#include "store_file.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "quvask.h"
#include "sys.h"

namespace quvask {
namespace {

long g_lock_wait_ms = 30000;

// Lock files this process holds.  A second open would share the process's
// record lock instead of waiting for it, and closing it would drop that
// lock, so it is refused.
std::mutex g_held_mutex;
std::set<std::pair<dev_t, ino_t>> g_held;

std::pair<dev_t, ino_t> Id(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

bool IsHeld(const struct stat& st) {
  std::lock_guard<std::mutex> guard(g_held_mutex);
  return g_held.count(Id(st)) != 0;
}

// Calls f until it is not interrupted by a signal.
template <typename F>
auto NoIntr(F f) -> decltype(f()) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

// Milliseconds of the monotonic clock: 64 bits, since a system up for 25
// days has more of them than a 32-bit long holds.
int64_t NowMs() {
  struct timespec ts;
  sys().clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int64_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000;
  nanosleep(&ts, nullptr);
}

// Polling pauses: short at first, never more than 50 ms, never past the
// deadline.  Returns false once the deadline has passed.
class Backoff {
 public:
  explicit Backoff(int64_t deadline) : deadline_(deadline) {}
  bool Wait() {
    int64_t now = NowMs();
    if (now >= deadline_) return false;
    SleepMs(std::min(pause_, deadline_ - now));
    pause_ = std::min<int64_t>(pause_ * 2, 50);
    return true;
  }

 private:
  int64_t deadline_;
  int64_t pause_ = 1;
};

void CloseFd(int fd) {
  if (fd >= 0) sys().close(fd);
}

int Fstat(int fd, struct stat* st) {
  return NoIntr([&] { return sys().fstat(fd, st); });
}

// What `name` in `dir` is, a symbolic link not followed.
int StatAt(int dir, const std::string& name, struct stat* st) {
  return NoIntr([&] {
    return sys().fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
  });
}

// True if `name` in `dir` is the file that `st` describes.
bool Names(int dir, const std::string& name, const struct stat& st) {
  struct stat now;
  return StatAt(dir, name, &now) == 0 && Id(now) == Id(st);
}

// True if `path`, symbolic links followed, names the file `st` describes.
bool PathNames(const std::string& path, const struct stat& st) {
  struct stat now;
  return NoIntr([&] { return sys().stat(path.c_str(), &now); }) == 0 &&
         Id(now) == Id(st);
}

// Moves a new descriptor above 0, 1 and 2: a caller that closed them would
// otherwise have its standard error written into the file.  Returns the
// descriptor, or -1 with errno set (fd is closed then).
int MoveHigh(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = sys().fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  CloseFd(fd);
  errno = err;
  return high;
}

// Opens `name` in `dir`, never through a symbolic link.
int OpenAt(int dir, const std::string& name, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  return MoveHigh(
      NoIntr([&] { return sys().openat(dir, name.c_str(), flags, mode); }));
}

bool IsBusy(int err) { return err == EWOULDBLOCK || err == EAGAIN; }

// OpenLocked's result when what it locked or opened has been replaced
// meanwhile: everything is released and tried again.
constexpr int32_t kAgain = -1;

// Opens `name` in `dir`, which a moment ago was the regular file `seen`,
// without blocking on a FIFO or a lease, waiting for a lease to go until
// `deadline`; the descriptor then blocks as usual.  Returns QV_OK, kAgain
// if `name` is another file now, QV_E_LOCK (still leased at the deadline)
// or `otherwise` (errno tells why).
int32_t OpenSeen(int dir, const std::string& name, int flags,
                 const struct stat& seen, int64_t deadline, int32_t otherwise,
                 int* fd, struct stat* st) {
  Backoff backoff(deadline);
  while ((*fd = OpenAt(dir, name, flags | O_NONBLOCK, 0)) < 0) {
    if (errno == ELOOP || errno == ENOENT) return kAgain;  // swapped
    if (!IsBusy(errno)) return otherwise;
    if (!backoff.Wait()) return QV_E_LOCK;
  }
  int fl = sys().fcntl(*fd, F_GETFL, 0);
  if (Fstat(*fd, st) != 0 || fl == -1 ||
      sys().fcntl(*fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return otherwise;
  }
  if (!S_ISREG(st->st_mode)) return otherwise;
  return Id(*st) == Id(seen) ? QV_OK : kAgain;
}

// Reads a list or a value of extended attributes into *out with `read`,
// which is called with a buffer and its size, as flistxattr and fgetxattr
// take them.  A file system without them has none.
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

// The labels of the system's security modules (SELinux and the like),
// which the system gives every new file itself: a lock file keeps them.
bool IsSecurityLabel(const std::string& name) {
  return name.compare(0, 9, "security.") == 0;
}

// Removes every extended attribute of the new lock file `fd`, its ACL
// among them, but the security labels.  Never throws: the file's maker
// removes it on failure.
bool StripAttrs(int fd) try {
  std::vector<std::string> names;
  if (!ListAttrs(fd, &names)) return false;
  for (const std::string& name : names) {
    if (!IsSecurityLabel(name) &&
        NoIntr([&] { return sys().fremovexattr(fd, name.c_str()); }) != 0) {
      return false;
    }
  }
  return true;
} catch (...) {
  return false;
}

// Sets *bare to whether the lock file `fd` has no extended attribute but
// the security labels, so that its mode alone says who may open it.
// False if they cannot be read.
bool LockFileIsBare(int fd, bool* bare) {
  std::vector<std::string> names;
  if (!ListAttrs(fd, &names)) return false;
  *bare = std::none_of(names.begin(), names.end(), [](const std::string& n) {
    return !IsSecurityLabel(n);
  });
  return true;
}

// The lock file's mode: read and write for each class of users that may
// write the configuration, nothing for the others.
mode_t LockMode(mode_t config) {
  return (config & S_IWUSR ? S_IRUSR | S_IWUSR : 0) |
         (config & S_IWGRP ? S_IRGRP | S_IWGRP : 0) |
         (config & S_IWOTH ? S_IROTH | S_IWOTH : 0);
}

// An existing lock file is used only if it is what a fresh one would be:
// a regular file with one link, owned by this process's user or by the
// configuration's, with the configuration's group and LockMode (and, as
// LockFileIsBare checks once it is open, no ACL or other extended
// attribute).  Anything else may be a trap (a link to another file) or
// open to users who may no longer write the configuration.
bool Acceptable(const struct stat& lock, const struct stat& config) {
  return S_ISREG(lock.st_mode) && lock.st_nlink == 1 &&
         (lock.st_uid == geteuid() || lock.st_uid == config.st_uid) &&
         lock.st_gid == config.st_gid &&
         (lock.st_mode & 07777) == LockMode(config.st_mode);
}

// True if `now` is still the very file `seen` was: the same inode, not
// changed since (a link, an owner, a mode or an ACL changes the ctime).
bool SameAsSeen(const struct stat& now, const struct stat& seen) {
  return Id(now) == Id(seen) && now.st_mode == seen.st_mode &&
         now.st_ctim.tv_sec == seen.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec;
}

// Creates a new, empty temporary file beside the configuration, readable
// by its owner only.  Returns its descriptor, or -1.
int CreateTemp(const LockedFile& file, int flags, std::string* name) {
  std::string stem =
      file.temp_prefix + std::to_string(static_cast<long>(getpid())) + ".";
  for (int n = 0; n < 100; ++n) {
    *name = stem + std::to_string(n);
    int fd = NoIntr([&] {
      return sys().openat(file.dir_fd, name->c_str(),
                          flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    });
    if (fd >= 0) {
      fd = MoveHigh(fd);
      if (fd < 0) {
        NoIntr([&] { return sys().unlinkat(file.dir_fd, name->c_str(), 0); });
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void Unlink(const LockedFile& file, const std::string& name) {
  NoIntr([&] { return sys().unlinkat(file.dir_fd, name.c_str(), 0); });
}

// OpenLockFile's result on a file system that cannot be written.
constexpr int32_t kReadOnly = -2;

// What a failure to open or make the lock file, with errno `err`, tells
// the caller: a read-only file system; a caller who may not write the
// file (only those who may can open the lock file) or the directory; a
// name too long for a lock file beside it; or a lock not obtained.
int32_t LockFileError(int err) {
  if (err == EROFS) return kReadOnly;
  if (err == EACCES || err == ENAMETOOLONG) return QV_E_NOFILE;
  return QV_E_LOCK;
}

// Makes a new lock file under a temporary name, into file->lock_fd, and
// fits it before anyone can see it as the lock file: the configuration's
// owner and group as far as this process may give them, no extended
// attribute (a default ACL of the directory comes with a new file, and
// would open it to users the mode shuts out), LockMode, synced.  Returns
// QV_OK with the name in *temp, or a status; nothing is left on failure.
int32_t MakeLockFile(LockedFile* file, const struct stat& config,
                     std::string* temp) {
  int fd = CreateTemp(*file, O_RDWR, temp);
  if (fd < 0) return LockFileError(errno);
  file->lock_fd = fd;
  if (sys().fchown(fd, config.st_uid, config.st_gid) != 0) {
    sys().fchown(fd, static_cast<uid_t>(-1), config.st_gid);
  }
  if (!StripAttrs(fd) ||
      NoIntr([&] { return sys().fchmod(fd, LockMode(config.st_mode)); }) != 0 ||
      NoIntr([&] { return sys().fsync(fd); }) != 0) {
    Unlink(*file, *temp);
    return QV_E_LOCK;
  }
  return QV_OK;
}

// Gives the fitted lock file `temp` the lock file's name, which nothing
// had a moment ago: as a second link, which fails if another run made
// one meanwhile, and then without the temporary name.  Returns QV_OK,
// kAgain (another run's lock file stands there now, or the holder's sweep
// took `temp`) or QV_E_LOCK.
int32_t PlaceLockFile(const LockedFile& file, const std::string& temp) {
  if (NoIntr([&] {
        return sys().linkat(file.dir_fd, temp.c_str(), file.dir_fd,
                            file.lock_name.c_str());
      }) != 0) {
    int err = errno;
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP) {
      // A file system without hard links: renamed into place while the
      // name still stands for nothing, which leaves the moment between the
      // look and the rename (see ReplaceLockFile).
      struct stat now;
      if (StatAt(file.dir_fd, file.lock_name, &now) == 0 || errno != ENOENT) {
        Unlink(file, temp);
        return kAgain;
      }
      if (NoIntr([&] {
            return sys().renameat(file.dir_fd, temp.c_str(), file.dir_fd,
                                  file.lock_name.c_str());
          }) == 0) {
        return QV_OK;
      }
      err = errno;
    }
    Unlink(file, temp);
    return err == EEXIST || err == ENOENT ? kAgain : QV_E_LOCK;
  }
  // Until the temporary name goes, the lock file has two links, and a run
  // that looks at it then finds it wanting and makes a replacement; but
  // the unlink changes its ctime, so that replacement is never renamed
  // over it.
  if (NoIntr([&] { return sys().unlinkat(file.dir_fd, temp.c_str(), 0); }) !=
          0 &&
      errno != ENOENT) {  // ENOENT: swept by the holder of another lock
    return QV_E_LOCK;
  }
  return QV_OK;
}

// Renames the fitted lock file `temp` over the lock file `seen`, which
// was found wanting, if the name still stands for that very file.  POSIX
// has no rename that compares first: the name is looked at again just
// before the rename, which leaves only the moment between the two calls.
// Returns QV_OK, kAgain (the name stands for another file now, or the
// holder's sweep took `temp`) or QV_E_LOCK.
int32_t ReplaceLockFile(const LockedFile& file, const std::string& temp,
                        const struct stat& seen) {
  struct stat now;
  if (StatAt(file.dir_fd, file.lock_name, &now) != 0 ||
      !SameAsSeen(now, seen)) {
    Unlink(file, temp);
    return kAgain;
  }
  if (NoIntr([&] {
        return sys().renameat(file.dir_fd, temp.c_str(), file.dir_fd,
                              file.lock_name.c_str());
      }) != 0) {
    bool swept = errno == ENOENT;
    Unlink(file, temp);
    return swept ? kAgain : QV_E_LOCK;
  }
  return QV_OK;
}

// Opens the lock file, creating it, or replacing one that is not
// Acceptable, into file->lock_fd.  Returns QV_OK, kAgain, kReadOnly,
// QV_E_NOFILE (see LockFileError) or QV_E_LOCK.
int32_t OpenLockFile(LockedFile* file, const struct stat& config,
                     int64_t deadline) {
  struct stat seen;
  bool exists = StatAt(file->dir_fd, file->lock_name, &seen) == 0;
  if (!exists && errno != ENOENT) return LockFileError(errno);
  if (exists && IsHeld(seen)) return QV_E_LOCK;
  if (exists && Acceptable(seen, config)) {
    int32_t status =
        OpenSeen(file->dir_fd, file->lock_name, O_RDWR, seen, deadline,
                 QV_E_LOCK, &file->lock_fd, &file->lock_st);
    if (status == QV_E_LOCK) return LockFileError(errno);
    if (status != QV_OK) return status;
    // A link made since it was looked at.
    if (!Acceptable(file->lock_st, config)) return kAgain;
    bool bare = false;
    if (!LockFileIsBare(file->lock_fd, &bare)) return QV_E_LOCK;
    if (bare) return QV_OK;
    // An ACL or another attribute: replaced like any other that is wanting.
    seen = file->lock_st;
    CloseFd(file->lock_fd);
    file->lock_fd = -1;
  }
  // Whoever holds one that is replaced can no longer commit (Commit checks
  // the lock file's name).  The one found wanting is never locked,
  // written, chowned or chmodded.
  std::string temp;
  int32_t status = MakeLockFile(file, config, &temp);
  if (status == QV_OK) {
    status = exists ? ReplaceLockFile(*file, temp, seen)
                    : PlaceLockFile(*file, temp);
  }
  if (status != QV_OK) return status;
  return Fstat(file->lock_fd, &file->lock_st) == 0 ? QV_OK : QV_E_LOCK;
}

// Takes the exclusive lock on fd, polling until `deadline`.
int32_t WaitForLock(int fd, int64_t deadline) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  Backoff backoff(deadline);
  for (;;) {
    if (sys().lock(fd, F_SETLK, &fl) == 0) return QV_OK;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) return QV_E_LOCK;
    if (!backoff.Wait()) return QV_E_LOCK;
  }
}

// Removes the temporary files that commits killed midway left.  Only the
// holder of the lock commits, so under the lock none is live.  (A new
// lock file that another run is fitting under such a name may go too:
// that run then starts again.)  Failures are ignored: a stale file harms
// nothing but space.
void SweepTemps(const LockedFile& file) {
  int fd = OpenAt(file.dir_fd, ".", O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    CloseFd(fd);
    return;
  }
  const std::string& prefix = file.temp_prefix;
  while (struct dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
      NoIntr([&] { return sys().unlinkat(file.dir_fd, e->d_name, 0); });
    }
  }
  closedir(d);
}

// Takes the lock for the file that `path` names and opens that file.
int32_t LockAndOpen(const char* path, int64_t deadline, LockedFile* file) {
  std::unique_ptr<char, decltype(&std::free)> real(
      sys().realpath(path, nullptr), &std::free);
  if (real == nullptr) return errno == ENOMEM ? QV_E_NOMEM : QV_E_NOFILE;
  std::string resolved = real.get();
  size_t slash = resolved.rfind('/');
  std::string dir = slash == 0 ? "/" : resolved.substr(0, slash);
  file->path = path;
  file->name = resolved.substr(slash + 1);
  // A path that resolves to "/" has no last name, and no file to open.
  if (file->name.empty()) return QV_E_NOFILE;
  file->lock_name = "." + file->name + ".lock";
  file->temp_prefix = "." + file->name + ".qvtmp.";

  file->dir_fd = MoveHigh(NoIntr([&] {
    return sys().open(dir.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  }));
  if (file->dir_fd < 0) return errno == ELOOP ? kAgain : QV_E_NOFILE;
  // Nothing but a regular file with a single name is opened for writing,
  // or has a lock file made beside it.
  struct stat config;
  if (StatAt(file->dir_fd, file->name, &config) != 0) {
    return errno == ENOENT ? kAgain : QV_E_NOFILE;
  }
  if (!S_ISREG(config.st_mode)) return QV_E_NOFILE;
  if (config.st_nlink > 1) return QV_E_LINKED;
  // The caller's path names it, so this is the directory it resolves into.
  if (!PathNames(file->path, config)) return kAgain;

  // On a read-only file system no lock file can be made or opened, and
  // nobody can change the file: it is read without one.
  int32_t status = OpenLockFile(file, config, deadline);
  file->read_only = status == kReadOnly;
  if (!file->read_only) {
    if (status != QV_OK) return status;
    status = WaitForLock(file->lock_fd, deadline);
    if (status != QV_OK) return status;
    // Someone who may write the directory may have replaced the lock file.
    if (!Names(file->dir_fd, file->lock_name, file->lock_st)) return kAgain;
  }
  status =
      OpenSeen(file->dir_fd, file->name, file->read_only ? O_RDONLY : O_RDWR,
               config, deadline, QV_E_NOFILE, &file->fd, &file->st);
  if (status == QV_E_NOFILE && errno == EROFS) {  // the file alone is
    file->read_only = true;
    status = OpenSeen(file->dir_fd, file->name, O_RDONLY, config, deadline,
                      QV_E_NOFILE, &file->fd, &file->st);
  }
  if (status != QV_OK) return status;
  // A waiter reads the file that replaced the one it waited for.
  if (!PathNames(file->path, file->st)) return kAgain;
  if (file->st.st_nlink > 1) return QV_E_LINKED;
  if (file->read_only) return QV_OK;
  SweepTemps(*file);
  std::lock_guard<std::mutex> guard(g_held_mutex);
  g_held.insert(Id(file->lock_st));
  return QV_OK;
}

// True if the file, its name in its directory and the lock file are all
// still as the open left them.
bool StillOurs(const LockedFile& file) {
  return StillAsOpened(file) && Names(file.dir_fd, file.name, file.st) &&
         Names(file.dir_fd, file.lock_name, file.lock_st);
}

// Writes to a file, looping over short writes.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool Write(const char* data, size_t n) override {
    while (n > 0) {
      ssize_t done = NoIntr([&] { return sys().write(fd_, data, n); });
      if (done <= 0) return false;
      data += done;
      n -= static_cast<size_t>(done);
    }
    return true;
  }

 private:
  int fd_;
};

// Gives `to` exactly the extended attributes of `from`: its ACL among
// them, where the system keeps one so.  What `to` got by itself (a
// directory's default ACL) and `from` lacks is removed.
bool CopyAttrs(int from, int to) {
  std::vector<char> list;
  if (!ReadAttr([&](char* b, size_t n) { return sys().flistxattr(from, b, n); },
                &list)) {
    return false;
  }
  std::vector<std::string> wanted = AttrNames(list);
  if (!ReadAttr([&](char* b, size_t n) { return sys().flistxattr(to, b, n); },
                &list)) {
    return false;
  }
  for (const std::string& name : AttrNames(list)) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
        NoIntr([&] { return sys().fremovexattr(to, name.c_str()); }) != 0) {
      return false;
    }
  }
  std::vector<char> value;
  for (const std::string& name : wanted) {
    auto get = [&](char* b, size_t n) {
      return sys().fgetxattr(from, name.c_str(), b, n);
    };
    if (!ReadAttr(get, &value) ||
        NoIntr([&] {
          return sys().fsetxattr(to, name.c_str(), value.data(), value.size());
        }) != 0) {
      return false;
    }
  }
  return true;
}

// Gives the new file the original's owner, group, extended attributes and
// mode, in that order: a change of owner clears set-id bits and file
// capabilities, and the mode goes last as the ACL's mask.
bool KeepOwnerAndMode(int fd, const LockedFile& file) {
  const struct stat& original = file.st;
  struct stat st;
  if (Fstat(fd, &st) != 0) return false;
  if ((st.st_uid != original.st_uid || st.st_gid != original.st_gid) &&
      NoIntr([&] {
        return sys().fchown(fd, original.st_uid, original.st_gid);
      }) != 0) {
    return false;
  }
  return CopyAttrs(file.fd, fd) &&
         NoIntr([&] { return sys().fchmod(fd, original.st_mode & 07777); }) ==
             0;
}

// Ignores a signal for as long as it lives, then restores what the caller
// had: a file size limit then fails a write instead of killing the caller.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int sig) : sig_(sig) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    restore_ = sigaction(sig_, &ignore, &old_) == 0;
  }
  ~IgnoredSignal() {
    if (restore_) sigaction(sig_, &old_, nullptr);
  }
  IgnoredSignal(const IgnoredSignal&) = delete;
  IgnoredSignal& operator=(const IgnoredSignal&) = delete;

 private:
  int sig_;
  bool restore_;
  struct sigaction old_ {};
};

}  // namespace

void Checksum::AddWord(uint64_t word) {
  sum_ += word;
  sum_of_sums_ += sum_;
}

void Checksum::Add(const char* data, size_t n) {
  size_t filled = static_cast<size_t>(length_ % 8);
  length_ += n;
  uint64_t word;
  if (filled != 0) {
    size_t take = std::min(n, 8 - filled);
    std::memcpy(partial_ + filled, data, take);
    data += take;
    n -= take;
    if (filled + take < 8) return;
    std::memcpy(&word, partial_, 8);
    AddWord(word);
  }
  for (; n >= 8; data += 8, n -= 8) {
    std::memcpy(&word, data, 8);
    AddWord(word);
  }
  std::memcpy(partial_, data, n);
}

bool Checksum::operator==(const Checksum& other) const {
  return sum_ == other.sum_ && sum_of_sums_ == other.sum_of_sums_ &&
         length_ == other.length_ &&
         std::memcmp(partial_, other.partial_, length_ % 8) == 0;
}

void SetLockWaitMs(long ms) { g_lock_wait_ms = ms; }

int32_t OpenLocked(const char* path, LockedFile* file) {
  int64_t deadline = NowMs() + g_lock_wait_ms;
  // Pauses between tries as the lock wait makes them, so that whoever
  // keeps changing the directory cannot make a run spin.
  Backoff backoff(deadline);
  for (;;) {
    int32_t status = QV_E_NOMEM;
    try {
      status = LockAndOpen(path, deadline, file);
    } catch (...) {
    }
    if (status == QV_OK) return QV_OK;
    Release(file);
    if (status != kAgain) return status;
    if (!backoff.Wait()) return QV_E_LOCK;
  }
}

bool StillAsOpened(const LockedFile& file) {
  struct stat now;
  if (Fstat(file.fd, &now) != 0 || now.st_size != file.st.st_size ||
      now.st_mtim.tv_sec != file.st.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != file.st.st_mtim.tv_nsec ||
      now.st_ctim.tv_sec != file.st.st_ctim.tv_sec ||
      now.st_ctim.tv_nsec != file.st.st_ctim.tv_nsec) {
    return false;
  }
  return PathNames(file.path, file.st);
}

uint64_t FileSource::size() const {
  return static_cast<uint64_t>(file_->st.st_size);
}

ssize_t FileSource::ReadAt(uint64_t offset, char* buf, size_t n) const {
  if (summing_ && offset > summed_to_ && !SumUpTo(offset)) return -1;
  ssize_t got = NoIntr([&] {
    return sys().pread(file_->fd, buf, n, static_cast<off_t>(offset));
  });
  if (summing_ && got > 0 && offset + got > summed_to_) {
    size_t seen = static_cast<size_t>(summed_to_ - offset);
    sum_.Add(buf + seen, static_cast<size_t>(got) - seen);
    summed_to_ = offset + got;
  }
  return got;
}

bool FileSource::SumUpTo(uint64_t offset) const {
  char buf[4096];
  while (summed_to_ < offset) {
    size_t n = static_cast<size_t>(
        std::min<uint64_t>(sizeof buf, offset - summed_to_));
    ssize_t got = NoIntr([&] {
      return sys().pread(file_->fd, buf, n, static_cast<off_t>(summed_to_));
    });
    if (got <= 0) return false;
    sum_.Add(buf, static_cast<size_t>(got));
    summed_to_ += got;
  }
  return true;
}

void FileSource::BeginChecksum() {
  summing_ = true;
  summed_to_ = 0;
  sum_ = Checksum();
}

bool FileSource::EndChecksum(Checksum* sum) {
  bool ok = SumUpTo(size());
  summing_ = false;
  *sum = sum_;
  return ok;
}

int32_t Commit(const LockedFile& file, FileSource* source,
               const ConfigText& config) {
  // The edits are offsets into the file as it was opened: someone who
  // ignored the lock and wrote to it since would be overwritten, or worse.
  if (file.read_only || !StillOurs(file)) return QV_E_COMMIT;
  IgnoredSignal size_limit(SIGXFSZ);
  int fd = -1;
  std::string temp;
  bool ok = false;
  try {
    fd = CreateTemp(file, O_WRONLY, &temp);
    if (fd >= 0) {
      FdSink sink(fd);
      Checksum copied;
      source->BeginChecksum();
      ok = config.Write(&sink) && source->EndChecksum(&copied) &&
           copied == file.opened && KeepOwnerAndMode(fd, file) &&
           NoIntr([&] { return sys().fsync(fd); }) == 0;
    }
  } catch (...) {
    ok = false;
  }
  if (fd >= 0) ok = sys().close(fd) == 0 && ok;  // never retried: fd is gone
  // The last look: a change made while the copy was written and synced.
  ok = ok && StillOurs(file);
  if (!ok || NoIntr([&] {
               return sys().renameat(file.dir_fd, temp.c_str(), file.dir_fd,
                                     file.name.c_str());
             }) != 0) {
    if (fd >= 0) {
      NoIntr([&] { return sys().unlinkat(file.dir_fd, temp.c_str(), 0); });
    }
    return QV_E_COMMIT;
  }
  // Makes the rename durable.  Where directories cannot be synced (the
  // fsync is refused as meaningless) the rename stands as the system keeps
  // it.
  return NoIntr([&] { return sys().fsync(file.dir_fd); }) == 0 ||
                 errno == EINVAL || errno == EBADF || errno == EISDIR
             ? QV_OK
             : QV_E_COMMIT;
}

void Release(LockedFile* file) {
  if (file->lock_fd >= 0) {
    try {
      std::lock_guard<std::mutex> guard(g_held_mutex);
      g_held.erase(Id(file->lock_st));
    } catch (...) {  // a mutex that cannot be locked: nothing to undo
    }
  }
  CloseFd(file->fd);
  CloseFd(file->dir_fd);
  CloseFd(file->lock_fd);  // drops the lock
  file->fd = file->dir_fd = file->lock_fd = -1;
  file->read_only = false;
}

}  // namespace quvask
