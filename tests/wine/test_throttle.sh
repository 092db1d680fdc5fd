#!/bin/bash
# A real runaway thread under the running service: a program with one
# spinning and one idle thread is found in the first pass, its spinning
# thread (only that one) is held suspended for most of the time and its
# share of a processor falls, the start and stop commands run with the
# facts of the throttle, Statistics\Count and Statistics\Time record it, and
# after net stop the thread runs freely again.
#
# Under Wine the machine has as many processors as the host, so one
# spinning thread is only 100/N percent and the controller, moving 10 ms per
# control period, converges slowly; this test shows what is quick, and the
# benchmark measures the convergence.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh

start_spinner 1 100 0 1
cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
note "spinner pid $SPINNER_PID, spinning $SPINNER_TIDS, idle $IDLE_TIDS, $cpus processors, threshold $threshold%"

reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
reg_set ThreadOverloadActionStop "$RECORDER_PREFIX stop"
prefix=$(regex_quote "$RECORDER_PREFIX")
count_key="$SERVICE_KEY\\Statistics\\Count"
time_key="$SERVICE_KEY\\Statistics\\Time"

sleep 0.5
thread_share "$SPINNER_TIDS" 1
free_share=$SHARE_PCT
note "unthrottled: $free_share% of one processor"

mark=$(event_mark)
start_ms=$(date +%s%3N)
start_service

# Found in the first pass: the sampling period, then 2 s for the main
# thread and 2 s for the spinning one.
started=$(wait_for_line "$RECORDER_LOG" ' start spinner\.exe ' 25)
throttle_ms=$(date +%s%3N)
note "start command after $((throttle_ms - start_ms)) ms: $started"
expect_match "start command" \
  "$prefix start spinner\\.exe ([0-9]+)% PID=$SPINNER_PID TID=$SPINNER_TIDS root" "$started"
load=${BASH_REMATCH[1]}
# Detection's own measurement: above the per-thread threshold, at most
# the one processor that a thread can use.
[ "$load" -gt "$threshold" ] && [ "$load" -le $((100 / cpus + 1)) ] ||
  fail "load at detection $load%, not within $((threshold + 1))..$((100 / cpus + 1))"
expect_eq "count at the start" 0x1 "$(reg_value "$count_key" spinner.exe)"
expect_eq "time before the end" "" "$(reg_value "$time_key" spinner.exe)"

# Held: a throttle starts by suspending its target for (100 - threshold)%
# of every duty cycle and moves that share by at most a few points per
# 5-second control period. Only the spinning thread is touched, and only
# by one suspension at a time.
probe=$(thread_probe suspend-counts "$SPINNER_TIDS,${IDLE_TIDS// /,}" 40 25) || fail "thread_probe: $probe"
note "suspend counts sampled 40 times over 1 s:
$probe"
expect_match "spinning thread's samples" "tid=$SPINNER_TIDS samples=40 suspended=([0-9]+) max=1" \
  "$(sed -n 1p <<<"$probe")"
[ "${BASH_REMATCH[1]}" -ge 16 ] || fail "the spinning thread was suspended in only ${BASH_REMATCH[1]} of 40 samples"
expect_eq "idle thread never suspended" "tid=$IDLE_TIDS samples=40 suspended=0 max=0" "$(sed -n 2p <<<"$probe")"

# Its share falls, yet it still makes progress between the suspensions.
thread_share "$SPINNER_TIDS" 2
note "throttled: $SHARE_PCT% of one processor, +$LOOPS_GAINED loops in 2 s"
[ "$SHARE_PCT" -le $((free_share * 3 / 4)) ] ||
  fail "throttled share $SHARE_PCT% is not below three quarters of the free $free_share%"
[ "$LOOPS_GAINED" -gt 0 ] || fail "the throttled thread made no progress at all"

# The stop control ends the throttle, runs the stop command with the
# throttle's duration and records that duration.
stop_ms=$(date +%s%3N)
stop_service
note "stopped $(($(date +%s%3N) - stop_ms)) ms after net stop"
held_s=$(((stop_ms - throttle_ms) / 1000))
stopped=$(wait_for_line "$RECORDER_LOG" ' stop spinner\.exe ' 10)
note "stop command: $stopped"
expect_match "stop command" \
  "$prefix stop spinner\\.exe $load% PID=$SPINNER_PID TID=$SPINNER_TIDS root Time=0:([0-5][0-9])" "$stopped"
seconds=$((10#${BASH_REMATCH[1]}))
[ "$seconds" -ge $((held_s - 1)) ] && [ "$seconds" -le $((held_s + 2)) ] ||
  fail "Time=0:${BASH_REMATCH[1]} for a throttle of about $held_s s"
expect_eq "time recorded" "$(printf '0x%x' "$seconds")" "$(reg_value "$time_key" spinner.exe)"
expect_eq "count after the end" 0x1 "$(reg_value "$count_key" spinner.exe)"
expect_eq "commands run" 2 "$(grep -c spinner.exe "$RECORDER_LOG")"

# Released: nobody holds the thread any more, and it runs as before.
probe=$(thread_probe suspend-counts "$SPINNER_TIDS" 20 20) || fail "thread_probe: $probe"
expect_eq "suspend count after the stop" "tid=$SPINNER_TIDS samples=20 suspended=0 max=0" "$probe"
thread_share "$SPINNER_TIDS" 1
note "after the stop: $SHARE_PCT% of one processor, +$LOOPS_GAINED loops in 1 s"
[ "$SHARE_PCT" -ge $((free_share * 3 / 4)) ] ||
  fail "after the stop the thread gets only $SHARE_PCT% of a processor (free: $free_share%)"

expect_eq "events since the start" "100 0x0004 Loading Larkspire CPU" "$(events_since "$mark")"
