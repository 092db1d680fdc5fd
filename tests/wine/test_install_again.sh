#!/bin/bash
# Installing over an installed service prints the creation failure with the
# system's text and still restores the defaults, keeping everything else.
source "$(dirname "$0")/lib.sh"

install_fresh
reg_set CPUThresholdPct 40
reg_set ThreadOverloadActionStart 'C:\act.exe'
reg_set -k "$SERVICE_KEY\\Parameters\\Exceptions" extra.exe ''
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" zodedad.exe 50
reg_set MaxProcesses 500
reg_set -k "$SERVICE_KEY\\Statistics\\Count" notepad.exe 3 REG_DWORD

run_exe -install
expect_match "second -install output" \
  'CreateService failed - [^ ].*[^ ]  1073 \(0x431\)'$'\n' "$RUN_OUT"
expect_eq "second -install status" 0 "$RUN_STATUS"
note "Wine's text: $RUN_OUT"

parameters="$SERVICE_KEY\\Parameters"
expect_eq "CPUThresholdPct restored" 15 "$(reg_value "$parameters" CPUThresholdPct)"
expect_eq "ThreadOverloadActionStart restored" "" "$(reg_value "$parameters" ThreadOverloadActionStart)"
expect_eq "zodedad.exe restored" 5 "$(reg_value "$parameters\\Applications" zodedad.exe)"
expect_eq "MaxProcesses kept" 500 "$(reg_value "$parameters" MaxProcesses)"
reg_dump "$parameters\\Exceptions" | grep -q '|extra.exe|' || fail "added Exceptions entry lost"
expect_eq "statistics kept" 0x3 "$(reg_value "$SERVICE_KEY\\Statistics\\Count" notepad.exe)"
expect_eq "still one installed service" STOPPED "$(service_state)"
note "defaults restored, other values kept"
