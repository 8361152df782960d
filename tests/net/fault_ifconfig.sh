#!/usr/bin/env bash
# The configuration command missing or failing: every run is logged with
# "%s : [%s] failed! error = %d", and the lease thread goes on: it logs the
# lease, writes the resolver file, reaches BOUND and wakes the front end; a
# release and a new request are served; the daemon quits on request.
#
# Each case runs a copy of dorvan from a directory of its own, so that
# what lies beside it (or nothing) is the configuration command it finds.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping

RESET="ifconfig.exe lan0 0.0.0.0 netmask 255.255.255.255 2>nul"
OLD_ADDR=10.77.0.200/24

# case name, what lies beside the program as ifconfig.exe, PATH, and the
# error the daemon must log.
run_case() {
  local name=$1 script=$2 path=$3 error=$4
  local dir=$SANDBOX_DIR/$name
  mkdir -p "$dir/bin" "$dir/etc"
  cp "$DORVAN" "$dir/bin/dorvan"
  if [ -n "$script" ]; then
    printf '#!/bin/sh\necho "$*" >>"%s"\n%s\n' "$dir/calls" "$script" >"$dir/bin/ifconfig.exe"
    chmod +x "$dir/bin/ifconfig.exe"
  fi
  front() { (cd "$dir" && in_client env ETC="$dir/etc" PATH="$path" "$dir/bin/dorvan" "$@" 2>&1); }
  log() { cat "$dir/dorvan.log" 2>/dev/null; }

  # An address that the first request must reset (and cannot).
  in_client ip addr flush dev lan0
  in_client ip addr add "$OLD_ADDR" dev lan0
  local out ip
  out=$(front /req lan0 /wait 30)
  grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || fail "$name: request: $out
$(log)"
  ip=$(log | sed -n 's/^.\{20\}\tIP address = //p' | tail -n 1)
  [ -n "$ip" ] || fail "$name: no lease logged"
  local text
  text=$(log_text "$dir/dorvan.log")
  grep -qxF "lan0 : [$RESET] failed! error = $error" <<<"$text" || fail "$name: no failure line for the reset:
$text"
  grep -qxF "lan0 : [ifconfig.exe lan0 $ip netmask 255.255.255.0] failed! error = $error" <<<"$text" \
    || fail "$name: no failure line for the address:
$text"
  grep -qxF "lan0 : BOUND state" <<<"$text" || fail "$name: no BOUND line"
  [ "$(lan_addr 0)" = "$OLD_ADDR" ] || fail "$name: lan0 holds '$(lan_addr 0)', not what the failed commands left"
  printf 'domain test0.example\nnameserver 10.77.0.1\nnameserver 10.77.0.2\n' | cmp -s - "$dir/etc/RESOLV2" \
    || fail "$name: resolver file: $(cat "$dir/etc/RESOLV2" 2>&1)"
  if [ -n "$script" ]; then
    [ "$(cat "$dir/calls")" = "$(printf '%s\n' "lan0 0.0.0.0 netmask 255.255.255.255" "lan0 $ip netmask 255.255.255.0")" ] \
      || fail "$name: the command ran with: $(cat "$dir/calls")"
  fi

  local pid
  pid=$(daemon_pids)
  out=$(front /rel lan0)
  grep -qx "Released IP address for interface lan0 successfully" <<<"$out" || fail "$name: release: $out"
  [ "$(log_text "$dir/dorvan.log" | grep -cxF "lan0 : [$RESET] failed! error = $error")" = 2 ] \
    || fail "$name: the release's reset was not logged"
  out=$(front /req lan0 /wait 30)
  grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || fail "$name: second request: $out"
  text=$(log_text "$dir/dorvan.log")
  [ "$(grep -cxF "lan0 : BOUND state" <<<"$text")" = 2 ] || fail "$name: no second BOUND"
  [ "$(grep -cxF "lan0 : [$RESET] failed! error = $error" <<<"$text")" = 3 ] || fail "$name: second reset not logged"
  [ "$(grep -cE "^lan0 : \[ifconfig.exe lan0 10\.77\.0\.[0-9]+ netmask 255\.255\.255\.0\] failed! error = $error\$" <<<"$text")" = 2 ] \
    || fail "$name: second address not logged"
  [ "$(daemon_pids)" = "$pid" ] || fail "$name: not the same daemon"
  out=$(front /q)
  grep -qx "Terminated daemon successfully." <<<"$out" || fail "$name: quit: $out"
  wait_for 5 no_daemon || fail "$name: the daemon did not end"
  echo "$name: ok"
}

run_case missing "" "" 127           # nothing beside it, nothing on an empty PATH
run_case exit3 "exit 3" "/usr/bin:/bin" 3
run_case killed 'kill -SEGV $$' "/usr/bin:/bin" 139
echo PASS
