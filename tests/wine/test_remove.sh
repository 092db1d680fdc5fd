#!/bin/bash
# -remove: of the running service (stopping line, dots, stopped line), of a
# stopped one (only the removal line), and of none (the OpenService failure).
source "$(dirname "$0")/lib.sh"

install_fresh
start_service
run_exe -remove
expect_match "-remove of the running service" \
  $'Stopping Larkspire CPU\\.\\.{0,5}\nLarkspire CPU stopped\\.\nLarkspire CPU removed\\.\n' "$RUN_OUT"
expect_eq "-remove status" 0 "$RUN_STATUS"
expect_eq "events of -remove" "" "$RUN_EVENTS"
expect_eq "state after -remove" NONE "$(service_state)"
note "running service removed: $(head -1 <<<"$RUN_OUT")"

install_fresh
run_exe -remove
expect_eq "-remove of the stopped service" $'Larkspire CPU removed.\n' "$RUN_OUT"
expect_eq "state after -remove" NONE "$(service_state)"

run_exe -remove
expect_match "-remove without a service" 'OpenService failed - [^ ].*[^ ]  1060 \(0x424\)'$'\n' "$RUN_OUT"
expect_eq "-remove status without a service" 0 "$RUN_STATUS"
note "Wine's text: $RUN_OUT"
