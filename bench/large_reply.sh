#!/usr/bin/env bash
# A registered agent whose heartbeats the stand-in dashboard (127.0.0.1) answers with a 1 GiB body each,
# the offline beat of its shutdown too: its peak resident memory (VmHWM, read until it ends) beside the
# limit it must keep (64 MiB). The release binary is measured; the first beat comes 30 s after the start.
#   BENCH_REPLY_BYTES  size of each heartbeat reply (default 1 GiB)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
bytes=${BENCH_REPLY_BYTES:-$((1 << 30))}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wno-error=maybe-uninitialized \
    -DVYN_BUILD_BENCH=ON -DVYN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vyn_bench_idle_agent vyn-agent-cli >"$build/reply-build.log" 2>&1 ||
    { cat "$build/reply-build.log" >&2; exit 1; }

out=$("$build/bench/vyn_bench_idle_agent" "$(pwd)/$build/vyn-agent-cli" 30 0 "$bytes")
field() { awk -v k="$1" '$1 == k { print $2 }' <<<"$out"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }

beats=$(field heartbeats)
[[ $beats -ge 2 && $(field heartbeat_replies_ended) -eq $beats ]] ||
    { echo "expected the replies of at least two beats (online and offline), got: $out" >&2; exit 1; }
[[ $(field exit_status) == 0 && $(field warnings) == 0 ]] ||
    { echo "the agent did not go on and shut down cleanly: $out" >&2; exit 1; }
echo "Registered agent, every heartbeat answered with $(mib $((bytes / 1024))) MiB ($beats beats, offline" \
    "beat included, no warning, exit status 0)"
printf '%-44s %12s %12s\n' "" "agent" "limit"
printf '%-44s %12s %12s\n' "peak resident memory, VmHWM (MiB)" "$(mib "$(field peak_rss_kib)")" "< 64.00"
peak=$(field peak_rss_kib)
((peak < 64 * 1024)) || { echo "peak resident memory over the limit" >&2; exit 1; }
