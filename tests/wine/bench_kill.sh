#!/bin/bash
# The kill figures of the real exe under Wine, printed: twenty-two hard
# kills of a throttling service (ten by a signal to its Linux process, ten
# by taskkill /f /im, two of the warden and then the service) and how soon
# every throttled thread ran again, after the kill (the warden) or after the
# next start. It runs the Wine test of the kills (test_crash_release.sh) in
# a session of its own, about 9 minutes.
#
# Run it after `cmake --build --preset windows`, not while CTest runs the
# Wine tests. KILL_SEED picks the random moments.
set -u
source "$(dirname "$0")/bench_env.sh" thread_probe.exe
here=$(dirname "$0")
bash "$here/session.sh" start >/dev/null || { echo "no Wine session" >&2; exit 1; }
log=$(mktemp)
bash "$here/test_crash_release.sh" >"$log" 2>&1
status=$?
bash "$here/session.sh" stop >/dev/null
grep '^kill figure:' "$log"
if [ "$status" -ne 0 ]; then
  echo "kill figure: the run failed (status $status):" >&2
  tail -5 "$log" >&2
fi
rm -f "$log"
exit "$status"
