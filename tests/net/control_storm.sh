#!/usr/bin/env bash
# Two hundred front ends at once against one daemon, mixing requests (with
# and without a wait), releases, requests for interfaces that do not exist
# and raw no-op and unknown commands, on four interfaces: lan0 and lan1
# with a server, lan2 and lan3 without one. Every front end gets an answer
# that fits its command and none hangs. Afterwards the daemon holds as
# many threads and descriptors as before, every interface can be
# requested and released again, and /q ends everything.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init
for n in 0 1 2 3; do sandbox_link $n; done
sandbox_dnsmasq 0 --no-ping
sandbox_dnsmasq 1 --no-ping

run_frontend /rel lan9
expect_eq "daemon started" 1 "$(daemon_count)"
pid=$(daemon_pids)
threads() { ls /proc/"$pid"/task | wc -l; }
# The fewest of five looks 20 ms apart: the connection of the front end
# that was answered last stays open until the daemon has read its
# acknowledgement, and a sanitizer's runtime opens files for moments; a
# leaked descriptor is there at every look.
descriptors() {
  local n least=
  for _ in 1 2 3 4 5; do
    n=$(ls /proc/"$pid"/fd | wc -l)
    { [ -z "$least" ] || [ "$n" -lt "$least" ]; } && least=$n
    sleep 0.02
  done
  echo "$least"
}
# One lease thread started and ended first: a sanitizer's runtime starts a
# thread of its own with the process's first thread, and it is no leak.
run_frontend /req lan0 /wait 30
grep -q "Configured IP address for interface lan0 successfully." <<<"$OUT" || fail "warm-up request: $OUT $ERR"
run_frontend /rel lan0
threads_before=$(threads)
fds_before=$(descriptors)

FRONT_ENDS=200
STORM="$SANDBOX_DIR/storm"
mkdir -p "$STORM"
# Front end i runs command kind i mod 8 on interface lan(i / 8 mod 4).
run_one() {
  local i=$1 n=$(( $1 / 8 % 4 ))
  case $(( i % 8 )) in
    0) dorvan /req "lan$n" ;;
    1) dorvan /rel "lan$n" ;;
    2) dorvan /req "lan$n" /wait 3 ;;
    3) dorvan /req "lan$n" /iponly ;;
    4) dorvan /rel lan9 ;;
    5) in_client python3 "$PIPE_PEER" msg 1 "$i" 0 0 ;;
    6) in_client python3 "$PIPE_PEER" msg 1000 "$n" 1 7 ;;
    7) dorvan /req lan7 /wait 5 ;;
  esac
}
pids=()
one="$(declare -f run_one dorvan in_client in_namespace); $(declare -p CLIENT_NS SANDBOX_DIR DORVAN PIPE_PEER)"
for ((i = 1; i <= FRONT_ENDS; i++)); do
  (timeout 150 bash -c "$one; run_one $i" >"$STORM/$i.out" 2>"$STORM/$i.err"; echo $? >"$STORM/$i.rc") &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

# What front end $1 may answer, in EXPECTED: one entry per possible
# outcome, standard output and standard error joined by "|". (The checks
# start no programs: there are 200 front ends.)
outcomes() {
  local i=$1 n=$(( $1 / 8 % 4 ))
  local progressing="Configuring IP address for interface lan$n is progressing..."
  local still="Configuring IP address for interface lan$n is still progressing..."
  local bound="IP adress for interface lan$n was already configured.|Release IP adress using /rel option first"
  case $(( i % 8 )) in
    0|3) EXPECTED=("$BANNER|$progressing" "$BANNER|$bound" "$BANNER|$still|Please wait to finish it") ;;
    1) EXPECTED=("$BANNER|Released IP address for interface lan$n successfully"
         "$BANNER|Interface lan$n is not under control of dorvan|Configure IP adress using /req option first"
         "$BANNER|$still|Please wait to finish it first") ;;
    2) EXPECTED=("$BANNER|Configured IP address for interface lan$n successfully." "$BANNER|$progressing"
         "$BANNER|$bound" "$BANNER|$still|Please wait to finish it" "$BANNER|Cannot create a semaphore") ;;
    4) EXPECTED=("$BANNER|Invalid interface lan9") ;;
    5) EXPECTED=("0 $i 0 0") ;;
    6) EXPECTED=("1 $n 1 7") ;;
    # Another waiting request for lan7 at the same moment holds its
    # semaphore: that one is still in progress.
    7) EXPECTED=("$BANNER|Invalid interface lan7"
         "$BANNER|Configuring IP address for interface lan7 is still progressing...|Please wait to finish it"
         "$BANNER|Cannot create a semaphore") ;;
  esac
}
answers=()
for ((i = 1; i <= FRONT_ENDS; i++)); do
  expect_eq "front end $i: exit code (124: it hung)" 0 "$(<"$STORM/$i.rc")"
  mapfile -t lines <"$STORM/$i.out"
  mapfile -t -O ${#lines[@]} lines <"$STORM/$i.err"
  printf -v got '%s|' "${lines[@]}"
  got=${got%|}
  outcomes "$i"
  fits=
  for want in "${EXPECTED[@]}"; do [ "$got" = "$want" ] && fits=1; done
  [ -n "$fits" ] || fail "front end $i (kind $(( i % 8 ))): unexpected answer [$got]"
  # The first line after the banner, for the summary (not the raw peers').
  if [ $(( i % 8 )) != 5 ]; then
    for line in "${lines[@]}"; do [ "$line" = "$BANNER" ] || { answers+=("$line"); break; }; done
  fi
done
echo "$FRONT_ENDS front ends answered:"
printf '%s\n' "${answers[@]}" | sort | uniq -c
expect_eq "the daemon after the storm" "$pid" "$(daemon_pids)"

# Servers for lan2 and lan3 now: every slot reaches SLOT_CONFIGURED (a
# storm front end that gave up waiting may have left its semaphore with
# the lease thread; until the lease comes a waiting request is told that
# it is still in progress, afterwards it is answered as usual), is
# released, and a request after the release starts afresh.
sandbox_dnsmasq 2
sandbox_dnsmasq 3 --no-ping
bound() {
  run_frontend /req "lan$1"
  [ "$ERR" = "IP adress for interface lan$1 was already configured.
Release IP adress using /rel option first" ]
}
for n in 0 1 2 3; do
  wait_for 60 bound $n || { dorvan_log | tail -20; fail "lan$n after the storm: $OUT $ERR"; }
  run_frontend /req "lan$n" /wait 30
  expect_eq "waiting request for the configured lan$n" "IP adress for interface lan$n was already configured.
Release IP adress using /rel option first" "$ERR"
  run_frontend /rel "lan$n"
  expect_eq "release of lan$n after the storm" "$BANNER
Released IP address for interface lan$n successfully" "$OUT"
done
expect_eq "threads once every slot is free" "$threads_before" "$(threads)"
expect_eq "descriptors once every slot is free" "$fds_before" "$(descriptors)"

for n in 0 1 2 3; do
  run_frontend /req "lan$n" /wait 30
  expect_eq "request of lan$n after the release" "$BANNER
Configured IP address for interface lan$n successfully." "$OUT"
done
expect_eq "one lease thread per interface" $((threads_before + 4)) "$(threads)"
run_frontend /q
expect_eq "quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 10 no_daemon || fail "daemon still running"
for n in 0 1 2 3; do
  [ -n "$(lan_addr $n)" ] || fail "lan$n lost its address at the quit"
done
echo PASS
