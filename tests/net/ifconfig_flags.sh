#!/usr/bin/env bash
# Interface configuration on real interfaces: addresses set and cleared by
# ifconfig.exe through the command interpreter, flags held down by the stack
# alone and up again with the other bits kept, addresses and validity read through the stack's
# requests, the interface table's hardware addresses, the loopback address
# put back by the DHCP sockets, and ifconfig.exe's refusals.
source "$(dirname "$0")/../lib/sandbox.sh"
PROBE="$DORVAN_BUILD/dhcp_probe"
IFCONFIG="$DORVAN_BUILD/ifconfig.exe"
probe() { (cd "$SANDBOX_DIR" && in_client "$PROBE" "$@"); }
flags() { in_client cat /sys/class/net/lan$1/flags; }

sandbox_init
sandbox_link 0
sandbox_link 1
in_client ip link set lan0 address 02:00:5e:10:0a:0b
in_client ip link set lan1 address 02:00:5e:10:0a:1b

# An interface without address reads as 0.0.0.0; an unknown one fails.
out=$(probe getaddr valid hwaddr 2>&1)
[ "$out" = "$(printf '%s\n' 'getaddr rc=0 address=0.0.0.0' 'socks ok=1' 'valid rc=0' 'hwaddr 02:00:5e:10:0a:0b')" ] \
  || fail "lan0: $out"
out=$(probe --if 1 hwaddr ifaddr)
[ "$out" = "$(printf '%s\n' 'socks ok=1' 'hwaddr 02:00:5e:10:0a:1b' 'ifaddr address=0.0.0.0')" ] || fail "lan1: $out"
out=$(probe --if 5 getaddr getflags valid hwaddr ifaddr)
[ "$out" = "$(printf '%s\n' 'getaddr rc=-1 address=-' 'getflags rc=-1 flags=0x0' 'socks ok=1' 'valid rc=-1' \
  'hwaddr 00:00:00:00:00:00' 'ifaddr address=0.0.0.0')" ] || fail "lan5: $out"

# Set, replace and clear lan0's address; no file named nul appears.
out=$(probe set:10.77.0.5:255.255.255.0 getaddr)
[ "$out" = "$(printf '%s\n' 'set rc=0' 'getaddr rc=0 address=10.77.0.5')" ] || fail "set: $out"
[ "$(lan_addr 0)" = 10.77.0.5/24 ] || fail "lan0 holds $(lan_addr 0)"
in_client ip -4 -o addr show dev lan0 | grep -q 'brd 10.77.0.255' || fail "no broadcast address"
in_client ip addr add 10.77.0.99/24 dev lan0
out=$(probe set:10.77.0.6:255.255.0.0 ifaddr)
[ "$(lan_addr 0)" = 10.77.0.6/16 ] || fail "replaced: lan0 holds $(lan_addr 0)"
grep -qx "ifaddr address=10.77.0.6" <<<"$out" || fail "ifaddr: $out"
out=$(probe clearaddr getaddr)
[ "$out" = "$(printf '%s\n' 'clearaddr rc=0' 'getaddr rc=0 address=0.0.0.0')" ] || fail "clear: $out"
[ -z "$(lan_addr 0)" ] || fail "lan0 still holds $(lan_addr 0)"
out=$(probe clearaddr)
[ "$out" = "clearaddr rc=0" ] || fail "clearing twice: $out"
# More addresses than ifconfig.exe removes in one pass, each in a subnet
# of its own (no primary takes others along): replaced, then cleared.
many() { for i in $(seq 0 149); do echo "addr add 10.$((100 + i / 100)).$((i % 100)).1/24 dev lan0"; done | in_client ip -batch -; }
many
in_client "$IFCONFIG" lan0 10.77.0.8 netmask 255.255.255.0 || fail "replacing 150 addresses"
[ "$(lan_addr 0)" = 10.77.0.8/24 ] || fail "after replacing 150 addresses lan0 holds $(lan_addr 0 | head -3)..."
many
in_client "$IFCONFIG" lan0 0.0.0.0 || fail "clearing 151 addresses"
[ -z "$(lan_addr 0)" ] || fail "after clearing lan0 holds $(lan_addr 0 | wc -l) addresses"
[ ! -e "$SANDBOX_DIR/nul" ] && [ ! -e "$SANDBOX_DIR/NUL" ] || fail "a file named nul was made"

# Down is the stack's: its flags read down with only bits 0 and RUNNING
# cleared, the Linux link keeps every flag. Up reads as before. A link that
# the host took down is brought up by up, and by an address.
before=$(flags 0)
out=$(probe getflags down getflags up getflags)
[ $(( $(flags 0) )) = $(( before )) ] || fail "the link itself changed: $before -> $(flags 0)"
read0=$(sed -n '1s/^getflags rc=0 flags=//p' <<<"$out")   # with RUNNING (0x40), which sysfs leaves out
[ $(( read0 & ~0x40 )) = $(( before )) ] || fail "flags read: $out"
expected=$(printf '%s\n' "getflags rc=0 flags=$read0" "down rc=0" \
  "getflags rc=0 flags=$(printf '0x%x' $((read0 & ~0x41)))" "up rc=0" "getflags rc=0 flags=$read0")
[ "$out" = "$expected" ] || fail "down and up: $out
expected:
$expected"
in_client ip link set lan0 down
probe up >/dev/null
[ $(( $(flags 0) & 1 )) = 1 ] || fail "up did not bring lan0 up"
in_client ip link set lan0 down
probe set:10.77.0.7:255.255.255.0 >/dev/null
[ $(( $(flags 0) & 1 )) = 1 ] || fail "setting an address did not bring lan0 up"
probe clearaddr >/dev/null

# A failing command is logged with its whole line and its exit code.
: > "$SANDBOX_DIR/dorvan.log"
out=$(probe --if 5 set:10.77.5.5:255.255.255.0 clearaddr 2>"$SANDBOX_DIR/err")
[ "$out" = "$(printf '%s\n' 'set rc=1' 'clearaddr rc=1')" ] || fail "lan5: $out"
# The reset's own complaint goes to the null device, the other one into the
# log after its failure line; neither reaches the caller's error stream.
[ ! -s "$SANDBOX_DIR/err" ] || fail "errors: $(cat "$SANDBOX_DIR/err")"
log=$(log_text)
[ "$log" = "$(printf '%s\n' 'lan5 : [ifconfig.exe lan5 10.77.5.5 netmask 255.255.255.0] failed! error = 1' \
  'lan5 : ifconfig: lan5: no such interface' \
  'lan5 : [ifconfig.exe lan5 0.0.0.0 netmask 255.255.255.255 2>nul] failed! error = 1')" ] || fail "log: $log"

# The loopback address: put back when missing, left alone when present.
in_client ip addr del 127.0.0.1/8 dev lo
: > "$SANDBOX_DIR/dorvan.log"
probe socks >/dev/null || fail "sockets"
in_client ip -4 -o addr show dev lo | grep -q 'inet 127.0.0.1/32' || fail "loopback address not restored"
probe socks >/dev/null || fail "sockets"
[ ! -s "$SANDBOX_DIR/dorvan.log" ] || fail "log: $(cat "$SANDBOX_DIR/dorvan.log")"

# ifconfig.exe by itself: refusals on the error stream, exit code 1.
refuses() {
  local text=$1; shift
  local err
  err=$(in_client "$IFCONFIG" "$@" 2>&1 >/dev/null) && fail "ifconfig.exe $* succeeded"
  grep -q "$text" <<<"$err" || fail "ifconfig.exe $*: $err"
}
refuses "no such interface" lan7 10.0.0.5 netmask 255.255.255.0
refuses "bad address" lan0 10.0.0 netmask 255.255.255.0
refuses "bad address" lan0 0x0a000005 netmask 255.255.255.0
refuses "bad netmask" lan0 10.0.0.5 netmask 255.255.255.256
refuses "not contiguous" lan0 10.0.0.5 netmask 255.0.255.0
refuses "usage" lan0
refuses "usage" lan0 10.0.0.5 mask 255.255.255.0
[ -z "$(lan_addr 0)" ] || fail "a refused command changed lan0"
echo PASS
