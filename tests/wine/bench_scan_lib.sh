# What the Wine benchmarks of the scan share: CPU times of Linux processes
# from /proc, the processes a pass visits, and a measurement of the service
# over whole passes. Sourced after bench_env.sh and lib.sh, in a session.

CLOCK_TICKS=$(getconf CLK_TCK)

# ---- Linux-side CPU times ---------------------------------------------------

# The Linux process of the Wine process running IMAGE in our prefix.
linux_pid_of() {
  local pid
  for pid in $(pgrep -f "$1"); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
      { echo "$pid"; return 0; }
  done
  return 1
}

# The wineserver of our prefix: it works in server-<dev>-<inode> of the prefix.
wineserver_pid() {
  local id pid
  id=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  for pid in $(pgrep wineserver); do
    [[ "$(readlink "/proc/$pid/cwd")" == */"$id" ]] && { echo "$pid"; return 0; }
  done
  return 1
}

# The CPU time of a Linux process's threads, in microseconds: the time
# each has run, from the scheduler's own count (schedstat, in nanoseconds),
# where /proc/PID/stat counts only in clock ticks. Threads that ended are
# not in it, so it is read over spans in which the process keeps its
# threads; where the kernel keeps no schedstat, the ticks are read instead.
cpu_us_of() {
  if [ -r "/proc/$1/schedstat" ]; then
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%d\n", sum / 1000 }'
  else
    awk -v tick="$CLOCK_TICKS" '{ print int(($14 + $15) * 1000000 / tick) }' "/proc/$1/stat"
  fi
}
CPU_COUNTED_BY=$([ -r /proc/self/schedstat ] && echo "the scheduler's run time of each thread (schedstat)" ||
  echo "user plus system time in steps of $((1000 / CLOCK_TICKS)) ms")

now_ms() { date +%s%3N; }

# ---- Passes --------------------------------------------------------------------

# Processes the scan visits: those of a snapshot less the probe itself and
# the images of the exclusion list. Sets VISITED and THREADS.
count_visited() {
  local listing excluded
  listing=$(thread_probe count -v)
  excluded=$(reg_dump "$SERVICE_KEY\\Parameters\\Exceptions" | awk -F'|' '$2 != "" { print tolower($2) }'
    printf '%s\n' cobaltreed.exe '[system process]')
  THREADS=$(($(sed -n 's/^processes=[0-9]* threads=\([0-9]*\)$/\1/p' <<<"$listing") - 1))
  VISITED=$(sed -n 's/^process=\(.*\) threads=[0-9]*$/\1/p' <<<"$listing" | awk -v list="$excluded" '
    BEGIN { n = split(list, names, "\n"); for (i = 1; i <= n; i++) skip[names[i]] = 1 }
    tolower($0) != "thread_probe.exe" && !(tolower($0) in skip) { visited++ }
    END { print visited + 0 }')
}

# measure_scan: runs the service over BENCH_SCAN_PASSES whole passes; sets
# SCAN_SERVICE_MS and SCAN_SERVER_MS (CPU per pass) and SCAN_WALKS_MS (a
# cycle's length less its sleeps, from when the pass events arrived).
measure_scan() {
  local passes=${BENCH_SCAN_PASSES:-3} server mark service s0 s1 w0 w1 t0 t1 base0 base1 tb0 tb1
  BENCH_SCAN_PASSES_USED=$passes
  server=$(wineserver_pid) || fail "no wineserver for $WINEPREFIX"
  base0=$(cpu_us_of "$server") tb0=$(now_ms)
  sleep 5
  base1=$(cpu_us_of "$server") tb1=$(now_ms)

  mark=$(event_mark)
  start_service
  service=$(linux_pid_of LarkspireCPU.exe) || fail "no Linux process for the service"
  count_visited
  local seen=0 n arrivals=() due=1 want=$((passes + 1)) reading=0 limit
  limit=$(($(now_ms) + (passes + 2) * 20000))
  # Readings 5 s after the first and after the last pass event: in the
  # middle of a sampling sleep, when the service is idle, so that exactly
  # PASSES passes lie between them.
  while [ "$reading" -lt 2 ]; do
    [ "$(now_ms)" -lt "$limit" ] || fail "the pass events stopped coming"
    n=$(events_since "$mark" | awk '$1 == 1204' | wc -l)
    while [ "$seen" -lt "$n" ]; do arrivals+=("$(now_ms)"); seen=$((seen + 1)); done
    if [ "$reading" -eq 0 ] && [ "$seen" -ge 1 ] && [ $(($(now_ms) - arrivals[0])) -ge 5000 ]; then
      s0=$(cpu_us_of "$service") w0=$(cpu_us_of "$server") t0=$(now_ms) reading=1
    elif [ "$reading" -eq 1 ] && [ "$seen" -ge "$want" ] && [ $(($(now_ms) - arrivals[want - 1])) -ge 5000 ]; then
      s1=$(cpu_us_of "$service") w1=$(cpu_us_of "$server") t1=$(now_ms) reading=2
    fi
    sleep 0.05
  done
  stop_service

  local rate_x1000=$(((base1 - base0) * 1000 / (tb1 - tb0)))
  SCAN_SERVICE_MS=$(awk -v d=$((s1 - s0)) -v p="$passes" 'BEGIN { printf "%.2f", d / p / 1000 }')
  SCAN_SERVER_MS=$(awk -v d=$((w1 - w0)) -v b=$((rate_x1000 * (t1 - t0) / 1000)) -v p="$passes" \
    'BEGIN { v = (d - b) / p / 1000; printf "%.1f", v < 0 ? 0 : v }')
  SCAN_WALKS_MS=$(((arrivals[want - 1] - arrivals[0]) / passes - 11000))
}
