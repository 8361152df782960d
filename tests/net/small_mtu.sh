#!/usr/bin/env bash
# Leases over links whose MTU is below 1500 (both ends set), from servers
# that read the kernel's reassembled datagrams (dnsmasq) and raw frames
# (kea in raw mode, ISC dhcpd, which drop IP fragments): every message
# leaves whole in one frame that fits its link, never shorter than 300
# bytes, the broadcasts and the unicast renewals alike. A link that refuses
# every message it is given is named in the log while the others get their
# leases.
source "$(dirname "$0")/../lib/sandbox.sh"
sandbox_init
# link MTU server
links=(
  "0 1492 dnsmasq"
  "1 1400 kea"
  "2 576 dhcpd"
  "3 1400 dhcpd"
  "4 576 dnsmasq"
)
for row in "${links[@]}"; do
  read -r n mtu server <<<"$row"
  sandbox_link "$n"
  in_client ip link set "lan$n" mtu "$mtu"
  in_server ip link set "srv$n" mtu "$mtu"
done
# lan5 is up, has no server and drops every frame it is given; the daemon
# asks for its lease all along.
sandbox_link 5
in_client tc qdisc add dev lan5 root pfifo limit 0
sandbox_capture "srv0 srv1 srv2 srv3 srv4" "$SANDBOX_DIR/wire.pcapng" \
  "udp port 67 or udp port 68 or (ip[6:2] & 0x3fff != 0)"

request() {
  local n=$1 mtu=$2 server=$3 out
  out=$(dorvan /req "lan$n" /wait 30 2>&1)
  grep -qx "Configured IP address for interface lan$n successfully." <<<"$out" \
    || fail "lan$n (MTU $mtu, $server): $out"
  [[ $(lan_addr "$n") =~ ^10\.77\.$n\.(5[0-9]|[6-9][0-9])/24$ ]] || fail "lan$n holds '$(lan_addr "$n")'"
}
# Leases of 10 s are renewed by unicast: the renewal answered (a second
# BOUND), then the lease released.
renewed() { [ "$(dorvan_log | grep -c "lan$1 : BOUND state")" -ge 2 ]; }
renew_and_release() {
  wait_for 30 renewed "$1" || fail "lan$1 was not renewed: $(dorvan_log | grep "lan$1")"
  dorvan /rel "lan$1" >/dev/null 2>&1 || fail "release of lan$1"
}
# The servers one after the other: their port 67 sockets do not share.
stop_server() { kill "$1"; wait "$1" 2>/dev/null; }

out=$(dorvan /req lan5 2>&1)
grep -q "Configuring IP address for interface lan5 is progressing..." <<<"$out" || fail "lan5: $out"
sandbox_kea 1 10 || fail "kea did not start"
grep -q DHCPSRV_NO_SOCKETS_OPEN "$SANDBOX_DIR/kea1.log" && fail "kea has no socket: $(cat "$SANDBOX_DIR/kea1.log")"
server=${SANDBOX_PIDS[-1]}
request 1 1400 kea
renew_and_release 1
stop_server "$server"

sandbox_dhcpd "2 3" 10 || fail "dhcpd did not start: $(cat "$SANDBOX_DIR/dhcpd.log")"
server=${SANDBOX_PIDS[-1]}
request 2 576 dhcpd
request 3 1400 dhcpd
renew_and_release 2
renew_and_release 3
stop_server "$server"

sandbox_dnsmasq 0 --no-ping
sandbox_dnsmasq 4 --no-ping
wait_for 5 test -s "$SANDBOX_DIR/dnsmasq4.pid" || fail "dnsmasq did not start"
wait_for 5 test -s "$SANDBOX_DIR/dnsmasq0.pid" || fail "dnsmasq did not start"
request 0 1492 dnsmasq
request 4 576 dnsmasq
dorvan /q >/dev/null 2>&1
wait_for 10 pipe_gone || fail "the daemon did not quit"
sandbox_capture_stop

# lan5's lost messages are named; no other link lost one.
dorvan_log | grep -q "lan5 : sendto() failed : No buffer space available" || fail "lan5's lost copy not logged"
log_text | grep "sendto() failed" | grep -vx "lan5 : sendto() failed : No buffer space available" |
  grep -vx "sendto() failed : No buffer space available" && fail "other copies were lost"

# On the wire: every message to a server in one unfragmented frame that fits
# its link, from 300 bytes up to the link's room; broadcasts and unicasts.
for row in "${links[@]}"; do
  read -r n mtu server <<<"$row"
  in_server tshark -r "$SANDBOX_DIR/wire.pcapng" -Y "frame.interface_name == \"srv$n\" && (udp.dstport == 67 || ip.flags.mf == 1 || ip.frag_offset > 0)" \
    -T fields -E separator=' ' -e ip.dst -e ip.len -e ip.flags.mf -e ip.frag_offset -e udp.length \
    >"$SANDBOX_DIR/srv$n.sent" 2>/dev/null
  /usr/bin/python3 - "$SANDBOX_DIR/srv$n.sent" "$mtu" "lan$n" <<'PY' || fail "lan$n's frames"
import sys
path, mtu, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = [line.split() for line in open(path) if line.strip()]
broadcasts = [r for r in rows if r[0] == '255.255.255.255']
unicasts = [r for r in rows if r[0] != '255.255.255.255']
assert len(broadcasts) >= 2, f'{name}: {rows}'
for dst, iplen, mf, offset, udplen in rows:
    assert mf in ('0', 'False') and offset == '0', f'{name}: a fragment {dst} {iplen}'
    assert int(iplen) <= mtu, f'{name}: {iplen} bytes on a link of {mtu}'
    assert 300 <= int(udplen) - 8 <= 1472, f'{name}: a message of {int(udplen) - 8} bytes'
    # Cut only as far as the link needs.
    assert int(iplen) == min(mtu, 1500), f'{name}: {iplen} bytes, the link takes {mtu}'
print(name, len(broadcasts), 'broadcasts,', len(unicasts), 'unicasts')
PY
done
# The renewals and releases went as unicasts through links that needed cutting.
for n in 1 2 3; do
  grep -q "^10\.77\.$n\.1 " "$SANDBOX_DIR/srv$n.sent" || fail "no unicast renewal on srv$n"
done
echo PASS
