#include "store_file.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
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

// Reads exactly n bytes of the file at `offset`; false on an error or an
// early end.
bool FileSource::ReadFully(uint64_t offset, char* buf, size_t n) const {
  while (n > 0) {
    ssize_t got = NoIntr([&] {
      return sys().pread(file_->fd, buf, n, static_cast<off_t>(offset));
    });
    if (got <= 0) return false;
    buf += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

ssize_t FileSource::ReadAt(uint64_t offset, char* buf, size_t n) const {
  if (differs_) return -1;
  if (offset >= size()) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size() - offset));
  // What the open's pass has not read yet is read and hashed; the rest is
  // compared.
  size_t seen = n;
  if (hashing_) {
    seen =
        offset >= hashed_to_
            ? 0
            : static_cast<size_t>(std::min<uint64_t>(n, hashed_to_ - offset));
  }
  if (seen > 0 && !Verified(offset, buf, seen)) return -1;
  if (seen < n && !Fresh(offset + seen, buf + seen, n - seen)) return -1;
  return static_cast<ssize_t>(n);
}

bool FileSource::Fresh(uint64_t offset, char* buf, size_t n) const {
  if (!HashUpTo(offset) || !ReadFully(offset, buf, n)) return false;
  Hash(buf, n);
  return true;
}

void FileSource::Hash(const char* data, size_t n) const {
  while (n > 0) {
    size_t take = static_cast<size_t>(
        std::min<uint64_t>(n, kPiece - hashed_to_ % kPiece));
    piece_.Add(data, take);
    data += take;
    n -= take;
    hashed_to_ += take;
    if (hashed_to_ % kPiece == 0) {
      sums_[hashed_to_ / kPiece - 1] = piece_.Digest();
      piece_ = Checksum();
    }
  }
}

bool FileSource::HashUpTo(uint64_t offset) const {
  cached_ = kNone;  // cache_ holds bytes not yet compared
  while (hashed_to_ < offset) {
    size_t n = static_cast<size_t>(
        std::min<uint64_t>(kPiece - hashed_to_ % kPiece, offset - hashed_to_));
    if (!ReadFully(hashed_to_, cache_, n)) return false;
    Hash(cache_, n);
  }
  return true;
}

uint64_t FileSource::PieceEnd(uint64_t piece) const {
  return std::min((piece + 1) * kPiece, hashing_ ? hashed_to_ : size());
}

bool FileSource::Matches(uint64_t piece, const char* data, size_t n) const {
  Checksum sum;
  sum.Add(data, n);
  // The piece the open's pass is in has only its hash so far.
  bool current = hashing_ && piece == hashed_to_ / kPiece;
  if (sum.Digest() == (current ? piece_.Digest() : sums_[piece])) return true;
  differs_ = true;
  return false;
}

bool FileSource::Cached(uint64_t from, uint64_t to) const {
  return cached_ != kNone && from >= cached_ * kPiece &&
         to <= cached_ * kPiece + cached_size_;
}

bool FileSource::ReadPieces(uint64_t first, char* buf, size_t n) const {
  if (!ReadFully(first * kPiece, buf, n)) return false;
  for (size_t at = 0; at < n; at += kPiece) {
    if (!Matches(first + at / kPiece, buf + at, std::min(kPiece, n - at))) {
      return false;
    }
  }
  return true;
}

bool FileSource::LoadPieces(uint64_t first, uint64_t last) const {
  cached_ = kNone;
  size_t n = static_cast<size_t>(PieceEnd(last) - first * kPiece);
  if (!ReadPieces(first, cache_, n)) return false;
  cached_ = first;
  cached_size_ = n;
  return true;
}

bool FileSource::CheckUpTo(uint64_t piece) const {
  for (; copied_to_ < piece; ++copied_to_) {
    if (!Cached(copied_to_ * kPiece, PieceEnd(copied_to_)) &&
        !LoadPieces(copied_to_, copied_to_)) {
      return false;
    }
  }
  return true;
}

bool FileSource::Verified(uint64_t offset, char* buf, size_t n) const {
  const uint64_t end = offset + n;
  if (copying_ && !CheckUpTo(offset / kPiece)) return false;
  for (uint64_t at = offset; at < end;) {
    const uint64_t piece = at / kPiece, begin = piece * kPiece;
    const uint64_t piece_end = PieceEnd(piece);
    char* out = buf + (at - offset);
    if (at == begin && piece_end <= end && !Cached(at, piece_end)) {
      // Whole pieces, straight into the caller's buffer: every piece up to
      // the last that ends within it.
      uint64_t last = piece_end;
      while (last < end && PieceEnd(last / kPiece) <= end) {
        last = PieceEnd(last / kPiece);
      }
      if (!ReadPieces(piece, out, static_cast<size_t>(last - at))) return false;
      at = last;
      continue;
    }
    // A piece the read takes part of, and the next with it if the read
    // goes on into it: a small read across a border is one read of both.
    const uint64_t to = std::min(end, piece_end);
    if (!Cached(at, to) &&
        !LoadPieces(piece, end > piece_end && piece_end < PieceEnd(piece + 1)
                               ? piece + 1
                               : piece)) {
      return false;
    }
    std::memcpy(out, cache_ + (at - cached_ * kPiece),
                static_cast<size_t>(to - at));
    at = to;
  }
  if (copying_) copied_to_ = std::max(copied_to_, (end - 1) / kPiece + 1);
  return true;
}

void FileSource::BeginHashing() {
  uint64_t pieces = (size() + kPiece - 1) / kPiece;
  if (pieces > PTRDIFF_MAX / sizeof(uint64_t)) throw std::bad_alloc();
  sums_.reset(new uint64_t[static_cast<size_t>(pieces)]);
  hashing_ = true;
  hashed_to_ = 0;
  piece_ = Checksum();
  cached_ = kNone;
}

bool FileSource::EndHashing() {
  bool ok = HashUpTo(size());
  if (ok && hashed_to_ % kPiece != 0) {
    sums_[hashed_to_ / kPiece] = piece_.Digest();
  }
  hashing_ = false;
  return ok && !differs_;
}

void FileSource::BeginCopy() {
  copying_ = true;
  copied_to_ = 0;
  cached_ = kNone;  // the copy reads every piece again
}

bool FileSource::EndCopy() {
  bool ok = !differs_ && CheckUpTo((size() + kPiece - 1) / kPiece);
  copying_ = false;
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
      source->BeginCopy();
      ok = config.Write(&sink) && source->EndCopy() &&
           KeepOwnerAndMode(fd, file) &&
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
