// CPU time of the store on files made of one section header line repeated,
// with the two real lists last: headers naming the section a get asks for,
// other names whose hash in the section index is that name's, other names
// (of neither list's hash), and the name at every other header.  Lookups
// read only the blocks whose header's hash is the section's, so the first
// two kinds make every block one to read.  For each kind and size the file
// is opened and closed, opened for a get of PS-PROTECTED's list, and run
// through the whole disable flow, each in a child process, three times; the
// least CPU time (user and system, from wait4) is printed.
//   header_runs [DIR [MIB...]]   files in DIR (default $BENCH_DIR or /tmp);
//                                sizes default 16 64

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config_text.h"
#include "flow.h"

namespace {

constexpr long long kMiB = 1 << 20;

void Die(const char* what) {
  std::perror(what);
  std::exit(2);
}

// Names of "PS-PROTECTED"'s length, "PS-P" and 8 digits, whose hash is
// that of PS-PROTECTED (`equal`) or of neither list (not `equal`).
std::vector<std::string> Names(bool equal, size_t count) {
  using quvask::SectionIndex;
  const unsigned char ours = SectionIndex::Hash("PS-PROTECTED");
  const unsigned char other = SectionIndex::Hash("PS-UNPROTECTED");
  std::vector<std::string> names;
  char name[32];
  for (long n = 0; names.size() < count; ++n) {
    std::snprintf(name, sizeof name, "PS-P%08ld", n);
    unsigned char h = SectionIndex::Hash(name);
    if (equal ? h == ours : h != ours && h != other) names.push_back(name);
  }
  return names;
}

enum class Kind { kSame, kEqualHash, kOther, kEveryOther };

// `mib` MiB of one-line sections of `kind`, then the two lists, each
// holding RizErer.ps.
void MakeFile(const std::string& path, Kind kind, long long mib) {
  static const std::vector<std::string> equal = Names(true, 1000);
  static const std::vector<std::string> other = Names(false, 1000);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die(path.c_str());
  std::string text;
  for (size_t n = 0; text.size() < size_t(mib * kMiB); ++n) {
    const std::string* name = &other[n % other.size()];
    static const std::string ours = "PS-PROTECTED";
    if (kind == Kind::kSame || (kind == Kind::kEveryOther && n % 2 == 0)) {
      name = &ours;
    } else if (kind == Kind::kEqualHash) {
      name = &equal[n % equal.size()];
    }
    text += "[" + *name + "]\n";
  }
  text += "[PS-PROTECTED]\nPDLFilelist = a.ps RizErer.ps\n";
  text += "[PS-UNPROTECTED]\nPDLFilelist = RizErer.ps b.ps\n";
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
      std::fclose(f) != 0) {
    Die(path.c_str());
  }
}

// The least CPU time, in seconds, of three runs of `flow` on `path`, each
// in a child.  The file is made again before each, since a disable
// changes it.
double CpuSeconds(const std::string& path, Kind kind, long long mib,
                  bench::Flow flow) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    MakeFile(path, kind, mib);
    pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) _exit(bench::RunFlow(path.c_str(), flow));
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) Die("wait4");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s: the run failed\n", path.c_str());
      std::exit(1);
    }
    double s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 +
               ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("BENCH_DIR");
  std::string dir = argc > 1 ? argv[1] : env != nullptr ? env : "/tmp";
  std::vector<long long> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {16, 64};
  std::string path =
      dir + "/header_runs." + std::to_string(getpid()) + ".config";
  struct {
    Kind kind;
    const char* name;
  } kinds[] = {
      {Kind::kSame, "[PS-PROTECTED] repeated"},
      {Kind::kEqualHash, "names of its hash"},
      {Kind::kOther, "other names"},
      {Kind::kEveryOther, "[PS-PROTECTED] every other"},
  };
  std::printf("%-5s %-28s %10s %10s %10s   (CPU seconds)\n", "MiB", "headers",
              "open", "open, get", "disable");
  for (long long mib : sizes) {
    for (const auto& k : kinds) {
      double open = CpuSeconds(path, k.kind, mib, bench::Flow::kOpen);
      double get = CpuSeconds(path, k.kind, mib, bench::Flow::kGetFirst);
      double disable = CpuSeconds(path, k.kind, mib, bench::Flow::kDisable);
      std::printf("%-5lld %-28s %10.3f %10.3f %10.3f\n", mib, k.name, open,
                  get, disable);
      std::fflush(stdout);
    }
  }
  unlink(path.c_str());
  return 0;
}
