#!/usr/bin/env bash
# pdlresctl built against print server stores whose headers differ from the
# bundled one, installed with DESTDIR and run from the staged install on a
# scratch /opt: exact standard error, exit status, the whole configuration
# file, and the store calls in their order.  Then the bad prefixes and
# headers that must stop the configure or the build, naming what is wrong.
#   hoststore_test.sh SOURCE WORK [CMAKE_ARG...] -- [EMULATOR...]
# Needs root: the runs happen in a private mount namespace.
set -euo pipefail
src=$1 work=$2
shift 2
build_args=()
while [ "$1" != -- ]; do build_args+=("$1"); shift; done
shift
emulator=("$@")

if [ -z "${HOSTSTORE_PRIVATE_OPT:-}" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  HOSTSTORE_PRIVATE_OPT=1 exec unshare -m "$0" "$src" "$work" \
    "${build_args[@]}" -- "${emulator[@]}"
fi
mount -t tmpfs hoststore-opt /opt

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# stage VARIANT: builds the store VARIANT and installs it under $work/VARIANT.
stage() {
  cmake -S "$src/tools/pdlresctl/hoststore" -B "$work/$1-store" \
    -DVARIANT="$1" --no-warn-unused-cli "${build_args[@]}" >/dev/null
  cmake --build "$work/$1-store" >/dev/null
  cmake --install "$work/$1-store" --prefix "$work/$1" >/dev/null
}

# configure ROOT TEXT_MEMBER BUILD: configures the tool against ROOT.
configure() {
  cmake -S "$src" -B "$3" -DQUVASK_ROOT="$1" -DQUVASK_TEXT_MEMBER="$2" \
    -DPDLRESCTL_TESTS=OFF "${build_args[@]}"
}

config=/opt/TAVkos/configuration/server.config
resource=/opt/TAVkos/etc/ps/psserver/RizErer.ps

# run BINARY ARG...: runs the tool as "pdlresctl" with an empty environment;
# sets $code and leaves its output in $work/out and $work/err.
run() {
  local bin=$1
  shift
  code=0
  if [ ${#emulator[@]} -gt 0 ]; then
    env -i "${emulator[@]}" -0 pdlresctl "$bin" "$@" >"$work/out" 2>"$work/err" || code=$?
  else
    env -i bash -c 'exec -a pdlresctl "$@"' bash "$bin" "$@" \
      >"$work/out" 2>"$work/err" || code=$?
  fi
}

# expect WHAT EXPECTED_FILE FILE
expect() {
  if ! cmp -s "$2" "$3"; then
    fail "$variant, $case: $1 differs; expected:"
    od -c "$2" | sed 's/^/    /'
    echo "  got:"
    od -c "$3" 2>/dev/null | sed 's/^/    /'
  fi
}

# lists PROTECTED UNPROTECTED [LINE]: a configuration with those two lists
# (and LINE before the first).
lists() {
  printf '[GENERAL]\nName = ps1\n%s[PS-PROTECTED]\nPDLFilelist = %s\n' "${3:-}" "$1"
  printf '[PS-UNPROTECTED]\nPDLFilelist = %s\nResolution = 600\n' "$2"
}

open_call="open \"\" $config -> 0"

# check CASE ARG RESOURCE(y/n) STATUS ERR CALLS: one run.  The
# configuration before is in $work/before, the one expected after in
# $work/after; CALLS empty means the store is never called.
check() {
  case=$1
  local arg=$2 res=$3 status=$4
  printf '%s' "$5" >"$work/expected-err"
  printf '%s' "$6" >"$work/expected-calls"
  rm -rf /opt/TAVkos
  mkdir -p "$(dirname "$config")" "$(dirname "$resource")"
  cp "$work/before" "$config"
  [ "$res" = n ] || printf '%%!PS\n' >"$resource"
  if [ -n "$arg" ]; then run "$bin" "$arg"; else run "$bin"; fi
  [ "$code" = "$status" ] || fail "$variant, $case: exit $code, expected $status"
  : >"$work/empty"
  expect "standard error" "$work/expected-err" "$work/err"
  expect "standard output" "$work/empty" "$work/out"
  expect "configuration" "$work/after" "$config"
  if [ -n "$6" ]; then
    expect "store calls" "$work/expected-calls" "$config.calls"
  elif [ -e "$config.calls" ]; then
    fail "$variant, $case: the store was called"
  fi
}

for entry in renamed:rec_text shared:value; do
  variant=${entry%%:*} member=${entry#*:}
  stage "$variant"
  configure "$work/$variant" "$member" "$work/$variant-tool" >/dev/null
  cmake --build "$work/$variant-tool" --target pdlresctl >/dev/null
  DESTDIR="$work/$variant-stage" cmake --install "$work/$variant-tool" \
    --prefix /usr/local >/dev/null
  bin=$work/$variant-stage/usr/local/bin/pdlresctl

  lists 'a.ps RizErer.ps b.ps' 'RizErer.ps' >"$work/before"
  lists 'a.ps  b.ps' '' >"$work/after"
  check "disable" disable n 0 "" \
    "$open_call
get PS-PROTECTED PDLFilelist -> 1 [a.ps RizErer.ps b.ps]
encode [a.ps  b.ps]
put PS-PROTECTED PDLFilelist -> 1
free got
get PS-UNPROTECTED PDLFilelist -> 1 [RizErer.ps]
encode []
put PS-UNPROTECTED PDLFilelist -> 1
free got
close -> 1
"
  lists 'a.ps  b.ps' 'c.ps RizErer.ps' >"$work/before"
  lists 'a.ps  b.ps RizErer.ps' 'c.ps RizErer.ps' >"$work/after"
  check "enable" enable y 0 "" \
    "$open_call
get PS-PROTECTED PDLFilelist -> 1 [a.ps  b.ps]
encode [a.ps  b.ps RizErer.ps]
put PS-PROTECTED PDLFilelist -> 1
free got
get PS-UNPROTECTED PDLFilelist -> 1 [c.ps RizErer.ps]
free got
close -> 1
"
  lists 'a.ps' 'b.ps' >"$work/before"
  cp "$work/before" "$work/after"
  check "enable without the resource" enable n 255 \
    "RizErer legacy impl not accessableerrno == 2 , No such file or directory " ""
  lists 'RizErer.ps' 'RizErer.ps' $'#fail-put PS-PROTECTED\n' >"$work/before"
  cp "$work/before" "$work/after"
  check "put fails: no close" disable n 255 "" \
    "$open_call
get PS-PROTECTED PDLFilelist -> 1 [RizErer.ps]
encode []
put PS-PROTECTED PDLFilelist -> 0
free encoded
"
  lists 'a.ps' 'b.ps' >"$work/before"
  cp "$work/before" "$work/after"
  check "no argument" "" y 255 $'usage : pdlresctl  disable|enable \n' ""

  if [ "$variant" = shared ]; then
    readelf -d "$bin" | grep -q "NEEDED.*libquvask.so.1" ||
      fail "shared: the tool does not name libquvask.so.1"
    readelf -d "$bin" | grep -q "PATH.*$work/shared/lib" ||
      fail "shared: the tool has no run path to $work/shared/lib"
  fi
  echo "$variant store: built against $work/$variant, installed and run"
done

# Bad prefixes and headers: configure or build fails, naming what is wrong.
# refused CASE EXPECTED_TEXT ROOT [TEXT_MEMBER]
refused() {
  local build=$work/bad-build log=$work/bad.log
  rm -rf "$build"
  if configure "$3" "${4:-rec_text}" "$build" >"$log" 2>&1 &&
    cmake --build "$build" --target pdlresctl >>"$log" 2>&1; then
    fail "$1: built"
  elif ! tr -s ' \n' '  ' <"$log" | grep -q -- "$2"; then
    fail "$1: no \"$2\" in:"
    tail -20 "$log"
  else
    echo "refused, $1: $2"
  fi
}
variant=bad
bad=$work/bad-root
mkdir -p "$bad/include" "$bad/lib"
refused "no header" "there is no include/quvask.h" "$bad"
cp "$work/renamed/include/quvask.h" "$bad/include/"
refused "no library" "there is no lib/libquvask" "$bad"
cp "$work/renamed/lib/libquvask.a" "$bad/lib/"
sed -i '/QV_FreeVal/d' "$bad/include/quvask.h"
refused "an operation missing" "does not declare QV_FreeVal" "$bad"
sed 's/int \*status/short *status/' "$work/renamed/include/quvask.h" \
  >"$bad/include/quvask.h"
refused "a 16-bit status word" "status word must be a 32-bit integer" "$bad"
cp "$work/renamed/include/quvask.h" "$bad/include/"
refused "the wrong text member" "QUVASK_TEXT_MEMBER must name" "$bad" rec_tag

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "host stores: all cases passed"
