#!/usr/bin/env bash
# One cron-scheduler poll over 10,000 stored jobs (100 of them due, run by a no-op runner, their run times
# stored for real) beside sqlite3 reading every row of the same jobs table, measured in one run.
#   BENCH_RUNS   timed runs per tool, best taken (default 5)
#   BENCH_JOBS   jobs in the database (default 10000)
#   BENCH_DUE    due jobs among them (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
runs=${BENCH_RUNS:-5}
jobs=${BENCH_JOBS:-10000}
due=${BENCH_DUE:-100}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYN_BUILD_BENCH=ON -DVYN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vyn_bench_scheduler_poll >/dev/null
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed" >&2; exit 1; }
bench="$build/bench/vyn_bench_scheduler_poll"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db="$work/agent.db"
"$bench" fill "$db" "$jobs" "$due" >/dev/null
cat "$db" >/dev/null   # both read from the page cache

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
best() { sort -g | head -1; }
field() { awk -v k="$1" '$1 == k { print $2 }' <<<"$2"; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
ratio() { awk -v a="$1" -v r="$2" 'BEGIN { printf "%.2f", a / r }'; }

# Bash's own clock: a `date` process inside the timed span would add its start-up to both figures.
# Alternate the tools so both see the same machine load; every poll starts with the due jobs due again.
ref=() proc=() poll=() cpu=() list=() store=()
for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME; sqlite3 "$db" 'SELECT * FROM jobs' >/dev/null; t1=$EPOCHREALTIME
    ref+=("$(elapsed "$t0" "$t1")")

    "$bench" reset "$db"
    t0=$EPOCHREALTIME; "$bench" poll "$db" >"$work/poll.out"; t1=$EPOCHREALTIME
    out=$(<"$work/poll.out")
    proc+=("$(elapsed "$t0" "$t1")")
    [[ $(field runs "$out") == "$due" ]] || { echo "poll ran $(field runs "$out") jobs, not $due" >&2; exit 1; }
    poll+=("$(field seconds "$out")") cpu+=("$(field cpu_seconds "$out")")
    list+=("$(field list_seconds "$out")") store+=("$(field store_seconds "$out")")
done
stored=$(sqlite3 "$db" "SELECT count(*) FROM jobs WHERE name LIKE 'due-%' AND next_run_at > strftime('%Y-%m-%dT%H:%M:%S', 'now')")
[[ $stored == "$due" ]] || { echo "the poll stored the next run of $stored jobs, not $due" >&2; exit 1; }

ref_s=$(printf '%s\n' "${ref[@]}" | best)
proc_s=$(printf '%s\n' "${proc[@]}" | best)
poll_s=$(printf '%s\n' "${poll[@]}" | best)
cpu_s=$(printf '%s\n' "${cpu[@]}" | best)
list_s=$(printf '%s\n' "${list[@]}" | best)
store_s=$(printf '%s\n' "${store[@]}" | best)

row() { printf '%-46s %10s %10s %8s\n' "$1" "$(ms "$2")" "$(ms "$ref_s")" "$(ratio "$2" "$ref_s")"; }
echo "$jobs jobs, $due due; best of $runs runs each; ratio = agent / sqlite3 (target: poll at most 3x)"
printf '%-46s %10s %10s %8s\n' measure "agent ms" "sqlite3 ms" ratio
row "poll (in process) vs SELECT * FROM jobs" "$poll_s"
row "poll process (start-up included)" "$proc_s"
row "  of the poll: listing of all jobs" "$list_s"
printf '%-46s %10s\n' "  of the poll: run times of the $due due jobs" "$(ms "$store_s")" "  poll CPU (user + system)" "$(ms "$cpu_s")"
