# The checks of the compilers, of the store's header and of its library,
# made as tools/pdlresctl/store_calls.c and the tool are compiled and as
# the tool is linked: the one place where they are made (with helpers.sh
# beside it, which ./configure shares).  The CMake build runs this
# script (cmake/StoreProbe.cmake), ./configure reads it in a subshell of
# its own shell; each passes its compilers and flags exactly as its build
# uses them:
#   sh probe.sh NAME=VALUE...
# Every probe compiles or links, so a cross build is checked alike, but
# the last: a program linked as the tool is, run here (through the cross
# build's emulator, where there is one), that proves the store's record
# read right; where the build's programs do not run here, the record is
# not proven, and it says so.  Each probe's source and output are kept in
# the probe directory as NAME.c and NAME.log, and appended to the log.  A
# failure ends the script with status 1, its message (naming the cause,
# the setting to give and the files of the probe) on standard error; what
# it finds goes to standard output.
#
# The questions, in the order they are asked (each one function below):
#   cxx_mode          the C++ compiler's C++98 switches, and that they
#                     compile the tool's source (with hardening=yes)
#   cxx_static_runtime  whether its link takes the C++ runtime into the
#                     program (with hardening=yes)
#   c_compiler        does the C compiler compile the standard headers in a
#                     C99 mode (a -std= given is kept, or refused by name);
#                     its switch for position-independent code;
#                     which flags make it refuse each mismatch the type
#                     probes rely on (targeted switches first, -Werror and
#                     its vendor spellings only for what they leave); does
#                     it refuse an array of negative size, ~ on a double,
#                     an assignment to an array; its typeof (kept in the
#                     cache file with a signature of the compiler's bytes,
#                     its command and flags)
#   find_store        DIR/include/quvask.h and DIR/lib/libquvask
#   header_text       the store's own headers (quvask.h, those it includes
#                     from its directory or beside itself, the
#                     pre-includes there); a #pragma pack by anything but
#                     a number, push or pop refused by name
#   header_declares   quvask.h declares the six operations (and compiles;
#                     a warning the store flags or the C flags make an
#                     error, or a -std= of the C flags, is said so)
#   header_layout     every form by which those headers can move the text
#                     member (#pragma pack, packed on the struct, a member
#                     or a typedef, aligned, aligned on a typedef, a
#                     machine mode) is laid out by the compiler as the
#                     form's definition says
#   store_types       the handle and record types: by typeof (the one
#                     found, or the one given) or as named; a void *
#                     record sent to the record type's setting, an integer
#                     one refused
#   status_type       how the operations take the status word (typed,
#                     without prototypes, or any pointer), and its type;
#                     where none is taken, whether the calls refuse
#                     something else (their texts, a type named)
#   types_hold        the status word is an integer of 32 bits, the handle
#                     pointer-sized, the text member (named: there is no
#                     default) a member after the first and a pointer to
#                     one-byte characters; together, then each alone to
#                     name a fault
#   second_member     where the record's definition can be read (the
#                     compiler's own -E), the text member is its second
#   layout_figures    the text member's offset and the record's size
#   store_link        the store calls link with the library (the extra
#                     libraries looked for in DIR/lib first, else given to
#                     the linker as -lNAME); else which operation's symbol
#                     is missing, or which library; for a shared store, the
#                     flag that gives the tool a run path to its directory,
#                     as a DT_RPATH where the linker can write one
#   hardening_flags   the hardening link flags the C++ link takes
#   store_run         the record proven: a word encoded through the store
#                     comes back through the tool's own store calls, in a
#                     program linked as the tool is and run here
#
# Settings (NAME=VALUE arguments; lists are separated by spaces):
#   front=configure|cmake  which spelling the messages give the settings
#   tool=DIR          tools/pdlresctl; out=DIR  where store_types.h,
#   store_includes.h and probe.results go; probes=DIR; log=FILE;
#   cache=FILE        the C compiler's verdict, kept between runs
#   cc, cflags        the C compiler and the flags store_calls.c gets
#   build_c_mode      the C mode in cflags that the front end adds itself
#                     (CMake's C99 switch), not one the administrator gave
#   cxx, cxxflags, ldflags   the C++ compiler and link flags of the tool
#   cppflags          the preprocessor flags of the tool's own compile
#   include_flag      the flag before the header's directory (-I, or
#                     "-isystem " as a system directory)
#   root              the store's prefix; header=DIR instead: a header
#                     alone, nothing linked (the bundled store)
#   text_member, libs, pre_includes, status_type, handle_type, record_type
#   typeof            given, the typeof keyword to use (empty: none)
#   hardening=yes     the tool's own compile and link: its C++98 switches,
#                     whether its link takes the C++ runtime in, the
#                     hardening link flags
#   nm                the nm that reads the compiler's objects (nm -P)
#   emulator          what runs the target's programs here (a cross
#                     build's), words separated by spaces
#   fallback_handle_type, fallback_record_type, fallback_status_type
#                     the names a header of our own (the bundled store's)
#                     is known by, taken where the compiler has no typeof
#                     or cannot tell the status word's type
# probe.results holds NAME=VALUE lines: store_cflags, c_mode, pic_flag, typeof,
# status_type, include_dir, library, libs, shared, run_path_flag,
# hardening_flags, text_offset, record_size, tells_width,
# tells_signedness, cxx_mode (the C++98 switches), static_runtime,
# record_proven (yes, or no where the build's programs do not run here).

set -f
front=configure tool= out= probes= log= cache= cc=cc cflags= cxx=c++ cxxflags=
ldflags= include_flag=-I root= header= text_member= libs= pre_includes=
status_type= handle_type= record_type= typeof= typeof_given= hardening= nm=nm
cppflags= build_c_mode=
fallback_handle_type= fallback_record_type= fallback_status_type=
emulator= hdir= status_found=
for arg in "$@"; do
  case $arg in
    front=*) front=${arg#*=} ;;
    tool=*) tool=${arg#*=} ;;
    out=*) out=${arg#*=} ;;
    probes=*) probes=${arg#*=} ;;
    log=*) log=${arg#*=} ;;
    cache=*) cache=${arg#*=} ;;
    cc=*) cc=${arg#*=} ;;
    cflags=*) cflags=${arg#*=} ;;
    cxx=*) cxx=${arg#*=} ;;
    cxxflags=*) cxxflags=${arg#*=} ;;
    ldflags=*) ldflags=${arg#*=} ;;
    cppflags=*) cppflags=${arg#*=} ;;
    build_c_mode=*) build_c_mode=${arg#*=} ;;
    include_flag=*) include_flag=${arg#*=} ;;
    root=*) root=${arg#*=} ;;
    header=*) header=${arg#*=} ;;
    text_member=*) text_member=${arg#*=} ;;
    libs=*) libs=${arg#*=} ;;
    pre_includes=*) pre_includes=${arg#*=} ;;
    status_type=*) status_type=${arg#*=} ;;
    handle_type=*) handle_type=${arg#*=} ;;
    record_type=*) record_type=${arg#*=} ;;
    typeof=*) typeof=${arg#*=} typeof_given=yes ;;
    hardening=*) hardening=${arg#*=} ;;
    nm=*) nm=${arg#*=} ;;
    emulator=*) emulator=${arg#*=} ;;
    fallback_handle_type=*) fallback_handle_type=${arg#*=} ;;
    fallback_record_type=*) fallback_record_type=${arg#*=} ;;
    fallback_status_type=*) fallback_status_type=${arg#*=} ;;
    *) echo "probe.sh: unknown setting: $arg" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] || { echo "probe.sh: out= is required" >&2; exit 2; }
[ -n "$tool" ] || tool=$(cd "$(dirname "$0")/../tools/pdlresctl" && pwd)
[ -n "$probes" ] || probes=$out/probes
[ -n "$log" ] || log=$probes/probes.log
mkdir -p "$out" "$probes" || exit 1
# The log is appended to: the caller may have begun it.
: >>"$log" || exit 1
# The helpers shared with ./configure, which has read them before it reads
# this script; CMake runs the script on its own.
command -v run_logged >/dev/null 2>&1 || . "$(dirname "$0")/helpers.sh"

# ---- saying things

# setting KEY [VALUE]: how the front end spells a setting.
setting() {
  if [ "$front" = cmake ]; then
    case $1 in
      root) n=QUVASK_ROOT ;; text) n=QUVASK_TEXT_MEMBER ;;
      libs) n=QUVASK_LIBRARIES ;; pre) n=QUVASK_PRE_INCLUDES ;;
      status) n=QUVASK_STATUS_TYPE ;; handle) n=QUVASK_HANDLE_TYPE ;;
      record) n=QUVASK_RECORD_TYPE ;; typeof) n=PDLRESCTL_C_TYPEOF ;;
      cc) n=CMAKE_C_COMPILER ;; cflags) n=CMAKE_C_FLAGS ;;
      cxx) n=CMAKE_CXX_COMPILER ;; cxxflags) n=CMAKE_CXX_FLAGS ;;
      ldflags) n=CMAKE_EXE_LINKER_FLAGS ;;
    esac
    if [ $# -gt 1 ]; then printf '%s' "-D$n=$2"; else printf '%s' "$n"; fi
  else
    case $1 in
      root) n=--with-quvask ;; text) n=--with-text-member ;;
      libs) n=--with-quvask-libs ;; pre) n=--with-pre-includes ;;
      status) n=--with-status-type ;; handle) n=--with-handle-type ;;
      record) n=--with-record-type ;; typeof) n=--with-typeof ;;
      cc) n=CC ;; cflags) n=CFLAGS ;; cxx) n=CXX ;; cxxflags) n=CXXFLAGS ;;
      ldflags) n=LDFLAGS ;;
    esac
    if [ $# -gt 1 ]; then printf '%s' "$n=$2"; else printf '%s' "$n"; fi
  fi
}
# A list as the front end writes it.
list_of() {
  if [ "$front" = cmake ]; then printf '%s' "$1" | tr ' ' ';'; else printf '%s' "$1"; fi
}

say() { printf '%s\n' "$*"; printf '== %s\n' "$*" >>"$log"; }
fatal() {
  printf '\n' 
  printf '%s\n' "$*" >&2
  printf '== error: %s\n' "$*" >>"$log"
  exit 1
}

# first_line FILE ERE: the first line of a probe's output matching ERE,
# without make's summaries, the commands run, the collect2 summary or the
# caret some compilers put under the source line.
first_line() {
  awk -v pat="$2" '
    /^[A-Za-z]*make(\[[0-9]+\])?: / || /\*\*\*/ || / -o / { next }
    /collect2(\.exe)?: / || /ld returned [0-9]+ exit status/ { next }
    $0 ~ pat { sub(/^[ \t^~]+/, ""); sub(/[ \t]+$/, ""); print; exit }' "$1"
}
error_line='(^|[^-=A-Za-z])([Ee]rror|[Ff]atal)|[Cc]annot open|[Cc]annot find|No such file|, line [0-9]+: ([^w]|w[^a])|[Uu]nknown (argument|option)|[Uu]nrecognized (command[- ]line )?option'
undefined_line='(^|[^-=A-Za-z_])([Uu]ndefined|[Uu]nresolved)'
# fault NAME: the first error line of probe NAME and the files that keep it.
fault() {
  line=$(first_line "$probes/$1.log" "$error_line")
  [ -n "$line" ] || line="no error line; the whole output is in $probes/$1.log"
  printf '%s (the probe: %s.c, its output %s.log; every probe in %s)' \
    "$line" "$probes/$1" "$probes/$1" "$log"
}

# kept NAME: where probe NAME is kept.
kept() {
  printf ' (the probe: %s.c, its output %s.log; every probe in %s)' \
    "$probes/$1" "$probes/$1" "$log"
}

# ---- running probes

# c_compile NAME FLAGS...: compiles NAME.c (written by the caller) as
# store_calls.c is compiled: the C compiler, its flags, FLAGS (the store
# flags where none are given), the probe and tool directories and the
# header's.  The header's directory is given as include_flag says: "-I"
# joined to it, "-isystem " a word before it (the flag, unquoted, is
# split at its space).
c_compile() { c_run -c .o "$@"; }
# c_preprocess NAME FLAGS...: NAME.c preprocessed so, into NAME.i.
c_preprocess() { c_run -E .i "$@"; }
c_run() {
  action=$1 suffix=$2 n=$3
  shift 3
  set -- "$@" -I"$probes" -I"$tool"
  [ -z "$hdir" ] || set -- "$@" $include_flag"$hdir"
  run_logged "$n" $cc $cflags "$@" $action "$probes/$n.c" -o "$probes/$n$suffix"
}
# probe NAME SOURCE: compiles SOURCE with the store flags.
probe() {
  printf '%s' "$2" >"$probes/$1.c"
  c_compile "$1" $sflags
}
# probe_with NAME SOURCE FLAGS...: with FLAGS instead of the store flags.
probe_with() {
  n=$1
  printf '%s' "$2" >"$probes/$n.c"
  shift 2
  c_compile "$n" "$@"
}
# plain_without PATTERN NAME SOURCE: SOURCE compiles with neither the
# store flags nor the C flags that match PATTERN (a case pattern), where
# there are such; those flags in $dropped.
plain_without() {
  pattern=$1
  shift
  dropped= others=
  for f in $cflags; do
    case $f in $pattern) dropped="$dropped $f" ;; *) others="$others $f" ;; esac
  done
  [ -n "$dropped" ] || return 1
  dropped=${dropped# }
  kept_cflags=$cflags
  cflags=$others
  probe_with "$@"
  rc_=$?
  cflags=$kept_cflags
  return $rc_
}

std_headers='#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <stdio.h>
'

# ---- the C++ compiler

# cxx_takes NAME ARG...: the C++ compiler, run with ARG (as probe NAME),
# succeeds with no word of an unknown option.
cxx_takes() {
  n=$1
  shift
  run_logged "$n" $cxx "$@" &&
    ! says "$probes/$n.log" '([Uu]nknown|[Uu]nrecognized|[Uu]nsupported|[Ii]nvalid|[Ii]llegal) ([-a-z]+ )?(option|argument)'
}

# cxx_mode: the tool's source is C++98, compiled so, strictly where the
# compiler has a switch for it; the switches found (cxx98) go into the C++
# flags of every probe after this.
cxx_mode() {
  checking "how the C++ compiler compiles C++98"
  printf 'int main() { return 0; }\n' >"$probes/cxx98.cc"
  cxx98=
  for flags in "-std=c++98 -pedantic-errors" "-std=c++98" ""; do
    if cxx_takes cxx98 $cppflags $cxxflags $flags -c "$probes/cxx98.cc" -o "$probes/cxx98.o"; then
      cxx98=$flags
      break
    fi
  done
  if ! run_logged cxx-tool $cxx $cppflags $cxxflags $cxx98 -I"$tool" \
      -c "$tool/pdlresctl.cc" -o "$probes/pdlresctl.o"; then
    result no
    fatal "The C++ compiler ($cxx $cxxflags $cxx98) does not compile tools/pdlresctl/pdlresctl.cc: $(first_line "$probes/cxx-tool.log" "$error_line") (its output: $probes/cxx-tool.log; every probe in $log)"
  fi
  result "${cxx98:-its own mode}"
}

# cxx_static_runtime: whether the C++ compiler's link takes the C++
# runtime into the program (then the tool needs only the system's C
# library and the store on the host); its switches (static_runtime) go
# into every C++ link after this, never the C compiler's.
cxx_static_runtime() {
  checking "whether the C++ compiler links its runtime into the program"
  printf 'int main() { return 0; }\n' >"$probes/static-runtime.cc"
  static_runtime=
  if cxx_takes static-runtime $cxxflags $ldflags -static-libstdc++ -static-libgcc \
      "$probes/static-runtime.cc" -o "$probes/static-runtime"; then
    static_runtime="-static-libstdc++ -static-libgcc"
    result yes
  else
    result no
  fi
}

# ---- the C compiler

# c_accepts NAME FLAGS...: a clean source (the standard headers, a call of
# a function with a prototype and one without, C99's long long) compiles
# with FLAGS, with no word of an unknown option.
c_accepts() {
  n=$1
  shift
  printf '%s' "${std_headers}int probe_old();
int probe_new(int n);
int probe(void);
int probe(void) {
  long long wide = 1;
  int i = probe_old(1);
  return i + probe_new(1) + (int)wide;
}
" >"$probes/$n.c"
  c_compile "$n" "$@" || return 1
  ! says "$probes/$n.log" '([Uu]nknown|[Uu]nrecognized|[Uu]nsupported|[Ii]nvalid|[Ii]llegal|[Ii]gnored) ([a-z]+ )?(option|argument)'
}

mismatch_size_source='void probe_f(long long *p);
void probe(void) {
  int i = 0;
  probe_f(&i);
}
'
mismatch_sign_source='void probe_f(unsigned int *p);
void probe(void) {
  int i = 0;
  probe_f(&i);
}
'
mismatch_enum_source='enum probe_e { PROBE_NEGATIVE = -1, PROBE_POSITIVE = 1 };
void probe_f(enum probe_e *p);
void probe(void) {
  unsigned int i = 0;
  probe_f(&i);
}
'
mismatch_undeclared_source='void probe(void) {
  probe_undeclared(0);
}
'
mismatch_pointer_source='int probe_f(void);
char *probe(void) {
  char *p = probe_f();
  return p;
}
'
# Every kind, in the order they are tried.
mismatch_kinds="size sign enum undeclared pointer"
mismatch_text() {
  case $1 in
    size) echo "a pointer to an integer of another size" ;;
    sign) echo "a pointer to an integer of another signedness" ;;
    enum) echo "a pointer to an unsigned int for a pointer to a signed enum" ;;
    undeclared) echo "a call of an undeclared function" ;;
    pointer) echo "an int converted to a pointer" ;;
  esac
}

# refusals LABEL FLAGS...: the mismatches refused with FLAGS, in $refused
# (and their count in $count), each said.
refusals() {
  label=$1
  shift
  refused= count=0
  for kind in $mismatch_kinds; do
    eval "src=\$mismatch_${kind}_source"
    checking "whether the C compiler ($*) refuses $(mismatch_text $kind)"
    if probe_with "mismatch-$kind-$label" "$src" "$@"; then
      result no
    else
      result yes
      refused="$refused $kind"
      count=$((count + 1))
    fi
  done
}

# c_signature: what the compiler's verdict depends on: the compiler's own
# bytes (a compiler replaced in place under the same path, whatever its
# time stamp, is judged again), its command and flags.
c_signature() {
  program_signature "$cc" "$cflags"
}
# program_signature COMMAND FLAGS: a checksum of the command's program
# file, the command and the flags.
program_signature() {
  flags_=$2
  set -- $1
  path=$1
  case $path in
    */*) ;;
    *) path=$(command -v "$path" 2>/dev/null) ;;
  esac
  sum=none
  if [ -n "$path" ] && [ -f "$path" ]; then sum=$(cksum <"$path"); fi
  printf '%s' "$sum|$*|$flags_" | cksum
}

# c_pic: the switch that makes the C compiler's code position-independent
# (the store calls go into a tool that may be a position-independent
# executable, where code that is not needs text relocations), added to the
# flags.  A switch counts where it compiles, draws no word of an unknown or
# ignored option and changes the object code: a compiler that takes it and
# goes on as before (tcc, whose code needs none) gets none.
pic_source='int probe_pic_value = 1;
int probe_pic_f(void) { return probe_pic_value; }
int probe_pic_g(void) { return probe_pic_f() + probe_pic_value; }
'
c_pic() {
  pic_flag=
  checking "the C compiler's switch for position-independent code"
  printf '%s' "$pic_source" >"$probes/pic.c"
  if ! run_logged pic $cc $cflags -c "$probes/pic.c" -o "$probes/pic.o"; then
    result none
    return
  fi
  same=
  for f in -fPIC -fpic -KPIC; do
    run_logged "pic$f" $cc $cflags "$f" -c "$probes/pic.c" -o "$probes/pic$f.o" || continue
    ! says "$probes/pic$f.log" '([Uu]nknown|[Uu]nrecognized|[Uu]nsupported|[Ii]nvalid|[Ii]llegal|[Ii]gnored) ([a-z]+ )?(option|argument)' || continue
    if cmp -s "$probes/pic.o" "$probes/pic$f.o"; then
      same="$same $f"
      continue
    fi
    pic_flag=$f
    break
  done
  if [ -n "$pic_flag" ]; then
    result "$pic_flag"
    cflags="$cflags $pic_flag"
  elif [ -n "$same" ]; then
    result "none (its code is the same with$same)"
  else
    result none
  fi
}

c_refused() {
  if [ -n "$cache" ]; then
    { printf 'signature=%s\n' "$signature"; printf 'refused=%s\n' "$1"; } >"$cache"
  fi
  fatal "$1"
}

c_compiler() {
  signature=$(c_signature)
  if [ -n "$cache" ] && [ -f "$cache" ] &&
      [ "$(sed -n 's/^signature=//p' "$cache")" = "$signature" ]; then
    why=$(sed -n 's/^refused=//p' "$cache")
    [ -z "$why" ] || fatal "$why"
    sflags=$(sed -n 's/^store_cflags=//p' "$cache")
    tells_width=$(sed -n 's/^tells_width=//p' "$cache")
    tells_signedness=$(sed -n 's/^tells_signedness=//p' "$cache")
    found_typeof=$(sed -n 's/^typeof=//p' "$cache")
    c_mode=$(sed -n 's/^c_mode=//p' "$cache")
    [ -z "$c_mode" ] || cflags="$cflags $c_mode"
    pic_flag=$(sed -n 's/^pic_flag=//p' "$cache")
    [ -z "$pic_flag" ] || cflags="$cflags $pic_flag"
    say "The C compiler ($cc $cflags) as judged before: store flags $sflags"
    verdict=$(sed -n 's/^verdict=//p' "$cache")
    [ -z "$verdict" ] || say "$verdict"
    c_rechecked=
    return
  fi
  c_rechecked=yes
  [ -z "$cache" ] || rm -f "$cache"

  # A C99 mode: the one the flags name, else the compiler's own, else
  # the first C99 mode with extensions it takes.
  checking "whether the C compiler ($cc $cflags) compiles C99 with the standard headers"
  if c_accepts accepts-nothing; then
    result yes
  else
    # (A C mode the front end adds itself, build_c_mode, is no mode the
    # administrator gave.)
    given_std=
    for f in $cflags; do
      [ "$f" != "$build_c_mode" ] || continue
      case $f in -std=*|-xc99*|-qlanglvl=*|-AC*) given_std=$f ;; esac
    done
    if [ -n "$given_std" ]; then
      result no
      c_refused "The C compiler ($cc) with $given_std (in $(setting cflags)) does not compile C99 with the standard headers: $(fault accepts-nothing). The store calls are C99 in the compiler's own mode: give a C99 mode such as -std=gnu99, or none"
    fi
    mode=
    for f in -std=gnu99 -xc99=all -qlanglvl=extc99 -AC99; do
      if c_accepts "accepts-mode$f" "$f"; then mode=$f; break; fi
    done
    if [ -z "$mode" ]; then
      result no
      c_refused "The C compiler ($cc) does not compile a source that includes only <limits.h>, <stddef.h>, <stdint.h>, <sys/types.h> and <stdio.h>: $(fault accepts-nothing)"
    fi
    result "with $mode"
    cflags="$cflags $mode"
    c_mode=$mode
  fi
  c_pic

  warnings=
  checking "the warning flags the C compiler takes"
  if c_accepts accepts-warnings -Wall -Wextra; then
    warnings="-Wall -Wextra"
  else
    for f in -Wall -Wextra; do
      if c_accepts "accepts$f" "$f"; then warnings="$warnings $f"; fi
    done
  fi
  result "${warnings:-none}"

  targeted="-Werror=incompatible-pointer-types -Werror=pointer-sign -Werror=implicit-function-declaration -Werror=int-conversion"
  kept= chosen=$warnings
  set -- $mismatch_kinds
  kinds=$#
  if c_accepts accepts-targeted $warnings $targeted; then
    refusals targeted $warnings $targeted
    most=$count best=$refused
    if [ "$most" -eq "$kinds" ]; then
      chosen="$warnings $targeted"
    else
      refusals warnings $warnings
      if [ "$count" -lt "$most" ]; then
        kept=$targeted
        chosen="$warnings $kept"
      else
        most=$count best=$refused
      fi
    fi
  else
    refusals warnings $warnings
    most=$count best=$refused
  fi
  if [ "$most" -lt "$kinds" ]; then
    for switch in -Werror -errwarn=%all -errwarn; do
      name=$(printf '%s' "$switch" | tr -c 'A-Za-z0-9\n' '-' | sed 's/^-*//')
      for over in own warnings; do
        if [ "$over" = own ]; then
          flags="$kept $switch"
        elif [ -n "$warnings" ]; then
          flags="$warnings $kept $switch"
        else
          continue
        fi
        if ! c_accepts "accepts-$name-$over" $flags; then
          say "The C compiler does not take $flags: a clean source does not compile with it"
          continue
        fi
        refusals "$name-$over" $flags
        if [ "$count" -gt "$most" ]; then
          most=$count best=$refused chosen=$flags
        fi
        [ "$most" -lt "$kinds" ] || break
      done
      [ "$most" -lt "$kinds" ] || break
    done
  fi
  sflags=$(echo $chosen)
  tells_width= tells_signedness=
  case " $best " in
    *' size '*)
      tells_width=yes
      case " $best " in *' sign '*) case " $best " in *' enum '*) tells_signedness=yes ;; esac ;; esac ;;
  esac
  verdict=
  if [ -z "$tells_width" ]; then
    verdict="The C compiler ($sflags) refuses no pointer to an integer of another size, with any switch tried: it cannot tell the status word's type"
  elif [ -z "$tells_signedness" ]; then
    verdict="The C compiler ($sflags) tells the status word's width, not its signedness: a 32-bit word of either signedness is reached through the other"
  fi
  [ -z "$verdict" ] || say "$verdict"

  # What the checks here and in store_calls.c are made of, each seen to be
  # an error before it is relied on.
  for proof in negative-array complement-double assign-array; do
    case $proof in
      negative-array)
        what="an array of negative size"
        src='typedef char probe_negative[sizeof(char) == 2 ? 1 : -1];
'
        use="the checks of the status word's width, the handle's size, the layout and the text member, here and in store_calls.c, are such arrays" ;;
      complement-double)
        what="~ applied to a double"
        src='typedef char probe_complement[sizeof(~(double)0)];
'
        use="the checks that the status word is an integer and that the text member points to characters apply ~ to them" ;;
      assign-array)
        what="an assignment to an array"
        src='struct probe_record { char text[4]; };
void probe(struct probe_record *probe_rec) {
  probe_rec->text = 0;
}
'
        use="the check that the text member is a pointer, not an array, assigns to it" ;;
    esac
    checking "whether the C compiler refuses $what"
    if probe "$proof" "$src"; then
      result no
      c_refused "The C compiler ($cc) compiles $what ($probes/$proof.c) without an error: $use, so with it a store that breaks them would build. Use another C compiler ($(setting cc))"
    fi
    result yes
  done

  # Its typeof.
  found_typeof=
  checking "the C compiler's typeof"
  for keyword in __typeof__ typeof __typeof; do
    if probe "typeof-$keyword" "int probe_f(void);
$keyword(probe_f()) probe_int;
$keyword(*&probe_int) *probe_pointer = &probe_int;
"; then
      found_typeof=$keyword
      break
    fi
  done
  result "${found_typeof:-none}"

  if [ -n "$cache" ]; then
    {
      printf 'signature=%s\n' "$signature"
      printf 'store_cflags=%s\n' "$sflags"
      printf 'tells_width=%s\n' "$tells_width"
      printf 'tells_signedness=%s\n' "$tells_signedness"
      printf 'typeof=%s\n' "$found_typeof"
      printf 'c_mode=%s\n' "${c_mode:-}"
      printf 'pic_flag=%s\n' "$pic_flag"
      printf 'verdict=%s\n' "$verdict"
    } >"$cache"
  fi
}

# ---- the store

find_store() {
  if [ -n "$header" ]; then
    hdir=$header
    hfile=$hdir/quvask.h
    library=
    return
  fi
  checking "for $root/include/quvask.h"
  [ -f "$root/include/quvask.h" ] || {
    result no
    fatal "$(setting root "$root"): there is no include/quvask.h"
  }
  result yes
  hdir=$root/include
  hfile=$hdir/quvask.h
  checking "for $root/lib/libquvask"
  library=
  set +f
  for f in "$root/lib/libquvask.so" "$root/lib/libquvask.a" "$root/lib"/libquvask.so.*; do
    if [ -f "$f" ]; then library=$f; break; fi
  done
  set -f
  [ -n "$library" ] || {
    result no
    fatal "$(setting root "$root"): there is no lib/libquvask.a or lib/libquvask.so*"
  }
  result "$library"
}

# The preamble of every probe of the header: what store_calls.c includes
# before it, in that order, and the pack pragma after it.
make_preamble() {
  includes=
  for name in $pre_includes; do
    case $name in
      '<'*'>'|'"'*'"') ;;
      *[!A-Za-z0-9_./+-]*|'')
        fatal "$(setting pre "$(list_of "$pre_includes")"): $name is no header name; name headers as $(setting pre "$(list_of 'sys/time.h netinet/in.h')")" ;;
      *) name="<$name>" ;;
    esac
    includes="$includes#include $name
"
  done
  printf '/* Generated by the configure: what %s needs included\n * before it, after <sys/types.h> and <stdio.h> (%s). */\n%s' \
    "$hfile" "$(setting pre)" "$includes" >"$probes/store_includes.h"
  preamble="$std_headers#include \"store_includes.h\"
#include \"quvask.h\"
#pragma pack()
"
}

# The six calls as store_calls.c makes them, with typed variables (an
# operation that is a macro may use an argument as an lvalue): in a
# function whose status word is ST, with handle and record types known.
# QV_FreeVal is a statement, as there: its result is never used, and it
# may be a macro that is a statement of its own (do { ... } while (0)).
calls() {
  printf '  (void)QV_GetValue(probe_h, probe_s, probe_s, &probe_v, %s);\n' "$1"
  printf '  (void)QV_EncodeString(probe_s, %s);\n' "$1"
  printf '  (void)QV_PutValue(probe_h, probe_s, probe_s, probe_rp, %s);\n' "$1"
  printf '  QV_FreeVal(probe_rp, %s);\n' "$1"
  printf '  (void)QV_CloseFile(probe_h, %s);\n' "$1"
}
# status_source TYPE [EXTRA [BEFORE [TEXT]]]: a probe whose six calls take
# a TYPE * status word (and EXTRA, after them; BEFORE, before the
# function), and texts as TEXT * (char *).
status_source() {
  printf '%s%s' "$preamble" "${3:-}"
  printf 'void probe_status(%s *probe_st) {\n  %s *probe_s = 0;\n' "$1" "${4:-char}"
  declare_types
  printf '  probe_h = QV_OpenFile(probe_s, probe_s, probe_st);\n'
  calls probe_st
  printf '%s}\n' "${2:-}"
}
# declare_types [handle|record]: the handle probe_h and the record probe_v
# (and a pointer to it, probe_rp), or the one named, as named or by
# typeof, from probe_s and probe_st.
declare_types() {
  case ${1:-both} in handle|both)
    if [ -n "$handle_type" ]; then
      printf '  %s probe_h;\n' "$handle_type"
    else
      printf '  %s(QV_OpenFile(probe_s, probe_s, probe_st)) probe_h;\n' "$typeof"
    fi ;;
  esac
  case ${1:-both} in record|both)
    if [ -n "$record_type" ]; then
      printf '  %s probe_v, *probe_rp = &probe_v;\n' "$record_type"
    else
      printf '  %s(*QV_EncodeString(probe_s, probe_st)) probe_v, *probe_rp = &probe_v;\n' "$typeof"
    fi ;;
  esac
}

ops="QV_OpenFile QV_GetValue QV_EncodeString QV_PutValue QV_FreeVal QV_CloseFile"

# header_declares: the six operations, each a function (by its address)
# or a macro.  Where not: does the header compile, which operation is
# missing, or is it a warning the store flags make an error?
header_declares() {
  checking "whether $hfile declares the six operations"
  src="${preamble}void probe_declarations(void) {
"
  for op in $ops; do
    src="$src#ifndef $op
  (void)&$op;
#endif
"
  done
  src="$src}
"
  if probe declares "$src"; then result yes; return; fi
  result no
  if ! probe header-compiles "${preamble}int probe_header;
"; then
    if probe_with header-compiles-plain "${preamble}int probe_header;
"; then
      fatal "$hfile draws a warning that the store flags ($sflags) make an error: $(fault header-compiles)"
    fi
    if plain_without '-std=*' header-compiles-own-mode "${preamble}int probe_header;
"; then
      fatal "$hfile does not compile as C with $dropped (in $(setting cflags)): $(fault header-compiles). It compiles in the C compiler's own mode: give a C mode the header takes (such as -std=gnu99), or none"
    fi
    if plain_without '-Werror*' header-compiles-warnings "${preamble}int probe_header;
"; then
      fatal "$hfile draws a warning that the C flags ($dropped) make an error: $(fault header-compiles)"
    fi
    fatal "$hfile does not compile as C: $(fault header-compiles). It is included after <limits.h>, <stddef.h>, <stdint.h>, <sys/types.h> and <stdio.h>; name any other header it needs first with $(setting pre '<header> ...') (such as sys/time.h)"
  fi
  for op in $ops; do
    osrc="${preamble}void probe_$op(void) {
#ifndef $op
  (void)&$op;
#endif
}
"
    if ! probe "declares-$op" "$osrc"; then
      if probe_with "declares-$op-plain" "$osrc"; then
        fatal "$hfile: $op draws a warning that the store flags ($sflags) make an error: $(fault "declares-$op")"
      fi
      if plain_without '-Werror*' "declares-$op-warnings" "$osrc"; then
        fatal "$hfile: $op draws a warning that the C flags ($dropped) make an error: $(fault "declares-$op-plain")"
      fi
      fatal "$hfile does not declare $op ($(fault "declares-$op"))"
    fi
  done
  fatal "$hfile: the six operations do not compile together ($(fault declares))"
}

# store_headers: quvask.h, the headers of the store's own it includes and
# those the pre-includes name that stand beside it, each once: a header
# of the store's is one found in its include directory, or beside the
# file that includes it by "...".
store_headers() {
  seen= todo=
  for name in $pre_includes; do
    name=${name#[<\"]}
    name=${name%[>\"]}
    [ ! -f "$hdir/$name" ] || todo="$todo $hdir/$name"
  done
  todo="$todo $hfile"
  while [ -n "$todo" ]; do
    set -- $todo
    f=$1
    shift
    todo="$*"
    case " $seen " in *" $f "*) continue ;; esac
    seen="$seen $f"
    printf '%s\n' "$f"
    here=$(dirname "$f")
    for inc in $(sed -n 's/^[ 	]*#[ 	]*include[ 	]*\([<"]\)\([A-Za-z0-9_./+-]*\)[>"].*/\1\2/p' "$f"); do
      case $inc in
        '"'*) inc=${inc#?}; [ ! -f "$here/$inc" ] || { todo="$todo $here/$inc"; continue; } ;;
        *) inc=${inc#?} ;;
      esac
      [ ! -f "$hdir/$inc" ] || todo="$todo $hdir/$inc"
    done
  done
}

# c_text FILE...: the files' C text without comments (each a space, as C
# reads it; string and character literals kept whole, so that a "/*" in
# one opens nothing) and with continued lines joined.
c_text() {
  awk '
{ buf = buf $0 "\n" }
END {
  gsub(/\\\n/, "", buf)
  out = ""
  while (match(buf, /\/\*|\/\/|["\047]/)) {
    out = out substr(buf, 1, RSTART - 1)
    open = substr(buf, RSTART, RLENGTH)
    buf = substr(buf, RSTART + RLENGTH)
    if (open == "/*") {
      i = index(buf, "*/")
      buf = i > 0 ? substr(buf, i + 2) : ""
      out = out " "
    } else if (open == "//") {
      i = index(buf, "\n")
      buf = i > 0 ? substr(buf, i) : ""
    } else {
      # A literal, to its closing quote (an escaped one skipped) or the
      # end of its line.
      for (i = 1; i <= length(buf); i++) {
        c = substr(buf, i, 1)
        if (c == "\\") { i++; continue }
        if (c == open || c == "\n") break
      }
      out = out open substr(buf, 1, i)
      buf = substr(buf, i + 1)
    }
  }
  printf "%s", out buf
}' "$@"
}

# matches ERE: every match of ERE in the input, one a line (grep -o is
# not POSIX).  ERE passes through awk -v: no backslashes in it.
matches() {
  awk -v re="$1" '{
    line = $0
    while (match(line, re)) {
      print substr(line, RSTART, RLENGTH)
      line = substr(line, RSTART + RLENGTH)
    }
  }'
}

# add_form NAME SOURCE: a form the header uses, and a probe source whose
# arrays have a negative size where the compiler lays it out otherwise
# than its definition says.
add_form() {
  nforms=$((nforms + 1))
  printf '%s\n' "$1" >"$probes/form-$nforms.name"
  printf '%s' "$2" >"$probes/form-$nforms.src"
  forms="$forms, $1"
  src="$src$2"
}

# attribute_forms FILE...: the attributes by which the files (C headers)
# can move the text member, one a line, each followed by the macro it is
# written through, where one of the files defines it so (macros of macros
# followed, a function macro's arguments dropped):
#   packed FORM      FORM where it stands: before (on a struct, before its
#                    body), after (on a struct, after its body), member (on
#                    a member, inside a body), typedef (on a typedef's
#                    name, outside any body), unknown (at file scope, or
#                    the word outside any attribute)
#   aligned N FORM   N the alignment, "none" where it is not a number
#   mode M FORM      M the machine mode (__DI__, SI, word)
attribute_forms() {
  c_text "$@" | awk '
function word_re(w) { return "(^|[^A-Za-z0-9_])" w "([^A-Za-z0-9_]|$)" }
function expand(t, name, body, fn,    out, i, j, depth, c, re) {
  re = word_re(name)
  out = ""
  while (match(t, re)) {
    i = RSTART
    if (substr(t, i, 1) != substr(name, 1, 1)) i++
    out = out substr(t, 1, i - 1)
    t = substr(t, i + length(name))
    if (fn) {
      j = 1
      while (substr(t, j, 1) ~ /[ \t]/) j++
      if (substr(t, j, 1) == "(") {
        depth = 0
        for (; j <= length(t); j++) {
          c = substr(t, j, 1)
          if (c == "(") depth++
          else if (c == ")" && --depth == 0) break
        }
        t = substr(t, j + 1)
      }
    }
    out = out " " body " "
  }
  return out t
}
function mark(b, name,    out) {
  out = ""
  while (match(b, /__attribute(__)?[ \t]*\(/)) {
    out = out substr(b, 1, RSTART - 1) "__attribute__@" name "@("
    b = substr(b, RSTART + RLENGTH)
  }
  return out b
}
# Where an attribute stands, from the text before it.
function position(b,    opens, closes, depth, last, i, c) {
  sub(/[ \t]+$/, "", b)
  if (b ~ /(^|[^A-Za-z0-9_])(struct|union)$/) return "before"
  if (b ~ /\}$/) return "after"
  opens = gsub(/\{/, "{", b)
  closes = gsub(/\}/, "}", b)
  if (opens > closes) return "member"
  depth = 0
  last = 0
  for (i = 1; i <= length(b); i++) {
    c = substr(b, i, 1)
    if (c == "{") depth++
    else if (c == "}") depth--
    else if (c == ";" && depth == 0) last = i
  }
  if (substr(b, last + 1) ~ /^[ \t]*typedef([^A-Za-z0-9_]|$)/) return "typedef"
  return "unknown"
}
{ buf = buf $0 "\n" }
END {
  packed = word_re("(__)?packed(__)?")
  aligned = word_re("(__)?aligned(__)?")
  mode = word_re("(__)?mode(__)?")
  n = split(buf, lines, "\n")
  text = ""
  nm = 0
  for (k = 1; k <= n; k++) {
    l = lines[k]
    if (l ~ /^[ \t]*#/) {
      if (match(l, /^[ \t]*#[ \t]*define[ \t]+[A-Za-z_][A-Za-z0-9_]*/)) {
        name = substr(l, RSTART, RLENGTH)
        sub(/^[ \t]*#[ \t]*define[ \t]+/, "", name)
        body = substr(l, RSTART + RLENGTH)
        fn = 0
        if (body ~ /^\(/) { fn = 1; sub(/^\([^)]*\)/, "", body) }
        nm++
        mname[nm] = name; mbody[nm] = body; mfn[nm] = fn
      }
      continue
    }
    text = text " " l
  }
  # The macros that write one of the attributes, through others too; each
  # attribute marked with the name of the macro that writes it.
  for (m = 1; m <= nm; m++)
    if (mbody[m] ~ packed || mbody[m] ~ aligned || mbody[m] ~ mode) {
      mwrites[m] = 1
      mbody[m] = mark(mbody[m], mname[m])
    }
  for (round = 0; round < 4; round++)
    for (m = 1; m <= nm; m++)
      for (p = 1; p <= nm; p++)
        if (p != m && mwrites[p] && mbody[m] ~ word_re(mname[p])) {
          mbody[m] = mark(expand(mbody[m], mname[p], mbody[p], mfn[p]), mname[m])
          mwrites[m] = 1
        }
  for (m = 1; m <= nm; m++)
    if (mwrites[m]) text = expand(text, mname[m], mbody[m], mfn[m])
  # Each attribute, by where it stands.
  rest = text
  left = ""
  while (match(rest, /__attribute(__)?(@[A-Za-z0-9_]*@)?[ \t]*\(/)) {
    start = RSTART
    open = RSTART + RLENGTH - 1
    head = substr(rest, RSTART, RLENGTH)
    via = ""
    if (match(head, /@[A-Za-z0-9_]*@/)) via = " " substr(head, RSTART + 1, RLENGTH - 2)
    depth = 0
    for (j = open; j <= length(rest); j++) {
      c = substr(rest, j, 1)
      if (c == "(") depth++
      else if (c == ")" && --depth == 0) break
    }
    inner = substr(rest, open, j - open + 1)
    before = left substr(rest, 1, start - 1)
    rest = substr(rest, j + 1)
    left = before " "
    if (inner !~ packed && inner !~ aligned && inner !~ mode) continue
    form = position(before)
    if (inner ~ packed) print "packed " form via
    a = inner
    while (match(a, aligned)) {
      a = substr(a, RSTART + RLENGTH - 1)
      num = "none"
      if (match(a, /^[^A-Za-z0-9_]?[ \t]*\([ \t]*[0-9]+[ \t]*\)/)) {
        num = substr(a, RSTART, RLENGTH)
        gsub(/[^0-9]/, "", num)
      }
      print "aligned " num " " form via
    }
    a = inner
    while (match(a, mode)) {
      a = substr(a, RSTART + RLENGTH - 1)
      if (match(a, /^[^A-Za-z0-9_]?[ \t]*\([ \t]*[A-Za-z0-9_]+[ \t]*\)/)) {
        name = substr(a, RSTART, RLENGTH)
        gsub(/[^A-Za-z0-9_]/, "", name)
        print "mode " name " " form via
      }
    }
  }
  # A word of them outside any attribute: the form is not told apart.
  if ((left rest) ~ packed) print "packed unknown"
  if ((left rest) ~ aligned) print "aligned none unknown"
}'
}

# pack_arguments FILE...: the argument of each #pragma pack (or
# _Pragma("pack(...)")) in the files, one a line.
pack_arguments() {
  c_text "$@" | tr '\n' ' ' |
    matches '(#[ 	]*pragma|_Pragma[ 	]*[(][ 	]*")[ 	]*pack[ 	]*[(][^)]*[)]' |
    sed 's/^.*pack[ 	]*(//; s/)$//'
}

# header_text: the store's headers ($files) and what they write that
# compilers read differently: a #pragma pack with an argument that is not
# a number, push or pop (a macro: GCC ignores it, Clang and tcc take its
# value) is refused by name.
header_text() {
  files=$(store_headers)
  for f in $files; do
    pack_arguments "$f" | while IFS= read -r args; do
      rest=$args
      while [ -n "$rest" ]; do
        word=${rest%%,*}
        case $rest in *,*) rest=${rest#*,} ;; *) rest= ;; esac
        word=$(echo $word)
        case $word in
          ''|push|pop) ;;
          *[!0-9]*) printf '%s\n' "$args" "$word"; exit ;;
        esac
      done
    done >"$probes/pack-arguments"
    if [ -s "$probes/pack-arguments" ]; then
      args=$(sed -n 1p "$probes/pack-arguments")
      word=$(sed -n 2p "$probes/pack-arguments")
      fatal "$f: #pragma pack($args) packs by $word, which is not a number, push or pop: C compilers read such a pack differently (GCC ignores it, Clang and tcc take a macro's value), so where the store's library has the record's text member cannot be told; the store's header must give the pack a number"
    fi
  done
}

# through KIND WORD FORM: the macros the attribute KIND (with its WORD, or
# any) in FORM (or any) is written through, as $aforms (attribute_forms)
# has them, said.
through() {
  vias=$(printf '%s\n' "$aforms" | awk -v k="$1" -v w="$2" -v f="$3" '
    $1 == k && (w == "" || $2 == w) && (f == "" || $(k == "packed" ? 2 : 3) == f) {
      print $(k == "packed" ? 3 : 4) }' | sort -u)
  list=
  for via in $vias; do list="$list, $via"; done
  [ -z "$list" ] || printf ' (through the macro %s)' "${list#, }"
}

# header_layout: each form of the header's text (and its store headers')
# that can move the text member, laid out by the compiler as the form's
# definition says, in the header's own context.
header_layout() {
  text=$(c_text $files | tr '\n' ' ')
  forms= src= nforms=0
  pragma='(#[ 	]*pragma|_Pragma[ 	]*[(][ 	]*")[ 	]*pack'
  # #pragma pack(N) and pack(push, N): a member aligned to min(N, its own).
  for n in $(pack_arguments $files | sed -n 's/^.*,//; s/^[ 	]*\([0-9][0-9]*\)[ 	]*$/\1/p' | sort -u); do
    add_form "#pragma pack($n)" "struct probe_natural_ll_$n { char c; long long x; };
struct probe_natural_p_$n { char c; void *x; };
#pragma pack($n)
struct probe_pack_$n { char c; long long l; char d; void *p; };
#pragma pack()
#define PROBE_LL ($n < offsetof(struct probe_natural_ll_$n, x) ? $n : offsetof(struct probe_natural_ll_$n, x))
#define PROBE_P ($n < offsetof(struct probe_natural_p_$n, x) ? $n : offsetof(struct probe_natural_p_$n, x))
typedef char probe_pack_${n}_l[offsetof(struct probe_pack_$n, l) == PROBE_LL ? 1 : -1];
typedef char probe_pack_${n}_p[offsetof(struct probe_pack_$n, p) == (offsetof(struct probe_pack_$n, d) + PROBE_P) / PROBE_P * PROBE_P ? 1 : -1];
#undef PROBE_LL
#undef PROBE_P
"
  done
  if [ "$nforms" = 0 ] && printf '%s\n' "$text" | grep -E -q "$pragma"; then
    add_form "#pragma pack" '#pragma pack(1)
struct probe_pragma { char c; int i; };
#pragma pack()
typedef char probe_pragma_packed[sizeof(struct probe_pragma) == 1 + sizeof(int) ? 1 : -1];
'
  fi
  # The attributes: only the forms the headers write, each named with the
  # macros it is written through; for packed, all three where a form is
  # not told apart.
  aforms=$(attribute_forms $files)
  pforms=$(printf '%s\n' "$aforms" | awk '$1 == "packed" { print $2 }' | sort -u)
  case $pforms in *unknown*|*typedef*) pforms="before after member" ;; esac
  for pform in $pforms; do
    case $pform in
      before) add_form "the packed attribute on a struct, before its body$(through packed '' before)" 'struct __attribute__((__packed__)) probe_before { char c; int i; };
typedef char probe_packed_before[offsetof(struct probe_before, i) == 1 ? 1 : -1];
' ;;
      after) add_form "the packed attribute on a struct, after its body$(through packed '' after)" 'struct probe_after { char c; int i; } __attribute__((__packed__));
typedef char probe_packed_after[offsetof(struct probe_after, i) == 1 ? 1 : -1];
' ;;
      member) add_form "the packed attribute on a member$(through packed '' member)" 'struct probe_member { char c; char *p __attribute__((__packed__)); };
typedef char probe_packed_member[offsetof(struct probe_member, p) == 1 ? 1 : -1];
' ;;
    esac
  done
  # aligned(N) on a member or a struct: at least N and its own; on a
  # typedef, exactly N (lowered too).
  for n in $(printf '%s\n' "$aforms" | awk '$1 == "aligned" && $2 != "none" && $3 != "typedef" { print $2 }' | sort -u); do
    add_form "the aligned($n) attribute$(through aligned "$n" '')" "struct probe_aligned_$n { char c; char *p __attribute__((__aligned__($n))); };
struct probe_aligned_struct_$n { char c; } __attribute__((__aligned__($n)));
#define PROBE_MAX(a, b) ((a) > (b) ? (a) : (b))
struct probe_natural_text_$n { char c; char *x; };
typedef char probe_aligned_member_$n[offsetof(struct probe_aligned_$n, p) == PROBE_MAX($n, offsetof(struct probe_natural_text_$n, x)) ? 1 : -1];
typedef char probe_aligned_whole_$n[sizeof(struct probe_aligned_struct_$n) % $n == 0 ? 1 : -1];
#undef PROBE_MAX
"
  done
  for n in $(printf '%s\n' "$aforms" | awk '$1 == "aligned" && $2 != "none" && $3 == "typedef" { print $2 }' | sort -u); do
    add_form "the aligned($n) attribute on a typedef$(through aligned "$n" typedef)" "typedef char *probe_aligned_type_$n __attribute__((__aligned__($n)));
struct probe_aligned_typedef_$n { char c; probe_aligned_type_$n p; };
typedef char probe_aligned_typedef_check_$n[offsetof(struct probe_aligned_typedef_$n, p) == $n ? 1 : -1];
"
  done
  if printf '%s\n' "$aforms" | awk '$1 == "aligned" && $2 == "none" { found = 1 } END { exit !found }'; then
    add_form "the aligned attribute$(through aligned none '')" 'struct probe_aligned { char c; char *p __attribute__((__aligned__)); };
struct probe_natural_long_double { char c; long double x; };
typedef char probe_aligned_member[offsetof(struct probe_aligned, p) >= offsetof(struct probe_natural_long_double, x) ? 1 : -1];
'
  fi
  # A machine mode: an integer of that many bytes.
  for m in $(printf '%s\n' "$aforms" | awk '$1 == "mode" { print $2 }' | sort -u); do
    case $m in
      QI|__QI__|byte|__byte__) bytes=1 ;; HI|__HI__) bytes=2 ;; SI|__SI__) bytes=4 ;;
      DI|__DI__) bytes=8 ;; TI|__TI__) bytes=16 ;;
      word|__word__|pointer|__pointer__) bytes='sizeof(void *)' ;;
      *) continue ;;
    esac
    add_form "the mode($m) attribute$(through mode "$m" '')" "typedef int probe_mode_$m __attribute__((__mode__($m)));
typedef char probe_mode_check_$m[sizeof(probe_mode_$m) == $bytes ? 1 : -1];
"
  done
  [ "$nforms" -gt 0 ] || return 0
  forms=${forms#, }
  checking "whether the C compiler lays out a record by $forms as defined"
  if probe layout "$preamble$src"; then
    result yes
    say "The C compiler lays out a record by $forms as $hfile does"
    return
  fi
  result no
  # Each form alone, to name those it lays out otherwise.
  wrong= k=0
  while [ $k -lt "$nforms" ]; do
    k=$((k + 1))
    if ! probe "layout-$k" "$preamble$(cat "$probes/form-$k.src")
"; then
      wrong="$wrong, $(cat "$probes/form-$k.name")"
      first_wrong=layout-$k
    fi
  done
  [ -n "$wrong" ] || { wrong=", $forms"; first_wrong=layout; }
  away=
  if ! probe attribute-defined "$preamble#ifdef __attribute__
#error __attribute__ is a macro here
#endif
"; then
    away=" (the system's headers define __attribute__ to nothing for this compiler, which does not say it is GCC)"
  fi
  others=
  for f in $files; do [ "$f" = "$hfile" ] || others="$others, $f"; done
  [ -z "$others" ] || others=" (or the store's headers it includes: ${others#, })"
  fatal "The C compiler ($cc) does not lay out a record by ${wrong#, } as its definition says, which $hfile$others uses$away: the tool would read the record's text member at another offset than the store's library puts it. Use a C compiler that lays it out so ($(setting cc)): $(fault "$first_wrong")"
}

# store_types: the handle and the record, by typeof or named.
store_types() {
  if [ -n "$typeof_given" ]; then
    typeof=$typeof
    [ -z "$typeof" ] || [ -n "$found_typeof" ] || say "typeof: $typeof, as $(setting typeof) names it"
  else
    typeof=$found_typeof
  fi
  if [ -z "$typeof" ]; then
    [ -n "$handle_type" ] || handle_type=$fallback_handle_type
    [ -n "$record_type" ] || record_type=$fallback_record_type
  fi
  if [ -z "$typeof" ] && { [ -z "$handle_type" ] || [ -z "$record_type" ]; }; then
    fatal "The C compiler ($cc) has no typeof, so the store's types must be named: $(setting handle '<the type QV_OpenFile returns>') $(setting record '<the struct QV_EncodeString returns a pointer to>'), as $hfile writes them (INSTALL.md says how to read them off it)"
  fi
  # QV_EncodeString returns a pointer: one declared without a result type
  # (extern QV_EncodeString();) returns an int by C's old rule, and ~ is
  # refused on any pointer.
  if probe_with encode-integer "${preamble}void probe_encode(void) {
  char *probe_s = 0;
  int probe_st = 0;
  (void)~QV_EncodeString(probe_s, (void *)&probe_st);
}
"; then
    fatal "$hfile: QV_EncodeString returns an integer (declared so, or without a result type, which C takes for int), not a pointer to the record that carries the text$(kept encode-integer)"
  fi
  # The record must be a complete type: QV_EncodeString returning void *
  # shows none.
  if [ -z "$record_type" ]; then
    if ! probe record-type "${preamble}void probe_record(void) {
  char *probe_s = 0;
  int probe_st = 0;
  $typeof(*QV_EncodeString(probe_s, (void *)&probe_st)) probe_v;
  (void)&probe_v;
}
"; then
      if probe_with record-void "${preamble}void probe_void(void) {
  char *probe_s = 0;
  int probe_st = 0;
  void **probe_q = 0;
  $typeof(QV_EncodeString(probe_s, (void *)&probe_st)) probe_p = 0;
  probe_q = &probe_p;
  (void)probe_q;
}
" $sflags; then
        fatal "$hfile: QV_EncodeString returns void *, which names no record type: name the record with $(setting record '<the struct it returns>'), as the store's documentation names it$(kept record-void)"
      fi
    fi
  fi
}

# header_prototypes: typed (a pointer to float as the status word is
# refused), none (taken, and so is a call with an argument too many) or any
# (taken, but not such a call).
header_prototypes() {
  # The decoy: a pointer to float, which no operation that is typed takes
  # for its status word, and through which a macro may still assign 0.
  if probe prototypes-decoy "$(status_source float)
"; then
    src="$(status_source int "  QV_FreeVal(probe_rp, probe_st, 0);
  (void)QV_CloseFile(probe_h, probe_st, 0);
  (void)QV_EncodeString(probe_s, probe_st, 0);
")"
    if probe prototypes-arguments "$src"; then prototypes=none; else prototypes=any; fi
  else
    prototypes=typed
  fi
}

# status_fault: where the calls take no status word tried, whether they
# refuse something else: each call tried with the status word taken
# through void *, which converts to any pointer.  Their texts (the tool
# passes char *), or a handle or record type named.  Said, or nothing.
status_fault() {
  probe status-any "$(status_source void)" && return
  for text in 'unsigned char' 'signed char'; do
    if probe "status-texts-${text%% *}" "$(status_source void '' '' "$text")"; then
      fatal "$hfile: the operations take their texts as $text *, where the tool passes char *, a pointer of another signedness, which the store flags ($sflags) refuse$(kept "status-texts-${text%% *}")"
    fi
  done
  # A type named: the call that takes it alone refused, the other taken.
  for what in record handle; do
    {
      printf '%svoid probe_%s(void) {\n  char *probe_s = 0;\n  void *probe_st = 0;\n' "$preamble" "$what"
      declare_types $what
      printf '  (void)probe_s;\n'
      if [ $what = record ]; then
        printf '  QV_FreeVal(probe_rp, probe_st);\n}\n'
      else
        printf '  probe_h = QV_OpenFile(probe_s, probe_s, probe_st);\n'
        printf '  (void)QV_CloseFile(probe_h, probe_st);\n}\n'
      fi
    } >"$probes/status-$what.c"
  done
  if [ -n "$record_type" ] && ! c_compile status-record $sflags &&
      c_compile status-handle $sflags; then
    fatal "$(setting record "$record_type"): the operations in $hfile do not take a pointer to it: $(fault status-record)"
  fi
  if [ -n "$handle_type" ] && ! c_compile status-handle $sflags &&
      c_compile status-record $sflags; then
    fatal "$(setting handle "$handle_type"): the operations in $hfile do not return or take it: $(fault status-handle)"
  fi
}

status_type() {
  [ -n "$tells_width" ] || [ -n "$status_type" ] || status_type=$fallback_status_type
  if [ -z "$tells_width" ]; then
    if [ -z "$status_type" ]; then
      msg="The C compiler ($cc) cannot tell the status word's type: even with the switches that make warnings errors, it does not refuse a pointer to an integer of another size (the lines above say what it refuses). Name the type as $hfile writes it, the type the operations' last parameter points to: $(setting status '<type>')"
      [ -n "$typeof" ] || msg="$msg (and, for a compiler without typeof, $(setting handle) and $(setting record))"
      fatal "$msg. INSTALL.md says how to read them off the header."
    fi
    say "Status word: $status_type ($(setting status)), which the C compiler cannot check against $hfile"
    status=$status_type
    return
  fi
  contract="the status word is passed as int32_t, the 32-bit integer the tool's contract fixes, and store_calls.c ends the run with -1 should the store write more than 32 bits into it; if the header names another type, set $(setting status) to it"
  checking "how the operations in $hfile take the status word"
  header_prototypes
  result "$prototypes"
  if [ "$prototypes" != typed ]; then
    if [ "$prototypes" = none ]; then
      why="$hfile declares no prototypes (a call with an argument too many compiles)"
    else
      why="its type cannot be seen from $hfile: the operations' status parameter takes any pointer (a macro that casts it, void *)"
    fi
    if [ -n "$status_type" ]; then
      status=$status_type
      say "Status word: $status ($(setting status)); $why"
    else
      status=int32_t
      say "Status word: $why, so $contract"
    fi
    return
  fi
  if [ -n "$status_type" ]; then
    status=$status_type
    checking "whether the operations take a pointer to $status"
    if ! probe status-given "$(status_source "$status")"; then
      result no
      status_fault
      fatal "$(setting status "$status"): the operations in $hfile do not take a pointer to it ($(fault status-given))"
    fi
    result yes
    say "Status word: $status ($(setting status))"
    return
  fi
  checking "the status word's type"
  status= status_found=yes
  for candidate in int long 'unsigned int' 'unsigned long' short 'unsigned short' \
      'long long' 'unsigned long long' 'signed char' 'unsigned char'; do
    name=status-$(printf '%s' "$candidate" | tr ' ' '_')
    if probe "$name" "$(status_source "$candidate")"; then status=$candidate; break; fi
  done
  if [ -z "$status" ]; then
    result none
    status_fault
    fatal "$hfile: the operations do not all take a pointer to one integer type for the status word (tried int, long, unsigned int, unsigned long, short, unsigned short, long long, unsigned long long, signed char, unsigned char); the status word must be a 32-bit integer; with int: $(fault status-int)"
  fi
  result "$status"
  if [ -n "$tells_signedness" ]; then
    say "Status word: $status, as the operations in $hfile take it"
  else
    say "Status word: $status, as wide as the one the operations in $hfile take (the C compiler does not tell signedness; either reaches the word)"
  fi
}

# The store's types as store_calls.c takes them, from store_types.h.
types_preamble() {
  printf '%s#include "store_types.h"\n' "$preamble"
  cat <<'EOF'
extern char *probe_s;
extern QUVASK_STATUS_TYPE *probe_st;
#if defined(QUVASK_HANDLE_TYPE)
typedef QUVASK_HANDLE_TYPE probe_handle;
#else
typedef QUVASK_TYPEOF(QV_OpenFile(probe_s, probe_s, probe_st)) probe_handle;
#endif
#if defined(QUVASK_RECORD_TYPE)
typedef QUVASK_RECORD_TYPE probe_record;
#else
typedef QUVASK_TYPEOF(*QV_EncodeString(probe_s, probe_st)) probe_record;
#endif
EOF
}

status_width() {
  if ! probe status-integer "${preamble}typedef $status probe_status;
typedef char probe_integer[sizeof(~(probe_status)0)];
"; then
    fatal "$hfile: the status word, $status, is no integer type; the status word must be a 32-bit integer$(kept status-integer)"
  fi
  if ! probe status-width "${preamble}typedef $status probe_status;
typedef char probe_32_bits[sizeof(probe_status) * CHAR_BIT == 32 ? 1 : -1];
"; then
    fatal "$hfile: the status word, $(status_named), does not have 32 bits; the status word must be a 32-bit integer$(kept status-width)"
  fi
}

# status_named: the status word's type as the probes found it: where the
# C compiler does not tell signedness, either of the two.
status_named() {
  if [ -n "$tells_signedness" ] || [ -z "$status_found" ]; then
    printf '%s' "$status"
    return
  fi
  case $status in
    'unsigned char') other='signed char' ;;
    'signed char') other='unsigned char' ;;
    unsigned*) other=${status#unsigned } ;;
    *) other="unsigned $status" ;;
  esac
  printf '%s or %s (the C compiler tells its width, not its signedness)' "$status" "$other"
}

handle_size() {
  if ! probe handle-types "${tpre}
probe_handle probe_h;
probe_record *probe_r;
"; then
    fatal "$hfile: the store handle and record types do not compile ($(fault handle-types)); $(setting handle) and $(setting record) must name them as the header writes them"
  fi
  if ! probe handle-size "${tpre}
typedef char probe_pointer_sized[sizeof(probe_handle) == sizeof(void *) ? 1 : -1];
"; then
    fatal "$hfile: the handle QV_OpenFile returns is not the size of a pointer; the store handle must be pointer-sized$(kept handle-size)"
  fi
}

text_member() {
  named="$(setting text "$member"): $(setting text) must name the record's text member, its second member, a pointer to char, unsigned char or signed char (in the struct QV_EncodeString returns a pointer to, in $hfile)"
  case $member in
    ''|[!A-Za-z_]*|*[!A-Za-z0-9_]*) fatal "$named" ;;
  esac
  if ! probe member-exists "${tpre}
void probe_member(probe_record *probe_rec) {
  (void)&probe_rec->$member;
}
"; then
    fatal "$named; the record has no member $member ($(fault member-exists))"
  fi
  if ! probe member-not-first "${tpre}
typedef char probe_not_first[offsetof(probe_record, $member) > 0 ? 1 : -1];
"; then
    fatal "$named; $member is its first member$(kept member-not-first)"
  fi
  if probe member-text "${tpre}
typedef char probe_one_byte[sizeof(*((probe_record *)0)->$member) == 1 ? 1 : -1];
void probe_text(probe_record *probe_rec) {
  (void)~*probe_rec->$member;
  probe_rec->$member = 0;
}
"; then
    return
  fi
  error=$(fault member-text)
  # An array: only an array's element has an offset of its own.
  if probe member-array "${tpre}
typedef char probe_array[offsetof(probe_record, $member[1]) > offsetof(probe_record, $member) ? 1 : -1];
"; then
    fatal "$named; $member is an array, not a pointer$(kept member-array)"
  fi
  type=
  if [ -n "$tells_signedness" ]; then
    for candidate in int 'unsigned int' long 'unsigned long' short 'unsigned short' \
        'long long' 'unsigned long long' char 'signed char' 'unsigned char' double \
        float 'void *' 'const void *' 'char **' 'int *' 'unsigned int *' 'short *' \
        'unsigned short *' 'long *' 'unsigned long *' 'wchar_t *'; do
      name=member-$(printf '%s' "$candidate" | tr ' *' '_p')
      if probe "$name" "${tpre}
$candidate *probe_member(probe_record *probe_rec) {
  return &probe_rec->$member;
}
"; then
        type=$candidate
        break
      fi
    done
  fi
  [ -z "$type" ] || fatal "$named; $member is $type$(kept member-text)"
  fatal "$named; $member is of another type ($error)"
}

# record_members FILE: from the preprocessed FILE, the members of each
# struct or union body that stands in the store's own headers (those in
# its include directory, by the line markers), one body a line, in order;
# "?" for an anonymous member (whose own members are the record's).
record_members() {
  awk -v dir="$hdir/" '
function keyword(w) {
  return w ~ /^(auto|char|const|double|enum|extern|float|int|long|register|restrict|short|signed|static|struct|union|unsigned|void|volatile|_Bool|_Complex|_Atomic|__restrict|__restrict__|__const|__const__|__volatile__|__signed__|__extension__|__int128)$/
}
# t without the groups that follow WORD (attributes and the like).
function drop(t, word,    out, i, depth, c) {
  out = ""
  while (match(t, word "[ \t]*\\(")) {
    out = out substr(t, 1, RSTART - 1) " "
    depth = 0
    for (i = RSTART + RLENGTH - 1; i <= length(t); i++) {
      c = substr(t, i, 1)
      if (c == "(") depth++
      else if (c == ")" && --depth == 0) break
    }
    t = substr(t, i + 1)
  }
  return out t
}
# The name a member declarator declares: the first word, not a keyword,
# followed by ), [, : or its end.
function declared(d,    w) {
  while (match(d, /[A-Za-z_][A-Za-z0-9_]*/)) {
    w = substr(d, RSTART, RLENGTH)
    d = substr(d, RSTART + RLENGTH)
    if (!keyword(w) && d ~ /^[ \t]*(\)|\[|:|$)/) return w
  }
  return ""
}
/^#/ {
  if (match($0, /^#[ \t]*(line[ \t]+)?[0-9]+[ \t]+"/)) {
    f = substr($0, RSTART + RLENGTH)
    sub(/".*/, "", f)
    keep = index(f, dir) == 1
  }
  next
}
keep { text = text " " $0 }
END {
  t = text
  t = drop(t, "__attribute(__)?")
  t = drop(t, "__declspec")
  t = drop(t, "_Alignas")
  t = drop(t, "__asm(__)?")
  while (match(t, /(^|[^A-Za-z0-9_])(struct|union)[ \t]*([A-Za-z_][A-Za-z0-9_]*[ \t]*)?\{/)) {
    open = RSTART + RLENGTH - 1
    t = substr(t, open + 1)
    # The body, its own bodies each marked by @.
    body = ""
    depth = 1
    for (i = 1; i <= length(t); i++) {
      c = substr(t, i, 1)
      if (c == "{") { if (depth++ == 1) body = body " @ "; continue }
      if (c == "}") { if (--depth == 0) break; continue }
      if (depth == 1) body = body c
    }
    members = ""
    n = split(body, decls, ";")
    for (k = 1; k <= n; k++) {
      d = decls[k]
      if (d !~ /[A-Za-z_@]/) continue
      nested = d ~ /@/
      gsub(/@/, " ", d)
      named = 0
      # Its declarators, split at the commas outside parentheses.
      depth = 0
      part = ""
      d = d ","
      for (i = 1; i <= length(d); i++) {
        c = substr(d, i, 1)
        if (c == "(") depth++
        else if (c == ")") depth--
        if (c == "," && depth == 0) {
          w = declared(part)
          if (w != "") { members = members " " w; named = 1 }
          part = ""
        } else part = part c
      }
      if (!named && nested) members = members " ?"
    }
    sub(/^ /, "", members)
    if (members != "") print members
  }
}' "$1"
}

# second_member: where the record's definition can be read from the
# preprocessed header (the compiler's own -E, with the store flags), the
# member named must be its second.  A body is the record's where its
# members are the record's, in that order, the first at offset 0.
second_member() {
  second=
  checking "the record's second member, as $hfile defines it"
  printf '%s' "$preamble" >"$probes/record-definition.c"
  if c_preprocess record-definition $sflags && [ -s "$probes/record-definition.i" ]; then
    record_members "$probes/record-definition.i" >"$probes/record-members"
  else
    : >"$probes/record-members"
  fi
  while IFS= read -r members; do
    case " $members " in *' ? '*) continue ;; *" $member "*) ;; *) continue ;; esac
    set -- $members
    [ $# -ge 2 ] || continue
    src="${tpre}typedef char probe_first[offsetof(probe_record, $1) == 0 ? 1 : -1];
typedef char probe_second[offsetof(probe_record, $2) > 0 ? 1 : -1];
typedef char probe_before[offsetof(probe_record, $2) <= offsetof(probe_record, $member) ? 1 : -1];
void probe_members(probe_record *probe_rec) {
"
    for m in $members; do src="$src  (void)probe_rec->$m;
"; done
    if probe record-members-check "$src}
"; then
      second=$2
      break
    fi
  done <"$probes/record-members"
  if [ -z "$second" ]; then
    result "not read (the run below shows it)"
    return
  fi
  result "$second (its members: $(echo $members | sed 's/ /, /g'))"
  if [ "$second" != "$member" ]; then
    fatal "$(setting text "$member"): $(setting text) must name the record's text member, its second member; $member is not: the record's members, as $hfile defines it, are $(echo $members | sed 's/ /, /g'), its second $second$(kept record-members-check)"
  fi
}

# value_of NAME EXPR MAX: EXPR (a constant below MAX, 2^k) found by
# bisection, each step a compile.
value_of() {
  lo=0 hi=$3
  while [ $((hi - lo)) -gt 1 ]; do
    mid=$(((lo + hi) / 2))
    if probe "$1" "${tpre}
typedef char probe_value[($2) >= $mid ? 1 : -1];
"; then lo=$mid; else hi=$mid; fi
  done
  echo $lo
}

# nm_size OBJECT SYMBOL: the size POSIX nm -P gives SYMBOL (hexadecimal).
nm_size() {
  $nm -P "$1" 2>/dev/null | awk -v sym="$2" '
    { name = $1; sub(/^.*:/, "", name); sub(/^_/, "", name) }
    name == sym && NF >= 4 { print $NF; exit }'
}

# The text member's offset and the record's size as the compiler lays
# them out: read off an object's symbol sizes (nm -P) and then proven by a
# compile; where that fails, found by bisection, each step a compile.
layout_figures() {
  checking "the text member's offset and the record's size"
  record_size= text_offset=
  if probe figures "${tpre}char probe_record_size[sizeof(probe_record)] = { 1 };
char probe_text_offset[offsetof(probe_record, $member) + 1] = { 1 };
"; then
    size=$(nm_size "$probes/figures.o" probe_record_size)
    offset=$(nm_size "$probes/figures.o" probe_text_offset)
    case $size$offset in
      *[!0-9A-Fa-f]*|'') ;;
      *)
        size=$(printf '%d' "0x$size" 2>/dev/null)
        offset=$(printf '%d' "0x$offset" 2>/dev/null)
        if [ -n "$size" ] && [ -n "$offset" ] && probe figures-proven "${tpre}typedef char probe_figures[sizeof(probe_record) == $size && offsetof(probe_record, $member) == $offset - 1 ? 1 : -1];
"; then
          record_size=$size text_offset=$((offset - 1))
        fi ;;
    esac
  fi
  if [ -z "$record_size" ]; then
    max=64
    while ! probe size-bound "${tpre}
typedef char probe_value[sizeof(probe_record) < $max ? 1 : -1];
" && [ $max -lt 65536 ]; do max=$((max * 4)); done
    record_size=$(value_of size-value "sizeof(probe_record)" $max)
    text_offset=$(value_of offset-value "offsetof(probe_record, $member)" $record_size)
  fi
  result "$member at offset $text_offset, record of $record_size bytes"
}

write_types() {
  {
    printf '/* Generated by the configure from %s: how store_calls.c\n * reaches the store'"'"'s types (hostbuild/probe.sh). */\n' "$hfile"
    printf '#define QUVASK_TEXT_MEMBER %s\n' "$member"
    [ -z "$handle_type" ] || printf '#define QUVASK_HANDLE_TYPE %s\n' "$handle_type"
    [ -z "$record_type" ] || printf '#define QUVASK_RECORD_TYPE %s\n' "$record_type"
    [ -z "$typeof" ] || printf '#define QUVASK_TYPEOF %s\n' "$typeof"
    printf '#define QUVASK_STATUS_TYPE %s\n' "$status"
  } >"$probes/store_types.h"
}

# The status word, the handle and the text member together; where they do
# not hold, each question on its own, to name the cause.
types_hold() {
  checking "the status word, the handle and the text member"
  case $member in
    ''|[!A-Za-z_]*|*[!A-Za-z0-9_]*) hold=no ;;
    *)
      if probe types-hold "${tpre}typedef $status probe_status;
typedef char probe_integer[sizeof(~(probe_status)0)];
typedef char probe_32_bits[sizeof(probe_status) * CHAR_BIT == 32 ? 1 : -1];
typedef char probe_pointer_sized[sizeof(probe_handle) == sizeof(void *) ? 1 : -1];
typedef char probe_not_first[offsetof(probe_record, $member) > 0 ? 1 : -1];
typedef char probe_one_byte[sizeof(*((probe_record *)0)->$member) == 1 ? 1 : -1];
void probe_text(probe_record *probe_rec) {
  (void)~*probe_rec->$member;
  probe_rec->$member = 0;
}
"; then hold=yes; else hold=no; fi ;;
  esac
  if [ "$hold" = yes ]; then result yes; return; fi
  result no
  status_width
  handle_size
  text_member
  fatal "$hfile: the status word, the handle and the text member pass each check alone, but not together: $(fault types-hold)"
}

# ---- linking

# undefined_symbols FILE: the symbols a linker's output says are
# undefined (GNU ld and gold, lld and tcc, macOS ld, Solaris ld's table).
undefined_symbols() {
  awk '
    / -o / { next }
    {
      line = $0
      if (match(line, /(reference to|[Uu]ndefined symbol:?)[ \t]*[`'"'"'"]?[A-Za-z_.$][A-Za-z0-9_.$@]*/)) {
        s = substr(line, RSTART, RLENGTH)
        sub(/^(reference to|[Uu]ndefined symbol:?)[ \t]*[`'"'"'"]?/, "", s)
        print s; table = 0; next
      }
      if (match(line, /^[ \t]*"_[A-Za-z_][A-Za-z0-9_]*", referenced from/)) {
        s = line; sub(/^[ \t]*"_/, "", s); sub(/".*/, "", s); print s; table = 0; next
      }
      if (line ~ /^[ \t]*symbol[ \t]+in file/) { table = 1; next }
      if (table && line ~ /^[ \t]*[A-Za-z_][A-Za-z0-9_.$]*[ \t]+[^ \t]+[ \t]*$/) {
        s = line; sub(/^[ \t]*/, "", s); sub(/[ \t].*/, "", s); print s; next
      }
      table = 0
    }' "$1" | sort -u
}

# resolve_libs: the other libraries as the link takes them, in $other: a
# name is the store's lib/libNAME (.so, .a) or lib/NAME where one stands
# there, else -lNAME for the linker's own path; a flag or a path as given.
resolve_libs() {
  other=
  for lib in $libs; do
    case $lib in
      -*|*/*) ;;
      *[!A-Za-z0-9_+.-]*) ;;
      *)
        name=$lib lib=-l$lib
        for f in "$root/lib/lib$name.so" "$root/lib/lib$name.a" "$root/lib/$name"; do
          if [ -f "$f" ]; then lib=$f; break; fi
        done ;;
    esac
    other="$other $lib"
  done
  other=$(echo $other)
}

# link_calls NAME FLAGS...: store_calls.c (with the store types found) and
# a main in C++, linked by the C++ compiler with the library, as the tool.
calls_object=
link_calls() {
  program=$1
  shift
  if [ -z "$calls_object" ]; then
    cp "$tool/store_calls.c" "$probes/store-calls.c"
    c_compile store-calls $sflags || return 2
    calls_object=$probes/store-calls.o
    printf '%s' '#include "store_calls.h"
int main() {
  char none[] = "";
  if (!pdl_store_open(none, none)) return 1;
  pdl_record* got = pdl_store_get(none, none);
  if (got != 0) {
    pdl_record* encoded = pdl_store_encode(pdl_record_text(got));
    if (!pdl_store_put(none, none, encoded)) pdl_store_free(encoded);
  }
  return pdl_store_close();
}
' >"$probes/probe-main.cc"
    run_logged probe-main $cxx $cxxflags -I"$tool" -c "$probes/probe-main.cc" \
      -o "$probes/probe-main.o" || fatal "The C++ compiler ($cxx) does not compile a program of the store calls: $(fault probe-main)"
  fi
  rm -f "$probes/$program"
  run_logged "$program" $cxx $cxxflags $ldflags $static_runtime "$probes/probe-main.o" "$calls_object" \
    "$@" "$library" $other -o "$probes/$program"
}

link_failed() {
  if [ ! -f "$probes/store-calls.o" ]; then
    out_=$(cat "$probes/store-calls.log")
    for check in the_status_word_must_be_a_32_bit_integer the_status_word_must_be_an_integer \
        the_store_handle_must_be_pointer_sized the_text_member_must_not_be_the_records_first \
        the_text_member_must_point_to_one_byte_characters; do
      case $out_ in *"$check"*)
        fatal "$hfile: $(printf '%s' "$check" | tr '_' ' ') (the status word $status, the text member $member)$(kept store-calls)" ;;
      esac
    done
    fatal "The store's calls (tools/pdlresctl/store_calls.c) do not compile against $hfile: $(fault store-calls)"
  fi
  # A library of another format, or none the linker can read: its own line;
  # the store calls' object, where the line names it (-flto in the C flags
  # and a C++ link without it).
  line=$(first_line "$probes/$1.log" 'incompatible|wrong format|file format|ELF class|wrong ELF|not recognized|unknown architecture')
  case $line in
    *"$calls_object"*)
      lto=
      for f in $cflags; do case $f in -flto*) lto=" (the C flags' $f makes an object only a link with it reads: give the C++ link the same, in $(setting cxxflags) and $(setting ldflags), or leave it out)" ;; esac; done
      fatal "The store calls' object, as the C flags compile it, is not one the C++ compiler's link reads: $line$lto (the probe's output: $probes/$1.log; every probe in $log)" ;;
  esac
  [ -z "$line" ] || fatal "$library does not link: $line (the probe's output: $probes/$1.log; every probe in $log)"
  undefined=$(undefined_symbols "$probes/$1.log")
  missing=
  if [ -n "$undefined" ]; then
    # The symbols each operation names, linked without the library.
    src="${tpre}$(typeof_decls)
int main(void) {
"
    for op in $ops; do src="$src  $(op_call "$op");
"; done
    printf '%s' "$src  return 0;
}
" >"$probes/symbols.c"
    c_compile symbols $sflags >/dev/null 2>&1
    run_logged symbols-link $cc $cflags $ldflags "$probes/symbols.o" -o "$probes/symbols"
    named=$(undefined_symbols "$probes/symbols-link.log")
    lacking=
    for s in $named; do
      case " $(echo $undefined) " in *" $s "*) lacking=yes ;; esac
    done
    if [ -n "$lacking" ]; then
      for op in $ops; do
        printf '%s' "${tpre}$(typeof_decls)
int main(void) {
  $(op_call "$op");
  return 0;
}
" >"$probes/symbols-$op.c"
        c_compile "symbols-$op" $sflags >/dev/null 2>&1
        run_logged "symbols-$op-link" $cc $cflags $ldflags "$probes/symbols-$op.o" -o "$probes/symbols-$op"
        for s in $(undefined_symbols "$probes/symbols-$op-link.log"); do
          case " $(echo $undefined) " in *" $s "*)
            if [ "$s" = "$op" ]; then missing="$missing, $op"; else missing="$missing, $op (as $s)"; fi
            break ;;
          esac
        done
      done
    fi
  fi
  [ -z "$missing" ] || fatal "$library does not define ${missing#, } (the link's output: $probes/$1.log; each operation's symbol: $probes/symbols-OPERATION-link.log; every probe in $log)"
  if [ -n "$undefined" ]; then
    line=$(first_line "$probes/$1.log" "$undefined_line")
    fatal "$library needs other libraries: $line; name them with $(setting libs '<libraries>') (names such as \"$(list_of 'socket nsl')\", or paths) (the probe's output: $probes/$1.log; every probe in $log)"
  fi
  # The linker's own line: a library of another format, one not found.
  line=$(first_line "$probes/$1.log" 'cannot find|not found|unrecognized')
  [ -n "$line" ] || line=$(first_line "$probes/$1.log" "$error_line")
  [ -n "$line" ] || line="no error line"
  fatal "$library does not link: $line (the probe's output: $probes/$1.log; every probe in $log)"
}

typeof_decls() {
  printf 'char *probe_s;\nQUVASK_STATUS_TYPE *probe_st;\nprobe_handle probe_h;\nprobe_record probe_v;\n'
}
# op_call OP: OP called as store_calls.c calls it, with typed variables, in
# a program of its own (its symbol is all that matters).
op_call() {
  case $1 in
    QV_OpenFile) printf '(void)QV_OpenFile(probe_s, probe_s, probe_st)' ;;
    QV_GetValue) printf '(void)QV_GetValue(probe_h, probe_s, probe_s, &probe_v, probe_st)' ;;
    QV_EncodeString) printf '(void)QV_EncodeString(probe_s, probe_st)' ;;
    QV_PutValue) printf '(void)QV_PutValue(probe_h, probe_s, probe_s, &probe_v, probe_st)' ;;
    QV_FreeVal) printf 'QV_FreeVal(&probe_v, probe_st)' ;;
    QV_CloseFile) printf '(void)QV_CloseFile(probe_h, probe_st)' ;;
  esac
}

# elf_run_path FILE DIR: FILE carries DIR in its run path, or is not ELF,
# or no tool here reads it.
elf_run_path() {
  [ -f "$1" ] || return 1
  magic=$(od -An -c -N 4 "$1" 2>/dev/null | tr -d ' ')
  case $magic in *ELF*) ;; *) return 0 ;; esac
  if command -v readelf >/dev/null 2>&1; then
    readelf -d "$1" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -F -q "$2"
  elif command -v elfdump >/dev/null 2>&1; then
    elfdump -d "$1" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -F -q "$2"
  else
    return 0
  fi
}

# run_path_kind FILE DIR: RPATH or RUNPATH, the kind of FILE's run path to
# DIR, where an ELF reader shows one (RPATH where it holds both).
run_path_kind() {
  if command -v readelf >/dev/null 2>&1; then
    readelf -d "$1" 2>/dev/null
  elif command -v elfdump >/dev/null 2>&1; then
    elfdump -d "$1" 2>/dev/null
  fi | awk -v dir="$2" 'index($0, dir) && /RUNPATH/ { runpath = 1 }
    index($0, dir) && /RPATH/ && !/RUNPATH/ { rpath = 1 }
    END { if (rpath) print "RPATH"; else if (runpath) print "RUNPATH" }'
}

store_link() {
  resolve_libs
  shared=no run_path_flag=
  case $library in *.a) ;; *) shared=yes ;; esac
  linked=
  if [ "$shared" = yes ]; then
    ldir=$(dirname "$library")
    tried= i=0
    for flag in "-Wl,-rpath,$ldir" "-Wl,-R,$ldir" "-R$ldir"; do
      i=$((i + 1))
      checking "whether the C++ compiler links the store calls with $flag"
      link_calls "run-path-$i" "$flag"
      rc=$?
      [ $rc -ne 2 ] || { result no; link_failed store-calls; }
      if [ $rc -ne 0 ]; then
        result no
        if [ -z "$tried" ]; then
          tried=yes
          if link_calls link; then linked=yes; else break; fi
        fi
        continue
      fi
      linked=yes
      if ! elf_run_path "$probes/run-path-$i" "$ldir"; then
        result "yes, but the program has no run path to $ldir"
        continue
      fi
      result yes
      run_path_flag=$flag
      # The loader applies a DT_RUNPATH to the tool's own libraries only, a
      # DT_RPATH to theirs too (a store that needs a library beside it):
      # where the linker writes the first, the second if it can.
      if [ "$(run_path_kind "$probes/run-path-$i" "$ldir")" = RUNPATH ]; then
        checking "whether the C++ compiler's link writes the run path as DT_RPATH, for the store's own libraries"
        if link_calls run-path-rpath "$flag" -Wl,--disable-new-dtags &&
            [ "$(run_path_kind "$probes/run-path-rpath" "$ldir")" = RPATH ]; then
          result "yes, with -Wl,--disable-new-dtags"
          run_path_flag="$flag -Wl,--disable-new-dtags"
        else
          result "no: a library the store needs beside it is found only where the system looks"
        fi
      fi
      say "The tool's run path to the shared store: $run_path_flag"
      break
    done
    if [ -n "$linked" ] && [ -z "$run_path_flag" ]; then
      fatal "$library is a shared library, and the C++ compiler ($cxx) gives no program a run path to $ldir with -Wl,-rpath, -Wl,-R or -R: set the flag that does in $(setting ldflags), or install a static libquvask.a"
    fi
    [ -n "$linked" ] || link_failed link
  else
    checking "whether the store calls link with $library"
    link_calls link
    rc=$?
    [ $rc -ne 2 ] || { result no; link_failed store-calls; }
    [ $rc -eq 0 ] || { result no; link_failed link; }
    result yes
  fi
  say "Using the store in $root: $library${other:+ $other}"
}

# ---- hardening

# links_with NAME FLAGS...: a C++ program links with FLAGS, with no word
# that one is unknown or ignored.  The output is looked at with the probe
# directory's path taken out: a build tree's name may hold any word.
links_with() {
  n=$1
  shift
  printf 'int main() { return 0; }\n' >"$probes/$n.cc"
  run_logged "$n" $cxx $cxxflags $ldflags $static_runtime "$@" "$probes/$n.cc" -o "$probes/$n" || return 1
  ! says "$probes/$n.log" '-z[ ,]?[A-Za-z]+ ignored|([Uu]nknown|[Uu]nrecognized|[Uu]nsupported|[Ii]nvalid|[Ii]llegal) ([-a-z]+ )?(option|argument|value)'
}

hardening_flags() {
  all="-Wl,-z,noexecstack -Wl,-z,relro -Wl,-z,now"
  checking "the hardening flags the C++ compiler's link takes"
  # Kept beside the C compiler's verdict, for the C++ compiler and flags
  # they were found for.
  hsig=$(program_signature "$cxx" "$cxxflags|$ldflags|$static_runtime")
  if [ -n "$cache" ] && [ -f "$cache.hardening" ] &&
      [ "$(sed -n 's/^signature=//p' "$cache.hardening")" = "$hsig" ]; then
    hardening_taken=$(sed -n 's/^flags=//p' "$cache.hardening")
    result "${hardening_taken:-none} (as found before)"
    say "The tool is linked with: $hardening_taken"
    return
  fi
  if links_with hardening $all; then
    hardening_taken=$all
  else
    hardening_taken= i=0
    for flag in $all; do
      i=$((i + 1))
      if links_with "hardening-$i" "$flag"; then
        hardening_taken="$hardening_taken $flag"
      else
        say "The C++ compiler's link does not take $flag"
      fi
    done
    hardening_taken=$(echo $hardening_taken)
  fi
  result "${hardening_taken:-none}"
  say "The tool is linked with: $hardening_taken"
  if [ -n "$cache" ]; then
    printf 'signature=%s\nflags=%s\n' "$hsig" "$hardening_taken" >"$cache.hardening"
  fi
}

# ---- the record proven

# The C flags known to change a record's layout or the calling convention
# from the system's own (the store's library was built without them).
layout_flags() {
  found=
  for f in $cflags; do
    case $f in
      -fpack-struct*|-mregparm=*|-mrtd|-msseregparm|-malign-double|-mno-align-double|\
      -m96bit-long-double|-m128bit-long-double|-mlong-double-*|-fshort-enums|\
      -fshort-wchar|-mms-bitfields|-mno-ms-bitfields|-fpcc-struct-return|\
      -freg-struct-return|-mfaster-structs|-fcall-used-*|-fcall-saved-*|-qalign=*)
        found="$found $f" ;;
    esac
  done
  printf '%s' "${found# }"
}

check_command() {
  if [ "$front" = cmake ]; then printf 'the check target (cmake --build <build> --target check)'
  else printf 'make check'; fi
}

# run_here NAME: runs the program NAME (through the emulator, if one is
# given) with no LD_LIBRARY_PATH (the tool finds its libraries by its run
# path), from the probe directory, without a core; its output in NAME.log
# (and the log), its exit status in $ran.
run_here() {
  (
    unset LD_LIBRARY_PATH LD_LIBRARY_PATH_32 LD_LIBRARY_PATH_64
    ulimit -c 0 2>/dev/null
    case $probes in /*) cd "$probes" ;; esac
    run_logged "$1" $emulator "$probes/$1"
  ) </dev/null 2>/dev/null
  ran=$?
}
# ran_said TEXT NAME: the last run of NAME printed the probe's line TEXT.
ran_said() { grep -F -x -q "pdl-probe: $1" "$probes/$2.log"; }
# how_it_ended NAME: the exit status of the last run of NAME, and a
# signal or the first error line it printed.
how_it_ended() {
  if [ "$ran" -gt 128 ] && [ "$ran" -lt 160 ]; then
    printf 'killed by signal %s (exit status %s)' "$((ran - 128))" "$ran"
  else
    printf 'exit status %s' "$ran"
  fi
  line=$(grep -v '^pdl-probe: ' "$probes/$1.log" | first_line - "$error_line|[Ss]anitizer|SEGV|[Ss]ignal|not found")
  [ -z "$line" ] || printf ': %s' "$line"
}

run_source='/* The record proven: a word encoded through the store and read back
 * through the tool'"'"'s own store calls, linked as the tool is. */
#include <cstdio>
#include <cstring>
#include "store_calls.h"

static void said(const char* what) {
  std::printf("pdl-probe: %s\n", what);
  std::fflush(stdout);
}

int main() {
  char word[] = "pdlresctl";
  said("started");
  pdl_record* record = pdl_store_encode(word);
  if (record == 0) {
    said("encoded no record");
    return 3;
  }
  said("encoded");
  const char* text = pdl_record_text(record);
  if (text == 0) {
    said("text: a null pointer");
    return 3;
  }
  std::printf("pdl-probe: text [");
  for (int i = 0; i < 64 && text[i] != 0; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 32 && c < 127 && c != 92) std::putchar(c);
    else std::printf("\\%03o", c);
  }
  std::printf("]\n");
  std::fflush(stdout);
  if (std::strcmp(text, word) != 0) return 3;
  said("the same word");
  pdl_store_free(record);
  said("released");
  return 0;
}
'
control_source='#include <cstdio>
int main() {
  std::printf("pdl-probe: runs here\n");
  return 0;
}
'

# store_run: a program linked exactly as the tool is (store_calls.o as
# compiled for it, the C++ link with its flags, the hardening flags, the
# run path and the libraries) encodes a plain word through the store,
# reads it back through pdl_record_text and releases it; the build goes on
# only if the same word comes back.  A build that cannot run what it
# builds, told by a program linked the same way without the store (never
# by an exit status the loader also gives), is not proven: it says so,
# and C flags known to change the layout are refused by name there.
store_run() {
  record_proven=no
  link_flags="$cxxflags $ldflags $static_runtime $hardening_taken $run_path_flag"
  checking "whether the tool's store calls read back a word the store encodes"
  printf '%s' "$control_source" >"$probes/run-control.cc"
  printf '%s' "$run_source" >"$probes/run-probe.cc"
  rm -f "$probes/run-control" "$probes/run-probe"
  if ! run_logged run-control-link $cxx $link_flags "$probes/run-control.cc" -o "$probes/run-control" ||
      ! run_logged run-probe-compile $cxx $cxxflags -I"$tool" -c "$probes/run-probe.cc" -o "$probes/run-probe.o" ||
      ! run_logged run-probe-link $cxx $link_flags "$probes/run-probe.o" "$calls_object" \
        "$library" $other -o "$probes/run-probe"; then
    result no
    fatal "The store calls do not link as the tool is ($cxx $link_flags): $(fault run-probe-link)"
  fi
  run_here run-control
  if ! ran_said 'runs here' run-control; then
    result "not run: programs linked for the target do not run here ($(how_it_ended run-control))"
    flags=$(layout_flags)
    if [ -n "$flags" ]; then
      fatal "The C flags hold $flags (in $(setting cflags)), which change the record's layout or the calling convention from those of the store's library, and the record cannot be proven here, where the build's programs do not run: leave them out"
    fi
    say "The record is not proven: the store calls read the text member $member at offset $text_offset of a record of $record_size bytes, as the C compiler lays it out, and programs linked for the target do not run here. Run $(check_command) on the target, before installing"
    return
  fi
  run_here run-probe
  if [ "$ran" -eq 0 ] && ran_said released run-probe; then
    record_proven=yes
    result yes
    say "The record is proven: the store calls read back the word the store encoded, through $member"
    return
  fi
  result no
  got=$(sed -n 's/^pdl-probe: text \[\(.*\)\]$/\1/p' "$probes/run-probe.log")
  # What to look at where the text was read wrong.
  read_at="through the text member $member, at offset $text_offset as this C compiler lays the record out"
  # (Most likely first; the text member only where the header's
  # definition did not show it the second.)
  look=
  flags=$(layout_flags)
  [ -z "$flags" ] || look="; $flags (in $(setting cflags)), C flags that change the record's layout or the calling convention"
  [ -z "$forms" ] || look="$look; the header's $forms, which the compiler the store was built with may lay out otherwise than this one ($(setting cc))"
  [ -n "$second" ] || look="$look; $(setting text "$member") must name the record's second member"
  [ -n "$look" ] || look="; the C compiler ($(setting cc)) and its flags, against those the store was built with"
  look=${look#; }
  guard="the status word, $status, must be the type the store writes ($(setting status))"
  if ! ran_said started run-probe; then
    what="do not start: $(how_it_ended run-probe)"
    lib=$(sed -n 's/.*[^A-Za-z0-9_.+-]\(lib[A-Za-z0-9_.+-]*\.so[.0-9]*\).*/\1/p' "$probes/run-probe.log" | sed 1q)
    if [ -n "$lib" ]; then
      look="the loader does not find $lib, which the tool's run path (${run_path_flag:-none}) does not serve: give the tool a run path to it in $(setting ldflags), or install it where the system's loader looks"
    else
      look="the C++ compiler and its link flags ($(setting cxx), $(setting ldflags))"
    fi
  elif ! ran_said encoded run-probe; then
    if [ "$ran" -eq 255 ]; then
      what="were ended in QV_EncodeString by the tool's status guard (exit status 255): the store wrote more than 32 bits into the status word"
      look=$guard
    elif ran_said 'encoded no record' run-probe; then
      what="got no record from QV_EncodeString (a null pointer)"
    else
      what="ended in QV_EncodeString: $(how_it_ended run-probe)"
    fi
  elif ran_said 'text: a null pointer' run-probe; then
    what="read a null pointer $read_at"
  elif ! ran_said 'the same word' run-probe; then
    if grep -q '^pdl-probe: text \[' "$probes/run-probe.log"; then
      what="read back [$got], not [pdlresctl], $read_at"
    else
      what="ended reading the text $read_at: $(how_it_ended run-probe)"
    fi
  elif [ "$ran" -eq 255 ]; then
    what="were ended in QV_FreeVal by the tool's status guard (exit status 255): the store wrote more than 32 bits into the status word"
    look=$guard
  else
    what="ended in QV_FreeVal: $(how_it_ended run-probe)"
  fi
  fatal "The store calls, linked as the tool is, $what. Look at: $look (the program: $probes/run-probe.cc, its output $probes/run-probe.log; every probe in $log)"
}

# ---- the run

cxx98= static_runtime=
if [ "$hardening" = yes ]; then
  cxx_mode
  cxx_static_runtime
  cxxflags="$cxxflags $cxx98"
fi
c_compiler
find_store
make_preamble
header_text
header_declares
header_layout
store_types
status_type
member=$text_member
write_types
tpre="$(types_preamble)
"
types_hold
second_member
layout_figures
other= shared=no run_path_flag= record_proven=
if [ -n "$library" ]; then
  store_link
fi
hardening_taken=
[ "$hardening" != yes ] || hardening_flags
[ -z "$library" ] || store_run

# The results, each file replaced only when it changed (make and CMake
# see no change otherwise).
keep() {
  if [ -f "$2" ] && cmp -s "$1" "$2"; then rm -f "$1"; else mv "$1" "$2"; fi
}
keep "$probes/store_types.h" "$out/store_types.h"
keep "$probes/store_includes.h" "$out/store_includes.h"
{
  printf 'store_cflags=%s\n' "$sflags"
  printf 'c_mode=%s\n' "${c_mode:-}"
  printf 'pic_flag=%s\n' "$pic_flag"
  printf 'typeof=%s\n' "$typeof"
  printf 'found_typeof=%s\n' "$found_typeof"
  printf 'status_type=%s\n' "$status"
  printf 'include_dir=%s\n' "$hdir"
  printf 'library=%s\n' "$library"
  printf 'libs=%s\n' "$other"
  printf 'shared=%s\n' "$shared"
  printf 'run_path_flag=%s\n' "$run_path_flag"
  printf 'hardening_flags=%s\n' "$hardening_taken"
  printf 'text_offset=%s\n' "$text_offset"
  printf 'record_size=%s\n' "$record_size"
  printf 'tells_width=%s\n' "$tells_width"
  printf 'tells_signedness=%s\n' "$tells_signedness"
  printf 'cxx_mode=%s\n' "$cxx98"
  printf 'static_runtime=%s\n' "$static_runtime"
  printf 'record_proven=%s\n' "$record_proven"
} >"$probes/probe.results"
keep "$probes/probe.results" "$out/probe.results"
exit 0
