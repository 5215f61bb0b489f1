#!/usr/bin/env bash
# Builds the unit and pg test programs with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of their own and runs them: the unit
# tests always, the pg tests when the test cluster is up. Any sanitizer report
# fails the run: it ends the program that made it, AddressSanitizer's reports
# of every program (children too, whose exit status a test may not look at)
# are written to one folder, UndefinedBehaviorSanitizer's are picked out of
# the tests' output, and all are printed at the end and counted.
# g++ links UndefinedBehaviorSanitizer as a runtime of its own that writes
# only to the error stream (its log_path is not used): a report of a child
# whose error stream a test reads itself shows only as that child's failure.
#   sanitize.sh BUILD_DIR JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-sanitize}
jobs=${2:-$(nproc)}

# Leak detection stays on; reports in system libraries that are not ours are
# listed in tools/sanitize.supp, each with its reason. LeakSanitizer and
# UndefinedBehaviorSanitizer each refuse a file with the other's kinds, so
# each gets its own lines of it.
mkdir -p "$build"
supp=$PWD/tools/sanitize.supp
leak_supp=$(cd "$build" && pwd)/lsan.supp
ubsan_supp=$(cd "$build" && pwd)/ubsan.supp
grep -E '^leak:' "$supp" >"$leak_supp" || true
grep -vE '^(leak:|#|[[:space:]]*$)' "$supp" >"$ubsan_supp" || true
# Stack use after return and the order of static initialisation are checked
# too; a report ends the program with a failure.
asan=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1
ubsan=halt_on_error=1:print_stacktrace=1:suppressions=$ubsan_supp
export ASAN_OPTIONS=$asan
export LSAN_OPTIONS=suppressions=$leak_supp:print_suppressions=0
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
# A test's child that gives up its user rights (to nobody) still writes its report.
chmod 1777 "$reports"
export ASAN_OPTIONS=$asan:log_path=$reports/asan
# Every test's output, failed or passed, ends up in CTest's log of the run,
# whole (CTest keeps only the first kilobyte of a passed test's by default).
# A run that finds no test fails: a label that matches nothing checks nothing.
run_ctest() {
  ctest --output-on-failure -j "$jobs" --no-tests=error \
    --test-output-size-passed 10000000 --test-output-size-failed 10000000 "$@"
}
ubsan_reports() { grep -h -B1 -A12 ': runtime error: ' Testing/Temporary/LastTest.log >>"$reports/ubsan" || true; }

failed=0
# The page's tests run in node and the processing server's in Python: neither
# is compiled here.
run_ctest -L unit -LE frontend -E '^processing_server_pytest' || failed=1
ubsan_reports
if pg_lsclusters -h 2>/dev/null | awk '$2=="quillmor_test" {print $4}' | grep -qx online; then
  # The C++ programs against the cluster: both labels (CTest ANDs its -L options).
  run_ctest -L pg -L postgis_tiles -LE e2e || failed=1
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
