#!/bin/bash
# Fine control with an entry of 0.01 for a busy worker: its pauses stay
# within MaxPauseMs (the worker times its own stalls), the worker stays held
# under a tenth of one processor and is never let go as calm, and where the
# shortest run allows no less, event 1891 says so once and the Status value
# shows the floor. Prints the floor, the shortest run and the worker's share
# for the processor count Wine reports.
# Under Wine 8 a resumed thread now and then gets no run at all before the
# next suspension, even 1 ms later (once or twice in 200 cycles on quiet
# cores, measured with a holder of our own; far more often while other work
# shares the cores): a stall may then last two pauses or more. So some
# stalls longer than the cap are allowed: at least 100 pauses in 20 s, at
# most a quarter of them over the cap, none over 2 s. Pauses of the old
# length (cycles lengthened to 2.5 s at 0.01 of 4 processors, 156 ms at 64)
# fail one or the other.
source "$(dirname "$0")/lib.sh"

MAX_PAUSE_MS=100
# What a stall may add to a pause: the pause's own sleep and the scheduler.
STALL_SLACK_MS=30
LONG_STALL_MS=$((MAX_PAUSE_MS + STALL_SLACK_MS))

remove_service_at_exit
install_fresh
reg_set FineControl 1
reg_set MainSampleTime 10
reg_set MaxPauseMs "$MAX_PAUSE_MS"
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" stall_worker.exe 0.01

progress="$TEST_TMP/stall.progress"
out="$TEST_TMP/stall.out"
"$WINE_TESTS_DIR/wine-run" "$LARKSPIRE_TOOLS/stall_worker.exe" "$(win_path "$progress")" \
  "$LONG_STALL_MS" \
  </dev/null >"$out" 2>/dev/null &
worker_job=$!
on_exit "kill $worker_job 2>/dev/null"
line=$(wait_for_line "$out" '^pid=' 10)
[[ "$line" =~ ^pid=([0-9]+)\ cpus=([0-9]+)\ worker=([0-9]+)$ ]] || fail "stall_worker: [$line]"
cpus=${BASH_REMATCH[2]} tid=${BASH_REMATCH[3]}

# progress_field NAME: the worker's last figure of that name.
progress_field() {
  tr -d '\r' <"$progress" | sed -n "s/.* $1=\([0-9]*\).*/\1/p"
}

mark=$(event_mark)
start_service
wait_for_event "$mark" 1810 40 | grep -q 'stall_worker\.exe' || fail "no throttle of stall_worker.exe"
# The first control period aims from the load detection saw.
sleep 4
cpu0=$(progress_field cpu_ms) gap0=$(progress_field longest_gap_us)
stalls0=$(progress_field stalls_over_ms) long0=$(progress_field long_stalls)
sleep 20
cpu1=$(progress_field cpu_ms) gap=$(progress_field longest_gap_us)
stalls=$(($(progress_field stalls_over_ms) - stalls0)) long=$(($(progress_field long_stalls) - long0))
events=$(events_since "$mark")

share=$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.3f", 100 * (b - a) / 20000 }')
target=$(awk -v n="$cpus" 'BEGIN { printf "%.2f", 0.01 * n }')
note "$cpus processors: held at $share% of one processor over 20 s (target $target%);" \
  "$stalls pauses, $long of them over $LONG_STALL_MS ms; longest stall $((gap / 1000)) ms" \
  "(before the window $((gap0 / 1000)) ms)"
awk -v s="$share" 'BEGIN { exit !(s < 10) }' || fail "held at $share% of one processor, not under 10%"
[ "$stalls" -ge 100 ] || fail "only $stalls pauses in 20 s"
[ $((long * 4)) -le "$stalls" ] || fail "$long of $stalls pauses over $LONG_STALL_MS ms"
[ "$gap" -le 2000000 ] || fail "a stall of $gap us, longer than 2 s"
awk '$1 == 1811' <<<"$events" | grep -q 'stall_worker\.exe' &&
  fail "the hold ended: $(awk '$1 == 1811' <<<"$events")"

floor=$(awk '$1 == 1891' <<<"$events")
if [ -n "$floor" ]; then
  [ "$(wc -l <<<"$floor")" -eq 1 ] || fail "1891 more than once: $floor"
  note "floor: ${floor#* * }"
  status=
  for ((i = 0; i < 50; i++)); do
    status=$(reg_dump "$SERVICE_KEY\\Status")
    [[ "$status" == *" floor="* ]] && break
    sleep 0.1
  done
  expect_contains "Status value at the floor" " floor=" "$status"
else
  note "no floor: the target is within what the shortest run allows"
fi
stop_service
