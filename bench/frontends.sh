#!/usr/bin/env bash
# How fast the control channel serves front ends, in a sandbox namespace:
# one front end at a time (a whole run: daemon check, banner, one
# transaction), then bursts of front ends started at once. Prints figures;
# checks nothing beyond every front end being served. Run as root:
#
#   sudo bench/frontends.sh [build-dir]      # default: build/
set -u
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "bench/frontends.sh: run as root (it makes a network namespace)" >&2; exit 1; }
export DORVAN_BUILD="$(cd "${1:-build}" && pwd)"
source tests/lib/sandbox.sh
sandbox_init

# Everything runs in one shell inside the namespace, so that entering the
# namespace is not what is measured.
cd "$SANDBOX_DIR"
in_client env DORVAN="$DORVAN" bash -c '
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
t=$(date +%s%N)
"$DORVAN" /rel lan9 >/dev/null 2>&1
echo "first front end, daemon started by it: $(ms "$t") ms"
n=200
t=$(date +%s%N)
for _ in $(seq $n); do "$DORVAN" /rel lan9 >/dev/null 2>&1; done
echo "one at a time: $n front ends in $(ms "$t") ms"
for n in 10 50 200; do
  rm -rf b; mkdir b
  t=$(date +%s%N)
  for i in $(seq $n); do "$DORVAN" /rel lan9 >/dev/null 2>"b/$i" & done
  wait
  took=$(ms "$t")
  echo "burst of $n at once: $took ms, $(grep -lx "Invalid interface lan9" b/* | wc -l) served"
done
"$DORVAN" /q >/dev/null 2>&1
'
