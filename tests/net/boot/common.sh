# net.boot (sourced by tests/net/boot.sh before its parts): what the
# parts share: the links lanN to DHCP servers of their own and the
# servers' outages, and the checks of dorvan in the guest (the daemon, the
# units' monitoring check, the leases, the daemon's log).

# Links: lanN to a DHCP server of its own, made again after a removal:
# dnsmasq (leases of 2 minutes), or kea with leases of 10 seconds, renewed
# every 5 seconds. kea's links end in a server namespace of their own:
# kea and dnsmasq cannot both hold port 67 in one.
KEA_NS=${SERVER_NS}k
sandbox_ns_add "$KEA_NS"
add_link() { # N [NAME [dnsmasq|kea]]: the interface lanN, or NAME with lanN as its alternative name
  local n=$1 name=${2:-lan$1} server=${3:-dnsmasq} pidfile=$SANDBOX_DIR/dnsmasq$1.pid
  local SERVER_NS=$SERVER_NS
  [ "$server" = dnsmasq ] || SERVER_NS=$KEA_NS
  [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null && wait_for 10 dnsmasq_gone "$pidfile"
  rm -f "$pidfile"
  ip link add "$name" index $((100 + n)) netns "$CLIENT_NS" type veth \
     peer name "srv$n" index $((200 + n)) netns "$SERVER_NS"
  [ "$name" = "lan$n" ] || ip -n "$CLIENT_NS" link property add dev "$name" altname "lan$n"
  ip -n "$SERVER_NS" addr add "10.77.$n.1/24" dev "srv$n"
  ip -n "$SERVER_NS" link set "srv$n" up
  ip -n "$CLIENT_NS" link set "$name" up
  if [ "$server" = kea ]; then
    sandbox_kea "$n" 10 || fail "kea $n did not start: $(cat "$SANDBOX_DIR/kea$n.out")"
    return
  fi
  sandbox_dnsmasq "$n" --no-ping
  wait_for 5 test -s "$pidfile" || fail "dnsmasq $n did not start"
}
dnsmasq_gone() { ! kill -0 "$(cat "$1")" 2>/dev/null; }
# An outage: lanN's server stopped, and started again on the same link
# with what it leased (kea's log of each run is kept).
server_pid() { # N
  if [ -f "$SANDBOX_DIR/kea$1.json" ]; then pgrep -f "kea-dhcp4 -c $SANDBOX_DIR/kea$1.json"; else cat "$SANDBOX_DIR/dnsmasq$1.pid"; fi
}
pid_gone() { ! kill -0 "$1" 2>/dev/null; }
server_stop() { # N
  local pid
  pid=$(server_pid "$1")
  [ -n "$pid" ] || fail "no server for lan$1"
  kill "$pid"
  wait_for 10 pid_gone "$pid" || fail "the server of lan$1 did not end"
  rm -f "$SANDBOX_DIR/dnsmasq$1.pid"
}
server_start() { # N
  if [ -f "$SANDBOX_DIR/kea$1.json" ]; then
    mv "$SANDBOX_DIR/kea$1.log" "$SANDBOX_DIR/kea$1.log.$SECONDS"
    SERVER_NS=$KEA_NS sandbox_kea "$1" 10 || fail "kea $1 did not start again: $(cat "$SANDBOX_DIR/kea$1.out")"
  else
    sandbox_dnsmasq "$1" --no-ping
  fi
}
kea_log() { cat "$SANDBOX_DIR/kea$1.log"* 2>/dev/null; } # N: every run's
releases() { kea_log "$1" | grep -c DHCP4_RELEASE; }
del_link() { ip -n "$CLIENT_NS" link del "$1"; }
# The processes in dorvan.service's control group.
daemon_count() { cat "$GUEST_CGROUP/system.slice/dorvan.service/cgroup.procs" 2>/dev/null | wc -l; }
# The daemon's log since its latest start.
log_since_start() { guest sh -c "awk '/----- dorvan daemon started -----/ {n = 0} {l[++n] = \$0} END {for (i = 1; i <= n; i++) print l[i]}' /var/log/dorvan/dorvan.log"; }
bound_since_start() { log_since_start | grep -q " lan$1 : BOUND state\$"; }

# Checks of dorvan in the guest.
daemon_pid() { guest systemctl show -p MainPID --value dorvan.service; }
# The monitoring check of dorvan(8): whether lanN holds the unit's lease.
monitor() { guest systemctl is-active --quiet "dorvan@lan$1.service"; }
monitor_not() { ! monitor "$1"; }
expect_monitor() { # N yes|no
  if [ "$2" = yes ]; then wait_for 10 monitor "$1"; else wait_for 10 monitor_not "$1"; fi \
    || fail "the check says $(state "dorvan@lan$1.service") for lan$1, which holds '$(lan_addr "$1")'"
}
# Without a lease a unit shows activating (or failed for a moment), never
# inactive: it asks again.
unit_waits() { local s; s=$(state "dorvan@lan$1.service"); [ "$s" = activating ] || [ "$s" = failed ]; }
leased() { [[ $(lan_addr "$1") =~ ^10\.77\.$1\. ]]; }
expect_lease() { wait_for "${2:-30}" leased "$1" || fail "lan$1 holds '$(lan_addr "$1")':
$(guest journalctl --no-pager -n 30 2>&1)"; }
# Whether online-probe.service (at_boot.sh) has run on this boot.
probe_done() { guest test -f /run/online-probe && is_state inactive online-probe.service; }
