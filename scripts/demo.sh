#!/usr/bin/env bash
# The service at work under Wine: builds LarkspireCPU.exe if needed, installs
# it into a private Wine prefix (build/demo) with a short sampling period,
# starts it and a small spinning application, and shows one row per second,
# each spinning thread's load (from its CPU time) against its own target and
# with several threads the application's total against its threshold, the
# events as they are written, the commands the service ran and the
# statistics; then stops and removes the service, plots load against target
# and sums up how closely each thread and the application were held
# (scripts/hold-summary.pl).
#
#   scripts/demo.sh [--classic] [SECONDS] [SPINNING_THREADS] [DUTY_PCT]
#
# The service runs with fine control (Parameters\FineControl = 1) unless
# --classic asks for the classic controller.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
controller=fine
if [[ ${1:-} == --classic ]]; then controller=classic; shift; fi
watch_seconds=${1:-60}
spinning=${2:-1}
duty=${3:-100}
for number in "$watch_seconds" "$spinning" "$duty"; do
  [[ $number =~ ^[0-9]+$ ]] ||
    { echo "usage: scripts/demo.sh [--classic] [SECONDS] [SPINNING_THREADS] [DUTY_PCT]" >&2; exit 2; }
done

echo "== checking the Debian packages the demo needs"
scripts/install-deps.sh

# make's progress, one line for every tenth of the way, and nothing else;
# the whole output stays in the log.
build_log="$root/build/demo-build.log"
show_progress() {
  tee "$build_log" | awk '
    /^\[ *[0-9]+%\]/ {
      percent = $0; sub(/^\[ */, "", percent); sub(/%.*/, "", percent)
      if (percent + 0 >= next_step) {
        step = $0; sub(/^\[ *[0-9]+%\] */, "", step)
        sub(/CMakeFiles\/[^\/]*\.dir\//, "", step); sub(/\.obj$/, "", step)
        printf "   %3d%%  %s\n", percent, step; fflush()
        while (next_step <= percent + 0) next_step += 10
      }
    }'
}
echo "== building LarkspireCPU.exe and its helpers (windows preset)"
mkdir -p build
cmake --preset windows > "$build_log" 2>&1 || { cat "$build_log"; exit 1; }
cmake --build --preset windows --target LarkspireCPU spinner recorder thread_probe 2>&1 | show_progress ||
  { echo "build failed; see $build_log" >&2; exit 1; }

export LARKSPIRE_BUILD_DIR="$root/build/demo"
export LARKSPIRE_EXE="$root/build/windows/LarkspireCPU.exe"
export LARKSPIRE_TOOLS="$root/build/windows/tools"
mkdir -p "$LARKSPIRE_BUILD_DIR"

echo "== starting a Wine session in $LARKSPIRE_BUILD_DIR/wineprefix"
[ -f "$LARKSPIRE_BUILD_DIR/wineprefix/system.reg" ] ||
  echo "   (a new prefix takes Wine a few seconds to create)"
bash tests/wine/session.sh start
source tests/wine/lib.sh
on_exit 'bash "$WINE_TESTS_DIR/session.sh" stop >/dev/null'

# Every entry the service writes, as it arrives, with Wine's trace escapes
# (a backslash or a quote written as \\ or \") undone.
follow_events() {
  tail --pid=$$ -n0 -F "$SESSION_LOG" 2>/dev/null | parse_events |
    perl -pe '$|=1; s/\\(["\\])/$1/g' |
    while read -r id type text; do
      case $type in
        0x0001) type=error ;; 0x0002) type=warning ;; 0x0004) type=information ;;
      esac
      echo "   event $id $type: $text"
    done
}
follow_events &
on_exit "kill $! 2>/dev/null"

echo "== LarkspireCPU.exe -install"
ensure_removed
wine_run reg delete "$SERVICE_KEY" /f > /dev/null 2>&1 || true
run_exe -install
printf '   %s' "$RUN_OUT"

# The spinner tells how many processors Wine reports; a spinning thread is
# 100/N percent of the machine, and the threshold is half of that.
start_spinner "$spinning" "$duty" 0 1
cpus=$SPINNER_CPUS
thread_load=$((100 * duty / 100 / cpus))
threshold=$((thread_load / 2))
((threshold < 3)) && threshold=3
sample_seconds=10
app_load=$(perl -e "printf '%.1f', $spinning * $duty / $cpus")
threads="$spinning thread$( ((spinning == 1)) || echo s)"
echo "== spinner.exe: $threads at $duty% of one processor, pid $SPINNER_PID"
echo "   Wine reports $cpus processors: one thread at $duty% is $(perl -e "printf '%.1f', $duty / $cpus")%" \
  "of the machine, the application about $app_load%"
echo "   CPUThresholdPct $threshold, MainSampleTime $sample_seconds s: the application's budget is" \
  "$threshold% of the machine,"
echo "   divided among its throttled threads: each one's own target is $threshold% / the live throttles"

use_recorder
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime "$sample_seconds"
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
reg_set ThreadOverloadActionStop "$RECORDER_PREFIX stop"
if [ "$controller" == fine ]; then
  reg_set FineControl 1
  echo "   controller: fine control (Parameters\\FineControl = 1); scripts/demo.sh --classic runs the classic one"
else
  echo "   controller: classic (Parameters\\FineControl not set); without --classic the demo runs fine control"
fi

# The throttles that are live now, from the commands the service ran: a
# thread whose last command was a start. One thread id per line.
live_throttles() {
  [ -f "$RECORDER_LOG" ] || return 0
  tr -d '\r' < "$RECORDER_LOG" | awk '
    !/^\t/ {
      for (i = 4; i <= NF; i++) if ($i ~ /^TID=/) live[substr($i, 5)] = ($3 == "start")
    }
    END { for (tid in live) if (live[tid]) print tid }'
}

# A thread's own target while it is throttled: the budget divided among the
# live throttles, cut to the hundredth of a percent for fine control (at
# least 0.01%); the classic controller divides in whole percent and aims at
# 1% at least.
own_target() { # LIVE_COUNT
  if [ "$controller" == fine ]; then
    perl -e "my \$t = int($threshold * 100 / $1); printf '%.2f', (\$t ? \$t : 1) / 100"
  else
    local target=$((threshold / $1))
    echo $((target < 1 ? 1 : target))
  fi
}

show_status_key() {
  local status
  if status=$(wine_run reg query "$SERVICE_KEY\\Status" /s 2>/dev/null) && [ -n "$status" ]; then
    echo "   reg query $SERVICE_KEY\\Status /s:"
    sed -e '/^$/d' -e 's/^/     /' <<<"$status"
  else
    echo "   (the Status key holds no value at this moment)"
  fi
}

echo "== net start LarkspireCPU"
start_service

# Second by second, from the threads' own CPU time: thread_probe reads every
# spinning thread's kernel plus user time once a second, all at one instant,
# paced by the precise clock. A thread uses at most one processor, 100/N
# percent of the machine; CPU time counts in 10-ms steps, so a second's
# reading can come out a step above that, and is capped there.
samples="$LARKSPIRE_BUILD_DIR/demo-samples.csv"
trace="$LARKSPIRE_BUILD_DIR/demo-cpu-trace.txt"
echo "seconds,tid,share_of_one_cpu_pct,machine_load_pct,target_pct" > "$samples"
: > "$trace"
"$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/thread_probe.exe" cpu-trace "${SPINNER_TIDS// /,}" 1000 \
  $((watch_seconds + 1)) < /dev/null > "$trace" 2>/dev/null &
trace_job=$!
on_exit "kill $trace_job 2>/dev/null"

# trace_line N: the Nth reading (the first is second 0), "MS CPU_MS,...";
# waits for it.
trace_line() {
  local i line
  for ((i = 0; i < 100; i++)); do
    line=$(tr -d '\r' < "$trace" | sed -n "$1p")
    [[ "$line" =~ ^ms=([0-9.]+)\ cpu_ms=([0-9,]+)$ ]] &&
      { echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"; return 0; }
    sleep 0.05
  done
  return 1
}

tids=($SPINNER_TIDS)
shown_threshold="$threshold%"
[ "$controller" == fine ] && shown_threshold="$threshold.00%"
several=$(( ${#tids[@]} > 1 ))
# Loads in hundredths of a percent of the machine, as fine control measures
# them; the classic controller's targets are whole percent.
header=$(printf '%6s' time)
units=$(printf '%6s' '')
for tid in "${tids[@]}"; do
  header+=$(printf '  %-22s' "thread $tid")
  units+=$(printf '  %7s %7s %6s' "one CPU" machine target)
done
if ((several)); then
  header+=$(printf '  %-17s' application)
  units+=$(printf '  %7s %9s' total threshold)
fi
echo "   $header"
echo "   $units"

read -r last_ms cpu_list < <(trace_line 1) || { echo "   thread_probe gave no reading" >&2; exit 1; }
IFS=, read -r -a last_cpu <<< "$cpu_list"
throttled_since=
status_shown=
ever_throttled=
unthrottled_sum=0
unthrottled_count=0
for ((second = 1; second <= watch_seconds; second++)); do
  read -r now_ms cpu_list < <(trace_line $((second + 1))) ||
    { echo "   (no reading for second $second: a spinning thread has ended)"; break; }
  IFS=, read -r -a cpu <<< "$cpu_list"
  live=$(live_throttles)
  live_count=$(grep -c . <<<"$live" || true)
  row=$(printf '%5ss' "$second")
  app_machine=0
  for ((i = 0; i < ${#tids[@]}; i++)); do
    tid=${tids[i]}
    read -r share machine < <(perl -e '
      my ($cpu, $ms, $cpus) = @ARGV;
      my $share = 100 * $cpu / $ms;
      $share = 100 if $share > 100;
      printf "%.1f %.2f\n", $share, $share / $cpus;' \
      "$((cpu[i] - last_cpu[i]))" "$(perl -e "print $now_ms - $last_ms")" "$cpus")
    app_machine=$(perl -e "printf '%.2f', $app_machine + $machine")
    target=
    grep -qx "$tid" <<<"$live" && target=$(own_target "$live_count")
    shown_target=-
    [ -n "$target" ] && shown_target="$target%"
    row+=$(printf '  %6s%% %6s%% %6s' "$share" "$machine" "$shown_target")
    echo "$second,$tid,$share,$machine,$target" >> "$samples"
  done
  ((several)) && row+=$(printf '  %6s%% %9s' "$app_machine" "$shown_threshold")
  echo "   $row"
  last_cpu=("${cpu[@]}")
  last_ms=$now_ms
  # The application's mean load before anything was throttled, for the
  # closing line when nothing is.
  if ((live_count == 0)) && [ -z "$ever_throttled" ]; then
    unthrottled_sum=$(perl -e "print $unthrottled_sum + $app_machine")
    unthrottled_count=$((unthrottled_count + 1))
  fi
  if ((live_count > 0)); then
    ever_throttled=1
    [ -n "$throttled_since" ] || throttled_since=$second
    # Once, after the throttle's first control periods.
    if [ -z "$status_shown" ] && ((second - throttled_since >= 5)); then
      show_status_key
      status_shown=1
    fi
  fi
done
kill "$trace_job" 2>/dev/null || true

echo "== net stop LarkspireCPU"
stop_began=$(date +%s%3N)
wine_run net stop "$SERVICE" > /dev/null 2>&1 || true
wait_for_state STOPPED 40
echo "   stopped $(($(date +%s%3N) - stop_began)) ms after the stop control"
sleep 1
for tid in $SPINNER_TIDS; do
  before=$(spinner_loops "$tid"); sleep 0.6; after=$(spinner_loops "$tid")
  [ "${after:-0}" -gt "${before:-0}" ] && state=running || state="not running"
  echo "   thread $tid after the stop: $state"
done

# Each command line is the recorder's own path and log followed by what the
# service appended; the recorder's lines of inherited variables are left out.
# Both commands carry the load the thread showed when it was detected.
echo "== commands the service ran (ThreadOverloadActionStart and ...Stop, both recorder.exe)"
commands=
[ -f "$RECORDER_LOG" ] &&
  commands=$(tr -d '\r' < "$RECORDER_LOG" | awk '
    !/^\t/ {
      $1 = ""; $2 = ""; sub(/^ +/, "")
      load = $3
      print "   " $0 (load ~ /%$/ ? "   (" load ": the load found at detection)" : "")
    }')
echo "${commands:-   none}"

echo "== statistics (Statistics\\Count: throttles begun; Statistics\\Time: time throttled)"
statistics=$(reg_dump "$SERVICE_KEY\\Statistics" | perl -F'\|' -lane '
  next unless @F == 4;
  my ($key, $image, $data) = ($F[0], $F[1], hex $F[3]);
  if ($key eq "Count") { $count{$image} = $data } else { $time{$image} = $data }
  END {
    for my $image (sort keys %{{ %count, %time }}) {
      my $seconds = $time{$image} // 0;
      printf "   %s: %d throttle%s, %d:%02d throttled\n", $image, $count{$image} // 0,
        ($count{$image} // 0) == 1 ? "" : "s", $seconds / 60, $seconds % 60;
    }
  }')
echo "${statistics:-   none}"

echo "== LarkspireCPU.exe -remove"
run_exe -remove
printf '   %s' "$RUN_OUT"

plot="$LARKSPIRE_BUILD_DIR/demo-load.svg"
if [ "$controller" == fine ]; then
  aim="fine control: each throttled thread aims at $threshold% divided among the live throttles"
else
  aim="classic control: each throttled thread aims at $threshold% divided among the live throttles, in whole percent"
fi
bash scripts/plot-load.sh "$samples" "$plot" "$threshold" \
  "spinner.exe: $threads at $duty% of one processor, on $cpus processors" "$aim"
echo "== plot of load against target: $plot"

if [ -n "$ever_throttled" ]; then
  echo "== how closely the throttled threads were held (loads in % of the machine, from their CPU time)"
  perl scripts/hold-summary.pl "$samples" "$threshold"
  exit 0
fi

# Why nothing was throttled, by the rules of the controller that ran: the
# application must be above its threshold, and then a thread above the
# per-thread threshold (the base threshold divided among the application's
# throttles, at least 2%; under fine control also at most 90% of one
# processor). The classic controller compares whole percent, fine control
# hundredths.
mean=$(perl -e "printf '%.2f', $unthrottled_count ? $unthrottled_sum / $unthrottled_count : 0")
thread_mean=$(perl -e "printf '%.2f', $mean / ($spinning || 1)")
if [ "$controller" == fine ]; then
  app_measured="$mean%"
  app_above=$(perl -e "print $mean > $threshold ? 1 : 0")
  thread_threshold=$(perl -e '
    my ($base, $cpus) = @ARGV;
    my $t = $base < 2 ? 2 : $base;
    my $cap = 90 / $cpus;
    printf "%.2f", $t < $cap ? $t : $cap;' "$threshold" "$cpus")
  thread_above=$(perl -e "print $thread_mean > $thread_threshold ? 1 : 0")
else
  whole=$(perl -e "print int($mean)")
  app_measured="about $mean%, $whole% in the whole percent the classic controller measures,"
  app_above=$((whole > threshold ? 1 : 0))
  thread_threshold=$((threshold < 2 ? 2 : threshold))
  thread_above=$(perl -e "print int($thread_mean) > $thread_threshold ? 1 : 0")
fi
if ((watch_seconds < sample_seconds + 4)); then
  why="the $watch_seconds s watched are too short for the $sample_seconds-s sampling period and the 2-s measure of each thread that come before a throttle"
elif ((spinning == 0 || app_above == 0)); then
  why="spinner.exe used $app_measured of the machine, not above its threshold of $threshold%"
elif ((thread_above == 0)); then
  why="spinner.exe was above its threshold of $threshold%, but each of its threads used about $thread_mean%, not above the per-thread threshold of $thread_threshold%"
else
  why="the application and its threads were above their thresholds; the events above say what the service met"
fi
echo "== nothing was throttled: $why"
