#!/usr/bin/env bash
# Fails when a source file includes a header through "../": such a path
# escapes the per-folder include roots, so an include that points up the
# layers would build.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
if hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*\.\./' src tests bench tools \
            --include='*.cpp' --include='*.h' --include='*.hpp'); then
  echo "These includes climb out of their folder with \"../\"; include by folder name instead:" >&2
  echo "$hits" >&2
  exit 1
fi
