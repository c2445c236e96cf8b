#!/usr/bin/env bash
# pdlresctl built against print server stores whose headers differ from the
# bundled one (tools/pdlresctl/hoststore/), installed with DESTDIR and run
# from the staged install on a scratch /opt: exact standard error, exit
# status, the whole configuration file, and the store calls in their
# order.  Then the bad prefixes and headers that must stop the configure,
# naming what is wrong.
#   hoststore_test.sh SOURCE WORK BUILDS [CMAKE_ARG...] -- [EMULATOR...]
# BUILDS: "all", or the names of the builds to make and run (see `builds`
# below); the bad prefixes are tried with "all" only.
# HOSTSTORE_C_JUDGES=yes|no in the environment: whether the C compiler is
# expected to tell the status word's type itself (unset: either).  Where
# it cannot, each build names the type as read off its header, and the
# bad headers are refused all the same.
# Needs root: the runs happen in a private mount namespace.
set -euo pipefail
src=$1 work=$2 only=$3
shift 3
build_args=()
while [ "$1" != -- ]; do build_args+=("$1"); shift; done
shift
emulator=("$@")

if [ -z "${HOSTSTORE_PRIVATE_OPT:-}" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  HOSTSTORE_PRIVATE_OPT=1 exec unshare -m "$0" "$src" "$work" "$only" \
    "${build_args[@]}" -- "${emulator[@]}"
fi
mount -t tmpfs hoststore-opt /opt

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Every store, each under $work/stores/<variant>.
stores=$work/stores
cmake -S "$src/tools/pdlresctl/hoststore" -B "$work/store-build" \
  --no-warn-unused-cli "${build_args[@]}" >/dev/null
cmake --build "$work/store-build" >/dev/null
cmake --install "$work/store-build" --prefix "$stores" >/dev/null

# configure ROOT TEXT_MEMBER [CMAKE_ARG...]: configures the tool against
# ROOT, in one build tree for every store (so the compilers are found once;
# each configure checks its store afresh).  Everything a case may set is
# set each time.
tool=$work/tool
configure() {
  local root=$1 member=$2
  shift 2
  cmake -S "$src" -B "$tool" -DPDLRESCTL_TESTS=OFF --no-warn-unused-cli \
    -DQUVASK_ROOT="$root" -DQUVASK_TEXT_MEMBER="$member" \
    -DQUVASK_LIBRARIES= -DQUVASK_HANDLE_TYPE= -DQUVASK_RECORD_TYPE= \
    -DQUVASK_STATUS_TYPE= -UPDLRESCTL_C_TYPEOF "$@" "${build_args[@]}"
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
    od -c "$3" 2>/dev/null | sed 's/^/    /'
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

# judged LOG: what the configure in LOG found of the C compiler, checked
# against HOSTSTORE_C_JUDGES; sets $judges (yes or no).
judges=
judged() {
  if grep -q "cannot tell the status word's type" "$1"; then judges=no; else judges=yes; fi
  if [ -n "${HOSTSTORE_C_JUDGES:-}" ] && [ "$judges" != "$HOSTSTORE_C_JUDGES" ]; then
    fail "$name: the C compiler tells the status word's type: $judges, expected $HOSTSTORE_C_JUDGES"
  fi
}

# named STATUS: in $status_args, the status word's type named, as read off
# the header, where the C compiler cannot tell it.
named() {
  status_args=()
  [ "$judges" = yes ] || status_args=("-DQUVASK_STATUS_TYPE=$1")
}

# build NAME VARIANT TEXT_MEMBER STATUS [CMAKE_ARG...]: the tool built
# against the store VARIANT (STATUS: its status word's type, named only
# where the C compiler cannot tell it), run from the build tree where the
# store is shared, installed under $work/NAME-stage and run.
build() {
  name=$1
  local variant=$2 member=$3 status=$4
  shift 4
  if [ "$only" != all ] && ! [[ " $only " == *" $name "* ]]; then return; fi
  local log=$work/configure.log
  if ! configure "$stores/$variant" "$member" "$@" >"$log" 2>&1; then
    judged "$log"
    if [ "$judges" = yes ] || ! configure "$stores/$variant" "$member" "$@" \
        "-DQUVASK_STATUS_TYPE=$status" >"$log" 2>&1; then
      fail "$name: the configure failed:"
      tail -20 "$log"
      return
    fi
    echo "$name: the C compiler cannot tell the status word's type; named: $status"
  elif [ -z "$judges" ]; then
    judged "$log"
  fi
  cmake --build "$tool" --target pdlresctl >"$work/build.log" 2>&1 || {
    fail "$name: the build failed:"
    tail -20 "$work/build.log"
    return
  }
  local shared=
  [ -z "$(find "$stores/$variant/lib" -name '*.so*')" ] || shared=y
  if [ -n "$shared" ]; then
    # It finds the store from the build tree, with no LD_LIBRARY_PATH.
    bin=$tool/tools/pdlresctl/pdlresctl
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
  DESTDIR="$work/$name-stage" cmake --install "$tool" --prefix /usr/local >/dev/null
  bin=$work/$name-stage/usr/local/bin/pdlresctl
  runs "$variant"
  # The host's man page: nothing of the bundled store's lock file.
  if grep -q 'server\.config\.lock' "$work/$name-stage/usr/local/share/man/man1/pdlresctl.1"; then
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
  echo "$name: built against $stores/$variant, installed and run"
}

# The builds: each store with nothing but its root and text member (and
# the other library the versioned one needs); and the keywords store with
# its types named as a C compiler without typeof needs them, read off its
# header.
build renamed renamed rec_text int
build shared shared value QVSTATUS
build keywords keywords text QV_STATUS
build kr kr text int
build versioned versioned text "unsigned int" \
  -DQUVASK_LIBRARIES="$stores/versioned/lib/libqvaux.a"
build named keywords text QV_STATUS -DPDLRESCTL_C_TYPEOF= -DQUVASK_HANDLE_TYPE=QV_HANDLE \
  "-DQUVASK_RECORD_TYPE=struct qv_value" -DQUVASK_STATUS_TYPE=QV_STATUS
build hostsys hostsys qr_text u_int
build uchar uchar text int

# Bad prefixes and headers: the configure fails, naming what is wrong.
# refused CASE EXPECTED_TEXT ROOT TEXT_MEMBER [CMAKE_ARG...]
refused() {
  local what=$1 text=$2 root=$3 member=$4 log=$work/bad.log
  shift 4
  if configure "$root" "$member" "$@" >"$log" 2>&1 &&
    cmake --build "$tool" --target pdlresctl >>"$log" 2>&1; then
    fail "$what: built"
  elif ! tr -s ' \n' '  ' <"$log" | grep -q -- "$text"; then
    fail "$what: no \"$text\" in:"
    tail -20 "$log"
  else
    echo "refused, $what: $text"
  fi
}
if [ "$only" = all ]; then
  name=bad
  bad=$work/bad-root
  header=$bad/include/quvask.h
  renamed=$stores/renamed/include/quvask.h
  mkdir -p "$bad/include" "$bad/lib"
  if [ -z "$judges" ]; then
    configure "$stores/renamed" rec_text >"$work/bad.log" 2>&1 || true
    judged "$work/bad.log"
  fi
  refused "no header" "there is no include/quvask.h" "$bad" rec_text
  cp "$renamed" "$header"
  refused "no library" "there is no lib/libquvask" "$bad" rec_text
  cp "$stores/renamed/lib/libquvask.a" "$bad/lib/"
  sed 's/^typedef void \*CfgHandle;/typedef bool CfgHandle;/' "$renamed" >"$header"
  refused "a header that is not C" "quvask.h does not compile as C: .*rror" \
    "$bad" rec_text
  { echo '#include <qv_not_installed.h>'; cat "$renamed"; } >"$header"
  refused "a header that includes a missing one" \
    "quvask.h does not compile as C: .*qv_not_installed.h" "$bad" rec_text
  sed '/QV_FreeVal/d' "$renamed" >"$header"
  refused "an operation missing" "does not declare QV_FreeVal" "$bad" rec_text
  named "unsigned int"
  refused "an operation the library lacks" \
    "libquvask.a does not define QV_GetValue (as qv_get_value_2)" \
    "$stores/versioned-noget" text \
    -DQUVASK_LIBRARIES="$stores/versioned/lib/libqvaux.a" "${status_args[@]}"
  refused "a library that needs another" \
    "libquvask.a needs other libraries: .*qvaux_origin.*-DQUVASK_LIBRARIES=" \
    "$stores/versioned" text "${status_args[@]}"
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
    "the status word, short, does not have 32 bits; the status word must be a 32-bit integer" \
    "$bad" rec_text "${status_args[@]}"
  named "long long"
  sed 's/int \*status/long long *status/' "$renamed" >"$header"
  # (A compiler that takes long * for long long *, where both have 64 bits,
  # as pcc does, finds long: as wide, and refused the same.)
  refused "a 64-bit status word" \
    "the status word, long.*, does not have 32 bits; the status word must be a 32-bit integer" \
    "$bad" rec_text "${status_args[@]}"
  # Where long has 64 bits (a 64-bit Linux target).
  if grep -q 'CMAKE_C_SIZEOF_DATA_PTR "8"' "$tool"/CMakeFiles/*/CMakeCCompiler.cmake; then
    named long
    sed 's/int \*status/long *status/' "$renamed" >"$header"
    refused "a status word that is a 64-bit long" \
      "the status word, long, does not have 32 bits; the status word must be a 32-bit integer" \
      "$bad" rec_text "${status_args[@]}"
  fi
  sed 's/^int QV_CloseFile(CfgHandle file, int \*status)/int QV_CloseFile(CfgHandle file, long *status)/' \
    "$renamed" >"$header"
  if [ "$judges" = yes ]; then
    refused "status words of two types" \
      "the operations do not all take a pointer to one integer type" "$bad" rec_text
  else
    refused "status words of two types, a compiler that cannot tell" \
      "cannot tell the status word's type: .*-DQUVASK_STATUS_TYPE=<type>" "$bad" rec_text
  fi
  cp "$renamed" "$header"
  if [ "$judges" = yes ]; then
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
  refused "no typeof, the types not named" \
    "has no typeof, so the store's types must be named: -DQUVASK_HANDLE_TYPE=" \
    "$bad" rec_text -DPDLRESCTL_C_TYPEOF= "${status_args[@]}"
  sed 's/^typedef void \*CfgHandle;/typedef short CfgHandle;/' "$renamed" >"$header"
  refused "a 16-bit handle" "the store handle must be pointer-sized" "$bad" rec_text \
    "${status_args[@]}"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "host stores: all cases passed"
