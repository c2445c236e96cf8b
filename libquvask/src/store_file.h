// The configuration file on disk: opening it under an exclusive lock,
// reading it, and replacing it atomically.
//
// Calling sequence: OpenLocked, then at most one Commit, then Release.
// The lock is a POSIX record lock on the file itself, so the kernel drops
// it when the process ends, however it ends.  Commit writes a temporary
// file in the same directory, syncs it and renames it over the file; on
// any failure before the rename it removes the temporary file and the
// file stays as it was.

#ifndef QUVASK_STORE_FILE_H_
#define QUVASK_STORE_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace quvask {

struct LockedFile {
  int fd = -1;        // open on the file; holds the lock
  std::string path;   // the file itself, symbolic links resolved
  struct stat st {};  // as opened: mode and owner to keep
};

// Opens `path`, waits for its lock and reads it whole into *contents.
// Returns QV_OK, or QV_E_NOFILE, QV_E_LOCK, QV_E_NOMEM; on failure nothing
// stays open.
int32_t OpenLocked(const char* path, LockedFile* file, std::string* contents);

// Replaces the file's contents.  Returns QV_OK or QV_E_COMMIT.
int32_t Commit(const LockedFile& file, const std::string& contents);

// Closes the file, which drops the lock.
void Release(LockedFile* file);

// How long OpenLocked waits for the lock; 30 s unless a test sets it.
void SetLockWaitMs(long ms);

}  // namespace quvask

#endif  // QUVASK_STORE_FILE_H_
