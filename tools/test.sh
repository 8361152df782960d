#!/usr/bin/env bash
# Builds dorvan and runs every test. Run as root on Debian:
#   sudo tools/test.sh
# The whole suite runs three times: in the normal build, under
# ThreadSanitizer and under AddressSanitizer with leak detection and
# UndefinedBehaviorSanitizer; then the fuzz targets run for a bounded time.
#   DORVAN_SANITIZERS="tsan=thread asan=address,undefined"
#     the sanitizer builds, each build-NAME=SANITIZERS (empty: none)
set -eu
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "tools/test.sh: run as root (the tests make network namespaces)" >&2; exit 1; }
tools/deps.sh
jobs=$(nproc)
status=0

# suite NAME BUILD_DIR [CMAKE_ARGS...]: builds into BUILD_DIR and runs every
# test with that build (each test's DORVAN_BUILD points at it).
suite() {
  local name=$1 build=$2; shift 2
  local start=$SECONDS
  echo "== $name: build $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$build" -j"$jobs"
  echo "== $name: tests (built in $((SECONDS - start)) s)"
  (cd "$build" && ctest --output-on-failure -j"$jobs" ${CTEST_EXCLUDE:+-E "$CTEST_EXCLUDE"}) || status=1
  echo "== $name: done in $((SECONDS - start)) s"
}

suite "plain build" build

# Under a sanitizer every report ends the process that made it with exit
# code 66 and lands in a file of the build's report directory: also the
# daemon's, whose standard streams are the null device. Any file there
# fails the run. The package tests (net.package, net.boot) are left out:
# a package is never built with sanitizers.
for entry in ${DORVAN_SANITIZERS-tsan=thread asan=address,undefined}; do
  build=build-${entry%%=*} sanitizers=${entry#*=}
  reports=$PWD/$build/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  chmod 1777 "$reports" # the tests run programs as another user too
  # AddressSanitizer with UBSan compiles four times slower when optimised;
  # unoptimised it finds as much and the tests wait on the network anyway.
  type=RelWithDebInfo
  case $sanitizers in *address*) type=Debug ;; esac
  common="halt_on_error=1:exitcode=66:log_path=$reports/report"
  TSAN_OPTIONS="$common:second_deadlock_stack=1" \
  ASAN_OPTIONS="$common:detect_leaks=1" \
  UBSAN_OPTIONS="$common:print_stacktrace=1" \
  CTEST_EXCLUDE='^net\.(package|boot)$' \
    suite "sanitizers $sanitizers" "$build" -DDORVAN_SANITIZE="$sanitizers" -DCMAKE_BUILD_TYPE=$type
  if [ -n "$(ls -A "$reports")" ]; then
    status=1
    for report in "$reports"/*; do
      echo "== sanitizer report $report:"
      head -n 60 "$report"
    done
  fi
done

# The parsers of outside input under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, for a bounded time, in their own clang build.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DDORVAN_FUZZ=ON -DDORVAN_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_dhcp_option_parser fuzz_reply_exchange fuzz_command_line
tests/fuzz/run.sh build-fuzz 30 || status=1
exit $status
