#!/usr/bin/env bash
# The configuration command missing, failing, killed, or refused by the
# kernel (no CAP_NET_ADMIN): every run is logged with
# "%s : [%s] failed! error = %d", followed by the command's own error
# output. A lease whose address cannot be set is not applied: no BOUND, no
# resolver file, no "successfully" for the front end, which reports the
# request still in progress. The lease thread starts over from INIT after
# a pause, then one twice as long: no flood (the first pause is 10 seconds,
# shortened here to PAUSE through DORVAN_APPLY_PAUSE). Once the command
# works again, the next attempt binds; the daemon quits on request.
#
# Each case runs a copy of dorvan from a directory of its own, so that
# what lies beside it (or nothing) is the configuration command it finds.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping

PAUSE=3
RESET="ifconfig.exe lan0 0.0.0.0 netmask 255.255.255.255 2>nul"
OLD_ADDR=10.77.0.200/24

# case name, what lies beside the program as ifconfig.exe ("real": the
# build's own), PATH, the error the daemon must log, the error text that
# must follow the address's failure line (a pattern; empty: none), the wrapper the
# front end runs under, and whether the command is then mended.
run_case() {
  local name=$1 script=$2 path=$3 error=$4 text=$5 wrapper=$6 mend=$7
  local dir=$SANDBOX_DIR/$name
  mkdir -p "$dir/bin" "$dir/etc"
  cp "$DORVAN" "$dir/bin/dorvan"
  if [ "$script" = real ]; then
    cp "$DORVAN_BUILD/ifconfig.exe" "$dir/bin/ifconfig.exe"
  elif [ -n "$script" ]; then
    printf '#!/bin/sh\necho "$*" >>"%s"\n%s\n' "$dir/calls" "$script" >"$dir/bin/ifconfig.exe"
    chmod +x "$dir/bin/ifconfig.exe"
  fi
  front() { (cd "$dir" && in_client $wrapper env ETC="$dir/etc" PATH="$path" DORVAN_APPLY_PAUSE=$PAUSE "$dir/bin/dorvan" "$@" 2>&1); }
  log() { log_text "$dir/dorvan.log"; }

  # An address that the first request must reset (and cannot).
  in_client ip addr flush dev lan0
  in_client ip addr add "$OLD_ADDR" dev lan0
  local out ip
  out=$(front /req lan0 /wait 5)
  [ "$out" = "$BANNER
Configuring IP address for interface lan0 is progressing..." ] || fail "$name: request: $out
$(log)"
  wait_for 10 eval 'log | grep -q "^lan0 : IP address not set!!! Restart INIT state after $PAUSE seconds$"' \
    || fail "$name: no line for the lease not applied:
$(log)"
  ip=$(log | sed -n 's/^\tIP address = //p' | head -n 1)
  [ -n "$ip" ] || fail "$name: no lease logged"
  local failed="lan0 : [ifconfig.exe lan0 $ip netmask 255.255.255.0] failed! error = $error"
  log | grep -qxF "lan0 : [$RESET] failed! error = $error" || fail "$name: no failure line for the reset:
$(log)"
  log | grep -qxF "$failed" || fail "$name: no failure line for the address:
$(log)"
  # The command's own words come right after its failure line, and the
  # reset's are thrown away, as "2>nul" asks.
  local next
  next=$(log | grep -A1 -xF "$failed" | sed -n 2p)
  if [ -n "$text" ]; then
    [[ $next == "lan0 : "$text ]] || fail "$name: after the failure line: '$next', not the command's error '$text'"
  else
    [ "$next" = "lan0 : IP address not set!!! Restart INIT state after $PAUSE seconds" ] \
      || fail "$name: after the failure line: '$next'"
  fi
  if [ -n "$text" ]; then
    [ "$(log | grep -A1 -xF "lan0 : [$RESET] failed! error = $error" | sed -n 2p)" != "lan0 : $text" ] \
      || fail "$name: the reset's error output was logged"
  fi
  log | grep -q "BOUND state" && fail "$name: BOUND although the address was not set"
  [ -e "$dir/etc/RESOLV2" ] && fail "$name: resolver file written for a lease not applied"
  [ "$(lan_addr 0)" = "$OLD_ADDR" ] || fail "$name: lan0 holds '$(lan_addr 0)', not what the failed commands left"
  if [ "$script" != real ] && [ -n "$script" ]; then
    [ "$(head -n 2 "$dir/calls")" = "$(printf '%s\n' "lan0 0.0.0.0 netmask 255.255.255.255" "lan0 $ip netmask 255.255.255.0")" ] \
      || fail "$name: the command ran with: $(cat "$dir/calls")"
  fi
  # Still configuring: a second request is told so, a release refused.
  out=$(front /req lan0)
  grep -qx "Configuring IP address for interface lan0 is still progressing..." <<<"$out" || fail "$name: second request: $out"

  # The next attempt comes after the pause, not before; the one after
  # that waits twice as long.
  wait_for 30 eval 'log | grep -q "^lan0 : IP address not set!!! Restart INIT state after $((2 * PAUSE)) seconds$"' \
    || fail "$name: no second attempt:
$(log)"
  local first second
  stamp() { date -d "$(grep -F "$1" "$dir/dorvan.log" | sed -n "${2}p" | cut -c1-19)" +%s; }
  first=$(stamp "lan0 : IP address not set!!!" 1)
  second=$(stamp "lan0 : Sending DHCPDISCOVER" 2)
  [ $((second - first)) -ge $((PAUSE - 1)) ] || fail "$name: the second attempt came $((second - first)) s after the first"
  # Two attempts before the second pause (a third may follow it by now).
  [ "$(log | sed "/after $((2 * PAUSE)) seconds\$/q" | grep -c 'lan0 : Sending DHCPDISCOVER')" = 2 ] || fail "$name: not two attempts:
$(log)"
  log | grep -q "BOUND state" && fail "$name: BOUND on the second attempt"

  if [ "$mend" = mend ]; then
    cp "$DORVAN_BUILD/ifconfig.exe" "$dir/bin/ifconfig.exe.new" && mv "$dir/bin/ifconfig.exe.new" "$dir/bin/ifconfig.exe"
    wait_for 40 eval 'log | grep -qx "lan0 : BOUND state"' || fail "$name: no BOUND once the command works:
$(log)"
    [[ $(lan_addr 0) =~ ^10\.77\.0\.(5[0-9]|[6-9][0-9])/24$ ]] || fail "$name: lan0 holds '$(lan_addr 0)'"
    printf 'domain test0.example\nnameserver 10.77.0.1\nnameserver 10.77.0.2\n' | cmp -s - "$dir/etc/RESOLV2" \
      || fail "$name: resolver file: $(cat "$dir/etc/RESOLV2" 2>&1)"
    out=$(front /req lan0 /wait 5)
    grep -qx "IP adress for interface lan0 was already configured." <<<"$out" || fail "$name: after the mend: $out"
    out=$(front /rel lan0)
    grep -qx "Released IP address for interface lan0 successfully" <<<"$out" || fail "$name: release: $out"
  fi
  out=$(front /q)
  grep -qx "Terminated daemon successfully." <<<"$out" || fail "$name: quit: $out"
  wait_for 5 no_daemon || fail "$name: the daemon did not end"
  echo "$name: ok"
}

run_case missing "" "" 127 "ifconfig.exe: not found" "" ""   # nothing beside it, nothing on an empty PATH
run_case exit3 'echo "ifconfig: no good today" >&2; exit 3' "/usr/bin:/bin" 3 "ifconfig: no good today" "" mend
run_case killed 'kill -SEGV $$' "/usr/bin:/bin" 139 "" "" ""
# The real command, refused by the kernel: the daemon runs without
# CAP_NET_ADMIN (dropped from the bounding set of its front end).
run_case no_net_admin real "/usr/bin:/bin" 1 "ifconfig: lan0: *: Operation not permitted" \
  "setpriv --bounding-set=-net_admin" ""
echo PASS
