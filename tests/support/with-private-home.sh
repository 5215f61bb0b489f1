#!/usr/bin/env bash
# Runs a command with data, settings and cache folders of its own, removed when
# it ends, so end-to-end runs never share web storage or settings with the
# user's program or with a run in another checkout.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
"$@"
