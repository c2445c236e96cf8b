// The configuration file on disk: opening it under an exclusive lock,
// reading it, and replacing it atomically.
//
// Calling sequence: OpenLocked, then reads through a FileSource, then at
// most one Commit, then Release.  The lock is a POSIX record lock on the
// file itself, so the kernel drops it when the process ends, however it
// ends.  Commit writes a temporary file in the same directory, syncs it and
// renames it over the file; on any failure before the rename it removes
// the temporary file and the file stays as it was.

#ifndef QUVASK_STORE_FILE_H_
#define QUVASK_STORE_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "config_text.h"

namespace quvask {

struct LockedFile {
  int fd = -1;        // open on the file; holds the lock
  std::string path;   // the file itself, symbolic links resolved
  struct stat st {};  // as opened: size and times to check, mode and owner
};

// Opens `path` and waits for its lock.  Returns QV_OK, or QV_E_NOFILE,
// QV_E_LOCK, QV_E_NOMEM; on failure nothing stays open.
int32_t OpenLocked(const char* path, LockedFile* file);

// The locked file's bytes, as they were when it was opened.
class FileSource : public Source {
 public:
  explicit FileSource(const LockedFile* file) : file_(file) {}
  uint64_t size() const override;
  ssize_t ReadAt(uint64_t offset, char* buf, size_t n) const override;

 private:
  const LockedFile* file_;
};

// Replaces the file with `config` written out.  Fails, changing nothing,
// if the file was changed by someone else since it was opened.  Returns
// QV_OK or QV_E_COMMIT.
int32_t Commit(const LockedFile& file, const ConfigText& config);

// Closes the file, which drops the lock.
void Release(LockedFile* file);

// How long OpenLocked waits for the lock; 30 s unless a test sets it.
void SetLockWaitMs(long ms);

}  // namespace quvask

#endif  // QUVASK_STORE_FILE_H_
