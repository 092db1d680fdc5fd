#!/bin/bash
# The running service's scan: with a 10-second sampling period and a
# threshold sized from the processor count, the first pass hands a spinning
# program to detection (its count appears and the start command runs) and
# leaves an idle one alone; an Applications entry out of range is reported
# with the image name; the debug privilege is enabled without an error.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh

# Both programs run before the service starts, so that the first pass sees
# them in both of its walks. The idle one starts first: the walks visit
# processes in the order they were started.
SPINNER_IMAGE=idler.exe start_spinner 0 0 0 0
IDLER_PID=$SPINNER_PID
start_spinner 1 100 0 1
cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
note "spinner pid $SPINNER_PID (thread $SPINNER_TIDS), idler pid $IDLER_PID, $cpus processors, threshold $threshold%"

reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
applications="$SERVICE_KEY\\Parameters\\Applications"
reg_set -k "$applications" spinner.exe "$threshold"
reg_set -k "$applications" idler.exe 101
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"

mark=$(event_mark)
start_ms=$(date +%s%3N)
start_service

# The second walk of the first pass, 10 s on, looks up every process's
# threshold: the idler's entry is out of range and falls back to the base.
out_of_range=$(wait_for_event "$mark" 1204 20)
out_of_range_ms=$(($(date +%s%3N) - start_ms))
expect_eq "event for the out-of-range entry" \
  "1204 0x0001 Application <idler.exe> CPU Threshold  Out of range - set to $threshold %" "$out_of_range"
note "event 1204 after $out_of_range_ms ms: $out_of_range"

# Detection measures the spinner's three threads for 2 s each, the main
# thread first; the start command comes with the spinning one, well before
# a second pass could have sampled the spinner (after 2 x 10 s + 1 s).
started=$(wait_for_line "$RECORDER_LOG" ' start spinner\.exe ' 25)
started_ms=$(($(date +%s%3N) - start_ms))
note "start command after $started_ms ms: $started"
[ "$started_ms" -lt 20000 ] || fail "the spinner was handed to detection only after $started_ms ms, not in the first pass"
expect_match "start command" \
  "$(regex_quote "$RECORDER_PREFIX") start spinner\\.exe [0-9]+% PID=$SPINNER_PID TID=$SPINNER_TIDS root" "$started"
expect_eq "count of the spinner" 0x1 "$(reg_value "$SERVICE_KEY\\Statistics\\Count" spinner.exe)"

# The idler came before the spinner in the walk, and detection runs inside
# the walk, so its turn is over by now: nothing was counted or started for it.
[ "$out_of_range_ms" -le "$started_ms" ] || fail "the idler was visited after the spinner"
expect_eq "count of the idler" "" "$(reg_value "$SERVICE_KEY\\Statistics\\Count" idler.exe)"
grep -q idler "$RECORDER_LOG" && fail "a command ran for the idler: $(cat "$RECORDER_LOG")"

# No error at all since the start: in particular the debug privilege was
# enabled (no 1750, 1751 or 1752) and the monitor runs (no 1340, 1602).
others=$(events_since "$mark" | awk '$1 != 100 && $1 != 1204')
expect_eq "other events since the start" "" "$others"
note "no event but 100 and 1204: the debug privilege was enabled"
