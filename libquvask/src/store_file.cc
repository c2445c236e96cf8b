#include "store_file.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "quvask.h"
#include "sys.h"

namespace quvask {
namespace {

long g_lock_wait_ms = 30000;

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
  file->lock.name = LockFileName(file->name);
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
  int32_t status =
      TakeLock(file->dir_fd, file->temp_prefix, config, deadline, &file->lock);
  file->read_only = status == kReadOnly;
  if (!file->read_only && status != QV_OK) return status;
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
  if (!file->read_only) SweepTemps(*file);
  return QV_OK;
}

// True if the file, its name in its directory and the lock file are all
// still as the open left them.
bool StillOurs(const LockedFile& file) {
  return StillAsOpened(file) && Names(file.dir_fd, file.name, file.st) &&
         LockFileStands(file.dir_fd, file.lock);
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

void Checksum::AddWord(uint64_t index, uint64_t word) {
  int lane = static_cast<int>(index % kLanes);
  sum_[lane] += word;
  sum_of_sums_[lane] += sum_[lane];
}

void Checksum::Add(const char* data, size_t n) {
  uint64_t words = length_ / 8;  // whole words added so far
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
    AddWord(words++, word);
  }
  for (; n >= 8 && words % kLanes != 0; data += 8, n -= 8) {
    std::memcpy(&word, data, 8);
    AddWord(words++, word);
  }
  // Every file opened is summed once, and again when it is copied: the
  // lanes a word at a time each, in locals (the members could alias the
  // bytes read), which the compiler may also add side by side.
  uint64_t sum[kLanes], sums[kLanes];
  std::memcpy(sum, sum_, sizeof sum);
  std::memcpy(sums, sum_of_sums_, sizeof sums);
  for (; n >= 8 * kLanes; data += 8 * kLanes, n -= 8 * kLanes) {
    uint64_t w[kLanes];
    std::memcpy(w, data, sizeof w);
    for (int lane = 0; lane < kLanes; ++lane) {
      sum[lane] += w[lane];
      sums[lane] += sum[lane];
    }
    words += kLanes;
  }
  std::memcpy(sum_, sum, sizeof sum);
  std::memcpy(sum_of_sums_, sums, sizeof sums);
  for (; n >= 8; data += 8, n -= 8) {
    std::memcpy(&word, data, 8);
    AddWord(words++, word);
  }
  std::memcpy(partial_, data, n);
}

bool Checksum::operator==(const Checksum& other) const {
  return std::memcmp(sum_, other.sum_, sizeof sum_) == 0 &&
         std::memcmp(sum_of_sums_, other.sum_of_sums_, sizeof sum_of_sums_) ==
             0 &&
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
    fd = CreateTemp(file.dir_fd, file.temp_prefix, O_WRONLY, &temp);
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
  CloseFd(file->fd);
  CloseFd(file->dir_fd);
  ReleaseLock(&file->lock);  // drops the lock
  file->fd = file->dir_fd = -1;
  file->read_only = false;
}

}  // namespace quvask
