# Sourced after sandbox.sh by the tests of the front end and the control
# channel: the daemons of the client namespace and a misbehaving peer.

PIPE_PEER="$(cd "$(dirname "${BASH_SOURCE[0]}")/../proc" && pwd)/pipe_peer.py"

# Whether process PID runs exactly the command WORD... (read without
# starting a program: the tests poll it).
runs_command() { # PID WORD...
  local pid=$1 args; shift
  mapfile -d '' -t args 2>/dev/null </proc/"$pid"/cmdline || return 1
  [ "${args[*]}" = "$*" ]
}
# The pids of the dorvan daemons running in the client namespace.
daemon_pids() {
  local pid
  for pid in $(ip netns pids "$CLIENT_NS" 2>/dev/null); do
    runs_command "$pid" dorvan "I'm_daemon" && echo "$pid"
  done
}
daemon_count() { local pids; pids=$(daemon_pids); set -- $pids; echo $#; }
no_daemon() { [ -z "$(daemon_pids)" ]; }

# Runs the front end; its standard output, standard error and exit code
# land in $OUT, $ERR and $RC.
# (Read back without starting programs: the tests run it in loops.)
run_frontend() {
  local o="$SANDBOX_DIR/frontend.$BASHPID.out" e="$SANDBOX_DIR/frontend.$BASHPID.err"
  dorvan "$@" >"$o" 2>"$e"
  RC=$?
  OUT=$(<"$o"); ERR=$(<"$e")
}

BANNER="dorvan v0.2.0 - Very Simple DHCP Client"

expect_eq() { # what expected actual
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
