#!/bin/bash
# Changes that reach a thread already held, under fine control
# (MainSampleTime 10), with one spinner of live.exe:
# - its Applications entry changed from 60% to 15% of one processor (20 and
#   5 points on 3 processors) moves its Status target within one sampling
#   period and one control period, with no release (Statistics\Count stays 1);
# - its account's Accounts entry set to exclude (under Wine every process
#   runs as root) lets it go within a sampling period: no Status value, event
#   1811 with reason=excluded, and it is not held again.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh
APPLICATIONS_KEY="$SERVICE_KEY\\Parameters\\Applications"
ACCOUNTS_KEY="$SERVICE_KEY\\Parameters\\Accounts"
count_key="$SERVICE_KEY\\Statistics\\Count"
reg_set FineControl 1
reg_set MainSampleTime 10

SPINNER_IMAGE=live.exe start_spinner 1 100 0 0
cpus=$SPINNER_CPUS tid=$SPINNER_TIDS
first=$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 60 / n }')
second=$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 15 / n }')
reg_set -k "$APPLICATIONS_KEY" live.exe "$first"
note "$cpus processors: live.exe held at $first points, then $second"

status_of() { reg_value "$SERVICE_KEY\\Status" "$tid"; }

mark=$(event_mark)
start_service
for ((i = 0; i < 300; i++)); do
  [[ "$(status_of)" == *" target=$first% "* ]] && break
  sleep 0.1
done
[ "$i" -lt 300 ] || fail "live.exe not held at $first within 30 s: $(status_of)"

reg_set -k "$APPLICATIONS_KEY" live.exe "$second"
changed_ms=$(date +%s%3N)
for ((i = 0; i < 160; i++)); do
  [[ "$(status_of)" == *" target=$second% "* ]] && break
  sleep 0.1
done
moved_ms=$(($(date +%s%3N) - changed_ms))
[ "$i" -lt 160 ] || fail "the target did not move to $second within 16 s: $(status_of)"
note "the target moved to $second after $moved_ms ms: $(status_of)"
[ "$moved_ms" -le $((10000 + 2000 + 2000 + 1000)) ] ||
  fail "the target moved after $moved_ms ms, over a sampling period, its window and a control period"
expect_eq "throttles of live.exe (no release)" 0x1 "$(reg_value "$count_key" live.exe)"

reg_set -k "$ACCOUNTS_KEY" root exclude
excluded_ms=$(date +%s%3N)
ended=$(wait_for_event "$mark" 1811 16)
free_ms=$(($(date +%s%3N) - excluded_ms))
note "$ended (after $free_ms ms)"
expect_contains "it ended as excluded" "reason=excluded" "$ended"
[ "$free_ms" -le 13000 ] || fail "let go after $free_ms ms, over a sampling period and its window"
sleep 12
expect_eq "Status after the exclusion" "" "$(status_of)"
expect_eq "throttles of live.exe (not held again)" 0x1 "$(reg_value "$count_key" live.exe)"
stop_service
