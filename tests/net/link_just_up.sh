#!/usr/bin/env bash
# A link that was down, as a new NIC is at boot: the daemon brings it up and
# its first DHCPDISCOVER is answered, round after round. A lost first message
# (or answer) would cost the 5-second wait for a reply and a second
# DHCPDISCOVER. Prints each round's time from the command to the configured
# link, and the median and maximum.
# Then a carrier that comes a second after the link is up, as real links'
# do, and a link whose carrier never comes (its peer down): the wait for it
# ends, and the exchange goes on without it.
source "$(dirname "$0")/../lib/sandbox.sh"
sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping

ROUNDS=20
times=()
for round in $(seq $ROUNDS); do
  in_client ip addr flush dev lan0
  in_client ip link set lan0 down
  # Down for over a second: the kernel then takes the link's carrier
  # events at once, as at boot, instead of batching them.
  sleep 1.2
  : >"$SANDBOX_DIR/dorvan.log"
  start=$(date +%s%N)
  out=$(dorvan /req lan0 /wait 20 2>&1)
  end=$(date +%s%N)
  grep -q "Configured IP address for interface lan0 successfully." <<<"$out" ||
    { dorvan_log; fail "round $round: $out"; }
  times+=($(((end - start) / 1000)))
  log=$(log_text)
  grep -q "timed out" <<<"$log" && { echo "$log"; fail "round $round: a message or its answer was lost"; }
  [ "$(grep -c 'Sending DHCPDISCOVER' <<<"$log")" = 1 ] || { echo "$log"; fail "round $round: DHCPDISCOVER sent again"; }
  out=$(dorvan /q 2>&1)
  grep -qx "Terminated daemon successfully." <<<"$out" || fail "round $round: quit: $out"
  wait_for 10 pipe_gone || fail "round $round: the daemon stays"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
ms() { printf '%d.%d' $(($1 / 1000)) $((($1 % 1000) / 100)); }
echo "rounds (ms): $(for t in "${times[@]}"; do printf '%s ' "$(ms "$t")"; done)"
echo "median $(ms "${sorted[$((ROUNDS / 2))]}") ms, max $(ms "${sorted[$((ROUNDS - 1))]}") ms"

# A carrier that comes a second after the link is up, as on real hardware:
# the server's end is down while dorvan brings lan0 up, and comes up a
# second later. The first DHCPDISCOVER waits for it.
lan0_up() { in_client ip -o link show lan0 | grep -q '[<,]UP[,>]'; }
carrier_late() { wait_for 20 lan0_up && sleep 1 && in_server ip link set srv0 up; }
for round in 1 2 3; do
  in_client ip addr flush dev lan0
  in_client ip link set lan0 down
  in_server ip link set srv0 down
  : >"$SANDBOX_DIR/dorvan.log"
  carrier_late &
  late=$!
  out=$(dorvan /req lan0 /wait 20 2>&1)
  wait $late
  grep -q "Configured IP address for interface lan0 successfully." <<<"$out" ||
    { dorvan_log; fail "late carrier, round $round: $out"; }
  log=$(log_text)
  grep -q "timed out" <<<"$log" && { echo "$log"; fail "late carrier, round $round: the first message was lost"; }
  dorvan /q >/dev/null
  wait_for 10 pipe_gone || fail "late carrier, round $round: the daemon stays"
done

# No carrier: the server's end is down. The DHCPDISCOVER still goes out once
# the wait for the carrier has ended, and the lease comes when the server's
# end is up again.
in_client ip addr flush dev lan0
in_client ip link set lan0 down
in_server ip link set srv0 down
: >"$SANDBOX_DIR/dorvan.log"
out=$(dorvan /req lan0 2>&1)
grep -q "progressing" <<<"$out" || fail "request without carrier: $out"
sent() { dorvan_log | grep -q 'Sending DHCPDISCOVER'; }
wait_for 10 sent || { dorvan_log; fail "no DHCPDISCOVER while the carrier stays away"; }
in_client ip -o link show lan0 | grep -q 'state LOWERLAYERDOWN\|NO-CARRIER' || fail "lan0 had a carrier"
in_server ip link set srv0 up
leased() { [ -n "$(lan_addr 0)" ]; }
wait_for 20 leased || { dorvan_log; fail "no lease once the carrier came"; }
dorvan /q >/dev/null
echo PASS
