#!/bin/bash
# An Applications entry with decimals under fine control: an entry of 2.5
# holds a spinning thread within 5% of 2.5 points of machine load (on 15
# processors the thread alone is 6.67 points, above the thread threshold
# of 3.5, and 2.5 points are 37.5% of one processor).
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh
reg_set FineControl 1
reg_set MainSampleTime 10
reg_set CPUThresholdPct 3.5
APPLICATIONS_KEY="$SERVICE_KEY\\Parameters\\Applications"

SPINNER_IMAGE=decimals.exe start_spinner 1 100 0 1
cpus=$SPINNER_CPUS tid=$SPINNER_TIDS
[ $((10000 / cpus)) -gt 350 ] || skip "one spinning thread is only $((10000 / cpus)) hundredths on $cpus processors"

# An entry of 2.5: the spinning thread (6.67 points on 15 processors, above
# the thread threshold of 3.5) is found and held near 2.5 points.
reg_set -k "$APPLICATIONS_KEY" decimals.exe 2.5
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
mark=$(event_mark)
start_service
wait_for_line "$RECORDER_LOG" ' start decimals\.exe ' 30 >/dev/null
target_pct=$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 2.5 * n }')
note "throttled; target 2.5 points = $target_pct% of one processor"
held=
for window in 1 2 3 4 5 6 7 8 9 10 11 12; do
  thread_probe cpu-trace "$tid" 10000 2 >"$TEST_TMP/trace" || fail "thread_probe cpu-trace"
  held=$(awk -v n="$cpus" '
    { sub(/^ms=/, "", $1); sub(/^cpu_ms=/, "", $2); ms[NR] = $1; cpu[NR] = $2 }
    END { printf "%.3f", 100 * (cpu[2] - cpu[1]) / ((ms[2] - ms[1]) * n) }' "$TEST_TMP/trace")
  note "window $window (10 s): $held points"
  # Settled once two windows in a row are within 5% of the target.
  if awk -v h="$held" 'BEGIN { exit !(h >= 2.375 && h <= 2.625) }'; then
    [ -n "${within:-}" ] && break
    within=yes
  else
    within=
  fi
done
[ -n "${within:-}" ] && awk -v h="$held" 'BEGIN { exit !(h >= 2.375 && h <= 2.625) }' ||
  fail "the thread was not held within 5% of 2.5 points in two 10 s windows running (last: $held)"
stop_service
