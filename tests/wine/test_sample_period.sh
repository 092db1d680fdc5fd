#!/bin/bash
# A MainSampleTime whose milliseconds do not fit in 32 bits (4294968 s
# would wrap to a 0.7-second period) is treated like one that is too low:
# event 1202 and a period of 30 s, so that a running spinner is handed to
# detection one 30-second period after the start, not within seconds.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh

start_spinner 1 100 0 0
cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 4294968
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"

mark=$(event_mark)
start_ms=$(date +%s%3N)
start_service
expect_eq "event for the period" "1202 0x0001 MainSampleTime to low - set to 30 sec." \
  "$(wait_for_event "$mark" 1202 10)"

# One period, then 2 s for each thread measured before the spinning one.
started=$(wait_for_line "$RECORDER_LOG" ' start spinner\.exe ' 60)
started_ms=$(($(date +%s%3N) - start_ms))
note "start command after $started_ms ms: $started"
[ "$started_ms" -ge 29000 ] && [ "$started_ms" -le 45000 ] ||
  fail "the spinner was handed to detection after $started_ms ms, not one 30-second period after the start"
stop_service
