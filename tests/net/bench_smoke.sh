#!/usr/bin/env bash
# The benchmark's harness, one short pass with dorvan alone (the full run is
# bench/run.sh, outside the tests): it must time a lease with and without a
# running daemon, count the lease's DHCP messages on the server's veth and
# write its results file.
set -u
build=${DORVAN_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}
src=$(cd "$(dirname "$0")/../.." && pwd)
[ -x "$build/dorvan" ] || { echo "no dorvan in $build"; exit 77; }
command -v dumpcap >/dev/null || { echo "no dumpcap"; exit 77; }
out=$(mktemp -d /tmp/dorvan-bench-smoke.XXXXXX)
trap 'rm -rf "$out"' EXIT
/usr/bin/python3 "$src/bench/bench.py" --dorvan "$build" --out "$out" --quick --runs 1 \
  --only timing --clients dorvan >/dev/null || { echo "FAIL: bench.py failed"; exit 1; }
cat "$out/results.md"
# Row of a table: the cells after the client's name.
row() { awk -F' [|] ' -v section="$1" -v client="$2" '
  /^## / { in_section = index($0, section) > 0 }
  in_section && $1 == "| " client { print; exit }' "$out/results.md"; }
for client in "dorvan (new daemon)" "dorvan (daemon running)"; do
  # A time to the address, and the lease's DHCP messages on the wire.
  row "Time to a configured" "$client" | grep -Eq '^[|] [^|]+ [|] [0-9.]+ [(]' \
    || { echo "FAIL: no time for $client"; exit 1; }
  row "Packets on the wire" "$client" | grep -Eq '[|] [0-9]+ [(][0-9]+–[0-9]+[)] [|] DISCOVER .*ACK [|]' \
    || { echo "FAIL: no packet count for $client"; exit 1; }
done
echo PASS
