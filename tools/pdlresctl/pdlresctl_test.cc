// pdlresctl against a scripted store: the calls it makes on each path, its
// messages and its exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "testing/scratch_opt.h"

namespace {

using pdltest::Run;

const char kLog[] = "/opt/fakeqv.calls";  // on the private /opt
const std::string kOpen =
    "open \"\" /opt/TAVkos/configuration/server.config -> 0";
const std::string kUsage = "usage : pdlresctl  disable|enable \n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Case {
  const char* name;
  std::vector<std::string> argv;
  bool resource;
  std::string script;
  int exit_code;
  std::string err;
  std::vector<std::string> calls;
  // The resource file of mode 000, and the tool run without the
  // capabilities that let root read any file.
  bool unreadable = false;
};

// Drops, for this process and what it starts, the capabilities that let
// root read a file whatever its mode.  False if it cannot.
bool DropReadCapabilities() {
  const int caps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2];
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : caps) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
    data[cap / 32].inheritable &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Run(), in a child process that first drops the read capabilities and
// makes sure it cannot read the resource file.  The child hands its result
// back through files on the private /opt.
pdltest::Result RunUnreadable(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env) {
  const char kCode[] = "/opt/child.code", kErr[] = "/opt/child.err",
             kOut[] = "/opt/child.out";
  chmod(pdltest::kResource, 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (!DropReadCapabilities()) _exit(2);
    if (open(pdltest::kResource, O_RDONLY) >= 0 || errno != EACCES) _exit(3);
    pdltest::Result r = Run(PDLRESCTL_FAKESTORE, argv, env);
    pdltest::WriteFile(kErr, r.err);
    pdltest::WriteFile(kOut, r.out);
    pdltest::WriteFile(kCode, std::to_string(r.exit_code));
    _exit(0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  pdltest::Result r;
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    r.err =
        "the child could not drop its capabilities or still reads the "
        "resource: exit " +
        std::to_string(WEXITSTATUS(wstatus));
    return r;
  }
  r.exit_code = std::stoi(pdltest::ReadFile(kCode));
  r.err = pdltest::ReadFile(kErr);
  r.out = pdltest::ReadFile(kOut);
  return r;
}

void Check(const Case& c) {
  pdltest::MakeServerTree(nullptr, c.resource);
  std::remove(kLog);
  const std::vector<std::string> env = {"FAKEQV=" + c.script,
                                        std::string("FAKEQV_LOG=") + kLog};
  pdltest::Result r = c.unreadable ? RunUnreadable(c.argv, env)
                                   : Run(PDLRESCTL_FAKESTORE, c.argv, env);
  EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
  EXPECT_EQ(r.err, c.err) << c.name;
  EXPECT_EQ(r.out, "") << c.name;
  EXPECT_EQ(Lines(pdltest::ReadFile(kLog)), c.calls) << c.name;
}

TEST(PdlresctlCallsTest, Disable) {
  const Case cases[] = {
      {"removes from both",
       {"pdlresctl", "disable"},
       false,
       "get PS-PROTECTED=a.ps RizErer.ps b.ps\nget PS-UNPROTECTED=RizErer.ps",
       0,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [a.ps RizErer.ps b.ps]",
        "encode [a.ps  b.ps] -> e1", "put PS-PROTECTED PDLFilelist e1 -> 1",
        "free g1", "get PS-UNPROTECTED PDLFilelist -> g2 [RizErer.ps]",
        "encode [] -> e2", "put PS-UNPROTECTED PDLFilelist e2 -> 1", "free g2",
        "close -> 1"}},
      {"nothing to remove",
       {"pdlresctl", "disable"},
       false,
       "get PS-PROTECTED=a.ps\nget PS-UNPROTECTED=OldRizErer.ps",
       0,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [a.ps]", "free g1",
        "get PS-UNPROTECTED PDLFilelist -> g2 [OldRizErer.ps]", "free g2",
        "close -> 1"}},
      {"every whole occurrence, one put",
       {"pdlresctl", "disable", "extra", "args"},
       false,
       "get PS-UNPROTECTED=RizErer.ps a.ps RizErer.ps",
       0,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> 0",
        "get PS-UNPROTECTED PDLFilelist -> g1 [RizErer.ps a.ps RizErer.ps]",
        "encode [ a.ps ] -> e1", "put PS-UNPROTECTED PDLFilelist e1 -> 1",
        "free g1", "close -> 1"}},
      {"a get that also writes a non-zero status word succeeded",
       {"pdlresctl", "disable"},
       false,
       "get-status=3\nget PS-PROTECTED=a.ps RizErer.ps",
       0,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [a.ps RizErer.ps]",
        "encode [a.ps ] -> e1", "put PS-PROTECTED PDLFilelist e1 -> 1",
        "free g1", "get PS-UNPROTECTED PDLFilelist -> 0", "close -> 1"}},
      {"open fails",
       {"pdlresctl", "disable"},
       false,
       "open=3\nget PS-PROTECTED=RizErer.ps",
       255,
       "",
       {"open \"\" /opt/TAVkos/configuration/server.config -> 3"}},
      {"put fails: stop, no close, get record kept",
       {"pdlresctl", "disable"},
       false,
       "get PS-PROTECTED=RizErer.ps\nget PS-UNPROTECTED=RizErer.ps\n"
       "fail put PS-PROTECTED",
       255,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [RizErer.ps]",
        "encode [] -> e1", "put PS-PROTECTED PDLFilelist e1 -> 0", "free e1",
        "unreleased g1"}},
      {"close fails",
       {"pdlresctl", "disable"},
       false,
       "get PS-PROTECTED=a.ps\nfail close",
       255,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [a.ps]", "free g1",
        "get PS-UNPROTECTED PDLFilelist -> 0", "close -> 0"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(PdlresctlCallsTest, Enable) {
  const Case cases[] = {
      {"appends where missing",
       {"pdlresctl", "enable"},
       true,
       "get PS-PROTECTED=a.ps\nget PS-UNPROTECTED=",
       0,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [a.ps]",
        "encode [a.ps RizErer.ps] -> e1",
        "put PS-PROTECTED PDLFilelist e1 -> 1", "free g1",
        "get PS-UNPROTECTED PDLFilelist -> g2 []", "encode [ RizErer.ps] -> e2",
        "put PS-UNPROTECTED PDLFilelist e2 -> 1", "free g2", "close -> 1"}},
      {"whole names only",
       {"pdlresctl", "enable"},
       true,
       "get PS-PROTECTED=b.ps RizErer.ps\nget PS-UNPROTECTED=OldRizErer.ps",
       0,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [b.ps RizErer.ps]",
        "free g1", "get PS-UNPROTECTED PDLFilelist -> g2 [OldRizErer.ps]",
        "encode [OldRizErer.ps RizErer.ps] -> e1",
        "put PS-UNPROTECTED PDLFilelist e1 -> 1", "free g2", "close -> 1"}},
      {"resource exists but is unreadable: existence is enough",
       {"pdlresctl", "enable"},
       true,
       "get PS-PROTECTED=a.ps",
       0,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [a.ps]",
        "encode [a.ps RizErer.ps] -> e1",
        "put PS-PROTECTED PDLFilelist e1 -> 1", "free g1",
        "get PS-UNPROTECTED PDLFilelist -> 0", "close -> 1"},
       true},
      {"a get that also writes a non-zero status word succeeded",
       {"pdlresctl", "enable"},
       true,
       "get-status=7\nget PS-UNPROTECTED=b.ps",
       0,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> 0",
        "get PS-UNPROTECTED PDLFilelist -> g1 [b.ps]",
        "encode [b.ps RizErer.ps] -> e1",
        "put PS-UNPROTECTED PDLFilelist e1 -> 1", "free g1", "close -> 1"}},
      {"resource missing: no open",
       {"pdlresctl", "enable"},
       false,
       "get PS-PROTECTED=a.ps",
       255,
       "RizErer legacy impl not accessableerrno == 2 , No such file or "
       "directory ",
       {}},
      {"put fails in the second section",
       {"pdlresctl", "enable"},
       true,
       "get PS-PROTECTED=a.ps\nget PS-UNPROTECTED=b.ps\n"
       "fail put PS-UNPROTECTED",
       255,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [a.ps]",
        "encode [a.ps RizErer.ps] -> e1",
        "put PS-PROTECTED PDLFilelist e1 -> 1", "free g1",
        "get PS-UNPROTECTED PDLFilelist -> g2 [b.ps]",
        "encode [b.ps RizErer.ps] -> e2",
        "put PS-UNPROTECTED PDLFilelist e2 -> 0", "free e2", "unreleased g2"}},
      {"no section holds the key",
       {"pdlresctl", "enable"},
       true,
       "",
       0,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> 0",
        "get PS-UNPROTECTED PDLFilelist -> 0", "close -> 1"}},
  };
  for (const Case& c : cases) Check(c);
}

// The blanks of the C locale separate names as a space does, before the
// name and after it, in both modes: disable takes the name out and leaves
// the blank, enable finds the name and appends nothing.  Other bytes do
// not separate: a control character that is no blank, and a no-break
// space of Latin-1, which some locales count as a blank.  (A newline, which
// the script cannot hold, is a row of the end-to-end test.)
TEST(PdlresctlCallsTest, TheBlanksOfTheCLocaleSeparateNames) {
  struct Byte {
    const char* name;
    char c;
    bool blank;
  } bytes[] = {
      {"tab", '\t', true},
      {"vertical tab", '\v', true},
      {"form feed", '\f', true},
      {"carriage return", '\r', true},
      {"file separator, a control character", '\x1c', false},
      {"Latin-1 no-break space", '\xa0', false},
  };
  std::vector<Case> cases;
  std::list<std::string> names;  // each row's name, where it stays put
  for (const Byte& b : bytes) {
    names.push_back(std::string(b.name) + ", disable");
    const char* disable = names.back().c_str();
    names.push_back(std::string(b.name) + ", enable");
    const char* enable = names.back().c_str();
    const std::string c(1, b.c);
    const std::string first = "a.ps" + c + "RizErer.ps";
    const std::string second = "RizErer.ps" + c + "b.ps";
    const std::string lists =
        "get PS-PROTECTED=" + first + "\nget PS-UNPROTECTED=" + second;
    const std::string got1 = "get PS-PROTECTED PDLFilelist -> g1 [" + first + "]";
    const std::string got2 =
        "get PS-UNPROTECTED PDLFilelist -> g2 [" + second + "]";
    if (b.blank) {
      cases.push_back({disable, {"pdlresctl", "disable"}, false, lists, 0, "",
                       {kOpen, got1, "encode [a.ps" + c + "] -> e1",
                        "put PS-PROTECTED PDLFilelist e1 -> 1", "free g1", got2,
                        "encode [" + c + "b.ps] -> e2",
                        "put PS-UNPROTECTED PDLFilelist e2 -> 1", "free g2",
                        "close -> 1"}});
      cases.push_back({enable, {"pdlresctl", "enable"}, true, lists, 0, "",
                       {kOpen, got1, "free g1", got2, "free g2", "close -> 1"}});
    } else {
      cases.push_back({disable, {"pdlresctl", "disable"}, false, lists, 0, "",
                       {kOpen, got1, "free g1", got2, "free g2", "close -> 1"}});
      cases.push_back({enable, {"pdlresctl", "enable"}, true, lists, 0, "",
                       {kOpen, got1, "encode [" + first + " RizErer.ps] -> e1",
                        "put PS-PROTECTED PDLFilelist e1 -> 1", "free g1", got2,
                        "encode [" + second + " RizErer.ps] -> e2",
                        "put PS-UNPROTECTED PDLFilelist e2 -> 1", "free g2",
                        "close -> 1"}});
    }
  }
  for (const Case& c : cases) Check(c);
}

// The open succeeded exactly when its status word is 0, whatever handle it
// returns.
TEST(PdlresctlCallsTest, TheOpenIsJudgedByItsStatusWordAlone) {
  const Case cases[] = {
      {"a failed open that returns a handle",
       {"pdlresctl", "disable"},
       false,
       "open=3\nopen-handle\nget PS-PROTECTED=RizErer.ps",
       255,
       "",
       {"open \"\" /opt/TAVkos/configuration/server.config -> 3"}},
      {"a good open that returns no handle",
       {"pdlresctl", "disable"},
       false,
       "open-null\nget PS-PROTECTED=a.ps",
       0,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [a.ps]", "free g1",
        "get PS-UNPROTECTED PDLFilelist -> 0", "close -> 1"}},
  };
  for (const Case& c : cases) Check(c);
}

// A store that writes a 64-bit status word, its code in the half the tool
// does not read (as a big-endian store whose word is a long leaves it), or
// a status of 16 bytes whose code lies past the first 8, ends the run at
// that call: nothing more is called, exit -1.
TEST(PdlresctlCallsTest, AStatusWordWrittenWiderEndsTheRunAtThatCall) {
  const std::string lists =
      "get PS-PROTECTED=a.ps RizErer.ps\nget PS-UNPROTECTED=RizErer.ps\n";
  const std::string got = "get PS-PROTECTED PDLFilelist -> g1 [a.ps RizErer.ps]";
  const Case cases[] = {
      {"open", {"pdlresctl", "disable"}, false, lists + "wide open", 255, "",
       {kOpen}},
      {"get", {"pdlresctl", "disable"}, false, lists + "wide get", 255, "",
       {kOpen, got, "unreleased g1"}},
      {"a get that writes 16 bytes", {"pdlresctl", "disable"}, false,
       lists + "wider get", 255, "", {kOpen, got, "unreleased g1"}},
      {"a get that finds nothing",
       {"pdlresctl", "disable"},
       false,
       "wide get",
       255,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> 0"}},
      {"encode", {"pdlresctl", "disable"}, false, lists + "wide encode", 255,
       "", {kOpen, got, "encode [a.ps ] -> e1", "unreleased e1",
            "unreleased g1"}},
      {"encode, enable",
       {"pdlresctl", "enable"},
       true,
       "get PS-PROTECTED=a.ps\nwide encode",
       255,
       "",
       {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [a.ps]",
        "encode [a.ps RizErer.ps] -> e1", "unreleased e1", "unreleased g1"}},
      {"put", {"pdlresctl", "disable"}, false, lists + "wide put", 255, "",
       {kOpen, got, "encode [a.ps ] -> e1",
        "put PS-PROTECTED PDLFilelist e1 -> 1", "unreleased g1"}},
      {"free", {"pdlresctl", "disable"}, false, lists + "wide free", 255, "",
       {kOpen, got, "encode [a.ps ] -> e1",
        "put PS-PROTECTED PDLFilelist e1 -> 1", "free g1"}},
      {"close", {"pdlresctl", "disable"}, false, lists + "wide close", 255,
       "", {kOpen, got, "encode [a.ps ] -> e1",
            "put PS-PROTECTED PDLFilelist e1 -> 1", "free g1",
            "get PS-UNPROTECTED PDLFilelist -> g2 [RizErer.ps]",
            "encode [] -> e2", "put PS-UNPROTECTED PDLFilelist e2 -> 1",
            "free g2", "close -> 1"}},
  };
  for (const Case& c : cases) Check(c);
}

// A status code that fills more of the 32-bit word than its low byte, up
// to all four bytes (-1), is the store's business, not a word written
// wider: the run goes on.  Between them the codes set each byte of the
// word on either byte order, so a guard that began within the word would
// end one of these runs.
TEST(PdlresctlCallsTest, AStatusCodeWithinTheWordDoesNotEndTheRun) {
  const char* const codes[] = {"256", "65536", "16777216", "-1"};
  std::list<std::string> names;  // each row's name, where it stays put
  std::vector<Case> cases;
  for (const char* code : codes) {
    names.push_back(std::string("get-status=") + code);
    cases.push_back(
        {names.back().c_str(),
         {"pdlresctl", "disable"},
         false,
         names.back() + "\nget PS-PROTECTED=a.ps RizErer.ps",
         0,
         "",
         {kOpen, "get PS-PROTECTED PDLFilelist -> g1 [a.ps RizErer.ps]",
          "encode [a.ps ] -> e1", "put PS-PROTECTED PDLFilelist e1 -> 1",
          "free g1", "get PS-UNPROTECTED PDLFilelist -> 0", "close -> 1"}});
  }
  for (const Case& c : cases) Check(c);
}

TEST(PdlresctlCallsTest, UsageErrorsOpenNothing) {
  const Case cases[] = {
      {"no argument", {"pdlresctl"}, true, "", 255, kUsage, {}},
      {"capital D",
       {"pdlresctl", "Disable"},
       true,
       "",
       255,
       "Disable\n" + kUsage,
       {}},
      {"empty argument", {"pdlresctl", ""}, true, "", 255, "\n" + kUsage, {}},
      {"only begins with disable",
       {"pdlresctl", "disabled"},
       true,
       "",
       255,
       "disabled\n" + kUsage,
       {}},
      {"only begins with enable",
       {"pdlresctl", "enablex"},
       true,
       "",
       255,
       "enablex\n" + kUsage,
       {}},
      {"other word first",
       {"pdlresctl", "status", "enable"},
       true,
       "",
       255,
       "status\n" + kUsage,
       {}},
      {"invoked by path",
       {"/usr/bin/pdlresctl", "on"},
       true,
       "",
       255,
       "on\nusage : /usr/bin/pdlresctl  disable|enable \n",
       {}},
      {"no argument 0 at all", {}, true, "", 255, kUsage, {}},
  };
  for (const Case& c : cases) Check(c);
}

}  // namespace
