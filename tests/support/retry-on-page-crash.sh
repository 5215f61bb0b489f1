#!/usr/bin/env bash
# Runs a test program of the real shell, and runs it once more when it failed
# after the page's web process crashed. Under the virtual display the page is
# drawn by Mesa's software rasterizer, whose use in WebKit's compositor thread
# crashes now and then (a segfault inside swrast_dri.so in the kernel log);
# the program answers with a reload, which loses the state the test was
# checking. A failure without such a crash, or a second failure, stands.
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ] && grep -q "its page process ended (crashed)" "$log"; then
  echo "retry-on-page-crash: the page's web process crashed in this failed run; running the test once more" >&2
  "$@"
  status=$?
fi
exit "$status"
