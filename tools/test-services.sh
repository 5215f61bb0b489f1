#!/usr/bin/env bash
# Starts the services the tests need (`stop` ends them). Tests on a virtual
# display start their own through xvfb-run (and dbus-run-session); suites that
# need PostgreSQL or the keyring start them here.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-start}" in
  start) bash tools/pg-test-cluster.sh start ;;
  stop) bash tools/pg-test-cluster.sh stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
