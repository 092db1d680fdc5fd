#!/bin/bash
# The helper programs that the throttling tests and the demo rely on:
# spinner.exe reports its threads and progress, recorder.exe appends its
# command line and the PID- variables it inherited.
source "$(dirname "$0")/lib.sh"

start_spinner 1 100 0 1
note "spinner pid $SPINNER_PID on $SPINNER_CPUS processors, spinning $SPINNER_TIDS, idle $IDLE_TIDS"
[ "$SPINNER_CPUS" -ge 1 ] || fail "processor count $SPINNER_CPUS"
sleep 0.6
loops_before=$(spinner_loops "$SPINNER_TIDS")
cpu_before=$(spinner_cpu_ms "$SPINNER_TIDS")
sleep 1
loops_after=$(spinner_loops "$SPINNER_TIDS")
cpu_after=$(spinner_cpu_ms "$SPINNER_TIDS")
[ -n "$loops_before" ] && [ "$loops_after" -gt "$loops_before" ] ||
  fail "the spinning thread made no progress: $loops_before -> $loops_after"
cpu_gain=$((cpu_after - cpu_before))
[ "$cpu_gain" -ge 600 ] || fail "the spinning thread gained only ${cpu_gain} ms of CPU in 1 s"
note "spinning thread: +$((loops_after - loops_before)) loops, +${cpu_gain} ms CPU in 1 s"

use_recorder
# Wine hands the Unix environment to Windows programs, so a PID- variable
# set here reaches the recorder as the service's count variables would.
env 'PID-4242=2' "$WINE_TESTS_DIR/wine-run" $RECORDER_PREFIX notepad.exe 95% PID=1 TID=2 >/dev/null 2>&1 ||
  fail "recorder failed"
RECORDER_FILE="$(win_path "$RECORDER_LOG")" "$WINE_TESTS_DIR/wine-run" \
  "$LARKSPIRE_TOOLS/recorder.exe" second "a b" >/dev/null 2>&1 || fail "recorder failed"
log=$(tr -d '\r' <"$RECORDER_LOG")
expect_contains "first command line" "$(win_path "$RECORDER_LOG") notepad.exe 95% PID=1 TID=2" "$log"
expect_contains "inherited count variable" $'\tPID-4242=2' "$log"
expect_contains "second command line, appended" 'second "a b"' "$log"
note "recorder log:
$log"
