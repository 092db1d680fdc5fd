#!/bin/bash
# What is throttled now: while a spinning thread is throttled, the Status
# key under the service's key has one value named by its thread id with the
# image, the process id, the figures of the last control period, the split,
# the controller, the start time, and the target's session and account; the value goes when the throttle ends
# (the key is empty once no target is throttled), the key is empty after
# net stop and gone after -remove.
source "$(dirname "$0")/lib.sh"

STATUS_KEY="$SERVICE_KEY\\Status"
remove_service_at_exit
install_fresh

start_spinner 1 100 0 1
first_pid=$SPINNER_PID first_tid=$SPINNER_TIDS first_job=$SPINNER_JOB
cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" second.exe "$threshold"
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" third.exe "$threshold"

# status_values: the Status key's values as "NAME|DATA" lines.
status_values() {
  reg_dump "$STATUS_KEY" | sed -n 's/^|\([^|]*\)|REG_SZ|\(.*\)$/\1|\2/p'
}

# wait_for_status EXTENDED-REGEX SECONDS: polls until the Status values,
# as one text, match; prints them.
wait_for_status() {
  local limit=$(($2 * 10)) i values
  for ((i = 0; i <= limit; i++)); do
    values=$(status_values)
    if [[ "$values" =~ ^$1$ ]]; then echo "$values"; return 0; fi
    sleep 0.1
  done
  fail "Status values did not come to match [$1] within $2 s; they are:
[$values]"
}

# expect_status_empty WHEN: the key is there and has no values.
expect_status_empty() {
  wine_run reg query "$STATUS_KEY" >/dev/null 2>&1 || fail "no Status key $1"
  expect_eq "Status values $1" "" "$(status_values)"
}

# Left over from an earlier run of the service, as after a crash.
wine_run reg add "$STATUS_KEY" /v 4242 /t REG_SZ /d "gone.exe pid=1" /f >/dev/null ||
  fail "reg add $STATUS_KEY"
start_service
expect_status_empty "after the start"

# Then the target's session and account (every process runs in session 1 under Wine).
since="since=[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} session=1 account=[^ \\]+\\\\$(whoami)"
begun=$(wait_for_status "$first_tid\\|spinner\\.exe pid=$first_pid target=- load=- suspend=[0-9]+ms run=[0-9]+ms controller=classic $since" 25)
note "throttle begun: $begun"
# The first control period is ten duty cycles of about a second.
period='target=[0-9]+\.00% load=[0-9]+\.00% suspend=[0-9]+ms run=[0-9]+ms controller=classic'
updated=$(wait_for_status "$first_tid\\|spinner\\.exe pid=$first_pid $period $since" 15)
note "after a control period: $updated"
expect_eq "start time kept" "${begun##* since=}" "${updated##* since=}"

note "reg query $STATUS_KEY:
$(wine_run reg query "$STATUS_KEY")"

# A second throttle beside it, then the first target ends: its throttle
# ends with its next suspension, and so does its value.
SPINNER_IMAGE=second.exe start_spinner 1 100 0 1
second_pid=$SPINNER_PID second_tid=$SPINNER_TIDS second_job=$SPINNER_JOB
wait_for_status "($first_tid\\|spinner[^
]*
$second_tid\\|second\\.exe pid=$second_pid [^
]*|$second_tid\\|second\\.exe pid=$second_pid [^
]*
$first_tid\\|spinner[^
]*)" 30 >/dev/null
kill "$first_job"
wait "$first_job" 2>/dev/null
left=$(wait_for_status "$second_tid\\|second\\.exe pid=$second_pid [^
]*" 15)
note "after the first target ended: $left"
kill "$second_job"
wait "$second_job" 2>/dev/null
wait_for_status "" 15 >/dev/null
expect_status_empty "after every target ended"

# A throttle that is live when the service stops.
SPINNER_IMAGE=third.exe start_spinner 1 100 0 1
third_pid=$SPINNER_PID third_tid=$SPINNER_TIDS
wait_for_status "$third_tid\\|third\\.exe pid=$third_pid [^
]*" 30 >/dev/null
stop_service
expect_status_empty "after net stop"

run_exe -remove
wine_run reg query "$STATUS_KEY" >/dev/null 2>&1 && fail "the Status key is still there after -remove"
note "Status key gone after -remove"
