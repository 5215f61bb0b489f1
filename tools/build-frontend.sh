#!/usr/bin/env bash
# Builds the web interface into frontend/dist. Packages are installed only when
# node_modules is missing or older than package-lock.json, and the build runs
# only when a file under frontend/ is newer than dist, so repeat runs are quick.
set -euo pipefail
cd "$(dirname "$0")/../frontend"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "frontend: '$*' failed" >&2
    exit 1
  fi
}

did=""
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  run npm ci --no-audit --no-fund
  did="installed packages"
fi

stale() {
  [ ! -d dist ] && return 0
  [ -n "$(find . \( -path ./dist -o -path ./node_modules \) -prune -o -newer dist -print -quit)" ]
}
if [ -n "$did" ] || stale; then
  run npm run build
  # The folder's time marks the build, for the staleness test above.
  touch dist
  did="${did:+$did and }built dist"
fi

echo "frontend: ${did:-dist is up to date}"
