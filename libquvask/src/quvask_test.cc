// The store on real files: opening, locking, committing.

#include "quvask.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store_file.h"
#include "sys.h"
#include "testing/file_contents.h"
#include "testing/scratch_opt.h"

namespace {

namespace fs = std::filesystem;

using testing_files::AgeFile;
using testing_files::ReadFile;
using testing_files::WriteFile;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quvask_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/server.config";
    WriteFile(path_, kText);
    quvask::SetLockWaitMs(2000);
  }
  void TearDown() override {
    quvask::sys() = quvask::RealSys();
    fs::remove_all(dir_);
  }

  QV_Handle Open(const std::string& path) {
    int32_t status = -1;
    QV_Handle h = QV_OpenFile("", path.c_str(), &status);
    EXPECT_EQ(status, QV_OK) << QV_StatusText(status);
    return h;
  }

  int32_t OpenStatus(const std::string& path) {
    int32_t status = -1;
    QV_Handle h = QV_OpenFile("", path.c_str(), &status);
    if (h != nullptr) QV_CloseFile(h, nullptr);
    return status;
  }

  static void Put(QV_Handle h, const char* key, const char* text) {
    int32_t status = -1;
    QV_Value* v = QV_EncodeString(text, &status);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(QV_PutValue(h, "S", key, v, &status)) << key;
  }

  static std::string Get(QV_Handle h, const char* key) {
    QV_Value v;
    int32_t status = -1;
    if (!QV_GetValue(h, "S", key, &v, &status)) return "<none>";
    std::string text = v.text;
    EXPECT_TRUE(QV_FreeVal(&v, &status));
    return text;
  }

  // Names in the directory other than the configuration file and its lock
  // file.
  std::vector<std::string> Strays() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (name != "server.config" && name != kLockName) names.push_back(name);
    }
    return names;
  }

  // True if another process cannot take the lock now.  (Within one process
  // POSIX locks never conflict, so this asks a child.)
  bool LockHeld() const {
    std::string lock = dir_ + "/" + kLockName;
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(lock.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == -1 ? 0 : 1);
    }
    int wstatus = -1;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  }

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // An open, with the lock bound set to `bound_ms`, fails with QV_E_LOCK
  // near that bound: not before it, and not long after (the margin is for a
  // loaded machine or an emulator).
  void ExpectGivesUpNear(long bound_ms, const char* what) {
    quvask::SetLockWaitMs(bound_ms);
    int64_t start = NowMs();
    EXPECT_EQ(OpenStatus(path_), QV_E_LOCK) << what;
    int64_t gave_up = NowMs() - start;
    EXPECT_GE(gave_up, bound_ms - 10) << what << ": gave up before its bound";
    EXPECT_LT(gave_up, bound_ms + 500) << what << ": waited past its bound";
  }

  // A run that edits the file, waiting up to 5 s for the lock, is done
  // within 2 s, whatever `who` holds.
  void ExpectARunNotHeldUp(const char* who) {
    quvask::SetLockWaitMs(5000);
    int64_t start = NowMs();
    QV_Handle h = Open(path_);
    if (h != nullptr) {
      Put(h, "k", "new");
      EXPECT_TRUE(QV_CloseFile(h, nullptr));
    }
    EXPECT_LT(NowMs() - start, 2000) << who << " held the run up";
    EXPECT_EQ(ReadFile(path_), "# site\n[S]\nk = new\n");
  }

  // Runs `command` through the shell, its error output dropped; true if
  // it succeeded.
  static bool Sh(const std::string& command) {
    return system((command + " 2>/dev/null").c_str()) == 0;
  }

  // True if setfacl is installed: the ACL rows need it.
  static bool HaveSetfacl() { return Sh("command -v setfacl >/dev/null"); }

  // Moves the test's directory to the tmpfs in /dev/shm, where a write
  // through a shared mapping to a page written through it before moves
  // neither time stamp; false if there is none.
  bool WorkOnShm() {
    char tmpl[] = "/dev/shm/quvask_test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    fs::remove_all(dir_);
    dir_ = tmpl;
    path_ = dir_ + "/server.config";
    return true;
  }

  static bool SameTimes(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  static constexpr const char* kLockName = ".server.config.lock";

  static constexpr const char* kText = "# site\n[S]\nk = old\n";
  std::string dir_;
  std::string path_;
};

// The bytes (i * 131 + 7) mod 256 for i from 0 up to n.
std::string Pattern(size_t n) {
  std::string bytes;
  for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 131 + 7);
  return bytes;
}

// The hash that tells whether the bytes a commit copies are those the open
// checked is XXH64, with seed 0: its published values (the first four),
// and values from a second implementation written from its description
// (testing/xxh64_reference.py), which gives those four too; fed whole and
// byte by byte.
TEST(ChecksumTest, IsXxh64) {
  const struct {
    const char* name;
    std::string bytes;
    uint64_t hash;
  } cases[] = {
      {"nothing", "", 0xEF46DB3751D8E999u},
      {"a", "a", 0xD24EC4F1A98C6E5Bu},
      {"abc", "abc", 0x44BC2CF5AD770999u},
      {"a stripe, a 4-byte word and 3 bytes",
       "Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1u},
      {"a word and a 4-byte word", "abcdefghijkl", 0x4B09B7D3A233D4B3u},
      {"one stripe", Pattern(32), 0x07F7B8E3BC5D6E25u},
      {"32 stripes, 3 words, a 4-byte word and 3 bytes", Pattern(1055),
       0x0E1DD18DB437632Bu},
  };
  for (const auto& c : cases) {
    quvask::Checksum whole, bytewise;
    whole.Add(c.bytes.data(), c.bytes.size());
    for (char b : c.bytes) bytewise.Add(&b, 1);
    EXPECT_EQ(whole.Digest(), c.hash) << c.name << ": fed whole";
    EXPECT_EQ(bytewise.Digest(), c.hash) << c.name << ": fed byte by byte";
  }
}

// The hash is the same however the bytes are split into pieces.
TEST(ChecksumTest, SameWhateverThePieces) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 37 + i / 7);
  quvask::Checksum whole;
  whole.Add(bytes.data(), bytes.size());
  const struct {
    const char* name;
    std::vector<size_t> pieces;  // their lengths, the rest last
  } splits[] = {
      {"byte by byte", std::vector<size_t>(999, 1)},
      {"an odd start", {3, 500}},
      {"words, then a long piece", {8, 8, 16, 7}},
      {"long pieces", {333, 333}},
      {"around the edges of 32-byte stripes", {31, 1, 33, 64, 0, 95}},
  };
  for (const auto& split : splits) {
    quvask::Checksum pieces;
    size_t at = 0;
    for (size_t n : split.pieces) {
      pieces.Add(bytes.data() + at, n);
      at += n;
    }
    pieces.Add(bytes.data() + at, bytes.size() - at);
    EXPECT_TRUE(pieces == whole) << split.name;
  }
}

// Adds `delta` to the little-endian 64-bit word at `at` in `text`.
void AddToWord(std::string* text, size_t at, uint64_t delta) {
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) {
    word = word << 8 | static_cast<unsigned char>((*text)[at + i]);
  }
  word += delta;
  for (int i = 0; i < 8; ++i) {
    (*text)[at + i] = static_cast<char>(word >> (8 * i));
  }
}

// Changes that sums of 64-bit words miss, by their shape, and any byte of
// the last, partial word: each at every byte of a word, and each must give
// another hash.  (Words dealt to four lanes, each summed and its sums
// summed, missed the swaps 8 KiB apart at the top byte, both flips at the
// top byte and the +1 -2 +1 at every byte.)
TEST(ChecksumTest, DiffersForEveryChangeOfTheShapesSumsMiss) {
  constexpr size_t kWhole = 16384;  // 2048 words, then a partial one
  std::string bytes;
  uint32_t seed = 12345;
  for (size_t i = 0; i < kWhole + 7; ++i) {
    seed = seed * 1103515245 + 12345;
    bytes += static_cast<char>(seed >> 16);
  }
  for (size_t b = 0; b < 8; ++b) {  // so that the swaps below change bytes
    if (bytes[800 + b] == bytes[800 + 8192 + b]) bytes[800 + b] ^= 0x55;
  }
  quvask::Checksum original;
  original.Add(bytes.data(), bytes.size());
  struct Change {
    std::string name;
    std::string text;
  };
  std::vector<Change> changes;
  auto change = [&](std::string name,
                    const std::function<void(std::string*)>& f) {
    std::string text = bytes;
    f(&text);
    changes.push_back({std::move(name), std::move(text)});
  };
  change("a byte changed", [](std::string* t) { (*t)[517] ^= 1; });
  change("two neighbouring words swapped", [](std::string* t) {
    std::swap_ranges(t->begin() + 64, t->begin() + 72, t->begin() + 72);
  });
  change("two words four apart swapped", [](std::string* t) {
    std::swap_ranges(t->begin() + 64, t->begin() + 72, t->begin() + 96);
  });
  for (size_t b = 0; b < 8; ++b) {
    const std::string at = ", byte " + std::to_string(b) + " of the word";
    change("two bytes 8 KiB apart swapped" + at, [&](std::string* t) {
      std::swap((*t)[800 + b], (*t)[800 + 8192 + b]);
    });
    change("the top bit flipped in two words 64 bytes apart" + at,
           [&](std::string* t) {
             (*t)[1600 + b] ^= static_cast<char>(0x80);
             (*t)[1664 + b] ^= static_cast<char>(0x80);
           });
    change("+1 -2 +1 in three words 32 bytes apart" + at, [&](std::string* t) {
      uint64_t one = uint64_t{1} << (8 * b);
      AddToWord(t, 2400, one);
      AddToWord(t, 2432, 0 - 2 * one);
      AddToWord(t, 2464, one);
    });
    if (b < 7) {
      change("a byte of the last, partial word changed" + at,
             [&](std::string* t) { (*t)[kWhole + b] ^= 1; });
    }
  }
  for (const Change& c : changes) {
    ASSERT_NE(c.text, bytes) << c.name << ": no change";
    quvask::Checksum changed;
    changed.Add(c.text.data(), c.text.size());
    EXPECT_FALSE(changed == original) << c.name;
  }
}

// Names the store opened, in order, through the table's openat.
std::vector<std::string> g_opened;
int RecordingOpenat(int dir, const char* name, int flags, mode_t mode) {
  g_opened.push_back(name);
  return quvask::RealSys().openat(dir, name, flags, mode);
}

TEST_F(StoreTest, OpenSaysWhyItFailedAndTouchesNothing) {
  fs::create_directory(dir_ + "/adir");
  WriteFile(dir_ + "/bad.config", "[S]\nk = v\nno equals\n");
  // A device node, as /dev/null is: some devices act when opened.
  ASSERT_EQ(mknod((dir_ + "/null.dev").c_str(), S_IFCHR | 0666, makedev(1, 3)),
            0);
  fs::create_symlink("null.dev", dir_ + "/dev.config");
  ASSERT_EQ(mkfifo((dir_ + "/fifo.config").c_str(), 0644), 0);
  // dir_ is /tmp/NAME: three levels up is "/" again.
  fs::create_symlink("../../..", dir_ + "/root.config");
  // A name of 250 bytes: its lock file's would take 256, one too many.
  std::string long_name = std::string(250, 'n');
  WriteFile(dir_ + "/" + long_name, kText);
  g_opened.clear();
  quvask::sys().openat = RecordingOpenat;
  struct Case {
    const char* name;
    const char* mode;
    std::string path;
    int32_t status;
    long line;
  } cases[] = {
      {"missing", "", dir_ + "/none.config", QV_E_NOFILE, 0},
      {"directory", "", dir_ + "/adir", QV_E_NOFILE, 0},
      {"malformed", "", dir_ + "/bad.config", QV_E_MALFORMED, 3},
      {"a device node, through a symbolic link", "", dir_ + "/dev.config",
       QV_E_NOFILE, 0},
      {"a FIFO", "", dir_ + "/fifo.config", QV_E_NOFILE, 0},
      {"a symbolic link that resolves to /: no last name", "",
       dir_ + "/root.config", QV_E_NOFILE, 0},
      {"/ itself", "", "/", QV_E_NOFILE, 0},
      {"a name too long for a lock file beside it", "", dir_ + "/" + long_name,
       QV_E_NOFILE, 0},
      {"reserved mode", "r", path_, QV_E_BADARG, 0},
      {"null mode", nullptr, path_, QV_E_BADARG, 0},
  };
  for (const Case& c : cases) {
    int32_t status = -1;
    int64_t start = NowMs();
    EXPECT_EQ(QV_OpenFile(c.mode, c.path.c_str(), &status), nullptr) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(QV_ErrorLine(), c.line) << c.name;
    EXPECT_LT(NowMs() - start, 1000) << c.name << ": not at once";
  }
  EXPECT_EQ(ReadFile(dir_ + "/bad.config"), "[S]\nk = v\nno equals\n");
  EXPECT_EQ(ReadFile(path_), kText);
  // What is not a regular file is never opened, nor given a lock file.
  for (const char* never : {"null.dev", "fifo.config", "adir"}) {
    EXPECT_EQ(std::count(g_opened.begin(), g_opened.end(), never), 0) << never;
  }
  for (const char* lock : {".null.dev.lock", ".fifo.config.lock", ".adir.lock",
                           ".none.config.lock"}) {
    EXPECT_FALSE(fs::exists(dir_ + "/" + lock)) << lock;
  }
}

TEST_F(StoreTest, CloseCommitsPutsAndKeepsOtherBytes) {
  QV_Handle h = Open(path_);
  QV_Value v;
  int32_t status = -1;
  ASSERT_TRUE(QV_GetValue(h, "S", "k", &v, &status));
  EXPECT_EQ(status, QV_OK);
  EXPECT_STREQ(v.text, "old");
  v.text[1] = '\0';  // the text is the caller's to shorten
  EXPECT_TRUE(QV_FreeVal(&v, &status));
  Put(h, "k", "new ");
  Put(h, "added", "x");
  EXPECT_EQ(Get(h, "k"), "new ");     // a get sees earlier puts
  EXPECT_EQ(ReadFile(path_), kText);  // nothing written before close
  ASSERT_TRUE(QV_CloseFile(h, &status));
  EXPECT_EQ(status, QV_OK);
  EXPECT_EQ(ReadFile(path_), "# site\n[S]\nk = \"new \"\nadded = x\n");
  EXPECT_TRUE(Strays().empty());
}

TEST_F(StoreTest, FileOfTensOfMegabytes) {
  std::string big = kText;
  for (int i = 0; big.size() < (32u << 20); ++i) {
    big += "[Q" + std::to_string(i) + "]\nk = some value of " +
           std::to_string(i) + "\n";
  }
  WriteFile(path_, big);
  QV_Handle h = Open(path_);
  Put(h, "k", "new");
  ASSERT_TRUE(QV_CloseFile(h, nullptr));
  big.replace(big.find("k = old"), 7, "k = new");
  EXPECT_TRUE(ReadFile(path_) == big);
}

TEST_F(StoreTest, UnchangedFileIsNotRewritten) {
  ASSERT_TRUE(AgeFile(path_));
  struct stat before, after;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);

  QV_Handle h = Open(path_);
  Put(h, "k", "old");  // the same value again
  EXPECT_EQ(Get(h, "missing"), "<none>");
  ASSERT_TRUE(QV_CloseFile(h, nullptr));

  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(ReadFile(path_), kText);
}

TEST_F(StoreTest, CommitKeepsModeOwnerAndSymlink) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"another owner and group", 0640, 1234, 5678},
      {"only the group differs from the writer's", 0664, 0, 5678},
      {"set-user-ID, set-group-ID and sticky", 07750, 1234, 5678},
  };
  std::string link = dir_ + "/link.config";
  fs::create_symlink("server.config", link);
  for (const Case& c : cases) {
    WriteFile(path_, kText);
    // The owner first: a change of owner clears the set-ID bits.
    ASSERT_EQ(chown(path_.c_str(), c.uid, c.gid), 0) << "run as root";
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);

    QV_Handle h = Open(link);
    Put(h, "k", "new");
    ASSERT_TRUE(QV_CloseFile(h, nullptr)) << c.name;

    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_EQ(fs::read_symlink(link), "server.config") << c.name;
    EXPECT_EQ(ReadFile(path_), "# site\n[S]\nk = new\n") << c.name;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(st.st_uid, c.uid) << c.name;
    EXPECT_EQ(st.st_gid, c.gid) << c.name;
    EXPECT_EQ(Strays(), std::vector<std::string>{"link.config"}) << c.name;
  }
}

TEST_F(StoreTest, LockFileOpensOnlyToThoseWhoMayWriteTheFile) {
  struct Case {
    mode_t config;
    mode_t lock;
  } cases[] = {{0644, 0600}, {0664, 0660}, {0646, 0606}, {0444, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(path_.c_str(), c.config), 0);
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0) << "run as root";
    EXPECT_EQ(OpenStatus(path_), QV_OK);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/" + kLockName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.lock) << std::oct << c.config;
    EXPECT_EQ(st.st_uid, 1234u) << std::oct << c.config;
    EXPECT_EQ(st.st_gid, 5678u) << std::oct << c.config;
  }
}

TEST_F(StoreTest, WithoutHardLinksALockFileIsRenamedIntoPlace) {
  ASSERT_EQ(chmod(path_.c_str(), 0664), 0);
  quvask::sys().linkat = [](int, const char*, int, const char*) {
    errno = EPERM;  // as a file system without them says
    return -1;
  };
  QV_Handle h = Open(path_);
  Put(h, "k", "new");
  EXPECT_TRUE(QV_CloseFile(h, nullptr));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/" + kLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_TRUE(Strays().empty());
}

TEST_F(StoreTest, FailedCommitLeavesTheFileAndNoTempFile) {
  struct stat before, after;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  quvask::sys().renameat = [](int, const char*, int, const char*) {
    errno = EIO;
    return -1;
  };
  QV_Handle h = Open(path_);
  Put(h, "k", "new");
  int32_t status = -1;
  EXPECT_FALSE(QV_CloseFile(h, &status));
  EXPECT_EQ(status, QV_E_COMMIT);
  EXPECT_EQ(ReadFile(path_), kText);
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(Strays().empty());
  quvask::SetLockWaitMs(0);  // and the lock is free again
  EXPECT_EQ(OpenStatus(path_), QV_OK);
}

TEST_F(StoreTest, FileChangedBehindTheLockIsNotOverwritten) {
  // In place, as a careless editor would write it.
  const struct {
    const char* name;
    std::string theirs;
  } cases[] = {
      {"appended", std::string(kText) + "other = 1\n"},
      {"rewritten, same size", "# SITE\n[S]\nk = old\n"},
  };
  for (const auto& c : cases) {
    WriteFile(path_, kText);
    QV_Handle h = Open(path_);
    Put(h, "k", "new");
    WriteFile(path_, c.theirs);
    int32_t status = -1;
    EXPECT_FALSE(QV_CloseFile(h, &status)) << c.name;
    EXPECT_EQ(status, QV_E_COMMIT) << c.name;
    EXPECT_EQ(ReadFile(path_), c.theirs) << c.name;
    EXPECT_TRUE(Strays().empty()) << c.name;
  }
}

// Another program, which ignores the lock, holding the file in a shared
// mapping: a child that maps it and writes to the pages it will change
// (their own bytes again, which changes nothing: the first write to a page
// of a mapping moves the file's time stamps, where any write does), and
// then, once Change is called, writes its bytes there, syncs and unmaps.
class MappingWriter {
 public:
  using Bytes = std::vector<std::pair<size_t, char>>;  // offset, new byte

  MappingWriter(const std::string& path, const Bytes& bytes) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      int fd = open(path.c_str(), O_RDWR);
      struct stat st;
      if (fd < 0 || fstat(fd, &st) != 0) _exit(1);
      size_t size = static_cast<size_t>(st.st_size);
      void* mapped =
          mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped == MAP_FAILED) _exit(1);
      volatile char* map = static_cast<char*>(mapped);
      for (const auto& b : bytes) map[b.first] = map[b.first];
      char c = 'r';
      if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
      for (const auto& b : bytes) map[b.first] = b.second;
      bool done =
          msync(mapped, size, MS_SYNC) == 0 && munmap(mapped, size) == 0;
      _exit(done ? 0 : 1);
    }
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char c;
    ready_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~MappingWriter() {
    if (go_ >= 0) close(go_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  MappingWriter(const MappingWriter&) = delete;
  MappingWriter& operator=(const MappingWriter&) = delete;

  // True if it mapped the file and wrote to its pages.
  bool ready() const { return ready_; }
  // Writes the bytes; true if it did and unmapped.
  bool Change() {
    char c = 'g';
    if (!ready_ || write(go_, &c, 1) != 1) return false;
    close(go_);
    go_ = -1;
    int wstatus = -1;
    waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool ready_ = false;
};

TEST_F(StoreTest, AChangeThatMovesNoTimeStampStillFailsTheCommit) {
  // On tmpfs a write through a shared mapping to a page written through it
  // before moves neither the modification nor the change time: only the
  // bytes tell.
  if (!WorkOnShm()) GTEST_SKIP() << "no /dev/shm to work in";
  // Lines of their own after the section, a partial word at the end.
  std::string text = kText;
  for (int i = 0; text.size() < 20000; ++i) {
    text += "# line " + std::to_string(i * 7919 % 10007) + "\n";
  }
  text += "[T]\nz = the end";
  ASSERT_NE(text.size() % 8, 0u) << "no partial word at the end";
  const size_t swapped = 8 * 300 + 7;  // the top byte of a word
  ASSERT_NE(text[swapped], text[swapped + 8192]);
  const struct {
    const char* name;
    MappingWriter::Bytes bytes;
  } cases[] = {
      {"a byte of the comment before the section", {{2, 'S'}}},
      {"a byte of the value that the put replaces", {{text.find("old"), 'O'}}},
      {"two bytes 8 KiB apart swapped, the top byte of their words",
       {{swapped, text[swapped + 8192]}, {swapped + 8192, text[swapped]}}},
      {"the file's last byte, in its last, partial word",
       {{text.size() - 1, 'D'}}},
  };
  for (const auto& c : cases) {
    WriteFile(path_, text);
    std::string theirs = text;
    for (const auto& b : c.bytes) theirs[b.first] = b.second;
    MappingWriter other(path_, c.bytes);
    ASSERT_TRUE(other.ready()) << c.name;
    struct stat before, after;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    QV_Handle h = Open(path_);
    Put(h, "k", "new");  // before the change, which only the copy then reads
    ASSERT_TRUE(other.Change()) << c.name;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    ASSERT_EQ(ReadFile(path_), theirs) << c.name;
    if (!SameTimes(after, before)) {
      QV_CloseFile(h, nullptr);
      GTEST_SKIP() << c.name << ": a write through a mapping moved the "
                   << "time stamps here, which the store sees";
    }
    int32_t status = -1;
    EXPECT_FALSE(QV_CloseFile(h, &status)) << c.name;
    EXPECT_EQ(status, QV_E_COMMIT) << c.name;
    EXPECT_EQ(ReadFile(path_), theirs) << c.name;
    EXPECT_TRUE(Strays().empty()) << c.name;
  }
}

TEST_F(StoreTest, AChangeUndoneBeforeTheCloseIsNeverCommittedOver) {
  // Another program swaps the list's line with the next, of the same
  // length, after the open, and swaps them back before the close: the copy
  // then reads the bytes the open read, so only a check of what the get
  // read shows it.  Writes through shared mappings on tmpfs, whose pages
  // were written before the open, move no time stamp.
  if (!WorkOnShm()) GTEST_SKIP() << "no /dev/shm to work in";
  const std::string list = "PDLFilelist = a.ps RizErer.ps b.ps\n";
  const std::string other =
      "Comment = \"" + std::string(list.size() - 13, 'c') + "\"\n";
  ASSERT_EQ(other.size(), list.size());
  // Where the list's line starts: in the first piece the open hashes, far
  // past the first piece the parse reads (128 KiB), and across the border
  // of two hashed pieces, far on.
  for (size_t list_at : {size_t{40}, size_t{300000}, size_t{1048576 - 10}}) {
    std::string text = "[GENERAL]\n";
    while (text.size() + 37 < list_at) {  // room for a comment and a header
      text += "# filler " + std::to_string(text.size()) + "\n";
    }
    text += std::string(list_at - 16 - text.size(), '#') + "\n";
    text += "[PS-PROTECTED]\n";
    ASSERT_EQ(text.size(), list_at);
    text += list + other + "[PS-UNPROTECTED]\nPDLFilelist = c.ps\n";
    const size_t other_at = list_at + list.size();
    MappingWriter::Bytes swap, back;
    for (size_t i = 0; i < list.size(); ++i) {
      swap.push_back({list_at + i, other[i]});
      swap.push_back({other_at + i, list[i]});
      back.push_back({list_at + i, list[i]});
      back.push_back({other_at + i, other[i]});
    }
    for (bool swapped : {false, true}) {
      std::string what = "list at " + std::to_string(list_at) +
                         (swapped ? ", swapped and back" : ", untouched");
      WriteFile(path_, text);
      MappingWriter swapper(path_, swap), restorer(path_, back);
      ASSERT_TRUE(swapper.ready() && restorer.ready()) << what;
      struct stat before, after;
      ASSERT_EQ(stat(path_.c_str(), &before), 0);
      QV_Handle h = Open(path_);
      if (swapped) {
        ASSERT_TRUE(swapper.Change()) << what;
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
        if (!SameTimes(after, before)) {
          QV_CloseFile(h, nullptr);
          GTEST_SKIP() << what << ": a write through a mapping moved the "
                       << "time stamps here, which the store sees";
        }
      }
      // The tool's disable: the name cut out of the list, which is put.
      QV_Value v;
      int32_t status = -1;
      bool got = QV_GetValue(h, "PS-PROTECTED", "PDLFilelist", &v, &status);
      if (got) {
        std::string cut = v.text;
        EXPECT_EQ(cut, "a.ps RizErer.ps b.ps") << what;
        if (cut.find("RizErer.ps") != cut.npos) {
          cut.erase(cut.find("RizErer.ps"), 10);
        }
        QV_FreeVal(&v, nullptr);
        QV_PutValue(h, "PS-PROTECTED", "PDLFilelist",
                    QV_EncodeString(cut.c_str(), nullptr), &status);
      }
      if (swapped) {
        ASSERT_TRUE(restorer.Change()) << what;
      }
      bool closed = QV_CloseFile(h, &status);
      if (swapped) {
        EXPECT_FALSE(got) << what << ": the get read the swapped lines";
        EXPECT_FALSE(closed) << what;
        EXPECT_EQ(status, QV_E_NOFILE) << what;
        EXPECT_EQ(ReadFile(path_), text) << what;
      } else {
        EXPECT_TRUE(closed) << what << ": " << QV_StatusText(status);
        std::string edited = text;
        edited.replace(list_at, list.size(), "PDLFilelist = a.ps  b.ps\n");
        EXPECT_EQ(ReadFile(path_), edited) << what;
      }
      EXPECT_TRUE(Strays().empty()) << what;
    }
  }
}

// The file as another program changes it while the open reads it: the
// bytes at g_quote_at read as a closing quote once they have been read
// before.
uint64_t g_quote_at = 0;
uint64_t g_read_to = 0;  // the end of the furthest read so far
ssize_t QuoteOnSecondRead(int fd, void* buf, size_t n, off_t offset) {
  ssize_t got = quvask::RealSys().pread(fd, buf, n, offset);
  uint64_t at = static_cast<uint64_t>(offset);
  if (got > 0 && at <= g_quote_at && g_quote_at < at + got &&
      g_quote_at < g_read_to) {
    static_cast<char*>(buf)[g_quote_at - at] = '"';
  }
  if (got > 0) g_read_to = std::max(g_read_to, at + got);
  return got;
}

TEST_F(StoreTest, BytesTheOpenReadsAgainAreTheBytesItHashed) {
  // A line longer than the parse's piece is looked through for its end and
  // then read again, whole: an unterminated quote the first read saw is
  // refused, and not taken for what the second read saw.
  std::string text = "[S]\nk = \"" + std::string(300000, 'x') + "\n";
  WriteFile(path_, text);
  g_quote_at = text.size() - 2;
  g_read_to = 0;
  quvask::sys().pread = QuoteOnSecondRead;
  int32_t status = -1;
  QV_Handle h = QV_OpenFile("", path_.c_str(), &status);
  if (h != nullptr) {
    Put(h, "added", "1");
    QV_CloseFile(h, nullptr);
  }
  EXPECT_EQ(h, nullptr) << "opened a file whose line it checked only as "
                        << "read again";
  EXPECT_EQ(status, QV_E_NOFILE);
  EXPECT_EQ(ReadFile(path_), text);
}

TEST_F(StoreTest, ADirectoryCoveredAfterTheOpenIsNotWrittenThrough) {
  // After the open another file system is mounted over the configuration's
  // directory, holding a file of that name with the same inode number (on
  // a tmpfs of its own, numbers count up from the same start): the path
  // names another file, which only the device tells.
  std::string why;
  if (!pdltest::EnterPrivateMounts(&why)) GTEST_SKIP() << why;
  ASSERT_EQ(mount("qv-below", dir_.c_str(), "tmpfs", 0, "mode=0755"), 0);
  WriteFile(path_, kText);
  struct stat below, above{};
  ASSERT_EQ(stat(path_.c_str(), &below), 0);
  QV_Handle h = Open(path_);
  ASSERT_EQ(mount("qv-above", dir_.c_str(), "tmpfs", 0, "mode=0755"), 0);
  const std::string theirs = "[S]\nk = theirs\n";
  while (above.st_ino < below.st_ino) {
    fs::remove(path_);
    WriteFile(path_, theirs);
    ASSERT_EQ(stat(path_.c_str(), &above), 0);
  }
  if (above.st_ino == below.st_ino) {
    int32_t status = -1;
    QV_Value* v = QV_EncodeString("new", nullptr);
    bool put = QV_PutValue(h, "S", "k", v, &status);
    if (!put) QV_FreeVal(v, nullptr);
    bool closed = QV_CloseFile(h, &status);
    EXPECT_FALSE(put && closed) << "committed into the covered directory";
    EXPECT_EQ(ReadFile(path_), theirs);
  } else {
    QV_CloseFile(h, nullptr);
  }
  ASSERT_EQ(umount(dir_.c_str()), 0);
  EXPECT_EQ(ReadFile(path_), kText);
  ASSERT_EQ(umount(dir_.c_str()), 0);
  if (above.st_ino != below.st_ino) {
    GTEST_SKIP() << "no file above took the inode number " << below.st_ino;
  }
}

TEST_F(StoreTest, FileWithOtherHardLinksIsRefused) {
  ASSERT_EQ(link(path_.c_str(), (dir_ + "/second.name").c_str()), 0);
  int32_t status = -1;
  EXPECT_EQ(QV_OpenFile("", path_.c_str(), &status), nullptr);
  EXPECT_EQ(status, QV_E_LINKED);
  EXPECT_FALSE(LockHeld());
  EXPECT_EQ(ReadFile(path_), kText);
}

TEST_F(StoreTest, OpenSweepsTempFilesOfKilledCommits) {
  // Through a symbolic link, the files beside the target, named after it,
  // are the store's; those named after the link are another file's.
  std::string link = dir_ + "/link.config";
  fs::create_symlink("server.config", link);
  for (const std::string& path : {path_, link}) {
    WriteFile(dir_ + "/.server.config.qvtmp.123.0", "half a file");
    WriteFile(dir_ + "/.other.config.qvtmp.123.0", "another file's");
    WriteFile(dir_ + "/.link.config.qvtmp.123.0", "another file's");
    QV_Handle h = Open(path);
    std::vector<std::string> left = Strays();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".link.config.qvtmp.123.0",
                                              ".other.config.qvtmp.123.0",
                                              "link.config"}))
        << path;
    QV_CloseFile(h, nullptr);
  }
}

// Forks a child that opens the file, makes a put, reports through a pipe
// and then waits to be killed or exits without closing.
pid_t StartHolder(const std::string& path, bool wait_forever) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int32_t status = -1;
    QV_Handle h = QV_OpenFile("", path.c_str(), &status);
    QV_PutValue(h, "S", "k", QV_EncodeString("child", nullptr), nullptr);
    char ok = status == QV_OK ? 'y' : 'n';
    (void)!write(fds[1], &ok, 1);
    while (wait_forever) pause();
    _exit(0);
  }
  close(fds[1]);
  char ok = 'n';
  (void)!read(fds[0], &ok, 1);
  close(fds[0]);
  return ok == 'y' ? pid : -1;
}

TEST_F(StoreTest, LockIsExclusiveAndDiesWithItsHolder) {
  pid_t holder = StartHolder(path_, true);
  ASSERT_GT(holder, 0);
  quvask::SetLockWaitMs(100);
  EXPECT_EQ(OpenStatus(path_), QV_E_LOCK);

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  quvask::SetLockWaitMs(0);  // free at once, not after some time-out
  EXPECT_EQ(OpenStatus(path_), QV_OK);
  EXPECT_EQ(ReadFile(path_), kText);  // the killed holder's put is gone
}

TEST_F(StoreTest, WaiterGetsTheLockSoonAfterItsReleaseAndGivesUpNearItsBound) {
  int go[2], released[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(released), 0);
  pid_t pid = fork();
  if (pid == 0) {  // holds the lock until told, then 1.5 s more
    QV_Handle h = QV_OpenFile("", path_.c_str(), nullptr);
    (void)!write(released[1], "y", 1);
    char c;
    (void)!read(go[0], &c, 1);
    usleep(1500 * 1000);
    QV_CloseFile(h, nullptr);
    int64_t at = NowMs();
    (void)!write(released[1], &at, sizeof at);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(released[0], &c, 1), 1);

  ExpectGivesUpNear(3000, "a lock held");

  quvask::SetLockWaitMs(10000);
  ASSERT_EQ(write(go[1], "y", 1), 1);
  EXPECT_EQ(OpenStatus(path_), QV_OK);
  int64_t got = NowMs();
  int64_t at = 0;
  ASSERT_EQ(read(released[0], &at, sizeof at), (ssize_t)sizeof at);
  EXPECT_LT(got - at, 300) << "got the lock long after its release";
  waitpid(pid, nullptr, 0);
  for (int fd : {go[0], go[1], released[0], released[1]}) close(fd);
}

// The monotonic clock of a system up for nearly 25 days: its milliseconds
// pass 2^31, what a 32-bit long holds, a second after the first reading.
int NearlyTwentyFiveDaysUp(clockid_t clock, struct timespec* ts) {
  static time_t shift = -1;
  int r = quvask::RealSys().clock_gettime(clock, ts);
  if (shift == -1) shift = 2147482 - ts->tv_sec;
  ts->tv_sec += shift;
  return r;
}

TEST_F(StoreTest, TheBoundHoldsAfterWeeksOfUptime) {
  pid_t holder = StartHolder(path_, true);
  ASSERT_GT(holder, 0);
  quvask::sys().clock_gettime = NearlyTwentyFiveDaysUp;
  ExpectGivesUpNear(3000, "a lock held while the clock passes 2^31 ms");
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// A lock held elsewhere, reported as EACCES (POSIX allows it for F_SETLK)
// where this system says EAGAIN.
int LockBusyAsEacces(int fd, int cmd, struct flock* fl) {
  int r = quvask::RealSys().lock(fd, cmd, fl);
  if (r == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = EACCES;
  return r;
}

TEST_F(StoreTest, ALockHeldElsewhereReportedAsEaccesIsWaitedFor) {
  pid_t holder = StartHolder(path_, true);
  ASSERT_GT(holder, 0);
  quvask::sys().lock = LockBusyAsEacces;
  ExpectGivesUpNear(1000, "a lock held, reported as EACCES");
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  quvask::SetLockWaitMs(0);
  EXPECT_EQ(OpenStatus(path_), QV_OK) << "the lock, free again";
}

TEST_F(StoreTest, ALeaseOnTheFileDelaysTheOpenNoLongerThanTheBound) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {            // holds a read lease and never gives it up
    signal(SIGIO, SIG_IGN);  // the kernel's request to break it
    int fd = open(path_.c_str(), O_RDONLY);
    char ok = fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  if (ok == 'y') ExpectGivesUpNear(2000, "a lease held");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  if (ok != 'y') GTEST_SKIP() << "no leases on this file system";
}

TEST_F(StoreTest, AReaderWhoCannotWriteTheFileCannotHoldUpARun) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  EXPECT_EQ(OpenStatus(path_), QV_OK);  // the lock file exists from now on
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {  // nobody: read-locks all it can open here, and stays
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    std::vector<std::string> names = {dir_};
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path());
    }
    for (const std::string& name : names) {
      int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK);
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      if (fd >= 0) fcntl(fd, F_SETLK, &fl);
    }
    (void)!write(ready[1], "y", 1);
    for (;;) pause();
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ExpectARunNotHeldUp("the reader");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(StoreTest, ExitWithoutCloseLeavesTheFileAsItWas) {
  pid_t holder = StartHolder(path_, false);
  ASSERT_GT(holder, 0);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(ReadFile(path_), kText);
  quvask::SetLockWaitMs(0);
  EXPECT_EQ(OpenStatus(path_), QV_OK);
}

TEST_F(StoreTest, SecondOpenInOneProcessIsRefusedAndKeepsTheLock) {
  QV_Handle h = Open(path_);
  int32_t status = -1;
  EXPECT_EQ(QV_OpenFile("", path_.c_str(), &status), nullptr);
  EXPECT_EQ(status, QV_E_LOCK);
  // The refused open must not have dropped the first handle's lock.
  EXPECT_TRUE(LockHeld());
  EXPECT_TRUE(QV_CloseFile(h, nullptr));
  EXPECT_FALSE(LockHeld());
}

TEST_F(StoreTest, WaiterReadsTheFileThatReplacedTheOneItWaitedFor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    QV_Handle h = QV_OpenFile("", path_.c_str(), nullptr);
    QV_PutValue(h, "S", "k", QV_EncodeString("child", nullptr), nullptr);
    (void)!write(fds[1], "y", 1);
    usleep(200 * 1000);  // let the parent start waiting
    _exit(QV_CloseFile(h, nullptr) ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  QV_Handle h = Open(path_);  // waits for the child's commit
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Get(h, "k"), "child");
  QV_CloseFile(h, nullptr);
  int wstatus = -1;
  waitpid(pid, &wstatus, 0);
  EXPECT_EQ(wstatus, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(StoreTest, RecordsAreReturnedOnEveryFailure) {
  // Each row on a handle of its own, and a file of its own: a handle that
  // failed at an earlier row would refuse any put, and one left open by a
  // put that wrongly took a record would hold its file's lock.
  enum Record { kEncoded, kGot, kNull };
  struct Case {
    const char* name;
    bool null_handle;
    const char* key;
    Record record;
  } cases[] = {
      {"null handle", true, "k", kEncoded},
      {"key that cannot be written", false, "a=b", kEncoded},
      {"a record a get filled, not one encoding made", false, "k", kGot},
      {"null record", false, "k", kNull},
  };
  int row = 0;
  for (const Case& c : cases) {
    std::string path = dir_ + "/" + std::to_string(++row) + ".config";
    WriteFile(path, kText);
    QV_Handle h = Open(path);
    int32_t status = -1;
    QV_Value got;
    ASSERT_TRUE(QV_GetValue(h, "S", "k", &got, &status)) << c.name;
    QV_Value* record = c.record == kEncoded ? QV_EncodeString("v", nullptr)
                       : c.record == kGot   ? &got
                                            : nullptr;
    status = -1;
    if (QV_PutValue(c.null_handle ? nullptr : h, "S", c.key, record, &status)) {
      // Its close would give back what is not the store's.
      ADD_FAILURE() << c.name << ": the put took the record";
      continue;
    }
    EXPECT_EQ(status, QV_E_BADARG) << c.name;
    if (c.record == kEncoded) {
      EXPECT_TRUE(QV_FreeVal(record, &status)) << c.name << ": not returned";
    }
    // The close commits nothing and leaves the caller's own record alone.
    EXPECT_EQ(QV_CloseFile(h, &status), c.null_handle ? 1 : 0) << c.name;
    EXPECT_EQ(status, c.null_handle ? QV_OK : QV_E_BADARG) << c.name;
    EXPECT_STREQ(got.text, "old") << c.name << ": the get's text";
    EXPECT_TRUE(QV_FreeVal(&got, &status)) << c.name;
    EXPECT_EQ(ReadFile(path), kText) << c.name;
  }
  int32_t status = -1;
  QV_Value freed = {0, nullptr};
  EXPECT_FALSE(QV_FreeVal(&freed, &status));  // holds nothing
  EXPECT_EQ(status, QV_E_BADARG);
  EXPECT_FALSE(QV_CloseFile(nullptr, &status));
  EXPECT_EQ(status, QV_E_BADARG);
}

TEST_F(StoreTest, AFailedHandleKeepsItsFirstStatus) {
  const char* kTheirs = "[S]\nk = theirs\n";
  // Calls that fail, each by itself; each returns its status.
  QV_Value got;  // filled by a get before any call fails
  auto get_after_a_change = [&](QV_Handle h) {
    WriteFile(path_, kTheirs);  // in place, another size
    QV_Value v;
    int32_t status = -1;
    if (QV_GetValue(h, "S", "k", &v, &status)) {
      ADD_FAILURE() << "the get handed out \"" << v.text << "\"";
      QV_FreeVal(&v, nullptr);
    }
    return status;
  };
  auto put_of_a_bad_key = [](QV_Handle h) {
    QV_Value* v = QV_EncodeString("v", nullptr);
    int32_t status = -1;
    if (!QV_PutValue(h, "S", "a=b", v, &status)) QV_FreeVal(v, nullptr);
    return status;
  };
  auto get_into_null = [](QV_Handle h) {
    int32_t status = -1;
    EXPECT_FALSE(QV_GetValue(h, "S", "k", nullptr, &status));
    return status;
  };
  auto put_of_null = [](QV_Handle h) {
    int32_t status = -1;
    EXPECT_FALSE(QV_PutValue(h, "S", "k", nullptr, &status));
    return status;
  };
  auto put_of_a_got_record = [&](QV_Handle h) {
    int32_t status = -1;
    EXPECT_FALSE(QV_PutValue(h, "S", "k", &got, &status));
    return status;
  };
  // The first failure sets the handle's status; a later call on it fails
  // with that status, but for arguments that the call refuses by
  // themselves (QV_E_BADARG).  The close fails with the first status.
  const struct {
    const char* name;
    std::function<int32_t(QV_Handle)> first, later;
    int32_t first_status, later_status;
  } cases[] = {
      {"a change behind it, then a key that cannot be written",
       get_after_a_change, put_of_a_bad_key, QV_E_NOFILE, QV_E_NOFILE},
      {"a key that cannot be written, then a change behind it",
       put_of_a_bad_key, get_after_a_change, QV_E_BADARG, QV_E_BADARG},
      {"a change behind it, then a get into a null record", get_after_a_change,
       get_into_null, QV_E_NOFILE, QV_E_BADARG},
      {"a change behind it, then a put of a null record", get_after_a_change,
       put_of_null, QV_E_NOFILE, QV_E_BADARG},
      {"a change behind it, then a put of a record a get filled",
       get_after_a_change, put_of_a_got_record, QV_E_NOFILE, QV_E_BADARG},
  };
  for (const auto& c : cases) {
    WriteFile(path_, kText);
    QV_Handle h = Open(path_);
    int32_t status = -1;
    ASSERT_TRUE(QV_GetValue(h, "S", "k", &got, &status)) << c.name;
    EXPECT_EQ(c.first(h), c.first_status) << c.name << ": the first call";
    EXPECT_EQ(c.later(h), c.later_status) << c.name << ": the later call";
    EXPECT_EQ(Get(h, "k"), "<none>") << c.name;
    EXPECT_FALSE(QV_CloseFile(h, &status)) << c.name;
    EXPECT_EQ(status, c.first_status) << c.name << ": the close";
    EXPECT_EQ(ReadFile(path_), kTheirs) << c.name;  // not overwritten
    EXPECT_STREQ(got.text, "old") << c.name;
    QV_FreeVal(&got, nullptr);
  }
}

// Rewrites the file in place with `text`, of the same size, and puts its
// access and modification times back, as a careless tool may: only the
// change time tells.  That is done again until the change time differs
// from the one before, which within one tick of the file system's clock it
// need not.
void RewriteKeepingTimes(const std::string& path, const std::string& text) {
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<size_t>(before.st_size), text.size());
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  for (int tries = 0; tries < 1000; ++tries) {
    WriteFile(path, text);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
      break;
    }
    usleep(1000);
  }
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(StoreTest, AChangeAfterTheOpenFailsEveryLaterStep) {
  // The caller names the file through a symbolic link of its own.
  std::string link = dir_ + "/link.config", other = dir_ + "/other.config";
  const struct {
    const char* name;
    std::function<void()> act;
    std::string theirs;  // then in server.config
  } writers[] = {
      {"rewritten in place, shorter", [&] { WriteFile(path_, "[S]\nk = o\n"); },
       "[S]\nk = o\n"},
      {"rewritten in place, same size",
       [&] { WriteFile(path_, "# SITE\n[S]\nk = old\n"); },
       "# SITE\n[S]\nk = old\n"},
      {"rewritten in place, same size, its modification time put back",
       [&] { RewriteKeepingTimes(path_, "# site\n[S]\nk = new\n"); },
       "# site\n[S]\nk = new\n"},
      {"another file renamed over it",
       [&] {
         WriteFile(other, "[S]\nk = theirs\n");
         ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
       },
       "[S]\nk = theirs\n"},
      {"the caller's link pointed at another file",
       [&] {
         WriteFile(other, kText);
         fs::remove(link);
         fs::create_symlink("other.config", link);
       },
       kText},
  };
  enum Step { kGet, kPut, kCloseOnly };
  for (const auto& w : writers) {
    for (Step step : {kGet, kPut, kCloseOnly}) {
      std::string what = std::string(w.name) + ", then " +
                         (step == kGet   ? "a get"
                          : step == kPut ? "a put"
                                         : "a close without puts");
      WriteFile(path_, kText);
      ASSERT_TRUE(AgeFile(path_));
      fs::remove(link);
      fs::create_symlink("server.config", link);
      QV_Handle h = Open(link);
      w.act();
      int32_t status = -1;
      if (step == kGet) {
        QV_Value v;
        if (QV_GetValue(h, "S", "k", &v, &status)) {
          ADD_FAILURE() << what << ": the get handed out \"" << v.text << "\"";
          QV_FreeVal(&v, nullptr);
        } else {
          EXPECT_EQ(status, QV_E_NOFILE) << what;
        }
      } else if (step == kPut) {
        QV_Value* v = QV_EncodeString("new", nullptr);
        if (QV_PutValue(h, "S", "k", v, &status)) {
          ADD_FAILURE() << what << ": the put succeeded";
        } else {
          EXPECT_EQ(status, QV_E_NOFILE) << what;
          QV_FreeVal(v, nullptr);  // still the caller's
        }
      }
      EXPECT_FALSE(QV_CloseFile(h, &status)) << what;
      EXPECT_EQ(status, step == kCloseOnly ? QV_E_COMMIT : QV_E_NOFILE) << what;
      EXPECT_EQ(ReadFile(path_), w.theirs) << what;
      fs::remove(other);
    }
  }
}

// Runs f in a child process as user `uid` of group `gid` alone (none of
// root's supplementary groups); its result is the child's exit status.
int AsUser(uid_t uid, gid_t gid, const std::function<int()>& f) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      _exit(99);
    }
    _exit(f());
  }
  int wstatus = -1;
  waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The same as the unprivileged user nobody, of group nogroup.
int AsNobody(const std::function<int()>& f) { return AsUser(65534, 65534, f); }

TEST_F(StoreTest, ALockFileTheStoreCannotTrustIsReplacedNeverUsed) {
  // The directory belongs to an unprivileged user, who may plant anything
  // there; a root-only file elsewhere on the same file system is the prey.
  // (The hard link is made as root: this system forbids it to others, some
  // systems do not.)
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  std::string vault = dir_ + ".vault", prey = vault + "/secret";
  fs::create_directory(vault);
  ASSERT_EQ(chmod(vault.c_str(), 0700), 0);
  std::string lock = dir_ + "/" + kLockName;
  auto planted_file = [&](uid_t uid, gid_t gid, mode_t mode) {
    WriteFile(lock, "");
    ASSERT_EQ(chown(lock.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(lock.c_str(), mode), 0);
  };
  const struct {
    const char* name;
    std::function<void()> plant;
    int32_t status;
  } cases[] = {
      {"a hard link to a root-only file",
       [&] { ASSERT_EQ(link(prey.c_str(), lock.c_str()), 0); }, QV_OK},
      {"a symbolic link to a root-only file",
       [&] { fs::create_symlink(prey, lock); }, QV_OK},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0); }, QV_OK},
      {"a stranger's file", [&] { planted_file(4321, 5678, 0660); }, QV_OK},
      {"open to more users than may write the file",
       [&] { planted_file(1234, 5678, 0666); }, QV_OK},
      {"another group's", [&] { planted_file(1234, 4321, 0660); }, QV_OK},
      {"just what a fresh one would be, but with a second link",
       [&] {
         planted_file(1234, 5678, 0660);
         fs::remove(vault + "/second");
         ASSERT_EQ(link(lock.c_str(), (vault + "/second").c_str()), 0);
       },
       QV_OK},
      {"a directory", [&] { fs::create_directory(lock); }, QV_E_LOCK},
  };
  for (const auto& c : cases) {
    WriteFile(path_, kText);
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0664), 0);
    WriteFile(prey, "root's\n");
    ASSERT_EQ(chmod(prey.c_str(), 0600), 0);
    fs::remove_all(lock);
    c.plant();
    struct stat planted;
    ASSERT_EQ(lstat(lock.c_str(), &planted), 0);

    int32_t status = -1;
    QV_Handle h = QV_OpenFile("", path_.c_str(), &status);
    EXPECT_EQ(status, c.status) << c.name;
    if (h != nullptr) {
      Put(h, "k", "new");
      EXPECT_TRUE(QV_CloseFile(h, &status)) << c.name;
      EXPECT_EQ(ReadFile(path_), "# site\n[S]\nk = new\n") << c.name;
      struct stat st;
      ASSERT_EQ(lstat(lock.c_str(), &st), 0);
      EXPECT_NE(st.st_ino, planted.st_ino) << c.name << ": not replaced";
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0660u) << c.name;
      EXPECT_EQ(st.st_uid, 1234u) << c.name;
      EXPECT_EQ(st.st_gid, 5678u) << c.name;
    } else {
      EXPECT_EQ(ReadFile(path_), kText) << c.name;
    }
    struct stat st;
    ASSERT_EQ(stat(prey.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_gid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(ReadFile(prey), "root's\n") << c.name;
    EXPECT_TRUE(Strays().empty()) << c.name;
  }
  fs::remove_all(vault);
}

TEST_F(StoreTest, AHolderWhoseLockFileWasReplacedCannotCommit) {
  QV_Handle h = Open(path_);
  Put(h, "k", "new");
  // What a run that found the lock file wanting does: a fresh one, renamed
  // over it.
  std::string fresh = dir_ + "/fresh";
  WriteFile(fresh, "");
  ASSERT_EQ(rename(fresh.c_str(), (dir_ + "/" + kLockName).c_str()), 0);
  int32_t status = -1;
  EXPECT_FALSE(QV_CloseFile(h, &status));
  EXPECT_EQ(status, QV_E_COMMIT);
  EXPECT_EQ(ReadFile(path_), kText);
  EXPECT_TRUE(Strays().empty());
}

TEST_F(StoreTest, NarrowingTheFilesModeShutsFormerWritersOut) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(OpenStatus(path_), QV_OK);  // a lock file that all may open
  std::string lock = dir_ + "/" + kLockName;
  struct stat wide;
  ASSERT_EQ(stat(lock.c_str(), &wide), 0);
  ASSERT_EQ(wide.st_mode & 07777, 0666u);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {  // nobody, a writer then, keeps the lock file open, locked
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int fd = open(lock.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);  // nobody may write it no more
  ExpectARunNotHeldUp("a former writer");
  struct stat narrow;
  ASSERT_EQ(stat(lock.c_str(), &narrow), 0);
  EXPECT_NE(narrow.st_ino, wide.st_ino);
  EXPECT_EQ(narrow.st_mode & 07777, 0600u);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// The file's extended attributes, by name; those of this system's
// security modules aside, which the system itself sets on new files.
std::map<std::string, std::string> Attributes(const std::string& path) {
  std::map<std::string, std::string> attrs;
  char names[4096];
  ssize_t n = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < n; i += std::strlen(names + i) + 1) {
    std::string name = names + i;
    if (name.rfind("security.", 0) == 0) continue;
    char value[4096];
    ssize_t len = getxattr(path.c_str(), name.c_str(), value, sizeof value);
    attrs[name] = len >= 0 ? std::string(value, len) : "<unreadable>";
  }
  return attrs;
}

TEST_F(StoreTest, CommitKeepsTheFilesAclAndExtendedAttributes) {
  if (!HaveSetfacl()) GTEST_SKIP() << "setfacl is not installed";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const struct {
    const char* name;
    const char* file_acl;     // given to the file
    const char* default_acl;  // given to the directory, for new files
    bool nobody_reads;        // through the ACL
  } cases[] = {
      {"an ACL entry that lets nobody read it", "u:65534:r", nullptr, true},
      {"no ACL, in a directory whose default ACL new files get", nullptr,
       "u:65534:rw", false},
  };
  for (const auto& c : cases) {
    WriteFile(path_, kText);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    ASSERT_TRUE(Sh("setfacl -b " + dir_ + " " + path_));
    if (setxattr(path_.c_str(), "user.site", "kept", 4, 0) != 0 ||
        (c.file_acl &&
         !Sh(std::string("setfacl -m ") + c.file_acl + " " + path_))) {
      GTEST_SKIP() << "no extended attributes or ACLs here";
    }
    if (c.default_acl) {
      ASSERT_TRUE(
          Sh(std::string("setfacl -d -m ") + c.default_acl + " " + dir_));
    }
    auto before = Attributes(path_);
    QV_Handle h = Open(path_);
    Put(h, "k", "new");
    ASSERT_TRUE(QV_CloseFile(h, nullptr)) << c.name;
    EXPECT_EQ(ReadFile(path_), "# site\n[S]\nk = new\n") << c.name;
    EXPECT_EQ(Attributes(path_), before) << c.name;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
    int readable = AsNobody([&] {
      int fd = open(path_.c_str(), O_RDONLY);
      return fd >= 0 ? 0 : 1;
    });
    EXPECT_EQ(readable == 0, c.nobody_reads) << c.name;
  }
}

TEST_F(StoreTest, ALockFileCarriesNoAclOrAttributeBeyondItsMode) {
  if (!HaveSetfacl()) GTEST_SKIP() << "setfacl is not installed";
  // The configuration may be written by its owner and group (nogroup, so
  // that nobody is a member); 4321, a backup account, may only read it.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string lock = dir_ + "/" + kLockName;
  // A lock file that is what a new one would be but for an ACL entry or an
  // attribute; false if this file system cannot keep it.
  auto planted = [&](const char* acl, const char* attr) {
    WriteFile(lock, "");
    return chown(lock.c_str(), 1234, 65534) == 0 &&
           chmod(lock.c_str(), 0660) == 0 &&
           (!acl || Sh(std::string("setfacl -m ") + acl + " " + lock)) &&
           (!attr || setxattr(lock.c_str(), attr, "x", 1, 0) == 0);
  };
  const struct {
    const char* name;
    const char* default_acl;      // given to the directory, for new files
    std::function<bool()> plant;  // a lock file there before the run
  } cases[] = {
      {"made in a directory whose default ACL names the reader", "u:4321:r",
       nullptr},
      {"found with an ACL entry that names the reader", nullptr,
       [&] { return planted("u:4321:r", nullptr); }},
      {"found with an ACL entry for the group alone", nullptr,
       [&] { return planted("g:65534:r", nullptr); }},
      {"found with an extended attribute", nullptr,
       [&] { return planted(nullptr, "user.note"); }},
  };
  for (const auto& c : cases) {
    WriteFile(path_, kText);
    ASSERT_EQ(chown(path_.c_str(), 1234, 65534), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0664), 0);
    fs::remove(lock);
    if (!Sh("setfacl -b " + dir_)) GTEST_SKIP() << "no ACLs here";
    if (c.default_acl) {
      ASSERT_TRUE(
          Sh(std::string("setfacl -d -m ") + c.default_acl + " " + dir_));
    }
    struct stat before {};
    if (c.plant) {
      if (!c.plant()) GTEST_SKIP() << c.name << ": not on this file system";
      ASSERT_EQ(stat(lock.c_str(), &before), 0);
    }
    QV_Handle h = Open(path_);
    Put(h, "k", "new");
    ASSERT_TRUE(QV_CloseFile(h, nullptr)) << c.name;
    EXPECT_EQ(ReadFile(path_), "# site\n[S]\nk = new\n") << c.name;

    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    if (c.plant) {
      EXPECT_NE(st.st_ino, before.st_ino) << c.name << ": kept";
    }
    EXPECT_EQ(st.st_mode & 07777, 0660u) << c.name;
    EXPECT_EQ(st.st_uid, 1234u) << c.name;
    EXPECT_EQ(st.st_gid, 65534u) << c.name;
    EXPECT_TRUE(Attributes(lock).empty()) << c.name;
    auto opens = [&](uid_t uid, gid_t gid, int flags) {
      return AsUser(uid, gid, [&] {
               return open(lock.c_str(), flags) >= 0 ? 0 : 1;
             }) == 0;
    };
    EXPECT_FALSE(opens(4321, 4321, O_RDONLY)) << c.name << ": the reader";
    EXPECT_TRUE(opens(65534, 65534, O_RDWR)) << c.name << ": the group";
    EXPECT_FALSE(opens(4321, 4321, O_RDWR)) << c.name << ": the reader";
  }
}

// The label a security module gives every new file, given here through
// the table, since this system's modules may give none; false once a file
// could not be given it.
bool g_labelled = true;
int LabellingOpenat(int dir, const char* name, int flags, mode_t mode) {
  int fd = quvask::RealSys().openat(dir, name, flags, mode);
  if (fd >= 0 && (flags & O_CREAT) != 0 &&
      quvask::RealSys().fsetxattr(fd, "security.quvask_test", "label", 5) !=
          0) {
    g_labelled = false;
  }
  return fd;
}

TEST_F(StoreTest, ANewLockFileKeepsItsSecurityLabelAndIsKept) {
  g_labelled = true;
  quvask::sys().openat = LabellingOpenat;
  std::string lock = dir_ + "/" + kLockName;
  EXPECT_EQ(OpenStatus(path_), QV_OK) << "the run that makes it";
  if (!g_labelled) GTEST_SKIP() << "no security.* attribute can be set here";
  char label[16];
  ssize_t n =
      getxattr(lock.c_str(), "security.quvask_test", label, sizeof label);
  EXPECT_EQ(std::string(label, n > 0 ? n : 0), "label")
      << "the label was stripped as the lock file was fitted";
  struct stat made, later;
  ASSERT_EQ(stat(lock.c_str(), &made), 0);
  EXPECT_EQ(OpenStatus(path_), QV_OK) << "the next run";
  ASSERT_EQ(stat(lock.c_str(), &later), 0);
  EXPECT_EQ(later.st_ino, made.st_ino) << "the next run replaced it";
}

// A second run raced against this one: started in a child at a chosen
// step of this run's making its lock file, so that it looks at the lock
// file's name then; stopped just before it makes a lock file of its own
// until told to go on, and reporting when it first tries to take the
// lock.
enum class RaceStart {
  kAtFitting,      // as this run gives its new lock file its mode
  kAtTempRemoval,  // as this run removes the temporary name of its lock
                   // file, which has had two links since it was linked
};

struct Race {
  RaceStart start = RaceStart::kAtFitting;
  bool still_ctime = false;  // the second run sees no change time move
  bool in_child = false;
  bool started = false, stopped = false, tried_lock = false;
  int stop[2], go[2], locking[2];
  std::string path;
} g_race;

// The second run: edits the file as the first will have left it.
[[noreturn]] void SecondRun() {
  g_race.in_child = true;
  quvask::SetLockWaitMs(5000);
  int32_t status = -1;
  QV_Handle h = QV_OpenFile("", g_race.path.c_str(), &status);
  bool ok =
      h != nullptr &&
      QV_PutValue(h, "S", "added", QV_EncodeString("second", nullptr), nullptr);
  ok = h != nullptr && QV_CloseFile(h, nullptr) && ok;
  _exit(ok ? 0 : 1);
}

// Starts the second run at `at` in this run, once, and waits until it
// has looked and stopped (or ended).
void StartSecondRunAt(RaceStart at) {
  if (g_race.in_child || g_race.started || g_race.start != at) return;
  g_race.started = true;
  if (fork() == 0) SecondRun();
  // The child's ends: a read of the others ends when the child does.
  close(g_race.stop[1]);
  close(g_race.locking[1]);
  close(g_race.go[0]);
  char c;
  (void)!read(g_race.stop[0], &c, 1);  // or its end
}

bool IsTempName(const char* name) {
  return std::strncmp(name, ".server.config.qvtmp.", 21) == 0;
}

int RacingFchmod(int fd, mode_t mode) {
  StartSecondRunAt(RaceStart::kAtFitting);
  return quvask::RealSys().fchmod(fd, mode);
}

int RacingUnlinkat(int dir, const char* name, int flags) {
  if (IsTempName(name)) StartSecondRunAt(RaceStart::kAtTempRemoval);
  return quvask::RealSys().unlinkat(dir, name, flags);
}

int RacingOpenat(int dir, const char* name, int flags, mode_t mode) {
  if (g_race.in_child && !g_race.stopped && IsTempName(name)) {
    g_race.stopped = true;
    char c = 's';
    (void)!write(g_race.stop[1], &c, 1);
    (void)!read(g_race.go[0], &c, 1);
  }
  return quvask::RealSys().openat(dir, name, flags, mode);
}

int RacingLock(int fd, int cmd, struct flock* fl) {
  if (g_race.in_child && !g_race.tried_lock) {
    g_race.tried_lock = true;
    (void)!write(g_race.locking[1], "l", 1);
  }
  return quvask::RealSys().lock(fd, cmd, fl);
}

// What the second run sees of a file: with `still_ctime`, a change time
// that never moves, as on a file system whose change times are coarse
// (ramfs; Linux's others before 6.13) within one tick.
int Seen(int r, struct stat* st) {
  if (r == 0 && g_race.in_child && g_race.still_ctime) {
    st->st_ctim.tv_sec = 1000000000;
    st->st_ctim.tv_nsec = 0;
  }
  return r;
}
int RacingFstat(int fd, struct stat* st) {
  return Seen(quvask::RealSys().fstat(fd, st), st);
}
int RacingFstatat(int dir, const char* name, struct stat* st, int flags) {
  return Seen(quvask::RealSys().fstatat(dir, name, st, flags), st);
}
int RacingStat(const char* path, struct stat* st) {
  return Seen(quvask::RealSys().stat(path, st), st);
}

int NoHardLinks(int, const char*, int, const char*) {
  errno = EPERM;  // as a file system without them says
  return -1;
}

TEST_F(StoreTest, ARunThatTookTheLockRightlyKeepsItsCommit) {
  // While this run makes or fits its lock file the other looks at the lock
  // file's name, finds no lock file or one it must replace, and is then
  // slow to make and put its own in place: after this run has taken the
  // lock and swept the temporary files.  Its look again before it would
  // replace the one it found must see that another file stands there now,
  // by its identity when nothing else tells: the new one has the very
  // owner, group, mode and link count of one found wanting in an attribute
  // alone, and the change time may not move.  (These rows cannot tell a
  // look again that leaves out the change time, the link count, the owner
  // or the mode: where one of those differs, the file is now acceptable,
  // and the judgement that follows the comparison sees that.)
  ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0664), 0);  // so its lock file's is 0660
  std::string lock = dir_ + "/" + kLockName;
  const struct {
    const char* name;
    mode_t found;  // the lock file before the runs; 0: none
    RaceStart start;
    bool no_hard_links;      // for both runs
    bool still_ctime;        // as the second run sees it
    bool attribute = false;  // the one found: the file's owner and group,
                             // and an extended attribute
  } cases[] = {
      {"no lock file yet: both make one", 0, RaceStart::kAtFitting, false,
       false},
      {"one open to all: both replace it", 0666, RaceStart::kAtFitting, false,
       false},
      {"no lock file yet, no hard links: both rename theirs into place", 0,
       RaceStart::kAtFitting, true, false},
      {"first seen in its two-link moment", 0, RaceStart::kAtTempRemoval, false,
       false},
      {"first seen in its two-link moment, the change time still", 0,
       RaceStart::kAtTempRemoval, false, true},
      {"one wanting an attribute alone: both replace it, the change time "
       "still",
       0660, RaceStart::kAtFitting, false, true, true},
  };
  std::string skipped;  // rows that cannot run here
  for (const auto& c : cases) {
    WriteFile(path_, kText);
    fs::remove(lock);
    if (c.found != 0) {
      WriteFile(lock, "");
      ASSERT_EQ(chmod(lock.c_str(), c.found), 0);
    }
    if (c.attribute) {
      ASSERT_EQ(chown(lock.c_str(), 1234, 5678), 0);
      if (setxattr(lock.c_str(), "user.quvask_test", "1", 1, 0) != 0) {
        skipped += std::string(c.name) + ": no extended attributes here; ";
        continue;
      }
    }
    g_race = Race();
    g_race.path = path_;
    g_race.start = c.start;
    g_race.still_ctime = c.still_ctime;
    ASSERT_EQ(pipe(g_race.stop), 0);
    ASSERT_EQ(pipe(g_race.go), 0);
    ASSERT_EQ(pipe(g_race.locking), 0);
    quvask::sys().fchmod = RacingFchmod;
    quvask::sys().unlinkat = RacingUnlinkat;
    quvask::sys().openat = RacingOpenat;
    quvask::sys().lock = RacingLock;
    quvask::sys().fstat = RacingFstat;
    quvask::sys().fstatat = RacingFstatat;
    quvask::sys().stat = RacingStat;
    if (c.no_hard_links) quvask::sys().linkat = NoHardLinks;
    QV_Handle h = Open(path_);  // starts the second run
    quvask::sys() = quvask::RealSys();
    ASSERT_TRUE(g_race.started) << c.name << ": the second run never started";
    // The second run goes on, and this one commits once the other has put
    // what lock file it will in place and waits for the lock.
    ASSERT_EQ(write(g_race.go[1], "g", 1), 1);
    char l;
    EXPECT_EQ(read(g_race.locking[0], &l, 1), 1) << c.name;
    if (h != nullptr) {
      Put(h, "k", "first");
      int32_t status = -1;
      EXPECT_TRUE(QV_CloseFile(h, &status)) << c.name << ": lost its commit";
      EXPECT_EQ(status, QV_OK) << c.name;
    }
    int wstatus = -1;
    wait(&wstatus);
    EXPECT_EQ(wstatus, 0) << c.name << ": the second run failed";
    EXPECT_EQ(ReadFile(path_), "# site\n[S]\nk = first\nadded = second\n")
        << c.name;
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << c.name;
    EXPECT_TRUE(Strays().empty()) << c.name;
    for (int fd : {g_race.stop[0], g_race.go[1], g_race.locking[0]}) {
      close(fd);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// How many tries an open made: each starts by resolving the path.
int g_tries = 0;
char* CountingRealpath(const char* path, char* resolved) {
  ++g_tries;
  return quvask::RealSys().realpath(path, resolved);
}

std::string g_hostile_dir;
// What another account that may write the directory keeps doing, at the
// moment that makes every try of an open start again.
int RenameAnotherOverTheFile(const char* path, struct stat* st) {
  std::string other = g_hostile_dir + "/other";
  WriteFile(other, "[S]\nk = theirs\n");
  rename(other.c_str(), (g_hostile_dir + "/server.config").c_str());
  return quvask::RealSys().stat(path, st);
}
int ReplaceTheLockFile(int fd, int cmd, struct flock* fl) {
  std::string fresh = g_hostile_dir + "/fresh";
  int made = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  close(made);
  rename(fresh.c_str(), (g_hostile_dir + "/.server.config.lock").c_str());
  return quvask::RealSys().lock(fd, cmd, fl);
}
int RemoveTheLockFile(int fd, int cmd, struct flock* fl) {
  unlink((g_hostile_dir + "/.server.config.lock").c_str());
  return quvask::RealSys().lock(fd, cmd, fl);
}

TEST_F(StoreTest, AnOpenThatMustStartAgainWaitsBetweenTries) {
  g_hostile_dir = dir_;
  const struct {
    const char* name;
    void (*install)();
  } cases[] = {
      {"the file renamed over as its name is checked",
       [] { quvask::sys().stat = RenameAnotherOverTheFile; }},
      {"the lock file replaced as it is locked",
       [] { quvask::sys().lock = ReplaceTheLockFile; }},
      {"the lock file removed as it is locked",
       [] { quvask::sys().lock = RemoveTheLockFile; }},
  };
  for (const auto& c : cases) {
    WriteFile(path_, kText);
    quvask::sys() = quvask::RealSys();
    quvask::sys().realpath = CountingRealpath;
    c.install();
    g_tries = 0;
    // Pauses of 1, 2, 4 ... 32 ms and then 50 ms allow some 26 tries in a
    // second; a loop without them makes thousands.
    quvask::SetLockWaitMs(1000);
    EXPECT_EQ(OpenStatus(path_), QV_E_LOCK) << c.name;
    EXPECT_GE(g_tries, 2) << c.name << ": never started again";
    EXPECT_LE(g_tries, 60) << c.name << ": tried without a pause";
  }
}

TEST_F(StoreTest, OnlyRootOrTheOwnerCommitsAndWhoMayNotWriteFailsEveryOpen) {
  std::string lock = dir_ + "/" + kLockName;
  const struct {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool after_root;  // a run of root's made the lock file first
    int32_t open;     // the status of each open, by nobody
    int32_t commit;   // the status of a close after a put
    mode_t dir = 0777;  // the directory's mode (root's directory)
  } cases[] = {
      {"nobody owns it", 65534, 65534, 0644, false, QV_OK, QV_OK},
      {"nobody owns it but may not write it", 65534, 65534, 0444, false,
       QV_E_NOFILE, QV_OK},
      {"nobody may not write root's file", 0, 0, 0644, false, QV_E_NOFILE,
       QV_OK},
      {"nobody may not write root's file, and root made the lock file", 0, 0,
       0644, true, QV_E_NOFILE, QV_OK},
      {"nobody writes it as a member of its group", 1234, 65534, 0664, false,
       QV_OK, QV_E_COMMIT},
      {"nobody writes it as anyone may", 1234, 5678, 0666, false, QV_OK,
       QV_E_COMMIT},
      // The temporary file of a commit, and a new lock file, are made in
      // the directory.
      {"nobody owns it but may not write its directory", 65534, 65534, 0644,
       true, QV_OK, QV_E_COMMIT, 0755},
      {"nobody owns it but may not write its directory, no lock file yet",
       65534, 65534, 0644, false, QV_E_NOFILE, QV_OK, 0755},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(dir_.c_str(), c.dir), 0);
    WriteFile(path_, kText);
    ASSERT_EQ(chown(path_.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    fs::remove(lock);
    if (c.after_root) {
      EXPECT_EQ(OpenStatus(path_), QV_OK) << c.name;
    }
    // Twice: a get and a close without change, then a put and a close.
    int failed_step = AsNobody([&] {
      for (int step = 0; step < 2; ++step) {
        int32_t status = -1;
        QV_Handle h = QV_OpenFile("", path_.c_str(), &status);
        if (status != c.open) return 10 + step;
        if (h == nullptr) continue;
        QV_Value v;
        if (!QV_GetValue(h, "S", "k", &v, nullptr)) return 20 + step;
        QV_FreeVal(&v, nullptr);
        if (step == 1 &&
            !QV_PutValue(h, "S", "k", QV_EncodeString("new", nullptr),
                         nullptr)) {
          return 30;
        }
        status = -1;
        QV_CloseFile(h, &status);
        if (status != (step == 1 ? c.commit : QV_OK)) return 40 + step;
      }
      return 0;
    });
    EXPECT_EQ(failed_step, 0) << c.name;
    bool changed = c.open == QV_OK && c.commit == QV_OK;
    EXPECT_EQ(ReadFile(path_), changed ? "# site\n[S]\nk = new\n" : kText)
        << c.name;
    EXPECT_TRUE(Strays().empty()) << c.name;
    // Whatever nobody's runs left, root's are not held up.
    quvask::SetLockWaitMs(0);
    EXPECT_EQ(OpenStatus(path_), QV_OK) << c.name;
    quvask::SetLockWaitMs(2000);
  }
}

}  // namespace
