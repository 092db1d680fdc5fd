#!/bin/bash
# Started from a console without an option while installed, the exe tries
# the dispatcher, which Wine refuses after about 10 s: event 1101, status 1.
source "$(dirname "$0")/lib.sh"

install_fresh
start_ms=$(date +%s%3N)
run_exe
elapsed_ms=$(($(date +%s%3N) - start_ms))
expect_eq "console start output" "" "$RUN_OUT"
expect_eq "console start status" 1 "$RUN_STATUS"
expect_eq "console start events" "1101 0x0001 StartServiceCtrlDispatcher failed." "$RUN_EVENTS"
expect_eq "service untouched" STOPPED "$(service_state)"
note "event 1101 and status 1 after ${elapsed_ms} ms"
