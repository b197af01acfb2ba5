#!/usr/bin/env bash
# Local copy, checksum and throttle figures of the agent beside cp, sha256sum and the set limit,
# measured in one run on a 1 GiB file on local disk. The agent's copy figure is a whole job run: a local job
# through the executor (queue record, byte counts, no retries, no hooks), as the agent runs a due job.
#   BENCH_DIR   folder on local disk for the test files (default build/bench/data)
#   BENCH_RUNS  timed runs per tool, best taken (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
data=${BENCH_DIR:-$build/data}
runs=${BENCH_RUNS:-3}
rate=10000000   # 10 MB/s
throttle_bytes=$((rate * 10))

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DVYN_BUILD_BENCH=ON -DVYN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vyn_bench_local_copy >/dev/null
bench="$build/bench/vyn_bench_local_copy"

mkdir -p "$data"
src="$data/source-1GiB.bin"
small="$data/source-100MB.bin"
trap 'rm -f "$data/dst-cp.bin" "$data/dst-agent.bin" "$data/dst-throttle.bin"' EXIT
if [[ ! -f $src || $(stat -c %s "$src") -ne 1073741824 ]]; then
    echo "Writing $src ..."
    head -c 1073741824 /dev/urandom >"$src"
fi
if [[ ! -f $small || $(stat -c %s "$small") -ne $throttle_bytes ]]; then
    head -c "$throttle_bytes" /dev/urandom >"$small"
fi
cat "$src" >/dev/null   # both tools read from the page cache

now() { date +%s.%N; }
best() { sort -g | head -1; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }

# Copy: alternate the tools so both see the same machine state.
cp_times=() agent_times=()
for ((i = 0; i < runs; i++)); do
    rm -f "$data/dst-cp.bin" "$data/dst-agent.bin"; sync
    t0=$(now); cp "$src" "$data/dst-cp.bin"; t1=$(now)
    cp_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    rm -f "$data/dst-cp.bin"; sync
    agent_times+=("$("$bench" copy "$src" "$data/dst-agent.bin" | awk '/^seconds/ { print $2 }')")
done
cmp -s "$src" "$data/dst-agent.bin" || { echo "copy differs from source" >&2; exit 1; }
cp_s=$(printf '%s\n' "${cp_times[@]}" | best)
agent_s=$(printf '%s\n' "${agent_times[@]}" | best)
rm -f "$data/dst-cp.bin" "$data/dst-agent.bin"

# Checksum.
sum_times=() agent_sum_times=()
for ((i = 0; i < runs; i++)); do
    t0=$(now); ref_digest=$(sha256sum "$src" | cut -d' ' -f1); t1=$(now)
    sum_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    out=$("$bench" checksum "$src")
    agent_sum_times+=("$(awk '/^seconds/ { print $2 }' <<<"$out")")
    agent_digest=$(awk '/^digest/ { print $2 }' <<<"$out")
done
[[ $ref_digest == "$agent_digest" ]] || { echo "digests differ: $ref_digest $agent_digest" >&2; exit 1; }
sum_s=$(printf '%s\n' "${sum_times[@]}" | best)
agent_sum_s=$(printf '%s\n' "${agent_sum_times[@]}" | best)

# Throttle: 100 MB at 10 MB/s, about ten one-second windows.
out=$("$bench" throttle "$small" "$data/dst-throttle.bin" "$rate")
th_avg=$(awk '/^average/ { print $2 }' <<<"$out")
th_first=$(awk '/^first_window/ { print $2 }' <<<"$out")
th_fullest=$(awk '/^fullest_window/ { print $2 }' <<<"$out")
th_s=$(awk '/^seconds/ { print $2 }' <<<"$out")
th_dev=$(awk -v a="$th_avg" -v r="$rate" 'BEGIN { printf "%+.2f", (a - r) * 100 / r }')

printf '%-34s %16s %16s %8s\n' "measure (1 GiB, best of $runs)" "agent" "reference" "ratio"
printf '%-34s %12s MB/s %12s MB/s %8s   (cp)\n' "local copy, no limit" \
    "$(mbps 1073741824 "$agent_s")" "$(mbps 1073741824 "$cp_s")" "$(ratio "$agent_s" "$cp_s")"
printf '%-34s %12s MB/s %12s MB/s %8s   (sha256sum)\n' "checksum" \
    "$(mbps 1073741824 "$agent_sum_s")" "$(mbps 1073741824 "$sum_s")" "$(ratio "$agent_sum_s" "$sum_s")"
printf '%-34s %14s B/s %14s B/s %8s%%  (limit, over %.1f s)\n' "throttled copy, average" "$th_avg" "$rate" \
    "$th_dev" "$th_s"
printf '%-34s %16s %16s\n' "throttled copy, first window" "$th_first B" "$rate B"
printf '%-34s %16s %16s\n' "throttled copy, fullest window" "$th_fullest B" "$rate B"
