#include "store_file.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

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

int Stat(const char* path, struct stat* st) {
  return NoIntr([&] { return sys().stat(path, st); });
}

int Fstat(int fd, struct stat* st) {
  return NoIntr([&] { return sys().fstat(fd, st); });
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

int OpenHigh(const char* path, int flags, mode_t mode) {
  return MoveHigh(NoIntr([&] { return sys().open(path, flags, mode); }));
}

bool IsBusy(int err) { return err == EWOULDBLOCK || err == EAGAIN; }

// Opens a file that must be a regular one without blocking on a FIFO or a
// lease, waiting for a lease to go until `deadline`; the descriptor then
// blocks as usual.  Returns QV_OK, QV_E_LOCK (still leased at the
// deadline) or `otherwise`.
int32_t OpenRegular(const char* path, int flags, mode_t mode, int64_t deadline,
                    int32_t otherwise, int* fd, struct stat* st) {
  flags |= O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
  Backoff backoff(deadline);
  while ((*fd = OpenHigh(path, flags, mode)) < 0) {
    if (!IsBusy(errno)) return otherwise;
    if (!backoff.Wait()) return QV_E_LOCK;
  }
  int fl = sys().fcntl(*fd, F_GETFL, 0);
  if (Fstat(*fd, st) != 0 || !S_ISREG(st->st_mode) || fl == -1 ||
      sys().fcntl(*fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    CloseFd(*fd);
    *fd = -1;
    return otherwise;
  }
  return QV_OK;
}

// The lock file's mode: read and write for each class of users that may
// write the configuration, nothing for the others.
mode_t LockMode(mode_t config) {
  return (config & S_IWUSR ? S_IRUSR | S_IWUSR : 0) |
         (config & S_IWGRP ? S_IRGRP | S_IWGRP : 0) |
         (config & S_IWOTH ? S_IROTH | S_IWOTH : 0);
}

// Gives the lock file the configuration's owner and group and the mode
// that LockMode says, as far as this process may.  It is made 0600 by its
// creator, so whatever fails here leaves it no wider than that.
void FitLockFile(int fd, struct stat* lock, const struct stat& config) {
  if (lock->st_uid != config.st_uid || lock->st_gid != config.st_gid) {
    if (sys().fchown(fd, config.st_uid, config.st_gid) != 0) {
      sys().fchown(fd, static_cast<uid_t>(-1), config.st_gid);
    }
  }
  if ((lock->st_mode & 07777) != LockMode(config.st_mode)) {
    sys().fchmod(fd, LockMode(config.st_mode));
  }
}

// Opens, or creates, the lock file.
int32_t OpenLockFile(const std::string& path, const struct stat& config,
                     int64_t deadline, int* fd, struct stat* st) {
  int32_t status = OpenRegular(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600,
                               deadline, QV_E_LOCK, fd, st);
  if (status != QV_OK && errno == EEXIST) {
    status = OpenRegular(path.c_str(), O_RDWR, 0, deadline, QV_E_LOCK, fd, st);
  }
  if (status == QV_OK) FitLockFile(*fd, st, config);
  return status;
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

// True if `path` still names the file that `opened` describes, with the
// same size and times.
bool Unchanged(const std::string& path, const struct stat& opened) {
  struct stat now;
  return Stat(path.c_str(), &now) == 0 && Id(now) == Id(opened) &&
         now.st_size == opened.st_size &&
         now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
}

// The names beside the absolute `path`: its directory, the lock file, and
// the prefix of its temporary files, ".NAME.qvtmp.".
struct Names {
  explicit Names(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    dir = slash == 0 ? "/" : path.substr(0, slash);
    lock = dir + "/." + name + ".lock";
    temp_prefix = "." + name + ".qvtmp.";
  }
  std::string dir, lock, temp_prefix;
};

// Creates a new, empty temporary file in `dir`, readable by its owner
// only.  Returns its descriptor, or -1.
int CreateTemp(const Names& names, std::string* path) {
  std::string stem = names.dir + "/" + names.temp_prefix +
                     std::to_string(static_cast<long>(getpid())) + ".";
  for (int n = 0; n < 100; ++n) {
    *path = stem + std::to_string(n);
    int fd = NoIntr([&] {
      return sys().open(path->c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
    });
    if (fd >= 0) {
      fd = MoveHigh(fd);
      if (fd < 0) NoIntr([&] { return sys().unlink(path->c_str()); });
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Removes the temporary files that commits killed midway left.  Only the
// holder of the lock commits, so under the lock none is live.
void SweepTemps(const Names& names) {
  DIR* d = opendir(names.dir.c_str());
  if (d == nullptr) return;
  const std::string& prefix = names.temp_prefix;
  while (struct dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
      std::string stale = names.dir + "/" + e->d_name;
      NoIntr([&] { return sys().unlink(stale.c_str()); });
    }
  }
  closedir(d);
}

// Gives the temporary file the original's owner and mode.
bool KeepOwnerAndMode(int fd, const struct stat& original) {
  struct stat st;
  if (Fstat(fd, &st) != 0) return false;
  if ((st.st_uid != original.st_uid || st.st_gid != original.st_gid) &&
      NoIntr([&] {
        return sys().fchown(fd, original.st_uid, original.st_gid);
      }) != 0) {
    return false;
  }
  return NoIntr([&] { return sys().fchmod(fd, original.st_mode & 07777); }) ==
         0;
}

// LockAndOpen's result when what it locked or opened has been replaced
// meanwhile: everything is released and tried again.
constexpr int32_t kAgain = -1;

// Takes the lock for the file that `path` names and opens that file.
int32_t LockAndOpen(const char* path, int64_t deadline, LockedFile* file) {
  std::unique_ptr<char, decltype(&std::free)> real(
      sys().realpath(path, nullptr), &std::free);
  if (real == nullptr) return errno == ENOMEM ? QV_E_NOMEM : QV_E_NOFILE;
  file->path = real.get();
  Names names(file->path);

  struct stat config, lock;
  if (Stat(file->path.c_str(), &config) != 0) return QV_E_NOFILE;
  if (Stat(names.lock.c_str(), &lock) == 0 && IsHeld(lock)) return QV_E_LOCK;
  int32_t status = OpenLockFile(names.lock, config, deadline, &file->lock_fd,
                                &file->lock_st);
  if (status != QV_OK) return status;
  status = WaitForLock(file->lock_fd, deadline);
  if (status != QV_OK) return status;
  // Someone who may write the directory could have replaced the lock file.
  if (Stat(names.lock.c_str(), &lock) != 0 || Id(lock) != Id(file->lock_st)) {
    return kAgain;
  }
  status = OpenRegular(file->path.c_str(), O_RDWR, 0, deadline, QV_E_NOFILE,
                       &file->fd, &file->st);
  if (status != QV_OK) return status;
  // The name may have moved on to another file since it was resolved.
  struct stat named;
  if (Stat(path, &named) != 0 || Id(named) != Id(file->st)) return kAgain;
  // A second name would keep the old content once this one is replaced.
  if (file->st.st_nlink > 1) return QV_E_LINKED;
  SweepTemps(names);
  std::lock_guard<std::mutex> guard(g_held_mutex);
  g_held.insert(Id(file->lock_st));
  return QV_OK;
}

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
  for (;;) {
    int32_t status = QV_E_NOMEM;
    try {
      status = LockAndOpen(path, deadline, file);
    } catch (...) {
    }
    if (status == QV_OK) return QV_OK;
    Release(file);
    if (status != kAgain) return status;
    if (NowMs() >= deadline) return QV_E_LOCK;
  }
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
  if (!Unchanged(file.path, file.st)) return QV_E_COMMIT;
  int dir_fd = -1, fd = -1;
  std::string temp;
  bool ok = false;
  try {
    Names names(file.path);
    // Opened now, so that after the rename nothing is left that can fail
    // but its sync.  A directory this process may not read still takes
    // the rename; it is then not synced.
    dir_fd = OpenHigh(names.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir_fd >= 0 || errno == EACCES) fd = CreateTemp(names, &temp);
    if (fd >= 0) {
      FdSink sink(fd);
      Checksum copied;
      source->BeginChecksum();
      ok = config.Write(&sink) && source->EndChecksum(&copied) &&
           copied == file.opened && KeepOwnerAndMode(fd, file.st) &&
           NoIntr([&] { return sys().fsync(fd); }) == 0;
    }
  } catch (...) {
    ok = false;
  }
  if (fd >= 0) ok = sys().close(fd) == 0 && ok;  // never retried: fd is gone
  // The last look: a change made while the copy was written and synced.
  ok = ok && Unchanged(file.path, file.st);
  if (!ok || NoIntr([&] {
               return sys().rename(temp.c_str(), file.path.c_str());
             }) != 0) {
    if (fd >= 0) NoIntr([&] { return sys().unlink(temp.c_str()); });
    CloseFd(dir_fd);
    return QV_E_COMMIT;
  }
  // Makes the rename durable.  Where directories cannot be synced (the
  // directory could not be opened for reading, or its fsync is refused as
  // meaningless) the rename stands as the system keeps it.
  if (dir_fd < 0) return QV_OK;
  ok = NoIntr([&] { return sys().fsync(dir_fd); }) == 0 || errno == EINVAL ||
       errno == EBADF || errno == EISDIR;
  CloseFd(dir_fd);
  return ok ? QV_OK : QV_E_COMMIT;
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
  CloseFd(file->lock_fd);  // drops the lock
  file->fd = file->lock_fd = -1;
}

}  // namespace quvask
