#!/usr/bin/env bash
# The loop for one area: builds build/ and runs the tests of that area,
# four a core, as tools/test.sh does. Run as root:
#   sudo tools/area.sh AREA [CTEST_ARGS...]
# AREA is one of unit control exchange faults attackers package
# (tests/CMakeLists.txt says which test is where); e.g.
#   sudo tools/area.sh exchange -R small_mtu
set -eu
cd "$(dirname "$0")/.."
areas="unit control exchange faults attackers package"
area=${1:-}
[[ " $areas " == *" $area "* ]] || { echo "usage: tools/area.sh AREA [CTEST_ARGS...]; AREA: $areas" >&2; exit 2; }
shift
[ "$(id -u)" = 0 ] || { echo "tools/area.sh: run as root (the tests make network namespaces)" >&2; exit 1; }
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVAN_LINE_TABLES=ON >/dev/null
cmake --build build -j"$jobs" >build/build.log 2>&1 || { cat build/build.log; exit 1; }
cd build
exec ctest -L "^$area\$" -j"$((4 * jobs))" --output-on-failure "$@"
