#!/usr/bin/env bash
# Messages no front end sends, against the real daemon: command codes that
# are no command, interface numbers outside the table, wait times and
# ipOnly words outside their range, and peers that send part of a message,
# never read the reply or never acknowledge it. Each is answered (or
# dropped) without harm: the reply carries the other three fields back,
# the leases still come, nobody waits for ever and the next front end is
# served.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init
sandbox_link 0            # a server answers
sandbox_link 1            # nobody answers
sandbox_dnsmasq 0 --no-ping

run_frontend /rel lan9
expect_eq "daemon started" 1 "$(daemon_count)"
pid=$(daemon_pids)

# One transaction of raw fields; prints the reply's four fields.
raw() { in_client timeout 60 python3 "$PIPE_PEER" msg "$@"; }

INT_MIN=-2147483648
INT_MAX=2147483647
# request (code value ipOnly waitSeconds) | reply; each request is a
# transaction of its own, all made by one peer (one start of Python).
requests=() replies=()
while IFS='|' read -r request reply; do
  [ -n "$request" ] || continue
  requests+=("$request") replies+=("$reply")
done <<TABLE
0 0 0 0|1 0 0 0
4 1 1 30|1 1 1 30
998 0 0 0|1 0 0 0
1000 5 0 10|1 5 0 10
1001 0 0 0|1 0 0 0
0x80000000 -1 2 -7|1 -1 2 -7
0xFFFFFFFF $INT_MAX 0xFFFFFFFF $INT_MIN|1 $INT_MAX 4294967295 $INT_MIN
0x00000302 0 0 0|1 0 0 0
2 -1 0 0|3 -1 0 0
2 9 1 30|3 9 1 30
2 200 0 0|3 200 0 0
2 $INT_MIN 0 0|3 $INT_MIN 0 0
2 $INT_MAX 0 0|3 $INT_MAX 0 0
2 7 0 0|3 7 0 0
3 -1 0 0|3 -1 0 0
3 9 0 0|3 9 0 0
3 200 0 5|3 200 0 5
3 $INT_MIN 0 0|3 $INT_MIN 0 0
3 $INT_MAX 0 0|3 $INT_MAX 0 0
3 7 0 0|3 7 0 0
3 0 0 0|5 0 0 0
1 $INT_MIN 0xFFFFFFFF $INT_MAX|0 $INT_MIN 4294967295 $INT_MAX
TABLE
# shellcheck disable=SC2068
mapfile -t got < <(raw ${requests[@]})
for i in "${!requests[@]}"; do
  expect_eq "request [${requests[$i]}]" "${replies[$i]}" "${got[$i]:-}"
done
expect_eq "replies" "${#requests[@]}" "${#got[@]}"
grep -q "lan[^0-8]" <<<"$(dorvan_log)" && fail "a bad interface number reached a lease thread: $(dorvan_log)"

# Wait times and ipOnly words outside their range: the requests are taken,
# the lease comes, and a waiting front end is told at once.
expect_eq "request with ipOnly 7 and wait -5" "0 0 7 -5" "$(raw 2 0 7 -5)"
expect_eq "request with every ipOnly bit and the largest wait" "0 1 4294967295 $INT_MAX" "$(raw 2 1 0xFFFFFFFF $INT_MAX)"
expect_eq "second request, smallest wait" "6 1 0 $INT_MIN" "$(raw 2 1 0 $INT_MIN)"
has_address() { [ -n "$(lan_addr 0)" ]; }
wait_for 15 has_address || { dorvan_log; fail "no lease for lan0"; }
# Any ipOnly word but 0 means the address only.
in_client ip route | grep -q '^default' && fail "routes set for an ipOnly request: $(in_client ip route)"
expect_eq "configured lan0, wait -1" "4 0 0 -1" "$(raw 2 0 0 -1)"
expect_eq "configured lan0, largest wait" "4 0 1 $INT_MAX" "$(raw 2 0 1 $INT_MAX)"
run_frontend /req lan0 /wait 5
expect_eq "waiting front end for lan0" "IP adress for interface lan0 was already configured.
Release IP adress using /rel option first" "$ERR"
run_frontend /req lan1 /wait 5
expect_eq "waiting front end for lan1 (nobody answers)" "Configuring IP address for interface lan1 is still progressing...
Please wait to finish it" "$ERR"

# Peers that break the transaction.
NOP=01000000010000000000000000000000
sizes=($(seq 1 15) 17 64) messages=()
for bytes in "${sizes[@]}"; do messages+=("01$(printf '%*s' $(( 2 * bytes - 2 )) '' | tr ' ' 0)"); done
mapfile -t got < <(in_client timeout 60 python3 "$PIPE_PEER" send "${messages[@]}")
for i in "${!sizes[@]}"; do
  expect_eq "a message of ${sizes[$i]} bytes" closed "${got[$i]:-}"
done
# A peer that holds its turn (never reads the reply, never acknowledges
# it) keeps it while nobody else waits; once a no-op waits behind it, it is
# dropped and the no-op is served. Prints the held peer's reply.
held() { # HEX noread|noack
  # (run in a command substitution: the teardown finds the peer in the
  # client namespace)
  in_client python3 "$PIPE_PEER" hold "$1" "$2" >"$SANDBOX_DIR/held.out" 2>"$SANDBOX_DIR/held.err" &
  wait_for 60 grep -qs connected "$SANDBOX_DIR/held.err" || fail "the holding peer did not connect"
  expect_eq "a no-op behind a peer that holds its turn ($2)" "0 0 0 0" "$(raw 1 0 0 0)"
  wait_for 10 test -s "$SANDBOX_DIR/held.out" || fail "the holding peer ($2) was not dropped"
  cat "$SANDBOX_DIR/held.out"
  rm -f "$SANDBOX_DIR/held.out" "$SANDBOX_DIR/held.err"
}
expect_eq "a peer that never reads" 00000000010000000000000000000000 "$(held "$NOP" noread)"
expect_eq "a peer that never acknowledges" 00000000010000000000000000000000 "$(held "$NOP" noack)"
# A release that is never read is carried out all the same, once.
expect_eq "a release never read" 00000000000000000000000000000000 "$(held 03000000000000000000000000000000 noread)"
expect_eq "lan0 after the release" "" "$(lan_addr 0)"
expect_eq "DHCPRELEASEs sent" 1 "$(grep -c "lan0 : Sending DHCPRELEASE" "$SANDBOX_DIR/dorvan.log")"

# A peer alone that takes longer than that between its turn and its
# request (a loaded host, a paused terminal) is served.
expect_eq "a slow peer alone" "1 0 0 0" "$(in_client timeout 20 python3 "$PIPE_PEER" slow 3 0 0 0 0)"

# A front end queued behind a peer that never reads is served.
in_client python3 "$PIPE_PEER" hold "$NOP" noread >"$SANDBOX_DIR/hold.out" 2>"$SANDBOX_DIR/hold.err" &
sandbox_bg_pid $!
wait_for 60 grep -qs connected "$SANDBOX_DIR/hold.err" || fail "the peer did not connect"
run_frontend /req lan0 /wait 20
expect_eq "front end behind a peer that never reads" "$BANNER
Configured IP address for interface lan0 successfully." "$OUT"
wait_for 35 test -s "$SANDBOX_DIR/hold.out" || fail "the peer is still held"
expect_eq "the peer's reply" 00000000010000000000000000000000 "$(cat "$SANDBOX_DIR/hold.out")"

expect_eq "the same daemon throughout" "$pid" "$(daemon_pids)"
run_frontend /q
expect_eq "quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 10 no_daemon || fail "daemon still running"
echo PASS
