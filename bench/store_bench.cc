// The store's operations on generated configurations of several sizes.
// The files live in $BENCH_DIR (default /tmp); run with a tmpfs there to
// leave the disk's fsync out of the figures.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "generate.h"
#include "quvask.h"

namespace {

std::string MakeFile(size_t bytes) {
  const char* dir = std::getenv("BENCH_DIR");
  std::string path = std::string(dir ? dir : "/tmp") + "/store_bench." +
                     std::to_string(getpid()) + ".config";
  std::ofstream(path, std::ios::binary) << bench::GenerateConfig(bytes, true);
  return path;
}

// Open and close, nothing changed: reading, locking and checking the file.
void BM_OpenClose(benchmark::State& state) {
  std::string path = MakeFile(state.range(0));
  for (auto _ : state) {
    int32_t status = 0;
    QV_Handle h = QV_OpenFile("", path.c_str(), &status);
    if (status != 0 || !QV_CloseFile(h, &status)) state.SkipWithError("open");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  unlink(path.c_str());
}

// What pdlresctl does: open, get and put both lists, close with a commit.
void BM_EditCommit(benchmark::State& state) {
  std::string path = MakeFile(state.range(0));
  const char* sections[] = {"PS-PROTECTED", "PS-UNPROTECTED"};
  bool flip = false;
  for (auto _ : state) {
    int32_t status = 0;
    QV_Handle h = QV_OpenFile("", path.c_str(), &status);
    if (status != 0) state.SkipWithError("open");
    for (const char* section : sections) {
      QV_Value v;
      if (!QV_GetValue(h, section, "PDLFilelist", &v, &status)) continue;
      QV_PutValue(h, section, "PDLFilelist",
                  QV_EncodeString(flip ? "a.ps RizErer.ps" : "a.ps", &status),
                  &status);
      QV_FreeVal(&v, &status);
    }
    if (!QV_CloseFile(h, &status)) state.SkipWithError("commit");
    flip = !flip;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  unlink(path.c_str());
}

}  // namespace

BENCHMARK(BM_OpenClose)->Arg(3 << 10)->Arg(1 << 20)->Arg(10 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditCommit)->Arg(3 << 10)->Arg(1 << 20)->Arg(10 << 20)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
