# Sourced after sandbox.sh by the tests of the front end and the control
# channel: the daemons of the client namespace and a misbehaving peer.

PIPE_PEER="$(cd "$(dirname "${BASH_SOURCE[0]}")/../proc" && pwd)/pipe_peer.py"

# The pids of the dorvan daemons running in the client namespace.
daemon_pids() {
  local pid
  for pid in $(ip netns pids "$CLIENT_NS" 2>/dev/null); do
    [ "$(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)" = "dorvan I'm_daemon " ] && echo "$pid"
  done
}
daemon_count() { daemon_pids | wc -l; }
no_daemon() { [ "$(daemon_count)" = 0 ]; }

# Runs the front end; its standard output, standard error and exit code
# land in $OUT, $ERR and $RC.
run_frontend() {
  local o e
  o=$(mktemp "$SANDBOX_DIR/out.XXXXXX"); e=$(mktemp "$SANDBOX_DIR/err.XXXXXX")
  dorvan "$@" >"$o" 2>"$e"
  RC=$?
  OUT=$(cat "$o"); ERR=$(cat "$e")
  rm -f "$o" "$e"
}

BANNER="dorvan v0.2.0 - Very Simple DHCP Client"

expect_eq() { # what expected actual
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
