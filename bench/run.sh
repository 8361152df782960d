#!/usr/bin/env bash
# dorvan beside busybox udhcpc, dhcpcd and ISC dhclient, in one run on one
# sandbox network. Run as root on Debian, from anywhere:
#
#   sudo bench/run.sh            # full run (7 runs a figure, 60 s idle), ~15 min
#   sudo bench/run.sh --quick    # 3 runs, 10 s idle, k = 1 and 3, ~4 min
#
# Installs what it needs from Debian's packages, builds the small release
# build of dorvan in build-bench/, measures, and writes bench/results/
# (results.md, raw.json, time.svg, scale.svg; --quick writes
# bench/results-quick/ instead). Other options go to bench.py: --runs N,
# --idle SECS, --only timing,idle,scale,size, --clients dorvan,udhcpc,...
set -eu
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "bench/run.sh: run as root (it makes network namespaces)" >&2; exit 1; }

packages=(
  g++ cmake make binutils                 # the release build; strip, readelf
  musl-tools                              # its ifconfig.exe, on musl
  iproute2 util-linux procps python3      # namespaces, private mounts, the driver
  dnsmasq-base tshark                     # the server; dumpcap for the capture
  busybox udhcpc dhcpcd-base isc-dhcp-client   # the peers
  gnuplot-nox                             # the pictures
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

out=bench/results
for a in "$@"; do [ "$a" = --quick ] && out=bench/results-quick; done

# The build a user installs: size-optimised, unused code dropped, linked
# statically (no dynamic loader at each start), ifconfig.exe on musl.
# Beside it, the build that loads libstdc++.so and the C library.
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=MinSizeRel -DDORVAN_SMALL=ON \
  -DDORVAN_STATIC_LIBSTDCXX=ON -DDORVAN_STATIC=ON -DDORVAN_MUSL_IFCONFIG=ON -DDORVAN_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
dyn=build-bench-dyn
cmake -S . -B "$dyn" -DCMAKE_BUILD_TYPE=MinSizeRel -DDORVAN_SMALL=ON \
  -DDORVAN_STATIC_LIBSTDCXX=OFF -DDORVAN_TESTS=OFF >/dev/null
cmake --build "$dyn" -j"$(nproc)" >/dev/null
for b in "$build" "$dyn"; do
  [ -x "$b/dorvan" ] && [ -x "$b/ifconfig.exe" ] || { echo "bench: the build made no dorvan in $b" >&2; exit 1; }
done

/usr/bin/python3 bench/bench.py --dorvan "$build" --out "$out" \
  --build-note "CMAKE_BUILD_TYPE=MinSizeRel, DORVAN_SMALL=ON, DORVAN_STATIC_LIBSTDCXX=ON, DORVAN_STATIC=ON, DORVAN_MUSL_IFCONFIG=ON" \
  --variant "libstdc++.so=$dyn" "$@"
gnuplot -e "dir='$out'" bench/plot.gp
echo "bench: results in $out/results.md, pictures $out/time.svg and $out/scale.svg" >&2
