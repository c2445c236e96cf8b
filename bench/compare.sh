#!/usr/bin/env bash
# Whole-process comparison of pdlresctl (disable and enable, each with a
# commit, and disable with nothing to change) with `git config --file`
# setting the same key, with `cp` and `cat` of the same file, with
# read_floor (it reads the file, hashes it and finds its lines) and with
# `true`, a process that does nothing, on generated configurations on one
# tmpfs, in a private mount namespace (pdlresctl's paths are fixed under
# /opt/TAVkos).  Prints times, ratios and peak memory.  Needs root,
# hyperfine, git, GNU time (/usr/bin/time) and python3.
#   bench/compare.sh [--beside COMMIT] [SIZE...]
# Sizes in bytes; default 3072 1048576 9437184.  With --beside, the tool
# of COMMIT, built in a temporary git worktree that is removed afterwards,
# is timed in the same hyperfine runs, its rows marked "(COMMIT)".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build() {  # SOURCE BUILD_DIR TARGET...
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DPDLRESCTL_BENCH=ON \
    -DPDLRESCTL_TESTS=OFF >/dev/null
  cmake --build "$2" -j2 --target "${@:3}" >/dev/null
}
beside=
if [ "${1:-}" = --beside ]; then
  beside=$2
  shift 2
fi
build "$top" "$top/build-bench" pdlresctl make_config read_floor
other_tool=
if [ -n "$beside" ]; then
  other=$(mktemp -d)
  trap 'git -C "$top" worktree remove --force "$other/src"; rm -rf "$other"' EXIT
  git -C "$top" worktree add -q --detach "$other/src" "$beside"
  build "$other/src" "$other/build" pdlresctl
  other_tool="$other/build/tools/pdlresctl/pdlresctl"
fi
sizes=${*:-3072 1048576 9437184}
unshare -m "$top/bench/compare-inside.sh" "$top/build-bench" "$beside" \
  "$other_tool" $sizes
