#!/bin/sh
# The configuration command beside the unit tests' program, where the
# daemon looks for it. The IfconfigCommand tests set IFCONFIG_RECORD: it
# records its arguments, complains on its error stream and exits with
# $IFCONFIG_EXIT; or IFCONFIG_PROGRAM: that program runs in its place.
# For every other test it is as good as missing.
[ -z "$IFCONFIG_PROGRAM" ] || exec "$IFCONFIG_PROGRAM" "$@"
[ -n "$IFCONFIG_RECORD" ] || exit 127
echo "$*" >> "$IFCONFIG_RECORD"
echo complaint >&2
exit ${IFCONFIG_EXIT:-0}
