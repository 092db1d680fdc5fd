#!/bin/bash
# What a scan pass costs as the processes grow, both controllers side by
# side in one run: at each count the classic controller and fine control
# (FineControl 1) scan the same idle processes at the same period, one
# after the other. Figures only, never asserted:
#
#   tests/wine/bench_scale.sh [COUNT...]     (100 300 1000 by default; about 8 minutes)
#
# COUNT is the processes a pass visits: idle helpers (tools/idler.exe, one
# sleeping thread each; BENCH_SCALE_HELPER=spinner starts idle spinners of
# two threads instead) are started until the scan sees that many. The
# service's CPU is its Linux process's run time from /proc (schedstat),
# read over BENCH_SCAN_PASSES (3) whole passes at MainSampleTime 10 s with
# nothing above its threshold; the wineserver's share is shown beside it.
# Run it after `cmake --build --preset windows`, not while CTest runs the
# Wine tests: it starts (and at the end stops) its own session.
set -u
source "$(dirname "$0")/bench_env.sh" idler.exe
source "$(dirname "$0")/lib.sh"

counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 300 1000)

bash "$WINE_TESTS_DIR/session.sh" start >/dev/null || fail "no Wine session"
on_exit 'bash "$WINE_TESTS_DIR/session.sh" stop >/dev/null'
remove_service_at_exit

CPUS=$(wine_run "$LARKSPIRE_TOOLS/spinner.exe" 0 0 1 0 | sed -n 's/.* cpus=\([0-9]*\) .*/\1/p')
WINE_VERSION=$("$WINE_TESTS_DIR/wine-run" --version 2>/dev/null)
source "$WINE_TESTS_DIR/bench_scan_lib.sh"

HELPER_JOBS=()
stop_helpers() { [ ${#HELPER_JOBS[@]} -eq 0 ] || kill "${HELPER_JOBS[@]}" 2>/dev/null; }
on_exit stop_helpers

# start_helpers COUNT: idle helpers until a pass visits COUNT processes
# (more are started when a transient process had been counted).
start_helpers() {
  local want=$1 i tries
  for ((tries = 0; tries < 300; tries++)); do
    count_visited
    [ "$VISITED" -ge "$want" ] && return 0
    # Those started but not yet listed are waited for, not started again.
    if ((tries % 60 == 0)); then
      for ((i = VISITED; i < want; i++)); do
        if [ "${BENCH_SCALE_HELPER:-idler}" == spinner ]; then
          "$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/spinner.exe" 0 0 0 1 </dev/null >/dev/null 2>&1 &
        else
          "$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/idler.exe" </dev/null >/dev/null 2>&1 &
        fi
        HELPER_JOBS+=($!)
        (((i - VISITED) % 20 == 19)) && sleep 0.3
      done
    fi
    sleep 0.5
  done
  fail "only $VISITED of $want processes visited"
}

note "scale: $CPUS processors, $WINE_VERSION; counts ${counts[*]}; helpers ${BENCH_SCALE_HELPER:-idler}"
install_fresh
reg_set CPUThresholdPct 100
reg_set MainSampleTime 10
# One process of this image writes one event per pass: the pass counter.
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" passmark.exe 101
cp "$LARKSPIRE_TOOLS/spinner.exe" "$TEST_TMP/passmark.exe"
"$WINE_TESTS_DIR/wine-run" "$TEST_TMP/passmark.exe" 0 0 0 1 </dev/null >/dev/null 2>&1 &
HELPER_JOBS+=($!)

rows=()
for count in "${counts[@]}"; do
  start_helpers "$count"
  for controller in classic fine; do
    reg_set FineControl "$([ "$controller" == fine ] && echo 1 || echo 0)"
    measure_scan
    note "$VISITED processes, $controller: service $SCAN_SERVICE_MS ms, wineserver $SCAN_SERVER_MS ms per pass"
    rows+=("$VISITED $controller $THREADS $SCAN_SERVICE_MS $SCAN_SERVER_MS $SCAN_WALKS_MS")
  done
done
stop_helpers

echo
echo "Scan cost against the number of processes, real exe under Wine ($CPUS processors, $WINE_VERSION):"
echo "both controllers over the same idle processes (${BENCH_SCALE_HELPER:-idler} helpers) at MainSampleTime 10 s,"
echo "one after the other;"
echo "CPU of the service's Linux process over $BENCH_SCAN_PASSES_USED whole passes, from /proc ($CPU_COUNTED_BY):"
printf '  %-9s %-10s %-8s %-12s %-12s %-16s %-12s %s\n' processes controller threads "service ms" \
  "service ms" "service s/hour" "server ms" "walks ms"
printf '  %-9s %-10s %-8s %-12s %-12s %-16s %-12s %s\n' visited "" "(all)" "per pass" \
  "per process" "at 10 s" "per pass" "per pass"
declare -A per_pass per_process
for row in "${rows[@]}"; do
  read -r p c t s w k <<<"$row"
  per_pass[$c.$p]=$s
  per_process[$c.$p]=$(awk -v a="$s" -v n="$p" 'BEGIN { printf "%.4f", a / n }')
  printf '  %-9s %-10s %-8s %-12s %-12s %-16s %-12s %s\n' "$p" "$c" "$t" "$s" "${per_process[$c.$p]}" \
    "$(awk -v s="$s" -v k="$k" 'BEGIN { printf "%.1f", s * 3600000 / (10000 + 1000 + k) / 1000 }')" "$w" "$k"
done
# The first and the last count, as the scan saw them.
read -r first_p _ <<<"${rows[0]}"
read -r last_p _ <<<"${rows[${#rows[@]} - 1]}"
echo "  fine over classic per pass at $last_p processes:" \
  "$(awk -v f="${per_pass[fine.$last_p]}" -v c="${per_pass[classic.$last_p]}" 'BEGIN { printf "%.3f", (c > 0 ? f / c : 0) }')"
for c in classic fine; do
  echo "  $c cost per process at $last_p over at $first_p processes:" \
    "$(awk -v a="${per_process[$c.$last_p]}" -v b="${per_process[$c.$first_p]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
echo "  (service s/hour: the CPU per pass times the passes of an hour at the 10 s period measured,"
echo "   one pass every 10 s sleep + 1 s pause + its walks;"
echo "   server ms = the wineserver's CPU per pass less its idle rate)"
