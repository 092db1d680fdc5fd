#!/bin/bash
# Figures of the real exe under Wine, printed, never asserted:
#
#   tests/wine/bench_wine.sh [scan] [load] [stop] [detect]   (all four by default)
#
#   scan  the CPU time one scan pass costs per process, with and without
#         100 idle helper processes (about 3 minutes)
#   load  the classic controller, fine control, cpulimit and the kernel's
#         bandwidth control (a cgroup's cpu.cfs_quota_us) side by side,
#         holding a spinning thread to 15, 30, 45, 60 and 90% of one
#         processor (about 12 minutes)
#   stop  the time from the stop control until every throttled thread
#         runs again (about 1.5 minutes)
#   detect  the time from the service's start until a running spinner's
#         throttle begins (about 1 minute)
#
# Run it after `cmake --build --preset windows`, not while CTest runs the
# Wine tests: it starts (and at the end stops) its own session in the build
# dir's prefix. Knobs: BENCH_SCAN_PASSES (3), BENCH_HELPERS (100),
# BENCH_SHARES ("15 30 45 60 90"), BENCH_WINDOWS (12), BENCH_STOP_ROUNDS (3),
# BENCH_STOP_TARGETS (3), BENCH_FINE_CONTROL (Parameters\FineControl for the
# stop part; unset leaves it absent).
set -u
source "$(dirname "$0")/bench_env.sh" thread_probe.exe
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cgroup_lib.sh"

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(scan load stop detect)

bash "$WINE_TESTS_DIR/session.sh" start >/dev/null || fail "no Wine session"
on_exit 'bash "$WINE_TESTS_DIR/session.sh" stop >/dev/null'
remove_service_at_exit

APPLICATIONS_KEY="$SERVICE_KEY\\Parameters\\Applications"
CPUS=$(wine_run "$LARKSPIRE_TOOLS/spinner.exe" 0 0 1 0 | sed -n 's/.* cpus=\([0-9]*\) .*/\1/p')
WINE_VERSION=$("$WINE_TESTS_DIR/wine-run" --version 2>/dev/null)

source "$WINE_TESTS_DIR/bench_scan_lib.sh"

# ---- scan ---------------------------------------------------------------------

bench_scan() {
  local helpers=${BENCH_HELPERS:-100} i rows=()
  note "scan: $CPUS processors, $WINE_VERSION; MainSampleTime 10 s, nothing above its threshold"
  install_fresh
  reg_set CPUThresholdPct 100
  reg_set MainSampleTime 10
  # One process of this image writes one event per pass: the pass counter.
  reg_set -k "$APPLICATIONS_KEY" passmark.exe 101
  cp "$LARKSPIRE_TOOLS/spinner.exe" "$TEST_TMP/passmark.exe"
  "$WINE_TESTS_DIR/wine-run" "$TEST_TMP/passmark.exe" 0 0 0 1 </dev/null >/dev/null 2>&1 &
  local jobs=($!)

  for round in small large; do
    if [ "$round" == large ]; then
      note "starting $helpers idle helper processes"
      for ((i = 0; i < helpers; i++)); do
        "$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/spinner.exe" 0 0 0 1 </dev/null >/dev/null 2>&1 &
        jobs+=($!)
        ((i % 10 == 9)) && sleep 0.3
      done
      local before=$VISITED
      for ((i = 0; i < 100; i++)); do
        count_visited
        [ "$VISITED" -ge $((before - 1 + helpers)) ] && break  # the service is stopped now
        sleep 0.5
      done
    fi
    measure_scan
    rows+=("$VISITED $THREADS $SCAN_SERVICE_MS $SCAN_SERVER_MS $SCAN_WALKS_MS")
  done
  kill "${jobs[@]}" 2>/dev/null

  echo
  echo "Scan pass cost, real exe under Wine ($BENCH_SCAN_PASSES_USED passes each, CPU of the service's"
  echo "Linux process and of the prefix's wineserver less its idle rate, from /proc):"
  printf '  %-9s %-8s %-14s %-14s %-15s %-15s %s\n' processes threads "service ms" "server ms" \
    "service ms" "server ms" "walks ms"
  printf '  %-9s %-8s %-14s %-14s %-15s %-15s %s\n' visited "(all)" "per pass" "per pass" \
    "per process" "per process" "per pass"
  local row p t s w c
  for row in "${rows[@]}"; do
    read -r p t s w c <<<"$row"
    printf '  %-9s %-8s %-14s %-14s %-15s %-15s %s\n' "$p" "$t" "$s" "$w" \
      "$(awk -v a="$s" -v n="$p" 'BEGIN { printf "%.3f", a / n }')" \
      "$(awk -v a="$w" -v n="$p" 'BEGIN { printf "%.3f", a / n }')" "$c"
  done
  read -r p t s w c <<<"${rows[0]}"
  local p2 t2 s2 w2 c2
  read -r p2 t2 s2 w2 c2 <<<"${rows[1]}"
  echo "  marginal cost of one more idle process (2 threads) per pass:" \
    "service $(awk -v a="$s" -v b="$s2" -v n=$((p2 - p)) 'BEGIN { printf "%.3f", (b - a) / n }') ms," \
    "server $(awk -v a="$w" -v b="$w2" -v n=$((p2 - p)) 'BEGIN { printf "%.3f", (b - a) / n }') ms"
  read -r p t s w c <<<"${rows[${#rows[@]} - 1]}"
  # At the 10 s period the passes ran at: one pass every period, its pause
  # of a tenth of it and its walks.
  echo "  service CPU per hour at the 10 s period measured, with $p processes:" \
    "$(awk -v s="$s" -v w="$w" -v c="$c" 'BEGIN { passes = 3600000 / (10000 + 1000 + c);
      printf "%.1f s (service) + %.1f s (wineserver) in %.0f passes", s * passes / 1000, w * passes / 1000, passes }')"
  echo "  (a pass opens and samples every visited process twice and looks up its threshold;"
  echo "   under Wine each sample sums the times of that process's threads; CPU from"
  echo "   $CPU_COUNTED_BY; walks ms = cycle length less the 10 s"
  echo "   sleep and the 1 s pause, seen by polling the log every 50 ms)"
}

# ---- load ---------------------------------------------------------------------

# The controllers side by side: for each share of one processor, the
# classic controller and fine control holding a spinning thread under the
# real exe, Debian's cpulimit holding a native busy loop at the same share
# (run during the fine row), and the kernel's bandwidth control holding
# another in a cgroup at that share (run during the classic row). Every row is read the same way: CPU time
# sampled every 500 ms (GetThreadTimes inside the session, /proc for the
# native loop, both in 10 ms steps), 5-second windows from the moment the
# throttle began (found in the trace the same way for the exe's rows; for
# cpulimit the moment it was started), convergence included.
LOAD_STEP_MS=100

# service_row CONTROLLER TARGET WINDOWS: prints the window summary of one
# throttled spinner, or "not throttled".
service_row() {
  local fine=$1 target=$2 windows=$3 trace="$TEST_TMP/load-$1-$2.trace" tracer i begin_ms
  install_fresh
  [ "$fine" == fine ] && reg_set FineControl 1
  reg_set CPUThresholdPct 3
  reg_set MainSampleTime 10
  reg_set -k "$APPLICATIONS_KEY" spinner.exe "$target"
  start_spinner 1 100 0 0
  local spinner=$SPINNER_JOB
  "$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/thread_probe.exe" cpu-trace "$SPINNER_TIDS" "$LOAD_STEP_MS" \
    $(((windows * 5 + 60) * 1000 / LOAD_STEP_MS)) </dev/null >"$trace" 2>/dev/null &
  tracer=$!
  start_service
  for ((i = 0; i < 300; i++)); do
    [ -n "$(reg_value "$SERVICE_KEY\\Statistics\\Count" spinner.exe)" ] && break
    sleep 0.1
  done
  if [ "$i" -lt 300 ]; then
    begin_ms=$(tail -1 "$trace" | tr -d '\r' | sed -n 's/^ms=\([0-9]*\).*/\1/p')
    [ -n "$CPULIMIT_SHARE" ] && cpulimit_start "$CPULIMIT_SHARE" "$windows"
    [ -n "$CGROUP_SHARE" ] && cgroup_start "load" "$CGROUP_SHARE" 1 $((windows * 5 + 2)) \
      "$TEST_TMP/cgroup-$CGROUP_SHARE.trace"
    sleep $((windows * 5 + 2))
  fi
  stop_service
  kill "$tracer" "$spinner" 2>/dev/null
  if [ "$i" -ge 300 ]; then
    echo "not throttled within 30 s (load at detection must exceed $target)"
    return
  fi
  tr -d '\r' <"$trace" | awk -v begin="$begin_ms" -v cpus="$CPUS" -v target="$target" \
    -v share="$(awk -v t="$target" -v n="$CPUS" 'BEGIN { print t * n / 100 }')" -v windows="$windows" \
    -f "$WINE_TESTS_DIR/load_windows.awk"
}

# cpulimit_start SHARE WINDOWS: a native busy loop limited to SHARE% of one
# processor, traced from the moment cpulimit starts; cpulimit_row reads it.
cpulimit_start() {
  local trace="$TEST_TMP/cpulimit-$1.trace"
  bash -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
  local loop=$!
  (
    start=$(date +%s%N)
    while kill -0 "$loop" 2>/dev/null; do
      echo "ms=$((($(date +%s%N) - start) / 1000000)) cpu_ms=$(awk -v tick="$CLOCK_TICKS" '{ print int(($14 + $15) * 1000 / tick) }' "/proc/$loop/stat")"
      sleep "$(awk -v s="$LOAD_STEP_MS" 'BEGIN { print s / 1000 }')"
    done
  ) </dev/null >"$trace" 2>/dev/null &
  cpulimit -q -l "$1" -p "$loop" >/dev/null 2>&1 &
  local limiter=$!
  ( sleep $(($2 * 5 + 2)); kill "$limiter" "$loop" 2>/dev/null ) </dev/null >/dev/null 2>&1 &
}

# cpulimit_row SHARE TARGET WINDOWS
cpulimit_row() {
  local trace="$TEST_TMP/cpulimit-$1.trace"
  [ -f "$trace" ] || { echo "not run"; return; }
  sleep 1
  awk -v begin=0 -v cpus="$CPUS" -v target="$2" -v windows="$3" \
    -f "$WINE_TESTS_DIR/load_windows.awk" "$trace"
}

bench_load() {
  local shares=${BENCH_SHARES:-15 30 45 60 90} windows=${BENCH_WINDOWS:-12} share target rows=() result
  local have_cpulimit= no_cgroup
  command -v cpulimit >/dev/null && have_cpulimit=yes
  no_cgroup=$(cgroup_unavailable)
  note "load: $CPUS processors; shares of one processor: $shares; $windows windows of 5 s"
  for share in $shares; do
    # Applications entries are whole points of the machine.
    target=$(((share + CPUS / 2) / CPUS))
    [ "$target" -ge 1 ] || target=1
    local used_share=$((target * CPUS))
    CPULIMIT_SHARE=
    CGROUP_SHARE=
    [ -z "$no_cgroup" ] && CGROUP_SHARE=$used_share
    result=$(service_row classic "$target" "$windows")
    rows+=("$used_share|$target|classic|$result")
    note "$used_share% classic: $result"
    CGROUP_SHARE=
    [ -n "$have_cpulimit" ] && CPULIMIT_SHARE=$used_share
    result=$(service_row fine "$target" "$windows")
    rows+=("$used_share|$target|fine|$result")
    note "$used_share% fine: $result"
    if [ -n "$have_cpulimit" ]; then
      # Not started during the fine row when that found nothing to throttle.
      if [ ! -f "$TEST_TMP/cpulimit-$used_share.trace" ]; then
        cpulimit_start "$used_share" "$windows"
        sleep $((windows * 5 + 2))
      fi
      result=$(cpulimit_row "$used_share" "$target" "$windows")
    else
      result="cpulimit not installed"
    fi
    rows+=("$used_share|$target|cpulimit|$result")
    note "$used_share% cpulimit: $result"
    if [ -z "$no_cgroup" ]; then
      # Not started during the classic row when that found nothing to throttle.
      if [ ! -f "$TEST_TMP/cgroup-$used_share.trace" ]; then
        cgroup_start "load" "$used_share" 1 $((windows * 5 + 2)) "$TEST_TMP/cgroup-$used_share.trace"
        sleep $((windows * 5 + 2))
      fi
      sleep 1
      result=$(awk -v begin=0 -v cpus="$CPUS" -v target="$target" -v windows="$windows" \
        -f "$WINE_TESTS_DIR/load_windows.awk" "$TEST_TMP/cgroup-$used_share.trace")
    else
      result="$no_cgroup"
    fi
    rows+=("$used_share|$target|cgroup|$result")
    note "$used_share% cgroup: $result"
  done

  echo
  echo "Controllers side by side, one run ($CPUS processors, $WINE_VERSION): a thread spinning at 100%"
  echo "of one processor held to a share of one processor; the exe's classic controller and fine"
  echo "control (FineControl 1) on a spinner under Wine, cpulimit on a native busy loop (run at the"
  echo "same time as the fine row), the kernel's bandwidth control on another in a cgroup v1 cpu"
  echo "group (cfs_quota_us = share x cfs_period_us of $CGROUP_PERIOD_US us, run at the same time as"
  echo "the classic row; its windows from joining the group). Load in 5-s windows from the throttle's"
  echo "start ($windows windows, convergence included), from CPU times sampled every $LOAD_STEP_MS ms;"
  echo "points = % of the machine."
  printf '  %-6s %-7s %-9s %-8s %-9s %-9s %-8s %-8s %s\n' share target controller mean "mean|err|" \
    "worst|err|" "mean|err|" "worst" "within 5%"
  printf '  %-6s %-7s %-9s %-8s %-9s %-9s %-8s %-8s %s\n' "of CPU" points "" points points points \
    "% of tgt" "% of tgt" "after"
  local row fields
  for row in "${rows[@]}"; do
    IFS='|' read -r share target controller result <<<"$row"
    if [[ "$result" == windows=* ]]; then
      declare -A f=()
      for fields in $result; do f[${fields%%=*}]=${fields#*=}; done
      local within=${f[within_s]}
      [ "$within" == never ] || within="${within} s"
      printf '  %-6s %-7s %-9s %-8s %-9s %-9s %-8s %-8s %s\n' "$share%" "$target" "$controller" \
        "${f[mean]}" "${f[mae]}" "${f[worst]}" "${f[rel_mae]}%" "${f[rel_worst]}%" "$within"
      unset f
    else
      printf '  %-6s %-7s %-9s %s\n' "$share%" "$target" "$controller" "$result"
    fi
  done
  echo "  (within 5% after: the end of the first window from which on every window lies within 5%"
  echo "   of the target, counted from the throttle's start; trajectories are above)"
}

# ---- stop ---------------------------------------------------------------------

bench_stop() {
  local threshold rounds=${BENCH_STOP_ROUNDS:-3} targets=${BENCH_STOP_TARGETS:-3} tids=() i r
  threshold=$(scan_threshold "$CPUS") || return 0
  note "stop: $targets spinning programs throttled, $rounds rounds"
  install_fresh
  reg_set CPUThresholdPct "$threshold"
  reg_set MainSampleTime 10
  reg_set -k "$APPLICATIONS_KEY" spinner.exe "$threshold"
  [ -n "${BENCH_FINE_CONTROL:-}" ] && reg_set FineControl "$BENCH_FINE_CONTROL"
  for ((i = 0; i < targets; i++)); do
    start_spinner 1 100 0 0
    tids+=("$SPINNER_TIDS")
  done
  local list
  list=$(IFS=,; echo "${tids[*]}")
  local results=() out held
  for ((r = 1; r <= rounds; r++)); do
    start_service
    # Every target held: its thread suspended in some of 20 samples.
    for ((i = 0; i < 120; i++)); do
      out=$(thread_probe suspend-counts "$list" 20 10)
      held=$(grep -c 'suspended=[1-9]' <<<"$out")
      [ "$held" -eq "$targets" ] && break
      sleep 0.5
    done
    [ "$held" -eq "$targets" ] || fail "only $held of $targets targets throttled: $out"
    sleep "0.$((RANDOM % 10))"
    out=$(thread_probe stop "$SERVICE" "$list" 4000) || fail "thread_probe stop: $out"
    wait_for_state STOPPED 30
    note "round $r: $out"
    results+=("$out")
  done

  echo
  echo "Stop to release, real exe under Wine${BENCH_FINE_CONTROL:+, FineControl $BENCH_FINE_CONTROL}: $targets throttled threads (one per spinning program),"
  echo "$rounds rounds; times from sending the stop control, suspend counts sampled about every"
  echo "millisecond from inside the session:"
  printf '%s\n' "${results[@]}" | awk '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      released[NR] = v["released_ms"]; stopped[NR] = v["stopped_ms"] }
    function stats(a, n,   i, j, t, s) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return sprintf("min %.1f ms, median %.1f ms, max %.1f ms", a[1], a[int((n + 1) / 2)], a[n])
    }
    END {
      print "  every target running again: " stats(released, NR)
      print "  service reported STOPPED:   " stats(stopped, NR)
    }'
  echo "  (all throttles in the normal state: a single spinning thread on $CPUS processors never"
  echo "   drives the controller into escalation)"
}

# ---- detect -----------------------------------------------------------------

# From the service's start to the start command of a spinner that was
# already running: one sampling period, then 2 s for each thread detection
# measures before the spinning one.
bench_detect() {
  local threshold rounds=${BENCH_DETECT_ROUNDS:-3} round results=() begin line
  threshold=$(scan_threshold "$CPUS") || return 0
  for ((round = 1; round <= rounds; round++)); do
    install_fresh
    reg_set CPUThresholdPct "$threshold"
    reg_set MainSampleTime 10
    use_recorder
    rm -f "$RECORDER_LOG"
    reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
    start_spinner 1 100 0 0
    begin=$(date +%s%3N)
    start_service
    line=$(wait_for_line "$RECORDER_LOG" ' start spinner\.exe ' 40)
    results+=($(($(date +%s%3N) - begin)))
    kill "$SPINNER_JOB" 2>/dev/null
    ensure_removed
  done
  echo
  echo "Detection latency, real exe under Wine: a spinner at 100% of one of $CPUS processors, running"
  echo "before the service starts; MainSampleTime 10 s, CPUThresholdPct $threshold; $rounds rounds:"
  printf '%s\n' "${results[@]}" | sort -n | awk '
    { a[NR] = $1 }
    END { printf "  detection latency: min %d ms, median %d ms, max %d ms from net start to the start command\n", a[1], a[int((NR + 1) / 2)], a[NR] }'
  echo "  (a pass samples, sleeps one period, samples again, then measures each thread of the"
  echo "   overloaded process for 2 s in snapshot order: the spinner's main thread comes first)"
}

for part in "${parts[@]}"; do
  case "$part" in
  scan) bench_scan ;;
  load) bench_load ;;
  stop) bench_stop ;;
  detect) bench_detect ;;
  *) fail "unknown part $part (scan, load, stop, detect)" ;;
  esac
  ensure_removed
done
