// The tool's own edits of a list, without the store: pdlresctl.cc compiled
// in here, its main renamed, so that these cases call the very functions a
// run calls.  Each list is made again before each iteration, outside the
// timing, since a removal shortens it.

#define main PdlresctlMain
#include "pdlresctl.cc"
#undef main

#include <benchmark/benchmark.h>

#include <string>

namespace {

// "RizErer.ps RizErer.ps ...": `count` whole names, each after a space but
// the first.
std::string ManyNames(long count) {
  std::string list;
  list.reserve(count * (kNameLen + 1));
  for (long i = 0; i < count; ++i) {
    if (i > 0) list += ' ';
    list += kName;
  }
  return list;
}

// disable's removal of every whole name from a list that holds it `count`
// times.
void BM_RemoveEveryName(benchmark::State& state) {
  const std::string list = ManyNames(state.range(0));
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    text = list;
    state.ResumeTiming();
    if (!RemoveName(&text[0])) state.SkipWithError("nothing removed");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(list.size()));
}

}  // namespace

BENCHMARK(BM_RemoveEveryName)->Arg(2000)->Arg(20000)->Arg(200000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
