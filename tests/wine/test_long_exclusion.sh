#!/bin/bash
# An Exceptions entry whose name is too long for the service's name buffer
# (70 characters) is passed over, and the entries after it still hold: a
# spinner named svchost.exe, a default exclusion that sorts after the long
# name, is never throttled, while a plain spinner in the same run is.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh

long_name=$(printf 'a%.0s' {1..66}).exe
reg_set -k "$SERVICE_KEY\\Parameters\\Exceptions" "$long_name" ""

SPINNER_IMAGE=svchost.exe start_spinner 1 100 0 0
excluded_tid=$SPINNER_TIDS
start_spinner 1 100 0 0
cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
note "svchost.exe spinning $excluded_tid, spinner.exe spinning $SPINNER_TIDS, $cpus processors, threshold $threshold%"

reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
start_service

# The first pass hands every overloaded program to detection; the plain
# spinner's start command shows that it has.
started=$(wait_for_line "$RECORDER_LOG" ' start spinner\.exe ' 30)
note "start command: $started"
probe=$(thread_probe suspend-counts "$excluded_tid,$SPINNER_TIDS" 40 25) || fail "thread_probe: $probe"
note "suspend counts sampled 40 times over 1 s:
$probe"
expect_eq "svchost.exe never suspended" "tid=$excluded_tid samples=40 suspended=0 max=0" \
  "$(sed -n 1p <<<"$probe")"
expect_match "spinner.exe held" "tid=$SPINNER_TIDS samples=40 suspended=[1-9][0-9]* max=1" \
  "$(sed -n 2p <<<"$probe")"
stop_service

expect_eq "svchost.exe not counted" "" "$(reg_value "$SERVICE_KEY\\Statistics\\Count" svchost.exe)"
expect_eq "commands run" 1 "$(grep -c ' start ' "$RECORDER_LOG")"
