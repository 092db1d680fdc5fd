#!/bin/bash
# Fine control's detection under the running service: a program whose one
# spinning thread comes after 40 threads that have run is throttled within
# one sampling period plus a few seconds, as all candidate threads share one
# 2-second window (the classic walk measures each of the 41 for 2 s).
# The start command keeps its whole-percent load.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh

SPINNER_RAN=40 start_spinner 1 100 0 1
cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
note "spinner pid $SPINNER_PID, spinning $SPINNER_TIDS after 40 threads that ran, $cpus processors, threshold $threshold%"

reg_set FineControl 1
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
prefix=$(regex_quote "$RECORDER_PREFIX")

mark=$(event_mark)
start_ms=$(date +%s%3N)
start_service

# The sampling period (10 s), then the one window (2 s); the rest is
# starting the service and the command under Wine.
started=$(wait_for_line "$RECORDER_LOG" ' start spinner\.exe ' 30)
latency_ms=$(($(date +%s%3N) - start_ms))
note "start command after $latency_ms ms: $started"
[ "$latency_ms" -le 17000 ] ||
  fail "found after $latency_ms ms, more than the 10 s period, the 2 s window and 5 s to spare"
expect_match "start command" \
  "$prefix start spinner\\.exe ([0-9]+)% PID=$SPINNER_PID TID=$SPINNER_TIDS root" "$started"
load=${BASH_REMATCH[1]}
[ "$load" -ge "$threshold" ] && [ "$load" -le $((100 / cpus + 1)) ] ||
  fail "whole-percent load at detection $load%, not within $threshold..$((100 / cpus + 1))"
expect_eq "commands run" 1 "$(grep -c ' start ' "$RECORDER_LOG")"

probe=$(thread_probe suspend-counts "$SPINNER_TIDS,${IDLE_TIDS// /,}" 40 25) || fail "thread_probe: $probe"
expect_match "spinning thread held" "tid=$SPINNER_TIDS samples=40 suspended=([0-9]+) max=1" \
  "$(sed -n 1p <<<"$probe")"
[ "${BASH_REMATCH[1]}" -ge 1 ] || fail "the spinning thread was never seen suspended"
expect_eq "idle thread never suspended" "tid=$IDLE_TIDS samples=40 suspended=0 max=0" "$(sed -n 2p <<<"$probe")"

stop_service
probe=$(thread_probe suspend-counts "$SPINNER_TIDS" 20 20) || fail "thread_probe: $probe"
expect_eq "suspend count after the stop" "tid=$SPINNER_TIDS samples=20 suspended=0 max=0" "$probe"
# Under fine control the start states the settings, and the throttle tells
# its begin and its end (by the stop; held so briefly, it may have no mean
# load yet). Wine's trace doubles the backslash.
event_account="[^ \\]+\\\\\\\\$(whoami)"
figure='[0-9]+\.[0-9]{2}%'
expect_match "events since the start" "100 0x0004 Loading Larkspire CPU
1800 0x0004 Settings: controller=fine CPUThresholdPct=$threshold MainSampleTime=10 processors=$cpus Exceptions=[0-9]+ Applications=[0-9]+
1810 0x0004 Throttle begun: spinner\\.exe pid=$SPINNER_PID tid=$SPINNER_TIDS account=$event_account session=1 load=$figure target=$figure rule=application budget=-
1811 0x0004 Throttle ended: spinner\\.exe pid=$SPINNER_PID tid=$SPINNER_TIDS account=$event_account session=1 held=[0-9]+:[0-9]{2} mean load=($figure|-) target=$figure reason=stop rule=application budget=-" \
  "$(events_since "$mark")"
