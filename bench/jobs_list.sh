#!/usr/bin/env bash
# `vyn-agent-cli jobs list` over 1,000 stored jobs (start-up, configuration, database open and migration
# included) beside sqlite3 printing the same rows, measured in one run.
#   BENCH_RUNS   timed runs per tool, best and mean taken (default 20)
#   BENCH_JOBS   jobs in the database (default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
runs=${BENCH_RUNS:-20}
jobs=${BENCH_JOBS:-1000}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYN_BUILD_BENCH=ON -DVYN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vyn-agent-cli vyn_bench_scheduler_poll >/dev/null
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed" >&2; exit 1; }
cli="$(pwd)/$build/vyn-agent-cli"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"   # a private configuration folder and database
db="$XDG_CONFIG_HOME/vyn-agent/agent.db"
"$build/bench/vyn_bench_scheduler_poll" fill "$db" "$jobs" 0 >/dev/null
# One run before timing: the database is migrated and the page cache warm for both tools.
listing=$("$cli" jobs list)
grep -q "^Scheduled Jobs ($jobs/$jobs):" <<<"$listing" || { echo "jobs list does not show $jobs jobs" >&2; exit 1; }
query='SELECT id, name, schedule, source, destination, enabled, next_run_at, last_run_at FROM jobs ORDER BY created_at DESC'
[[ $(sqlite3 "$db" "$query" | wc -l) -eq $jobs ]] || { echo "sqlite3 does not print $jobs rows" >&2; exit 1; }

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
best() { sort -g | head -1; }
mean() { awk '{ s += $1; n++ } END { print s / n }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
ratio() { awk -v a="$1" -v r="$2" 'BEGIN { printf "%.2f", a / r }'; }

# Bash's own clock: a `date` process inside the timed span would add its start-up to both figures.
# Alternate the tools so both see the same machine load.
# `--help` is the program's start-up alone (libraries loaded, logger installed, no configuration or database).
ref=() agent=() start=()
for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME; sqlite3 "$db" "$query" >/dev/null; t1=$EPOCHREALTIME
    ref+=("$(elapsed "$t0" "$t1")")
    t0=$EPOCHREALTIME; "$cli" jobs list >/dev/null; t1=$EPOCHREALTIME
    agent+=("$(elapsed "$t0" "$t1")")
    t0=$EPOCHREALTIME; "$cli" --help >/dev/null; t1=$EPOCHREALTIME
    start+=("$(elapsed "$t0" "$t1")")
done

ref_best=$(printf '%s\n' "${ref[@]}" | best) ref_mean=$(printf '%s\n' "${ref[@]}" | mean)
agent_best=$(printf '%s\n' "${agent[@]}" | best) agent_mean=$(printf '%s\n' "${agent[@]}" | mean)
start_best=$(printf '%s\n' "${start[@]}" | best)

row() { printf '%-36s %10s %10s %8s\n' "$1" "$(ms "$2")" "$(ms "$3")" "$(ratio "$2" "$3")"; }
echo "$jobs jobs, $runs runs each; ratio = agent / sqlite3 (target: at most 2x)"
printf '%-36s %10s %10s %8s\n' measure "agent ms" "sqlite3 ms" ratio
row "jobs list vs SELECT ... (best)" "$agent_best" "$ref_best"
row "jobs list vs SELECT ... (mean)" "$agent_mean" "$ref_mean"
row "  start-up alone: --help (best)" "$start_best" "$ref_best"
