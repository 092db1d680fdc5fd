#!/usr/bin/env bash
# The service at work under Wine: builds LarkspireCPU.exe if needed, installs
# it into a private Wine prefix (build/demo) with a short sampling period,
# starts it and a small spinning application, and shows second by second the
# application's per-thread CPU share against the throttle's target, the
# events as they are written, and the statistics at the end; then stops and
# removes the service and writes a plot of load against target.
#
#   scripts/demo.sh [SECONDS] [SPINNING_THREADS] [DUTY_PCT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
watch_seconds=${1:-60}
spinning=${2:-1}
duty=${3:-100}

scripts/install-deps.sh
echo "== building LarkspireCPU.exe (windows preset)"
cmake --preset windows > /dev/null
cmake --build --preset windows --target LarkspireCPU spinner recorder > /dev/null

export LARKSPIRE_BUILD_DIR="$root/build/demo"
export LARKSPIRE_EXE="$root/build/windows/LarkspireCPU.exe"
export LARKSPIRE_TOOLS="$root/build/windows/tools"
mkdir -p "$LARKSPIRE_BUILD_DIR"

echo "== starting a Wine session in $LARKSPIRE_BUILD_DIR/wineprefix"
bash tests/wine/session.sh start
source tests/wine/lib.sh
on_exit 'bash "$WINE_TESTS_DIR/session.sh" stop >/dev/null'

# Every entry the service writes, as it arrives: Wine prints each one on the
# session's stderr as a ReportEventA line followed by the text.
follow_events() {
  tail --pid=$$ -n0 -F "$SESSION_LOG" 2>/dev/null | perl -ne '
    BEGIN { $| = 1; %types = (1 => "error", 2 => "warning", 4 => "information"); }
    s/\r//g;
    if (/^(\w+):fixme:advapi:ReportEventA \(([^,]*),0x([0-9a-f]+),0x[0-9a-f]+,0x([0-9a-f]+)/) {
      $pending{$1} = sprintf "%d %s", hex $4, $types{hex $3};
    } elsif (/^(\w+):\w+:eventlog:ReportEventW L"(.*)"$/ && exists $pending{$1}) {
      print "   event $pending{$1}: $2\n";
      delete $pending{$1};
    }'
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
echo "== spinner.exe: $spinning thread(s) at $duty% of one processor, pid $SPINNER_PID"
echo "   Wine reports $cpus processors: one busy thread is $((100 / cpus))% of the machine"
echo "   CPUThresholdPct $threshold, MainSampleTime 10 s: the throttle aims at $threshold% of the"
echo "   machine for the application, that is $((threshold * cpus))% of one processor"

use_recorder
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
reg_set ThreadOverloadActionStop "$RECORDER_PREFIX stop"

echo "== net start LarkspireCPU"
start_service

# Second by second: each spinning thread's share of one processor, and of
# the machine against the target.
samples="$LARKSPIRE_BUILD_DIR/demo-samples.csv"
echo "seconds,tid,share_of_one_cpu_pct,machine_load_pct,target_pct" > "$samples"
declare -A last_cpu
for tid in $SPINNER_TIDS; do last_cpu[$tid]=$(spinner_cpu_ms "$tid"); done
last_ms=$(date +%s%3N)
began_ms=$last_ms
printf '   %6s  %-8s %14s %13s %8s\n' time thread "one CPU" machine target
for ((second = 1; second <= watch_seconds; second++)); do
  sleep 1
  now_ms=$(date +%s%3N)
  for tid in $SPINNER_TIDS; do
    cpu=$(spinner_cpu_ms "$tid")
    [ -z "$cpu" ] && continue
    share=$(((cpu - ${last_cpu[$tid]:-$cpu}) * 100 / (now_ms - last_ms)))
    machine=$(perl -e "printf '%.1f', $share / $cpus")
    printf '   %5ss  %-8s %13s%% %12s%% %7s%%\n' "$(((now_ms - began_ms) / 1000))" "$tid" \
      "$share" "$machine" "$threshold"
    echo "$(((now_ms - began_ms) / 1000)),$tid,$share,$machine,$threshold" >> "$samples"
    last_cpu[$tid]=$cpu
  done
  last_ms=$now_ms
done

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

echo "== commands the service ran"
sed 's/^/   /' "$RECORDER_LOG" 2>/dev/null || echo "   none"
echo "== statistics"
wine_run reg query "$SERVICE_KEY\\Statistics" /s |
  sed -n -e 's/^HKEY.*\\Statistics\\\(.*\)$/   \1:/p' -e 's/^    /     /p'

echo "== LarkspireCPU.exe -remove"
run_exe -remove
printf '   %s' "$RUN_OUT"

plot="$LARKSPIRE_BUILD_DIR/demo-load.svg"
perl scripts/plot-load.pl "$samples" "$plot" "one busy thread on $cpus processors"
echo "== plot of load against target: $plot"
