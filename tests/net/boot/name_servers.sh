# net.boot, section 5 (sourced by tests/net/boot.sh): a renewal under the
# units' hardening, and the leases' name servers and domains through
# dorvan-dns@resolvconf and then dorvan-dns@resolved: a release takes them
# away, an /iponly lease gives none.

# --- a renewal; the leases' name servers to resolvconf and systemd-resolved ---
# lan1's lease (kea, 10 seconds) is renewed under the units' hardening
# while the checks of resolvconf run: the journal's lines and the lease
# file's times. The journal from here on:
section_start=$SECONDS
cursor=$(guest journalctl -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
[ -n "$cursor" ] || fail "no journal cursor"
lease_value() { guest sh -c ". /run/dorvan/lan$1.lease && echo \"\$$2\""; } # N KEY
renewal_from=$(guest cat /run/dorvan/lan1.lease)
renewal_obtained=$(lease_value 1 OBTAINED) renewal_t1=$(lease_value 1 T1)
renewed() {
  journal -u dorvan.service --after-cursor="$cursor" | sed -n '/^lan1 : RENEWING state$/,$p' >"$SANDBOX_DIR/renewal"
  grep -q '^lan1 : Sending DHCPREQUEST(xid [0-9a-f]*) message to 10\.77\.1\.1\.\.\.$' "$SANDBOX_DIR/renewal" &&
    grep -qx 'lan1 : BOUND state' "$SANDBOX_DIR/renewal" &&
    [ "$(lease_value 1 OBTAINED)" -gt "$renewal_obtained" ] && [ "$(lease_value 1 T1)" -gt "$renewal_t1" ]
}

echo "== udev: resolvconf, dorvan-dns@resolvconf.service"
# The guest's resolv.conf is a copy of the host's: resolvconf would keep
# its servers as a record of their own.
guest sh -c ': >/etc/resolv.conf && dpkg -i /var/cache/dorvan-test/resolvconf/*.deb' >"$SANDBOX_DIR/dpkg.out" 2>&1 \
  || fail "installing resolvconf: $(cat "$SANDBOX_DIR/dpkg.out")"
# /etc/resolv.conf as resolvconf makes it: the name servers in order, then
# the search domains.
resolv_conf() { guest sed -n 's/^\(nameserver\|search\) //p' /etc/resolv.conf | tr '\n' ' '; }
resolv_conf_is() { [ "$(resolv_conf)" = "$1" ]; }
expect_resolv_conf() {
  wait_for 10 resolv_conf_is "$1" || fail "/etc/resolv.conf holds '$(resolv_conf)', not '$1':
$(guest ls -l /etc/resolv.conf; guest resolvconf -l; guest ls -l /run/dorvan
guest systemctl status --no-pager dorvan-dns@resolvconf.service 2>&1
journal -u dorvan-dns@resolvconf.service | tail -20)"
}
# Without the recipe the leases' servers are in the resolver file only.
! guest grep -q 10.77 /etc/resolv.conf || fail "/etc/resolv.conf has the leases' servers before the recipe"
guest systemctl enable --now dorvan-dns@resolvconf.service 2>&1
expect_resolv_conf "10.77.0.1 10.77.0.2 10.77.1.1 test0.example kea1.example "
echo "/etc/resolv.conf lists $(resolv_conf)"
echo "systemd-analyze security dorvan-dns@resolvconf.service: $(security_score dorvan-dns@resolvconf.service)"
wait_for 20 renewed || fail "no renewal of lan1: $(journal -u dorvan.service --after-cursor="$cursor" | grep lan1)
lease file before: $renewal_from
now: $(guest cat /run/dorvan/lan1.lease)"
grep -E '^lan1 : (RENEWING|BOUND) state$' "$SANDBOX_DIR/renewal" | head -2
echo "lan1.lease: OBTAINED $renewal_obtained -> $(lease_value 1 OBTAINED), T1 $renewal_t1 -> $(lease_value 1 T1)"
[[ $(lan_addr 1) =~ ^10\.77\.1\. ]] || fail "lan1 holds '$(lan_addr 1)' after the renewal"
# A released lease takes its name servers and its domain with it: the
# unit's stop releases.
guest systemctl stop dorvan@lan1.service
expect_resolv_conf "10.77.0.1 10.77.0.2 test0.example "
[ -z "$(lan_addr 1)" ] || fail "lan1 holds $(lan_addr 1) after its unit's stop"
echo "lan1 released: /etc/resolv.conf lists $(resolv_conf)"
no_failed
# lan1 set to /iponly through its unit: the address only; no route, no
# resolver file line, nothing for resolvconf (nor, below, for
# systemd-resolved).
# (The resolver file keeps what the latest full lease wrote; an /iponly
# lease writes nothing to it.)
resolv2_was=$(guest stat -c %i /run/dorvan/RESOLV2)
guest sh -c 'mkdir -p /etc/systemd/system/dorvan@lan1.service.d &&
  printf "[Service]\nEnvironment=DORVAN_IPONLY=yes\n" >/etc/systemd/system/dorvan@lan1.service.d/iponly.conf &&
  systemctl daemon-reload && systemctl start dorvan@lan1.service'
expect_lease 1
expect_state active dorvan@lan1.service
expect_monitor 1 yes
[ "$(lease_value 1 IPONLY)" = yes ] || fail "lan1.lease: $(guest cat /run/dorvan/lan1.lease)"
! in_client ip route show default | grep -q 'dev lan1' || fail "a default route through the /iponly lan1: $(in_client ip route)"
[ "$(guest stat -c %i /run/dorvan/RESOLV2)" = "$resolv2_was" ] || fail "the /iponly lease wrote the resolver file: $(guest cat /run/dorvan/RESOLV2)"
# (What the unit's next look does, now.)
guest env RUNTIME_DIRECTORY=/run/dorvan-dns/resolvconf ETC=/run/dorvan /usr/lib/dorvan/dorvan-dns resolvconf once \
  || fail "dorvan-dns resolvconf once"
expect_resolv_conf "10.77.0.1 10.77.0.2 test0.example "
! guest resolvconf -l 2>/dev/null | grep -q 10.77.1 || fail "resolvconf holds lan1's servers: $(guest resolvconf -l)"
echo "lan1 /iponly through its unit: $(lan_addr 1), no route, nothing in RESOLV2 or resolvconf"

echo "== udev: systemd-resolved instead, dorvan-dns@resolved.service"
guest systemctl disable --now dorvan-dns@resolvconf.service 2>&1
guest sh -c 'dpkg --purge resolvconf && dpkg -i /var/cache/dorvan-test/systemd-resolved/*.deb' >"$SANDBOX_DIR/dpkg.out" 2>&1 \
  || fail "resolvconf to systemd-resolved: $(cat "$SANDBOX_DIR/dpkg.out")"
# Installed on a running system, systemd-resolved may miss its name on the
# bus: D-Bus can read the package's bus policy before the package's user
# exists. A reload of D-Bus and a restart of resolved, as a boot would.
guest sh -c 'systemctl reload dbus.service && systemctl restart systemd-resolved.service' \
  || fail "systemd-resolved: $(journal -u systemd-resolved.service -u dbus.service | tail -20)"
resolved_serves() { guest busctl --timeout=2 call org.freedesktop.resolve1 /org/freedesktop/resolve1 org.freedesktop.DBus.Peer Ping >/dev/null 2>&1; }
wait_for 10 resolved_serves || fail "systemd-resolved is not on the bus: $(journal -u systemd-resolved.service -u dbus.service | tail -20)"
# What systemd-resolved holds for a link: "resolvectl dns lanN" prints
# "Link 5 (lanN): 10.77.0.1 10.77.0.2".
resolved_link() { guest resolvectl "$1" "lan$2" 2>&1 | sed -n "s/^Link [0-9]* (lan$2): *//p"; } # dns|domain N
resolved_holds() { [ "$(resolved_link dns "$1")" = "$2" ] && [ "$(resolved_link domain "$1")" = "$3" ]; } # N SERVERS DOMAIN
expect_resolved() { # N SERVERS DOMAIN
  wait_for 10 resolved_holds "$@" || fail "systemd-resolved holds '$(resolved_link dns "$1")' '$(resolved_link domain "$1")' for lan$1, not '$2' '$3':
$(guest resolvectl status 2>&1; journal -u dorvan-dns@resolved.service | tail -20)"
}
[ -z "$(resolved_link dns 0)$(resolved_link dns 1)" ] || fail "systemd-resolved has the leases' servers before the recipe"
guest systemctl enable --now dorvan-dns@resolved.service 2>&1
# The /iponly lan1: nothing for systemd-resolved either. Then lan1 as
# before: its unit stopped (a release) and started without the setting.
expect_resolved 0 "10.77.0.1 10.77.0.2" test0.example
[ -z "$(resolved_link dns 1)$(resolved_link domain 1)" ] || fail "systemd-resolved holds the /iponly lan1's $(resolved_link dns 1) $(resolved_link domain 1)"
guest sh -c 'systemctl stop dorvan@lan1.service && rm -r /etc/systemd/system/dorvan@lan1.service.d &&
  systemctl daemon-reload && systemctl start dorvan@lan1.service'
expect_lease 1
# Each link its own servers and domain.
expect_resolved 0 "10.77.0.1 10.77.0.2" test0.example
expect_resolved 1 10.77.1.1 kea1.example
echo "lan0: $(resolved_link dns 0) ($(resolved_link domain 0)); lan1: $(resolved_link dns 1) ($(resolved_link domain 1))"
# A release typed in a shell: the unit says what happened, and stays so
# until it is started again.
guest dorvan /rel lan1 >/dev/null
expect_resolved 1 "" ""
expect_resolved 0 "10.77.0.1 10.77.0.2" test0.example
echo "lan1 released: systemd-resolved holds no servers for it, lan0's stay"
expect_state failed dorvan@lan1.service
journal -p err -u dorvan@lan1.service | grep -q "^lan1 was released outside its unit (dorvan /rel lan1)" \
  || fail "no reason for the release: $(journal -u dorvan@lan1.service | tail -5)"
expect_monitor 1 no
guest systemctl restart dorvan@lan1.service
expect_lease 1
expect_monitor 1 yes
no_failed
echo "renewal and name servers: $((SECONDS - section_start)) s"
