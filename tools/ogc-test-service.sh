#!/usr/bin/env bash
# Starts (or stops) the loopback OGC server of the tests on 127.0.0.1:8790:
# MapServer on tests/fixtures/ogc/quillmor.map and the recorded catalogue.
# Starting is idempotent: a server that answers on the port is kept, so a
# second run, or another checkout's run, changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
port=8790
pidfile=/tmp/quillmor-ogc-test-server.pid
healthy() { python3 -c "import urllib.request,sys; urllib.request.urlopen('http://127.0.0.1:$port/health', timeout=2)" 2>/dev/null; }

case "${1:-start}" in
  start)
    if healthy; then echo "ogc: test server already answers on port $port"; exit 0; fi
    if [ ! -x /usr/lib/cgi-bin/mapserv ]; then echo "ogc: MapServer is missing (tools/install-deps.sh installs it)" >&2; exit 1; fi
    setsid /usr/bin/python3 tools/ogc-test-server.py "$port" tests/fixtures/ogc </dev/null >/tmp/quillmor-ogc-test-server.log 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 50); do
      if healthy; then echo "ogc: test server started on port $port"; exit 0; fi
      sleep 0.1
    done
    echo "ogc: the test server did not start (see /tmp/quillmor-ogc-test-server.log)" >&2
    exit 1 ;;
  stop)
    if [ -f "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null || true; rm -f "$pidfile"; fi ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
