#!/bin/bash
# Detection latency against the thread count, real exe under Wine, both
# controllers side by side: figures only, nothing passes or fails.
#
#   tests/wine/bench_detection.sh
#
# A spinner whose one spinning thread comes after N threads that have run
# (BENCH_DETECT_THREADS, default "1 40 200") is running when the service
# starts; the latency is from net start to the throttle's start command,
# with MainSampleTime 10 s and the tests' threshold, once per controller
# and count (BENCH_DETECT_ROUNDS rounds each, default 1). The classic walk
# measures every thread that has run for 2 s, so its rounds with 200
# threads take about 7 minutes each.
#
# Run it after `cmake --build --preset windows`, not while CTest runs the
# Wine tests: it starts (and at the end stops) its own session.
set -u
source "$(dirname "$0")/bench_env.sh" spinner.exe
source "$(dirname "$0")/lib.sh"

bash "$WINE_TESTS_DIR/session.sh" start >/dev/null || fail "no Wine session"
on_exit 'bash "$WINE_TESTS_DIR/session.sh" stop >/dev/null'
remove_service_at_exit

counts=(${BENCH_DETECT_THREADS:-1 40 200})
rounds=${BENCH_DETECT_ROUNDS:-1}
CPUS=$(wine_run "$LARKSPIRE_TOOLS/spinner.exe" 0 0 1 0 | sed -n 's/.* cpus=\([0-9]*\) .*/\1/p')
threshold=$(scan_threshold "$CPUS") || exit 0

# latency FINE COUNT: milliseconds from net start to the start command.
latency() {
  install_fresh
  reg_set FineControl "$1"
  reg_set CPUThresholdPct "$threshold"
  reg_set MainSampleTime 10
  use_recorder
  rm -f "$RECORDER_LOG"
  reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
  SPINNER_RAN=$2 start_spinner 1 100 0 0
  sleep 1
  local begin
  begin=$(date +%s%3N)
  start_service
  wait_for_line "$RECORDER_LOG" ' start spinner\.exe ' $((30 + 3 * $2)) >/dev/null
  echo $(($(date +%s%3N) - begin))
  kill "$SPINNER_JOB" 2>/dev/null
  ensure_removed
}

declare -A figures
for count in "${counts[@]}"; do
  for fine in 0 1; do
    values=()
    for ((round = 1; round <= rounds; round++)); do
      values+=("$(latency "$fine" "$count")")
    done
    figures[$fine,$count]=$(printf '%s\n' "${values[@]}" | sort -n | awk '{ a[NR] = $1 }
      END { printf "%.1f s", a[int((NR + 1) / 2)] / 1000 }')
    note "threads that ran $count, FineControl $fine: ${figures[$fine,$count]}"
  done
done

echo
echo "Detection latency against thread count, real exe under Wine ($CPUS processors): a spinner"
echo "whose spinning thread comes after N threads that ran briefly; MainSampleTime 10 s,"
echo "CPUThresholdPct $threshold; net start to the start command, median of $rounds round(s):"
printf '  %-22s %-18s %s\n' "threads that ran" "classic walk" "fine control (one window)"
for count in "${counts[@]}"; do
  printf '  %-22s %-18s %s\n' "$count" "${figures[0,$count]}" "${figures[1,$count]}"
done
echo "  (classic: one period, then 2 s per thread that has run; fine: one period and one 2 s window)"
