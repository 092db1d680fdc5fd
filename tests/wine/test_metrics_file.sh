#!/bin/bash
# What monitoring reads, on the real exe under fine control:
# - with MetricsFolder set, larkspire_cpu.prom is there after a pass and
#   passes `promtool check metrics` (Debian's prometheus package) with no
#   problem; it shows one held thread of the spinner while it is held and
#   none once it has ended, and the throttle counted; no temporary file
#   stays beside it;
# - `-status csv` parses with Python's csv module, header first, and names
#   the held thread with every field.
source "$(dirname "$0")/lib.sh"

command -v promtool >/dev/null || fail "promtool is missing: scripts/install-deps.sh installs it"
remove_service_at_exit
install_fresh

start_spinner 1 100 0 1
pid=$SPINNER_PID tid=$SPINNER_TIDS cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
folder="$TEST_TMP/textfile inputs"
mkdir -p "$folder"
metrics="$folder/larkspire_cpu.prom"
note "spinner pid $pid, spinning $tid, $cpus processors, threshold $threshold%, metrics in $(win_path "$folder")"
reg_set FineControl 1
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"
reg_set MetricsFolder "$(win_path "$folder")"

# wait_for_metrics SECONDS EXTENDED-REGEX: until a line of the file matches.
wait_for_metrics() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    [ -f "$metrics" ] && grep -qE "$2" "$metrics" && return 0
    sleep 0.1
  done
  fail "no line [$2] in the metrics file within $1 s: $(cat "$metrics" 2>/dev/null || echo '(none)')"
}

check_metrics() { # WHEN
  local problems
  problems=$(promtool check metrics <"$metrics" 2>&1) || fail "$1: promtool check metrics: $problems"
  [ -z "$problems" ] || fail "$1: promtool check metrics found: $problems"
  # A pass may be renaming its new file into place just then.
  local i files
  for ((i = 0; i < 3; i++)); do
    files=$(ls -A "$folder")
    [ "$files" == larkspire_cpu.prom ] && break
    sleep 0.2
  done
  expect_eq "$1: files in the folder" "larkspire_cpu.prom" "$files"
}

start_service
held='^larkspire_cpu_threads_held\{image="spinner\.exe",rule="application"\} 1$'
wait_for_metrics 40 "$held"
check_metrics "while held"
expect_contains "controller" 'larkspire_cpu_controller_info{controller="fine"} 1' "$(cat "$metrics")"
expect_contains "begin event counted" 'larkspire_cpu_events_total{id="1810"} 1' "$(cat "$metrics")"
note "while held: $(grep -E '^larkspire_cpu_(threads_held|ledger|last_pass)' "$metrics" | tr '\n' ';')"

run_exe -status csv
expect_eq "-status csv status" 0 "$RUN_STATUS"
note "-status csv:
$RUN_OUT"
parsed=$(python3 -c '
import csv, sys
rows = list(csv.reader(sys.stdin))
print(",".join(rows[0]))
for row in rows[1:]:
    print("|".join(row))
' <<<"$RUN_OUT") || fail "-status csv does not parse: $RUN_OUT"
expect_match "-status csv, as Python reads it" \
  "time,image,pid,tid,target,load,suspend,run,floor,controller,since,rule,budget,yielding,session,account
[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\|spinner\\.exe\\|$pid\\|$tid\\|$threshold\\.00%\\|([0-9]+\\.[0-9]{2}%|-)\\|[0-9]+ms\\|[0-9]+ms\\|([0-9]+\\.[0-9]{2}%|-)\\|fine\\|[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\|-\\|-\\|-\\|1\\|[^ |\\\\]+\\\\$(whoami)" \
  "$parsed"

kill "$SPINNER_JOB"
wait "$SPINNER_JOB" 2>/dev/null
for ((i = 0; i < 200; i++)); do
  [ -z "$(reg_value "$SERVICE_KEY\\Status" "$tid")" ] && break
  sleep 0.1
done
# The end event comes just before the Status value goes: a pass between
# the two may still show the thread.
for ((i = 0; i < 300; i++)); do
  grep -qE '^larkspire_cpu_events_total\{id="1811"\} 1$' "$metrics" &&
    ! grep -qE '^larkspire_cpu_threads_held' "$metrics" && break
  sleep 0.1
done
grep -E '^larkspire_cpu_threads_held' "$metrics" && fail "a held thread after its end: $(cat "$metrics")"
expect_contains "end event counted" 'larkspire_cpu_events_total{id="1811"} 1' "$(cat "$metrics")"
expect_contains "the throttle counted" 'larkspire_cpu_throttles_total{image="spinner.exe"} 1' "$(cat "$metrics")"
check_metrics "after the end"
stop_service
note "metrics file and -status csv as expected"
