#!/usr/bin/env bash
# The Wine soak: one life of the real service, with fine control, on a
# machine whose programs and spinning threads come and go, for HOURS.
#
#   scripts/soak-wine.sh HOURS [INTERVAL_MINUTES]
#
# HOURS may have decimals (0.2 is 12 minutes). Every INTERVAL_MINUTES
# (default 60, or $SOAK_INTERVAL_MIN; decimals allowed) it prints one line
# of figures: the service's and the warden's threads, handles and working
# set, the throttles begun and live, and the load programs running. The
# service is started once and stopped only at the end; its start and stop
# commands are the recorder (tests/wine/recorder.cpp), so that at the end
# the statistics can be checked against every command it ran: each start
# has its stop, Statistics\Count is the number of starts of each image and
# Statistics\Time the sum of their stops' Time. After the stop no thread of
# a load program is suspended and the ledger holds nothing. Exits 1 when a
# check fails (also when the service's life or its warden was cut short).
#
# The load: copies of spinner.exe under a few image names, started at
# random moments with 1 to 3 threads busy 100% (some at 5%, under every
# threshold), living 1 to 8 minutes; in half of them each spinning thread
# ends after 20 to 120 s and a new one takes its place; one in five is
# killed before its end. At most SOAK_PROGRAMS (default 3) run at once.
#
# It uses the windows preset's build (built first) and a prefix of its own
# under build/soak-wine, where each run keeps a folder with its figures,
# the recorder's log and the session log. SOAK_SEED picks the random
# choices (printed). Not part of ctest: run it by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { echo "usage: $0 HOURS [INTERVAL_MINUTES]" >&2; exit 2; }
[ $# -ge 1 ] && [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage
hours=$1
interval_min=${2:-${SOAK_INTERVAL_MIN:-60}}
[[ $interval_min =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage
life_s=$(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')
interval_s=$(awk -v m="$interval_min" 'BEGIN { printf "%d", m * 60 }')
[ "$life_s" -ge 60 ] && [ "$interval_s" -ge 10 ] || { echo "a soak lasts at least a minute, reports at least 10 s apart" >&2; exit 2; }

scripts/install-deps.sh cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  mingw-w64-x86-64-dev wine64 >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target LarkspireCPU spinner recorder thread_probe >/dev/null

# A prefix, an exe (and so a ledger) and a session of its own, so that a
# soak and the test suite can run side by side.
soak_dir=$root/build/soak-wine
mkdir -p "$soak_dir"
cp build/windows/LarkspireCPU.exe "$soak_dir/LarkspireCPU.exe"
export LARKSPIRE_BUILD_DIR=$soak_dir
export LARKSPIRE_EXE=$soak_dir/LarkspireCPU.exe
export LARKSPIRE_TOOLS=$root/build/windows/tools
run_dir=$soak_dir/run-$(date -u +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"

set +eu
source tests/wine/lib.sh
source tests/wine/kill_lib.sh
set -u
bash tests/wine/session.sh start >/dev/null || fail "the Wine session did not start"
on_exit 'bash "$WINE_TESTS_DIR/session.sh" stop >/dev/null; cp "$SESSION_LOG" "$run_dir/wine-session.log" 2>/dev/null'

seed=${SOAK_SEED:-$(date +%s)}
RANDOM=$seed
images=(soak-alpha.exe soak-beta.exe soak-gamma.exe soak-delta.exe)
for image in "${images[@]}"; do cp "$LARKSPIRE_TOOLS/spinner.exe" "$TEST_TMP/$image"; done
image_list=$(IFS=,; echo "${images[*]}")
max_programs=${SOAK_PROGRAMS:-3}

# The processor count Wine reports, from a spinner that ends at once.
cpus=$(wine_run "$TEST_TMP/${images[0]}" 0 0 1 0 | sed -n 's/^pid=[0-9]* cpus=\([0-9]*\) .*/\1/p')
[ -n "$cpus" ] || fail "the spinner did not say how many processors there are"
# A busy thread must be a runaway: 3 points, or half a processor where 3
# is more than that (from 17 processors on), the lowest base threshold.
threshold=$(awk -v n="$cpus" 'BEGIN { t = 3; if (50 / n < t) t = int(5000 / n + 0.999) / 100; printf "%.2f", t }')

remove_service_at_exit
install_fresh
reg_set FineControl 1
reg_set MainSampleTime 10
reg_set CPUThresholdPct "$threshold"
RECORDER_LOG=$run_dir/recorder.log
RECORDER_PREFIX="$(win_path "$LARKSPIRE_TOOLS/recorder.exe") $(win_path "$RECORDER_LOG")"
: >"$RECORDER_LOG"
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
reg_set ThreadOverloadActionStop "$RECORDER_PREFIX stop"
mark=$(event_mark)
start_service
service_pid=$(service_linux_pid)
[ -n "$service_pid" ] || fail "no service process after the start"

report=$run_dir/figures.txt
say() { echo "$*" | tee -a "$report"; }
say "soak: $hours h, figures every $interval_min min, $cpus processors, CPUThresholdPct $threshold (fine control), seed $seed, at most $max_programs load programs"
say "run folder: $run_dir"

# ---- The load ---------------------------------------------------------------
declare -A program_end=() program_kill=()
launched=0 killed=0
launch_program() {
  local image=${images[RANDOM % ${#images[@]}]} threads=$((1 + RANDOM % 3)) duty=100
  local lifetime=$((60 + RANDOM % 421)) thread_life=0
  [ $((RANDOM % 4)) -eq 0 ] && duty=5
  [ $((RANDOM % 2)) -eq 0 ] && thread_life=$((20 + RANDOM % 101))
  "$WINE_TESTS_DIR/wine-run" "$TEST_TMP/$image" "$threads" "$duty" "$lifetime" 1 "" 0 "$thread_life" \
    </dev/null >/dev/null 2>&1 &
  local job=$!
  disown "$job"  # no "Killed" line for the ones killed on purpose
  program_end[$job]=$(($(date +%s) + lifetime))
  program_kill[$job]=$([ $((RANDOM % 5)) -eq 0 ] && echo $(($(date +%s) + RANDOM % lifetime)) || echo 0)
  on_exit "kill $job 2>/dev/null"
  launched=$((launched + 1))
}
tend_load() {
  local job now
  now=$(date +%s)
  for job in "${!program_end[@]}"; do
    if ! kill -0 "$job" 2>/dev/null; then
      unset "program_end[$job]" "program_kill[$job]"
    elif [ "${program_kill[$job]}" -gt 0 ] && [ "$now" -ge "${program_kill[$job]}" ]; then
      kill -KILL "$job" 2>/dev/null && killed=$((killed + 1))
      program_kill[$job]=0
    fi
  done
  # Now and then a new one, up to the limit.
  if [ "${#program_end[@]}" -lt "$max_programs" ] && [ $((RANDOM % 3)) -eq 0 ]; then launch_program; fi
}

# ---- Figures ------------------------------------------------------------------
# figures_of ROLE: "threads handles working_set_kb" of the service (child=0)
# or the warden (child=1), "- - -" when it is not there.
figures_of() {
  local want=$1 line
  line=$(thread_probe figures LarkspireCPU.exe 2>/dev/null | awk -v c="$want" '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
    f["child"] == c { print f["threads"], f["handles"], f["working_set_kb"]; exit }')
  echo "${line:--  - -}"
}
starts() { grep -c ' start ' "$RECORDER_LOG" || true; }
stops() { grep -c ' stop ' "$RECORDER_LOG" || true; }
live_throttles() { reg_dump "$SERVICE_KEY\\Status" | grep -c '|REG_SZ|' || true; }
warden_pid() { our_processes | awk '$2 == "warden" { print $1; exit }'; }

header="elapsed  service:threads handles ws_kb  warden:threads handles ws_kb  throttles:begun live  programs:running started killed"
say "$header"
first_line= last_line= warden_restarts=0 broken=
warden_before=$(warden_pid)
print_figures() {
  local elapsed_s=$1 service warden line
  read -r -a service <<<"$(figures_of 0)"
  read -r -a warden <<<"$(figures_of 1)"
  line=$(printf '%5.2fh  %7s %7s %7s  %7s %7s %7s  %6s %4s  %4s %4s %4s' \
    "$(awk -v s="$elapsed_s" 'BEGIN { print s / 3600 }')" "${service[@]}" "${warden[@]}" \
    "$(starts)" "$(live_throttles)" "${#program_end[@]}" "$launched" "$killed")
  say "$line"
  [ -n "$first_line" ] || first_line=$line
  last_line=$line
}

# ---- The life -----------------------------------------------------------------
start_s=$(date +%s)
next_report=$start_s
end_s=$((start_s + life_s))
while :; do
  now=$(date +%s)
  [ "$now" -ge "$end_s" ] && break
  if [ "$now" -ge "$next_report" ]; then
    print_figures $((now - start_s))
    next_report=$((next_report + interval_s))
  fi
  tend_load
  # One life: the service's process never changes; the warden may be
  # started again by the service (counted), but must be there.
  if [ "$(service_linux_pid)" != "$service_pid" ]; then broken="the service's process ended after $((now - start_s)) s"; break; fi
  warden_now=$(warden_pid)
  if [ -n "$warden_now" ] && [ "$warden_now" != "$warden_before" ]; then
    warden_restarts=$((warden_restarts + 1)); warden_before=$warden_now
  fi
  sleep 5
done
print_figures $(($(date +%s) - start_s))

# ---- The end: stop, then check -------------------------------------------------
problems=()
[ -z "$broken" ] || problems+=("$broken")
[ "$warden_restarts" -eq 0 ] || problems+=("the warden was started again $warden_restarts times")
# The last throttles' threads must be alive to be checked: the running
# programs stay until after the stop.
stop_service
for ((i = 0; i < 100 && $(stops) < $(starts); i++)); do sleep 0.1; done
held=$(thread_probe held "$image_list") || fail "thread_probe held: $held"
[ "$(sed -n 1p <<<"$held")" == held=0 ] || problems+=("threads of the load still suspended after the stop: $held")
[ "$(ledger_busy)" -eq 0 ] || problems+=("the ledger still lists $(ledger_busy) slots after the stop")

# Each start command has one stop command with the same facts. The account
# is empty where the owner could not be found (a program killed at its start).
commands=$(perl -ne '
  next unless /\s(start|stop) (\S+) (\d+)% PID=(\d+) TID=(\d+)(?: \S*)?(?: Time=(\d+):(\d\d))?\r?$/;
  print "$1 $2 $4 $5 ", (defined $6 ? $6 * 60 + $7 : 0), "\n";' "$RECORDER_LOG")
unpaired=$(awk '{ key = $2 " " $3 " " $4; n[key] += ($1 == "start") ? 1 : -1 }
  END { for (k in n) if (n[k] != 0) print k, n[k] }' <<<"$commands")
[ -z "$unpaired" ] || problems+=("start and stop commands do not pair up (image pid tid starts-stops): $unpaired")
say "commands: $(starts) starts, $(stops) stops"
for image in "${images[@]}"; do
  count=$(reg_value "$SERVICE_KEY\\Statistics\\Count" "$image")
  seconds=$(reg_value "$SERVICE_KEY\\Statistics\\Time" "$image")
  want_count=$(awk -v i="$image" '$1 == "start" && $2 == i' <<<"$commands" | wc -l)
  want_seconds=$(awk -v i="$image" '$1 == "stop" && $2 == i { s += $5 } END { print s + 0 }' <<<"$commands")
  say "$image: Statistics\\Count ${count:-none} Time ${seconds:-none}; commands: $want_count starts, $want_seconds s in their stops"
  [ $((${count:-0})) -eq "$want_count" ] || problems+=("$image: Statistics\\Count $((${count:-0})) for $want_count start commands")
  [ $((${seconds:-0})) -eq "$want_seconds" ] || problems+=("$image: Statistics\\Time $((${seconds:-0})) s for $want_seconds s in the stop commands")
done
say "events of the life (id type count): $(events_since "$mark" | awk '{ n[$1 " " $2]++ } END { for (k in n) printf "%s %d; ", k, n[k] }')"
say "first: $first_line"
say "last:  $last_line"

if [ ${#problems[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${problems[@]}" | tee -a "$report" >&2
  exit 1
fi
say "soak passed: one life of $(awk -v s="$life_s" 'BEGIN { printf "%.2f", s / 3600 }') h, $launched programs, nothing left suspended, statistics match the commands"
