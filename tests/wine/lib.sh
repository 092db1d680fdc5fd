# Shared helpers of the Wine tests; sourced by every test script.
#
# The test's environment (set by CTest, see CMakeLists.txt):
#   LARKSPIRE_BUILD_DIR  the build dir; its wineprefix/ is the private prefix
#   LARKSPIRE_EXE        the product exe, LarkspireCPU.exe
#   LARKSPIRE_TOOLS      the folder with spinner.exe, recorder.exe
# A failed check ends the script with status 1 and a message on stderr.

set -u

WINE_TESTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${LARKSPIRE_BUILD_DIR:?set by CTest}"
export LARKSPIRE_BUILD_DIR
export WINEPREFIX="$LARKSPIRE_BUILD_DIR/wineprefix"
SESSION_LOG="$LARKSPIRE_BUILD_DIR/wine-session.log"
SERVICE=LarkspireCPU
SERVICE_KEY='HKLM\SYSTEM\CurrentControlSet\Services\LarkspireCPU'

if command -v wineserver >/dev/null; then
  WINESERVER=wineserver
else
  WINESERVER=/usr/lib/wine/wineserver64
fi

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# on_exit COMMAND: run COMMAND when the script ends, however it ends
# (latest first), e.g. to stop a helper program or undo a setting.
EXIT_ACTIONS=()
on_exit() {
  EXIT_ACTIONS=("$*" "${EXIT_ACTIONS[@]}")
}
run_exit_actions() {
  local action
  for action in "${EXIT_ACTIONS[@]}"; do eval "$action" || true; done
}
trap run_exit_actions EXIT

# A scratch folder of this test, visible to Windows programs as win_path.
TEST_TMP=$(mktemp -d "$LARKSPIRE_BUILD_DIR/wine-test.XXXXXX")
on_exit 'rm -rf "$TEST_TMP"'

# win_path UNIXPATH: the same file as Wine's Z: drive names it.
win_path() {
  local path
  path=$(realpath -m "$1")
  echo "Z:${path//\//\\}"
}

note() {
  echo "-- $*"
}

# Runs a Windows program (a path, or a program of the prefix such as sc) in
# the prefix; its output has the CR of every line end removed.
wine_run() {
  "$WINE_TESTS_DIR/wine-run" "$@" 2> >(tr -d '\r' >&2) | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

# run_exe ARGS...: runs the product exe with the event channels on. Sets
# RUN_OUT to its exact stdout (CRs removed, final line break kept),
# RUN_EVENTS to the events it wrote ("ID TYPE TEXT" lines, see
# parse_events), RUN_ERR to its whole stderr and RUN_STATUS to its status.
RUN_OUT=
RUN_ERR=
RUN_EVENTS=
RUN_STATUS=
run_exe() {
  run_program "$LARKSPIRE_EXE" "$@"
}

# run_program EXE ARGS...: the same for any Windows program.
run_program() {
  local out_file err_file
  out_file=$(mktemp)
  err_file=$(mktemp)
  WINEDEBUG=-all,fixme+advapi,+eventlog "$WINE_TESTS_DIR/wine-run" "$@" \
    </dev/null >"$out_file" 2>"$err_file"
  RUN_STATUS=$?
  RUN_OUT=$(tr -d '\r' <"$out_file"; echo .)
  RUN_OUT=${RUN_OUT%.}
  RUN_ERR=$(tr -d '\r' <"$err_file")
  RUN_EVENTS=$(parse_events <<<"$RUN_ERR")
  rm -f "$out_file" "$err_file"
}

expect_eq() { # what expected actual
  [ "$2" == "$3" ] || fail "$1: expected
[$2]
got
[$3]"
}

expect_match() { # what extended-regex actual (the whole text must match)
  [[ "$3" =~ ^$2$ ]] || fail "$1: [$3] does not match [$2]"
}

# regex_quote TEXT: TEXT as an extended regex that matches exactly it.
regex_quote() {
  sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$1"
}

expect_contains() { # what needle haystack
  grep -qF -- "$2" <<<"$3" || fail "$1: [$2] not found in:
$3"
}

# ---- Service state --------------------------------------------------------

# The state word of `sc query` (RUNNING, STOPPED, ...), or NONE when the
# service does not exist.
service_state() {
  local out
  out=$(wine_run sc query "$SERVICE" 2>/dev/null)
  local state
  state=$(sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' <<<"$out")
  echo "${state:-NONE}"
}

# wait_for_state STATE SECONDS: polls every 0.1 s; fails the test on time-out.
# Sets WAITED_MS to the time it took.
WAITED_MS=0
wait_for_state() {
  local want=$1 limit_ms=$(($2 * 1000)) start now state
  start=$(date +%s%N)
  while :; do
    state=$(service_state)
    now=$(date +%s%N)
    WAITED_MS=$(((now - start) / 1000000))
    [ "$state" == "$want" ] && return 0
    [ "$WAITED_MS" -ge "$limit_ms" ] && fail "service state $state, not $want, after $2 s"
    sleep 0.1
  done
}

# ---- Event log --------------------------------------------------------------
# Wine's event log prints each entry on the session's stderr, which the
# session fixture sends to $SESSION_LOG: a "ReportEventA (...)" line with the
# type, category and id, then the entry's text on a line from the same thread.

# The session log's current size, to pass to events_since later.
event_mark() {
  stat -c %s "$SESSION_LOG"
}

# events_since OFFSET: the entries written to the session log after
# OFFSET, one per line as "ID TYPE TEXT" (decimal id, hex type such as 0x0004).
events_since() {
  tail -c +"$(($1 + 1))" "$SESSION_LOG" | tr -d '\r' | parse_events
}

# event_fields_since OFFSET: the same entries as "ID TYPE FIELD|FIELD|...",
# each entry's strings as written (Wine's trace escapes kept).
event_fields_since() {
  tail -c +"$(($1 + 1))" "$SESSION_LOG" | tr -d '\r' | perl "$WINE_TESTS_DIR/parse-events.pl" --fields
}

# Turns Wine's two-line entries (in a session log or a console run's stderr)
# into "ID TYPE TEXT" lines; the demo follows the session log with the same
# parser.
parse_events() {
  perl "$WINE_TESTS_DIR/parse-events.pl"
}

# wait_for_event OFFSET ID SECONDS: polls the session log for an entry with
# that id written after OFFSET; prints the matching lines.
wait_for_event() {
  local offset=$1 id=$2 limit=$(($3 * 10)) i found
  for ((i = 0; i <= limit; i++)); do
    found=$(events_since "$offset" | awk -v id="$id" '$1 == id')
    if [ -n "$found" ]; then echo "$found"; return 0; fi
    sleep 0.1
  done
  fail "no event $id within $3 s; the session log has since:
$(events_since "$offset")"
}

# ---- Installation -------------------------------------------------------------

# Leaves the service absent, stopping it first if it runs.
ensure_removed() {
  if [ "$(service_state)" != NONE ]; then
    run_exe -remove
    local i
    for ((i = 0; i < 100; i++)); do
      [ "$(service_state)" == NONE ] && return 0
      sleep 0.1
    done
    fail "service still present after -remove: $RUN_OUT"
  fi
}

# A fresh installation with the default layout, over no leftover key.
install_fresh() {
  ensure_removed
  wine_run reg delete "$SERVICE_KEY" /f >/dev/null 2>&1
  # A service deleted just after its stop stays marked for deletion until
  # its process has ended (about a second): -install meets 1072 until then.
  local i
  for ((i = 0; i < 50; i++)); do
    run_exe -install
    [[ "$RUN_OUT" == *"(0x430)"* ]] || break
    sleep 0.2
  done
  expect_eq "-install output" $'Larkspire CPU installed.\n' "$RUN_OUT"
  expect_eq "-install status" 0 "$RUN_STATUS"
}

# start_service: net start, then waits for RUNNING.
start_service() {
  wine_run net start "$SERVICE" >/dev/null 2>&1
  wait_for_state RUNNING 15
}

stop_service() {
  wine_run net stop "$SERVICE" >/dev/null 2>&1
  wait_for_state STOPPED 40
}

# reg_set NAME VALUE [TYPE]: one setting in Parameters (or a full key with -k).
reg_set() {
  local key="$SERVICE_KEY\\Parameters"
  if [ "$1" == -k ]; then key=$2; shift 2; fi
  wine_run reg add "$key" /v "$1" /t "${3:-REG_SZ}" /d "$2" /f >/dev/null ||
    fail "reg add $key $1"
}

# reg_value KEY NAME: the data of one value as `reg query` shows it (exact,
# blanks kept), or nothing when it is absent.
reg_value() {
  wine_run reg query "$1" /v "$2" 2>/dev/null | perl -ne '
    BEGIN { $name = lc shift @ARGV; }
    chomp;
    if (/^    (.*?)    (REG_\w+)    (.*)$/ && lc $1 eq $name) { print "$3"; }' "$2"
}

# reg_dump KEY: every value under KEY and its subkeys, one per line as
# "SUBKEY|NAME|TYPE|DATA" (SUBKEY relative to KEY, empty for KEY itself),
# and "SUBKEY|" for every key, so that empty keys show too.
reg_dump() {
  local key=$1
  wine_run reg query "$key" /s 2>/dev/null | perl -ne '
    BEGIN { $root = lc shift @ARGV; $root =~ s/^hklm\\/hkey_local_machine\\/; }
    chomp;
    if (/^HKEY_/) {
      $sub = substr($_, length $root); $sub =~ s/^\\//;
      print "$sub|\n";
    } elsif (/^    (.*?)    (REG_\w+)    (.*)$/) {
      print "$sub|$1|$2|$3\n";
    }' "$key"
}

# ---- Helper programs ------------------------------------------------------

# wine_processors: the processor count that Windows programs of the
# session are told (GetSystemInfo, NUMBER_OF_PROCESSORS), for sizing a
# test's load before any program of it runs.
wine_processors() {
  local count
  count=$(wine_run cmd /c echo %NUMBER_OF_PROCESSORS%)
  [[ "$count" =~ ^[0-9]+$ ]] || fail "no processor count from Wine: [$count]"
  echo "$count"
}


# start_spinner SPINNING DUTYPCT SECONDS [IDLE]: starts spinner.exe in the
# background with a progress file; sets SPINNER_PID (its Windows process
# id), SPINNER_CPUS (the processor count Windows reports), SPINNER_TIDS and
# IDLE_TIDS (space-separated thread ids) and SPINNER_PROGRESS (the file).
# With SPINNER_IMAGE set (e.g. idler.exe) it runs a copy of the spinner
# under that image name, which keeps its statistics and thresholds apart.
# With SPINNER_RAN set to a count, that many threads that ran briefly come
# before the others. With SPINNER_PAUSE_FILE set to a path, the spinning
# threads only sleep while that file exists. Each call has a progress file of its own; save the
# variables before the next call. The spinner is killed when the script ends.
SPINNER_SERIAL=0
start_spinner() {
  local image=${SPINNER_IMAGE:-spinner.exe} exe="$LARKSPIRE_TOOLS/spinner.exe" line i
  local base="$TEST_TMP/${image%.exe}"
  [ "$SPINNER_SERIAL" -gt 0 ] && base="$base-$SPINNER_SERIAL"
  SPINNER_SERIAL=$((SPINNER_SERIAL + 1))
  if [ "$image" != spinner.exe ]; then
    exe="$TEST_TMP/$image"
    [ -f "$exe" ] || cp "$LARKSPIRE_TOOLS/spinner.exe" "$exe"
  fi
  local out="$base.out"
  SPINNER_PROGRESS="$base.progress"
  : >"$out"
  "$WINE_TESTS_DIR/wine-run" "$exe" "$1" "$2" "$3" "${4:-1}" \
    "$(win_path "$SPINNER_PROGRESS")" "${SPINNER_RAN:-0}" 0 \
    "${SPINNER_PAUSE_FILE:+$(win_path "$SPINNER_PAUSE_FILE")}" </dev/null >"$out" 2>/dev/null &
  SPINNER_JOB=$!
  on_exit "kill $SPINNER_JOB 2>/dev/null"
  for ((i = 0; i < 100; i++)); do
    line=$(tr -d '\r' <"$out" | head -1)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [[ "$line" =~ ^pid=([0-9]+)\ cpus=([0-9]+)\ spinning=([0-9,]*)\ idle=([0-9,]*)$ ]] ||
    fail "spinner did not start: [$line]"
  SPINNER_PID=${BASH_REMATCH[1]}
  SPINNER_CPUS=${BASH_REMATCH[2]}
  SPINNER_TIDS=${BASH_REMATCH[3]//,/ }
  IDLE_TIDS=${BASH_REMATCH[4]//,/ }
}

# spinner_loops TID [PROGRESSFILE]: the loop count the spinner last wrote
# for that thread (in SPINNER_PROGRESS unless another file is given).
spinner_loops() {
  sed -n "s/^tid=$1 loops=\([0-9]*\) .*/\1/p" "${2:-$SPINNER_PROGRESS}" 2>/dev/null
}

# spinner_cpu_ms TID [PROGRESSFILE]: that thread's CPU time as the spinner
# last wrote it.
spinner_cpu_ms() {
  sed -n "s/^tid=$1 .* cpu_ms=\([0-9]*\)\r*$/\1/p" "${2:-$SPINNER_PROGRESS}" 2>/dev/null
}

# thread_share TID SECONDS: the share of one processor, in percent, that
# the thread used over the next SECONDS, from its CPU times read inside the
# session (tools/thread_probe.exe); sets SHARE_PCT, and LOOPS_GAINED from
# the spinner's progress file (SPINNER_PROGRESS) over the same time.
SHARE_PCT=
LOOPS_GAINED=
thread_share() {
  local loops0 loops1 trace first last
  loops0=$(spinner_loops "$1")
  trace=$(thread_probe cpu-trace "$1" $(($2 * 1000)) 2) || fail "thread_probe cpu-trace $1: $trace"
  loops1=$(spinner_loops "$1")
  first=$(sed -n 1p <<<"$trace") last=$(sed -n 2p <<<"$trace")
  [[ "$first" =~ ^ms=([0-9]+)\.[0-9]\ cpu_ms=([0-9]+)$ ]] || fail "cpu-trace: [$trace]"
  local ms0=${BASH_REMATCH[1]} cpu0=${BASH_REMATCH[2]}
  [[ "$last" =~ ^ms=([0-9]+)\.[0-9]\ cpu_ms=([0-9]+)$ ]] || fail "cpu-trace: [$trace]"
  SHARE_PCT=$((100 * (BASH_REMATCH[2] - cpu0) / (BASH_REMATCH[1] - ms0)))
  LOOPS_GAINED=$((${loops1:-0} - ${loops0:-0}))
}

# rate_held_after TRACE FREE_END SHARE FROM TO: in a "ms=T cpu_ms=C" trace
# (a thread's CPU time), the demand's return after FROM and before TO: the
# first sample that ran over a fifth of the free rate after at least 300 ms
# under it, the return placed inside that sample as if the thread ran at
# the free rate from there; and the first moment after it that the rate is
# held back: the middle of the first 300 ms span, from the next sample on,
# whose rate is under a third of the way from the free rate down to SHARE
# (of one processor). The free rate is the trace's rate before FREE_END.
# Prints "RETURN_MS HELD_AFTER_MS" (the return's trace time, and how long
# after it the rate was held back), or "- -".
rate_held_after() {
  tr -d '\r' <"$1" | awk -v free_end="$2" -v share="$3" -v from="$4" -v to="$5" '
    { sub(/^ms=/, "", $1); sub(/^cpu_ms=/, "", $2); ms[n] = $1 + 0; cpu[n] = $2 + 0; n++ }
    END {
      for (k = 0; k + 1 < n && ms[k + 1] <= free_end; k++);
      free = k > 0 ? (cpu[k] - cpu[0]) / (ms[k] - ms[0]) : 1
      if (free <= share) free = 1
      mid = free - (free - share) / 3
      quiet = -1; back = -1
      for (i = 0; i + 1 < n && ms[i + 1] <= to; i++) {
        if (ms[i] < from) continue
        if (cpu[i + 1] - cpu[i] < 0.2 * free * (ms[i + 1] - ms[i])) { if (quiet < 0) quiet = ms[i]; continue }
        if (quiet >= 0 && ms[i] - quiet >= 300) {
          back = ms[i + 1] - (cpu[i + 1] - cpu[i]) / free
          if (back < ms[i]) back = ms[i]
          break
        }
        quiet = -1
      }
      if (back < 0) { print "- -"; exit }
      for (j = i + 1; j < n; j++) {
        for (e = j; e < n && ms[e] - ms[j] < 300; e++);
        if (e >= n) break
        if ((cpu[e] - cpu[j]) / (ms[e] - ms[j]) < mid) {
          printf "%.0f %.0f\n", back, (ms[j] + ms[e]) / 2 - back
          exit
        }
      }
      print "- -"
    }'
}

# A test that needs what this machine cannot give ends as skipped.
SKIP_STATUS=77
skip() {
  echo "SKIPPED: $*" >&2
  exit "$SKIP_STATUS"
}

# scan_threshold CPUS [SPINNING]: a threshold, in percent of the machine,
# that each of SPINNING busy threads (default 1) on CPUS processors clearly
# exceeds while an idle program stays below it: a quarter of one thread's
# load, but at least 3, the lowest CPUThresholdPct. A thread's load is
# 100/CPUS points, or 100/SPINNING when the threads outnumber the
# processors and share them. A quarter, so that the threads stay above it
# when other programs on the same cores take half or more of their share
# (on 2 processors: 12 for one thread, 6 for four; from 7 processors on it
# is the floor). Skips the test when a spinning thread's load, less the
# one point that truncating a measurement can cost, is not above that
# floor.
scan_threshold() {
  local spinning=${2:-1} shared=$1
  [ "$spinning" -gt "$1" ] && shared=$spinning
  local one_thread=$((100 / shared)) threshold=$((100 / shared / 4))
  [ "$threshold" -ge 3 ] || threshold=3
  [ $((one_thread - 1)) -gt "$threshold" ] ||
    skip "one spinning thread of $spinning is only $one_thread% of $1 processors, too close to the lowest threshold 3%"
  echo "$threshold"
}

# thread_probe ARGS...: tools/thread_probe.exe in the session (see its
# source for the commands); output with CRs removed.
# A probe that only reads and ends at once is run again, once, when it
# failed without a word of its own (seen once in a run of the crash test:
# the program never got to print); its status is shown, so that what
# happened stays on record. Every other probe runs once.
thread_probe() {
  case "$1" in
  suspend-counts | free-after | held | count | figures) ;;
  *)
    wine_run "$LARKSPIRE_TOOLS/thread_probe.exe" "$@"
    return
    ;;
  esac
  local out status err
  err=$(mktemp)
  out=$(wine_run "$LARKSPIRE_TOOLS/thread_probe.exe" "$@" 2>"$err")
  status=$?
  if [ "$status" -ne 0 ] && [ -z "$out" ] && [ ! -s "$err" ]; then
    echo "-- thread_probe $1 ended with status $status and printed nothing; run again" >&2
    out=$(wine_run "$LARKSPIRE_TOOLS/thread_probe.exe" "$@" 2>"$err")
    status=$?
  fi
  cat "$err" >&2
  rm -f "$err"
  [ -z "$out" ] || printf '%s\n' "$out"
  return "$status"
}

# wait_for_line FILE EXTENDED-REGEX SECONDS: polls FILE (CRs removed) for a
# matching line; prints the first one, fails the test on time-out.
wait_for_line() {
  local limit=$(($3 * 10)) i found
  for ((i = 0; i <= limit; i++)); do
    found=$([ -f "$1" ] && tr -d '\r' <"$1" | grep -E -m1 -- "$2")
    if [ -n "$found" ]; then echo "$found"; return 0; fi
    sleep 0.1
  done
  fail "no line matching [$2] in $1 within $3 s; it holds:
$(cat "$1" 2>/dev/null | tr -d '\r')"
}

# remove_service_at_exit: whatever happens, the service ends removed. The
# removal never fails the script, so later exit actions still run.
remove_service_at_exit() {
  on_exit 'quiet_remove'
}
quiet_remove() {
  [ "$(service_state)" == NONE ] && return 0
  "$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_EXE" -remove </dev/null >/dev/null 2>&1
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(service_state)" == NONE ] && return 0
    sleep 0.1
  done
  echo "warning: the service is still present after -remove" >&2
}

# use_recorder: sets RECORDER_PREFIX, the recorder as a command prefix for
# the service's ThreadOverloadActionStart/Stop settings, writing to the file
# RECORDER_LOG.
RECORDER_LOG=
RECORDER_PREFIX=
use_recorder() {
  RECORDER_LOG="$TEST_TMP/recorder.log"
  RECORDER_PREFIX="$(win_path "$LARKSPIRE_TOOLS/recorder.exe") $(win_path "$RECORDER_LOG")"
}
