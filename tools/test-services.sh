#!/usr/bin/env bash
# Starts the services the tests need. None is needed yet: tests on a virtual
# display start their own through xvfb-run (and dbus-run-session); suites that
# need PostgreSQL or the keyring start them here.
set -euo pipefail
case "${1:-start}" in
  start) ;;
  *) echo "usage: $0 start" >&2; exit 2 ;;
esac
