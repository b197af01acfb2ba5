#!/usr/bin/env bash
# The server sync's handling of a dashboard listing of 1,000 and 10,000 jobs (the reply read and parsed, then
# imported): the first poll on a fresh database, which stores them all, and the next with nothing new, in CPU
# seconds beside the targets and beside sqlite3 measured in the same run (storing the same rows in one
# transaction; reading the stored dashboard ids).
#   BENCH_RUNS   timed runs per figure, best taken (default 3)
#   BENCH_SIZES  listing sizes (default "1000 10000")
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
runs=${BENCH_RUNS:-3}
sizes=${BENCH_SIZES:-1000 10000}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wno-error=maybe-uninitialized \
    -DVYN_BUILD_BENCH=ON -DVYN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vyn_bench_dashboard_import >"$build/import-build.log" 2>&1 ||
    { cat "$build/import-build.log" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed" >&2; exit 1; }
bench="$build/bench/vyn_bench_dashboard_import"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

best() { sort -g | head -1; }
field() { awk -v k="$1" '$1 == k { print $2 }' <<<"$2"; }
# CPU seconds (user + system) of one command, from bash's own accounting of its children.
cpu_of() {
    local TIMEFORMAT='%3U %3S' t
    t=$({ time "$@" >/dev/null; } 2>&1)
    awk '{ printf "%.3f", $1 + $2 }' <<<"$t"
}
row() { printf '%-38s %10s %10s %8s %12s\n' "$@"; }
s3() { awk '{ printf "%.3f", $1 }'; }

echo "Seconds, best of $runs runs; CPU = user + system; sqlite3 measured in the same run"
row measure "agent CPU" "agent wall" target "sqlite3 CPU"
for n in $sizes; do
    first=() again=() first_wall=() again_wall=() ref_insert=() ref_read=()
    sqlite3 "$work/dummy.db" 'SELECT 1' >/dev/null   # sqlite3 loaded once before timing
    "$bench" sql "$n" >"$work/rows.sql"
    for ((i = 0; i < runs; i++)); do
        rm -f "$work"/agent.db* "$work"/ref.db*
        out=$("$bench" import "$work/agent.db" "$n")
        [[ $(field imported "$out") == "$n" && $(field imported_again "$out") == 0 && $(field stored "$out") == "$n" ]] ||
            { echo "the import did not store $n jobs once: $out" >&2; exit 1; }
        first+=("$(field first_cpu_seconds "$out")") again+=("$(field again_cpu_seconds "$out")")
        first_wall+=("$(field first_seconds "$out")") again_wall+=("$(field again_seconds "$out")")

        "$bench" schema "$work/ref.db"
        ref_insert+=("$(cpu_of sqlite3 "$work/ref.db" ".read $work/rows.sql")")
        ref_read+=("$(cpu_of sqlite3 "$work/ref.db" 'SELECT server_job_id FROM jobs WHERE server_job_id IS NOT NULL')")
    done
    [[ $(sqlite3 "$work/ref.db" 'SELECT count(*) FROM jobs') == "$n" ]] ||
        { echo "sqlite3 did not store $n rows" >&2; exit 1; }
    target_first=- target_again=-
    if ((n == 10000)); then target_first=5.00 target_again=0.20; fi
    row "$n jobs: first poll (imports all)" "$(printf '%s\n' "${first[@]}" | best | s3)" \
        "$(printf '%s\n' "${first_wall[@]}" | best | s3)" "$target_first" "$(printf '%s\n' "${ref_insert[@]}" | best)"
    row "$n jobs: next poll (nothing new)" "$(printf '%s\n' "${again[@]}" | best | s3)" \
        "$(printf '%s\n' "${again_wall[@]}" | best | s3)" "$target_again" "$(printf '%s\n' "${ref_read[@]}" | best)"
done
echo "targets for 10,000 jobs: the first poll at most 5 s, the next at most 0.2 s of CPU;"
echo "sqlite3: the same rows inserted in one transaction / the stored dashboard ids read, process start included"
