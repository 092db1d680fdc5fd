#!/bin/bash
# The product's guarded helper, built as the exe is: a null write inside a
# region is caught, the rest of the region skipped, and the region's event
# written to the event log.
source "$(dirname "$0")/lib.sh"

run_program "$LARKSPIRE_TOOLS/fault_event_probe.exe"
expect_eq "probe output" $'RunGuarded returned 0, region reached step 1\n' "$RUN_OUT"
expect_eq "probe status" 0 "$RUN_STATUS"
expect_eq "probe events" "1320 0x0001 ProcessList Exception" "$RUN_EVENTS"
note "fault caught, event 1320 written"
