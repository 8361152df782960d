#!/usr/bin/env bash
# DHCP exchanges on real interfaces against dnsmasq, checked on the wire:
# DHCPDISCOVER and DHCPREQUEST byte for byte from 0.0.0.0 to the limited
# broadcast, the renewal and the release unicast to the server, the
# rebinding broadcast from the leased address, the release dropping the
# lease, and every limited broadcast leaving through lan0 alone (lan1, up
# and addressed, and lan2, down, see none of them).
source "$(dirname "$0")/../lib/sandbox.sh"
PROBE="$DORVAN_BUILD/dhcp_probe"
MAC=02:00:5e:00:00:0a
probe() { (cd "$SANDBOX_DIR" && in_client "$PROBE" --message "$SANDBOX_DIR/message" "$@"); }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

sandbox_init
for n in 0 1 2; do sandbox_link $n; done
in_client ip link set lan0 address $MAC
in_client ip addr add 10.77.1.5/24 dev lan1
sandbox_dnsmasq 0 --no-ping
sandbox_capture "srv0 srv1 srv2" "$SANDBOX_DIR/wire.pcapng"
in_client ip link set lan2 down

# INIT: an offer and an ack from dnsmasq on an interface without address.
out=$(probe hwaddr ifaddr discover request-init) || fail "probe: $out"
echo "$out"
grep -qx "hwaddr $MAC" <<<"$out" || fail "hardware address"
grep -qx "ifaddr address=0.0.0.0" <<<"$out" || fail "interface address"
offer=$(grep '^discover ' <<<"$out") ack=$(grep '^request-init ' <<<"$out")
[ "$(field rc "$offer")/$(field type "$offer")" = 0/2 ] || fail "no offer: $offer"
[ "$(field rc "$ack")/$(field type "$ack")" = 0/5 ] || fail "no ack: $ack"
ip=$(field yiaddr "$ack")
[[ $ip =~ ^10\.77\.0\.(5[0-9]|[6-9][0-9])$ ]] || fail "leased address $ip"
[ "$(field yiaddr "$offer")" = "$ip" ] || fail "ack for another address than offered"
[ "$(field server "$ack")" = 10.77.0.1 ] || fail "server id"
grep -q " $MAC $ip " "$SANDBOX_DIR/dnsmasq0.leases" || fail "dnsmasq holds no lease: $(cat "$SANDBOX_DIR/dnsmasq0.leases")"

# BOUND, then RENEWING: a request unicast to the server, answered; then
# REBINDING: a request broadcast, answered.
out=$(probe setaddr getaddr request-renew request-rebind) || fail "probe: $out"
echo "$out"
grep -qx "setaddr rc=0" <<<"$out" || fail "setaddr"
grep -qx "getaddr rc=0 address=$ip" <<<"$out" || fail "getaddr"
[ "$(lan_addr 0)" = "$ip/24" ] || fail "lan0 holds $(lan_addr 0)"
renew=$(grep '^request-renew ' <<<"$out")
[ "$(field rc "$renew")/$(field type "$renew")/$(field yiaddr "$renew")" = "0/5/$ip" ] || fail "renewal: $renew"
rebind=$(grep '^request-rebind ' <<<"$out")
[ "$(field rc "$rebind")/$(field type "$rebind")/$(field yiaddr "$rebind")" = "0/5/$ip" ] || fail "rebinding: $rebind"

# Release: dnsmasq drops the lease.
out=$(probe release clearaddr getaddr) || fail "probe: $out"
echo "$out"
grep -q "^release rc=0 " <<<"$out" || fail "release"
lease_gone() { ! grep -q " $ip " "$SANDBOX_DIR/dnsmasq0.leases"; }
wait_for 5 lease_gone || fail "dnsmasq kept the lease"
grep -qx "getaddr rc=0 address=0.0.0.0" <<<"$out" || fail "address not cleared"
[ -z "$(lan_addr 0)" ] || fail "lan0 still holds $(lan_addr 0)"
sandbox_capture_stop

# The log, line for line.
log=$(log_text)
xid=$(sed -n 's/^lan0 : Sending DHCPDISCOVER(xid \([0-9a-f]*\)).*/\1/p' <<<"$log")
rxid=$(sed -n 's/^lan0 : Sending DHCPREQUEST(xid \([0-9a-f]*\)) message to 10.77.0.1.*/\1/p' <<<"$log")
bxid=$(sed -n 's/^lan0 : Sending DHCPREQUEST(xid \([0-9a-f]*\)) message to 255.255.255.255.*/\1/p' <<<"$log" | tail -1)
lxid=$(sed -n 's/^lan0 : Sending DHCPRELEASE(xid \([0-9a-f]*\)).*/\1/p' <<<"$log")
expected=$(printf '%s\n' \
  "lan0 : Sending DHCPDISCOVER(xid $xid) message to 255.255.255.255..." \
  "lan0 : Waiting DHCPOFFER(xid $xid)..." \
  "lan0 : Sending DHCPREQUEST(xid $xid) message to 255.255.255.255..." \
  "lan0 : Waiting DHCPACK(xid $xid)..." \
  "lan0 : Sending DHCPREQUEST(xid $rxid) message to 10.77.0.1..." \
  "lan0 : Waiting DHCPACK(xid $rxid)..." \
  "lan0 : Sending DHCPREQUEST(xid $bxid) message to 255.255.255.255..." \
  "lan0 : Waiting DHCPACK(xid $bxid)..." \
  "lan0 : Sending DHCPRELEASE(xid $lxid) message to 10.77.0.1...")
[ "$log" = "$expected" ] || fail "log:
$log
expected:
$expected"
[ "$xid" != "$rxid" ] && [ "$rxid" != "$bxid" ] && [ "$bxid" != "$lxid" ] || fail "transaction ids not fresh"

# The wire: what the client sent to port 67 on each server-side interface.
for n in 0 1 2; do
  in_server tshark -r "$SANDBOX_DIR/wire.pcapng" -Y "udp.dstport == 67 && frame.interface_name == \"srv$n\"" \
    -T fields -E separator=' ' -e eth.dst -e ip.src -e ip.dst -e udp.dstport -e udp.payload \
    > "$SANDBOX_DIR/srv$n.sent" 2>/dev/null
done
/usr/bin/python3 - "$SANDBOX_DIR" "$MAC" "$ip" "$xid" "$rxid" "$bxid" "$lxid" <<'PY' || fail "wire check"
import socket, struct, sys
d, mac, ip, xid, rxid, bxid, lxid = sys.argv[1:]
mac = bytes.fromhex(mac.replace(':', ''))
server = '10.77.0.1'
PRL = bytes([55, 5, 51, 1, 3, 6, 15, 255])

def message(xid, flags, ciaddr, options):
    b = bytearray(1472)
    b[0:4] = bytes([1, 1, 6, 0])
    b[4:8] = struct.pack('=I', int(xid, 16))  # the host's own byte order
    b[10:12] = flags
    b[12:16] = socket.inet_aton(ciaddr)
    b[28:34] = mac
    b[236:240] = bytes([99, 130, 83, 99])
    b[240:240 + len(options)] = options
    return bytes(b)

discover = message(xid, b'\x80\x00', '0.0.0.0', bytes([53, 1, 1]) + PRL)
request = message(xid, b'\x80\x00', '0.0.0.0', bytes([53, 1, 3, 50, 4]) + socket.inet_aton(ip)
                  + bytes([54, 4]) + socket.inet_aton(server) + PRL)
renew = message(rxid, b'\x80\x00', ip, bytes([53, 1, 3]) + PRL)
rebind = message(bxid, b'\x80\x00', ip, bytes([53, 1, 3]) + PRL)
release = message(lxid, b'\x00\x00', ip, bytes([53, 1, 7, 54, 4]) + socket.inet_aton(server) + PRL)
assert discover[240:251].hex() == '350101370533010306' '0fff'
assert request.index(bytes([255]), 240) == 262 and release.index(bytes([255]), 240) == 256

def sent(n):
    rows = []
    for line in open(f'{d}/srv{n}.sent'):
        eth, src, dst, port, payload = line.split()
        rows.append((eth, src, dst, port, bytes.fromhex(payload.replace(':', ''))))
    return rows

bcast = 'ff:ff:ff:ff:ff:ff'
want0 = [(bcast, '0.0.0.0', '255.255.255.255', '67', discover),
         (bcast, '0.0.0.0', '255.255.255.255', '67', request),
         (None, ip, server, '67', renew),
         (bcast, ip, '255.255.255.255', '67', rebind),
         (None, ip, server, '67', release)]
ok = True
for n, want in ((0, want0), (1, []), (2, [])):
    got = sent(n)
    if len(got) != len(want):
        print(f'srv{n}: {len(got)} messages, expected {len(want)}: {[g[:4] for g in got]}')
        ok = False
        continue
    for i, (g, w) in enumerate(zip(got, want)):
        if w[0] is None:
            g = (None,) + g[1:]
        if g != w:
            print(f'srv{n} message {i}: got {g[:4]} {len(g[4])} bytes, expected {w[:4]}')
            for k in range(min(len(g[4]), len(w[4]))):
                if g[4][k] != w[4][k]:
                    print(f'  first difference at byte {k}: {g[4][k]:#x} != {w[4][k]:#x}')
                    break
            ok = False
print('wire: srv0', len(sent(0)), 'srv1', len(sent(1)), 'srv2', len(sent(2)), 'ok' if ok else 'MISMATCH')
sys.exit(0 if ok else 1)
PY
echo PASS
