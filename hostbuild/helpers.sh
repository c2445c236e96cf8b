# The shell functions ./configure and hostbuild/probe.sh share, read by
# both with ".": what they print as they ask, and how a probe is run and
# its output read.  They use the reader's $log (the file every question
# and probe is appended to), and run_logged and says its $probes (the
# probe directory) and $tool (tools/pdlresctl).

# checking WHAT, result ANSWER: the question and its answer, on one line
# of standard output and in the log.
checking() { printf 'checking %s... ' "$*"; printf '== checking %s\n' "$*" >>"$log"; }
result() { printf '%s\n' "$*"; printf '== result: %s\n' "$*" >>"$log"; }

# run_logged NAME CMD...: runs CMD, its output into NAME.log and the log
# (after NAME.c, the probe's source, where there is one); CMD's status.
run_logged() {
  n=$1
  shift
  "$@" >"$probes/$n.log" 2>&1
  rc_=$?
  {
    printf '== probe %s: %s\n' "$n" "$*"
    if [ -f "$probes/$n.c" ]; then cat "$probes/$n.c"; fi
    printf -- '-- output:\n'
    cat "$probes/$n.log"
    printf -- "-- exit %s\n" "$rc_"
  } >>"$log"
  return $rc_
}

# says FILE ERE: a line of a probe's output matches ERE, the paths of the
# probe directory and the tool taken out first (a build tree's name may
# hold any word, "ignored" among them).
says() {
  awk -v dir="$probes" -v tool="$tool" '{
    while ((i = index($0, dir)) > 0) $0 = substr($0, 1, i - 1) "DIR" substr($0, i + length(dir))
    while ((i = index($0, tool)) > 0) $0 = substr($0, 1, i - 1) "TOOL" substr($0, i + length(tool))
    print
  }' "$1" | grep -E -q -e "$2"
}
