// The configuration file on disk: opening it under the exclusive lock,
// reading it, and replacing it atomically.
//
// Calling sequence: OpenLocked, then reads through a FileSource (each one
// after StillAsOpened), then at most one Commit, then Release.
//
// Everything happens in the one directory that the file's name resolved
// into at the open: it is opened once, and every later step works relative
// to that descriptor, so that whoever may write the directory, or any
// directory on the way to it, cannot redirect a step to another file.
// Nothing that is not a regular file is opened for writing, and the owner
// and mode of a file are changed only for files this process has just
// created.
//
// The lock is taken on a lock file of its own beside the configuration
// (lock_file.h has its rules); a holder whose lock file was replaced
// fails its commit.  Commit writes a temporary file in the directory,
// syncs it, checks that nobody changed the file, and renames it over the
// file; on any failure before the rename it removes the temporary file and
// the file stays as it was.

#ifndef QUVASK_STORE_FILE_H_
#define QUVASK_STORE_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config_text.h"
#include "lock_file.h"

namespace quvask {

// XXH64 (seed 0) of a run of bytes fed to it in order, in pieces of any
// size: the same as of the bytes fed whole.  A hash of published and
// tested strength (SMHasher): a change of any shape keeps it only by
// chance, about one in 2^64.  It is not made to resist a change crafted to
// keep it, which whoever may write the file has no need of.  The words
// are read byte by byte, little-endian, as XXH64 defines them, so the hash
// is the same on every system.
class Checksum {
 public:
  Checksum();
  void Add(const char* data, size_t n);
  // The hash of everything added.
  uint64_t Digest() const;
  // The same hash, of as many bytes.
  bool operator==(const Checksum& other) const {
    return length_ == other.length_ && Digest() == other.Digest();
  }

 private:
  static constexpr size_t kStripe = 32;  // four lanes of a 64-bit word
  uint64_t lanes_[4];
  uint64_t length_ = 0;
  unsigned char stripe_[kStripe] = {};  // a stripe still being filled
};

struct LockedFile {
  int dir_fd = -1;          // open on the directory the file is in
  int fd = -1;              // open on the file
  LockFile lock;            // beside it; holds the lock
  std::string path;         // as the caller gave it
  std::string name;         // the file's name in its directory
  std::string temp_prefix;  // of temporary files beside it
  bool read_only = false;   // on a read-only file system: no lock, no commit
  struct stat st {};  // as opened: size and times to check, mode and owner
};

// Opens `path` and waits up to the lock bound for the lock and for the
// open itself, starting again, after a pause, whenever what it looked at
// has changed.  On a read-only file system the file is opened for reading
// only, without a lock: nobody can change it there.  Returns QV_OK, or
// QV_E_NOFILE, QV_E_LOCK, QV_E_LINKED, QV_E_NOMEM; on failure nothing
// stays open or locked.
int32_t OpenLocked(const char* path, LockedFile* file);

// True if the file is still the one that was opened, with the size and
// times it had then, and the caller's path still names it.
bool StillAsOpened(const LockedFile& file);

// The locked file's bytes, as they were when it was opened, and the proof
// of it.  Between BeginHashing and EndHashing (the open's parse) it hashes
// each piece of kPiece bytes, aligned, as it first reads it, reading any
// bytes skipped too, so that every piece of the file has a hash.  Every
// other read, after the open or of bytes it read before, reads each piece
// it touches whole and compares its hash: a piece that differs fails the
// read and every read after it.  So whatever is handed on was there at the
// open.  The pieces compared last are kept, which a run of small reads
// within them, or one read ending where the next starts, reads once.
// Memory: a hash of 8 bytes for every kPiece bytes of the file, and two
// pieces.
class FileSource : public Source {
 public:
  static constexpr size_t kPiece = 4096;

  explicit FileSource(const LockedFile* file) : file_(file) {}
  uint64_t size() const override;
  ssize_t ReadAt(uint64_t offset, char* buf, size_t n) const override;

  // Running out of memory throws std::bad_alloc.
  void BeginHashing();
  // Reads and hashes what is left; false on a read error.
  bool EndHashing();
  // The commit's copy: from here every piece must be read and found as the
  // open hashed it, in order, those the copy skips too.
  void BeginCopy();
  // Reads and compares the pieces the copy skipped; true if every piece
  // was found as the open hashed it.
  bool EndCopy();

 private:
  static constexpr uint64_t kNone = UINT64_MAX;  // no piece

  bool ReadFully(uint64_t offset, char* buf, size_t n) const;
  // Reads bytes the open's pass has not read, and hashes them.
  bool Fresh(uint64_t offset, char* buf, size_t n) const;
  void Hash(const char* data, size_t n) const;  // the bytes at hashed_to_
  bool HashUpTo(uint64_t offset) const;         // reads what was skipped
  // Reads bytes whose pieces have their hash, comparing whole pieces.
  bool Verified(uint64_t offset, char* buf, size_t n) const;
  // Where the bytes of `piece` that have a hash end.
  uint64_t PieceEnd(uint64_t piece) const;
  // True if the n bytes of `piece` at `data` have its hash; if not, the
  // source differs from now on.
  bool Matches(uint64_t piece, const char* data, size_t n) const;
  // True if cache_ holds the bytes [from, to).
  bool Cached(uint64_t from, uint64_t to) const;
  // Reads the n bytes from the start of piece `first` into buf and
  // compares each piece among them.
  bool ReadPieces(uint64_t first, char* buf, size_t n) const;
  // Reads the pieces first to last, at most two, into cache_ and compares
  // them.
  bool LoadPieces(uint64_t first, uint64_t last) const;
  bool CheckUpTo(uint64_t piece) const;  // the copy's pieces before `piece`

  const LockedFile* file_;
  std::unique_ptr<uint64_t[]> sums_;  // a hash for each piece
  mutable bool hashing_ = false;
  mutable uint64_t hashed_to_ = 0;  // the open's pass has hashed [0, this)
  mutable Checksum piece_;          // of the piece it is in, so far
  mutable bool differs_ = false;    // a piece read differed
  mutable bool copying_ = false;
  mutable uint64_t copied_to_ = 0;   // the copy has checked the pieces before
  mutable uint64_t cached_ = kNone;  // the first piece in cache_, compared
  mutable size_t cached_size_ = 0;
  mutable char cache_[2 * kPiece];
};

// Replaces the file with `config` written out, reading from `source`,
// keeping its owner, group, mode and extended attributes (ACLs among
// them).  Fails, changing nothing, if the file was changed by someone else
// since it was opened (its name, or the caller's path, now stands for
// another file, its size or times differ, or the bytes copied are not those
// that the open checked), if the lock file was replaced meanwhile, if an
// attribute cannot be copied, or on a read-only file system.  Returns QV_OK
// or QV_E_COMMIT; after the rename, only the directory's sync can fail
// (then QV_E_COMMIT, with the new content in place).
int32_t Commit(const LockedFile& file, FileSource* source,
               const ConfigText& config);

// Closes the file, its directory and the lock file, which drops the lock.
// Never fails.
void Release(LockedFile* file);

// How long OpenLocked waits; 30 s unless a test sets it.
void SetLockWaitMs(long ms);

}  // namespace quvask

#endif  // QUVASK_STORE_FILE_H_
