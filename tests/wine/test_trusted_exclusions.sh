#!/bin/bash
# A spinner copied to csrss.exe, a name the default Exceptions hold, in a
# folder of its own (the test's, under Z:): with TrustedExclusions 1 it is
# held as any other program, and the start names the bare names the
# setting narrows (event 1830); with TrustedExclusions 0, the control, it
# is excluded as before. Classic controller, MainSampleTime 10.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh
count_key="$SERVICE_KEY\\Statistics\\Count"

start_spinner 1 100 0 0
cpus=$SPINNER_CPUS
kill "$SPINNER_JOB" 2>/dev/null
threshold=$(scan_threshold "$cpus") || exit $?
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
SPINNER_IMAGE=csrss.exe start_spinner 1 100 0 0
note "csrss.exe at $(win_path "$TEST_TMP/csrss.exe"), $cpus processors, threshold $threshold%"

# ---- The control: excluded by its bare name ---------------------------------
reg_set TrustedExclusions 0
start_service
sleep 24
stop_service
expect_eq "throttles of csrss.exe without TrustedExclusions" "" "$(reg_value "$count_key" csrss.exe)"

# ---- TrustedExclusions 1: held ----------------------------------------------
reg_set TrustedExclusions 1
mark=$(event_mark)
start_service
narrowed=$(wait_for_event "$mark" 1830 10)
note "$narrowed"
expect_contains "the start names csrss.exe" "csrss.exe" "$narrowed"
expect_contains "the start names winlogon.exe" "winlogon.exe" "$narrowed"
for ((i = 0; i < 300; i++)); do
  [ -n "$(reg_value "$count_key" csrss.exe)" ] && break
  sleep 0.1
done
[ "$i" -lt 300 ] || fail "csrss.exe in a folder of its own was not held within 30 s"
note "held: csrss.exe $(reg_value "$count_key" csrss.exe)"
stop_service
