#!/usr/bin/env bash
# An idle registered agent (stand-in dashboard on 127.0.0.1, 1,000 stored jobs, none due) over 5 minutes:
# its resident memory after the first minute and its growth over the rest, and its CPU time in all, beside
# the limits it must keep (16 MiB, less than 1 MiB of growth, 0.5 s). The release binary is measured.
#   BENCH_IDLE_SECS  how long the agent runs (default 300)
#   BENCH_JOBS       stored jobs (default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
secs=${BENCH_IDLE_SECS:-300}
jobs=${BENCH_JOBS:-1000}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wno-error=maybe-uninitialized \
    -DVYN_BUILD_BENCH=ON -DVYN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vyn_bench_idle_agent vyn-agent-cli >"$build/idle-build.log" 2>&1 ||
    { cat "$build/idle-build.log" >&2; exit 1; }

out=$("$build/bench/vyn_bench_idle_agent" "$(pwd)/$build/vyn-agent-cli" "$secs" "$jobs")
field() { awk -v k="$1" '$1 == k { print $2 }' <<<"$out"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }

echo "Idle registered agent, $(field jobs) stored jobs, none due, $(field seconds) s" \
    "($(field heartbeats) heartbeats, $(field polls) job polls, exit status $(field exit_status))"
printf '%-44s %12s %12s\n' "" "agent" "limit"
printf '%-44s %12s %12s\n' "resident memory after the first minute (MiB)" "$(mib "$(field rss_kib_max_after_minute)")" "16.00"
printf '%-44s %12s %12s\n' "growth after the first minute (MiB)" "$(mib "$(field rss_growth_kib)")" "< 1.00"
printf '%-44s %12s %12s\n' "CPU time in all (s)" "$(field cpu_seconds)" "0.50"
