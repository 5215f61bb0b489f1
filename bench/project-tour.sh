#!/usr/bin/env bash
# Runs the project tour (project_tour) RUNS times, each under a virtual display
# of its own with application folders of its own, while BUSY busy loops (at
# the lowest priority) load the machine, and counts the runs in which the
# page's web process crashed.
#   bench/project-tour.sh BUILD_DIR [RUNS=16] [BUSY=4] [ROUNDS=8]
set -uo pipefail
build=${1:?the build folder}
runs=${2:-16}
busy=${3:-4}
rounds=${4:-8}
here=$(cd "$(dirname "$0")" && pwd)
logs=$(mktemp -d)
loops=()
stop_loops() { for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null; done; }
trap stop_loops EXIT
for _ in $(seq "$busy"); do
  nice -n 19 bash -c 'while :; do :; done' &
  loops+=($!)
done

crashed_runs=0 crashes=0 lost=0 failed=0
for run in $(seq "$runs"); do
  log=$logs/run-$run.log
  flock /tmp/quillmor-xvfb.lock "$here/../tests/support/with-private-home.sh" \
    xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" "$build/bench/project_tour" "$rounds" >"$log" 2>&1
  status=$?
  last=$(grep '^tour:' "$log" | tail -1)
  n=$(grep -c "the page's web process crashed" "$log")
  l=$(sed -n 's/.* \([0-9]*\) saves lost$/\1/p' <<<"$last")
  crashes=$((crashes + n))
  lost=$((lost + ${l:-0}))
  [ "$n" -gt 0 ] && crashed_runs=$((crashed_runs + 1))
  [ "$status" -ne 0 ] && failed=$((failed + 1))
  echo "run $run: status $status, load $(cut -d' ' -f1 /proc/loadavg): ${last:-no summary (see $log)}"
done
echo "logs in $logs"
echo "project tour: $crashed_runs of $runs runs crashed ($crashes crashes, $lost saves lost, $failed runs unfinished)"
