#!/bin/bash
# Fine control where one application runs several runaways and where a
# runaway comes back, on the real exe under Wine. Figures only.
#
# (a) Four threads of one image spinning at once, its Applications entry a
#     budget of 60% of one processor (4 points on 15 processors; each at
#     100% of one processor from 8 processors up, less below): the
#     application's load in 5-s windows from the first throttle's start.
# (b) A thread held at 30% of one processor whose demand falls (it sleeps),
#     is released by the calm exit, and comes back 3 s later, while it is
#     watched; beside it, in the same run and on the same signal, a native
#     busy loop held at the same share by Debian's cpulimit (which never
#     lets go). Both go idle and busy together: one pause file drives both.
#     The returns come 3.0 to 4.6 s after the release, so that they fall at
#     different points of the watch's periods.
#     Per return: the time from the demand's return to the start command
#     (the service only), and to the first moment the CPU rate is held
#     back (both), read alike from CPU times sampled every 100 ms.
#
#   tests/wine/bench_fine_scale.sh     (about 4 minutes; BENCH_RETURNS=5)
set -u
source "$(dirname "$0")/bench_env.sh" thread_probe.exe
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fourfold_lib.sh"

bash "$WINE_TESTS_DIR/session.sh" start >/dev/null || fail "no Wine session"
on_exit 'bash "$WINE_TESTS_DIR/session.sh" stop >/dev/null'
remove_service_at_exit

APPLICATIONS_KEY="$SERVICE_KEY\\Parameters\\Applications"
CLOCK_TICKS=$(getconf CLK_TCK)
returns=${BENCH_RETURNS:-5}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# ---- (a) -----------------------------------------------------------------
# As test_fine_scale.sh runs them.
start_fourfold "$APPLICATIONS_KEY"
CPUS=$FOURFOLD_CPUS duty=$FOURFOLD_DUTY load4=$FOURFOLD_LOAD budget=$FOURFOLD_BUDGET
spinner=$FOURFOLD_JOB
trace="$TEST_TMP/fourfold.trace"
"$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/thread_probe.exe" cpu-sum "$FOURFOLD_TIDS" 100 900 \
  </dev/null >"$trace" 2>/dev/null &
tracer=$!
start_service
for ((i = 0; i < 300; i++)); do
  [ -n "$(reg_value "$SERVICE_KEY\\Statistics\\Count" fourfold.exe)" ] && break
  sleep 0.1
done
first_windows="not throttled within 30 s"
if [ "$i" -lt 300 ]; then
  begin_ms=$(tail -1 "$trace" | tr -d '\r' | sed -n 's/^ms=\([0-9]*\).*/\1/p')
  sleep 32
  first_windows=$(tr -d '\r' <"$trace" | awk -v begin="$begin_ms" -v cpus="$CPUS" -v target="$budget" \
    -v share="$(awk -v t="$budget" -v n="$CPUS" 'BEGIN { print t * n / 100 }')" -v windows=6 \
    -f "$WINE_TESTS_DIR/load_windows.awk")
fi
stop_service
kill "$tracer" "$spinner" 2>/dev/null

# ---- (b) -----------------------------------------------------------------
install_fresh
reg_set FineControl 1
reg_set CPUThresholdPct 3
pause="$TEST_TMP/returning.pause"
share_pct=30
budget_b=$(awk -v n="$CPUS" -v s="$share_pct" 'BEGIN { printf "%.2f", s / n }')
reg_set -k "$APPLICATIONS_KEY" returning.exe "$budget_b"
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
reg_set ThreadOverloadActionStop "$RECORDER_PREFIX stop"
SPINNER_PAUSE_FILE=$pause SPINNER_IMAGE=returning.exe start_spinner 1 100 0 0
spinner=$SPINNER_JOB
wine_trace="$TEST_TMP/returning.trace"
"$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/thread_probe.exe" cpu-sum "$SPINNER_TIDS" 100 6000 \
  </dev/null >"$wine_trace" 2>/dev/null &
tracer=$!
for ((i = 0; i < 100; i++)); do [ -s "$wine_trace" ] && break; sleep 0.05; done
wine_origin=$(now_ms)

# The native peer: busy while the pause file is absent, asleep while it is there.
have_cpulimit=
command -v cpulimit >/dev/null && have_cpulimit=yes
native_trace="$TEST_TMP/native.trace"
native_origin=$(now_ms)
bash -c 'while :; do [ -e "$0" ] && sleep 0.1; done' "$pause" </dev/null >/dev/null 2>&1 &
loop=$!
on_exit "kill $loop 2>/dev/null"
(
  while kill -0 "$loop" 2>/dev/null; do
    echo "ms=$(($(date +%s%N) / 1000000 - native_origin)) cpu_ms=$(awk -v tick="$CLOCK_TICKS" '{ print int(($14 + $15) * 1000 / tick) }' "/proc/$loop/stat")"
    sleep 0.1
  done
) </dev/null >"$native_trace" 2>/dev/null &
sleep 2
if [ -n "$have_cpulimit" ]; then
  cpulimit -q -l "$share_pct" -p "$loop" >/dev/null 2>&1 &
  limiter=$!
  on_exit "kill $limiter 2>/dev/null"
fi

start_service
wait_for_line "$RECORDER_LOG" ' start returning\.exe ' 45 >/dev/null
return_rows=()
for ((r = 1; r <= returns; r++)); do
  sleep 4
  touch "$pause"
  for ((i = 0; i < 200; i++)); do
    [ "$(grep -c ' stop returning\.exe ' "$RECORDER_LOG")" -ge "$r" ] && break
    sleep 0.05
  done
  [ "$i" -lt 200 ] || { return_rows+=("$r|not released within 10 s"); rm -f "$pause"; break; }
  # 3.0, 3.4, ... 4.6 s after the release: the returns fall at different
  # points of the watch's 2-s periods.
  sleep "$(awk -v r="$r" 'BEGIN { print 3 + 0.4 * ((r - 1) % 5) }')"
  returned=$(now_ms)
  rm -f "$pause"
  for ((i = 0; i < 400; i++)); do
    [ "$(grep -c ' start returning\.exe ' "$RECORDER_LOG")" -gt "$r" ] && break
    sleep 0.025
  done
  command_ms=$(($(now_ms) - returned))
  [ "$i" -lt 400 ] || command_ms="-"
  sleep 2
  read -r _ wine_ms <<<"$(rate_held_after "$wine_trace" 1500 0.$share_pct \
    $((returned - wine_origin - 1000)) $((returned - wine_origin + 6000)))"
  native_ms="cpulimit not installed"
  [ -n "$have_cpulimit" ] && read -r _ native_ms <<<"$(rate_held_after "$native_trace" 1500 0.$share_pct \
    $((returned - native_origin - 1000)) $((returned - native_origin + 6000)))"
  return_rows+=("$r|$command_ms|$wine_ms|$native_ms")
done
stop_service
kill "$tracer" "$spinner" "$loop" ${limiter:-} 2>/dev/null

echo
echo "Fine control at scale, one run ($CPUS processors, $("$WINE_TESTS_DIR/wine-run" --version 2>/dev/null)); points = % of the machine"
echo "(a) four threads of one image spinning at $duty% of one processor, Applications entry $budget points,"
echo "    FineControl 1, MainSampleTime 10; the application's load in 5-s windows from the first throttle's start:"
echo "    $first_windows"
echo "(b) a thread spinning at 100% of one processor, held at $share_pct% of one processor ($budget_b points;"
echo "    FineControl 1, MainSampleTime 30, so the watch lasts 15 control periods), goes idle, is released"
echo "    by the calm exit, and is busy again 3.0-4.6 s later; beside it a native busy loop under cpulimit -l $share_pct,"
echo "    idle and busy on the same signal. Times from the demand's return, in ms:"
printf '    %-7s %-22s %-26s %s\n' return "start command (fine)" "rate held back (fine)" "rate held back (cpulimit)"
sum_fine=0 sum_native=0 n_fine=0 n_native=0 worst_fine=0 worst_native=0
for row in "${return_rows[@]}"; do
  IFS='|' read -r r c w l <<<"$row"
  printf '    %-7s %-22s %-26s %s\n' "$r" "$c" "${w:-}" "${l:-}"
  [[ "${w:-}" =~ ^-?[0-9]+$ ]] && { sum_fine=$((sum_fine + w)); n_fine=$((n_fine + 1)); [ "$w" -gt "$worst_fine" ] && worst_fine=$w; }
  [[ "${l:-}" =~ ^-?[0-9]+$ ]] && { sum_native=$((sum_native + l)); n_native=$((n_native + 1)); [ "$l" -gt "$worst_native" ] && worst_native=$l; }
done
[[ "$first_windows" =~ trajectory=([0-9.,]+) ]] &&
  echo "scale figure: first windows of four threads: ${BASH_REMATCH[1]//,/, } points against $budget"
echo "scale figure: return to hold: fine control $([ $n_fine -gt 0 ] && echo "mean $((sum_fine / n_fine)) ms, worst $worst_fine" || echo -)," \
  "cpulimit $([ $n_native -gt 0 ] && echo "mean $((sum_native / n_native)) ms, worst $worst_native" || echo -) ($n_fine, $n_native returns)"
