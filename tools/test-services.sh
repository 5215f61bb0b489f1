#!/usr/bin/env bash
# Starts the services the tests need (`stop` ends them): the PostgreSQL test
# cluster and the loopback OGC server (MapServer) of the `ogc` tests. Tests on a virtual display start their own display through
# xvfb-run (and a session bus through dbus-run-session); tests of the desktop
# keyring start a gnome-keyring of their own, unlocked with a throw-away
# password, on a private session bus (tests/support/with-keyring.sh), so no
# keyring of a developer's session is ever touched.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-start}" in
  start) bash tools/pg-test-cluster.sh start; bash tools/ogc-test-service.sh start ;;
  stop) bash tools/pg-test-cluster.sh stop; bash tools/ogc-test-service.sh stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
