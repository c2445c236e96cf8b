/*
 * quvask.h: the print server's configuration store.
 *
 * The store reads, edits and writes one configuration file of sections and
 * "key = value" entries, under an exclusive lock, and commits the edits
 * atomically when the file is closed.
 *
 * Conventions
 *  1. Every operation takes, as its last argument, the address of a status
 *     word.  It writes a QV_* code there: QV_OK (0) for success, a non-zero
 *     code otherwise.  The status word may be NULL; then it is not written.
 *  2. QV_OpenFile is judged by its status word alone.  The other operations
 *     return non-zero for success and 0 for failure, and set the status word
 *     to say why.
 *  3. Nothing here prints, throws or aborts, out of memory included, and
 *     no file is ever kept on descriptor 0, 1 or 2 (a caller may have
 *     closed them).  NULL for a handle, a record or a text gives
 *     QV_E_BADARG and a result of 0 (or NULL).
 *  4. Ownership: the store owns each handle until QV_CloseFile, and the
 *     values it hands out until they are given back with QV_FreeVal (see
 *     "Value records").  Texts passed in are only read, and are copied
 *     where kept.
 *  5. One handle per file per process: a second QV_OpenFile of a file that
 *     this process has open fails with QV_E_LOCK at once (but on a
 *     read-only file system, where nothing is locked).  A handle is used
 *     by one thread at a time.
 *  6. A failure is never reported as success.  A get or put on a handle
 *     that fails for any reason but QV_E_NOTFOUND (a read error, memory, a
 *     refused argument) marks the handle failed: QV_CloseFile then commits
 *     nothing and returns 0 with that first status, and later gets and
 *     puts on it fail with it too, but for arguments they refuse before
 *     anything else: NULL for a name, a value or a record, or a record not
 *     made by QV_EncodeString, gives QV_E_BADARG, and the handle keeps its
 *     first status.  A read error is QV_E_NOFILE, never QV_E_NOTFOUND.
 *
 * Calling sequence
 *   h = QV_OpenFile("", path, &st)        lock the file, read and check it
 *   QV_GetValue(h, sec, key, &v, &st)     copy a value out into v
 *   r = QV_EncodeString(text, &st)        make a record to store
 *   QV_PutValue(h, sec, key, r, &st)      replace the value in memory
 *   QV_FreeVal(&v, &st)                   give a record back
 *   QV_CloseFile(h, &st)                  commit if changed, unlock
 * Puts change only the copy in memory.  The file on disk changes at
 * QV_CloseFile, all at once, or not at all: a process that ends without
 * closing leaves the file exactly as it was, and the kernel drops its lock.
 *
 * The directory
 *  The open resolves the path (symbolic links followed) and opens the
 *  directory the file is in, which the caller must be able to read.  From
 *  then on every step works relative to that directory: the lock file, the
 *  temporary file, the rename.  Nothing is created, opened for writing,
 *  renamed or given an owner or mode outside it, whatever anyone who may
 *  write it, or a directory on the way to it, does meanwhile; and the store
 *  changes the owner or mode of no file but those it has just created.
 *  What is not a regular file with a single name is refused before
 *  anything is opened for writing or made beside it.
 *
 * The lock
 *  - An exclusive POSIX record lock (fcntl) on a lock file of its own
 *    beside the file: ".NAME.lock" for NAME.  When the path is a symbolic
 *    link, NAME is its target's name and the lock file stands beside the
 *    target, as do the temporary files (".NAME.qvtmp.*").
 *  - A new lock file is made under a temporary name, mode 0600, and
 *    fitted there: given the file's owner and group (as far as this
 *    process may), stripped of every extended attribute, an ACL that the
 *    directory's default ACL gave it among them (the security modules'
 *    labels, "security.*", which the system gives every file, stay),
 *    given read and write for exactly the classes of users (owner, group,
 *    others) that may write the file, and synced.  Only then is it linked
 *    to ".NAME.lock", which fails if another run made one meanwhile, and
 *    the temporary name removed (on a file system without hard links it
 *    is renamed into place, if the name still stands for nothing just
 *    before).  So no lock file is ever seen under its name before it is
 *    fitted.  Until the temporary name goes it has two links: a run that
 *    looks at it then finds it wanting, but looks again before it would
 *    replace it (see below).  Members of the file's group can open it for
 *    reading and writing when the file is group-writable; a user who
 *    cannot write the file cannot open it at all, so cannot hold the
 *    lock, and locks on the file itself mean nothing to the store.  The
 *    lock file does not mirror the file's ACL: a user whom only an ACL
 *    entry lets write the file cannot open it.
 *  - An existing lock file is used only if it is what a new one would be:
 *    a regular file with one link, owned by the caller or by the file's
 *    owner, with the file's group and exactly that mode, and no ACL entry
 *    or extended attribute but the security labels.  Any other (a link
 *    planted by whoever may write the directory; one left open to users
 *    who may no longer write the file since its mode was narrowed; one
 *    given an ACL entry) is replaced by a new one, renamed over it, and is
 *    never locked, written, chowned or chmodded (one whose attributes
 *    alone are wrong is opened to read them).  The rename is made only
 *    while the name still stands for the very file found wanting, and
 *    that file is still wanting: just before the rename the name is
 *    looked at again and the file judged again as at the first look (its
 *    attributes read again), and the open starts again if it is another
 *    file now, differs in link count, owner, group, mode or change time,
 *    or is now what a new one would be.  The change time is not relied
 *    on: where time stamps are coarse a change may leave it as it was.
 *    POSIX has no rename that compares first, so a change in the moment
 *    between that look and the rename is not seen.  A holder of the lock
 *    whose lock file was replaced can no longer commit (QV_CloseFile fails
 *    with QV_E_COMMIT), so that two handles never edit at once.  A run
 *    that took the lock on a lock file that was what a new one would be
 *    keeps it, unless that lock file stops being so (the file's mode,
 *    owner or group changed) or another run renames over it in that
 *    moment.  One that cannot be replaced (a directory of that name)
 *    fails the open with QV_E_LOCK.  The lock file is never removed.
 *  - Where the system lacks Linux's extended attribute interface
 *    (flistxattr and the like; found when the store is built) the store
 *    sees no ACL: a new lock file keeps what the directory's default ACL
 *    gives it, and an existing one's ACL is not looked at.  There, give
 *    the file's directory no default ACL and the lock file no ACL entry,
 *    or users whom the mode shuts out may open the lock file and delay
 *    runs.
 *  - A caller who may not write the file fails every open with
 *    QV_E_NOFILE, at once: it cannot open the lock file, and a lock file
 *    it made in trying (which the file's mode may leave 0000) holds up
 *    neither its later opens nor anyone else's.  A caller who may write
 *    the file but not its directory fails every open with QV_E_NOFILE
 *    while a lock file must be made there (there is none yet, or one
 *    found wanting must be replaced), even an open that would change
 *    nothing.
 *  - Who can delay or block an open: whoever may write the file, who can
 *    open the lock file and hold the lock (an open waits up to the bound,
 *    then fails with QV_E_LOCK), and whoever may write the file's
 *    directory, who can, for one, make a directory under the lock file's
 *    name, which fails every open until it is removed.  And whoever can
 *    make a hard link to the file or to its lock file: a second link to
 *    the file fails every open with QV_E_LINKED at once until it is
 *    removed (see QV_OpenFile); one to the lock file makes it wanting, so
 *    an open replaces it, or fails with QV_E_NOFILE where the caller may
 *    not write the directory, until someone who may has opened it.  Where
 *    the system lets anyone link another user's file (Solaris by default;
 *    Linux with fs.protected_hardlinks = 0) that is anyone who may write
 *    a directory on the same file system; "find MOUNT-POINT -xdev
 *    -samefile FILE" finds the other name.  Nobody else can.
 *    A directory that others may write (mode 1777, say, sticky or not)
 *    lets anyone; its mode, and its ACL where it has one, say who may.
 *  - An open that finds what it looked at changed meanwhile (the file or
 *    the lock file renamed over or removed) starts again, pausing between
 *    tries as the wait for the lock does, up to the same bound.
 *  - The kernel drops the lock when its holder ends, however it ends, so
 *    nothing goes stale.  A waiter tries again after pauses of 1 ms
 *    doubling to 50 ms, so it gets the lock within about 50 ms of its
 *    release (later on a loaded machine), and gives up at the 30 s
 *    bound, which also covers the open of the file (a lease on it is
 *    waited for, not blocked on).
 *  - On a read-only file system nobody can change the file: it is opened
 *    for reading, with no lock; gets work, and QV_CloseFile succeeds if
 *    there were no changes and fails with QV_E_COMMIT if there were.
 *
 * The file must stay the one opened
 *  Every QV_GetValue and QV_PutValue first checks that the open file still
 *  has the size and modification and change times it had at the open, and
 *  that the path as the caller gave it still names it; if not, it fails
 *  with QV_E_NOFILE and fails the handle.  QV_CloseFile checks the same,
 *  changes or not, and then fails with QV_E_COMMIT.
 *
 * Another program that ignores the lock
 *  QV_CloseFile commits nothing, returns 0 with QV_E_COMMIT and leaves that
 *  program's file in place if, since the open: the path names another file
 *  (renamed or linked over it, or a symbolic link on the way re-pointed),
 *  the file's size, modification time or change time differ, or the bytes
 *  that the commit copied are not those that the open read and checked.
 *  The name, size and times are checked before the new file is written and
 *  again after it is synced, just before the rename.  Every read of the
 *  file after the open's first (a get's, a put's, the copy's) is compared,
 *  4 KiB piece by piece, with what the open read; a difference fails it
 *  and the handle (QV_E_NOFILE), so a change undone before the close fails
 *  the close if any read saw it.  Not seen: a change that leaves size and
 *  both times as they were and comes after the copy read those bytes (a
 *  write through a shared memory mapping whose time stamps are not yet
 *  updated cannot be seen without reading the file again; a change within
 *  one tick of the file system's clock after another write), one undone
 *  before any read saw it, and a change in the moment between the last
 *  check and the rename.

 * Value records
 *  - QV_GetValue fills a QV_Value that the caller provides.  Its text is a
 *    writable heap buffer, which the caller may edit in place as long as it
 *    only gets shorter.  QV_FreeVal releases the text (not the record).
 *  - QV_EncodeString returns a new record, allocated by the store, whose
 *    text is the value in stored form.  A successful QV_PutValue adopts it:
 *    the store releases it at QV_CloseFile, and the caller must not touch it
 *    again.  After a failed put the caller still owns it and gives it back
 *    with QV_FreeVal, which releases the text and the record.
 *
 * Memory
 *  The file is read in pieces of 128 KiB and never held whole: a read
 *  holds at most one piece or the longest line (a get: that line and the
 *  value it hands out).  A handle keeps the values put, a hash of 8 bytes
 *  for every 4 KiB of the file (what later reads are compared with) and
 *  an index of the section headers: per header, one byte of hash of its name and its
 *  distance from the header before it, 7 bits a byte.  So a header costs 2
 *  bytes within 127 bytes of the one before, 3 within 16 KiB, 4 within
 *  2 MiB, 5 within 256 MiB, at most 11; the index grows in chunks of
 *  64 KiB and never exceeds half the file's size plus one byte.  A get or
 *  put reads again only the blocks whose header's name has the section's
 *  hash, those close together in one pass, so it costs at most about one
 *  pass over the file however often the headers repeat.  A line longer
 *  than PTRDIFF_MAX bytes (2 GiB less one where pointers have 32 bits)
 *  cannot be held: the open fails with QV_E_NOMEM once it has looked
 *  through that much of it, asking for no buffer larger than that.
 *  QV_EncodeString's record holds the stored form: as long as the text, or
 *  when quoted two bytes more and one more for each tab, CR, LF, '"' and
 *  '\' in it, at most twice the text and two bytes.  So a caller that holds
 *  a value got, its own copy of it edited and the encoded record, as
 *  pdlresctl's enable does, holds up to four times the value (three when
 *  nothing in it needs an escape).  A text whose stored form, with its
 *  terminating NUL, would take more than PTRDIFF_MAX bytes fails with
 *  QV_E_NOMEM before anything is allocated.
 *
 * The file
 *  - Lines end with LF or CRLF (or, for the last, with a lone CR or with
 *    nothing).  Blank lines, and comment lines whose first
 *    non-blank character is '#' or ';', are kept as they are.
 *  - "[NAME]" opens a section; spaces or tabs may stand around it.  Names
 *    are case-sensitive.  A name may appear more than once; its entries
 *    continue.
 *  - "key = value": the key is the text before the first '=', the value the
 *    rest, each without surrounding spaces and tabs.  There are no inline
 *    comments: '#' and ';' in a value are plain text.
 *  - Names, compared byte for byte:
 *    - a section name is everything between the brackets, spaces and tabs
 *      included ("[ A ]" names " A "): any non-empty text without '[',
 *      ']', CR, LF or NUL.  So "[]", "[a]b]" and "[[x]]" are malformed;
 *    - a key is any non-empty text without '=', LF or NUL that neither
 *      starts nor ends with a space or tab and does not start with '[',
 *      '#' or ';' (such a line is a header or a comment).  So " = v" is
 *      malformed.  A key may hold a CR inside its line, but a put refuses
 *      one.
 *    A get of any other name finds nothing (QV_E_NOTFOUND); a put refuses
 *    it (QV_E_BADARG).
 *  - A value that starts with '"' is quoted: it ends at the next unescaped
 *    '"', knows the escapes \\ \" \n \t \r, and only spaces or tabs may
 *    follow it.
 *  - In a section, the first entry with a key is the one got and put.
 *  - Anything else is malformed: another kind of line, an entry before any
 *    section, an unterminated quote, an unknown escape, a NUL byte (a
 *    byte-order mark makes the first line malformed).  Then
 *    QV_OpenFile fails with QV_E_MALFORMED and QV_ErrorLine names the line.
 *  - Stored form: a text is written bare when it reads back the same bare
 *    (not empty, no leading or trailing space or tab, no leading '"', no
 *    control character); otherwise it is quoted, with the escapes above
 *    for '\\', '"', tab, LF and CR (other control characters stand as
 *    they are).
 *  - A put replaces only the value on its line; every other byte of the
 *    file stays.  A put of a missing key adds "key = value" after the last
 *    entry of its section (of its last block, where the name stands more
 *    than once; after that block's header if it has no entry), so before
 *    the comments and blank lines that end it; a put of a missing section
 *    adds it at the end of the file, after a blank line (but for the
 *    first one added to an empty file).
 */
#ifndef QUVASK_H_
#define QUVASK_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define QV_OK 0
#define QV_E_NOFILE 1    /* file missing or unreadable */
#define QV_E_MALFORMED 2 /* file does not follow the format */
#define QV_E_LOCK 3      /* lock not obtained in time */
#define QV_E_NOMEM 4     /* out of memory */
#define QV_E_COMMIT 5    /* commit failed; the file as it was, but after a
                            failed sync of its directory (QV_CloseFile) */
#define QV_E_BADARG 6    /* NULL or invalid argument */
#define QV_E_NOTFOUND 7  /* no such key in the section */
#define QV_E_LINKED 8    /* the file has other hard links; not opened */

/* An open configuration file.  Opaque. */
typedef struct QV_File *QV_Handle;

/* One value.  Only `text` is the caller's to read. */
typedef struct QV_Value {
  uint32_t qv_kind; /* the store's: how the record was made */
  char *text;       /* NUL-terminated text of the value */
} QV_Value;

/* Opens `path` for reading and editing.  `mode` must be the empty string:
 * the file is opened for reading and writing under the exclusive lock
 * (other modes are reserved and give QV_E_BADARG); on a read-only file
 * system, for reading only (see "The lock").  A symbolic link is followed;
 * its target is read and, at close, replaced.  Waits up to 30 seconds for
 * the lock and the open.  What is opened must be a regular file (checked
 * before it is opened, and again on the open descriptor; a FIFO is never
 * waited on).  Under the lock it removes the temporary files that a commit
 * killed midway left beside the file (beside a symbolic link's target;
 * never beside the link); that alone may fail without failing the open.
 * A file with more than one hard link is refused, at every open until the
 * other names are removed: replacing it would split it in two.  A failed
 * open leaves nothing open and nothing locked.
 * Success: a handle, status QV_OK.  Failure: NULL, and the status is
 * QV_E_NOFILE (missing, not a regular file, not writable by the caller
 * (every time; see "The lock"), a path that resolves to "/" and so has no
 * last name, a name too long for the lock file beside it (or, where a
 * lock file must be made, for its temporary file), a directory the caller
 * may not read, or may not write where a lock file must be made, or a
 * read error), QV_E_MALFORMED, QV_E_LOCK,
 * QV_E_LINKED, QV_E_NOMEM or QV_E_BADARG. */
QV_Handle QV_OpenFile(const char *mode, const char *path, int32_t *status);

/* Copies the value of `key` in `section` into `*value`.
 * Success: non-zero; value->text is a new heap buffer, possibly "".
 * Failure: 0, `*value` untouched; QV_E_NOTFOUND when the section has no
 * such key (or there is no such section), and only then; QV_E_NOFILE when
 * the file is no longer the one opened (see "The file must stay the one
 * opened") or could not be read again (a read error, or bytes other than
 * those the open checked), QV_E_NOMEM or QV_E_BADARG; all but
 * QV_E_NOTFOUND fail the handle.  On a failed handle: 0 with its first
 * status, but QV_E_BADARG for a NULL argument (convention 6). */
int QV_GetValue(QV_Handle file, const char *section, const char *key,
                QV_Value *value, int32_t *status);

/* Makes a new record that carries `text` in stored form.  `text` is copied.
 * Success: the record, status QV_OK.  Failure: NULL, QV_E_NOMEM (no
 * memory, or a stored form too long to hold, found before anything is
 * allocated: see "Memory") or QV_E_BADARG. */
QV_Value *QV_EncodeString(const char *text, int32_t *status);

/* Sets `key` in `section` to the value of `encoded`, a record made by
 * QV_EncodeString, in memory; adds the key or the section if missing.
 * Success: non-zero, and the store owns `encoded`.  Failure: 0, nothing
 * changed, the caller still owns `encoded`; QV_E_NOMEM, QV_E_NOFILE (as
 * for a get) or QV_E_BADARG (a name that cannot be written, or a record
 * not made by encoding), each of which fails the handle.  On a failed
 * handle: 0 with its first status, but QV_E_BADARG for a NULL argument or
 * a record not made by encoding (convention 6). */
int QV_PutValue(QV_Handle file, const char *section, const char *key,
                QV_Value *encoded, int32_t *status);

/* Releases what `value` holds: the text of a record filled by a get, and
 * the text and the record itself of one made by QV_EncodeString.
 * Returns non-zero; 0 with QV_E_BADARG for NULL or a record that holds
 * nothing. */
int QV_FreeVal(QV_Value *value, int32_t *status);

/* Commits the changes, if any, and releases the lock and the handle.  The
 * commit writes a new file beside the old one, syncs it and renames it
 * into place, keeping the old file's owner, group, mode and extended
 * attributes, its ACL among them: all of them where the system offers
 * Linux's interface to them (flistxattr and the like; found when the store
 * is built), or else none, which the store cannot see there.  An attribute
 * that cannot be copied fails the commit.  While the new file is written
 * SIGXFSZ is ignored, so that a file size limit fails the commit instead
 * of killing the process; the caller's disposition is restored after (it
 * is the process's: another thread's signal meanwhile is ignored too).  An
 * unchanged file is not rewritten, but it is checked as a get would check
 * it.  The handle is gone afterwards in every case.
 * Only root, or the file's owner when the file's group is one of the
 * owner's groups (or the one a set-group-ID directory gives new files),
 * can commit a change: the new file must be given the file's owner and
 * group, and chown allows that to no one else.  The new file is made in
 * the file's directory, so the owner must also be able to write that
 * directory, or the commit fails with QV_E_COMMIT.  Anyone
 * else who may write the file (as a member of its group, or as the mode
 * lets all) opens it, gets and puts, and closes a handle without changes
 * with success, but a close with changes fails with QV_E_COMMIT, the file
 * as it was.
 * Success: non-zero.  Failure: 0, the file byte for byte as it was (but
 * see below), with QV_E_COMMIT, with the first status of a failed handle
 * (convention 6), or with QV_E_BADARG for a NULL handle.  A file that
 * another program changed since the open, ignoring the lock, is not
 * overwritten (see "Another program that ignores the lock"): that too
 * fails with QV_E_COMMIT, as do changes on a read-only file system and a
 * handle whose lock file was replaced.  After the rename only the
 * directory's sync is
 * left to fail: an I/O error there leaves the new content in place, though
 * it may not survive a power cut, and the result is still 0 with
 * QV_E_COMMIT.  A directory that this system cannot sync is no failure:
 * one whose fsync is refused with EINVAL, EBADF or EISDIR. */
int QV_CloseFile(QV_Handle file, int32_t *status);

/* A short English text for a status code; never NULL. */
const char *QV_StatusText(int32_t status);

/* After a QV_OpenFile that failed with QV_E_MALFORMED in this thread, the
 * line number (from 1) of the first malformed line; 0 otherwise. */
long QV_ErrorLine(void);

#ifdef __cplusplus
}
#endif

#endif /* QUVASK_H_ */
