#!/bin/bash
# Fine control where one application runs several runaways, and where a
# runaway comes back.
# (a) Four threads of one image spinning at once, its Applications entry a
#     budget under a third of what they use: the throttles one pass
#     launches start from their share of the budget once all four are live,
#     so the application's first 5-s window from the first throttle's start
#     is within 10% of the budget. Sized from the processor count: each
#     thread spins 100% of one processor from 8 processors up, and below
#     that so that the four want half the machine (25% each on 2); the
#     budget is 60% of one processor or a third of the four's load,
#     whichever is less (4 points on 15 processors, 16.67 on 2). Four
#     threads that together want more than the machine would show at
#     detection a load under what each uses once the others are held, and
#     the first share, aimed from that load, would overshoot; so the test
#     skips when, before the throttle, the four got under half their load
#     (a machine busy with other work), and below 8 processors, where the
#     four spin only part of each 100 ms and that duty cycle's beat with the
#     throttle's cycles, not the first share, decides the first window.
# (b) A thread released by the calm exit (its demand fell under its target)
#     whose demand returns while it is watched is held again within one
#     control period (2 s) plus 1 s: its CPU rate is held back by then (read
#     from its CPU times every 100 ms), and the start command follows. The
#     budget is 30% of one processor, under half the thread's free demand,
#     so that even a period in which the demand came back only halfway
#     through is over the target. MainSampleTime is the default 30 s: the scan would find the
#     thread again only after up to 30 s and a 2-s window, so a hold within
#     3 s can only be the watch's, and the watch lasts 15 periods there.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fourfold_lib.sh"

remove_service_at_exit
APPLICATIONS_KEY="$SERVICE_KEY\\Parameters\\Applications"
count_key="$SERVICE_KEY\\Statistics\\Count"

# ---- (a) the first window of four threads --------------------------------
start_fourfold "$APPLICATIONS_KEY"
cpus=$FOURFOLD_CPUS duty=$FOURFOLD_DUTY load4=$FOURFOLD_LOAD budget=$FOURFOLD_BUDGET
tids=$FOURFOLD_TIDS spinner=$FOURFOLD_JOB
trace="$TEST_TMP/fourfold.trace"
"$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/thread_probe.exe" cpu-sum "$tids" 100 900 \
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
free=$(tr -d '\r' <"$trace" | awk -v begin="$begin_ms" -v cpus="$cpus" '
  { sub(/^ms=/, "", $1); sub(/^cpu_ms=/, "", $2); ms = $1 + 0; cpu = $2 + 0 }
  ms >= begin - 4000 && !seen { m0 = ms; c0 = cpu; seen = 1 }
  ms <= begin - 1500 { m1 = ms; c1 = cpu }
  END { if (m1 > m0) printf "%.2f", 100 * (c1 - c0) / ((m1 - m0) * cpus); else print 0 }')
note "before the throttle the four used $free points (nominal $load4)"
# A busy machine skips (a), after (b) has run; so does one of fewer than 8
# processors, where the four spin part of each 100 ms: a thread's own duty
# cycle then beats against the throttle's 100-ms cycles, and its first
# window shows that beat, not the first share.
busy=
if [ "$duty" -lt 100 ]; then
  busy="on $cpus processors the four threads spin $duty% of each 100 ms, whose beat with the duty cycles decides the first window"
  note "(a) not judged: $busy"
elif awk -v f="$free" -v l="$load4" 'BEGIN { exit !(f < 0.5 * l) }'; then
  busy="the four threads got only $free of their $load4 points before the throttle: the machine is busy"
  note "(a) not judged: $busy"
else
  result=$(tr -d '\r' <"$trace" | awk -v begin="$begin_ms" -v cpus="$cpus" -v target="$budget" \
    -v share="$(awk -v t="$budget" -v n="$cpus" 'BEGIN { print t * n / 100 }')" -v windows=3 \
    -f "$WINE_TESTS_DIR/load_windows.awk")
  note "four threads at $duty%, budget $budget points on $cpus processors: $result"
  [[ "$result" =~ trajectory=([0-9.]+) ]] || fail "no 5-s window measured: $result"
  first=${BASH_REMATCH[1]}
  awk -v l="$first" -v b="$budget" 'BEGIN { d = l - b; if (d < 0) d = -d; exit !(d <= 0.1 * b) }' ||
    fail "the first 5-s window used $first points, not within 10% of the budget $budget"
fi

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
# The hold is read from the thread's CPU, which the suspensions hold back
# at once; the start command follows it by the time a process takes to start.
trace="$TEST_TMP/returning.trace"
"$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/thread_probe.exe" cpu-sum "$SPINNER_TIDS" 100 2000 \
  </dev/null >"$trace" 2>/dev/null &
tracer=$!
on_exit "kill $tracer 2>/dev/null"
for ((i = 0; i < 100; i++)); do [ -s "$trace" ] && break; sleep 0.05; done
origin_ms=$(($(date +%s%N) / 1000000))
start_service
wait_for_line "$RECORDER_LOG" ' start returning\.exe ' 45 >/dev/null
note "held at a budget of $budget points; its demand falls"
sleep 4
touch "$pause"
wait_for_line "$RECORDER_LOG" ' stop returning\.exe ' 10 >/dev/null
note "released by the calm exit; its demand returns 3 s later"
sleep 3
rm -f "$pause"
returned_ms=$(($(date +%s%N) / 1000000))
for ((i = 0; i < 160; i++)); do
  [ "$(grep -c ' start returning\.exe ' "$RECORDER_LOG")" -ge 2 ] && break
  sleep 0.05
done
command_ms=$(($(date +%s%N) / 1000000 - returned_ms))
[ "$i" -lt 160 ] || fail "no start command within 8 s of its demand's return; the recorder has:
$(tr -d '\r' <"$RECORDER_LOG")"
sleep 1
read -r _ held_ms <<<"$(rate_held_after "$trace" 1500 0.30 $((returned_ms - origin_ms - 1000)) \
  $((returned_ms - origin_ms + 6000)))"
note "its demand returned; its CPU rate held back after $held_ms ms, the start command after $command_ms ms"
[[ "$held_ms" =~ ^-?[0-9]+$ ]] || fail "no return and hold found in the thread's CPU trace"
[ "$held_ms" -le 3000 ] || fail "held again $held_ms ms after its demand returned, over 3000 ms"
expect_eq "throttles counted" 0x2 "$(reg_value "$count_key" returning.exe)"
stop_service
[ -z "$busy" ] || skip "$busy"
