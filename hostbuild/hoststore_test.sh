#!/usr/bin/env bash
# pdlresctl built against print server stores whose headers differ from the
# bundled one (hostbuild/stores/), installed with DESTDIR and run
# from the staged install on a scratch /opt: exact standard error, exit
# status, the whole configuration file, the store calls in their order, and
# the installed program's headers (no executable stack, no text
# relocations, RELRO, BIND_NOW, the run path).  Then the bad prefixes,
# headers, libraries and settings that must stop the configure, naming
# what is wrong, tried in a build tree of their own beside the builds.
# After two builds, make check (the check target) with a good store, one
# whose puts fail and nothing to copy.
# Each store and bad setup goes through both front ends: the CMake
# configure, and ./configure && make && make install (in the tree and out
# of it, under dash, posh and bash --posix, with GNU make and bmake, in
# turn), the latter in a run of this script of its own beside the first
# (HOSTSTORE_FRONT=configure), with the compilers and flags the CMake
# front end resolved; each ./configure build over what the one before left
# in its tree, as new as the new config.mk.  Each message is compared in
# its own front end's spelling of the settings (QUVASK_TEXT_MEMBER,
# --with-text-member).  Beside those, in a third run
# (HOSTSTORE_PART=interface), ./configure's own interface, make install's
# modes and refusals, and a store's library replaced in place.
#   hoststore_test.sh SOURCE WORK BUILDS [CMAKE_ARG...] -- [EMULATOR...]
# BUILDS: "all", or the names of the builds to make and run (see `build`
# below); the bad setups are tried with "all" only.
# HOSTSTORE_C_JUDGES in the environment: what the configure is expected to
# find of the C compiler (unset: whatever it finds).
#   yes      it tells the status word's type itself (GCC, Clang, pcc)
#   width    it tells the word's width, not its signedness (tcc): no
#            setting needed either
#   no       it cannot tell the width: each build names the type as read
#            off its header, and the bad headers are refused all the same
#   refused  the configure refuses the compiler (chibicc, given the
#            standard headers its package lacks through CMAKE_C_FLAGS):
#            every build and bad setup stops, naming why, and without those
#            flags, as packaged, naming its first error
# HOSTSTORE_C_IGNORES: the attribute forms the C compiler does not lay out
# as the attribute says, once the system's headers are included (unset:
# whatever it does; "none": it honours every one):
#   packed-before  __attribute__((packed)) on a struct, before its body
#   packed-after   __attribute__((packed)) on a struct, after its body
#   packed-member  __attribute__((packed)) on a member
#   aligned        __attribute__((__aligned__(N))) on a member
#   aligned-typedef  __attribute__((aligned(N))) on a typedef, which can
#                  lower the alignment
#   mode           __attribute__((__mode__(__QI__))) on an integer typedef
#   away           the system's headers define __attribute__ to nothing for
#                  it (glibc's <sys/cdefs.h>, for a compiler not GCC): the
#                  configure must say so
# A header using a form the compiler ignores must be refused, naming the
# form; one it honours must build and run.  Where the build's C compiler is
# not the machine's own (and there is no toolchain file), the stores of
# those headers are built with the machine's, as a host's library is built
# with the compiler its vendor used: a tool that read the record otherwise
# would read the wrong text.
# Needs root: the runs happen in a private mount namespace.
set -euo pipefail
# The builds' flags are the arguments' alone: flags in the caller's
# environment (CI exports -Werror for its own build) would reach every
# configure here and change what each row expects.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS CHECK_CONFIG
src=$1 work=$2 only=$3
shift 3
build_args=()
while [ "$1" != -- ]; do build_args+=("$1"); shift; done
shift
emulator=("$@")
front=${HOSTSTORE_FRONT:-cmake}
# make check runs the build's programs as the tests run the tool.
export CHECK_EMULATOR="${emulator[*]}"

if [ -z "${HOSTSTORE_PRIVATE_OPT:-}" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  HOSTSTORE_PRIVATE_OPT=1 exec unshare -m "$0" "$src" "$work" "$only" \
    "${build_args[@]}" -- "${emulator[@]}"
fi
mount -t tmpfs hoststore-opt /opt

failures=0
# (On descriptor 3, the script's output, also where a case's output goes to
# a log.)
exec 3>&1
fail() { echo "FAIL: $*" >&3; failures=$((failures + 1)); }

# What the build's arguments name: its compilers (the machine's own where
# none), a toolchain file.
cc=cc cxx=c++ toolchain=
for arg in "${build_args[@]}"; do
  case $arg in
    -DCMAKE_C_COMPILER=*) cc=${arg#*=} ;;
    -DCMAKE_CXX_COMPILER=*) cxx=${arg#*=} ;;
    -DCMAKE_TOOLCHAIN_FILE=*) toolchain=${arg#*=} ;;
  esac
done

# Every store, each under $work/stores/<variant>, built with the build's
# compilers; with the machine's own where the configure refuses the C
# compiler, as nothing is linked with them then.
stores=$work/stores
store_args=("${build_args[@]}")
[ "${HOSTSTORE_C_JUDGES:-}" != refused ] || store_args=()
layout_stores=(attrbefore attrafter attrmember aligned qvport strpack urlalign relmacro
  premacro typealign mode)
if [ "$front" = configure ]; then
  stores=$HOSTSTORE_STORES
else
{
  cmake -S "$src/hostbuild/stores" -B "$work/store-build" \
    --no-warn-unused-cli "${store_args[@]}" &&
    cmake --build "$work/store-build" -j2 &&
    cmake --install "$work/store-build" --prefix "$stores"
} >"$work/store-build.log" 2>&1 || { cat "$work/store-build.log"; exit 1; }
if [ -z "$toolchain" ] && [ ${#store_args[@]} -gt 0 ] &&
    [ "$(command -v "$cc" | xargs readlink -f)" != "$(command -v cc | xargs readlink -f)" ]; then
  {
    cmake -S "$src/hostbuild/stores" -B "$work/store-build-cc" &&
      cmake --build "$work/store-build-cc" -j2 --target "${layout_stores[@]}" &&
      for variant in "${layout_stores[@]}"; do
        rm -f "$stores/$variant/lib/"libquvask* &&
          cp -a "$work/store-build-cc/$variant/"libquvask* "$stores/$variant/lib/" || exit 1
      done
  } >"$work/store-build-cc.log" 2>&1 || { cat "$work/store-build-cc.log"; exit 1; }
fi
fi

# The configure front end's compilers and flags: those the CMake front end
# resolved for the stores (a toolchain file's compilers and flags), or,
# where the stores are built with the machine's, those the arguments name.
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$work/store-build/CMakeCache.txt"
}
# compiler LANG: the compiler CMake found for LANG (C, CXX).
compiler() {
  sed -n "s/^set(CMAKE_$1_COMPILER \"\(.*\)\")\$/\1/p" \
    "$work"/store-build/CMakeFiles/*/"CMake$1Compiler.cmake"
}
if [ "$front" = cmake ]; then
  if [ ${#store_args[@]} -gt 0 ]; then
    HOSTSTORE_CC=$(compiler C)
    HOSTSTORE_CXX=$(compiler CXX)
    HOSTSTORE_CFLAGS=$(cache_value CMAKE_C_FLAGS)
    HOSTSTORE_CXXFLAGS=$(cache_value CMAKE_CXX_FLAGS)
    HOSTSTORE_LDFLAGS=$(cache_value CMAKE_EXE_LINKER_FLAGS)
  else
    HOSTSTORE_CC=$cc HOSTSTORE_CXX=$cxx HOSTSTORE_CFLAGS= HOSTSTORE_CXXFLAGS=
    HOSTSTORE_LDFLAGS=
    for arg in "${build_args[@]}"; do
      case $arg in
        -DCMAKE_C_FLAGS=*) HOSTSTORE_CFLAGS=${arg#*=} ;;
        -DCMAKE_CXX_FLAGS=*) HOSTSTORE_CXXFLAGS=${arg#*=} ;;
        -DCMAKE_EXE_LINKER_FLAGS=*) HOSTSTORE_LDFLAGS=${arg#*=} ;;
      esac
    done
  fi
  HOSTSTORE_POINTER_BYTES=$(sed -n 's/^set(CMAKE_C_SIZEOF_DATA_PTR "\([0-9]*\)")/\1/p' \
    "$work"/store-build/CMakeFiles/*/CMakeCCompiler.cmake)
  export HOSTSTORE_CC HOSTSTORE_CXX HOSTSTORE_CFLAGS HOSTSTORE_CXXFLAGS \
    HOSTSTORE_LDFLAGS HOSTSTORE_POINTER_BYTES
fi

# The configure front end's shells and makes, taken in turn with a build
# in the tree (a copy of SOURCE, one per tree of builds) or out of it (in
# the build's own directory, from another copy, which nothing may change).
shells=() makes=()
for shell in dash posh "bash --posix"; do
  if command -v "${shell%% *}" >/dev/null; then shells+=("$shell")
  elif [ "$front" = configure ]; then echo "${shell%% *} is not installed: not tried"; fi
done
for make in make bmake; do
  if command -v "$make" >/dev/null; then makes+=("$make")
  elif [ "$front" = configure ]; then echo "$make is not installed: not tried"; fi
done
turn=0
# next_way: the shell, make and tree of the next configure ($shell_cmd,
# $make_cmd, $in_tree).
next_way() {
  # ($keep_way: the same as the last, for a tree configured again.)
  if [ -n "${keep_way:-}" ] && [ -n "${make_cmd:-}" ]; then return; fi
  read -r -a shell_cmd <<<"${shells[turn % ${#shells[@]}]}"
  make_cmd=${makes[turn % ${#makes[@]}]}
  in_tree=$(( (turn / 2) % 2 ))
  turn=$((turn + 1))
}
# copy_source DIR: SOURCE without its build trees and without what an
# in-tree ./configure and make leave at its top.
copy_source() {
  mkdir -p "$1"
  (cd "$src" && tar cf - --exclude='./build*' --exclude=./.git \
    --exclude=./config.mk --exclude=./config.log --exclude=./probe.results \
    --exclude=./probes --exclude=./store_types.h --exclude=./store_includes.h \
    --exclude=./pdlresctl --exclude=./pdlresctl.1 --exclude=./pdlresctl.1.new \
    --exclude=./pdlresctl-check --exclude=./check-lists --exclude=./check-root \
    --exclude=./config.built --exclude=./config.mk.new --exclude='./*.o' .) |
    (cd "$1" && tar xf -)
}
# sums DIR: every file under DIR with its checksum.
sums() { (cd "$1" && find . -type f -exec cksum {} + | sort -k 3); }
if [ "$front" = configure ]; then
  copy_source "$work/src"
  sums "$work/src" >"$work/src.sums"
fi

# spelled TEXT: TEXT with the CMake front end's names of the settings in
# this front end's spelling.
spelled() {
  if [ "$front" = cmake ]; then
    printf '%s' "$1"
    return
  fi
  printf '%s' "$1" | sed -e 's/-DQUVASK_ROOT=/--with-quvask=/g; s/QUVASK_ROOT/--with-quvask/g' \
    -e 's/-DQUVASK_LIBRARIES=/--with-quvask-libs=/g; s/QUVASK_LIBRARIES/--with-quvask-libs/g' \
    -e 's/-DQUVASK_PRE_INCLUDES=/--with-pre-includes=/g; s/QUVASK_PRE_INCLUDES/--with-pre-includes/g' \
    -e 's/-DQUVASK_STATUS_TYPE=/--with-status-type=/g; s/QUVASK_STATUS_TYPE/--with-status-type/g' \
    -e 's/-DQUVASK_HANDLE_TYPE=/--with-handle-type=/g; s/QUVASK_HANDLE_TYPE/--with-handle-type/g' \
    -e 's/-DQUVASK_RECORD_TYPE=/--with-record-type=/g; s/QUVASK_RECORD_TYPE/--with-record-type/g' \
    -e 's/-DQUVASK_TEXT_MEMBER=/--with-text-member=/g; s/QUVASK_TEXT_MEMBER/--with-text-member/g' \
    -e 's/-DCMAKE_C_COMPILER=/CC=/g; s/CMAKE_C_COMPILER/CC/g' \
    -e 's/-DCMAKE_C_FLAGS=/CFLAGS=/g; s/CMAKE_C_FLAGS/CFLAGS/g'
}

# configure ROOT TEXT_MEMBER [CMAKE_ARG...]: configures the tool against
# ROOT in the build tree $tool, one for many stores (so the compilers are
# found once; each configure checks its store afresh, and the C compiler
# again where it or its flags changed).  Everything a case may set is set
# each time; the case's arguments come last and win.
# With ./configure, the case's CMake arguments are given as its options
# (an empty TEXT_MEMBER: none), in the tree or in $tool in turn; $built is
# the tree built.  A C compiler without typeof is one whose typeof keywords
# are macros for an unknown function.
tool=$work/tool
configure() {
  local root=$1 member=$2
  shift 2
  if [ "$front" = cmake ]; then
    built=$tool
    cmake -S "$src" -B "$tool" -DPDLRESCTL_TESTS=OFF --no-warn-unused-cli \
      "${build_args[@]}" -DQUVASK_ROOT="$root" -DQUVASK_TEXT_MEMBER="$member" \
      -DQUVASK_LIBRARIES= -DQUVASK_HANDLE_TYPE= -DQUVASK_RECORD_TYPE= \
      -DQUVASK_STATUS_TYPE= -DQUVASK_PRE_INCLUDES= -UPDLRESCTL_C_TYPEOF "$@"
    return
  fi
  local args=(--with-quvask="$root") arg value
  local c=$HOSTSTORE_CC cxx_=$HOSTSTORE_CXX cflags=$HOSTSTORE_CFLAGS ldflags=$HOSTSTORE_LDFLAGS
  [ -z "$member" ] || args+=(--with-text-member="$member")
  for arg in "$@"; do
    value=${arg#*=}
    case $arg in
      -DQUVASK_LIBRARIES=?*) args+=(--with-quvask-libs="${value//;/ }") ;;
      -DQUVASK_PRE_INCLUDES=?*) args+=(--with-pre-includes="${value//;/ }") ;;
      -DQUVASK_STATUS_TYPE=?*) args+=(--with-status-type="$value") ;;
      -DQUVASK_HANDLE_TYPE=?*) args+=(--with-handle-type="$value") ;;
      -DQUVASK_RECORD_TYPE=?*) args+=(--with-record-type="$value") ;;
      -DPDLRESCTL_C_TYPEOF=)
        cflags="$cflags -D__typeof__=no_typeof -D__typeof=no_typeof -Dtypeof=no_typeof" ;;
      -DCMAKE_C_FLAGS=*) cflags=$value ;;
      -DCMAKE_EXE_LINKER_FLAGS=*) ldflags=$value ;;
      -DCMAKE_C_COMPILER=*) c=$value ;;
      -DCMAKE_CXX_COMPILER=*) cxx_=$value ;;
      *) echo "no configure option for $arg"; return 1 ;;
    esac
  done
  args+=(CC="$c" CXX="$cxx_")
  [ -z "$cflags" ] || args+=(CFLAGS="$cflags")
  [ -z "$HOSTSTORE_CXXFLAGS" ] || args+=(CXXFLAGS="$HOSTSTORE_CXXFLAGS")
  [ -z "$ldflags" ] || args+=(LDFLAGS="$ldflags")
  next_way
  # ($in_tree_as: in the tree (1) or out of it (0), whatever the turn.)
  [ -z "${in_tree_as:-}" ] || in_tree=$in_tree_as
  local script
  if [ "$in_tree" = 1 ]; then
    built=$tool-in-tree script=./configure
    [ -d "$built" ] || copy_source "$built"
  else
    built=$tool script=$work/src/configure
    mkdir -p "$built"
  fi
  echo "${shell_cmd[*]} $script ${args[*]} (then $make_cmd)"
  # A configuration the tree's files may have been built for: a configure
  # that stops must leave no config.mk, so that make builds nothing.
  [ -f "$built/config.mk" ] || echo "# an earlier configuration" >"$built/config.mk"
  if ! (cd "$built" && "${shell_cmd[@]}" "$script" "${args[@]}"); then
    [ ! -e "$built/config.mk" ] || fail "$built: a configure that stopped left config.mk"
    return 1
  fi
  # What an earlier build left here made as new as the new config.mk,
  # make's whole-second times at their worst: only the configure's own
  # comparison of what it wrote can make them be built again.
  (cd "$built" && touch -c -r config.mk $built_files)
}
# The files the make rules build.
built_files=$(sed -n 's/^BUILT = //p' "$src/hostbuild/pdlresctl.mk")

# make_tool [TARGET...]: make (or cmake --build) in the tree configured last.
make_tool() {
  if [ "$front" = cmake ]; then
    if [ $# = 0 ]; then cmake --build "$built" --target pdlresctl
    else cmake --build "$built" --target "$@"; fi
  else
    (cd "$built" && "$make_cmd" "$@")
  fi
}

# make_said: the tool made, each command said (CMake's build says them
# with -v, make always does).
make_said() {
  if [ "$front" = cmake ]; then make_tool pdlresctl -v; else make_tool; fi
}
# store_calls_compile FILE: the last compile of store_calls.c in the build
# output FILE, a command continued over lines as one (GNU make echoes the
# continuations, bmake does not), and without the quotes config.mk gives
# each word.
store_calls_compile() {
  sed -e ':more' -e '/\\$/{N' -e 's/\\\n//' -e 'b more' -e '}' "$1" |
    grep -F 'store_calls.c' | grep -e ' -c ' | tail -n 1 | tr -d "'" || true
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
    fail "$name, $case: $1 differs; expected:"
    od -c "$2" | sed 's/^/    /'
    echo "  got:"
    { od -c "$3" 2>/dev/null || echo "(no $3)"; } | sed 's/^/    /'
  fi
}

# lists PROTECTED UNPROTECTED [LINE]: a configuration with those two lists
# (and LINE before the first).
lists() {
  printf '[GENERAL]\nName = ps1\n%s[PS-PROTECTED]\nPDLFilelist = %s\n' "${3:-}" "$1"
  printf '[PS-UNPROTECTED]\nPDLFilelist = %s\nResolution = 600\n' "$2"
}

# check CASE ARG RESOURCE(y/n) STATUS ERR CALLS: one run.  The
# configuration before is in $work/before (none if it does not exist), the
# one expected after in $work/after; CALLS empty means the store is never
# called.
check() {
  case=$1
  local arg=$2 res=$3 status=$4
  printf '%s' "$5" >"$work/expected-err"
  printf '%s' "$6" >"$work/expected-calls"
  rm -rf /opt/TAVkos
  mkdir -p "$(dirname "$config")" "$(dirname "$resource")"
  if [ -e "$work/before" ]; then cp "$work/before" "$config"; fi
  [ "$res" = n ] || printf '%%!PS\n' >"$resource"
  if [ -n "$arg" ]; then run "$bin" "$arg"; else run "$bin"; fi
  [ "$code" = "$status" ] || fail "$name, $case: exit $code, expected $status"
  : >"$work/empty"
  expect "standard error" "$work/expected-err" "$work/err"
  expect "standard output" "$work/empty" "$work/out"
  if [ -e "$work/after" ]; then
    expect "configuration" "$work/after" "$config"
  elif [ -e "$config" ]; then
    fail "$name, $case: a configuration appeared"
  fi
  if [ -n "$6" ]; then
    expect "store calls" "$work/expected-calls" "$config.calls"
  elif [ -e "$config.calls" ]; then
    fail "$name, $case: the store was called"
  fi
}

# runs VARIANT: the tool's cases against the store VARIANT.
runs() {
  local opened="open \"\" $config -> 0 ($1)"
  lists 'a.ps RizErer.ps b.ps' 'RizErer.ps' >"$work/before"
  lists 'a.ps  b.ps' '' >"$work/after"
  check "disable" disable n 0 "" \
    "$opened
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
    "$opened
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
    "$opened
get PS-PROTECTED PDLFilelist -> 1 [RizErer.ps]
encode []
put PS-PROTECTED PDLFilelist -> 0
free encoded
"
  rm -f "$work/before" "$work/after"
  check "open fails: judged by the status word" enable y 255 "" \
    "open \"\" $config -> 1 ($1)
"
  lists 'a.ps' 'b.ps' >"$work/before"
  cp "$work/before" "$work/after"
  check "no argument" "" y 255 $'usage : pdlresctl  disable|enable \n' ""
}

# hardened BINARY [BIND_NOW(y/n)]: the installed program's headers: a stack
# that is not executable, a RELRO segment, no text relocations, and every
# symbol bound at start (unless the case's linker refuses -z now, when it
# must not be claimed).
hardened() {
  local bin=$1 now=${2:-y} stack dynamic
  stack=$(readelf -lW "$bin" | awk '$1 == "GNU_STACK" { print $7 }')
  [ "$stack" = RW ] || fail "$name: the stack is ${stack:-not marked}, not RW"
  readelf -lW "$bin" | grep -q GNU_RELRO || fail "$name: no RELRO segment"
  dynamic=$(readelf -dW "$bin")
  if grep -q TEXTREL <<<"$dynamic"; then fail "$name: text relocations"; fi
  if grep -E -q '\(FLAGS(_1)?\).*[[:space:]](BIND_NOW|NOW)([[:space:]]|$)' <<<"$dynamic"; then
    [ "$now" = y ] || fail "$name: BIND_NOW, which the linker was said to refuse"
  else
    [ "$now" = n ] || fail "$name: no BIND_NOW"
  fi
}

# judged LOG: what the configure in LOG found of the C compiler, checked
# against HOSTSTORE_C_JUDGES; sets $judges.
judges=
compiler_refused="The C compiler .* compiles an array of negative size"
judged() {
  if grep -q "compiles an array of negative size\|does not compile a source that includes only" "$1"; then
    judges=refused
  elif grep -q "cannot tell the status word's type" "$1"; then
    judges=no
  elif grep -q "tells the status word's width, not its signedness" "$1"; then
    judges=width
  else
    judges=yes
  fi
  if [ -n "${HOSTSTORE_C_JUDGES:-}" ] && [ "$judges" != "$HOSTSTORE_C_JUDGES" ]; then
    fail "$name: what the configure finds of the C compiler: $judges, expected $HOSTSTORE_C_JUDGES"
    tail -20 "$1"
  fi
}

# named STATUS: in $status_args, the status word's type named, as read off
# the header, where the C compiler cannot tell it.
named() {
  status_args=()
  [ "$judges" != no ] || status_args=("-DQUVASK_STATUS_TYPE=$1")
}

# refused CASE EXPECTED_TEXT ROOT TEXT_MEMBER [CMAKE_ARG...]: the configure
# (or the build) fails, naming what is wrong; where the compiler is
# refused, naming that (unless $own=y: the case's own text).
# With ./configure, the configure itself must stop.
refused() {
  local what=$1 text=$2 root=$3 member=$4 log=$tool.log
  shift 4
  if configure "$root" "$member" "$@" >"$log" 2>&1 &&
    { [ "$front" = configure ] || make_tool >>"$log" 2>&1; }; then
    [ -n "$judges" ] || judged "$log"
    if [ "$front" = cmake ]; then fail "$what: built"
    else fail "$what: the configure exited 0"; fi
    return
  fi
  [ -n "$judges" ] || judged "$log"
  [ "$judges" != refused ] || [ "${own:-}" = y ] || text=$compiler_refused
  text=$(spelled "$text")
  if ! tr -s ' \n' '  ' <"$log" | grep -q -- "$text"; then
    fail "$what: no \"$text\" in:"
    tail -20 "$log"
  elif [ "$front" = configure ] && ! tail -n 1 "$log" | grep -q -- "$text"; then
    # The administrator reads the last line.
    fail "$what: \"$text\" is not the last line:"
    tail -3 "$log"
  else
    echo "refused, $what: $text"
  fi
}

# built_or_refused CASE EXPECTED_TEXT ROOT TEXT_MEMBER [CMAKE_ARG...]: the
# tool configured and built, or the configure refused naming the cause
# (or, where the compiler is refused, that).
built_or_refused() {
  local what=$1 text
  text=$(spelled "$2")
  shift 2
  if configure "$@" >"$tool.log" 2>&1 && make_tool >>"$tool.log" 2>&1; then
    echo "built, $what"
  elif tr -s ' \n' '  ' <"$tool.log" | grep -q -- "$text"; then
    echo "refused, $what: $text"
  elif [ "$judges" = refused ]; then
    echo "refused, $what: the C compiler is"
  else
    fail "$what: neither built nor \"$text\" in:"
    tail -20 "$tool.log"
  fi
}

# What the configure says of a header using each attribute form, where the
# compiler does not lay it out so.
form_refused_packed_before="does not lay out a record by .*the packed attribute on a struct, before its body"
form_refused_packed_after="does not lay out a record by .*the packed attribute on a struct, after its body"
form_refused_packed_member="does not lay out a record by .*the packed attribute on a member"
form_refused_aligned="does not lay out a record by .*the aligned(16) attribute"
form_refused_aligned_typedef="does not lay out a record by .*the aligned(1) attribute on a typedef"
form_refused_mode="does not lay out a record by .*the mode(__QI__) attribute"
form_refused_away="define __attribute__ to nothing"

# laid_out LOG: with $form (an attribute form the header uses), whether the
# configure in LOG was right to stop or to go on: 0 where it stopped and
# the compiler ignores the form (it must name it), 1 where it is to build.
laid_out() {
  [ -n "${form:-}" ] && [ "$judges" != refused ] || return 1
  local key=${form//-/_} flat
  local text
  text=form_refused_$key
  text=${!text}
  flat=$(tr -s ' \n' '  ' <"$1")
  if [ -z "${HOSTSTORE_C_IGNORES+set}" ]; then
    # Either outcome, as long as a refusal names the form.
    grep -q -- "$text" <<<"$flat" || return 1
    echo "$name: refused, as the C compiler does not lay out $form"
    return 0
  fi
  [[ " $HOSTSTORE_C_IGNORES " == *" $form "* ]] || return 1
  if ! grep -q -- "$text" <<<"$flat"; then
    fail "$name: no \"$text\" in:"
    tail -20 "$1"
  elif [[ " $HOSTSTORE_C_IGNORES " == *" away "* ]] &&
      ! grep -q -- "$form_refused_away" <<<"$flat"; then
    fail "$name: the configure does not say that the system's headers define __attribute__ away:"
    tail -20 "$1"
  else
    echo "$name: refused, as the C compiler does not lay out $form"
  fi
  return 0
}

# build NAME VARIANT TEXT_MEMBER STATUS [CMAKE_ARG...]: the tool built
# against the store VARIANT (STATUS: its status word's type, named only
# where the C compiler cannot tell it), run from the build tree where the
# store is shared, installed under $work/NAME-stage and run.  With $said,
# the configure must say that (of the status word or the record's layout;
# where the compiler tells the status word); with $now=n, the linker refuses -z now; with $form, the
# header uses that attribute form (see HOSTSTORE_C_IGNORES); with
# $refusable, a refusal whose text matches it is right too.  Where the
# compiler is refused, the configure must say so, and nothing is built.
build() {
  name=$1
  local variant=$2 member=$3 status=$4
  shift 4
  if [ "$only" != all ] && ! [[ " $only " == *" $name "* ]]; then return; fi
  local log=$tool.log
  if ! configure "$stores/$variant" "$member" "$@" >"$log" 2>&1; then
    [ -n "$judges" ] || judged "$log"
    if laid_out "$log"; then return; fi
    if [ -n "${refusable:-}" ] && tr -s ' \n' '  ' <"$log" | grep -q -- "$refusable"; then
      echo "$name: refused: $(tr -s ' \n' '  ' <"$log" | grep -o -- "$refusable" | head -n 1)"
      return
    fi
    # The C flags' -Werror and a header that draws a warning: ./configure
    # includes the header with -I, as the tool's compile does, where the
    # CMake build includes it as a system directory, whose warnings the
    # compiler keeps to itself.  The build would fail: refused, rightly.
    if [ "$front" != cmake ] && [[ " $HOSTSTORE_CFLAGS " == *" -Werror "* ]] &&
        tr -s ' \n' '  ' <"$log" | grep -q "draws a warning that the store flags .* make an error"; then
      echo "$name: refused, a warning of its header made an error by the C flags' -Werror"
      return
    fi
    if [ "$judges" = refused ]; then
      if tr -s ' \n' '  ' <"$log" | grep -q -- "$compiler_refused"; then
        echo "$name: refused, as the C compiler is"
      else
        fail "$name: no \"$compiler_refused\" in:"
        tail -20 "$log"
      fi
      return
    fi
    if [ "$judges" != no ] || ! configure "$stores/$variant" "$member" "$@" \
        "-DQUVASK_STATUS_TYPE=$status" >"$log" 2>&1; then
      fail "$name: the configure failed:"
      tail -20 "$log"
      return
    fi
    echo "$name: the C compiler cannot tell the status word's type; named: $status"
  elif [ -z "$judges" ]; then
    judged "$log"
  fi
  if [ -n "${form:-}" ] && [ -n "${HOSTSTORE_C_IGNORES+set}" ] &&
      [[ " $HOSTSTORE_C_IGNORES " == *" $form "* ]]; then
    fail "$name: configured, though the C compiler does not lay out $form"
    return
  fi
  if [ -n "${said:-}" ] && [ "$judges" != no ] &&
      ! tr -s ' \n' '  ' <"$log" | grep -q -- "$(spelled "$said")"; then
    fail "$name: the configure does not say \"$(spelled "$said")\":"
    grep -E 'Status word|run path|lays out|offset' "$log"
  fi
  # The record proven by the configure's run, wherever it can run what it
  # builds: natively, and through CMake under a cross build's emulator.
  if { [ "$front" = cmake ] || [ -z "$toolchain" ]; } && ! grep -q "The record is proven" "$log"; then
    fail "$name: the record not proven by the configure:"
    grep -E 'read back|record is' "$log" || true
  fi
  make_said >"$work/build.log" 2>&1 || {
    fail "$name: the build failed:"
    tail -20 "$work/build.log"
    return
  }
  # The store's header compiled as the store was: no definition of the
  # build's own on the store calls or on their probe.
  local compiled
  compiled=$(store_calls_compile "$work/build.log")
  local probes_log=$built/config.log
  [ "$front" = configure ] || probes_log=$built/CMakeFiles/QuvaskProbe/quvask-host/probes.log
  compiled="$compiled $(grep '^== probe store-calls: ' "$probes_log" || true)"
  case $compiled in
    *-D_FILE_OFFSET_BITS*|*-DNDEBUG*)
      fail "$name: the store calls compiled with a definition of the build's own: $compiled" ;;
  esac
  local shared= stage=$work/$name-stage
  [ -z "$(find "$stores/$variant/lib" -name '*.so*')" ] || shared=y
  if [ -n "$shared" ]; then
    # It finds the store from the build tree, with no LD_LIBRARY_PATH.
    bin=$built/tools/pdlresctl/pdlresctl
    [ "$front" = cmake ] || bin=$built/pdlresctl
    lists 'a.ps RizErer.ps' 'b.ps' >"$work/before"
    lists 'a.ps ' 'b.ps' >"$work/after"
    check "disable, from the build tree" disable n 0 "" \
      "open \"\" $config -> 0 ($variant)
get PS-PROTECTED PDLFilelist -> 1 [a.ps RizErer.ps]
encode [a.ps ]
put PS-PROTECTED PDLFilelist -> 1
free got
get PS-UNPROTECTED PDLFilelist -> 1 [b.ps]
free got
close -> 1
"
  fi
  local page=$stage/usr/local/share/man/man1/pdlresctl.1
  if [ "$front" = cmake ]; then
    DESTDIR=$stage cmake --install "$tool" --prefix /usr/local >/dev/null
  else
    make_tool install DESTDIR="$stage" >"$work/install.log" 2>&1 ||
      { fail "$name: make install failed:"; tail -20 "$work/install.log"; return; }
    [ -f "$page" ] || page=$stage/usr/local/man/man1/pdlresctl.1
  fi
  bin=$stage/usr/local/bin/pdlresctl
  [ -x "$bin" ] || { fail "$name: no $bin installed"; return; }
  runs "$variant"
  # The host's man page: nothing of the bundled store's lock file.
  if [ ! -f "$page" ]; then
    fail "$name: no man1/pdlresctl.1 installed under $stage/usr/local"
  elif grep -q 'server\.config\.lock' "$page"; then
    fail "$name: the installed man page is the bundled store's"
  fi
  if [ -n "$shared" ]; then
    readelf -d "$bin" | grep -q "NEEDED.*libquvask.so.1" ||
      fail "$name: the tool does not name libquvask.so.1"
    readelf -d "$bin" | grep -q "PATH.*$stores/$variant/lib" ||
      fail "$name: the tool has no run path to $stores/$variant/lib"
  elif readelf -d "$bin" | grep -E -q "\((RPATH|RUNPATH)\)"; then
    fail "$name: a static store, and the tool has a run path: $(readelf -d "$bin" | grep PATH)"
  fi
  hardened "$bin" "${now:-y}"
  if [ "$front" = configure ]; then
    # make uninstall takes both files away again.  (The next store is
    # configured in a tree as it is left: make must rebuild what changed.)
    if ! make_tool uninstall DESTDIR="$stage" >"$work/install.log" 2>&1 ||
        [ -e "$bin" ] || [ -e "$page" ]; then
      fail "$name: make uninstall left $(find "$stage" -type f | tr '\n' ' ')"
    fi
  fi
  echo "$name: built against $stores/$variant, installed and run ($front${shell_cmd:+, ${shell_cmd[*]}, $make_cmd, $([ "$in_tree" = 1 ] && echo in || echo out of) the tree})"
  last_built=$name
}

# store_of BINARY: the store the tool BINARY runs with, as the store's open
# logs its name (a disable run on a scratch configuration).
store_of() {
  rm -rf /opt/TAVkos
  mkdir -p "$(dirname "$config")"
  lists 'a.ps' 'b.ps' >"$config"
  run "$1" disable
  sed -n '1s/.*(\(.*\))$/\1/p' "$config.calls" 2>/dev/null
}

# make_checks: make check (the CMake build's check target) in the tree
# built last, by the build $name: with a good store on the live
# configuration, which keeps its bytes, inode and time stamp, nothing else
# under /opt made; on a copy of CHECK_CONFIG whose puts the store fails;
# with neither to copy.
make_checks() {
  [ "${last_built:-}" = "$name" ] || return 0
  local out=$work/check.out live_stat live_files
  rm -rf /opt/TAVkos
  mkdir -p "$(dirname "$config")"
  lists 'Prolog.ps RizErer.ps Fonts.ps' 'Prolog.ps' >"$config"
  cp "$config" "$work/live"
  live_stat=$(stat -c '%i %Y' "$config")
  live_files=$(find /opt | sort)
  if ! make_tool check >"$out" 2>&1 || ! grep -q '^make check: passed' "$out"; then
    fail "$name: make check failed with a good store:"
    tail -20 "$out"
  elif ! grep -q -x -e '-PDLFilelist = Prolog.ps RizErer.ps Fonts.ps' "$out" ||
      ! grep -q -x -e '+PDLFilelist = Prolog.ps  Fonts.ps' "$out" ||
      ! grep -q -x -e '+PDLFilelist = Prolog.ps RizErer.ps' "$out"; then
    fail "$name: make check shows no unified diff of each edit:"
    cat "$out"
  elif ! cmp -s "$work/live" "$config" || [ "$(stat -c '%i %Y' "$config")" != "$live_stat" ] ||
      [ "$(find /opt | sort)" != "$live_files" ]; then
    fail "$name: make check changed /opt: $(find /opt | sort | tr '\n' ' ')"
  else
    echo "$name: make check passed with a good store, /opt as it was"
  fi
  lists 'a.ps RizErer.ps' 'b.ps' $'#fail-put PS-PROTECTED\n' >"$work/fail-put.config"
  if CHECK_CONFIG=$work/fail-put.config make_tool check >"$out" 2>&1; then
    fail "$name: make check passed with a store whose puts fail"
  elif ! grep -q '^make check: FAILED (steps 1)' "$out"; then
    fail "$name: make check with a store whose puts fail does not name the step:"
    tail -20 "$out"
  else
    echo "$name: make check failed with a store whose puts fail, at step 1"
  fi
  rm -rf /opt/TAVkos
  if make_tool check >"$out" 2>&1; then
    fail "$name: make check passed with nothing to copy"
  elif ! grep -q "server.config cannot be read here, and no CHECK_CONFIG=FILE is given" "$out"; then
    fail "$name: make check with nothing to copy does not say so:"
    tail -5 "$out"
  fi
}

# given: ./configure's own interface, in a tree of its own.  What the
# administrator gives is refused by name where config.mk cannot carry it to
# the build as it is (the refusal the last line, no config.mk left), also
# after the configure runs itself again under a POSIX shell; otherwise it
# reaches the build as given: LDFLAGS' $ORIGIN in the tool's run path, a
# $$(...) in CFLAGS never run, a relative --with-quvask taken from here
# whatever CDPATH says.  Then make install's modes, and its refusals of a
# destination others may write.
given() {
  name=given tool=$work/tool-given
  local tree=$work/tool-given out=$work/given.out turns=0 c text shell
  local script=$work/src/configure by= run_env=()
  mkdir -p "$tree"
  # refused_by_name TEXT ARG...: the configure, run with ARG after a store
  # and text member it would take (by $by, else by the shells in turn,
  # with $run_env in its environment; $script), stops with TEXT on its
  # last line.
  refused_by_name() {
    text=$1
    shift
    if [ -n "$by" ]; then shell=("$by"); else
      read -r -a shell <<<"${shells[turns++ % ${#shells[@]}]}"
    fi
    echo "# an earlier configuration" >"$tree/config.mk"
    if (cd "$tree" && env "${run_env[@]}" "${shell[@]}" "$script" \
        --with-quvask="$stores/renamed" --with-text-member=rec_text "$@") >"$out" 2>&1; then
      fail "given, $text: the configure exited 0"
    elif ! tail -n 1 "$out" | grep -q -F -e "$text"; then
      fail "given: no \"$text\" on the last line (${shell[*]}):"
      tail -3 "$out"
    elif [ -e "$tree/config.mk" ]; then
      fail "given, $text: the configure stopped and left config.mk"
    else
      echo "given: refused, $text (${shell[*]})"
    fi
  }
  refused_by_name "unknown option: --bogus=a b (" '--bogus=a b'
  for c in '#' '"' "'" ' ' '$' ':'; do
    case $c in ' ') text="a space in the path" ;; '#') text="a # in the value" ;;
      *) text="the character $c in the path" ;; esac
    refused_by_name "--prefix=/usr/lo${c}cal: $text" "--prefix=/usr/lo${c}cal"
  done
  refused_by_name "--bindir=bin: not an absolute path" --bindir=bin
  refused_by_name "--mandir=share/man: not an absolute path" --mandir=share/man
  refused_by_name "CFLAGS: a newline in the value" $'CFLAGS=-O2\n-g'
  refused_by_name "--with-quvask-libs: a newline in the value" $'--with-quvask-libs=qvaux\nm'
  refused_by_name "CPPFLAGS=-DPDL_MARK=#: a # in the value" CPPFLAGS=-DPDL_MARK=#
  refused_by_name "CC=pdl-no-such-cc: pdl-no-such-cc is not found" CC=pdl-no-such-cc
  [ -d "$work/src:colon" ] || copy_source "$work/src:colon"
  script=$work/src:colon/configure
  refused_by_name "the source directory $work/src:colon: the character : in the path"
  script=$work/src/configure
  # Started by a shell that is not POSIX (bash with its eval replaced by
  # one that fails the configure's test of the shell and counts its
  # calls): the configure runs again under a POSIX shell at once, with
  # every argument.
  local counted=$work/eval.count
  by=bash run_env=('BASH_FUNC_eval%%=() { echo >>"$PDL_EVAL_COUNT"; return 1; }'
    PDL_EVAL_COUNT="$counted")
  for c in '--bogus=a b' --prefix=relative; do
    rm -f "$counted"
    case $c in --bogus*) text="unknown option: --bogus=a b (" ;; *) text="--prefix=relative: not an absolute path" ;; esac
    refused_by_name "$text" "$c"
    [ "$(wc -l <"$counted" 2>/dev/null)" = 1 ] ||
      fail "given: the configure ran on under the shell that is not POSIX ($(cat "$counted" 2>/dev/null | wc -l) calls of its eval)"
  done
  by= run_env=()
  [ "$judges" != refused ] || return 0

  # Built as given: a relative store (CDPATH naming another directory that
  # holds one of that name), $ORIGIN in LDFLAGS, $$(...) in CFLAGS.
  named int
  mkdir -p "$work/decoy/store"
  ln -sfn "$stores/renamed" "$tree/store"
  rm -f "$work/ran"
  read -r -a shell_cmd <<<"${shells[0]}"
  make_cmd=${makes[0]} in_tree=0
  if ! CDPATH=$work/decoy keep_way=y configure store rec_text "${status_args[@]}" \
      "-DCMAKE_C_FLAGS=$HOSTSTORE_CFLAGS -DPDL_GIVEN=\$\$(>$work/ran)" \
      "-DCMAKE_EXE_LINKER_FLAGS=$HOSTSTORE_LDFLAGS -Wl,-rpath,\$ORIGIN/../lib" >"$out" 2>&1 ||
      ! make_tool >>"$out" 2>&1; then
    fail "given: the build as given failed:"
    tail -20 "$out"
    return
  fi
  grep -q "^Using the store in $tree/store:" "$out" ||
    fail "given: a relative --with-quvask not taken from the build tree: $(grep '^Using the store' "$out")"
  [ "$(store_of "$tree/pdlresctl")" = renamed ] || fail "given: the tool does not run with the renamed store"
  readelf -d "$tree/pdlresctl" | grep -E '\((RUNPATH|RPATH)\)' | grep -q -F '[$ORIGIN/../lib]' ||
    fail "given: \$ORIGIN/../lib is not the tool's run path: $(readelf -d "$tree/pdlresctl" | grep PATH)"
  [ ! -e "$work/ran" ] || fail "given: a \$\$(...) in CFLAGS was run"
  echo "given: built as given: a relative store under CDPATH, \$ORIGIN in the run path, \$\$(...) not run"

  # make install: under umask 000 every directory it makes 755, the tool
  # 755, the page 644 (built as a umask of 077 leaves them); a DESTDIR
  # that stands already is not judged, only what is made under it.
  # Refused, naming it, where the tool's directory or one above may be
  # written by another account and is not sticky.
  local stage=$work/given-stage open=$work/given-open
  rm -rf "$stage" "$open" "$work/given-theirs" "$work/given-sticky"
  mkdir -m 777 "$open" "$work/given-sticky"
  chmod 1777 "$work/given-sticky"
  mkdir -m 755 "$work/given-theirs"
  chown 65534 "$work/given-theirs"
  chmod 700 "$tree/pdlresctl"
  chmod 600 "$tree/pdlresctl.1"
  if ! (umask 000 && make_tool install DESTDIR="$stage") >"$out" 2>&1; then
    fail "given: make install under umask 000 failed:"
    tail -5 "$out"
  elif [ -n "$(find "$stage" -type d ! -perm 755)" ] ||
      [ -z "$(find "$stage" -type f -name pdlresctl -perm 755)" ] ||
      [ -z "$(find "$stage" -type f -name pdlresctl.1 -perm 644)" ]; then
    fail "given: make install under umask 000: $(find "$stage" -exec ls -ld {} + | awk '{ print $1, $NF }' | tr '\n' ' ')"
  else
    echo "given: make install under umask 000: directories 755, the tool 755, its page 644"
  fi
  make_tool install DESTDIR="$open" >"$out" 2>&1 ||
    { fail "given: make install refused a DESTDIR others may write:"; tail -3 "$out"; }
  make_tool install bindir="$work/given-sticky/bin" mandir="$work/given-sticky/man" >"$out" 2>&1 ||
    { fail "given: make install refused a sticky directory others may write:"; tail -3 "$out"; }
  for c in "$open:$open may be written by accounts other than its owner" \
      "$work/given-theirs:$work/given-theirs belongs to the account of uid 65534"; do
    if make_tool install bindir="${c%%:*}/refused/bin" mandir="${c%%:*}/refused/man" >"$out" 2>&1; then
      fail "given: make install into ${c%%:*}/refused/bin went on"
    elif ! grep -q -F -e "make install: ${c#*:}" "$out" || [ -e "${c%%:*}/refused" ]; then
      fail "given: make install into ${c%%:*}/refused/bin not refused by name before it made anything:"
      tail -3 "$out"
    else
      echo "given: make install refused: ${c#*:}"
    fi
  done
}

# relinked: a store's library replaced in place, in a tree of its own with
# each make.  make stops, naming the library, before it builds anything
# from a store the configure has not checked: one with an old time stamp
# (make), and one newer than the tool, which depends on it (make
# pdlresctl); the configure again compares the library's contents and
# removes what was built for the other, the tree's files as new as the new
# config.mk.
relinked() {
  [ "$judges" != refused ] || return 0
  name=relinked tool=$work/tool-relinked
  local root=$work/relinked-root out=$work/relinked.out m lib variant target
  named int
  for m in "${makes[@]}"; do
    rm -rf "$root" "$tool-in-tree"
    mkdir -p "$root/lib"
    cp -R "$stores/renamed/include" "$root/"
    lib=$root/lib/libquvask.a
    cp "$stores/renamed/lib/libquvask.a" "$lib"
    read -r -a shell_cmd <<<"${shells[0]}"
    make_cmd=$m in_tree=1
    if ! keep_way=y configure "$root" rec_text "${status_args[@]}" >"$out" 2>&1 ||
        ! make_tool >>"$out" 2>&1; then
      fail "relinked, $m: the first build failed:"
      tail -20 "$out"
      continue
    fi
    for variant in renamed-next renamed; do
      cp "$stores/$variant/lib/libquvask.a" "$lib"
      target=
      if [ "$variant" = renamed-next ]; then
        touch -t 200001010000 "$lib"
      else
        find "$built" "$root/include" -exec touch -t 200001010000 {} +
        target=pdlresctl
      fi
      if make_tool $target >"$out" 2>&1; then
        fail "relinked, $m: the library replaced by $variant's, and make went on"
      elif ! grep -q -F "make: $lib is not what ./configure checked" "$out"; then
        fail "relinked, $m: the library replaced by $variant's, and make did not name it:"
        tail -5 "$out"
      fi
      { keep_way=y configure "$root" rec_text "${status_args[@]}" && make_tool; } >"$out" 2>&1 ||
        { fail "relinked, $m: the configure again failed:"; tail -5 "$out"; }
      [ "$(store_of "$built/pdlresctl")" = "$variant" ] ||
        fail "relinked, $m: the library replaced by $variant's, configured again, and the tool runs with $(store_of "$built/pdlresctl")"
    done
  done
  echo "relinked: a library replaced stops make until the configure, after which the tool is linked with it (${makes[*]})"
}

# The bad prefixes, headers, libraries and settings: each configure fails,
# naming what is wrong.  In a build tree of their own, run beside the
# builds; what it prints goes to $work/bad.out, its count of failures to
# $work/bad.failures.
bad_setups() {
  tool=$work/tool-bad
  name=bad
  local bad=$work/bad-root
  local header=$bad/include/quvask.h
  local renamed=$stores/renamed/include/quvask.h
  mkdir -p "$bad/include" "$bad/lib"
  refused "no header" "there is no include/quvask.h" "$bad" rec_text
  cp "$renamed" "$header"
  refused "no library" "there is no lib/libquvask" "$bad" rec_text
  cp "$stores/renamed/lib/libquvask.a" "$bad/lib/"
  sed 's/^typedef void \*CfgHandle;/typedef bool CfgHandle;/' "$renamed" >"$header"
  # (The compiler's own line, which names the line of the header: pcc's
  # says "line 8" and no "error".)
  refused "a header that is not C" \
    "quvask.h does not compile as C: [^(]*quvask.h[:, line]*8\b" "$bad" rec_text
  { echo '#include <qv_not_installed.h>'; cat "$renamed"; } >"$header"
  refused "a header that includes a missing one" \
    "quvask.h does not compile as C: .*qv_not_installed.h" "$bad" rec_text
  named "unsigned int"
  refused "a header that needs another included first, not named" \
    "needsys/include/quvask.h does not compile as C: [^(]*quvask.h[:, line]*14\b.*-DQUVASK_PRE_INCLUDES=" \
    "$stores/needsys" qd_text "${status_args[@]}"
  sed '/QV_FreeVal/d' "$renamed" >"$header"
  refused "an operation missing" "does not declare QV_FreeVal" "$bad" rec_text
  refused "an operation the library lacks" \
    "libquvask.a does not define QV_GetValue (as qv_get_value_2)" \
    "$stores/versioned-noget" text \
    -DQUVASK_LIBRARIES="$stores/versioned/lib/libqvaux.a" "${status_args[@]}"
  refused "a library that needs another" \
    "libquvask.a needs other libraries: .*qvaux_origin.*-DQUVASK_LIBRARIES=" \
    "$stores/versioned" text "${status_args[@]}"
  refused "another library that is nowhere" \
    "libquvask.a does not link: .*qvnowhere" \
    "$stores/versioned" text -DQUVASK_LIBRARIES=qvnowhere "${status_args[@]}"
  named int
  { cat "$renamed"
    echo 'int qv_get_value_3(CfgHandle, char *, char *, CfgRecord *, int *);'
    echo '#define QV_GetValue(f, s, k, v, st) (qv_get_value_3)(f, s, k, v, st)'
  } >"$header"
  refused "an operation renamed to a symbol the library lacks" \
    "libquvask.a does not define QV_GetValue (as qv_get_value_3)" \
    "$bad" rec_text "${status_args[@]}"
  named short
  sed 's/int \*status/short *status/' "$renamed" >"$header"
  refused "a 16-bit status word" \
    "the status word, short\( or unsigned short ([^)]*)\)\?, does not have 32 bits; the status word must be a 32-bit integer" \
    "$bad" rec_text "${status_args[@]}"
  sed 's/^int QV_CloseFile(CfgHandle file, int \*status)/int QV_CloseFile(CfgHandle file, long *status)/' \
    "$renamed" >"$header"
  if [ "$judges" = no ]; then
    refused "status words of two types, a compiler that cannot tell" \
      "cannot tell the status word's type: .*-DQUVASK_STATUS_TYPE=<type>" "$bad" rec_text
  else
    refused "status words of two types" \
      "the operations do not all take a pointer to one integer type" "$bad" rec_text
  fi
  cp "$renamed" "$header"
  if [ "$judges" != no ]; then
    refused "a status type the operations do not take" \
      "QUVASK_STATUS_TYPE=long: the operations in .* do not take a pointer to it" \
      "$bad" rec_text -DQUVASK_STATUS_TYPE=long
  fi
  named int
  refused "the text member is the first" \
    "QUVASK_TEXT_MEMBER must name .*; rec_tag is its first member" \
    "$bad" rec_tag "${status_args[@]}"
  if [ "$judges" = yes ]; then
    refused "the text member is no pointer to characters" \
      "QUVASK_TEXT_MEMBER must name .*; rec_flags is unsigned int" "$bad" rec_flags
  else
    refused "the text member is no pointer to characters" \
      "QUVASK_TEXT_MEMBER must name .*; rec_flags is of another type" \
      "$bad" rec_flags "${status_args[@]}"
  fi
  sed 's/^  char \*rec_text;/  short *rec_text;/' "$renamed" >"$header"
  refused "the text member points to 2-byte units" \
    "QUVASK_TEXT_MEMBER must name .*; rec_text is" "$bad" rec_text "${status_args[@]}"
  cp "$renamed" "$header"
  refused "the text member the record lacks" \
    "QUVASK_TEXT_MEMBER must name .*; the record has no member rec_none" \
    "$bad" rec_none "${status_args[@]}"
  # No text member guessed: the record's second member is data, its third
  # text.
  # (A missing setting may be named before the compiler is judged.)
  own=y refused "the text member not named" \
    "\(QUVASK_TEXT_MEMBER.*QV_EncodeString.*second member\|$compiler_refused\)" \
    "$stores/second" "" "${status_args[@]}"
  sed 's/^CfgRecord \*QV_EncodeString/void *QV_EncodeString/' "$renamed" >"$header"
  refused "a record returned as void *" "QUVASK_RECORD_TYPE" "$bad" rec_text \
    "${status_args[@]}"
  refused "no typeof, the types not named" \
    "has no typeof, so the store's types must be named: -DQUVASK_HANDLE_TYPE=" \
    "$bad" rec_text -DPDLRESCTL_C_TYPEOF= "${status_args[@]}"
  if [ "$front" = cmake ]; then
    # The same on a tree's first configure: the typeof setting honoured.
    tool=$work/tool-typeof
    refused "no typeof on a tree's first configure, the types not named" \
      "has no typeof, so the store's types must be named: -DQUVASK_HANDLE_TYPE=" \
      "$bad" rec_text -DPDLRESCTL_C_TYPEOF= "${status_args[@]}"
    tool=$work/tool-bad
  fi
  # An operation marked deprecated: where the store flags make its warning
  # an error, the configure says so (not that the operation is missing);
  # elsewhere the tool builds.
  sed 's/^int QV_FreeVal(CfgRecord \*value, int \*status);/int QV_FreeVal(CfgRecord *value, int *status) __attribute__((__deprecated__));/' \
    "$renamed" >"$header"
  built_or_refused "an operation marked deprecated" \
    "QV_FreeVal draws a warning that the \(store\|C\) flags .* make an error" \
    "$bad" rec_text "${status_args[@]}"
  # The same with -Werror in the C flags (a tree of its own): the C flags
  # named, never "does not declare".
  tool=$work/tool-werror
  built_or_refused "an operation marked deprecated, -Werror in the C flags" \
    "QV_FreeVal draws a warning that the C flags (.*-Werror.*) make an error" \
    "$bad" rec_text "-DCMAKE_C_FLAGS=$HOSTSTORE_CFLAGS -Werror" "${status_args[@]}"
  tool=$work/tool-bad
  sed 's/^typedef void \*CfgHandle;/typedef short CfgHandle;/' "$renamed" >"$header"
  refused "a 16-bit handle" "the store handle must be pointer-sized" "$bad" rec_text \
    "${status_args[@]}"
  # What the header writes that C compilers read differently: a #pragma
  # pack by a macro (GCC ignores it, Clang and tcc take its value).
  { printf '#define QV_PACK 2\n#pragma pack(QV_PACK)\n'; cat "$renamed"; } >"$header"
  refused "a #pragma pack by a macro" \
    "#pragma pack(QV_PACK) packs by QV_PACK, which is not a number, push or pop" "$bad" rec_text
  # A member named that is not the record's second: INSTALL.md's own
  # example record, its third named.
  refused "the text member named is the record's third" \
    "QUVASK_TEXT_MEMBER must name the record's text member, its second member; text is not: the record's members, .* are tag, data, text, its second data" \
    "$stores/second" text "${status_args[@]}"
  # An array text member (pcc called it void *).
  sed 's/^  char \*rec_text;/  char rec_text[16];/' "$renamed" >"$header"
  refused "the text member is an array" \
    "QUVASK_TEXT_MEMBER must name .*; rec_text is an array, not a pointer" "$bad" rec_text \
    "${status_args[@]}"
  # QV_EncodeString declared without a result type: an int by C's old rule.
  sed 's/^struct qv_value \*QV_EncodeString();/extern QV_EncodeString();/' \
    "$stores/kr/include/quvask.h" >"$header"
  # (With -Werror in the build's C flags, the header's own warning of it,
  # made an error.)
  local implicit="QV_EncodeString returns an integer (declared so, or without a result type"
  [[ " $HOSTSTORE_CFLAGS " != *" -Werror "* ]] ||
    implicit="\($implicit\|draws a warning that the C flags (.*-Werror.*) make an error: .*QV_EncodeString\)"
  refused "QV_EncodeString declared without a result type" "$implicit" "$bad" text \
    "${status_args[@]}"
  if [ "$judges" = yes ] || [ "$judges" = width ]; then
    # A record type named that the operations do not take, and a handle
    # type named a pointer where QV_OpenFile returns an int (converted, an
    # error in the store calls).
    cp "$renamed" "$header"
    refused "a record type named that the operations do not take" \
      "QUVASK_RECORD_TYPE=struct qv_unknown: the operations in .* do not take a pointer to it" \
      "$bad" rec_text -DPDLRESCTL_C_TYPEOF= -DQUVASK_HANDLE_TYPE=CfgHandle \
      "-DQUVASK_RECORD_TYPE=struct qv_unknown"
    sed 's/^CfgHandle QV_OpenFile(/int QV_OpenFile(/' "$renamed" >"$header"
    refused "an int handle taken as the pointer named" \
      "QUVASK_HANDLE_TYPE=CfgHandle: the operations in .* do not return or take it" \
      "$bad" rec_text -DPDLRESCTL_C_TYPEOF= -DQUVASK_HANDLE_TYPE=CfgHandle \
      -DQUVASK_RECORD_TYPE=CfgRecord
  fi
  if [ "$judges" = yes ]; then
    # Texts taken as unsigned char *, where the tool passes char *.
    sed 's/char \*\(mode\|path\|section\|key\|text\)\([,)]\)/unsigned char *\1\2/g' \
      "$renamed" >"$header"
    refused "the operations take their texts as unsigned char *" \
      "the operations take their texts as unsigned char \*, where the tool passes char \*" \
      "$bad" rec_text
  fi
  if [ "$front" = configure ]; then
    # A store directory that is not there, named as given.
    own=y refused "a store directory that is not there" "--with-quvask=nowhere: no such directory" \
      nowhere rec_text
  fi
  # -std=c89 in the C flags and a header with a C++ comment: the C mode
  # named (or the header built, by a compiler that takes such comments in
  # it), never a pre-include.
  { echo '// The print server configuration store.'; cat "$renamed"; } >"$header"
  tool=$work/tool-c89-comment
  built_or_refused "a header with a C++ comment, -std=c89 in the C flags" \
    "with -std=c89 (in CMAKE_C_FLAGS)\|option[^.]*-std=c89" \
    "$bad" rec_text "-DCMAKE_C_FLAGS=$HOSTSTORE_CFLAGS -std=c89" "${status_args[@]}"
  tool=$work/tool-bad
  # A 64-bit status word: long long, and long where it has 64 bits.
  local wide="long long"
  named "long long"
  sed 's/int \*status/long long *status/' "$renamed" >"$header"
  # (A compiler that takes long * for long long *, where both have 64 bits,
  # as pcc does, finds long: as wide, and refused the same.)
  refused "a 64-bit status word" \
    "the status word, long.*, does not have 32 bits; the status word must be a 32-bit integer" \
    "$bad" rec_text "${status_args[@]}"
  if [ "$HOSTSTORE_POINTER_BYTES" = 8 ]; then
    wide=long
    named long
    sed 's/int \*status/long *status/' "$renamed" >"$header"
    # (A compiler that does not tell signedness names both.)
    refused "a status word that is a 64-bit long" \
      "the status word, long\( or unsigned long ([^)]*)\)\?, does not have 32 bits; the status word must be a 32-bit integer" \
      "$bad" rec_text "${status_args[@]}"
    named "unsigned long"
    sed 's/int \*status/unsigned long *status/' "$renamed" >"$header"
    local either="unsigned long"
    [ "$judges" != width ] ||
      either="long or unsigned long (the C compiler tells its width, not its signedness)"
    refused "a status word that is a 64-bit unsigned long" \
      "the status word, $either, does not have 32 bits" "$bad" rec_text "${status_args[@]}"
    named long
    sed 's/int \*status/long *status/' "$renamed" >"$header"
  fi
  if [ "$judges" = refused ]; then
    # chibicc as packaged, without the standard headers it lacks: its first
    # error named, not "no error line".
    own=y refused "the C compiler without its C flags (chibicc as packaged)" \
      "does not compile a source that includes only .*: .*\(cannot open\|No such file\)" \
      "$bad" rec_text -DCMAKE_C_FLAGS=
  elif [ "$judges" != no ]; then
    # The same tree configured again with warnings off, as one who tries
    # again to get past warnings would: the compiler is judged again, and
    # now cannot tell the word's width.  (Last: the flags stay so.)
    local flags=$HOSTSTORE_CFLAGS
    [ "$front" = configure ] || flags=$(sed -n 's/^CMAKE_C_FLAGS:STRING=//p' "$tool/CMakeCache.txt")
    refused "the ${wide} status word again, C flags -w" \
      "\(cannot tell the status word's type: .*-DQUVASK_STATUS_TYPE=<type>\|the status word, ${wide}\( or [^)]*)\)\?, does not have 32 bits\)" \
      "$bad" rec_text "-DCMAKE_C_FLAGS=$flags -w"
  fi
  # A static store built for another machine (with a cross compiler of
  # another target, where there is one), in a tree of its own: the
  # linker's own line named.
  local foreign=
  for foreign in i686-linux-gnu-gcc sparc64-linux-gnu-gcc ""; do
    [ -z "$foreign" ] || [ "$foreign" = "$(basename "$cc")" ] ||
      ! command -v "$foreign" >/dev/null || break
  done
  if [ -z "$toolchain" ] && [ -n "$foreign" ] && [ "$judges" != refused ]; then
    local other=$work/foreign-root
    mkdir -p "$other/include" "$other/lib"
    cp "$renamed" "$other/include/"
    if "$foreign" -c -I"$other/include" -DSTORE_NAME='"foreign"' -DSTORE_HANDLE=CfgHandle \
        -DSTORE_RECORD=CfgRecord -DSTORE_STATUS=int -DSTORE_TEXT=rec_text \
        -DSTORE_RESULT=int -DSTORE_CTEXT=char \
        "$src/hostbuild/stores/store.c" -o "$other/store.o" &&
        ar rc "$other/lib/libquvask.a" "$other/store.o"; then
      tool=$work/tool-foreign
      refused "a static store for another machine ($foreign)" \
        "libquvask.a does not link: .*\(incompatible\|wrong format\|file format not recognized\|Relocations in generic ELF\)" \
        "$other" rec_text "${status_args[@]}"
    else
      fail "a static store for another machine: $foreign did not build it"
    fi
  fi
  # A C mode the C flags name (C89 strictly, and GNU C89, which some
  # compilers take for the store calls), each in a tree of its own: either
  # refused by its name (or, by a compiler without the switch, by its own
  # line naming it), or honoured (the store calls compiled with it and
  # no other -std= after it), never overridden in silence.
  if [ "$judges" != refused ]; then
    local mode std in=CMAKE_C_FLAGS line
    [ "$front" = cmake ] || in=CFLAGS
    for mode in "-std=c89 -pedantic-errors" -std=gnu89; do
      std=${mode%% *}
      local what="the C flags naming $mode"
      tool=$work/tool-${std#-std=}
      if configure "$stores/renamed" rec_text "-DCMAKE_C_FLAGS=$HOSTSTORE_CFLAGS $mode" \
          "${status_args[@]}" >"$tool.log" 2>&1; then
        make_said >"$tool.build" 2>&1 ||
          { fail "$what: configured, but the build failed:"; tail -20 "$tool.build"; continue; }
        line=$(store_calls_compile "$tool.build")
        if [ -z "$line" ]; then
          fail "$what: no compile of store_calls.c in the build's output"
        elif [[ " $line " != *" $std "* ]] || [[ "${line##* $std }" == *-std=* ]]; then
          fail "$what: the store calls not compiled with $std alone: $line"
        else
          echo "honoured, $what: the store calls compiled with $std"
        fi
      elif tr -s ' \n' '  ' <"$tool.log" | grep -q -- "with $std (in $in)"; then
        echo "refused, $what: with $std (in $in)"
      elif grep -E -q "(nvalid|nknown|nrecognized) ([a-z-]+ )?option.*(${mode// /|})" "$tool.log"; then
        # A compiler that has no such switch, named by its own line (under
        # CMake, in CMake's own check of the compiler, before any probe).
        echo "refused, $what: the C compiler's own line names the switch"
      else
        fail "$what: neither built nor refused by the mode's name:"
        tail -20 "$tool.log"
      fi
    done
  fi
  # Compilers of the machine's own, wrapped, each in a tree of its own.
  if [ -z "$toolchain" ] && [ "$judges" != refused ] && [ "$judges" != no ]; then
    # One that takes ~ on a double (it compiles ~(double)0 as ~(long)0):
    # the checks that the status word is an integer and that the text
    # member points to characters could not fail.
    cat >"$work/cc-complement" <<EOF
#!/usr/bin/env bash
# $cc, taking ~ on a double: a C source it compiles (-c) is compiled from a
# copy with ~(double)0 rewritten as ~(long)0.
[[ " \$* " == *" -c "* ]] || exec $cc "\$@"
dir=\$(mktemp -d)
trap 'rm -rf "\$dir"' EXIT
args=()
for arg in "\$@"; do
  case \$arg in
    *.c)
      sed 's/~(double)0/~(long)0/g' "\$arg" >"\$dir/\${arg##*/}"
      args+=(-I"\$(dirname "\$arg")" "\$dir/\${arg##*/}") ;;
    *) args+=("\$arg") ;;
  esac
done
$cc "\${args[@]}"
EOF
    chmod +x "$work/cc-complement"
    tool=$work/tool-complement
    refused "a C compiler that takes ~ on a double" \
      "compiles ~ applied to a double .*without an error" \
      "$stores/renamed" rec_text -DCMAKE_C_COMPILER="$work/cc-complement"
    # One replaced in place under the same path, of the same size and with
    # the same old time stamp, by one that warns of nothing (-w): judged
    # again, it cannot tell a 64-bit status word, which must be refused,
    # not passed as int.
    tool=$work/tool-replaced
    local replaced=$work/cc-replaced wide_root=$work/wide-root
    printf '#!/bin/sh\nexec %s "$@"   \n' "$cc" >"$replaced"
    chmod +x "$replaced"
    touch -d '2001-02-03 04:05:06' "$replaced"
    if ! configure "$stores/renamed" rec_text -DCMAKE_C_COMPILER="$replaced" \
        >"$tool.log" 2>&1 || ! make_tool >>"$tool.log" 2>&1; then
      fail "a C compiler to be replaced: the first build failed:"
      tail -20 "$tool.log"
    else
      printf '#!/bin/sh\nexec %s "$@" -w\n' "$cc" >"$replaced"
      touch -d '2001-02-03 04:05:06' "$replaced"
      mkdir -p "$wide_root/include"
      cp -r "$stores/renamed/lib" "$wide_root/"
      sed "s/int \*status/$wide *status/" "$renamed" >"$wide_root/include/quvask.h"
      keep_way=y refused "a C compiler replaced in place, with an old time stamp" \
        "\(cannot tell the status word's type\|the status word, $wide\( or [^)]*)\)\?, does not have 32 bits\)" \
        "$wide_root" rec_text -DCMAKE_C_COMPILER="$replaced"
    fi
  fi
  echo "$failures" >"$work/bad.failures"
}
# ./configure's own interface and a library replaced, in a run of their own
# (HOSTSTORE_PART=interface) beside the builds through ./configure.
if [ "${HOSTSTORE_PART:-}" = interface ]; then
  judges=${HOSTSTORE_C_JUDGES:-}
  given
  relinked
  echo "$failures" >"$work/failures"
  exit 0
fi
if [ "$front" = configure ] && [ "$only" = all ]; then
  mkdir -p "$work/interface"
  HOSTSTORE_PRIVATE_OPT=1 HOSTSTORE_PART=interface \
    unshare -m bash "$0" "$src" "$work/interface" "$only" "${build_args[@]}" \
    -- "${emulator[@]}" >"$work/interface.out" 2>&1 &
  interface_job=$!
fi
if [ "$only" = all ]; then
  bad_setups >"$work/bad.out" 2>&1 3>&1 &
  bad_job=$!
fi

# The same builds and bad setups through ./configure, in a namespace of
# their own (its own scratch /opt), beside these.
if [ "$front" = cmake ]; then
  if [ -f "$src/configure" ]; then
    mkdir -p "$work/configure"
    HOSTSTORE_PRIVATE_OPT=1 HOSTSTORE_FRONT=configure HOSTSTORE_STORES=$stores \
      unshare -m bash "$0" "$src" "$work/configure" "$only" "${build_args[@]}" \
      -- "${emulator[@]}" >"$work/configure.out" 2>&1 &
    configure_job=$!
  else
    echo "no ./configure in $src: only the CMake front end is tried"
  fi
fi

# The builds: each store with nothing but its root and text member (and
# the other library the versioned one needs, found beside it by its name,
# and the header the needsys one needs first); the keywords store with its
# types named as a C compiler without typeof needs them, read off its
# header; the status word named for the void * one.
build renamed renamed rec_text int
# tcc, whose code is the same with or without a switch for
# position-independent code, needs none (the first configure of the tree
# judged the compiler).
if [ "$(basename "$cc")" = tcc ] && [ -f "$tool.log" ] &&
    ! grep -q "switch for position-independent code\.\.\. none" "$tool.log"; then
  fail "tcc: its switch for position-independent code not found none: $(grep 'position-independent' "$tool.log")"
fi
make_checks
build shared shared value QVSTATUS
make_checks
build keywords keywords text QV_STATUS
said="declares no prototypes" build kr kr text int
build versioned versioned text "unsigned int" -DQUVASK_LIBRARIES=qvaux
# Other libraries by name: one beside the store, the others the linker's
# own (-lNAME).
build libnames versioned text "unsigned int" "-DQUVASK_LIBRARIES=qvaux;m;dl"
build named keywords text QV_STATUS -DPDLRESCTL_C_TYPEOF= -DQUVASK_HANDLE_TYPE=QV_HANDLE \
  "-DQUVASK_RECORD_TYPE=struct qv_value" -DQUVASK_STATUS_TYPE=QV_STATUS
build hostsys hostsys qr_text u_int
build uchar uchar text int
said="its type cannot be seen from .*passed as int32_t" build casting casting v_text QV2_STATUS
said="Status word: QV_STATUS (QUVASK_STATUS_TYPE); its type cannot be seen from" \
  build voidp voidp v_text QV_STATUS -DQUVASK_STATUS_TYPE=QV_STATUS
build needsys needsys qd_text u_int -DQUVASK_PRE_INCLUDES=time.h
said="lays out a record by #pragma pack(2) as" build packed packed pv_text int
# The packed and aligned attributes, each form alone; packing by a macro of
# another header of the store's own.
# Where the compiler lays them out, the configure says where the text is.
form=packed-before said="qa_text at offset 1," build attrbefore attrbefore qa_text int
form=packed-after said="qb_text at offset 1," build attrafter attrafter qb_text "unsigned int"
form=packed-member said="qm_text at offset 1," build attrmember attrmember qm_text int
form=aligned said="qg_text at offset 16," build aligned aligned qg_text int
form=packed-after said="qp_text at offset 2," build qvport qvport qp_text int
# The text in the second member, a third named text; short common names
# and a NULL of the header's own; macros that need the status word an
# lvalue, QV_FreeVal among them a statement.
build second second data int
build shortnames shortnames text status
build lvalue lvalue ql_text QL_STATUS
# The layout forms a reading of the header's text missed: packed after a
# string that holds "/*", aligned after a comment that holds "http://",
# packed by a macro of a header included beside the one that includes it,
# or of a pre-include; aligned(1) on a typedef, which lowers it; integers
# of a machine mode.
form=packed-before said="qs_text at offset 1," build strpack strpack qs_text int
form=aligned said="qu_text at offset 16," build urlalign urlalign qu_text int
form=packed-after said="qr_text at offset 2," build relmacro relmacro qr_text int
form=packed-member said="qe_text at offset 1," \
  build premacro premacro qe_text int -DQUVASK_PRE_INCLUDES=qvpre.h
form=aligned-typedef said="qt_text at offset 1," build typealign typealign qt_text int
form=mode said="qw_text at offset $HOSTSTORE_POINTER_BYTES," build mode mode qw_text int
# A record that opens with the system's own off_t, as the store was built
# (4 bytes on a 32-bit host, where a _FILE_OFFSET_BITS of the build's
# would read the key after the text); a shared store that needs a library
# beside it (a run path for its dependencies too, DT_RPATH).  (Last in the
# tree: every compiler builds them, and make clean is tried on what the
# tree's last configure wrote.)
build offt offt text int
build split split rec_text int

# C flags that change the record's layout or the calling convention (which
# the store's library was built without), and -flto (an object only a link
# with it reads), each in a tree of its own: built and run right, or
# refused naming the flag (by the compiler's own line, where it has no
# such switch: "unknown argument: -flto", pcc's linker's "unrecognised
# emulation mode: regparm=3").
for flag in -fpack-struct -mregparm=3 -flto; do
  tool=$work/tool${flag%%=*}
  case $flag in
    -flto) flag_refusal="is not one the C++ compiler's link reads: .*the C flags' -flto makes" ;;
    *) flag_refusal="$flag ([^)]*), \(C flags that\|which\) change the record's layout or the calling convention" ;;
  esac
  flag_refusal="$flag_refusal\|\(option\|argument\)[^.]*$flag\|emulation mode: ${flag#-m}"
  # (With -Werror in the build's C flags, the compiler's own warning of
  # the flag, made an error.)
  [[ " $HOSTSTORE_CFLAGS " != *" -Werror "* ]] ||
    flag_refusal="$flag_refusal\|${flag%%=*}[^[]*\[-Werror"
  refusable=$flag_refusal \
    build "flags${flag%%=*}" hostsys qr_text u_int "-DCMAKE_C_FLAGS=$HOSTSTORE_CFLAGS $flag"
done
tool=$work/tool

# A store that writes 8 bytes into the 4 of the status word, its failure
# code in the 4 the tool does not read (as a big-endian store writing a
# 64-bit word leaves it), and a handle all the same: the tool built against
# the shared header runs over that library.  Only the open is called, the
# run ends with -1, and the file is untouched.
if [ "$judges" != refused ] && [ -x "$work/shared-stage/usr/local/bin/pdlresctl" ]; then
  name=shared-wide
  bin=$work/shared-stage/usr/local/bin/pdlresctl
  library=$(readlink -f "$stores/shared/lib/libquvask.so.1")
  cp "$library" "$work/libquvask.kept"
  cp "$(readlink -f "$stores/shared-wide/lib/libquvask.so.1")" "$library"
  lists 'a.ps RizErer.ps' 'RizErer.ps' $'#fail-open\n' >"$work/before"
  cp "$work/before" "$work/after"
  before=$failures
  check "a store that writes a 64-bit status word" disable n 255 "" \
    "open \"\" $config -> 1 (shared-wide)
"
  cp "$work/libquvask.kept" "$library"
  [ "$failures" != "$before" ] || echo "$name: only the open called, exit 255"
fi

# Where the compilers are the machine's (no toolchain file), a tree of
# their own, wrapped: a C compiler that ignores #pragma pack, as chibicc
# does, and a C++ compiler whose link drops -Wl,-rpath (so records no run
# path), refuses -z now, and records a run path as DT_RPATH
# (--disable-new-dtags).  Another run-path flag is found, and seen in the
# program as its DT_RPATH; the tool links without BIND_NOW; the packed
# header is refused.
if { [ "$only" = all ] || [[ " $only " == *" wrapped "* ]]; } && [ -z "$toolchain" ] &&
    [ "$judges" != refused ]; then
  cat >"$work/cc-ignoring-pack" <<EOF
#!/usr/bin/env bash
# $cc, ignoring #pragma pack: a C source it compiles (-c) is compiled from
# a copy without its pack pragmas, and the quvask.h its include paths hold
# from a copy without them, found first the same way (-I or -isystem).
[[ " \$* " == *" -c "* ]] || exec $cc "\$@"
dir=\$(mktemp -d)
trap 'rm -rf "\$dir"' EXIT
mkdir "\$dir/source" "\$dir/include"
unpack() { sed '/^[[:space:]]*#[[:space:]]*pragma[[:space:]]*pack/d' "\$1" >"\$2"; }
first=() args=() previous=
for arg in "\$@"; do
  path= flag=
  case \$previous in -I|-isystem) path=\$arg flag=\$previous ;; esac
  case \$arg in
    -I?*) path=\${arg#-I} flag=-I ;;
    -isystem?*) path=\${arg#-isystem} flag=-isystem ;;
  esac
  if [ -n "\$path" ] && [ -f "\$path/quvask.h" ] && [ \${#first[@]} = 0 ]; then
    unpack "\$path/quvask.h" "\$dir/include/quvask.h"
    first=("\$flag" "\$dir/include")
  fi
  case \$arg in
    *.c)
      unpack "\$arg" "\$dir/source/\${arg##*/}"
      args+=(-I"\$(dirname "\$arg")" "\$dir/source/\${arg##*/}") ;;
    *) args+=("\$arg") ;;
  esac
  previous=\$arg
done
$cc "\${first[@]}" "\${args[@]}"
EOF
  cat >"$work/cxx-without-rpath" <<EOF
#!/usr/bin/env bash
# $cxx, whose link drops -Wl,-rpath, refuses -z now, and records a run path
# as DT_RPATH (--disable-new-dtags).
args=()
for arg in "\$@"; do
  case \$arg in
    -Wl,-rpath,*) continue ;;
    *-z,now*) echo "ld: unknown option: -z now" >&2; exit 1 ;;
  esac
  args+=("\$arg")
done
[[ " \$* " == *" -c "* ]] || args+=(-Wl,--disable-new-dtags)
exec $cxx "\${args[@]}"
EOF
  chmod +x "$work/cc-ignoring-pack" "$work/cxx-without-rpath"
  tool=$work/tool-wrapped
  wrapped=(-DCMAKE_C_COMPILER="$work/cc-ignoring-pack"
    -DCMAKE_CXX_COMPILER="$work/cxx-without-rpath")
  said="run path to the shared store: -Wl,-R," now=n \
    build wrapped hostsys qr_text u_int "${wrapped[@]}"
  if [ -x "$work/wrapped-stage/usr/local/bin/pdlresctl" ]; then
    readelf -d "$work/wrapped-stage/usr/local/bin/pdlresctl" |
      grep -q "(RPATH).*$stores/hostsys/lib" ||
      fail "wrapped: no DT_RPATH to $stores/hostsys/lib"
    name=wrapped-bad
    refused "a C compiler that ignores #pragma pack, and a header that packs" \
      "does not lay out a record by #pragma pack(2) as its definition says, which .* uses" \
      "$stores/packed" pv_text "${wrapped[@]}"
  fi
fi

# A build tree whose path holds a word of the linker's phrases for a flag it
# refuses ("ignored"): every hardening flag kept.
tool=$work/ignored-tree
build ignored renamed rec_text int

# Where the compilers are the machine's, each in a tree of its own:
if [ -z "$toolchain" ] && [ "$judges" != refused ]; then
  # a C++ compiler whose every link says a section was "ignored": every
  # hardening flag kept;
  cat >"$work/cxx-noting" <<EOF
#!/usr/bin/env bash
# $cxx, whose every link prints a warning of the linker's about a section.
$cxx "\$@" || exit
[[ " \$* " == *" -c "* ]] || echo "ld: warning: .note.qv section in crt1.o ignored" >&2
EOF
  # a C compiler that names each source it compiles in a note, in a build
  # tree whose path holds a phrase the checks look for ("unknown option"):
  # not refused (./configure refuses such a source tree, for the space);
  cat >"$work/cc-noting" <<EOF
#!/usr/bin/env bash
# $cc, which names each source it compiles in a note.
for arg in "\$@"; do case \$arg in *.c) echo "note: compiling \$arg" >&2 ;; esac; done
exec $cc "\$@"
EOF
  # a C++ compiler whose link writes every run path as DT_RUNPATH, which
  # the loader does not apply to a library's own dependencies: the split
  # store refused, naming the library it needs.
  cat >"$work/cxx-runpath" <<EOF
#!/usr/bin/env bash
# $cxx, whose link writes every run path as DT_RUNPATH.
[[ " \$* " == *" -c "* ]] || set -- "\$@" -Wl,--enable-new-dtags
exec $cxx "\$@"
EOF
  chmod +x "$work/cxx-noting" "$work/cc-noting" "$work/cxx-runpath"
  tool=$work/tool-noting
  said="The tool is linked with: -Wl,-z,noexecstack -Wl,-z,relro -Wl,-z,now" \
    build noting renamed rec_text int -DCMAKE_CXX_COMPILER="$work/cxx-noting"
  tool="$work/unknown option/tool"
  mkdir -p "$work/unknown option"
  if [ "$front" = cmake ]; then
    build phrase renamed rec_text int -DCMAKE_C_COMPILER="$work/cc-noting"
  elif [ "$only" = all ]; then
    # ./configure takes no such tree, for the space, in it or out of it.
    in_tree_as=0 own=y refused "a build tree whose path holds a space" \
      "the build directory .*unknown option/tool: a space in the path" \
      "$stores/renamed" rec_text -DCMAKE_C_COMPILER="$work/cc-noting"
    in_tree_as=1 own=y refused "a source tree whose path holds a space" \
      "the source directory .*unknown option/tool-in-tree: a space in the path" \
      "$stores/renamed" rec_text
  fi
  if [ "$only" = all ]; then
    tool=$work/tool-runpath name=runpath
    refused "a shared store that needs a library beside it, and a link that writes DT_RUNPATH" \
      "the loader does not find libqvaux.so.1, which the tool's run path" \
      "$stores/split" rec_text -DCMAKE_CXX_COMPILER="$work/cxx-runpath"
  fi
fi

# joined JOB OUT COUNT WHAT: the run JOB (WHAT) waited for, its output OUT
# shown and its count of failures, which it writes into COUNT as it ends,
# added.
joined() {
  wait "$1" || true
  cat "$2"
  if [ -s "$3" ]; then failures=$((failures + $(cat "$3"))); else fail "$4 did not finish"; fi
}
[ -z "${bad_job:-}" ] || joined "$bad_job" "$work/bad.out" "$work/bad.failures" "the bad setups"
[ -z "${interface_job:-}" ] ||
  joined "$interface_job" "$work/interface.out" "$work/interface/failures" "the run of the configure's interface"

if [ "$front" = configure ]; then
  # An out-of-tree build (its make check too) writes nothing into the
  # source tree.
  changed=$(sums "$work/src" | { diff "$work/src.sums" - || :; } |
    sed -n 's/^[<>] [0-9]* [0-9]* //p' | sort -u)
  [ -z "$changed" ] || fail "out-of-tree builds wrote into the source tree: $changed"
  # make clean takes the build's files away, in the tree and out of it (not
  # the configure's own probes).
  for built in "$work/tool" "$work/tool-in-tree"; do
    [ -e "$built/pdlresctl" ] || continue
    make_cmd=${makes[0]}
    if ! make_tool clean >"$work/install.log" 2>&1 || [ -e "$built/pdlresctl" ] ||
        [ -n "$(find "$built" -name '*.o' ! -path "$built/probes/*")" ]; then
      fail "make clean left the tool or its objects in $built"
    fi
  done
  echo "$failures" >"$work/failures"
  exit 0
fi
if [ -n "${configure_job:-}" ]; then
  echo "-- ./configure && make && make install:"
  joined "$configure_job" "$work/configure.out" "$work/configure/failures" "the configure front end"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "host stores: all cases passed"
