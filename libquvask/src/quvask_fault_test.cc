// The store under faults: every file system call of an open and of a
// commit made to fail in turn, the process killed or the power cut at each
// step of a commit, a file system that is full, a file that cannot be
// renamed over, other programs acting at the worst moment, and whole runs
// of the tool with a read error or an allocation failure at each call.
// Runs as root (it mounts private file systems).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "quvask.h"
#include "store_file.h"
#include "sys.h"
#include "testing/file_contents.h"
#include "testing/scratch_opt.h"

namespace {

namespace fs = std::filesystem;
using quvask::RealSys;
using quvask::Sys;
using quvask::sys;
using testing_files::AgeFile;
using testing_files::ReadFile;
using testing_files::WriteFile;

// What happens to the call whose turn comes.
enum class Fault {
  kError,           // fails with `err`
  kInterrupt,       // fails once with EINTR (close excepted: never retried)
  kShortWrite,      // a write that writes half (counting writes only)
  kShortThenError,  // that, and the next write fails with `err`
  kKill,            // the process is killed (SIGKILL)
  kPowerCut,        // notes what a power cut would leave; the call goes on
  kReadError,       // a read fails with EIO (counting reads only)
  kNoMemory,        // an allocation fails (counting allocations only)
  kAct,             // `act` runs just before the call, which then goes on
};

// What survives a power cut: each file's bytes as of its last fsync, and
// the file that the configuration's name stood for at the directory's last
// fsync.  Only the model's view: the file system may keep more.
struct Durable {
  std::map<ino_t, std::string> synced;
  ino_t named = 0;
};

struct Injector {
  bool armed = false;
  Fault fault = Fault::kError;
  int err = 0;
  int turn = 0;  // which call (from 1) is hit
  int calls = 0;
  bool hit = false;
  const char* hit_call = "";
  bool fail_next_write = false;
  bool renamed = false;   // the commit's rename went through
  int report_fd = -1;     // a child's pipe: the hit is written there
  bool scribble = false;  // write to descriptors 0, 1 and 2 at each call
  int std_closed = 0;     // of those, the ones closed: bit N for N
  int std_taken = -1;     // one of them found open at a call
  const char* taken_at = "";
  std::string config;  // the configuration's path, for the hooks below
  Durable durable;     // with Fault::kPowerCut
  std::vector<std::string> survivors;  // what a power cut at the turn left
  void (*before_open)(const std::string& path) = nullptr;  // of the config
  void (*at_sync)(const std::string& path) = nullptr;      // of the new file
  void (*at_read)(char* buf, ssize_t got) = nullptr;       // while committing
  std::function<void()> act;                               // with Fault::kAct
  int dir_sync_err = 0;  // a directory's fsync fails with this
} g;

ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The bytes a power cut now would leave under the configuration's name:
// either what the directory's last sync recorded or what it says now.
void NotePowerCut() {
  for (ino_t ino : {g.durable.named, Inode(g.config)}) {
    auto synced = g.durable.synced.find(ino);
    g.survivors.push_back(synced != g.durable.synced.end()
                              ? synced->second
                              : "<a file never synced>");
  }
}

// Someone else in the process writes to its standard descriptors, which
// the caller may have closed: the store must keep no file there.  And one
// that the caller closed must be found closed at every call: a new
// descriptor lands there only until the store moves it (fcntl) and closes
// it.
void Scribble(const char* name) {
  if (!g.scribble || std::strcmp(name, "close") == 0 ||
      std::strcmp(name, "fcntl") == 0 || std::strcmp(name, "allocation") == 0) {
    return;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if ((g.std_closed & (1 << fd)) != 0 && g.std_taken == -1 &&
        ::fcntl(fd, F_GETFD) != -1) {
      g.std_taken = fd;
      g.taken_at = name;
    }
    (void)!::write(fd, "#!", 2);
  }
}

bool Counts(const char* name) {
  switch (g.fault) {
    case Fault::kShortWrite:
    case Fault::kShortThenError:
      return std::strcmp(name, "write") == 0;
    case Fault::kReadError:
      return std::strcmp(name, "pread") == 0;
    case Fault::kNoMemory:
      return std::strcmp(name, "allocation") == 0;
    default:
      return std::strcmp(name, "allocation") != 0;
  }
}

// True if the fault hits this call, `name`.
bool Hits(const char* name) {
  if (!g.armed) return false;
  Scribble(name);
  if (!Counts(name) || ++g.calls != g.turn) return false;
  if (g.fault == Fault::kInterrupt && std::strcmp(name, "close") == 0) {
    return false;
  }
  if (g.fault == Fault::kKill) kill(getpid(), SIGKILL);
  g.hit = true;
  g.hit_call = name;
  if (g.report_fd >= 0) (void)!::write(g.report_fd, name, std::strlen(name));
  if (g.fault == Fault::kPowerCut) {
    NotePowerCut();
    return false;
  }
  if (g.fault == Fault::kAct) {
    g.act();
    return false;
  }
  return true;
}

int FailCall() {
  errno = g.fault == Fault::kInterrupt ? EINTR : g.err;
  return -1;
}

// True if `name` is the configuration's name in its directory.  (Hooks
// allocate nothing: allocations may be the ones made to fail.)
bool IsConfigName(const char* name) {
  size_t slash = g.config.rfind('/');
  return std::strcmp(name, g.config.c_str() + slash + 1) == 0;
}

int Open(const char* p, int f, mode_t m) {
  return Hits("open") ? FailCall() : RealSys().open(p, f, m);
}
int Openat(int d, const char* p, int f, mode_t m) {
  if (g.before_open != nullptr && IsConfigName(p)) {
    auto act = g.before_open;
    g.before_open = nullptr;
    act(g.config);
  }
  // The sweep of stale temp files opens the directory again as ".".
  return Hits(std::strcmp(p, ".") == 0 ? "openat ." : "openat")
             ? FailCall()
             : RealSys().openat(d, p, f, m);
}
int Close(int fd) {
  if (Hits("close")) {
    RealSys().close(fd);  // the descriptor is gone whatever close says
    return FailCall();
  }
  return RealSys().close(fd);
}
ssize_t Pread(int fd, void* b, size_t n, off_t o) {
  if (Hits("pread")) return FailCall();
  ssize_t got = RealSys().pread(fd, b, n, o);
  if (g.at_read != nullptr) g.at_read(static_cast<char*>(b), got);
  return got;
}
ssize_t Write(int fd, const void* b, size_t n) {
  if (g.fail_next_write) {
    g.fail_next_write = false;
    errno = g.err;
    return -1;
  }
  if (!Hits("write")) return RealSys().write(fd, b, n);
  if (g.fault == Fault::kShortWrite || g.fault == Fault::kShortThenError) {
    g.fail_next_write = g.fault == Fault::kShortThenError;
    return RealSys().write(fd, b, n > 1 ? n / 2 : n);
  }
  return FailCall();
}
int Fsync(int fd) {
  struct stat st;
  bool is_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (is_file && g.at_sync != nullptr) {
    auto act = g.at_sync;
    g.at_sync = nullptr;
    act(g.config);
  }
  if (!is_file && g.dir_sync_err != 0) {
    errno = g.dir_sync_err;
    return -1;
  }
  if (Hits("fsync")) return FailCall();
  int r = RealSys().fsync(fd);
  if (r == 0 && g.fault == Fault::kPowerCut) {
    if (is_file) {
      g.durable.synced[st.st_ino] =
          ReadFile("/proc/self/fd/" + std::to_string(fd));
    } else {
      g.durable.named = Inode(g.config);
    }
  }
  return r;
}
int Fstat(int fd, struct stat* st) {
  return Hits("fstat") ? FailCall() : RealSys().fstat(fd, st);
}
int Fstatat(int d, const char* p, struct stat* st, int f) {
  return Hits("fstatat") ? FailCall() : RealSys().fstatat(d, p, st, f);
}
int Stat(const char* p, struct stat* st) {
  return Hits("stat") ? FailCall() : RealSys().stat(p, st);
}
int Lock(int fd, int cmd, struct flock* fl) {
  return Hits("lock") ? FailCall() : RealSys().lock(fd, cmd, fl);
}
int Fcntl(int fd, int cmd, int arg) {
  return Hits("fcntl") ? FailCall() : RealSys().fcntl(fd, cmd, arg);
}
int Fchown(int fd, uid_t u, gid_t gr) {
  return Hits("fchown") ? FailCall() : RealSys().fchown(fd, u, gr);
}
int Fchmod(int fd, mode_t m) {
  return Hits("fchmod") ? FailCall() : RealSys().fchmod(fd, m);
}
int Renameat(int fd, const char* a, int td, const char* b) {
  if (Hits("renameat")) return FailCall();
  int r = RealSys().renameat(fd, a, td, b);
  g.renamed = g.renamed || (r == 0 && g.armed && IsConfigName(b));
  return r;
}
int Linkat(int fd, const char* a, int td, const char* b) {
  return Hits("linkat") ? FailCall() : RealSys().linkat(fd, a, td, b);
}
int Unlinkat(int d, const char* p, int f) {
  // The sweep of stale temp files is the only one to remove this.
  bool stale = std::strcmp(p, ".server.config.qvtmp.99.0") == 0;
  return Hits(stale ? "unlinkat stale" : "unlinkat")
             ? FailCall()
             : RealSys().unlinkat(d, p, f);
}
char* Realpath(const char* p, char* r) {
  if (Hits("realpath")) {
    FailCall();
    return nullptr;
  }
  return RealSys().realpath(p, r);
}
ssize_t Flistxattr(int fd, char* b, size_t n) {
  return Hits("flistxattr") ? FailCall() : RealSys().flistxattr(fd, b, n);
}
ssize_t Fgetxattr(int fd, const char* a, void* b, size_t n) {
  return Hits("fgetxattr") ? FailCall() : RealSys().fgetxattr(fd, a, b, n);
}
int Fsetxattr(int fd, const char* a, const void* b, size_t n) {
  return Hits("fsetxattr") ? FailCall() : RealSys().fsetxattr(fd, a, b, n);
}
int Fremovexattr(int fd, const char* a) {
  return Hits("fremovexattr") ? FailCall() : RealSys().fremovexattr(fd, a);
}

// Arms the fault for the call `turn`; the hooks set stay.
void Arm(Fault fault, int err, int turn) {
  g.fault = fault;
  g.err = err;
  g.turn = turn;
  g.calls = 0;
  g.hit = false;
  g.hit_call = "";
  g.fail_next_write = false;
  g.renamed = false;
  g.survivors.clear();
  g.armed = true;
}

// Disarms and forgets the hooks: what the next Arm needs is set again.
void Disarm() {
  std::string config = g.config;
  g = Injector();
  g.config = config;
}

const Sys kFaulty = {
    Open,       Openat,    Close,     Pread,       Write,    Fsync,
    Fstat,      Fstatat,   Stat,      Lock,        Fcntl,    Fchown,
    Fchmod,     Renameat,  Linkat,    Unlinkat,    Realpath, ::clock_gettime,
    Flistxattr, Fgetxattr, Fsetxattr, Fremovexattr};

// Names in `dir` other than the configuration and its lock file: a temp
// file left behind.
std::vector<std::string> Strays(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name != "server.config" && name != ".server.config.lock") {
      names.push_back(name);
    }
  }
  return names;
}

// What every outcome must keep of the configuration: its owner, group,
// mode (group-writable, so that its lock file's mode is not the 0600 it is
// created with) and an extended attribute, where the file system has them.
constexpr mode_t kMode = 0660;
bool g_has_attr = false;
void MarkFile(const std::string& path) {
  ASSERT_EQ(chmod(path.c_str(), kMode), 0);
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0) << "run as root";
  g_has_attr = setxattr(path.c_str(), "user.site", "kept", 4, 0) == 0;
}

// A configuration of a few pieces' worth, so that a commit takes several
// reads and writes.
std::string Original() {
  std::string s = "# site\n[S]\nk = old\n";
  for (int i = 0; s.size() < 300 * 1024; ++i) {
    s += "[Q" + std::to_string(i) + "]\nk = value " + std::to_string(i) + "\n";
  }
  return s;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quvask_fault.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/server.config";
    sys() = kFaulty;
    quvask::SetLockWaitMs(0);  // every open below must get the lock at once
  }
  void TearDown() override {
    Disarm();
    sys() = RealSys();
    fs::remove_all(dir_);
  }

  void Reset() {
    g = Injector();
    g.config = path_;
    WriteFile(path_, Original());
    MarkFile(path_);
    ASSERT_TRUE(AgeFile(path_));
    g.durable.named = Inode(path_);
    g.durable.synced[g.durable.named] = Original();
  }

  // Opens, changes one value and adds a key, all without faults.
  QV_Handle OpenAndEdit() {
    int32_t status = -1;
    QV_Handle h = QV_OpenFile("", path_.c_str(), &status);
    EXPECT_EQ(status, QV_OK) << QV_StatusText(status);
    EXPECT_TRUE(
        QV_PutValue(h, "S", "k", QV_EncodeString("new", nullptr), nullptr));
    EXPECT_TRUE(
        QV_PutValue(h, "S", "added", QV_EncodeString("x", nullptr), nullptr));
    return h;
  }

  static std::string Edited() {
    std::string s = Original();
    s.replace(s.find("k = old\n"), 8, "k = new\nadded = x\n");
    return s;
  }

  // The file is exactly `text`, with its mode and owner, and no temp file
  // is beside it.
  void ExpectFile(const std::string& text, const std::string& what) {
    ExpectFileAt(path_, text, what);
  }

  static void ExpectFileAt(const std::string& path, const std::string& text,
                           const std::string& what) {
    EXPECT_TRUE(ReadFile(path) == text) << what;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << what;
    EXPECT_EQ(st.st_mode & 07777, kMode) << what;
    EXPECT_EQ(st.st_uid, 1234u) << what;
    EXPECT_EQ(st.st_gid, 5678u) << what;
    if (g_has_attr) {
      char value[16];
      ssize_t n = getxattr(path.c_str(), "user.site", value, sizeof value);
      EXPECT_EQ(std::string(value, n > 0 ? n : 0), "kept") << what;
    }
    EXPECT_EQ(Strays(fs::path(path).parent_path()), std::vector<std::string>{})
        << what << ": a temp file is left";
  }

  // The lock is free: an open that does not wait succeeds.
  void ExpectUnlocked(const std::string& what) {
    int32_t status = -1;
    QV_Handle h = QV_OpenFile("", path_.c_str(), &status);
    EXPECT_EQ(status, QV_OK) << what << ": " << QV_StatusText(status);
    if (h != nullptr) QV_CloseFile(h, nullptr);
  }

  std::string dir_;
  std::string path_;
};

struct Kind {
  const char* name;
  Fault fault;
  int err;
};

TEST_F(FaultTest, EveryFailingCallOfACommitLeavesTheOriginal) {
  const Kind kinds[] = {
      {"ENOSPC", Fault::kError, ENOSPC},
      {"EIO", Fault::kError, EIO},
      {"short write, then ENOSPC", Fault::kShortThenError, ENOSPC},
  };
  int injected = 0;
  for (const Kind& k : kinds) {
    for (int turn = 1;; ++turn) {
      Reset();
      QV_Handle h = OpenAndEdit();
      Arm(k.fault, k.err, turn);
      int32_t status = -1;
      int closed = QV_CloseFile(h, &status);
      Injector seen = g;
      Disarm();
      std::string what = std::string(k.name) + " at call " +
                         std::to_string(turn) + " (" + seen.hit_call + ")";
      if (!seen.hit) {  // the commit made fewer calls: all were tried
        EXPECT_TRUE(closed) << what;
        ExpectFile(Edited(), what);
        break;
      }
      ++injected;
      if (seen.renamed && std::strcmp(seen.hit_call, "close") == 0) {
        // Closing the directory or the old file after the commit: nothing
        // to report.
        EXPECT_TRUE(closed) << what;
        ExpectFile(Edited(), what);
        continue;
      }
      EXPECT_FALSE(closed) << what;
      EXPECT_EQ(status, QV_E_COMMIT) << what;
      // Past the rename only the directory's sync is left to fail: the
      // new content stands, and close says it may not be durable.
      ExpectFile(seen.renamed ? Edited() : Original(), what);
      ExpectUnlocked(what);
    }
  }
  std::printf("commit faults injected: %d\n", injected);
}

TEST_F(FaultTest, ADirectoryThatCannotBeSyncedIsNoFailure) {
  struct Case {
    const char* name;
    int sync_err;  // the directory's fsync
    bool closes;
  } cases[] = {
      {"fsync of a directory: EINVAL", EINVAL, true},
      {"fsync of a directory: EBADF", EBADF, true},
      {"fsync of a directory: EISDIR", EISDIR, true},
      {"fsync of a directory: EIO", EIO, false},
  };
  for (const Case& c : cases) {
    Reset();
    QV_Handle h = OpenAndEdit();
    g.dir_sync_err = c.sync_err;
    int32_t status = -1;
    int closed = QV_CloseFile(h, &status);
    Disarm();
    EXPECT_EQ(closed != 0, c.closes) << c.name;
    EXPECT_EQ(status, c.closes ? QV_OK : QV_E_COMMIT) << c.name;
    // The rename went through either way: the new content stands.
    ExpectFile(Edited(), c.name);
    ExpectUnlocked(c.name);
  }
}

TEST_F(FaultTest, InterruptedCallsAndShortWritesAreRetried) {
  const Kind kinds[] = {
      {"EINTR", Fault::kInterrupt, EINTR},
      {"short write", Fault::kShortWrite, 0},
  };
  int injected = 0;
  for (const Kind& k : kinds) {
    for (int turn = 1;; ++turn) {
      std::string what =
          std::string(k.name) + " at call " + std::to_string(turn);
      Reset();
      QV_Handle h = OpenAndEdit();
      Arm(k.fault, k.err, turn);
      int32_t status = -1;
      EXPECT_TRUE(QV_CloseFile(h, &status)) << what;
      bool hit = g.hit;
      Disarm();
      ExpectFile(Edited(), what);
      if (!hit) break;
      ++injected;
    }
  }
  std::printf("interruptions and short writes injected: %d\n", injected);
}

TEST_F(FaultTest, EveryFailingCallOfAnOpenFailsItAndLeavesNothingOpen) {
  std::string lock = dir_ + "/.server.config.lock";
  // The lock file as a run finds it: none yet, one to use, one to replace
  // for its mode, one to replace for an extended attribute alone (opened
  // to read them, and read again just before it is replaced).
  const struct {
    const char* name;
    mode_t mode;       // 0: none
    const char* attr;  // an extended attribute it has
  } states[] = {
      {"no lock file", 0, nullptr},
      {"a lock file to use", kMode, nullptr},
      {"a lock file to replace", 0666, nullptr},
      {"a lock file to replace for an attribute", kMode, "user.note"}};
  int injected = 0, tolerated = 0;
  for (const auto& state : states) {
    for (int turn = 1;; ++turn) {
      Reset();
      fs::remove(lock);
      struct stat found {};
      if (state.mode != 0) {
        WriteFile(lock, "");
        ASSERT_EQ(chown(lock.c_str(), 1234, 5678), 0);
        ASSERT_EQ(chmod(lock.c_str(), state.mode), 0);
        if (state.attr != nullptr &&
            setxattr(lock.c_str(), state.attr, "x", 1, 0) != 0) {
          break;  // a file system without them
        }
        ASSERT_EQ(stat(lock.c_str(), &found), 0);
      }
      WriteFile(dir_ + "/.server.config.qvtmp.99.0", "a killed commit's");
      Arm(Fault::kError, EIO, turn);
      int32_t status = -1;
      QV_Handle h = QV_OpenFile("", path_.c_str(), &status);
      Injector seen = g;
      Disarm();
      std::string call = seen.hit_call;
      std::string what = std::string(state.name) + ", EIO at open call " +
                         std::to_string(turn) + " (" + call + ")";
      if (!seen.hit) {
        EXPECT_EQ(status, QV_OK) << what;
        QV_CloseFile(h, nullptr);
        break;
      }
      ++injected;
      // Only the sweep of stale temp files, giving a new lock file the
      // file's owner (as far as this process may: the group alone is
      // tried next), and closing the lock file found wanting, which was
      // only read, may fail without failing the open.
      bool sweep = call == "openat ." || call == "unlinkat stale";
      bool owner = call == "fchown";
      bool close_after_reading = call == "close";
      if (sweep || owner || close_after_reading) {
        ++tolerated;
        EXPECT_EQ(status, QV_OK) << what;
        EXPECT_NE(h, nullptr) << what;
        QV_CloseFile(h, nullptr);
      } else {
        EXPECT_EQ(h, nullptr) << what;
        EXPECT_NE(status, QV_OK) << what;
      }
      // The lock file's name never stands for one that is not fitted: it
      // stands for none, for the one found, or for a fitted one.
      struct stat st;
      if (lstat(lock.c_str(), &st) == 0 && st.st_ino != found.st_ino) {
        EXPECT_EQ(st.st_mode & 07777, 0660u) << what;
        EXPECT_EQ(st.st_gid, 5678u) << what;
        // Two only if the new lock file's temporary name could not go.
        EXPECT_EQ(st.st_nlink, call == "unlinkat" ? 2u : 1u) << what;
        EXPECT_LT(getxattr(lock.c_str(), "user.note", nullptr, 0), 0) << what;
      }
      ExpectUnlocked(what);  // and it sweeps what a failed sweep left
      ExpectFile(Original(), what);
    }
  }
  std::printf("open faults injected: %d, %d of them tolerated\n", injected,
              tolerated);
}

TEST_F(FaultTest, ADirectorySwappedAtAnyStepTurnsNothingAgainstAnother) {
  // The configuration is reached through a directory that an unprivileged
  // user owns, and at some step that user replaces it with a link to a
  // root-only directory.  Nothing in that one may be made, opened for
  // writing, chowned or chmodded.
  std::string home = dir_ + "/home", cfg = home + "/cfg",
              vault = dir_ + "/vault";
  std::string link = dir_ + "/link.config";
  fs::create_directories(cfg);
  fs::create_directory(vault);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(vault.c_str(), 0700), 0);
  const std::vector<std::string> kept = {"keep", ".server.config.lock"};
  for (const std::string& name : kept) {
    WriteFile(vault + "/" + name, "root's\n");
    ASSERT_EQ(chmod((vault + "/" + name).c_str(), 0600), 0);
  }
  fs::create_symlink(cfg + "/server.config", link);
  g.config = cfg + "/server.config";
  int swaps = 0;
  for (int turn = 1;; ++turn) {
    if (fs::is_symlink(cfg)) {  // undo the last swap
      fs::remove(cfg);
      fs::rename(cfg + ".old", cfg);
    }
    fs::remove_all(cfg);
    fs::create_directory(cfg);
    ASSERT_EQ(chown(cfg.c_str(), 65534, 65534), 0);
    std::string config = cfg + "/server.config";
    WriteFile(config, "[S]\nk = old\n");
    ASSERT_EQ(chown(config.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(AgeFile(config));

    g.act = [&] {
      fs::rename(cfg, cfg + ".old");
      fs::create_directory_symlink(vault, cfg);
    };
    Arm(Fault::kAct, 0, turn);
    int32_t status = -1;
    int closed = 0;
    QV_Handle h = QV_OpenFile("", link.c_str(), &status);
    if (h != nullptr) {
      QV_Value* v = QV_EncodeString("new", nullptr);
      if (!QV_PutValue(h, "S", "k", v, nullptr)) QV_FreeVal(v, nullptr);
      closed = QV_CloseFile(h, &status);
    }
    Injector seen = g;
    Disarm();
    std::string what = "swapped before call " + std::to_string(turn) + " (" +
                       seen.hit_call + ")";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vault)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".server.config.lock", "keep"}))
        << what;
    for (const std::string& name : kept) {
      struct stat st;
      ASSERT_EQ(stat((vault + "/" + name).c_str(), &st), 0) << what;
      EXPECT_EQ(st.st_uid, 0u) << what << ": " << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << what << ": " << name;
      EXPECT_EQ(ReadFile(vault + "/" + name), "root's\n") << what;
    }
    std::string edited =
        ReadFile((seen.hit ? cfg + ".old" : cfg) + "/server.config");
    EXPECT_EQ(edited, closed ? "[S]\nk = new\n" : "[S]\nk = old\n") << what;
    if (!seen.hit) {
      EXPECT_TRUE(closed) << what;
      break;
    }
    ++swaps;
  }
  std::printf("directory swaps: %d\n", swaps);
}

TEST_F(FaultTest, AFileSizeLimitFailsTheCommitInsteadOfKillingTheCaller) {
  Reset();  // 300 KiB, over the limit
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit limit = {64 * 1024, 64 * 1024};
    struct sigaction mine {
    }, now{};
    mine.sa_handler = [](int) {};
    sigemptyset(&mine.sa_mask);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        sigaction(SIGXFSZ, &mine, nullptr) != 0) {
      _exit(2);
    }
    mine.sa_handler = SIG_DFL;  // the store ignores it while it writes
    sigaction(SIGXFSZ, &mine, nullptr);
    QV_Handle h = OpenAndEdit();
    int32_t status = -1;
    bool failed = !QV_CloseFile(h, &status) && status == QV_E_COMMIT;
    sigaction(SIGXFSZ, nullptr, &now);
    _exit(failed && now.sa_handler == SIG_DFL ? 0 : 1);
  }
  int wstatus = -1;
  waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus)) << "killed by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0)
      << "the close did not fail with QV_E_COMMIT, or the caller's handler "
         "was not restored";
  ExpectFile(Original(), "over the file size limit");
}

TEST_F(FaultTest, CrashAtEveryStepOfACommitLeavesOldOrNew) {
  for (Fault crash : {Fault::kKill, Fault::kPowerCut}) {
    const char* name = crash == Fault::kKill ? "killed" : "power cut";
    int crashes = 0;
    for (int turn = 1;; ++turn) {
      std::string what = std::string(name) + " at call " + std::to_string(turn);
      Reset();
      bool done = false;
      if (crash == Fault::kKill) {
        pid_t pid = fork();
        if (pid == 0) {
          QV_Handle h = OpenAndEdit();
          Arm(Fault::kKill, 0, turn);
          _exit(QV_CloseFile(h, nullptr) ? 0 : 1);
        }
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        done = !WIFSIGNALED(wstatus);
        if (done) {
          EXPECT_EQ(WEXITSTATUS(wstatus), 0) << what;
        }
        ExpectUnlocked(what);  // at once, sweeping the killed run's temp file
      } else {
        QV_Handle h = OpenAndEdit();
        Arm(Fault::kPowerCut, 0, turn);
        EXPECT_TRUE(QV_CloseFile(h, nullptr)) << what;
        done = !g.hit;
        for (const std::string& left : g.survivors) {
          EXPECT_TRUE(left == Original() || left == Edited())
              << what << " (" << g.hit_call << "): " << left.size()
              << " bytes survive, neither old nor new";
        }
        Disarm();
      }
      std::string now = ReadFile(path_);
      EXPECT_TRUE(now == Original() || now == Edited()) << what << ": torn";
      if (done) {
        EXPECT_TRUE(now == Edited()) << what;
        break;
      }
      ++crashes;
      ExpectFile(now, what);
    }
    std::printf("commits killed by %s: %d\n",
                crash == Fault::kKill ? "SIGKILL" : "a power cut", crashes);
  }
}

TEST_F(FaultTest, CrashAtEveryStepOfAnOpenHoldsUpNoLaterRun) {
  // Killed while it makes or replaces the lock file, a run may leave a
  // temp file, or a lock file with its temp name still linked: the next
  // run gets the lock at once, and leaves a fitted lock file and no temp
  // file.
  std::string lock = dir_ + "/.server.config.lock";
  const struct {
    const char* name;
    mode_t mode;       // of the lock file found; 0: none
    const char* attr;  // an extended attribute it has
  } states[] = {
      {"making a lock file", 0, nullptr},
      {"replacing a lock file", 0666, nullptr},
      {"replacing a lock file for an attribute", kMode, "user.note"},
  };
  for (const auto& state : states) {
    int kills = 0;
    for (int turn = 1;; ++turn) {
      std::string what =
          std::string(state.name) + ", killed at call " + std::to_string(turn);
      Reset();
      fs::remove(lock);
      if (state.mode != 0) {
        WriteFile(lock, "");
        if (state.attr != nullptr) {
          ASSERT_EQ(chown(lock.c_str(), 1234, 5678), 0);
          if (setxattr(lock.c_str(), state.attr, "x", 1, 0) != 0) break;
        }
        ASSERT_EQ(chmod(lock.c_str(), state.mode), 0);
      }
      pid_t pid = fork();
      if (pid == 0) {
        Arm(Fault::kKill, 0, turn);
        _exit(QV_OpenFile("", path_.c_str(), nullptr) != nullptr ? 0 : 1);
      }
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      ExpectUnlocked(what);
      ExpectFile(Original(), what);
      struct stat st;
      ASSERT_EQ(stat(lock.c_str(), &st), 0) << what;
      EXPECT_EQ(st.st_mode & 07777, kMode) << what;
      EXPECT_EQ(st.st_gid, 5678u) << what;
      EXPECT_EQ(st.st_nlink, 1u) << what;
      EXPECT_LT(getxattr(lock.c_str(), "user.note", nullptr, 0), 0) << what;
      if (!WIFSIGNALED(wstatus)) {
        EXPECT_EQ(WEXITSTATUS(wstatus), 0) << what;
        break;
      }
      ++kills;
      if (HasFailure()) break;
    }
    std::printf("opens %s killed: %d\n", state.name, kills);
  }
}

// The test's own private mounts: tmpfs and bind mounts vanish with it.
void EnterPrivateMounts() {
  std::string why;
  ASSERT_TRUE(pdltest::EnterPrivateMounts(&why)) << why;
}

TEST_F(FaultTest, FullFileSystemFailsTheCommitCleanly) {
  EnterPrivateMounts();
  ASSERT_EQ(mount("full", dir_.c_str(), "tmpfs", 0, "size=512k"), 0);
  Reset();  // 300 KiB: a second copy does not fit
  QV_Handle h = OpenAndEdit();
  int32_t status = -1;
  EXPECT_FALSE(QV_CloseFile(h, &status));
  EXPECT_EQ(status, QV_E_COMMIT);
  ExpectFile(Original(), "full tmpfs");
  ExpectUnlocked("full tmpfs");
  umount(dir_.c_str());
}

TEST_F(FaultTest, BindMountedFileFailsTheCommitCleanly) {
  EnterPrivateMounts();
  Reset();
  std::string outside = dir_ + ".bound";
  WriteFile(outside, Original());
  ASSERT_EQ(mount(outside.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr),
            0);
  QV_Handle h = OpenAndEdit();
  int32_t status = -1;
  EXPECT_FALSE(QV_CloseFile(h, &status));  // rename: EBUSY
  EXPECT_EQ(status, QV_E_COMMIT);
  EXPECT_TRUE(ReadFile(outside) == Original());
  umount(path_.c_str());
  unlink(outside.c_str());
  EXPECT_EQ(Strays(dir_), std::vector<std::string>{});
}

TEST_F(FaultTest, AReadOnlyFileSystemReadsAndNeverWrites) {
  EnterPrivateMounts();
  ASSERT_EQ(mount("ro", dir_.c_str(), "tmpfs", 0, nullptr), 0);
  for (bool lock_file : {false, true}) {
    for (bool change : {false, true}) {
      std::string what = std::string(lock_file ? "a lock file, " : "none, ") +
                         (change ? "a change" : "no change");
      ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
      fs::remove(dir_ + "/.server.config.lock");
      Reset();
      if (lock_file) ExpectUnlocked(what);  // makes one
      ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
                      nullptr),
                0);
      int32_t status = -1;
      QV_Handle h = QV_OpenFile("", path_.c_str(), &status);
      ASSERT_EQ(status, QV_OK) << what;
      QV_Value v;
      ASSERT_TRUE(QV_GetValue(h, "S", "k", &v, &status)) << what;
      EXPECT_STREQ(v.text, "old") << what;
      QV_FreeVal(&v, nullptr);
      if (change) {
        EXPECT_TRUE(
            QV_PutValue(h, "S", "k", QV_EncodeString("new", nullptr), nullptr))
            << what;
      }
      EXPECT_EQ(QV_CloseFile(h, &status), change ? 0 : 1) << what;
      EXPECT_EQ(status, change ? QV_E_COMMIT : QV_OK) << what;
      ExpectFile(Original(), what);
    }
  }
  umount(dir_.c_str());
}

// What another program, ignoring the lock, does at the worst moment.
void RenameTheirsOverIt(const std::string& path) {
  WriteFile(path + ".theirs", "[S]\nk = theirs\n");
  ASSERT_EQ(rename((path + ".theirs").c_str(), path.c_str()), 0);
}
void AppendInPlace(const std::string& path) {
  std::ofstream(path, std::ios::binary | std::ios::app) << "[T]\nk = v\n";
}
void RewriteSameSizeInPlace(const std::string& path) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f << "# SITE";  // over "# site"
}
void SwapInAFifo(const std::string& path) {
  ASSERT_EQ(mkfifo((path + ".fifo").c_str(), 0640), 0);
  ASSERT_EQ(rename((path + ".fifo").c_str(), path.c_str()), 0);
}
// Bytes that change without a time stamp, as through a shared mapping:
// the commit's reads see another byte than the open's did.
void FlipAByte(char* buf, ssize_t got) {
  if (got > 0) buf[got / 2] ^= 1;
}

std::string Changed(void (*act)(const std::string&), const std::string& text,
                    const std::string& dir) {
  std::string path = dir + "/preview";
  WriteFile(path, text);
  act(path);
  return fs::is_fifo(path) ? "<fifo>" : ReadFile(path);
}

TEST_F(FaultTest, AnotherWriterAtTheWorstMomentIsNeverOverwritten) {
  struct Case {
    const char* name;
    void (*before_open)(const std::string&);
    void (*at_sync)(const std::string&);
    void (*at_read)(char*, ssize_t);
    int32_t open_status;  // then the close fails with QV_E_COMMIT
  } cases[] = {
      {"renames its file over it as the new file is synced", nullptr,
       RenameTheirsOverIt, nullptr, QV_OK},
      {"appends as the new file is synced", nullptr, AppendInPlace, nullptr,
       QV_OK},
      {"rewrites bytes in place, same size, as the new file is synced", nullptr,
       RewriteSameSizeInPlace, nullptr, QV_OK},
      {"changes bytes without a time stamp before the copy", nullptr, nullptr,
       FlipAByte, QV_OK},
      {"swaps a FIFO in just before the open", SwapInAFifo, nullptr, nullptr,
       QV_E_NOFILE},
  };
  for (const Case& c : cases) {
    Reset();
    g.before_open = c.before_open;
    int32_t status = -1;
    QV_Handle h = QV_OpenFile("", path_.c_str(), &status);
    EXPECT_EQ(status, c.open_status) << c.name;
    if (h != nullptr) {
      EXPECT_TRUE(
          QV_PutValue(h, "S", "k", QV_EncodeString("new", nullptr), nullptr))
          << c.name;
      g.at_sync = c.at_sync;
      g.at_read = c.at_read;
      EXPECT_FALSE(QV_CloseFile(h, &status)) << c.name;
      EXPECT_EQ(status, QV_E_COMMIT) << c.name;
    }
    Disarm();
    std::string theirs;
    for (auto act : {c.before_open, c.at_sync}) {
      if (act != nullptr) theirs = Changed(act, Original(), dir_);
    }
    if (theirs.empty()) theirs = Original();  // the bytes on disk never changed
    std::string now = fs::is_fifo(path_) ? "<fifo>" : ReadFile(path_);
    EXPECT_TRUE(now == theirs) << c.name << ": their change is lost";
    fs::remove(dir_ + "/preview");
    EXPECT_EQ(Strays(dir_), std::vector<std::string>{}) << c.name;
    fs::remove(path_);
  }
}

// Whole runs of the tool, in-process: its main, compiled in as this.
}  // namespace
int PdlresctlMain(int argc, char** argv);
namespace {

using pdltest::kConfig;

// A server configuration of two pieces' worth, with both lists.
std::string ServerConfig(bool listed) {
  std::string list = listed ? "a.ps RizErer.ps b.ps" : "a.ps b.ps";
  std::string s = "# server\n[GENERAL]\nName = ps1\n";
  for (int i = 0; s.size() < 70 * 1024; ++i) {
    s += "[F" + std::to_string(i) + "]\nk = filler " + std::to_string(i) + "\n";
  }
  s += "[PS-PROTECTED]\nPDLFilelist = " + list + "\nResolution = 600\n";
  for (int i = 0; s.size() < 140 * 1024; ++i) {
    s += "[G" + std::to_string(i) + "]\nk = filler " + std::to_string(i) + "\n";
  }
  return s + "[PS-UNPROTECTED]\nPDLFilelist = " + list + "\n";
}

// The server tree, its configuration with the owner and mode that every
// outcome must keep.
void MakeServerTree(const std::string& config) {
  pdltest::MakeServerTree(config.c_str(), true);
  MarkFile(kConfig);
}

struct ToolRun {
  int exit_code = -1;  // as the shell sees it; -1 if it did not exit
  std::string hit;     // the call that the fault hit, if any
  std::string taken;   // a closed standard descriptor found open, and when
};

// Runs the tool in a child with the fault armed for the call `turn`, with
// the standard descriptors in `std_closed` (bit N for descriptor N) closed
// and the others on /dev/null.
ToolRun RunTool(const char* mode, int std_closed, Fault fault, int turn) {
  int report[2];
  ToolRun run;
  if (pipe(report) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int null_fd = fcntl(open("/dev/null", O_RDWR), F_DUPFD, 3);
    for (int fd = 0; fd <= 2; ++fd) {
      if ((std_closed & (1 << fd)) != 0) {
        close(fd);
      } else {
        dup2(null_fd, fd);
      }
    }
    close(null_fd);
    char prog[] = "pdlresctl";
    std::string mode_arg = mode;
    char* argv[] = {prog, &mode_arg[0], nullptr};
    g.config = kConfig;
    g.report_fd = report[1];
    g.scribble = true;
    g.std_closed = std_closed;
    Arm(fault, EIO, turn);
    int code = PdlresctlMain(2, argv);
    g.armed = false;
    if (g.std_taken != -1) {  // after the hit's name, marked by '!'
      std::string taken = "!descriptor " + std::to_string(g.std_taken) +
                          " open at a call of " + g.taken_at;
      (void)!write(report[1], taken.data(), taken.size());
    }
    _exit(code & 0xff);
  }
  close(report[1]);
  char buf[64];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) run.hit.append(buf, n);
  close(report[0]);
  size_t mark = run.hit.find('!');
  if (mark != std::string::npos) {
    run.taken = run.hit.substr(mark + 1);
    run.hit.erase(mark);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.exit_code = WEXITSTATUS(wstatus);
  return run;
}

TEST_F(FaultTest, WholeRunsWithAReadErrorOrNoMemoryAtEveryCall) {
  // The tool's paths are fixed: a private /opt for the runs.
  std::string why;
  ASSERT_TRUE(pdltest::EnterScratchOpt(&why)) << why;
  sys() = kFaulty;
  const struct {
    const char* name;
    Fault fault;
  } kinds[] = {{"EIO on read", Fault::kReadError},
               {"allocation failure", Fault::kNoMemory}};
  // The standard descriptors closed at the start, bit N for descriptor N.
  // A new descriptor takes the lowest one free, so with all three closed it
  // always takes 0: each alone shows where 1 and 2 would go.  A fault ends
  // a run and nothing is retried after it, so a run that meets no fault
  // opens everything that one with a fault does: with one alone closed,
  // that run is enough.
  const struct {
    const char* name;
    int closed;
    bool every_fault;  // or only the run without one
  } std_states[] = {{"0-2 open", 0, true},
                    {"0-2 closed", 7, true},
                    {"only 0 closed", 1, false},
                    {"only 1 closed", 2, false},
                    {"only 2 closed", 4, false}};
  for (const char* mode : {"disable", "enable"}) {
    std::string before = ServerConfig(std::string(mode) == "disable");
    MakeServerTree(before);
    ASSERT_EQ(RunTool(mode, 0, Fault::kError, 0).exit_code, 0) << mode;
    std::string after = ReadFile(kConfig);
    ASSERT_NE(after, before) << mode << ": the run should edit the lists";
    for (const auto& std_state : std_states) {
      for (const auto& kind : kinds) {
        const bool faultless = !std_state.every_fault;
        int injected = 0;
        for (int turn = faultless ? 0 : 1;; ++turn) {
          std::string what =
              std::string(mode) + ", " + std_state.name + ", " +
              (faultless ? std::string("no fault")
                         : kind.name + (" at call " + std::to_string(turn)));
          MakeServerTree(before);
          ToolRun run = RunTool(mode, std_state.closed, kind.fault, turn);
          EXPECT_EQ(run.taken, "") << what;
          if (run.exit_code == 0) {
            ExpectFileAt(kConfig, after, what + ": exit 0");
          } else {
            EXPECT_EQ(run.exit_code, 255) << what;
            ExpectFileAt(kConfig, before, what + ": exit 255");
          }
          if (run.hit.empty()) {
            EXPECT_EQ(run.exit_code, 0) << what << ": no fault";
            break;
          }
          ++injected;
          if (HasFailure()) break;  // one failing case tells enough
        }
        if (faultless) break;  // one run, whatever the kind
        std::printf("%s, %s, %s: %d faults injected into whole runs\n", mode,
                    std_state.name, kind.name, injected);
      }
    }
  }
}

}  // namespace

// Allocations in this test binary can be made to fail (Fault::kNoMemory):
// operator new here, and malloc through the linker's --wrap=malloc (free
// is wrapped too, so that both go by the same names).
extern "C" void* __real_malloc(size_t n);
extern "C" void __real_free(void* p);

namespace {
void* Allocate(size_t n) {
  if (Hits("allocation")) return nullptr;
  return __real_malloc(n == 0 ? 1 : n);
}
}  // namespace

extern "C" void* __wrap_malloc(size_t n) { return Allocate(n); }
extern "C" void __wrap_free(void* p) { __real_free(p); }

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void operator delete(void* p) noexcept { __real_free(p); }
void operator delete[](void* p) noexcept { __real_free(p); }
void operator delete(void* p, size_t) noexcept { __real_free(p); }
void operator delete[](void* p, size_t) noexcept { __real_free(p); }
