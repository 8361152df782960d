#!/usr/bin/env bash
# Leases that are granted but strange, one daemon per case, from a scripted
# server: lease times of 0 and 0xFFFFFFFF, mask 0.0.0.0 or none, no
# routers, 63 routers and name servers, a domain name with control
# characters; and grants that the host cannot take: address 0.0.0.0 or
# 255.255.255.255, a mask with a hole. The daemon keeps running, every log
# line stays one line, and the host gets what it can use.
#
# The cases fall into three groups, each in a sandbox of its own, run side
# by side: the lease timers, what the options give the host, and the
# grants that are refused.
source "$(dirname "$0")/../lib/sandbox.sh"
[ $# = 0 ] && sandbox_side_by_side timers options refused
GROUP=$1
MAC=02:00:5e:00:00:0a

sandbox_need_scapy
sandbox_init
sandbox_link 0
in_client ip link set lan0 address $MAC

# Starts the scripted server with SETTINGS; CASE_LOG holds the lines the
# daemon writes from now on, SERVER_OUT the messages the server got.
start_case() {
  echo "--- $*"
  rm -f "$SANDBOX_DIR/ready"
  SERVER_OUT="$SANDBOX_DIR/server.$1.out"
  ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/hostile_server.py" $MAC "$SANDBOX_DIR/ready" serve "${@:2}" \
    >"$SERVER_OUT" 2>&1 &
  server=$!
  sandbox_bg_pid $server
  wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "server did not start: $(cat "$SERVER_OUT")"
  log_mark
}
# The daemon has ended once the client port is free again.
port_free() { ! in_client ss -uan 'sport = :68' | grep -q ':68 '; }
case_log() { log_since_mark; }
end_case() {
  dorvan /q >/dev/null
  wait_for 10 port_free || fail "the daemon did not end"
  kill "$server"; wait "$server" 2>/dev/null
  # Every line of the log is a whole line with its time stamp.
  dorvan_log | grep -qvE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' && fail "a log line without time stamp"
  in_client ip addr flush dev lan0
  in_client ip route flush dev lan0 2>/dev/null
  true
}
bound() {
  out=$(dorvan /req lan0 /wait 20 2>&1)
  grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || { dorvan_log; fail "request: $out"; }
}
requests() { grep -c '^3 ' "$SERVER_OUT"; }

group_timers() {
  # Lease 0: the timers count 10 seconds, so renewals come every 5 seconds,
  # not one after another without pause; the address lives that long.
  start_case zero lease=0
  bound
  sleep 12
  n=$(requests)
  echo "requests in 12 s: $n"
  [ "$n" -ge 3 ] && [ "$n" -le 5 ] || fail "$n DHCPREQUESTs for a lease of 0 in 12 seconds"
  case_log | grep -qx '	Lease times = 0 seconds' || fail "granted lease time not logged"
  case_log | grep -qx 'lan0 : Lease of 0 seconds timed as 10 seconds' || fail "no line for the timed lease"
  [ "$(lan_addr 0)" = 10.77.0.60/24 ] || fail "lan0 holds '$(lan_addr 0)'"
  # The address lives as long as the timed lease, renewed with it.
  valid=$(in_client ip -4 -o addr show dev lan0 | sed -n 's/.* valid_lft \([0-9]*\)sec .*/\1/p')
  [ -n "$valid" ] && [ "$valid" -le 10 ] || fail "a lease of 0: $(in_client ip -4 -o addr show dev lan0)"
  end_case

  # An infinite lease: bound, nothing more is asked, and the address has no
  # end.
  start_case infinite lease=4294967295
  bound
  sleep 3
  [ "$(requests)" = 1 ] || fail "an infinite lease was renewed: $(cat "$SERVER_OUT")"
  case_log | grep -qx '	Lease times = 4294967295 seconds' || fail "lease time not logged"
  case_log | grep -q 'timed as' && fail "an infinite lease was timed"
  in_client ip -4 -o addr show dev lan0 | grep -q ' valid_lft forever preferred_lft forever' \
    || fail "an infinite lease's address ends: $(in_client ip -4 -o addr show dev lan0)"
  end_case
}

group_options() {
  # No mask, or 0.0.0.0 (which would make every address reachable through
  # lan0): the address's class mask.
  for mask in none 0.0.0.0; do
    start_case "mask-$mask" mask=$mask
    bound
    [ "$(lan_addr 0)" = 10.77.0.60/8 ] || { case_log; cat "$SERVER_OUT"; fail "mask $mask: lan0 holds '$(lan_addr 0)'"; }
    case_log | grep -qx '	Subnet mask = 255.0.0.0' || fail "mask $mask: the class mask not logged"
    end_case
  done

  # No routers: no route, the block goes on with the name servers.
  start_case no-routers routers=0
  bound
  in_client ip route | grep -q '^default' && fail "a default route without routers"
  case_log | grep -A1 -x '	Routers' | tail -1 | grep -qx '	DNS servers' || fail "routers block: $(case_log)"
  end_case

  # A router off the granted subnet: the stack refuses its route, which is
  # logged, and the lease is kept.
  start_case far-router yiaddr=10.77.0.200 mask=255.255.255.128
  bound
  [ "$(lan_addr 0)" = 10.77.0.200/25 ] || fail "far router: lan0 holds '$(lan_addr 0)'"
  case_log | grep -q '^lan0 : ioctl(SIOCADDRT) for router 10\.77\.0\.1 failed : .' || fail "failed route not logged: $(case_log)"
  in_client ip route | grep -q '^default' && fail "a default route through a router off the subnet"
  end_case

  # 63 routers and 63 name servers (255-byte options): all logged and used.
  start_case many routers=63 dns=63
  bound
  [ "$(case_log | sed -n '/^	Routers$/,/^	DNS servers$/p' | grep -c '^		no\. ')" = 63 ] || fail "63 routers not logged"
  [ "$(case_log | sed -n '/^	DNS servers$/,/^	Domain name/p' | grep -c '^		no\. ')" = 63 ] || fail "63 name servers not logged"
  case_log | grep -qx '		no. 63 = 10.77.0.63' || fail "router 63 missing"
  [ "$(grep -c '^nameserver 10\.77\.0\.' "$SANDBOX_DIR/etc/RESOLV2")" = 63 ] || fail "resolver file: $(cat "$SANDBOX_DIR/etc/RESOLV2")"
  in_client ip route | grep -q '^default via 10.77.0.1 dev lan0' || fail "no default route: $(in_client ip route)"
  end_case

  # Option 15 with CR, LF, C0 and C1 controls (0x9B, a terminal's CSI), DEL,
  # UTF-8 and NUL: one line of printable ASCII in the log and in the
  # resolver file, the text cut at the NUL.
  start_case domain "domain=$(printf 'corp\r\nnameserver 6.6.6.6\x01x\x9b[2J\x7f\x85\xc3\xa9\x00evil' | od -An -tx1 | tr -d ' \n')"
  bound
  case_log | grep -aqx '	Domain name = corp??nameserver 6.6.6.6?x?\[2J????' || fail "domain line: $(case_log | grep -a Domain | od -c)"
  case_log | grep -aq '^nameserver\|evil' && fail "the domain name broke a log line"
  LC_ALL=C grep -q '[^ -~]' <(dorvan_log | tr -d '\t\n') && fail "a byte outside printable ASCII in the log"
  printf 'domain corp??nameserver 6.6.6.6?x?[2J????\nnameserver 10.77.0.100\n' | cmp - "$SANDBOX_DIR/etc/RESOLV2" \
    || fail "resolver file: $(od -c "$SANDBOX_DIR/etc/RESOLV2")"
  end_case
}

group_refused() {
  # Nothing a host can hold: each offer is refused on one line and the wait
  # goes on; no success, no address; the daemon stays and quits when asked.
  for settings in yiaddr=0.0.0.0 yiaddr=255.255.255.255 mask=255.0.255.0; do
    start_case refused "$settings"
    out=$(dorvan /req lan0 /wait 8 2>&1)
    grep -q "successfully" <<<"$out" && fail "$settings: $out"
    a=${settings#yiaddr=}; [ "$a" = "$settings" ] && a=10.77.0.60
    m=${settings#mask=}; [ "$m" = "$settings" ] && m=255.255.255.0
    line="lan0 : Ooops, received DHCPOFFER(xid [0-9a-f]*) with address $a mask $m from 10.77.0.1. Ignore."
    case_log | grep -qx "$line" || fail "$settings: no refusal line in:
  $(case_log)"
    case_log | grep -q "DHCPREQUEST" && fail "$settings: the offer was taken"
    [ -z "$(lan_addr 0)" ] || fail "$settings: lan0 holds $(lan_addr 0)"
    pipe_exists || fail "$settings: the daemon is gone"
    end_case
  done
}

"group_$GROUP"
echo "$GROUP: PASS"
