#!/usr/bin/env bash
# Exit codes and messages of qvlane that need no device: bad usage is 2,
# a refused or impossible operation is 1. Arguments are checked before the
# device is opened, so bad usage against a missing device is still 2, and a
# missing device says how to load the module, on one line.
set -uo pipefail
QVLANE="${1:?usage: cli_usage.sh path/to/qvlane}"
failed=0
tmp="$(mktemp)"
trap 'rm -f "$tmp"' EXIT

# expected-exit | stderr must contain | arguments...
cases=(
  "2|no command|"
  "2|unknown command 'frobnicate'|frobnicate"
  "2|unknown option --bogus|--bogus info"
  "2|unknown field 'nosuch'|--dev $tmp submit nosuch=1"
  "2|32-bit number|--dev $tmp submit counter=4294967296"
  "2|unexpected argument|--dev $tmp fetch extra"
  "2|--last needs a positive count|trace --last 0"
  "1|/nonexistent/qorvane: no such device: the qorvane module is not loaded|--dev /nonexistent/qorvane info"
  "1|sudo insmod lane/kernel/qorvane.ko|--dev /nonexistent/qorvane stats"
  "1|'sudo modprobe qorvane' after the DKMS install|--dev /nonexistent/qorvane fetch"
  "2|unknown field 'nosuch'|--dev /nonexistent/qorvane submit nosuch=1"
  "2|32-bit number|--dev /nonexistent/qorvane emit counter=4294967296"
  "2|name|--dev /nonexistent/qorvane register-cell name=abcdefghijklmnopqrstuvwxyz"
  "2|unknown field 'bogus'|--dev /nonexistent/qorvane trace append bogus=1"
  "2|did you mean 'trace append'|--dev /nonexistent/qorvane trace appendx"
  "2|unexpected argument|--dev /nonexistent/qorvane reset now"
  "2|unknown command 'frobnicate'|--dev /nonexistent/qorvane frobnicate"
  "1|(ENOTTY)|--dev $tmp stats"
  "1|(ENOTTY)|--dev $tmp submit counter=1"
  "0||--help"
)
for c in "${cases[@]}"; do
    IFS='|' read -r want msg args <<<"$c"
    # shellcheck disable=SC2086  # the case's arguments split on blanks
    err="$("$QVLANE" $args 2>&1 >/dev/null)"
    rc=$?
    if [ "$rc" != "$want" ] || [[ "$err" != *"$msg"* ]] ||
       { [ "$want" = 1 ] && [ "$(printf '%s\n' "$err" | wc -l)" != 1 ]; }; then
        echo "FAIL qvlane $args: exit $rc (want $want), stderr: $err"
        failed=1
    fi
done
[ $failed = 0 ] && echo "cli usage: all ${#cases[@]} cases ok"
exit $failed
