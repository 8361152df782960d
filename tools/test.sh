#!/usr/bin/env bash
# Builds dorvan and runs every test. Run as root on Debian:
#   sudo tools/test.sh
# The whole suite runs three times: in the normal build, under
# ThreadSanitizer and under AddressSanitizer with leak detection and
# UndefinedBehaviorSanitizer; then the fuzz targets run for a bounded time.
#   DORVAN_SANITIZERS="tsan=thread asan=address,undefined"
#     the sanitizer builds, each build-NAME=SANITIZERS (empty: none)
#
# Most tests wait on timers and peers rather than compute, so ctest runs
# four of them a core (the few that keep a core busy take a core's share,
# tests/CMakeLists.txt). The builds follow one another, each compiling
# while the tests of those before it run, and each build's tests start as
# soon as it is built. (Builds run at the tests' own priority: a lower one
# starves them on a host that is busy with other work.) Each build's test
# output is printed at the end, in order.
set -eu
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "tools/test.sh: run as root (the tests make network namespaces)" >&2; exit 1; }
tools/deps.sh
jobs=$(nproc)
slots=$((4 * jobs))
status=0
start=$SECONDS
# Background jobs run in process groups of their own, ended whole (each
# test then tears its sandbox down) if this script is cut short.
guest_pid= build_pid=
# (Under set -e a failed kill of a group that has ended would become the
# script's exit status.)
end_background() {
  local pid
  for pid in $build_pid ${run_pids[@]+"${run_pids[@]}"} $guest_pid; do kill -TERM -- "-$pid" 2>/dev/null || true; done
}
trap end_background EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# compile BUILD_DIR [TARGETS...]: builds, in a process group of its own
# (ended whole if this script is cut short), its output in BUILD_DIR/build.log
# and printed if it fails.
compile() {
  local dir=$1 rc=0; shift
  setsid cmake --build "$dir" -j"$jobs" ${1:+--target "$@"} >"$dir/build.log" 2>&1 &
  build_pid=$!
  wait "$build_pid" || rc=$?
  build_pid=
  [ $rc = 0 ] || cat "$dir/build.log"
  return $rc
}

# build NAME BUILD_DIR [CMAKE_ARGS...]: configures and builds.
build() {
  local name=$1 dir=$2 began=$SECONDS; shift 2
  echo "== $name: build $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVAN_LINE_TABLES=ON "$@" >/dev/null
  compile "$dir" || return 1
  echo "== $name: built in $((SECONDS - began)) s"
}

# tests_start NAME BUILD_DIR: runs every test of the build in the background
# (each test's DORVAN_BUILD points at it), in a process group of its own,
# its output kept in BUILD_DIR/tests.log and its exit code and end in
# BUILD_DIR/tests.end. Each build's tests start as soon as it is built,
# beside those of the builds before: most tests wait rather than compute,
# and the long ones would otherwise leave the cores idle at each build's end.
# tests_end waits for every run and prints each one's output, in order.
run_names=() run_dirs=() run_pids=() run_began=()
tests_start() {
  local name=$1 dir=$2
  echo "== $name: tests started"
  rm -f "$dir/tests.end"
  setsid bash -c 'cd "$1" && ctest --output-on-failure -j"$2" ${3:+-E "$3"} >tests.log 2>&1
    rc=$?; echo "$rc $(date +%s)" >tests.end; exit $rc' _ "$dir" "$slots" "${CTEST_EXCLUDE:-}" &
  run_names+=("$name") run_dirs+=("$dir") run_pids+=($!) run_began+=("$(date +%s)")
}
tests_end() {
  local i rc ended
  for i in "${!run_pids[@]}"; do
    rc=0
    wait "${run_pids[$i]}" || rc=$?
    cat "${run_dirs[$i]}/tests.log"
    [ $rc = 0 ] || status=1
    read -r _ ended <"${run_dirs[$i]}/tests.end" 2>/dev/null || ended=$(date +%s)
    echo "== ${run_names[$i]}: tests done in $((ended - run_began[i])) s (rc $rc)"
  done
  run_pids=()
}

# The system that net.boot boots, made while the programs build.
mkdir -p build
setsid bash tests/lib/boot_guest.sh build/boot-guest >build/boot-guest.out 2>&1 &
guest_pid=$!

# ifconfig.exe as the release build links it (musl); the sanitizer builds
# keep it on glibc, so the tests run against both.
build "plain build" build -DDORVAN_MUSL_IFCONFIG=ON
tests_start "plain build" build

# Under a sanitizer every report ends the process that made it with exit
# code 66 and lands in a file of the build's report directory: also the
# daemon's, whose standard streams are the null device. Any file there
# fails the run. The package tests (net.package, net.boot) are left out:
# a package is never built with sanitizers; so is the format check, which
# reads the sources, the same in every build.
sanitized=()
for entry in ${DORVAN_SANITIZERS-tsan=thread asan=address,undefined}; do
  dir=build-${entry%%=*} sanitizers=${entry#*=}
  reports=$PWD/$dir/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  chmod 1777 "$reports" # the tests run programs as another user too
  # AddressSanitizer with UBSan compiles four times slower when optimised;
  # unoptimised it finds as much and the tests wait on the network anyway.
  type=RelWithDebInfo
  case $sanitizers in *address*) type=Debug ;; esac
  build "sanitizers $sanitizers" "$dir" -DDORVAN_SANITIZE="$sanitizers" -DCMAKE_BUILD_TYPE=$type || { status=1; continue; }
  common="halt_on_error=1:exitcode=66:log_path=$reports/report"
  TSAN_OPTIONS="$common:second_deadlock_stack=1" \
  ASAN_OPTIONS="$common:detect_leaks=1" \
  UBSAN_OPTIONS="$common:print_stacktrace=1" \
  CTEST_EXCLUDE='^(net\.(package|boot)|format)$' \
    tests_start "sanitizers $sanitizers" "$dir"
  sanitized+=("$reports")
done

# The parsers of outside input under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, for a bounded time, in their own clang build.
mkdir -p build-fuzz
fuzz_began=$SECONDS
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DDORVAN_FUZZ=ON -DDORVAN_TESTS=OFF -DDORVAN_LINE_TABLES=ON >/dev/null
compile build-fuzz fuzz_dhcp_option_parser fuzz_reply_exchange fuzz_command_line || status=1
# Beside the builds' tests.
tests/fuzz/run.sh build-fuzz 30 || status=1
echo "== fuzz targets: built and run in $((SECONDS - fuzz_began)) s"
tests_end

for reports in "${sanitized[@]}"; do
  if [ -n "$(ls -A "$reports")" ]; then
    status=1
    for report in "$reports"/*; do
      echo "== sanitizer report $report:"
      head -n 60 "$report"
    done
  fi
done
echo "== all done in $((SECONDS - start)) s (status $status)"
exit $status
