# net.boot, section 6 (sourced by tests/net/boot.sh): interfaces that come
# and go: lan0 removed and added while the system runs, and a boot without
# lan0 and lan1 that no job holds up, lan0 added after it.

# --- lan0 goes away and comes back ---------------------------------------------
echo "== udev: lan0 goes away and comes back"
del_link lan0
expect_state inactive dorvan@lan0.service
expect_state active dorvan.service
add_link 0
expect_state active dorvan@lan0.service
expect_lease 0
expect_state active dorvan@lan1.service
no_failed
echo "lan0 back with $(lan_addr 0)"

# --- boot without the interfaces ------------------------------------------------
echo "== udev: boot without lan0 and lan1"
guest_halt
del_link lan0
del_link lan1
guest_boot udev
jobs=$(guest systemctl list-jobs --no-legend)
[ -z "$jobs" ] || fail "jobs still wait after the boot: $jobs"
[ "$(guest systemctl is-system-running)" = running ] || fail "the system is $(guest systemctl is-system-running)"
expect_state inactive dorvan@lan0.service
wait_for 20 probe_done || fail "online-probe did not run: $(state online-probe.service)"
echo "booted in ${GUEST_BOOT_SECONDS}s, no job waiting"
add_link 0
expect_state active dorvan@lan0.service
expect_lease 0
echo "lan0 added later: $(lan_addr 0)"
