#include "store_file.h"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "quvask.h"
#include "sys.h"

namespace quvask {
namespace {

long g_lock_wait_ms = 30000;

// Files this process holds open.  A second open of one of them would share
// the process's record lock instead of waiting for it, and closing it would
// drop that lock, so it is refused.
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

long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000;
  nanosleep(&ts, nullptr);
}

void CloseFd(int fd) { sys().close(fd); }

// Takes the exclusive lock on fd, polling until `deadline`.
int32_t WaitForLock(int fd, long deadline) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  long pause = 1;
  for (;;) {
    if (sys().lock(fd, F_SETLK, &fl) == 0) return QV_OK;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) return QV_E_LOCK;
    if (NowMs() >= deadline) return QV_E_LOCK;
    SleepMs(pause);
    pause = pause < 50 ? pause * 2 : 50;
  }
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

// True if the file behind fd is still as `opened` describes it.
bool Unchanged(int fd, const struct stat& opened) {
  struct stat now;
  return NoIntr([&] { return sys().fstat(fd, &now); }) == 0 &&
         now.st_size == opened.st_size &&
         now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
}

// The directory of the absolute `path`, and the name that its temporary
// files start with: ".NAME.qvtmp.".
void TempNames(const std::string& path, std::string* dir, std::string* prefix) {
  size_t slash = path.rfind('/');
  *dir = slash == 0 ? "/" : path.substr(0, slash);
  *prefix = "." + path.substr(slash + 1) + ".qvtmp.";
}

// Creates a new, empty temporary file in `dir`, readable by its owner
// only.  Returns its descriptor, or -1.
int CreateTemp(const std::string& dir, const std::string& prefix,
               std::string* path) {
  std::string stem =
      dir + "/" + prefix + std::to_string(static_cast<long>(getpid())) + ".";
  for (int n = 0; n < 100; ++n) {
    *path = stem + std::to_string(n);
    int fd = NoIntr([&] {
      return sys().open(path->c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
    });
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Removes the temporary files that commits killed midway left in `dir`.
// Only the holder of the lock commits, so under the lock none is live.
void SweepTemps(const std::string& dir, const std::string& prefix) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
      std::string stale = dir + "/" + e->d_name;
      NoIntr([&] { return sys().unlink(stale.c_str()); });
    }
  }
  closedir(d);
}

// Gives the temporary file the original's owner and mode.
bool KeepOwnerAndMode(int fd, const struct stat& original) {
  struct stat st;
  if (NoIntr([&] { return sys().fstat(fd, &st); }) != 0) return false;
  if ((st.st_uid != original.st_uid || st.st_gid != original.st_gid) &&
      NoIntr([&] {
        return sys().fchown(fd, original.st_uid, original.st_gid);
      }) != 0) {
    return false;
  }
  return NoIntr([&] { return sys().fchmod(fd, original.st_mode & 07777); }) ==
         0;
}

// Makes the rename in `dir` durable.  A file system that cannot sync a
// directory says EINVAL; the rename then stands as the system keeps it.
bool SyncDir(const std::string& dir) {
  int fd = NoIntr([&] {
    return sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  });
  if (fd < 0) return false;
  bool ok = NoIntr([&] { return sys().fsync(fd); }) == 0 || errno == EINVAL;
  CloseFd(fd);
  return ok;
}

}  // namespace

void SetLockWaitMs(long ms) { g_lock_wait_ms = ms; }

int32_t OpenLocked(const char* path, LockedFile* file) {
  long deadline = NowMs() + g_lock_wait_ms;
  for (;;) {
    char* real = sys().realpath(path, nullptr);
    if (real == nullptr) return QV_E_NOFILE;
    std::string resolved(real);
    std::free(real);

    struct stat st;
    if (NoIntr([&] { return sys().stat(resolved.c_str(), &st); }) != 0 ||
        !S_ISREG(st.st_mode)) {
      return QV_E_NOFILE;
    }
    if (IsHeld(st)) return QV_E_LOCK;
    int fd = NoIntr([&] {
      return sys().open(resolved.c_str(),
                        O_RDWR | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0);
    });
    if (fd < 0) return QV_E_NOFILE;
    int32_t status = WaitForLock(fd, deadline);
    if (status != QV_OK) {
      CloseFd(fd);
      return status;
    }

    // The file may have been replaced while this waited; then the lock
    // guards a file that is gone, and the new one is tried instead.
    struct stat locked, now;
    if (NoIntr([&] { return sys().fstat(fd, &locked); }) != 0) {
      CloseFd(fd);
      return QV_E_NOFILE;
    }
    if (NoIntr([&] { return sys().stat(path, &now); }) != 0 ||
        Id(locked) != Id(now)) {
      CloseFd(fd);
      if (NowMs() >= deadline) return QV_E_LOCK;
      continue;
    }
    // A second name would keep the old content once this one is replaced.
    if (locked.st_nlink > 1) {
      CloseFd(fd);
      return QV_E_LINKED;
    }
    std::string dir, prefix;
    TempNames(resolved, &dir, &prefix);
    SweepTemps(dir, prefix);

    try {
      std::lock_guard<std::mutex> guard(g_held_mutex);
      g_held.insert(Id(locked));
    } catch (const std::bad_alloc&) {
      CloseFd(fd);
      return QV_E_NOMEM;
    }
    file->fd = fd;
    file->path = std::move(resolved);
    file->st = locked;
    return QV_OK;
  }
}

uint64_t FileSource::size() const {
  return static_cast<uint64_t>(file_->st.st_size);
}

ssize_t FileSource::ReadAt(uint64_t offset, char* buf, size_t n) const {
  return NoIntr([&] {
    return sys().pread(file_->fd, buf, n, static_cast<off_t>(offset));
  });
}

int32_t Commit(const LockedFile& file, const ConfigText& config) {
  // The edits are offsets into the file as it was opened: someone who
  // ignored the lock and wrote to it since would be overwritten, or worse.
  if (!Unchanged(file.fd, file.st)) return QV_E_COMMIT;
  std::string dir, prefix, temp;
  TempNames(file.path, &dir, &prefix);
  int fd = CreateTemp(dir, prefix, &temp);
  if (fd < 0) return QV_E_COMMIT;
  FdSink sink(fd);
  bool ok = false;
  try {
    ok = config.Write(&sink) && KeepOwnerAndMode(fd, file.st) &&
         NoIntr([&] { return sys().fsync(fd); }) == 0;
  } catch (const std::bad_alloc&) {
  }
  ok = sys().close(fd) == 0 && ok;  // never retried: the fd is gone
  if (!ok || NoIntr([&] {
               return sys().rename(temp.c_str(), file.path.c_str());
             }) != 0) {
    NoIntr([&] { return sys().unlink(temp.c_str()); });
    return QV_E_COMMIT;
  }
  return SyncDir(dir) ? QV_OK : QV_E_COMMIT;
}

void Release(LockedFile* file) {
  if (file->fd < 0) return;
  {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    g_held.erase(Id(file->st));
  }
  CloseFd(file->fd);
  file->fd = -1;
}

}  // namespace quvask
