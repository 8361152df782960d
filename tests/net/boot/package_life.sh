# net.boot, section 7 (sourced by tests/net/boot.sh): the package upgraded
# (the old daemon runs on), removed (the leases given back), installed
# again, removed and purged (nothing left but the resolver file in use).

# --- upgrade, remove, purge -----------------------------------------------------
echo "== udev: upgrade to $version+1"
old=$(daemon_pid)
out=$(install_deb "$deb_next"); echo "$out"
grep -q "restart it with" <<<"$out" || fail "the upgrade does not say that the old daemon runs on"
[ "$(daemon_pid)" = "$old" ] || fail "the daemon changed: $old, now $(daemon_pid)"
expect_state active dorvan@lan0.service
expect_lease 0
echo "== udev: remove and purge"
guest ln -sf /run/dorvan/RESOLV2 /etc/resolv.conf
guest dpkg -r dorvan 2>&1 || fail "dpkg -r"
expect_state inactive dorvan.service
expect_state inactive dorvan@lan0.service
expect_state inactive dorvan-dns@resolved.service
[ "$(daemon_count)" = 0 ] || fail "a daemon still runs after the removal"
# The removal gives the units' leases back.
[ -z "$(lan_addr 0)" ] || fail "lan0 holds '$(lan_addr 0)' after the removal"
no_failed
echo "== udev: install again, remove and purge"
install_deb "$deb_next"
expect_state active dorvan@lan0.service
# The removal stopped the enabled name-server unit; it runs again.
expect_state active dorvan-dns@resolved.service
wait_for 30 bound_since_start 0 || fail "no lease after the reinstall: $(log_since_start)"
expect_lease 0
guest dpkg -r dorvan 2>&1 || fail "dpkg -r"
expect_state inactive dorvan@lan0.service
[ -z "$(lan_addr 0)" ] || fail "lan0 holds '$(lan_addr 0)' after the removal"
guest dpkg --purge dorvan 2>&1 || fail "dpkg --purge"
guest test -f /run/dorvan/RESOLV2 || fail "the purge removed the resolver file that /etc/resolv.conf links to"
! guest test -e /var/log/dorvan || fail "/var/log/dorvan left after the purge"
left=$(guest find /etc/systemd /lib/systemd /lib/udev -name '*dorvan*')
[ -z "$left" ] || fail "left after the purge: $left"
guest_halt
