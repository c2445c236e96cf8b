// The store under faults: every file system call of an open and of a
// commit made to fail in turn, the process killed at each step of a
// commit, a file system that is full, and a file that cannot be renamed
// over.  Runs as root (it mounts private file systems).

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quvask.h"
#include "store_file.h"
#include "sys.h"
#include "testing/file_contents.h"

namespace {

namespace fs = std::filesystem;
using quvask::RealSys;
using quvask::sys;

// What happens to the call whose turn comes.
enum class Fault {
  kError,           // fails with `err`
  kInterrupt,       // fails once with EINTR (close excepted: never retried)
  kShortWrite,      // a write that writes half (counting writes only)
  kShortThenError,  // that, and the next write fails with `err`
  kKill,            // the process is killed (SIGKILL)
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
  bool renamed = false;  // the commit's rename went through
} g;

// True if the fault hits this call, `name`.
bool Hits(const char* name) {
  if (!g.armed) return false;
  bool is_write = std::strcmp(name, "write") == 0;
  bool writes_only =
      g.fault == Fault::kShortWrite || g.fault == Fault::kShortThenError;
  if (writes_only && !is_write) return false;
  if (++g.calls != g.turn) return false;
  if (g.fault == Fault::kInterrupt && std::strcmp(name, "close") == 0) {
    return false;
  }
  if (g.fault == Fault::kKill) kill(getpid(), SIGKILL);
  g.hit = true;
  g.hit_call = name;
  return true;
}

int FailCall() {
  errno = g.fault == Fault::kInterrupt ? EINTR : g.err;
  return -1;
}

int Open(const char* p, int f, mode_t m) {
  return Hits("open") ? FailCall() : RealSys().open(p, f, m);
}
int Close(int fd) {
  if (Hits("close")) {
    RealSys().close(fd);  // the descriptor is gone whatever close says
    return FailCall();
  }
  return RealSys().close(fd);
}
ssize_t Pread(int fd, void* b, size_t n, off_t o) {
  return Hits("pread") ? FailCall() : RealSys().pread(fd, b, n, o);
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
int Fsync(int fd) { return Hits("fsync") ? FailCall() : RealSys().fsync(fd); }
int Fstat(int fd, struct stat* st) {
  return Hits("fstat") ? FailCall() : RealSys().fstat(fd, st);
}
int Stat(const char* p, struct stat* st) {
  return Hits("stat") ? FailCall() : RealSys().stat(p, st);
}
int Lock(int fd, int cmd, struct flock* fl) {
  return Hits("lock") ? FailCall() : RealSys().lock(fd, cmd, fl);
}
int Fchown(int fd, uid_t u, gid_t gr) {
  return Hits("fchown") ? FailCall() : RealSys().fchown(fd, u, gr);
}
int Fchmod(int fd, mode_t m) {
  return Hits("fchmod") ? FailCall() : RealSys().fchmod(fd, m);
}
int Rename(const char* a, const char* b) {
  if (Hits("rename")) return FailCall();
  int r = RealSys().rename(a, b);
  g.renamed = g.renamed || (r == 0 && g.armed);
  return r;
}
int Unlink(const char* p) {
  return Hits("unlink") ? FailCall() : RealSys().unlink(p);
}
char* Realpath(const char* p, char* r) {
  if (Hits("realpath")) {
    FailCall();
    return nullptr;
  }
  return RealSys().realpath(p, r);
}

void Arm(Fault fault, int err, int turn) {
  g = Injector();
  g.fault = fault;
  g.err = err;
  g.turn = turn;
  g.armed = true;
}

using testing_files::ReadFile;
using testing_files::WriteFile;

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
    sys() = {Open, Close,  Pread,  Write,  Fsync,  Fstat,   Stat,
             Lock, Fchown, Fchmod, Rename, Unlink, Realpath};
    quvask::SetLockWaitMs(0);  // every open below must get the lock at once
  }
  void TearDown() override {
    g = Injector();
    sys() = RealSys();
    fs::remove_all(dir_);
  }

  void Reset() {
    g = Injector();
    WriteFile(path_, Original());
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0) << "run as root";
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

  // The file is exactly `text`, with its mode and owner, and alone.
  void ExpectFile(const std::string& text, const std::string& what) {
    EXPECT_TRUE(ReadFile(path_) == text) << what;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0) << what;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << what;
    EXPECT_EQ(st.st_uid, 1234u) << what;
    EXPECT_EQ(st.st_gid, 5678u) << what;
    EXPECT_EQ(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
        1)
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
      g = Injector();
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
      g = Injector();
      ExpectFile(Edited(), what);
      if (!hit) break;
      ++injected;
    }
  }
  std::printf("interruptions and short writes injected: %d\n", injected);
}

TEST_F(FaultTest, EveryFailingCallOfAnOpenLeavesNothingOpen) {
  int injected = 0;
  for (int turn = 1;; ++turn) {
    std::string what = "EIO at open call " + std::to_string(turn);
    Reset();
    Arm(Fault::kError, EIO, turn);
    int32_t status = -1;
    QV_Handle h = QV_OpenFile("", path_.c_str(), &status);
    bool hit = g.hit;
    g = Injector();
    if (!hit) {
      EXPECT_EQ(status, QV_OK) << what;
      QV_CloseFile(h, nullptr);
      break;
    }
    ++injected;
    // A failed sweep of stale temp files does not stop the open.
    if (h != nullptr) {
      QV_CloseFile(h, nullptr);
    } else {
      EXPECT_NE(status, QV_OK) << what;
    }
    ExpectFile(Original(), what);
    ExpectUnlocked(what);
  }
  std::printf("open faults injected: %d\n", injected);
}

TEST_F(FaultTest, KillAtEveryStepOfACommitLeavesOldOrNew) {
  int kills = 0;
  for (int turn = 1;; ++turn) {
    std::string what = "killed at call " + std::to_string(turn);
    Reset();
    pid_t pid = fork();
    if (pid == 0) {
      QV_Handle h = OpenAndEdit();
      Arm(Fault::kKill, 0, turn);
      _exit(QV_CloseFile(h, nullptr) ? 0 : 1);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    std::string now = ReadFile(path_);
    EXPECT_TRUE(now == Original() || now == Edited()) << what << ": torn";
    if (!WIFSIGNALED(wstatus)) {
      EXPECT_EQ(WEXITSTATUS(wstatus), 0) << what;
      EXPECT_TRUE(now == Edited()) << what;
      break;
    }
    ++kills;
    ExpectUnlocked(what);  // at once, and sweeping the killed run's temp file
    ExpectFile(now, what);
  }
  std::printf("commits killed: %d\n", kills);
}

// The test's own private mounts: tmpfs and bind mounts vanish with it.
void EnterPrivateMounts() {
  static bool done = false;
  if (done) return;
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno) << ": run as root";
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  done = true;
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
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
