#!/bin/bash
# Fine control's quick look between passes, at the default sampling period
# (30 s) beside 300 idle processes:
# (a) with no runaway, the service's CPU over 90 s, printed beside the
#     classic controller's over the same 90 s (measured at the end), and at
#     most half of it (a look that read the list every period would cost
#     more than the classic scan);
# (b) a new spinner's start command within 6 s of its start (a pass alone
#     would take up to a period and a detection window, 32 s and more);
# (c) the same on a machine kept full by excluded busy programs (a
#     spinner cannot raise a full machine's load);
# (d) a spinner released by its calm exit, whose watch has ended (two passes
#     later), held again within 4 s of its return (its start command within
#     5 s).
# The machine's load is read from the host's first N processors: run on
# cores kept free of other work (on-cores.sh, as-processors.sh).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/bench_scan_lib.sh"

remove_service_at_exit
install_fresh
cpus=$(wine_processors)
threshold=$(scan_threshold "$cpus") || exit $?
exceptions="$SERVICE_KEY\\Parameters\\Exceptions"
applications="$SERVICE_KEY\\Parameters\\Applications"

idlers=()
for ((i = 0; i < 300; i++)); do
  "$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/idler.exe" </dev/null >/dev/null 2>&1 &
  idlers+=($!)
  ((i % 20 == 19)) && sleep 0.3
done
on_exit 'kill "${idlers[@]}" 2>/dev/null'
for ((i = 0; i < 120; i++)); do
  count_visited
  [ "$VISITED" -ge 300 ] && break
  sleep 0.5
done
note "$VISITED processes visited, $cpus processors, threshold $threshold%"

# service_cpu_ms SECONDS: the service's Linux CPU over that long, in ms.
service_cpu_ms() {
  local pid before after
  pid=$(linux_pid_of LarkspireCPU.exe) || fail "no Linux process for the service"
  before=$(cpu_us_of "$pid")
  sleep "$1"
  after=$(cpu_us_of "$pid")
  echo $(((after - before) / 1000))
}

reg_set FineControl 1
reg_set CPUThresholdPct "$threshold"
reg_set -k "$exceptions" batch.exe ""
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
reg_set ThreadOverloadActionStop "$RECORDER_PREFIX stop"
start_service
sleep 5
fine_ms=$(service_cpu_ms "${QUICK_LOOK_IDLE_SECONDS:-90}")
note "(a) fine control's CPU over 90 s with no runaway: $fine_ms ms"

# held_within IMAGE SECONDS: waits for IMAGE's start command; fails after
# SECONDS from now; sets HELD_MS to the milliseconds it took.
held_within() {
  local from found=
  from=$(now_ms)
  while [ $(($(now_ms) - from)) -le $(($2 * 1000)) ]; do
    grep -q " start ${1//./\\.} " "$RECORDER_LOG" 2>/dev/null && { found=1; break; }
    sleep 0.05
  done
  HELD_MS=$(($(now_ms) - from))
  [ -n "$found" ] || fail "$1 not held within $2 s of its start; the recorder has:
$(tr -d '\r' <"$RECORDER_LOG" 2>/dev/null)
Status: $(reg_dump "$SERVICE_KEY\\Status")"
}

SPINNER_IMAGE=fresh.exe start_spinner 1 100 0 0
fresh_job=$SPINNER_JOB
held_within fresh.exe 6
note "(b) a new spinner held after $HELD_MS ms"
kill "$fresh_job"

SPINNER_IMAGE=batch.exe start_spinner "$cpus" 100 0 0
batch_job=$SPINNER_JOB
sleep 4
SPINNER_IMAGE=full.exe start_spinner 1 100 0 0
full_job=$SPINNER_JOB
held_within full.exe 6
note "(c) on a machine kept full by $cpus excluded busy threads, a new spinner held after $HELD_MS ms"
kill "$full_job" "$batch_job"
# A load that ends within the control period a new one begins in hides the
# new one's rise from the look: the next spinner comes a few periods later.
sleep 5

pause="$TEST_TMP/back.pause"
reg_set -k "$applications" back.exe "$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 30 / n }')"
SPINNER_PAUSE_FILE=$pause SPINNER_IMAGE=back.exe start_spinner 1 100 0 0
held_within back.exe 6
sleep 4
touch "$pause"
wait_for_line "$RECORDER_LOG" ' stop back\.exe ' 10 >/dev/null
# The watch lasts until a pass begun after the release has walked its list.
sleep 66
: >"$RECORDER_LOG"
rm -f "$pause"
# The hold within 4 s, and 1 s for its start command to run.
held_within back.exe 5
note "(d) a spinner back after its watch: its start command after $HELD_MS ms"

stop_service
reg_set FineControl 0
reg_set CPUThresholdPct 3
start_service
sleep 5
classic_ms=$(service_cpu_ms 90)
stop_service
note "(a) the classic controller's CPU over 90 s: $classic_ms ms"
[ $((fine_ms * 2)) -le "$classic_ms" ] ||
  fail "fine control's $fine_ms ms is more than half the classic controller's $classic_ms ms"
