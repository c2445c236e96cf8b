#include "lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "quvask.h"
#include "sys.h"

namespace quvask {
namespace {

// Lock files this process holds.
std::mutex g_held_mutex;
std::set<std::pair<dev_t, ino_t>> g_held;

std::pair<dev_t, ino_t> Id(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

bool IsHeld(const struct stat& st) {
  std::lock_guard<std::mutex> guard(g_held_mutex);
  return g_held.count(Id(st)) != 0;
}

// A descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  OwnedFd() = default;
  ~OwnedFd() { CloseFd(fd_); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  void Reset(int fd) {
    CloseFd(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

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

// The first half of the judgement of a lock file, on what fstatat tells:
// a regular file with one link, owned by this process's user or by the
// configuration's, with the configuration's group and LockMode.  The
// second half, once it is open, is LockFileIsBare.
bool Acceptable(const struct stat& lock, const struct stat& config) {
  return S_ISREG(lock.st_mode) && lock.st_nlink == 1 &&
         (lock.st_uid == geteuid() || lock.st_uid == config.st_uid) &&
         lock.st_gid == config.st_gid &&
         (lock.st_mode & 07777) == LockMode(config.st_mode);
}

// True if `now` is the file `seen` was, the same by every measure that
// making it acceptable, or putting another file under its name, changes:
// the inode, the link count (a link or an unlink), the owner and group (a
// chown), the mode (a chmod), and the change time.
bool Unchanged(const struct stat& now, const struct stat& seen) {
  return SameFile(now, seen) && now.st_nlink == seen.st_nlink &&
         now.st_uid == seen.st_uid && now.st_gid == seen.st_gid &&
         now.st_mode == seen.st_mode &&
         now.st_ctim.tv_sec == seen.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec;
}

// What a failure to open or make the lock file, with errno `err`, tells
// the caller: a read-only file system; a caller who may not write the
// file (only those who may can open the lock file) or the directory; a
// name too long for a lock file beside it; or a lock not obtained.
int32_t LockFileError(int err) {
  if (err == EROFS) return kReadOnly;
  if (err == EACCES || err == ENAMETOOLONG) return QV_E_NOFILE;
  return QV_E_LOCK;
}

// Makes a new lock file under a temporary name, into lock->fd, and fits
// it before anyone can see it as the lock file: the configuration's owner
// and group as far as this process may give them, no extended attribute
// but the security labels (a default ACL of the directory comes with a
// new file, and would open it to users the mode shuts out), LockMode,
// synced.  Returns QV_OK with the name in *temp, or a status; nothing is
// left in the directory on failure.
int32_t MakeLockFile(int dir, const std::string& temp_prefix,
                     const struct stat& config, LockFile* lock,
                     std::string* temp) {
  int fd = CreateTemp(dir, temp_prefix, O_RDWR, temp);
  if (fd < 0) return LockFileError(errno);
  lock->fd = fd;
  if (sys().fchown(fd, config.st_uid, config.st_gid) != 0) {
    sys().fchown(fd, static_cast<uid_t>(-1), config.st_gid);
  }
  if (!StripAttrs(fd) ||
      NoIntr([&] { return sys().fchmod(fd, LockMode(config.st_mode)); }) != 0 ||
      NoIntr([&] { return sys().fsync(fd); }) != 0) {
    Unlink(dir, *temp);
    return QV_E_LOCK;
  }
  return QV_OK;
}

// Gives the fitted lock file `temp` the lock file's name, which nothing
// had a moment ago: as a second link, which fails if another run made one
// meanwhile, and then without the temporary name.  Returns QV_OK, kAgain
// (another run's lock file stands there now, or the holder's sweep took
// `temp`) or QV_E_LOCK.
int32_t PlaceLockFile(int dir, const std::string& name,
                      const std::string& temp) {
  if (NoIntr([&] {
        return sys().linkat(dir, temp.c_str(), dir, name.c_str());
      }) != 0) {
    int err = errno;
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP) {
      // A file system without hard links: renamed into place while the
      // name still stands for nothing, which leaves the moment between the
      // look and the rename.
      struct stat now;
      if (StatAt(dir, name, &now) == 0 || errno != ENOENT) {
        Unlink(dir, temp);
        return kAgain;
      }
      if (NoIntr([&] {
            return sys().renameat(dir, temp.c_str(), dir, name.c_str());
          }) == 0) {
        return QV_OK;
      }
      err = errno;
    }
    Unlink(dir, temp);
    return err == EEXIST || err == ENOENT ? kAgain : QV_E_LOCK;
  }
  // Until the temporary name goes the lock file has two links: a run that
  // looks at it then finds it wanting, but its look again before it
  // replaces it sees the link count fall (ReplaceLockFile).
  if (NoIntr([&] { return sys().unlinkat(dir, temp.c_str(), 0); }) != 0 &&
      errno != ENOENT) {  // ENOENT: swept by the holder of another lock
    return QV_E_LOCK;
  }
  return QV_OK;
}

// Renames the fitted lock file `temp` over the lock file `seen`, found
// wanting at the first look (`seen_fd` is open on it if it was wanting in
// its attributes alone; else -1), if it is still that very file and still
// wanting.  Returns QV_OK, kAgain (it is not, or the holder's sweep took
// `temp`) or QV_E_LOCK.
int32_t ReplaceLockFile(int dir, const std::string& name,
                        const std::string& temp, const struct stat& config,
                        const struct stat& seen, int seen_fd) {
  // The look again, judged as the first: it relies on this, that whatever
  // makes the file acceptable or puts another under its name changes one
  // of the measures Unchanged compares (a run that linked its new lock
  // file here and then removes its temporary name changes the link
  // count), or its attributes, which are read again.  The change time
  // alone could not be relied on: where time stamps are coarse (ramfs;
  // Linux's other file systems before 6.13) an unlink within one tick
  // leaves it as it was.  What it cannot see is a change in the moment
  // between this look and the rename: POSIX has no rename that compares.
  struct stat now;
  bool again = StatAt(dir, name, &now) != 0 || !Unchanged(now, seen);
  if (!again && Acceptable(now, config)) {  // wanting in its attributes
    bool bare = true;                       // or not known: again
    if (seen_fd >= 0 && !LockFileIsBare(seen_fd, &bare)) {
      Unlink(dir, temp);
      return QV_E_LOCK;
    }
    again = bare;
  }
  if (again) {
    Unlink(dir, temp);
    return kAgain;
  }
  if (NoIntr([&] {
        return sys().renameat(dir, temp.c_str(), dir, name.c_str());
      }) != 0) {
    bool swept = errno == ENOENT;
    Unlink(dir, temp);
    return swept ? kAgain : QV_E_LOCK;
  }
  return QV_OK;
}

// Opens the lock file, using the one there if it is what a new one would
// be, or else making one and linking it into place or renaming it over
// the one found wanting, into lock->fd and lock->st.  Returns QV_OK,
// kAgain, kReadOnly, QV_E_NOFILE (see LockFileError) or QV_E_LOCK.
int32_t OpenLockFile(int dir, const std::string& temp_prefix,
                     const struct stat& config, int64_t deadline,
                     LockFile* lock) {
  struct stat seen;
  bool exists = StatAt(dir, lock->name, &seen) == 0;
  if (!exists && errno != ENOENT) return LockFileError(errno);
  if (exists && IsHeld(seen)) return QV_E_LOCK;
  OwnedFd wanting;  // one wanting in its attributes alone, kept open
  if (exists && Acceptable(seen, config)) {
    int32_t status = OpenSeen(dir, lock->name, O_RDWR, seen, deadline,
                              QV_E_LOCK, &lock->fd, &lock->st);
    if (status == QV_E_LOCK) return LockFileError(errno);
    if (status != QV_OK) return status;
    // A link made since it was looked at.
    if (!Acceptable(lock->st, config)) return kAgain;
    bool bare = false;
    if (!LockFileIsBare(lock->fd, &bare)) return QV_E_LOCK;
    if (bare) return QV_OK;
    // An ACL or another attribute: replaced like any other that is
    // wanting, and its attributes read again just before.
    seen = lock->st;
    wanting.Reset(lock->fd);
    lock->fd = -1;
  }
  // Whoever holds one that is replaced can no longer commit
  // (LockFileStands).  The one found wanting is never locked, written,
  // chowned or chmodded.
  std::string temp;
  int32_t status = MakeLockFile(dir, temp_prefix, config, lock, &temp);
  if (status == QV_OK) {
    status = exists ? ReplaceLockFile(dir, lock->name, temp, config, seen,
                                      wanting.get())
                    : PlaceLockFile(dir, lock->name, temp);
  }
  if (status != QV_OK) return status;
  return Fstat(lock->fd, &lock->st) == 0 ? QV_OK : QV_E_LOCK;
}

// Takes the exclusive lock on fd, polling until `deadline`.  A lock held
// elsewhere fails F_SETLK with EAGAIN or, as POSIX also allows, EACCES:
// both are waited for.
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

}  // namespace

std::string LockFileName(const std::string& name) {
  return "." + name + ".lock";
}

int32_t TakeLock(int dir, const std::string& temp_prefix,
                 const struct stat& config, int64_t deadline, LockFile* lock) {
  int32_t status = OpenLockFile(dir, temp_prefix, config, deadline, lock);
  if (status != QV_OK) return status;
  status = WaitForLock(lock->fd, deadline);
  if (status != QV_OK) return status;
  // Someone who may write the directory may have replaced it meanwhile.
  if (!LockFileStands(dir, *lock)) return kAgain;
  std::lock_guard<std::mutex> guard(g_held_mutex);
  g_held.insert(Id(lock->st));
  lock->noted = true;
  return QV_OK;
}

bool LockFileStands(int dir, const LockFile& lock) {
  return Names(dir, lock.name, lock.st);
}

void ReleaseLock(LockFile* lock) {
  if (lock->noted) {
    try {
      std::lock_guard<std::mutex> guard(g_held_mutex);
      g_held.erase(Id(lock->st));
    } catch (...) {  // a mutex that cannot be locked: nothing to undo
    }
    lock->noted = false;
  }
  CloseFd(lock->fd);  // drops the lock
  lock->fd = -1;
}

}  // namespace quvask
