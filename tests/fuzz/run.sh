#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its seed corpus
# in tests/fuzz/corpus/<name>/ (never written to). New inputs go to a
# temporary directory; a crash leaves its input in the build directory.
#   tests/fuzz/run.sh BUILD_DIR SECONDS
set -eu
build=$(cd "$1" && pwd)
seconds=$2
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/dorvan-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
for target in DHCPOptionParser:fuzz_dhcp_option_parser ReplyExchange:fuzz_reply_exchange \
    CommandLine:fuzz_command_line; do
  name=${target%%:*}
  program=$build/tests/fuzz/${target#*:}
  mkdir -p "$work/$name"
  echo "fuzzing $name for ${seconds}s"
  "$program" -max_total_time="$seconds" -error_exitcode=1 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/$name-" "$work/$name" "$src/corpus/$name" \
    >"$build/fuzz-$name.log" 2>&1 || { status=1; tail -n 40 "$build/fuzz-$name.log" >&2; }
  grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz-$name.log" || true
done
exit $status
