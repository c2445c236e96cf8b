// Peak memory of the store on hostile files: 1 GiB of NUL bytes, a
// configuration whose list is one 64 MiB line (with RizErer.ps, to
// disable, and without, to enable), the same with a line of tabs, which
// encoding doubles, and 64 MiB of one-line sections.  Each case runs in a
// child process of its own, and the child's peak resident set is printed
// (from wait4), beside that of a child that does nothing, and as a
// multiple of the file's size.
//   peak_memory [DIR]      the files go to DIR, default $BENCH_DIR or /tmp

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flow.h"

namespace {

constexpr long long kMiB = 1 << 20;

void Die(const char* what) {
  std::perror(what);
  std::exit(2);
}

// 1 GiB of NUL bytes: a sparse file, which costs nothing on tmpfs.
void MakeNulFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, 1024 * kMiB) != 0 || close(fd) != 0)
    Die(path.c_str());
}

// PS-PROTECTED's list as one line of 64 MiB, RizErer.ps in its middle if
// `listed`.
void MakeLongLineFile(const std::string& path, bool listed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die(path.c_str());
  std::fputs("[PS-PROTECTED]\nPDLFilelist =", f);
  const char name[] = " Font0000.ps";  // 12 bytes
  long long names = 64 * kMiB / 12;
  for (long long i = 0; i < names; ++i) {
    std::fputs(listed && i == names / 2 ? " RizErer.ps." : name, f);
  }
  std::fputs("\n[PS-UNPROTECTED]\nPDLFilelist = a.ps\n", f);
  if (std::fclose(f) != 0) Die(path.c_str());
}

// PS-PROTECTED's list as one line of 64 MiB of tabs between "a" and "z",
// RizErer.ps in its middle if `listed`: a bare value, which a put must
// quote, each tab escaped as two bytes.
void MakeTabbedLineFile(const std::string& path, bool listed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die(path.c_str());
  std::fputs("[PS-PROTECTED]\nPDLFilelist = a", f);
  std::string tabs(kMiB, '\t');
  for (int i = 0; i < 64; ++i) {
    if (listed && i == 32) std::fputs("RizErer.ps", f);
    std::fwrite(tabs.data(), 1, tabs.size(), f);
  }
  std::fputs("z\n[PS-UNPROTECTED]\nPDLFilelist = a.ps\n", f);
  if (std::fclose(f) != 0) Die(path.c_str());
}

// 64 MiB of one-line sections, "[s<N>]", then the two lists, each holding
// RizErer.ps, at the very end.
void MakeSectionsFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die(path.c_str());
  for (long long n = 0, written = 0; written < 64 * kMiB; ++n) {
    int len = std::fprintf(f, "[s%lld]\n", n);
    if (len < 0) Die(path.c_str());
    written += len;
  }
  std::fputs("[PS-PROTECTED]\nPDLFilelist = a.ps RizErer.ps\n", f);
  std::fputs("[PS-UNPROTECTED]\nPDLFilelist = RizErer.ps b.ps\n", f);
  if (std::fclose(f) != 0) Die(path.c_str());
}

// Runs `flow` on `path` in a child; prints its peak resident set, and
// that as a multiple of the file's size.
void Measure(const char* label, const char* path, bench::Flow flow) {
  struct stat sb;
  if (path != nullptr && stat(path, &sb) != 0) Die(path);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) _exit(path == nullptr ? 0 : bench::RunFlow(path, flow));
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) Die("wait4");
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("%-52s %10ld KiB", label, ru.ru_maxrss);
  if (path != nullptr) {
    std::printf(" %8.2f x", ru.ru_maxrss * 1024.0 / sb.st_size);
  }
  std::printf("%s\n", ok ? "" : "  (failed)");
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("BENCH_DIR");
  std::string dir = argc > 1 ? argv[1] : env != nullptr ? env : "/tmp";
  std::string stem = dir + "/peak_memory." + std::to_string(getpid());
  std::string nul = stem + ".nul", line = stem + ".line";
  std::string unlisted = stem + ".unlisted";
  std::string tabbed = stem + ".tabbed", tabbed_unlisted = stem + ".tabbed2";
  std::string sections = stem + ".sections";
  MakeNulFile(nul);
  MakeLongLineFile(line, true);
  MakeLongLineFile(unlisted, false);
  MakeTabbedLineFile(tabbed, true);
  MakeTabbedLineFile(tabbed_unlisted, false);
  MakeSectionsFile(sections);
  std::printf("%-52s %14s %10s\n", "case", "peak RSS", "/ file");
  using bench::Flow;
  Measure("nothing (the process itself)", nullptr, Flow::kOpen);
  Measure("1 GiB of NUL bytes: open", nul.c_str(), Flow::kOpen);
  Measure("64 MiB line: open, close", line.c_str(), Flow::kOpen);
  Measure("64 MiB line: open, get, close", line.c_str(), Flow::kGetFirst);
  Measure("64 MiB line: disable, commit", line.c_str(), Flow::kDisable);
  Measure("64 MiB line without the name: enable, commit", unlisted.c_str(),
          Flow::kEnable);
  Measure("64 MiB line of tabs: disable, commit", tabbed.c_str(),
          Flow::kDisable);
  Measure("64 MiB line of tabs without the name: enable, commit",
          tabbed_unlisted.c_str(), Flow::kEnable);
  Measure("64 MiB of one-line sections: open, close", sections.c_str(),
          Flow::kOpen);
  Measure("64 MiB of one-line sections: disable, commit", sections.c_str(),
          Flow::kDisable);
  unlink(nul.c_str());
  unlink(line.c_str());
  unlink(unlisted.c_str());
  unlink(tabbed.c_str());
  unlink(tabbed_unlisted.c_str());
  unlink(sections.c_str());
  return 0;
}
