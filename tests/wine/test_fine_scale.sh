#!/bin/bash
# Fine control where one application runs several runaways, and where a
# runaway comes back.
# (a) Four threads of one image spinning at once, its Applications entry a
#     budget of 60% of one processor (4 points on 15 processors, 30 on 2;
#     the four threads use 26.7 and 100 points there): the throttles one
#     pass launches start from their share of the budget once all four are
#     live, so the application's first 5-s window from the first throttle's
#     start is within 10% of the budget.
# (b) A thread released by the calm exit (its demand fell under its target)
#     whose demand returns while it is watched is held again, with its start
#     command, within one control period (2 s) plus 1 s. The budget is 30% of
#     one processor, under half the thread's free demand, so that even a
#     period in which the demand came back only halfway through is over the
#     target. MainSampleTime is the default 30 s: the scan would find the
#     thread again only after up to 30 s and a 2-s window, so a hold within
#     3 s can only be the watch's, and the watch lasts 15 periods there.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
APPLICATIONS_KEY="$SERVICE_KEY\\Parameters\\Applications"
count_key="$SERVICE_KEY\\Statistics\\Count"

# ---- (a) the first window of four threads --------------------------------
install_fresh
reg_set FineControl 1
reg_set MainSampleTime 10
reg_set CPUThresholdPct 3
SPINNER_IMAGE=fourfold.exe start_spinner 4 100 0 0
cpus=$SPINNER_CPUS tids=${SPINNER_TIDS// /,} spinner=$SPINNER_JOB
budget=$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 60 / n }')
reg_set -k "$APPLICATIONS_KEY" fourfold.exe "$budget"
trace="$TEST_TMP/fourfold.trace"
"$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/thread_probe.exe" cpu-trace "$tids" 100 900 \
  </dev/null >"$trace" 2>/dev/null &
tracer=$!
on_exit "kill $tracer 2>/dev/null"
start_service
for ((i = 0; i < 300; i++)); do
  [ -n "$(reg_value "$count_key" fourfold.exe)" ] && break
  sleep 0.1
done
[ "$i" -lt 300 ] || fail "the four threads were not throttled within 30 s"
begin_ms=$(tail -1 "$trace" | tr -d '\r' | sed -n 's/^ms=\([0-9]*\).*/\1/p')
sleep 17
stop_service
kill "$tracer" "$spinner" 2>/dev/null
result=$(tr -d '\r' <"$trace" | awk -v begin="$begin_ms" -v cpus="$cpus" -v target="$budget" \
  -v share="$(awk -v t="$budget" -v n="$cpus" 'BEGIN { print t * n / 100 }')" -v windows=3 \
  -f "$WINE_TESTS_DIR/load_windows.awk")
note "four threads, budget $budget points on $cpus processors: $result"
[[ "$result" =~ trajectory=([0-9.]+) ]] || fail "no 5-s window measured: $result"
first=${BASH_REMATCH[1]}
awk -v l="$first" -v b="$budget" 'BEGIN { d = l - b; if (d < 0) d = -d; exit !(d <= 0.1 * b) }' ||
  fail "the first 5-s window used $first points, not within 10% of the budget $budget"

# ---- (b) a released thread held again ------------------------------------
install_fresh
reg_set FineControl 1
reg_set CPUThresholdPct 3
pause="$TEST_TMP/returning.pause"
SPINNER_PAUSE_FILE=$pause SPINNER_IMAGE=returning.exe start_spinner 1 100 0 0
budget=$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 30 / n }')
reg_set -k "$APPLICATIONS_KEY" returning.exe "$budget"
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
reg_set ThreadOverloadActionStop "$RECORDER_PREFIX stop"
start_service
wait_for_line "$RECORDER_LOG" ' start returning\.exe ' 45 >/dev/null
note "held at a budget of $budget points; its demand falls"
sleep 4
touch "$pause"
wait_for_line "$RECORDER_LOG" ' stop returning\.exe ' 10 >/dev/null
note "released by the calm exit; its demand returns 3 s later"
sleep 3
rm -f "$pause"
returned=$(date +%s%N)
for ((i = 0; i < 100; i++)); do
  [ "$(grep -c ' start returning\.exe ' "$RECORDER_LOG")" -ge 2 ] && break
  sleep 0.05
done
held_ms=$((($(date +%s%N) - returned) / 1000000))
[ "$i" -lt 100 ] || fail "not held again within 5 s of its demand's return; the recorder has:
$(tr -d '\r' <"$RECORDER_LOG")"
note "held again $held_ms ms after its demand returned"
[ "$held_ms" -le 3000 ] || fail "held again $held_ms ms after its demand returned, over 3000 ms"
expect_eq "throttles counted" 0x2 "$(reg_value "$count_key" returning.exe)"
stop_service
