#!/usr/bin/env bash
# The main job, in a sandbox: a network namespace whose lan0 is joined to
# a real DHCP server (dnsmasq), where dorvan obtains a lease, shows what it
# configured, releases it and quits. Leaves nothing behind, however it
# ends (an error, Ctrl-C). Run as root (sudo tools/demo.sh, or as root
# tools/demo.sh).
set -eu
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "tools/demo.sh: run as root (it makes network namespaces)" >&2; exit 1; }
tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

source tests/lib/sandbox.sh
sandbox_init
sandbox_link 0 10.77.0
sandbox_dnsmasq 0

etc="$SANDBOX_DIR/etc"
mkdir -p "$etc"
run() { (cd "$SANDBOX_DIR" && ETC="$etc" in_client "$DORVAN" "$@"); }
section() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

section "A network namespace with lan0, and dnsmasq on the other end (10.77.0.1)"
section "\$ dorvan /req lan0 /wait 30"
start=$(date +%s%N)
run /req lan0 /wait 30
echo "(took $(( ($(date +%s%N) - start) / 1000000 )) ms; about 3 s of it is dnsmasq pinging the address before its first offer)"

section "lan0's address"
in_client ip -4 -br addr show dev lan0
section "Routes"
in_client ip route
section "Resolver file ($etc/RESOLV2)"
cat "$etc/RESOLV2" 2>/dev/null || echo "(none)"

section "\$ dorvan /rel lan0"
run /rel lan0
in_client ip -4 -br addr show dev lan0
section "\$ dorvan /q"
run /q

section "The daemon's log (dorvan.log)"
cat "$SANDBOX_DIR/dorvan.log"
section "dnsmasq saw"
grep -E 'DHCP(DISCOVER|OFFER|REQUEST|ACK|RELEASE)' "$SANDBOX_DIR/dnsmasq0.log" | sed 's/^.*dnsmasq-dhcp\[[0-9]*\]: [0-9]* //' || true

sandbox_teardown
leftover=$(ip netns list | grep -E "^(dvc|dvs)$SANDBOX_ID( |\$)"; ls -d "$SANDBOX_DIR" 2>/dev/null)
[ -z "$leftover" ] || { echo "tools/demo.sh: left behind: $leftover" >&2; exit 1; }
echo
echo "Sandbox removed."
