#!/usr/bin/env bash
# Starts the services the tests need. The unit tests need none yet; later
# suites (PostgreSQL, the keyring, the display) start theirs here.
set -euo pipefail
case "${1:-start}" in
  start) ;;
  *) echo "usage: $0 start" >&2; exit 2 ;;
esac
