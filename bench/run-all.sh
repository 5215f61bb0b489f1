#!/usr/bin/env bash
# Runs every benchmark of bench/ (what `make bench` calls once they are
# built): starts the test services, seeds the PostGIS data, runs each program
# with its whole output kept in $BUILD/bench-logs/, and ends with each
# benchmark's last line, the ratio with its spread. The web-view benchmarks
# run on a virtual display when there is no display.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
LOGS="$BUILD/bench-logs"
mkdir -p "$LOGS"

bash tools/test-services.sh start >/dev/null
bash bench/postgis_seed.sh

display() {
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1600x1000x24" "$@"; fi
}

BENCHMARKS=(asset_lookup_bench mbtiles_tile_bench url_fetch_bench postgis_tile_bench remote_download_bench ipc_roundtrip_bench
            processing_health_bench local_data_bench line_pairing_bench)
failed=0
for name in "${BENCHMARKS[@]}"; do
  program="$BUILD/bench/$name"
  # The processing server's benchmarks are Python scripts run on Debian's python3.
  [ -f "bench/$name.py" ] && program="bench/$name.py"
  # The page's benchmarks are TypeScript run by the front end's vite-node.
  [ -f "bench/$name.ts" ] && program="frontend/node_modules/.bin/vite-node"
  if [ ! -x "$program" ]; then
    echo "== $name: not built" | tee "$LOGS/$name.log"
    failed=1
    continue
  fi
  echo "== $name (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  if [ "$name" = ipc_roundtrip_bench ] || [ "$name" = local_data_bench ]; then
    display "$program" 2>&1 | tee "$LOGS/$name.log"
  elif [ -f "bench/$name.ts" ]; then
    "$program" "bench/$name.ts" 2>&1 | tee "$LOGS/$name.log"
  else
    "$program" 2>&1 | tee "$LOGS/$name.log"
  fi
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$name failed" >>"$LOGS/$name.log"; failed=1; }
done

echo
echo "== summary (each benchmark's last line; whole output in $LOGS)"
for name in "${BENCHMARKS[@]}"; do
  printf '%-22s %s\n' "$name" "$(grep -v '^$' "$LOGS/$name.log" | tail -n 1)"
done
exit "$failed"
