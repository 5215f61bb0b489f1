#!/usr/bin/env bash
# Builds the unit and pg test programs with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of their own and runs them: the unit
# tests always, the pg tests when the test cluster is up. Any sanitizer report
# fails the run: it ends the program that made it, AddressSanitizer's reports
# of every program (children too, whose exit status a test may not look at)
# are written to one folder, UndefinedBehaviorSanitizer's (which write only
# to the error stream) are picked out of the tests' output, and all are
# printed at the end and counted.
#   sanitize.sh BUILD_DIR JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-sanitize}
jobs=${2:-$(nproc)}

supp=$PWD/tools/sanitize.supp
# Leak detection stays on; reports in system libraries that are not ours are
# listed in the suppression file, each with its reason.
asan=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1
ubsan=halt_on_error=1:print_stacktrace=1:suppressions=$supp
export ASAN_OPTIONS=$asan
export LSAN_OPTIONS=suppressions=$supp:print_suppressions=0
export UBSAN_OPTIONS=$ubsan

# A compiler cache is used when there is one; it is not needed.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOR_SANITIZE=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target unit_test_programs

cd "$build"
reports=$PWD/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=$asan:log_path=$reports/asan
# Every test's output, failed or passed, ends up in CTest's log of the run.
ubsan_reports() { grep -h -B1 -A12 'runtime error:' Testing/Temporary/LastTest.log >>"$reports/ubsan" || true; }

failed=0
# The page's tests run in node and the processing server's in Python: neither
# is compiled here.
ctest --output-on-failure -j "$jobs" -L unit -LE frontend -E '^processing_server_pytest' || failed=1
ubsan_reports
if pg_lsclusters -h 2>/dev/null | awk '$2=="quillmor_test" {print $4}' | grep -qx online; then
  ctest --output-on-failure -j "$jobs" -L pg -L postgis_tiles -LE e2e || failed=1
  ubsan_reports
else
  echo "sanitize: the PostgreSQL test cluster is not running; pg tests skipped (tools/test-services.sh start)"
fi

shopt -s nullglob
find "$reports" -type f -empty -delete
found=("$reports"/*)
if ((${#found[@]})); then
  for report in "${found[@]}"; do
    echo "==== $report"
    cat "$report"
  done
  echo "sanitize: sanitizer reports in ${#found[@]} file(s) of $reports"
  exit 1
fi
if ((failed)); then
  echo "sanitize: tests failed"
  exit 1
fi
echo "sanitize: no sanitizer report"
