// The lock file beside a configuration file, and the exclusive lock on it
// that keeps two runs from editing the file at once.
//
// Why a file of its own
//  The lock is a POSIX record lock (fcntl).  It is not taken on the
//  configuration, which any reader may open and lock, but on a file
//  beside it, ".NAME.lock", that only those who may write the
//  configuration can open: so whoever may not write it cannot hold the
//  lock.  The kernel drops the lock when its holder ends, however
//  it ends.  The lock file holds no data and is never removed.
//
// What a lock file must be
//  A regular file with one link, owned by this process's user or by the
//  configuration's owner, with the configuration's group, readable and
//  writable by exactly the classes of users (owner, group, others) that
//  may write the configuration, and with no extended attribute (an ACL
//  among them) but the security modules' labels ("security.*"), which the
//  system gives every file.  Anything else may be a trap planted by
//  whoever may write the directory (a link to another file), or open to
//  users who may no longer write the configuration: it is never locked,
//  written, chowned or chmodded (one wanting in its attributes alone is
//  opened to read them), but replaced.
//
// Making one
//  A new lock file is created under a temporary name, mode 0600, and
//  fitted there: given the configuration's owner and group as far as this
//  process may, stripped of its attributes, given its mode, and synced.
//  Only then is it linked to its name, which fails if another run made one
//  meanwhile, and the temporary name removed; so no lock file is ever seen
//  under its name unfitted.  Until the temporary name goes it has two
//  links, and a run that looks then finds it wanting (see below).  On a
//  file system without hard links it is renamed into place instead, if
//  the name still stands for nothing just before.
//
// Replacing one found wanting
//  A new one, made as above, is renamed over it, but only while the name
//  still stands for the very file found wanting and that file is still
//  wanting: just before the rename it is looked at and judged again as at
//  the first look, and the open starts again if it is another file now, or
//  differs in link count, owner, group, mode or change time, or is now
//  what a new one would be.  POSIX has no rename that compares first: a
//  change in the moment between that look and the rename is not seen.  A
//  holder whose lock file was replaced can no longer commit (see
//  LockFileStands).
//
// Calling sequence
//   LockFile lock;
//   lock.name = LockFileName(name);
//   status = TakeLock(dir, temp_prefix, config, deadline, &lock);
//     kAgain: ReleaseLock, pause, and start the open again;
//     kReadOnly: nobody can change the file; go on without a lock
//   ... read the file; edit ...
//   LockFileStands(dir, lock)       just before a commit, and not commit
//                                   if false
//   ReleaseLock(&lock)              always, after a failed TakeLock too
//
// One process
//  A process's record locks never conflict with each other: a second
//  TakeLock of a lock file that this process holds would share the lock,
//  and closing it would drop it.  So a lock file held here is refused
//  (QV_E_LOCK at once) until ReleaseLock.
//
// Every call goes through the system call table (sys.h).

#ifndef QUVASK_LOCK_FILE_H_
#define QUVASK_LOCK_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace quvask {

// TakeLock's result on a read-only file system, where no lock file can be
// made or opened, and nobody can change the configuration.
constexpr int32_t kReadOnly = -2;

struct LockFile {
  std::string name;    // in the configuration's directory
  int fd = -1;         // open on the lock file; holds the lock
  struct stat st {};   // the lock file as locked
  bool noted = false;  // noted as held by this process
};

// The lock file's name for a configuration file named `name`:
// ".NAME.lock".  Never fails (but may throw std::bad_alloc).
std::string LockFileName(const std::string& name);

// Takes the lock for the configuration `config` (as it was just looked at
// in `dir`), on the lock file lock->name in `dir`: uses the one there if
// it is what a new one would be, or else makes a new one under a
// temporary name that starts with `temp_prefix` (see CreateTemp) and
// links or renames it into place; then waits for the lock until
// `deadline` (milliseconds of NowMs).
// Success: QV_OK; lock->fd holds the lock, lock->st describes the lock
// file, which the name still stood for once the lock was taken.
// Failure: kAgain (what it looked at changed meanwhile: another file
// stands under the name now, the one found wanting has changed or is now
// acceptable, or another run's sweep took its temporary file), kReadOnly,
// QV_E_NOFILE (the caller may not open the lock file, which means it may
// not write the configuration, or may not write the directory where one
// must be made, or a name too long) or QV_E_LOCK (held past the deadline,
// held by this process, a directory in its place, or a call failed).
// Nothing is left in the directory but a fitted lock file (with its
// temporary name too, if that could not be removed: the next holder's
// sweep of temporary files removes it), but lock->fd may be open:
// ReleaseLock closes it.  Out of memory it throws std::bad_alloc, leaving
// the same.
int32_t TakeLock(int dir, const std::string& temp_prefix,
                 const struct stat& config, int64_t deadline, LockFile* lock);

// True if the lock file's name in `dir` still stands for the file locked.
// False if another run replaced it (that run may now hold the lock on its
// own), it was removed, or it cannot be looked at: then the holder must
// not commit.
bool LockFileStands(int dir, const LockFile& lock);

// Closes the lock file, which drops the lock, and forgets that this
// process held it.  Never fails; does nothing if none is open.
void ReleaseLock(LockFile* lock);

}  // namespace quvask

#endif  // QUVASK_LOCK_FILE_H_
