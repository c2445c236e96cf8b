// What pdlresctl does with the store, run in-process by the benchmarks.

#ifndef PDLRESCTL_BENCH_FLOW_H_
#define PDLRESCTL_BENCH_FLOW_H_

namespace bench {

enum class Flow {
  kOpen,      // open and close
  kGetFirst,  // open, get PS-PROTECTED's list, close
  kDisable,   // for each list: get, cut out RizErer.ps, encode, put, free;
              // then close
  kEnable,    // for each list that lacks RizErer.ps: get, copy it into a
              // buffer with the name appended, encode, free the buffer,
              // put, free; then close
};

// Runs `flow` on the configuration at `path`.  0 if it succeeded (or the
// open refused the file's first line), 1 if not.
int RunFlow(const char* path, Flow flow);

}  // namespace bench

#endif  // PDLRESCTL_BENCH_FLOW_H_
