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

// XXH64's primes.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87u;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Fu;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9u;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63u;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5u;

uint64_t RotateLeft(uint64_t x, int r) { return x << r | x >> (64 - r); }

// The little-endian words XXH64 reads, from bytes at any address.
// (Compilers make one load of each where the system allows it.)
uint64_t Read64(const unsigned char* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 |
         uint64_t{p[3]} << 24 | uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 |
         uint64_t{p[6]} << 48 | uint64_t{p[7]} << 56;
}
uint64_t Read32(const unsigned char* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 |
         uint64_t{p[3]} << 24;
}

uint64_t Round(uint64_t lane, uint64_t word) {
  return RotateLeft(lane + word * kPrime2, 31) * kPrime1;
}

uint64_t MergeLane(uint64_t hash, uint64_t lane) {
  return (hash ^ Round(0, lane)) * kPrime1 + kPrime4;
}

// One stripe of 32 bytes, a word into each lane.
void AddStripe(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d,
               const unsigned char* p) {
  a = Round(a, Read64(p));
  b = Round(b, Read64(p + 8));
  c = Round(c, Read64(p + 16));
  d = Round(d, Read64(p + 24));
}

}  // namespace

Checksum::Checksum() : lanes_{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1} {}

void Checksum::Add(const char* bytes, size_t n) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes);
  size_t filled = static_cast<size_t>(length_ % kStripe);
  length_ += n;
  if (filled + n < kStripe) {
    if (n != 0) std::memcpy(stripe_ + filled, data, n);
    return;
  }
  // Every file opened is hashed once, and again when it is copied: the
  // lanes in locals (the members could alias the bytes read), where they
  // stay in registers and go on side by side.
  uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  if (filled != 0) {
    size_t take = kStripe - filled;
    std::memcpy(stripe_ + filled, data, take);
    data += take;
    n -= take;
    AddStripe(a, b, c, d, stripe_);
  }
  for (; n >= kStripe; data += kStripe, n -= kStripe) {
    AddStripe(a, b, c, d, data);
  }
  lanes_[0] = a;
  lanes_[1] = b;
  lanes_[2] = c;
  lanes_[3] = d;
  if (n != 0) std::memcpy(stripe_, data, n);
}

uint64_t Checksum::Digest() const {
  uint64_t hash;
  if (length_ >= kStripe) {
    hash = RotateLeft(lanes_[0], 1) + RotateLeft(lanes_[1], 7) +
           RotateLeft(lanes_[2], 12) + RotateLeft(lanes_[3], 18);
    for (uint64_t lane : lanes_) hash = MergeLane(hash, lane);
  } else {
    hash = kPrime5;  // plus the seed, 0
  }
  hash += length_;
  // The bytes after the last whole stripe.
  const unsigned char* p = stripe_;
  size_t left = static_cast<size_t>(length_ % kStripe);
  for (; left >= 8; p += 8, left -= 8) {
    hash = RotateLeft(hash ^ Round(0, Read64(p)), 27) * kPrime1 + kPrime4;
  }
  if (left >= 4) {
    hash = RotateLeft(hash ^ Read32(p) * kPrime1, 23) * kPrime2 + kPrime3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; ++p, --left) {
    hash = RotateLeft(hash ^ *p * kPrime5, 11) * kPrime1;
  }
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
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
