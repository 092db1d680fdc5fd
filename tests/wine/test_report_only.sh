#!/bin/bash
# Report only under fine control: a spinning thread far over its target
# runs free at its full demand and is never suspended, while the Status key
# lists it as a would-be hold at its target; no start or stop command runs,
# nothing is counted in Statistics, and the start writes event 1870.
# ReportOnly is written as a REG_DWORD, the way a policy tool would.
source "$(dirname "$0")/lib.sh"

STATUS_KEY="$SERVICE_KEY\\Status"
remove_service_at_exit
install_fresh

SPINNER_IMAGE=wouldbe.exe start_spinner 1 100 0 1
pid=$SPINNER_PID tid=$SPINNER_TIDS cpus=$SPINNER_CPUS
# Half a processor in points of the machine: the base threshold and the
# application's target; the spinning thread is twice that.
half=$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 50 / n }')
note "$cpus processors; threshold and target $half points (half a processor)"
reg_set FineControl 1
reg_set ReportOnly 1 REG_DWORD
reg_set MainSampleTime 10
reg_set CPUThresholdPct "$half"
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" wouldbe.exe "$half"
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
pattern="would hold by application rule: wouldbe\\.exe pid=$pid target=${half//./\\.}% load=[0-9]+\\.[0-9]{2}% suspend=0ms run=1000ms controller=report-only $since"
value=
for ((i = 0; i < 400; i++)); do
  value=$(reg_value "$STATUS_KEY" "$tid")
  [[ "$value" =~ ^$pattern$ ]] && break
  sleep 0.1
done
[[ "$value" =~ ^$pattern$ ]] || fail "no would-be hold of thread $tid within 40 s; Status: [$value]"
note "Status $tid: $value"

# Running free: a full processor over 10 s, and never suspended meanwhile.
counts=$(thread_probe suspend-counts "$tid" 50 20) || fail "thread_probe suspend-counts: $counts"
expect_match "suspend counts" "tid=$tid samples=50 suspended=0 max=0" "$counts"
thread_share "$tid" 10
note "thread $tid used $SHARE_PCT% of one processor over 10 s"
[ "$SHARE_PCT" -ge 85 ] || fail "the spinning thread used only $SHARE_PCT% of one processor"
value=$(reg_value "$STATUS_KEY" "$tid")
[[ "$value" =~ ^$pattern$ ]] || fail "the would-be hold went while its thread still spins: [$value]"

stop_service
expect_eq "Status values after net stop" "" "$(reg_dump "$STATUS_KEY" | grep -v '^|$')"
expect_eq "commands run" "" "$(cat "$RECORDER_LOG" 2>/dev/null)"
expect_eq "Statistics" "" "$(reg_dump "$SERVICE_KEY\\Statistics" | grep -v '^[^|]*|$')"
