#!/usr/bin/env bash
# Replies reach an interface without address whatever the host's
# reverse-path filtering: strict (1) and loose (2). dnsmasq here checks the
# address with a ping before it offers it, as real servers do.
source "$(dirname "$0")/../lib/sandbox.sh"
PROBE="$DORVAN_BUILD/dhcp_probe"
probe() { (cd "$SANDBOX_DIR" && in_client "$PROBE" --message "$SANDBOX_DIR/message" "$@"); }

sandbox_init
sandbox_link 0
sandbox_dnsmasq 0
for mode in 1 2; do
  in_client sysctl -qw net.ipv4.conf.all.rp_filter=$mode net.ipv4.conf.lan0.rp_filter=$mode
  [ "$(in_client sysctl -n net.ipv4.conf.all.rp_filter)" = $mode ] || fail "rp_filter not set"
  out=$(probe ifaddr discover request-init) || fail "probe: $out"
  echo "rp_filter $mode:"; echo "$out"
  grep -qx "ifaddr address=0.0.0.0" <<<"$out" || fail "lan0 has an address"
  grep -q "^discover rc=0 .* type=2 " <<<"$out" || fail "rp_filter $mode: no offer"
  grep -q "^request-init rc=0 .* type=5 " <<<"$out" || fail "rp_filter $mode: no ack"
  out=$(probe release) || fail "release: $out"
  rm -f "$SANDBOX_DIR/message"
done
grep -q "Ooops\|timed out" "$SANDBOX_DIR/dorvan.log" && fail "log: $(cat "$SANDBOX_DIR/dorvan.log")"
echo PASS
