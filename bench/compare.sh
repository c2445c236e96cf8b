#!/usr/bin/env bash
# Whole-process comparison of pdlresctl (disable and enable, each with a
# commit, and disable with nothing to change) with `git config --file`
# setting the same key, with `cp` and `cat` of the same file and with
# `true`, a process that does nothing, on generated configurations on one
# tmpfs, in a private mount namespace (pdlresctl's paths are fixed under
# /opt/TAVkos).  Prints times, ratios and peak memory.  Needs root,
# hyperfine, git, GNU time (/usr/bin/time) and python3.
#   bench/compare.sh [SIZE...]      sizes in bytes; default 3072 1048576 9437184
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPDLRESCTL_BENCH=ON \
  -DPDLRESCTL_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target pdlresctl make_config >/dev/null
sizes=${*:-3072 1048576 9437184}
exec unshare -m "$top/bench/compare-inside.sh" "$build" $sizes
