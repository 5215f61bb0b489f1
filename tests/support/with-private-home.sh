#!/usr/bin/env bash
# Runs a command with data, settings and cache folders of its own, removed when
# it ends, so end-to-end runs never share web storage or settings with the
# user's program or with a run in another checkout. The command's exit status
# is the script's: a web process that outlives the program may still be
# writing its cache while the folders go, which is retried, never a failure.
set -uo pipefail
home=$(mktemp -d)
clean() {
  for _ in 1 2 3 4 5; do
    rm -rf "$home" 2>/dev/null && return
    sleep 1
  done
}
trap clean EXIT
export XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
"$@"
