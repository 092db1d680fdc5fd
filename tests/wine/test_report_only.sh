#!/bin/bash
# Report only under fine control: a spinning thread far over its target
# runs free at its full demand and is never suspended, while the Status key
# lists it as a would-be hold at its target; no start or stop command runs,
# nothing is counted in Statistics, and the start writes event 1870. When
# its program ends, the would-be hold ends with that reason, and no 1510.
# ReportOnly is written as a REG_DWORD, the way a policy tool would. Its
# full demand is judged against a second spinner that no rule watches,
# measured over the same 10 s: on a machine whose processors are shared
# with other work neither may get a whole one.
source "$(dirname "$0")/lib.sh"

STATUS_KEY="$SERVICE_KEY\\Status"
remove_service_at_exit
install_fresh

SPINNER_IMAGE=wouldbe.exe start_spinner 1 100 0 1
pid=$SPINNER_PID tid=$SPINNER_TIDS cpus=$SPINNER_CPUS wouldbe_job=$SPINNER_JOB
# In points of the machine: half a processor, the thread threshold a
# spinning thread clearly passes, and a quarter, its target, which it stays
# far above even when it shares its processor with other work.
half=$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 50 / n }')
quarter=$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 25 / n }')
note "$cpus processors; thread threshold $half points, target $quarter points"
reg_set FineControl 1
reg_set ReportOnly 1 REG_DWORD
reg_set MainSampleTime 10
reg_set CPUThresholdPct "$half"
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" wouldbe.exe "$quarter"
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" unwatched.exe 100
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
reg_set ThreadOverloadActionStop "$RECORDER_PREFIX stop"

mark=$(event_mark)
start_service
found=$(wait_for_event "$mark" 1870 15)
expect_eq "event 1870" \
  "1870 0x0004 Report only: no thread is held, no command runs, no statistic is counted" "$found"

# The value shows the target once a control period has measured it.
since='since=[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
pattern="would hold by application rule: wouldbe\\.exe pid=$pid target=${quarter//./\\.}% load=[0-9]+\\.[0-9]{2}% suspend=0ms run=1000ms controller=report-only $since session=1 account=[^ ].*"
value=
for ((i = 0; i < 60; i++)); do
  value=$(reg_value "$STATUS_KEY" "$tid")
  [[ "$value" =~ ^$pattern$ ]] && break
  sleep 1
done
[[ "$value" =~ ^$pattern$ ]] || fail "no would-be hold of thread $tid within 60 polls; Status: [$value]"
note "Status $tid: $value"

# Running free: a full processor over 10 s, and never suspended meanwhile.
counts=$(thread_probe suspend-counts "$tid" 50 20) || fail "thread_probe suspend-counts: $counts"
expect_match "suspend counts" "tid=$tid samples=50 suspended=0 max=0" "$counts"
# Started only now, so that detection sees the watched spinner alone.
SPINNER_IMAGE=unwatched.exe start_spinner 1 100 0 1
unwatched_tid=$SPINNER_TIDS
# cpu_ms_gained TRACEFILE: the CPU time between a cpu-trace's two lines.
cpu_ms_gained() {
  awk '{ sub(/^cpu_ms=/, "", $2); cpu[NR] = $2 } END { print cpu[2] - cpu[1] }' "$1"
}
thread_probe cpu-trace "$tid" 10000 2 >"$TEST_TMP/watched" &
watched_job=$!
thread_probe cpu-trace "$unwatched_tid" 10000 2 >"$TEST_TMP/unwatched" ||
  fail "thread_probe cpu-trace $unwatched_tid"
wait "$watched_job" || fail "thread_probe cpu-trace $tid"
watched_ms=$(cpu_ms_gained "$TEST_TMP/watched")
unwatched_ms=$(cpu_ms_gained "$TEST_TMP/unwatched")
note "over 10 s: the would-be held thread ran $watched_ms ms, the unwatched one $unwatched_ms ms"
[ "$unwatched_ms" -ge 2500 ] || fail "the unwatched spinner ran only $unwatched_ms ms of 10 s"
[ $((10 * watched_ms)) -ge $((9 * unwatched_ms)) ] ||
  fail "the would-be held thread ran $watched_ms ms against the unwatched one's $unwatched_ms ms"
value=$(reg_value "$STATUS_KEY" "$tid")
[[ "$value" =~ ^$pattern$ ]] || fail "the would-be hold went while its thread still spins: [$value]"

# Its program ends: the would-be hold ends for that reason, and the ended
# thread's times are never read as a load (no 1510).
kill "$wouldbe_job"
wait "$wouldbe_job" 2>/dev/null
ended=$(wait_for_event "$mark" 1872 25)
note "$ended"
expect_match "would-hold end" \
  "1872 0x0004 Would hold no longer: wouldbe\\.exe pid=$pid tid=$tid account=[^ ]+ session=1 after [0-9]+:[0-9]{2} mean load=[0-9]+\\.[0-9]{2}% target=${quarter//./\\.}% reason=the thread or process ended rule=application budget=-" \
  "$ended"
expect_eq "warnings 1510" "" "$(events_since "$mark" | awk '$1 == 1510')"

stop_service
expect_eq "Status values after net stop" "" "$(reg_dump "$STATUS_KEY" | grep -v '^|$')"
expect_eq "commands run" "" "$(cat "$RECORDER_LOG" 2>/dev/null)"
expect_eq "Statistics" "" "$(reg_dump "$SERVICE_KEY\\Statistics" | grep -v '^[^|]*|$')"
