// Peak memory of the store on hostile files: 1 GiB of NUL bytes, and a
// configuration whose list is one 64 MiB line.  Each case runs in a child
// process of its own, and the child's peak resident set is printed (from
// wait4), beside that of a child that does nothing.
//   peak_memory [DIR]      the files go to DIR, default $BENCH_DIR or /tmp

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quvask.h"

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

// PS-PROTECTED's list as one line of 64 MiB, RizErer.ps in its middle.
void MakeLongLineFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die(path.c_str());
  std::fputs("[PS-PROTECTED]\nPDLFilelist =", f);
  const char name[] = " Font0000.ps";  // 12 bytes
  long long names = 64 * kMiB / 12;
  for (long long i = 0; i < names; ++i) {
    std::fputs(i == names / 2 ? " RizErer.ps." : name, f);
  }
  std::fputs("\n[PS-UNPROTECTED]\nPDLFilelist = a.ps\n", f);
  if (std::fclose(f) != 0) Die(path.c_str());
}

// What pdlresctl disable does to the first list: get, cut out the name,
// encode, put, free; then close.  `steps` stops it after the open (1),
// the get (2) or does it all (3).
int Run(const char* path, int steps) {
  int32_t st = 0;
  QV_Handle h = QV_OpenFile("", path, &st);
  if (st != QV_OK) return st == QV_E_MALFORMED && QV_ErrorLine() == 1 ? 0 : 1;
  if (steps >= 2) {
    QV_Value v;
    if (!QV_GetValue(h, "PS-PROTECTED", "PDLFilelist", &v, &st)) return 1;
    char* at = std::strstr(v.text, "RizErer.ps");
    if (steps >= 3 && at != nullptr) {
      std::memmove(at, at + 10, std::strlen(at + 10) + 1);
      QV_Value* r = QV_EncodeString(v.text, &st);
      if (!QV_PutValue(h, "PS-PROTECTED", "PDLFilelist", r, &st)) return 1;
    }
    QV_FreeVal(&v, &st);
  }
  return QV_CloseFile(h, &st) ? 0 : 1;
}

// Runs `steps` on `path` in a child; prints its peak resident set.
void Measure(const char* label, const char* path, int steps) {
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) _exit(path == nullptr ? 0 : Run(path, steps));
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) Die("wait4");
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("%-32s %10ld KiB%s\n", label, ru.ru_maxrss,
              ok ? "" : "  (failed)");
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("BENCH_DIR");
  std::string dir = argc > 1 ? argv[1] : env != nullptr ? env : "/tmp";
  std::string stem = dir + "/peak_memory." + std::to_string(getpid());
  std::string nul = stem + ".nul", line = stem + ".line";
  MakeNulFile(nul);
  MakeLongLineFile(line);
  std::printf("%-32s %14s\n", "case", "peak RSS");
  Measure("nothing (the process itself)", nullptr, 0);
  Measure("1 GiB of NUL bytes: open", nul.c_str(), 1);
  Measure("64 MiB line: open, close", line.c_str(), 1);
  Measure("64 MiB line: open, get, close", line.c_str(), 2);
  Measure("64 MiB line: disable, commit", line.c_str(), 3);
  unlink(nul.c_str());
  unlink(line.c_str());
  return 0;
}
