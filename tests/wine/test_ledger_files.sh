#!/bin/bash
# What another program may leave at the ledger's path: a truncated file, an
# enlarged one, one of a newer version, one held open without sharing, a
# directory and a symbolic link. Each lists, as held by a dead service, an
# idle thread that another program holds suspended. For each, the service
# starts, writes its event, never resumes that thread, and protects its own
# throttles (a signal kill of the service leaves none of them suspended).
# Then -warden 1234 run from a console changes no thread and creates no file.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/kill_lib.sh"

ledger_probe() { wine_run "$LARKSPIRE_TOOLS/ledger_probe.exe" "$@"; }

remove_service_at_exit
install_fresh
# Sized from the processors Wine reports: up to four spinning threads,
# fewer than there are processors, so that each is a runaway and the
# service still gets a processor to scan on.
start_spinner 1 0 5 0
kill "$SPINNER_JOB" 2>/dev/null
spinning=$((SPINNER_CPUS - 1 < 4 ? SPINNER_CPUS - 1 : 4))
[ "$spinning" -ge 1 ] || spinning=1
throttles=$((spinning < 3 ? spinning : 3))
start_spinner "$spinning" 100 0 1
threshold=$(scan_threshold "$SPINNER_CPUS") || exit $?
# At 2 or 3 processors only one or two threads spin, and half of one
# thread's load (25 points at 2) leaves it little room to fall short of
# a processor on a busy host; no higher than the default 15 keeps one busy
# thread at least three times over it.
[ "$threshold" -le 15 ] || threshold=15
free_list=$(echo $SPINNER_TIDS | tr ' ' ,)
idle=${IDLE_TIDS%% *}
note "spinner pid $SPINNER_PID, spinning $SPINNER_TIDS, idle $idle, $SPINNER_CPUS processors, threshold $threshold%"
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"

out=$(thread_probe suspend "$idle") || fail "thread_probe suspend: $out"
on_exit 'thread_probe resume "$idle" >/dev/null'
creation=$(ledger_probe creation "$idle") || fail "ledger_probe creation: $creation"
creation=${creation#creation=}

# write_ledger PATH VERSION BYTES [HELD]: our layout, of that version and
# size, with one slot listing the idle thread as held by process 4242
# (none with HELD=0).
write_ledger() {
  perl -e '
    my ($path, $version, $bytes, $held, $pid, $tid, $creation) = @ARGV;
    my $data = pack("V8", 0x474C4B4C, $version, 1023, 32, 4242, 0, 0, 0);
    $data .= pack("VVVVQ<Q<", $held ? 2 : 0, $held ? 4242 : 0, $pid, $tid, $creation, 0);
    $data .= "\0" x (32768 - length $data);
    $data = substr($data, 0, $bytes) if $bytes < length $data;
    $data .= "\0" x ($bytes - length $data);
    open my $f, ">:raw", $path or die "$path: $!"; print $f $data; close $f;
  ' "$1" "$2" "$3" "${4:-1}" "$SPINNER_PID" "$idle" "$creation" || fail "write_ledger"
}

expect_idle_held() {
  local probe
  probe=$(thread_probe suspend-counts "$idle" 5 20) || fail "thread_probe: $probe"
  expect_eq "$1: the other program's suspension of the idle thread" \
    "tid=$idle samples=5 suspended=5 max=1" "$probe"
}

# Moves what was set aside into the test's folder, and empties the path.
clear_ledger_path() {
  local moved
  mkdir -p "$TEST_TMP/aside"
  for moved in "$LEDGER_FILE".2*; do
    [ -e "$moved" ] && mv "$moved" "$TEST_TMP/aside/$(basename "$moved").$RANDOM"
  done
  rm -rf "$LEDGER_FILE"
}

# ledger_case NAME ID REASON: with the path arranged, starts the service and
# checks its event (a warning, naming REASON), the other program's
# suspension, and that its throttles are released when it is killed.
ledger_case() {
  local name=$1 id=$2 reason=$3 mark event ms
  mark=$(event_mark)
  start_service
  event=$(wait_for_event "$mark" "$id" 30)
  note "$name: $event"
  expect_match "$name: event" "$id 0x0002 The ledger of held threads .*$(regex_quote "$reason").*" "$event"
  expect_idle_held "$name, at the start"
  if [ -n "${UNPROTECTED:-}" ]; then
    # No ledger can be had: a normal stop still releases every throttle.
    event=$(wait_for_event "$mark" 1821 30)
    note "$name: $event"
    sleep 12
    stop_service
    expect_eq "$name: threads held after the stop" 0 "$(ms_until_free "$free_list" 0 100 | grep -c -- -1)"
    expect_idle_held "$name, after the stop"
    clear_ledger_path
    return
  fi
  wait_for_throttles "$throttles" 60
  # A throttle whose suspension began before a late-opened ledger records
  # its target from its next duty cycle on.
  sleep 1
  kill_service signal
  ms=$(ms_until_free "$free_list" "$KILL_MS" 3000)
  note "$name: $HELD_AT_KILL held at the kill, all running ${ms} ms after it"
  [ "$ms" -ge 0 ] || fail "$name: throttled threads still suspended 3 s after the kill"
  expect_idle_held "$name, after the kill"
  start_after_kill
  stop_service
  clear_ledger_path
}

stop_service
clear_ledger_path
write_ledger "$LEDGER_FILE" 1 100
ledger_case "truncated to 100 bytes" 1822 "was a file of 100 bytes, not 32768: it was moved aside to"
write_ledger "$LEDGER_FILE" 1 $((10 << 20))
ledger_case "enlarged to 10 MB" 1822 "was a file of 10485760 bytes, not 32768"
write_ledger "$LEDGER_FILE" 2 32768
ledger_case "a newer version" 1822 "was a file of another layout or version"
mkdir "$LEDGER_FILE"
ledger_case "a directory" 1822 "was a directory"

# Wine 8 follows a link even where it is asked not to, so the link shows
# as its target, a file of the wrong size; and its MoveFileEx moves the
# target, leaving the link dangling, where the service creates nothing (it
# says so and goes on without a ledger). The target's bytes are never
# written, wherever they end up. On Windows the link itself is moved.
target="$TEST_TMP/link-target.txt"
printf 'not a ledger\n' >"$target"
ln -s "$target" "$LEDGER_FILE"
UNPROTECTED=1 ledger_case "a symbolic link" 1822 "moved aside to"
found=$(grep -rlx 'not a ledger' "$target" "$TEST_TMP/aside" 2>/dev/null | head -1)
note "the link's target's bytes are now in ${found:-no file}"
[ -n "$found" ] || fail "the link's target's bytes were overwritten"

# Held open without sharing for 20 s: reported, then opened at a pass
# after the program let go.
write_ledger "$LEDGER_FILE" 1 32768 0
hold_out="$TEST_TMP/hold.out"
"$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/ledger_probe.exe" hold "$(win_path "$LEDGER_FILE")" 20 \
  </dev/null >"$hold_out" 2>&1 &
on_exit "kill $! 2>/dev/null"
wait_for_line "$hold_out" '^held$' 10 >/dev/null
ledger_case "held open without sharing" 1821 "cannot be opened or created: "

# -warden run by hand, with and without a ledger that lists the idle
# thread as held by the process it names.
for with_ledger in 0 1; do
  clear_ledger_path
  if [ "$with_ledger" -eq 1 ]; then
    write_ledger "$LEDGER_FILE" 1 32768
    perl -e 'open my $f, "+<:raw", $ARGV[0] or die; seek $f, 36, 0; print $f pack("V", 1234);' "$LEDGER_FILE"
    sum=$(md5sum <"$LEDGER_FILE")
  fi
  run_exe -warden 1234
  expect_eq "-warden 1234 (ledger $with_ledger): status" 2 "$RUN_STATUS"
  expect_eq "-warden 1234 (ledger $with_ledger): output" "" "$RUN_OUT"
  if [ "$with_ledger" -eq 1 ]; then
    expect_eq "-warden 1234: the ledger" "$sum" "$(md5sum <"$LEDGER_FILE")"
  else
    expect_eq "-warden 1234: files at the ledger's path" "" "$(ls -A "$LEDGER_FILE"* 2>/dev/null)"
  fi
  expect_idle_held "-warden 1234 (ledger $with_ledger)"
done
clear_ledger_path
