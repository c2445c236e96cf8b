#!/usr/bin/env bash
# bench/compare.sh's second half, inside the private mount namespace:
#   compare-inside.sh BUILD_DIR SIZE...
set -euo pipefail
build=$1
shift
tool=$build/tools/pdlresctl/pdlresctl
make_config=$build/bench/make_config
config=/opt/TAVkos/configuration/server.config

mount -t tmpfs bench-opt /opt
mkdir -p /opt/TAVkos/configuration /opt/TAVkos/etc/ps/psserver /opt/work
touch /opt/TAVkos/etc/ps/psserver/RizErer.ps
cd /opt/work

printf '%-9s %-18s %10s %10s %12s %12s\n' size command "mean ms" "± ms" "peak KiB" "limit KiB"
for size in "$@"; do
  "$make_config" "$size" listed >listed.config
  "$make_config" "$size" unlisted >unlisted.config
  bytes=$(wc -c <listed.config)
  hyperfine -N --warmup 3 --min-runs 20 --style none --export-json run.json \
    --prepare "cp listed.config $config" -n "pdlresctl disable" "$tool disable" \
    --prepare "cp unlisted.config $config" -n "pdlresctl enable" "$tool enable" \
    --prepare "cp unlisted.config $config" -n "disable, no change" "$tool disable" \
    --prepare "cp listed.config git.config" -n "git config --file" \
      "git config --file git.config PS-PROTECTED.PDLFilelist a.ps" \
    --prepare "rm -f copy.config" -n "cp" "cp listed.config copy.config" \
    --prepare "rm -f copy.config" -n "dd bs=128k" \
      "dd if=listed.config of=copy.config bs=128k status=none" \
    --prepare "true" -n "cat" "cat listed.config" \
    --prepare "true" -n "true" "true" \
    >/dev/null 2>&1  # hyperfine warns of outliers on a busy machine
  python3 - "$bytes" "$tool" "$config" <<'PY'
import json, subprocess, sys, shutil
size, tool, config = int(sys.argv[1]), sys.argv[2], sys.argv[3]
runs = {r["command"]: r for r in json.load(open("run.json"))["results"]}

def peak_kib(prepare, cmd):
    # GNU time's %M: the command's own peak resident set, in KiB.
    if prepare:
        shutil.copyfile(*prepare)
    err = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd,
                         capture_output=True, text=True).stderr
    return int(err.split()[-1])

peaks = {
    "pdlresctl disable": peak_kib(("listed.config", config), [tool, "disable"]),
    "pdlresctl enable": peak_kib(("unlisted.config", config), [tool, "enable"]),
    "disable, no change": peak_kib(("unlisted.config", config), [tool, "disable"]),
    "git config --file": peak_kib(("listed.config", "git.config"),
        ["git", "config", "--file", "git.config", "PS-PROTECTED.PDLFilelist", "a.ps"]),
    "cp": peak_kib(("listed.config", "listed2.config"), ["cp", "listed2.config", "copy.config"]),
    "dd bs=128k": peak_kib(None, ["dd", "if=listed.config", "of=copy.config",
                                  "bs=128k", "status=none"]),
    "cat": peak_kib(None, ["cat", "listed.config"]),
    "true": peak_kib(None, ["true"]),
}
limit = (3 * size) // 1024 + 8 * 1024
ours = ("pdlresctl disable", "pdlresctl enable", "disable, no change")
for name, r in runs.items():
    print("%-9d %-18s %10.2f %10.2f %12d %12s" % (
        size, name, r["mean"] * 1e3, r["stddev"] * 1e3, peaks[name],
        limit if name in ours else ""))
git, cp = runs["git config --file"]["mean"], runs["cp"]["mean"]
dd = runs["dd bs=128k"]["mean"]
cat, start = runs["cat"]["mean"], runs["true"]["mean"]
for name in ours:
    t = runs[name]["mean"]
    print("%-9d %-18s  %.3f x git config   %.2f x cp   %.2f x dd   %.2f x cat   %.2f x true" % (
        size, name, t / git, t / cp, t / dd, t / cat, t / start))
PY
done
