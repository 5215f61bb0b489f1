#!/usr/bin/env bash
# Builds the unit and pg test programs with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of their own and runs them: the unit
# tests always, the pg tests when the test cluster is up. Any sanitizer report
# ends its program with a failure, so the run fails with it.
#   sanitize.sh BUILD_DIR JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-sanitize}
jobs=${2:-$(nproc)}

supp=$PWD/tools/sanitize.supp
# Leak detection stays on; reports in system libraries that are not ours are
# listed in the suppression file, each with its reason.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$supp

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOR_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs" --target unit_test_programs

cd "$build"
# The page's tests run in node and the processing server's in Python: neither
# is compiled here.
ctest --output-on-failure -j "$jobs" -L unit -LE frontend -E '^processing_server_pytest'
if pg_lsclusters -h 2>/dev/null | awk '$2=="quillmor_test" {print $4}' | grep -qx online; then
  ctest --output-on-failure -j "$jobs" -L pg -L postgis_tiles -LE e2e
else
  echo "sanitize: the PostgreSQL test cluster is not running; pg tests skipped (tools/test-services.sh start)"
fi
