# make check (hostbuild/pdlresctl.mk; the CMake build's check target): the
# tool's check copy run through the host's store on a copy of the live
# configuration, the whole job as the man page says it goes: disable,
# enable, enable again, enable without the resource file, and an open
# that fails.  After each step it shows the exit status and a unified
# diff of the copy, and judges both lists as the store reads them back
# (check-lists, linked with the same store calls): the file's syntax is
# the store's.
#   check.sh TOOL LISTS ROOT [EMULATOR...]
# TOOL, the check copy, has its fixed paths under ROOT, a directory named
# check-root in the build tree, made afresh here; LISTS is check-lists.
# The file copied is CHECK_CONFIG (from the environment) where it is set,
# else the live configuration; neither is written, nor anything under
# /opt.  EMULATOR: what runs the two where they cannot run themselves (a
# cross build under emulation).  Exit status 0 only where every status and
# both lists are as the man page says.
set -f
unset CDPATH
tool=$1 lists=$2 root=$3
shift 3
emulator="$*"
live=/opt/TAVkos/configuration/server.config
copy=$root/opt/TAVkos/configuration/server.config
resource=$root/opt/TAVkos/etc/ps/psserver/RizErer.ps
sections="PS-PROTECTED PS-UNPROTECTED"
# RizErer.ps, byte by byte, as od -tx1 writes it.
name="52 69 7a 45 72 65 72 2e 70 73"

say() { printf 'make check: %s\n' "$*"; }
stop() { printf 'make check: %s\n' "$*" >&2; exit 1; }

case $root in
  /opt/*) stop "$root: make check writes nothing under /opt; build in a tree elsewhere" ;;
  /*/check-root) ;;
  *) stop "$root: not a build tree's check-root" ;;
esac
if [ -n "${CHECK_CONFIG:-}" ]; then
  config=$CHECK_CONFIG
  [ -f "$config" ] && [ -r "$config" ] || stop "CHECK_CONFIG=$config: no file that can be read there"
else
  config=$live
  [ -f "$config" ] && [ -r "$config" ] ||
    stop "$live cannot be read here, and no CHECK_CONFIG=FILE is given: name the configuration to copy, as make check CHECK_CONFIG=FILE"
fi
rm -rf "$root" &&
  mkdir -p "${copy%/*}" "${resource%/*}" &&
  cp "$config" "$copy" &&
  printf '%%!PS\n' >"$resource" || stop "cannot make the copy in $root"

# run PROGRAM ARG...: through the emulator; its status in $code, its
# output in $root/out and $root/err.
run() {
  code=0
  $emulator "$@" >"$root/out" 2>"$root/err" || code=$?
}
# hex FILE: the file's bytes as od -tx1 writes them, one line; "none" where
# there is no file.
hex() {
  if [ -f "$1" ]; then
    od -An -tx1 -v "$1" | tr 'A-F\n' 'a-f ' | tr -s ' ' | sed 's/^ //; s/ $//'
  else
    echo none
  fi
}
# edited MODE HEX: a list (hex) as the man page says MODE leaves it:
# disable removes every whole name (bounded by the list's ends or blanks:
# space, tab, newline, vertical tab, form feed, carriage return) and keeps
# the blanks; enable appends a space and the name to a list without it.
edited() {
  if [ "$2" = none ]; then echo none; return; fi
  printf '%s\n' "$2" | awk -v mode="$1" -v name="$name" '
    function blank(b) { return b == "20" || b == "09" || b == "0a" || b == "0b" || b == "0c" || b == "0d" }
    { n = split($0, b, " ") }
    END {
      out = ""; found = 0; i = 1
      while (i <= n) {
        if (blank(b[i])) { out = out " " b[i]; i++; continue }
        w = b[i++]
        while (i <= n && !blank(b[i])) w = w " " b[i++]
        if (w == name) { found = 1; if (mode == "disable") continue }
        out = out " " w
      }
      if (mode == "enable" && !found) out = out " 20 " name
      sub(/^ /, "", out)
      print out
    }'
}
# shown HEX: a list for the eye: its text in brackets, or its bytes where
# one of them does not print.
shown() {
  if [ "$1" = none ]; then echo "(no list)"; return; fi
  printf '%s\n' "$1" | awk '
    function byte(h) { return (index("0123456789abcdef", substr(h, 1, 1)) - 1) * 16 + index("0123456789abcdef", substr(h, 2, 1)) - 1 }
    {
      text = ""
      for (i = 1; i <= NF; i++) {
        c = byte($i)
        if (c < 32 || c > 126) { print "(bytes) " $0; exit }
        text = text sprintf("%c", c)
      }
      print "[" text "]"
    }'
}
# read_lists N: both lists of the copy, read through the store, into
# $root/lists.N/SECTION.
read_lists() {
  rm -rf "$root/lists.$1" && mkdir "$root/lists.$1" || stop "cannot write in $root"
  run "$lists" "$copy" "$root/lists.$1"
  [ "$code" -eq 0 ] || stop "the store does not read the lists of the copy (check-lists exited $code): $(cat "$root/err")"
}

say "the tool's check copy ($tool), its fixed paths under $root, run through the store on a copy of $config, whose lists the store reads as"
read_lists 0
for s in $sections; do echo "   $s: $(shown "$(hex "$root/lists.0/$s")")"; done

failed= step=0
# failing N WHAT: step N is not as the man page says.
failing() {
  echo "   FAILED: $2"
  case " $failed " in *" $1 "*) ;; *) failed="$failed $1" ;; esac
}
# step TITLE ARG STATUS [STDERR]: the check copy run with ARG; its exit
# status must be STATUS, its standard error begin with STDERR (none where
# there is none), its standard output empty.  The lists are judged after
# it by the caller.
step() {
  step=$((step + 1))
  rm -f "$root/before"
  [ ! -f "$copy" ] || cp "$copy" "$root/before"
  run "$tool" "$2"
  echo
  echo "== $step. $1: pdlresctl $2: exit $code"
  if [ ! -f "$copy" ]; then
    echo "(no file at $copy)"
  elif [ -f "$root/before" ]; then
    if cmp -s "$root/before" "$copy"; then echo "(the copy unchanged)"; else diff -u "$root/before" "$copy"; fi
  fi
  err=$(cat "$root/err")
  [ -z "$err" ] || echo "standard error: $err"
  [ "$code" = "$3" ] || failing $step "the man page says exit $3"
  if [ -n "${4:-}" ]; then
    case $err in "$4"*) ;; *) failing $step "the man page says standard error begins \"$4\"" ;; esac
  elif [ -n "$err" ]; then
    failing $step "the man page says nothing on standard error"
  fi
  [ ! -s "$root/out" ] || failing $step "standard output is not empty: $(cat "$root/out")"
}
# lists_judged N MODE: the lists after step N as MODE leaves those of the
# step before it (MODE "same": unchanged).
lists_judged() {
  read_lists "$1"
  for s in $sections; do
    was=$(hex "$root/lists.$(($1 - 1))/$s")
    case $2 in same) want=$was ;; *) want=$(edited "$2" "$was") ;; esac
    got=$(hex "$root/lists.$1/$s")
    if [ "$got" = "$want" ]; then
      echo "   $s: $(shown "$got")"
    else
      failing "$1" "$s: $(shown "$got"); the man page says $(shown "$want")"
    fi
  done
}

step "take RizErer.ps out of both lists" disable 0
lists_judged 1 disable
step "put it back into both" enable 0
lists_judged 2 enable
step "again: both lists have it" enable 0
lists_judged 3 same
rm -f "$resource"
step "without the resource file: the configuration not opened" enable 255 \
  "RizErer legacy impl not accessableerrno == 2 , "
cmp -s "$root/before" "$copy" || failing 4 "the copy was changed"
lists_judged 4 same
printf '%%!PS\n' >"$resource"
rm -f "$copy"
step "without a configuration: the open fails" disable 255

echo
if [ -n "$failed" ]; then
  stop "FAILED (steps$failed): the tool does not work with this store as the man page says; do not install it"
fi
say "passed: the tool works with the store as the man page says; make install installs it"
