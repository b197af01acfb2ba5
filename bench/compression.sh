#!/usr/bin/env bash
# Packs a 256 MiB text file at Deflate level 6 with the agent's compressor and with Info-ZIP's
# `zip -6`, and prints time and compression ratio of both, measured in the same run.
# Usage: bench/compression.sh [text file]   (default: 256 MiB of generated log text;
#        VYN_BENCH_MIB sets another size for the generated text)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${VYN_BENCH_MIB:-256}
input=${1:-}
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYN_BUILD_BENCH=ON -DVYN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vyn_bench_compression >/dev/null
command -v zip >/dev/null || { echo "zip (Info-ZIP) is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src="$work/server.log"
if [ -n "$input" ]; then
  cp "$input" "$src"
else

# Log-like text: repeated structure with varying numbers, words and identifiers.
python3 - "$src" "$size_mib" <<'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(42)
words = ("upload download transfer retry queue worker session client server timeout complete failed "
         "started bytes chunk checksum archive backup report invoice customer order shipment").split()
levels = ["INFO", "WARN", "DEBUG", "ERROR"]
target = mib * 1024 * 1024
lines, size = [], 0
with open(path, "w") as f:
    while size < target:
        line = "2026-%02d-%02dT%02d:%02d:%02d.%03dZ %s worker-%d: %s %s id=%08x size=%d path=/data/%s/%s-%d.csv\n" % (
            rnd.randint(1, 12), rnd.randint(1, 28), rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59),
            rnd.randint(0, 999), rnd.choice(levels), rnd.randint(1, 16), rnd.choice(words),
            " ".join(rnd.choice(words) for _ in range(rnd.randint(2, 6))), rnd.getrandbits(32),
            rnd.randint(0, 10**9), rnd.choice(words), rnd.choice(words), rnd.randint(0, 9999))
        lines.append(line)
        size += len(line)
        if len(lines) >= 10000:
            f.write("".join(lines)); lines = []
    f.write("".join(lines))
PY
truncate -s "$((size_mib * 1024 * 1024))" "$src"
fi
bytes=$(stat -c %s "$src")
cat "$src" >/dev/null  # warm the page cache for both runs

# Wall and CPU seconds (user + system) of one command, with bash's own timer.
measure() {
  local TIMEFORMAT='%R %U %S' out
  out=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$out"
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

# Best of three runs each, alternating, so both see the same machine load.
zip_wall="" zip_cpu="" agent_wall="" agent_cpu=""
for _ in 1 2 3; do
  rm -f "$work/ref.zip" "$work/agent.zip"
  read -r wall cpu < <(cd "$work" && measure zip -6 -q ref.zip server.log)
  zip_wall=$(min "$zip_wall" "$wall"); zip_cpu=$(min "$zip_cpu" "$cpu")
  read -r wall cpu < <(measure "$build/bench/vyn_bench_compression" "$src" "$work/agent.zip" 6)
  agent_wall=$(min "$agent_wall" "$wall"); agent_cpu=$(min "$agent_cpu" "$cpu")
done
zip_size=$(stat -c %s "$work/ref.zip")
unzip -tq "$work/agent.zip" >/dev/null || { echo "agent archive fails unzip -t" >&2; exit 1; }

agent_size=$(stat -c %s "$work/agent.zip")

awk -v b="$bytes" -v zw="$zip_wall" -v zc="$zip_cpu" -v zz="$zip_size" \
    -v aw="$agent_wall" -v ac="$agent_cpu" -v az="$agent_size" 'BEGIN {
  mib = b / 1048576
  printf "input: %.1f MiB of text (best of 3 runs each)\n", mib
  printf "%-20s %9s %9s %10s %14s %8s\n", "packer", "wall s", "cpu s", "MiB/s", "archive bytes", "ratio"
  printf "%-20s %9.2f %9.2f %10.1f %14d %8.4f\n", "zip -6 (Info-ZIP)", zw, zc, mib / zw, zz, zz / b
  printf "%-20s %9.2f %9.2f %10.1f %14d %8.4f\n", "vyn-agent level 6", aw, ac, mib / aw, az, az / b
  printf "speed vs zip -6: %.2fx wall, %.2fx cpu   archive size vs zip -6: %.4f\n", zw / aw, zc / ac, az / zz
}'
