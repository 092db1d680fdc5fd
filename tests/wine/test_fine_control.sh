#!/bin/bash
# Fine control on the real exe: with FineControl 1 a spinning thread is held
# within 5% of its target over a minute, at targets of 15%, 45% and 75% of
# one processor (1, 3 and 5 points of the machine on 15 processors, 7.5,
# 22.5 and 37.5 on 2), set as its image's Applications entry in points with
# two decimals (one throttle, so the whole threshold is its target). The
# targets are shares of one processor so that every processor count
# measures the same: on 2 processors one point is 2% of one, and the
# 10-ms steps of a thread's CPU time are too coarse for 5% of a point. The
# load is read from the thread's own CPU times inside the session, in
# 5-second windows from the throttle's start; the minute begins with the
# third window, after the two control periods the controller takes to
# settle. The highest leaves a quarter of a processor to other programs on
# the same cores: the target is also the application's threshold, so the
# thread must pass it to be throttled at all. FINE_CONTROL_SHARES
# overrides the shares (percent of one processor, blank-separated).
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
count_key="$SERVICE_KEY\\Statistics\\Count"
step_ms=500

hold_target() {
  local share=$1 target trace="$TEST_TMP/fine-$1.trace" tracer i begin_ms result
  install_fresh
  reg_set FineControl 1
  reg_set CPUThresholdPct 3
  reg_set MainSampleTime 10
  start_spinner 1 100 0 0
  local spinner=$SPINNER_JOB
  target=$(awk -v share="$share" -v cpus="$SPINNER_CPUS" 'BEGIN { printf "%.2f", share / cpus }')
  reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$target"
  "$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/thread_probe.exe" cpu-trace "$SPINNER_TIDS" "$step_ms" 400 \
    </dev/null >"$trace" 2>/dev/null &
  tracer=$!
  start_service
  for ((i = 0; i < 300; i++)); do
    [ -n "$(reg_value "$count_key" spinner.exe)" ] && break
    sleep 0.1
  done
  if [ "$i" -ge 300 ]; then
    stop_service
    kill "$tracer" "$spinner" 2>/dev/null
    note "FAILED: target $target: the spinner ($((100 / SPINNER_CPUS)).x% of $SPINNER_CPUS processors) was not throttled within 30 s"
    return 1
  fi
  begin_ms=$(tail -1 "$trace" | tr -d '\r' | sed -n 's/^ms=\([0-9]*\).*/\1/p')
  sleep 72
  stop_service
  kill "$tracer" "$spinner" 2>/dev/null
  # Windows 3 to 14: the minute after the first 10 s.
  result=$(tr -d '\r' <"$trace" | awk -v begin=$((begin_ms + 10000)) -v cpus="$SPINNER_CPUS" \
    -v target="$target" -v windows=12 -f "$WINE_TESTS_DIR/load_windows.awk")
  note "target $share% of one processor, $target points on $SPINNER_CPUS processors: $result"
  [[ "$result" =~ windows=12\ mean=([0-9.]+) ]] || { note "FAILED: target $target: fewer than 12 windows"; return 1; }
  awk -v m="${BASH_REMATCH[1]}" -v t="$target" 'BEGIN { d = m - t; if (d < 0) d = -d; exit !(d <= 0.05 * t) }' ||
    { note "FAILED: target $target: mean load ${BASH_REMATCH[1]} over the minute is not within 5% of $target"; return 1; }
}

failures=()
for share in ${FINE_CONTROL_SHARES:-15 45 75}; do
  hold_target "$share" || failures+=("$share% of one processor")
done
[ ${#failures[@]} -eq 0 ] || fail "targets not held: ${failures[*]}"
