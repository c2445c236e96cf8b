// Generated server configurations for the benchmarks.

#ifndef PDLRESCTL_BENCH_GENERATE_H_
#define PDLRESCTL_BENCH_GENERATE_H_

#include <cstddef>
#include <string>

namespace bench {

// A configuration of about `bytes` bytes: sections of filler entries, then
// PS-PROTECTED and PS-UNPROTECTED near the end, so that finding them means
// reading almost the whole file.  Their lists hold RizErer.ps if `listed`.
// Every line is also valid for `git config --file`.
std::string GenerateConfig(size_t bytes, bool listed);

}  // namespace bench

#endif  // PDLRESCTL_BENCH_GENERATE_H_
