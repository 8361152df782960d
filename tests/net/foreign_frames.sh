#!/usr/bin/env bash
# Only the frames of lan0..lan8 reach an exchange. While lan0 asks dnsmasq
# for a lease, DHCP-shaped replies for lan0's hardware address flood the
# client port over loopback and through a link named eth9, without pause:
# the lease comes as it does without them, and no line of the log speaks of
# them (no rejected reply, no discarded one).
source "$(dirname "$0")/../lib/sandbox.sh"
MAC=02:00:5e:00:00:0a
sandbox_init
sandbox_link 0
in_client ip link set lan0 address $MAC
sandbox_dnsmasq 0 --no-ping
# eth9: a link of the host that is not ours, with a sender at its far end.
ip link add eth9 index 109 netns "$CLIENT_NS" type veth peer name srv9 index 209 netns "$SERVER_NS"
in_server ip addr add 10.77.9.1/24 dev srv9
in_server ip link set srv9 up
in_client ip link set eth9 up
wait_for 5 test -s "$SANDBOX_DIR/dnsmasq0.pid" || fail "dnsmasq did not start"

flood() {
  /usr/bin/python3 - "$1" "$2" "$MAC" "$SANDBOX_DIR/flood.$3" <<'PY'
import random, socket, struct, sys
target, device, mac, mark = sys.argv[1:]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
if device:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
b = bytearray(300)
b[0:4] = bytes([2, 1, 6, 0])
b[16:20] = socket.inet_aton('10.77.0.77')
b[28:34] = bytes.fromhex(mac.replace(':', ''))
b[236:240] = bytes([99, 130, 83, 99])
b[240:249] = bytes([53, 1, 2, 54, 4, 10, 77, 9, 1]); b[249:255] = bytes([1, 4, 255, 255, 255, 0]); b[255] = 255
sent = 0
while True:
    b[4:8] = struct.pack('=I', random.getrandbits(32))
    try:
        s.sendto(bytes(b), (target, 68))
    except OSError:
        pass  # a full queue: go on
    sent += 1
    if sent == 1000:
        open(mark, 'w').close()
PY
}
in_client bash -c "$(declare -f flood); MAC=$MAC SANDBOX_DIR=$SANDBOX_DIR; flood 127.0.0.1 '' lo" &
sandbox_bg_pid $!
in_server bash -c "$(declare -f flood); MAC=$MAC SANDBOX_DIR=$SANDBOX_DIR; flood 255.255.255.255 srv9 eth9" &
sandbox_bg_pid $!
wait_for 10 test -e "$SANDBOX_DIR/flood.lo" || fail "no flood over loopback"
wait_for 10 test -e "$SANDBOX_DIR/flood.eth9" || fail "no flood through eth9"

start=$SECONDS
out=$(dorvan /req lan0 /wait 30 2>&1)
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || fail "no lease: $out"
[[ $(lan_addr 0) =~ ^10\.77\.0\.(5[0-9]|[6-9][0-9])/24$ ]] || fail "lan0 holds '$(lan_addr 0)'"
# No reply wait ran out: the first offer and ack were taken.
dorvan_log | grep -q "timed out" && fail "a reply wait ran out: $(dorvan_log)"
dorvan_log | grep -E "Ooops|Discarded|10\.77\.0\.77|10\.77\.9\.1" && fail "the flood reached the exchange"
echo "lease in $((SECONDS - start)) s under the flood"
echo PASS
