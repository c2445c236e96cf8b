// The real pdlresctl with the real store on a scratch server tree: exact
// standard error, exit status, and the configuration file byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/scratch_opt.h"

namespace {

using pdltest::kConfig;

const std::string kUsage = "usage : pdlresctl  disable|enable \n";
const char kNoResource[] =
    "RizErer legacy impl not accessableerrno == 2 , No such file or "
    "directory ";

// A server configuration whose lists are given in stored form; nullptr
// leaves the section without the key.
std::string Config(const char* protected_list, const char* unprotected_list) {
  std::string s =
      "# TAVkos server configuration\r\n[GENERAL]\r\nName = ps1\r\n";
  s += "[PS-PROTECTED]\r\n";
  if (protected_list)
    s += "PDLFilelist = " + std::string(protected_list) + "\r\n";
  s += "Resolution = 600\r\n\r\n[PS-UNPROTECTED]\r\n";
  if (unprotected_list)
    s += "PDLFilelist\t=" + std::string(unprotected_list) + "\r\n";
  return s + "; end\r\n";
}

pdltest::Result RunTool(std::vector<std::string> argv) {
  return pdltest::Run(PDLRESCTL, argv);
}

// A list that holds the name `pairs` times twice, whole, between other
// names, one of which ends in it; and the same list after a disable.
std::string ManyNames(int pairs, bool removed) {
  const char* name = removed ? "" : "RizErer.ps";
  std::string list = "a.ps";
  for (int i = 0; i < pairs; ++i) {
    list += std::string(" ") + name + " OldRizErer.ps " + name;
  }
  return list + " b.ps";
}

TEST(PdlresctlEndToEndTest, EditsBothListsAndNothingElse) {
  const std::string many = ManyNames(100000, false);
  const std::string many_removed = ManyNames(100000, true);
  struct Case {
    const char* name;
    const char* mode;
    bool resource;
    const char* before[2];  // stored forms in PS-PROTECTED, PS-UNPROTECTED
    const char* after[2];
    int exit_code;
    std::string err;
  } cases[] = {
      {"disable: not listed",
       "disable",
       true,
       {"a.ps b.ps", "c.ps"},
       {"a.ps b.ps", "c.ps"},
       0,
       ""},
      {"disable: middle keeps both spaces",
       "disable",
       true,
       {"a.ps RizErer.ps b.ps", "a.ps RizErer.ps b.ps"},
       {"a.ps  b.ps", "a.ps  b.ps"},
       0,
       ""},
      {"disable: last leaves trailing space, alone leaves empty",
       "disable",
       true,
       {"a.ps RizErer.ps", "RizErer.ps"},
       {"\"a.ps \"", "\"\""},
       0,
       ""},
      {"disable: every whole occurrence",
       "disable",
       false,
       {"RizErer.ps a.ps RizErer.ps", "RizErer.ps RizErer.ps"},
       {"\" a.ps \"", "\" \""},
       0,
       ""},
      {"disable: longer names are other entries",
       "disable",
       false,
       {"OldRizErer.ps", "RizErer.ps.bak a.ps"},
       {"OldRizErer.ps", "RizErer.ps.bak a.ps"},
       0,
       ""},
      {"disable: quoted list",
       "disable",
       false,
       {"\" RizErer.ps\"", "\"x\\ty RizErer.ps\""},
       {"\" \"", "\"x\\ty \""},
       0,
       ""},
      {"disable: a tab separates, the tab stays",
       "disable",
       false,
       {"a.ps\tRizErer.ps", "RizErer.ps\tb.ps"},
       {"\"a.ps\\t\"", "\"\\tb.ps\""},
       0,
       ""},
      {"disable: a newline and a CR separate",
       "disable",
       false,
       {"\"a.ps\\nRizErer.ps\"", "\"RizErer.ps\\r\\nb.ps\""},
       {"\"a.ps\\n\"", "\"\\r\\nb.ps\""},
       0,
       ""},
      {"disable: a vertical tab and a form feed separate",
       "disable",
       false,
       {"a.ps\vRizErer.ps b.ps", "a.ps RizErer.ps\fb.ps"},
       {"\"a.ps\v b.ps\"", "\"a.ps \fb.ps\""},
       0,
       ""},
      {"disable: names next to each other across blanks, every one",
       "disable",
       false,
       {"\"RizErer.ps\\tRizErer.ps\\nRizErer.ps RizErer.ps\"",
        "RizErer.ps\t\tOldRizErer.ps\tRizErer.ps"},
       {"\"\\t\\n \"", "\"\\t\\tOldRizErer.ps\\t\""},
       0,
       ""},
      {"disable: other control bytes do not separate",
       "disable",
       false,
       {"a.ps\x1cRizErer.ps", "RizErer.ps\x01b.ps"},
       {"a.ps\x1cRizErer.ps", "RizErer.ps\x01b.ps"},
       0,
       ""},
      {"disable: 200,000 whole names in one list, every one",
       "disable",
       false,
       {many.c_str(), "b.ps"},
       {many_removed.c_str(), "b.ps"},
       0,
       ""},
      {"enable: appends",
       "enable",
       true,
       {"a.ps", "\"\""},
       {"a.ps RizErer.ps", "\" RizErer.ps\""},
       0,
       ""},
      {"enable: longer name is not the resource",
       "enable",
       true,
       {"OldRizErer.ps", "RizErer.ps a.ps"},
       {"OldRizErer.ps RizErer.ps", "RizErer.ps a.ps"},
       0,
       ""},
      {"enable: after a tab or a newline the name is there",
       "enable",
       true,
       {"a.ps\tRizErer.ps", "\"RizErer.ps\\nb.ps\""},
       {"a.ps\tRizErer.ps", "\"RizErer.ps\\nb.ps\""},
       0,
       ""},
      {"enable: after a disable that left a tab",
       "enable",
       true,
       {"\"a.ps\\t\"", "\"\\tb.ps\""},
       {"\"a.ps\\t RizErer.ps\"", "\"\\tb.ps RizErer.ps\""},
       0,
       ""},
      {"enable: after other control bytes the name is appended",
       "enable",
       true,
       {"a.ps\x1cRizErer.ps", "RizErer.ps\x01b.ps"},
       {"\"a.ps\x1cRizErer.ps RizErer.ps\"", "\"RizErer.ps\x01b.ps RizErer.ps\""},
       0,
       ""},
      {"enable: after disable",
       "enable",
       true,
       {"a.ps  b.ps", "a.ps  b.ps"},
       {"a.ps  b.ps RizErer.ps", "a.ps  b.ps RizErer.ps"},
       0,
       ""},
      {"enable: resource missing",
       "enable",
       false,
       {"a.ps", "b.ps"},
       {"a.ps", "b.ps"},
       255,
       kNoResource},
      {"only one section has the key",
       "enable",
       true,
       {nullptr, "a.ps"},
       {nullptr, "a.ps RizErer.ps"},
       0,
       ""},
      {"neither section has the key",
       "disable",
       true,
       {nullptr, nullptr},
       {nullptr, nullptr},
       0,
       ""},
  };
  for (const auto& c : cases) {
    pdltest::MakeServerTree(Config(c.before[0], c.before[1]).c_str(),
                            c.resource);
    pdltest::Result r = RunTool({"pdlresctl", c.mode});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(pdltest::ReadFile(kConfig), Config(c.after[0], c.after[1]))
        << c.name;
  }
}

TEST(PdlresctlEndToEndTest, RunsInSequence) {
  struct Step {
    const char* mode;
    const char* after;  // both lists, stored form
  } steps[] = {
      {"disable", "a.ps  b.ps"},           {"enable", "a.ps  b.ps RizErer.ps"},
      {"enable", "a.ps  b.ps RizErer.ps"}, {"disable", "\"a.ps  b.ps \""},
      {"disable", "\"a.ps  b.ps \""},
  };
  pdltest::MakeServerTree(
      Config("a.ps RizErer.ps b.ps", "a.ps RizErer.ps b.ps").c_str(), true);
  for (const Step& s : steps) {
    struct stat before, after;
    ASSERT_EQ(stat(kConfig, &before), 0);
    std::string old = pdltest::ReadFile(kConfig);
    pdltest::Result r = RunTool({"pdlresctl", s.mode});
    EXPECT_EQ(r.exit_code, 0) << s.mode << " to " << s.after;
    std::string now = pdltest::ReadFile(kConfig);
    EXPECT_EQ(now, Config(s.after, s.after)) << s.mode << " to " << s.after;
    ASSERT_EQ(stat(kConfig, &after), 0);
    // A run that changes nothing leaves the file itself alone.
    EXPECT_EQ(after.st_ino == before.st_ino, now == old) << s.mode;
  }
}

TEST(PdlresctlEndToEndTest, FailuresLeaveTheConfigurationAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* config;  // nullptr: no configuration file
    std::string err;
  } cases[] = {
      {"no argument", {"pdlresctl"}, "", kUsage},
      {"capital D", {"pdlresctl", "Disable"}, "", "Disable\n" + kUsage},
      {"empty argument", {"pdlresctl", ""}, "", "\n" + kUsage},
      {"only begins with disable",
       {"pdlresctl", "disabled"},
       "",
       "disabled\n" + kUsage},
      {"only begins with enable",
       {"pdlresctl", "enablex"},
       "",
       "enablex\n" + kUsage},
      {"no argument 0", {}, "", kUsage},
      {"configuration missing", {"pdlresctl", "disable"}, nullptr, ""},
      {"configuration malformed",
       {"pdlresctl", "disable"},
       "[PS-PROTECTED]\nPDLFilelist = RizErer.ps\n<<garbage>>\n",
       ""},
  };
  std::string good = Config("RizErer.ps", "RizErer.ps");
  for (const auto& c : cases) {
    std::string before = c.config && *c.config ? c.config : good;
    pdltest::MakeServerTree(c.config ? before.c_str() : nullptr, true);
    pdltest::Result r = RunTool(c.argv);
    EXPECT_EQ(r.exit_code, 255) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(pdltest::ReadFile(kConfig), c.config ? before : "") << c.name;
  }
}

TEST(PdlresctlEndToEndTest, ResourceCheckReportsItsErrno) {
  // Not only a missing file fails the check: here a name on its path is a
  // file, not a directory.
  std::string good = Config("a.ps", "b.ps");
  pdltest::MakeServerTree(good.c_str(), false);
  std::string dir = pdltest::kResource;
  dir.erase(dir.rfind('/'));
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  pdltest::WriteFile(dir, "");
  pdltest::Result r = RunTool({"pdlresctl", "enable"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err,
            "RizErer legacy impl not accessableerrno == 20 , Not a "
            "directory ");
  EXPECT_EQ(pdltest::ReadFile(kConfig), good);
}

TEST(PdlresctlEndToEndTest, DisableWithExtraArgumentsRuns) {
  pdltest::MakeServerTree(Config("RizErer.ps", "a.ps").c_str(), false);
  pdltest::Result r = RunTool({"pdlresctl", "disable", "enable", "x"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(pdltest::ReadFile(kConfig), Config("\"\"", "a.ps"));
}

// Runs the tool natively with `argv`, traced: calls read_back() when the
// tool first reads the configuration before the furthest place it has read
// it to (a get, after the open's pass), and then done() when it next opens
// a file (the commit's temp file) or ends, each before that call goes on.
// Returns its exit code, or -1 with the reason in *why where it cannot be
// traced (under an emulator).
int RunTraced(const std::vector<std::string>& argv,
              const std::function<void()>& read_back,
              const std::function<void()>& done, std::string* why) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // LeakSanitizer cannot work under ptrace: in a sanitized build the
    // tool would fail at its exit for that alone.
    std::string asan = "detect_leaks=0";
    if (const char* options = std::getenv("ASAN_OPTIONS")) {
      asan = std::string(options) + ":" + asan;
    }
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(111);
    raise(SIGSTOP);
    execv(PDLRESCTL, args.data());
    _exit(112);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFSTOPPED(status)) {
    *why = "no ptrace here";
    return -1;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
  uint64_t read_to = 0;
  int stage = 0;  // 0: before read_back, 1: before done, 2: after
  int signal = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
    signal = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -1;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      if (status >> 16 == 0) signal = WSTOPSIG(status);  // not an event
      continue;
    }
    struct __ptrace_syscall_info info;
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY) {
      continue;
    }
    const uint64_t nr = info.entry.nr;
    if (stage == 0 && nr == SYS_pread64) {
      char target[4096] = {};
      std::string fd = fd_dir + std::to_string(info.entry.args[0]);
      if (readlink(fd.c_str(), target, sizeof target - 1) < 0 ||
          std::strcmp(target, kConfig) != 0) {
        continue;
      }
      const uint64_t offset = info.entry.args[3];
      if (offset < read_to) {
        read_back();
        stage = 1;
      }
      read_to = std::max(read_to, offset + info.entry.args[2]);
    } else if (stage == 1 && (nr == SYS_openat || nr == SYS_exit_group)) {
      done();
      stage = 2;
    }
  }
}

TEST(PdlresctlEndToEndTest,
     ALineSwappedAndBackWhileItRunsIsNeverCommittedOver) {
  // Another program, which ignores the lock, swaps the list's line with
  // the next, of the same length, once the tool has read the file at its
  // open, and swaps them back before the tool writes or ends: the copy of
  // the file then reads the bytes the open read.  Through a shared mapping
  // on the scratch tmpfs, whose pages were written before the run: that
  // moves no time stamp.
  const std::string list = "PDLFilelist = a.ps RizErer.ps b.ps\n";
  const std::string other =
      "Comment = \"" + std::string(list.size() - 13, 'c') + "\"\n";
  const std::string text = "[PS-PROTECTED]\n" + list + other +
                           "[PS-UNPROTECTED]\nPDLFilelist = c.ps\n";
  const std::string swapped = "[PS-PROTECTED]\n" + other + list +
                              "[PS-UNPROTECTED]\nPDLFilelist = c.ps\n";
  for (bool swap : {false, true}) {
    const char* what = swap ? "swapped and back" : "untouched";
    pdltest::MakeServerTree(text.c_str(), true);
    int fd = open(kConfig, O_RDWR);
    ASSERT_GE(fd, 0);
    void* mapped =
        mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    char* map = static_cast<char*>(mapped);
    std::memcpy(map, text.data(), text.size());  // the pages written once
    struct stat before, after;
    ASSERT_EQ(stat(kConfig, &before), 0);
    bool read_back = false, done = false;
    std::string why;
    int code = RunTraced(
        {"pdlresctl", "disable"},
        [&] {
          read_back = true;
          if (swap) std::memcpy(map, swapped.data(), swapped.size());
        },
        [&] {
          done = true;
          std::memcpy(map, text.data(), text.size());
          stat(kConfig, &after);  // before anything is written
        },
        &why);
    munmap(mapped, text.size());
    if (code == -1 && !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(read_back && done) << what;
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << what;
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << what;
    if (swap) {
      EXPECT_EQ(code, 255) << what;
      EXPECT_EQ(pdltest::ReadFile(kConfig), text) << what;
    } else {
      EXPECT_EQ(code, 0) << what;
      std::string edited = text;
      edited.replace(text.find(list), list.size(),
                     "PDLFilelist = a.ps  b.ps\n");
      EXPECT_EQ(pdltest::ReadFile(kConfig), edited) << what;
    }
  }
}

}  // namespace
