#!/usr/bin/env bash
# bench/compare.sh's second half, inside the private mount namespace:
#   compare-inside.sh BUILD_DIR OTHER_NAME OTHER_TOOL SIZE...
# OTHER_NAME and OTHER_TOOL empty: this tree's tool alone.
set -euo pipefail
build=$1 other_name=$2 other_tool=$3
shift 3
tool=$build/tools/pdlresctl/pdlresctl
make_config=$build/bench/make_config
read_floor=$build/bench/read_floor
config=/opt/TAVkos/configuration/server.config

mount -t tmpfs bench-opt /opt
mkdir -p /opt/TAVkos/configuration /opt/TAVkos/etc/ps/psserver /opt/work
touch /opt/TAVkos/etc/ps/psserver/RizErer.ps
cd /opt/work

printf '%-9s %-28s %10s %10s %12s %12s\n' size command "mean ms" "± ms" "peak KiB" "limit KiB"
for size in "$@"; do
  "$make_config" "$size" listed >listed.config
  "$make_config" "$size" unlisted >unlisted.config
  bytes=$(wc -c <listed.config)
  # A run that changes nothing leaves the file as it found it: copied in
  # once, so that it reads the file as cat and read_floor read it after
  # it, not one just written.
  same_unlisted="sh -c 'cmp -s unlisted.config $config || cp unlisted.config $config'"
  theirs=()
  if [ -n "$other_tool" ]; then
    theirs=(
      --prepare "cp listed.config $config" -n "pdlresctl disable ($other_name)" "$other_tool disable"
      --prepare "cp unlisted.config $config" -n "pdlresctl enable ($other_name)" "$other_tool enable"
      --prepare "$same_unlisted" -n "disable, no change ($other_name)" "$other_tool disable"
    )
  fi
  hyperfine -N --warmup 3 --min-runs 20 --style none --export-json run.json \
    --prepare "cp listed.config $config" -n "pdlresctl disable" "$tool disable" \
    --prepare "cp unlisted.config $config" -n "pdlresctl enable" "$tool enable" \
    --prepare "$same_unlisted" -n "disable, no change" "$tool disable" \
    "${theirs[@]}" \
    --prepare "cp listed.config git.config" -n "git config --file" \
      "git config --file git.config PS-PROTECTED.PDLFilelist a.ps" \
    --prepare "rm -f copy.config" -n "cp" "cp listed.config copy.config" \
    --prepare "rm -f copy.config" -n "dd bs=128k" \
      "dd if=listed.config of=copy.config bs=128k status=none" \
    --prepare "true" -n "read, hash, lines" "$read_floor $config" \
    --prepare "true" -n "cat" "cat $config" \
    --prepare "true" -n "true" "true" \
    >/dev/null 2>&1  # hyperfine warns of outliers on a busy machine
  python3 - "$bytes" "$tool" "$config" "$other_name" "$other_tool" "$read_floor" <<'PY'
import json, subprocess, sys, shutil
size, tool, config = int(sys.argv[1]), sys.argv[2], sys.argv[3]
other_name, other_tool = sys.argv[4], sys.argv[5]
runs = {r["command"]: r for r in json.load(open("run.json"))["results"]}

def peak_kib(prepare, cmd):
    # GNU time's %M: the command's own peak resident set, in KiB.
    if prepare:
        shutil.copyfile(*prepare)
    err = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd,
                         capture_output=True, text=True).stderr
    return int(err.split()[-1])

def tool_peaks(tool, suffix):
    return {
        "pdlresctl disable" + suffix: peak_kib(("listed.config", config), [tool, "disable"]),
        "pdlresctl enable" + suffix: peak_kib(("unlisted.config", config), [tool, "enable"]),
        "disable, no change" + suffix: peak_kib(("unlisted.config", config), [tool, "disable"]),
    }

runs_of_a_tool = ("pdlresctl disable", "pdlresctl enable", "disable, no change")
ours = runs_of_a_tool + ("read, hash, lines",)
peaks = tool_peaks(tool, "")
if other_tool:
    peaks.update(tool_peaks(other_tool, " (%s)" % other_name))
    ours += tuple(name + " (%s)" % other_name for name in runs_of_a_tool)
peaks.update({
    "git config --file": peak_kib(("listed.config", "git.config"),
        ["git", "config", "--file", "git.config", "PS-PROTECTED.PDLFilelist", "a.ps"]),
    "cp": peak_kib(("listed.config", "listed2.config"), ["cp", "listed2.config", "copy.config"]),
    "dd bs=128k": peak_kib(None, ["dd", "if=listed.config", "of=copy.config",
                                  "bs=128k", "status=none"]),
    "read, hash, lines": peak_kib(None, [sys.argv[6], "listed.config"]),
    "cat": peak_kib(None, ["cat", "listed.config"]),
    "true": peak_kib(None, ["true"]),
})
limit = (3 * size) // 1024 + 8 * 1024
for name, r in runs.items():
    print("%-9d %-28s %10.2f %10.2f %12d %12s" % (
        size, name, r["mean"] * 1e3, r["stddev"] * 1e3, peaks[name],
        limit if name in ours else ""))
git, cp = runs["git config --file"]["mean"], runs["cp"]["mean"]
dd = runs["dd bs=128k"]["mean"]
cat, start = runs["cat"]["mean"], runs["true"]["mean"]
for name in ours:
    t = runs[name]["mean"]
    print("%-9d %-28s  %.3f x git config   %.2f x cp   %.2f x dd   %.2f x cat   %.2f x true" % (
        size, name, t / git, t / cp, t / dd, t / cat, t / start))
PY
done
