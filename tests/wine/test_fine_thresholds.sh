#!/bin/bash
# Thresholds with decimals under fine control, read by the real exe: a base
# threshold of 3.5 is accepted without event 1203 and 2.5 is not (below 17
# processors, where half a processor is more than 3 points), an
# Applications entry of 0.001 gives event 1204 with the value read, the
# range, and the base threshold as its text has it (test_fine_hold.sh holds
# a thread at an entry of 2.5).
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh
reg_set FineControl 1
reg_set MainSampleTime 10
APPLICATIONS_KEY="$SERVICE_KEY\\Parameters\\Applications"

SPINNER_IMAGE=decimals.exe start_spinner 1 100 0 1
cpus=$SPINNER_CPUS tid=$SPINNER_TIDS
[ "$cpus" -lt 17 ] || skip "$cpus processors: 2.5 is a valid base threshold from 17 on"

# 2.5 is below the lowest base threshold here: the default, with the event
# that names the value read and the range.
reg_set CPUThresholdPct 2.5
mark=$(event_mark)
start_service
found=$(wait_for_event "$mark" 1203 10)
expect_eq "event for 2.5" "1203 0x0001 Base CPUThresholdPct <2.5> Out of range 3 to 100 - set to 15 %" "$found"
stop_service

# 3.5 is accepted; an entry of 0.001 is below 0.01 and reported with it.
reg_set CPUThresholdPct 3.5
reg_set -k "$APPLICATIONS_KEY" decimals.exe 0.001
mark=$(event_mark)
start_service
found=$(wait_for_event "$mark" 1204 25 | head -1)
expect_eq "event for 0.001" \
  "1204 0x0001 Application <decimals.exe> CPU Threshold <0.001> Out of range 0.01 to 100 - set to 3.5 %" "$found"
stop_service
expect_eq "no event 1203 for 3.5" "" "$(events_since "$mark" | awk '$1 == 1203')"

