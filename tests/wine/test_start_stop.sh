#!/bin/bash
# net start runs the service, which writes event 100; net stop ends it in
# about one second. A stopped service starts again.
source "$(dirname "$0")/lib.sh"

install_fresh
for round in 1 2; do
  mark=$(event_mark)
  wine_run net start "$SERVICE" >/dev/null 2>&1
  wait_for_state RUNNING 15
  note "round $round: RUNNING after ${WAITED_MS} ms"
  wait_for_event "$mark" 100 10 >/dev/null
  expect_eq "events of start $round" "100 0x0004 Loading Larkspire CPU" "$(events_since "$mark")"
  # An information entry's text is Wine's trace line.
  tail -c +"$((mark + 1))" "$SESSION_LOG" | grep -q ':trace:eventlog:ReportEventW L"Loading Larkspire CPU"' ||
    fail "event 100 not written as an information entry"

  mark=$(event_mark)
  start_ms=$(date +%s%3N)
  wine_run net stop "$SERVICE" >/dev/null 2>&1
  wait_for_state STOPPED 30
  stop_ms=$(($(date +%s%3N) - start_ms))
  note "round $round: STOPPED ${stop_ms} ms after net stop"
  # The stop sequence waits one second before it reports SERVICE_STOPPED.
  [ "$stop_ms" -ge 900 ] || fail "stopped after only ${stop_ms} ms"
  [ "$stop_ms" -le 5000 ] || fail "stop took ${stop_ms} ms, not about one second"
  expect_eq "events of stop $round" "" "$(events_since "$mark")"
done
