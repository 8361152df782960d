# net.boot, section 4 (sourced by tests/net/boot.sh): outages of both
# servers (a boot, a restart, a kill, a crash loop up to the start limit)
# end with both links leased again and the units active, with no command
# typed; a restart keeps the address; a stop by hand releases.

# --- outages: the leases come back with their servers -----------------------
# Whatever happens to the units while both servers are down (a boot, a
# restart of dorvan, a kill, a crash loop up to the start limit), the
# daemon runs and asks, and both links are leased within 10 s of their
# servers' return, with no command typed; the units go active by
# themselves. Each unit waits 5 s here, so that each outage outlasts it:
# the units give up once and start again, as with a server slower than
# their wait. lan1's server is kea, which gives a client that did not
# release the address it had.
unit_wait=5
guest sh -c "mkdir -p /etc/systemd/system/dorvan@.service.d &&
  printf '[Service]\nEnvironment=DORVAN_UNIT_WAIT=$unit_wait\n' >/etc/systemd/system/dorvan@.service.d/wait.conf &&
  systemctl daemon-reload"
lan1_before=$(lan_addr 1) releases_before=$(releases 1)
# A restart of dorvan while the servers answer keeps the address: no
# DHCPRELEASE, the same address again.
guest systemctl restart dorvan.service
wait_for 30 bound_since_start 1 || fail "no lease for lan1 after the restart: $(log_since_start)"
expect_state active dorvan@lan1.service
[ "$(lan_addr 1)" = "$lan1_before" ] || fail "lan1 holds '$(lan_addr 1)' after systemctl restart dorvan, not $lan1_before"
[ "$(releases 1)" = "$releases_before" ] || fail "kea saw a DHCPRELEASE at the restart: $(kea_log 1 | grep DHCP4_RELEASE)"
echo "systemctl restart dorvan: lan1 holds $(lan_addr 1) as before, no DHCPRELEASE"
# What the daemon's status line says of lanN ("lan0 BOUND 10.77.0.98").
status_of() { guest systemctl show -p StatusText --value dorvan.service | tr ';' '\n' | sed -n "s/^ *\(lan$1 [A-Z]*\( [0-9][0-9.]*\)\{0,1\}\).*/\1/p"; }
# The daemon holds a lease for lanN, and lanN its address. (While the
# servers are down an address may stay a while after the daemon lost its
# lease: the daemon's exchanges take turns, and each clears its link's
# address first.)
holds_lease() { [[ $(status_of "$1") =~ ^lan$1\ (BOUND|RENEWING|REBINDING)\ (10\.77\.$1\.[0-9]+)$ ]] && [[ $(lan_addr "$1") = "${BASH_REMATCH[2]}/24" ]]; }
asks() { [[ $(status_of "$1") = "lan$1 INIT" ]]; }
both_leased() { holds_lease 0 && holds_lease 1; }
# kill -9 of dorvan.service's daemon (never of "0", the caller's group).
kill_daemon() {
  local pid
  pid=$(daemon_pid)
  [ "$pid" -gt 0 ] 2>/dev/null || fail "dorvan.service has no daemon to kill: $(state dorvan.service)"
  guest bash -c "kill -9 $pid"
}
# outage_ends: the units have given up once and wait again (the daemon
# runs); then the servers come back.
outage_ends() { # CURSOR
  local n
  for n in 0 1; do
    wait_for $((unit_wait + 20)) said_since "$1" "dorvan@lan$n.service" "^No lease for lan$n yet" \
      || fail "dorvan@lan$n did not give up once: $(state "dorvan@lan$n.service") $(journal -u "dorvan@lan$n.service" | tail -5)"
    wait_for 10 unit_waits "$n" || fail "dorvan@lan$n is $(state "dorvan@lan$n.service") without a lease"
    asks "$n" || fail "the daemon says '$(status_of "$n")' of lan$n while its server is down"
    expect_monitor "$n" no
  done
  expect_state active dorvan.service
  server_start 0
  server_start 1
  local back=$SECONDS
  wait_for 10 both_leased || fail "10 s after the servers came back, lan0 holds '$(lan_addr 0)', lan1 '$(lan_addr 1)', the daemon says '$(status_of 0)', '$(status_of 1)':
$(journal -n 40)"
  for n in 0 1; do
    expect_state active "dorvan@lan$n.service"
    expect_monitor "$n" yes
  done
  no_failed
  echo "leased again within $((SECONDS - back)) s: lan0 $(lan_addr 0), lan1 $(lan_addr 1); units active"
}

echo "== udev: a boot while both servers are down"
# (The guest's boots share the host's boot ID: the journal of this boot
# is the one after the cursor.)
since=$(cursor)
guest_halt
server_stop 0
server_stop 1
guest_boot udev
# network-online.target waited for the units' first wait, no longer.
wait_for 60 probe_done || fail "online-probe did not run: $(state online-probe.service)"
online=$(guest systemctl show -p ActiveEnterTimestampMonotonic --value network-online.target)
for n in 0 1; do
  started=$(journal --after-cursor="$since" -o short-monotonic -u "dorvan@lan$n.service" | sed -n 's/^\[ *\([0-9]*\)\.\([0-9]*\)\].*Starting dorvan@.*/\1\2/p' | head -1)
  [ -n "$started" ] && [ -n "$online" ] || fail "no start of dorvan@lan$n or of network-online.target"
  held=$(((online - started) / 1000000))
  echo "network-online.target came ${held}s after dorvan@lan$n started (its wait: ${unit_wait}s)"
  [ "$held" -le $((unit_wait + 10)) ] || fail "network-online.target was held ${held}s by dorvan@lan$n:
$(journal --after-cursor="$since" -o short-monotonic -u "dorvan@lan$n.service" -u network-online.target | head -40)"
done
outage_ends "$since"
[ "$(lan_addr 1)" = "$lan1_before" ] || fail "lan1 holds '$(lan_addr 1)' after the reboot, not $lan1_before"
[ "$(releases 1)" = "$releases_before" ] || fail "kea saw a DHCPRELEASE: $(kea_log 1 | grep DHCP4_RELEASE)"
echo "after the reboot lan1 holds $(lan_addr 1) as before; kea saw no DHCPRELEASE"

for what in "systemctl restart dorvan.service" "kill -9 the daemon" "a crash loop up to the start limit"; do
  echo "== udev: $what while both servers are down"
  server_stop 0
  server_stop 1
  since=$(cursor)
  case $what in
  systemctl*) guest systemctl --no-block restart dorvan.service ;;
  kill*) kill_daemon ;;
  *)
    # A daemon that crashes at every start (here a drop-in whose program
    # does) is started again until systemd's start limit; then the fault
    # is mended.
    guest sh -c 'mkdir -p /run/systemd/system/dorvan.service.d &&
      printf "[Service]\nExecStart=\nExecStart=/bin/sh -c \"kill -SEGV \$\$\$\$\"\n" >/run/systemd/system/dorvan.service.d/crash.conf &&
      systemctl daemon-reload'
    kill_daemon
    # (systemd 252 keeps the crash's result, "signal", and says so.)
    limit_hit() { journal --after-cursor="$since" | grep -q "^dorvan.service: Start request repeated too quickly"; }
    wait_for 30 limit_hit || fail "no start limit: $(guest systemctl status --no-pager dorvan.service 2>&1 | head -5)
$(journal --after-cursor="$since" -o short-monotonic -u dorvan.service -u dorvan@lan0.service | grep -v 'dorvan\[[0-9]*\]:  ' | tail -40)"
    kills=$(guest systemctl show -p NRestarts --value dorvan.service)
    guest sh -c 'rm -r /run/systemd/system/dorvan.service.d && systemctl daemon-reload'
    echo "dorvan.service: start request repeated too quickly after $kills restarts"
    expect_monitor 0 no
    expect_monitor 1 no
    # Meanwhile each unit names the cause.
    for n in 0 1; do
      wait_for $((unit_wait + 20)) said_since "$since" "dorvan@lan$n.service" "^No daemon for lan$n: dorvan.service is failed" \
        || fail "dorvan@lan$n did not say why: $(journal -u "dorvan@lan$n.service" | tail -5)"
    done
    # The units start it again once the limit allows.
    wait_for 60 is_state active dorvan.service || fail "dorvan.service stays $(state dorvan.service): $(journal -n 30)"
    echo "dorvan.service runs again"
    ;;
  esac
  outage_ends "$since"
done
[ "$(releases 1)" = "$releases_before" ] || fail "kea saw a DHCPRELEASE: $(kea_log 1 | grep DHCP4_RELEASE)"
# A stop by hand releases.
guest systemctl stop dorvan@lan1.service
[ -z "$(lan_addr 1)" ] || fail "lan1 holds $(lan_addr 1) after systemctl stop dorvan@lan1"
wait_for 10 eval '[ "$(releases 1)" -gt "$releases_before" ]' || fail "no DHCPRELEASE in kea's log after systemctl stop dorvan@lan1"
echo "systemctl stop dorvan@lan1: released ($(kea_log 1 | grep -m1 -o 'DHCP4_RELEASE.*'))"
guest systemctl start dorvan@lan1.service
expect_lease 1
guest sh -c 'rm -r /etc/systemd/system/dorvan@.service.d && systemctl daemon-reload'
