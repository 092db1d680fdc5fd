#!/bin/bash
# Settings read by their type on the real exe. ReportOnly "TRUE" under fine
# control writes 1870 and holds nothing; ReportOnly as REG_DWORD 1 with the
# classic controller writes 1874 and holds nothing either. SessionThresholdPct
# as REG_DWORD 50 is a budget of 50 points (no warning, and a thread far
# above 2 points but under 50 is never held for its session), and the text
# "4294967311" gives warning 1860 naming it, and no budget. (Wine's trace
# of an event shows a quote of its text as \".) A spinning
# thread sized from the processor count is watched in each: 60% of one
# processor, over the application threshold in the report-only runs, and
# between 2 and 50 points of the machine in the session runs.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh
STATUS_KEY="$SERVICE_KEY\\Status"

start_spinner 1 60 0 1
tid=$SPINNER_TIDS cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus" 1) || exit $?
points=$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 60 / n }')
note "$cpus processors: one thread at 60% of a processor, $points points; threshold $threshold%"
reg_set MainSampleTime 10
reg_set CPUThresholdPct "$threshold"
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"

# never_suspended WHAT: the spinner is not suspended over 20 s sampled
# every 200 ms, and no begin event came.
never_suspended() {
  local counts
  counts=$(thread_probe suspend-counts "$tid" 100 200) || fail "thread_probe suspend-counts: $counts"
  expect_match "$1: suspend counts" "tid=$tid samples=100 suspended=0 max=0" "$counts"
  expect_eq "$1: no throttle begun" "" "$(events_since "$mark" | awk '$1 == 1810')"
}

# ReportOnly "TRUE" under fine control.
reg_set FineControl 1
reg_set ReportOnly TRUE
mark=$(event_mark)
start_service
expect_eq "ReportOnly TRUE: event 1870" \
  "1870 0x0004 Report only: no thread is held, no command runs, no statistic is counted" \
  "$(wait_for_event "$mark" 1870 15)"
for ((i = 0; i < 60; i++)); do
  [[ "$(reg_value "$STATUS_KEY" "$tid")" == "would hold by "* ]] && break
  sleep 0.5
done
[[ "$(reg_value "$STATUS_KEY" "$tid")" == "would hold by "* ]] ||
  fail "ReportOnly TRUE: no would-be hold of $tid in Status"
never_suspended "ReportOnly TRUE"
stop_service

# ReportOnly REG_DWORD 1 with the classic controller.
wine_run reg delete "$SERVICE_KEY\\Parameters" /v FineControl /f >/dev/null 2>&1
reg_set ReportOnly 1 REG_DWORD
mark=$(event_mark)
start_service
expect_match "classic ReportOnly: event 1874" \
  "1874 0x0004 Report only with the classic controller: no thread is held.*" \
  "$(wait_for_event "$mark" 1874 15)"
never_suspended "classic ReportOnly"
expect_eq "classic ReportOnly: Status" "" "$(reg_dump "$STATUS_KEY" | grep -v '^|$')"
stop_service

# SessionThresholdPct as REG_DWORD 50 and as a text that wraps in 32 bits;
# no application threshold holds anything.
wine_run reg delete "$SERVICE_KEY\\Parameters" /v ReportOnly /f >/dev/null 2>&1
reg_set FineControl 1
reg_set CPUThresholdPct 100
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe 100
reg_set SessionThresholdPct 50 REG_DWORD
mark=$(event_mark)
start_service
wait_for_event "$mark" 1800 15 >/dev/null
never_suspended "SessionThresholdPct REG_DWORD 50"
expect_eq "SessionThresholdPct REG_DWORD 50: no warning" "" "$(events_since "$mark" | awk '$1 == 1860')"
stop_service

reg_set SessionThresholdPct 4294967311
mark=$(event_mark)
start_service
expect_eq "SessionThresholdPct 4294967311: warning 1860" \
  "1860 0x0002 SessionThresholdPct <REG_SZ \\\"4294967311\\\"> is out of range (0.01 to 100 as a text, REG_DWORD or REG_QWORD) - no session budget" \
  "$(wait_for_event "$mark" 1860 15)"
never_suspended "SessionThresholdPct 4294967311"
stop_service
