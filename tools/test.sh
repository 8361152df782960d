#!/usr/bin/env bash
# Builds dorvan and runs every test. Run as root on Debian:
#   sudo tools/test.sh
set -eu
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "tools/test.sh: run as root (the tests make network namespaces)" >&2; exit 1; }
tools/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
status=0
(cd build && ctest --output-on-failure -j"$jobs") || status=1

# The decoder of network bytes under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, for a bounded time, in its own clang build.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DDORVAN_FUZZ=ON -DDORVAN_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_dhcp_option_parser fuzz_reply_exchange
tests/fuzz/run.sh build-fuzz 30 || status=1
exit $status
