#!/bin/bash
# Thresholds with decimals under fine control, read by the real exe: a base
# threshold of 3.5 is accepted without event 1203 and 2.5 is not (below 17
# processors, where half a processor is more than 3 points), an
# Applications entry of 0.001 gives event 1204 with the base threshold as
# its text has it, and an entry of 2.5 holds a spinning thread within 5% of
# 2.5 points of machine load.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh
reg_set FineControl 1
reg_set MainSampleTime 10
APPLICATIONS_KEY="$SERVICE_KEY\\Parameters\\Applications"

SPINNER_IMAGE=decimals.exe start_spinner 1 100 0 1
cpus=$SPINNER_CPUS tid=$SPINNER_TIDS
[ "$cpus" -lt 17 ] || skip "$cpus processors: 2.5 is a valid base threshold from 17 on"
note "spinning thread $tid on $cpus processors: $((10000 / cpus)) hundredths of the machine"

# 2.5 is below the lowest base threshold here: the default, with the classic event.
reg_set CPUThresholdPct 2.5
mark=$(event_mark)
start_service
found=$(wait_for_event "$mark" 1203 10)
expect_eq "event for 2.5" "1203 0x0001 Base CPUThresholdPct Out of range - set to 15 %" "$found"
stop_service

# 3.5 is accepted; an entry of 0.001 is below 0.01 and reported with it.
reg_set CPUThresholdPct 3.5
reg_set -k "$APPLICATIONS_KEY" decimals.exe 0.001
mark=$(event_mark)
start_service
found=$(wait_for_event "$mark" 1204 25 | head -1)
expect_eq "event for 0.001" \
  "1204 0x0001 Application <decimals.exe> CPU Threshold  Out of range - set to 3.5 %" "$found"
stop_service
expect_eq "no event 1203 for 3.5" "" "$(events_since "$mark" | awk '$1 == 1203')"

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
