#!/bin/bash
# A service that dies without its stop sequence lets go of every thread it
# held. Four spinning threads are throttled, one of them also suspended by
# another program; then the service process is killed hard at random
# moments: ten times with a signal to its Linux process (its warden
# resumes what it held), ten times with taskkill /f /im (which ends the
# warden too, mostly after its release, sometimes in it), and twice the
# warden first and then the service (the next start resumes what they
# held). After every kill no throttled thread is suspended within 3 s of
# the kill or of the next start (for every taskkill: 3 s after the next
# start, whether the warden finished or not, and no slot is left
# releasing), and the other program's suspension is still there. A normal net stop still takes about
# a second and ends the warden; -remove leaves nothing running.
#
# Prints the kill figures ("kill figure:" lines) that bench_kill.sh reports.
# KILL_SEED picks the random moments (printed).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/kill_lib.sh"

remove_service_at_exit
install_fresh
# The recovery actions: Wine 8's service manager takes them but cannot
# report them (QueryServiceConfig2 answers ERROR_INVALID_LEVEL, and its sc
# has no qfailure); where it can, they must be two restarts after 5 s.
expect_eq "-install output" $'Larkspire CPU installed.\n' "$RUN_OUT"
if actions=$(thread_probe failure-actions "$SERVICE" 2>&1); then
  expect_eq "recovery actions" $'reset_s=86400 actions=2\naction=1 delay_ms=5000\naction=1 delay_ms=5000' "$actions"
else
  note "recovery actions not readable here: $actions"
fi

# Four busy threads on fewer processors would fill every core once
# released, and the warden, woken by the kill, would wait for one while
# taskkill ends it: together they leave half a processor free.
cpus=$(wine_processors)
duty=$((100 * (2 * cpus - 1) / 8))
[ "$duty" -le 100 ] || duty=100
start_spinner 4 "$duty" 0 0
threshold=$(scan_threshold "$SPINNER_CPUS" 4) || exit $?
read -r -a tids <<<"$SPINNER_TIDS"
other=${tids[0]}
free_list=$(IFS=,; echo "${tids[*]:1}")
note "spinner pid $SPINNER_PID, spinning ${tids[*]} at $duty%, $SPINNER_CPUS processors, threshold $threshold%"
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"

seed=${KILL_SEED:-$(date +%s)}
RANDOM=$seed
note "kill seed $seed"

start_service
wait_for_throttles 4 60
# Another program suspends a thread that a throttle holds as well.
out=$(thread_probe suspend "$other") || fail "thread_probe suspend: $out"
on_exit 'thread_probe resume "$other" >/dev/null'

# An other program's suspension, and nothing of ours, is on the thread.
expect_other_suspension() {
  local probe
  probe=$(thread_probe suspend-counts "$other" 10 20) || fail "thread_probe: $probe"
  expect_eq "$1: the other program's suspension" "tid=$other samples=10 suspended=10 max=1" "$probe"
}

# wait_until SECONDS COMMAND: polls COMMAND every 0.1 s until it succeeds.
wait_until() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do "${@:2}" && return 0; sleep 0.1; done
  return 1
}
no_warden() { [ "$(warden_count)" -eq 0 ]; }

# After a taskkill and the next start: every throttled thread runs within
# 3 s of the start, and no slot is left releasing.
expect_free_after_start() {
  local start
  start=$(ms_until_free "$free_list" "$restart_ms" 3000)
  note "$1: all running ${start} ms after net start"
  [ "$start" -ge 0 ] && [ "$start" -le 3000 ] || fail "$1: throttled threads still suspended 3 s after the next start"
  taskkill_start_ms+=("$start")
  expect_eq "$1: slots left releasing after the start" 0 "$(ledger_slots 3)"
}
service_runs() { [ -n "$(service_linux_pid)" ]; }
none_of_ours() { [ -z "$(our_processes)" ]; }

methods=(signal signal taskkill signal image signal taskkill signal signal taskkill image signal signal taskkill signal signal taskkill
  taskkill-start taskkill-start taskkill-start taskkill-start taskkill-start)
signal_ms=() taskkill_ms=() start_ms=() taskkill_start_ms=() held_total=0 round=0
for how in "${methods[@]}"; do
  round=$((round + 1))
  wait_for_throttles 3 60
  # Most of a duty cycle is suspension at first: a random moment mostly
  # falls in one, sometimes between two.
  sleep "$(printf '0.%03d' $((RANDOM % 1000)))"
  kill_service "${how%-start}"
  held_total=$((held_total + HELD_AT_KILL))
  case "$how" in
  signal | taskkill)
    ms=$(ms_until_free "$free_list" "$KILL_MS" 3000)
    note "kill $round by $how, $HELD_AT_KILL held: all running ${ms} ms after it"
    if [ "$how" == taskkill ] && [ "$ms" -lt 0 ]; then
      # taskkill /f /im ended the warden before or in its release: what it
      # left is the next start's, checked below.
      note "kill $round: the warden was ended before it finished; the next start releases"
    else
      [ "$ms" -ge 0 ] && [ "$ms" -le 3000 ] || fail "kill $round: throttled threads still suspended 3 s after the kill ($(ledger_state))"
      if [ "$how" == signal ]; then signal_ms+=("$ms"); else taskkill_ms+=("$ms"); fi
    fi
    wait_until 2 no_warden
    expect_eq "kill $round: warden ended after its release" 0 "$(warden_count)"
    expect_other_suspension "kill $round"
    if [ "$round" -eq 1 ]; then
      # Does the service manager act on the recovery actions by itself?
      wait_until 8 service_runs
      note "the service manager $([ -n "$(service_linux_pid)" ] && echo restarted || echo did not restart) the service within 8 s"
    fi
    restart_ms=$(date +%s%3N)
    start_after_kill
    [ "$how" == taskkill ] && expect_free_after_start "kill $round by $how"
    ;;
  taskkill-start)
    # The warden may die in its release: the next start takes what it left.
    ms=$(ms_until_free "$free_list" "$KILL_MS" 1000)
    restart_ms=$(date +%s%3N)
    start_after_kill
    note "kill $round by taskkill, $HELD_AT_KILL held: $([ "$ms" -ge 0 ] && echo "running ${ms} ms after it" || echo "still held 1 s after it")"
    expect_free_after_start "kill $round by taskkill"
    expect_other_suspension "kill $round"
    ;;
  image)
    # Nobody is left to release: held until the next start.
    ms=$(ms_until_free "$free_list" "$KILL_MS" 1000)
    restart_ms=$(date +%s%3N)
    start_after_kill
    start=$(ms_until_free "$free_list" "$restart_ms" 3000)
    note "kill $round of warden and service, $HELD_AT_KILL held: $([ "$ms" -ge 0 ] && echo "running ${ms} ms after it" || echo "still held 1 s after it"), all running ${start} ms after net start"
    [ "$start" -ge 0 ] && [ "$start" -le 3000 ] ||
      fail "kill $round: throttled threads still suspended 3 s after the next start ($(ledger_state))"
    [ "$ms" -lt 0 ] && start_ms+=("$start")
    expect_other_suspension "kill $round"
    ;;
  esac
done
[ "$held_total" -gt 0 ] || fail "no kill met a held thread"

figures() {
  [ $# -gt 0 ] || { echo "none measured"; return; }
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "median %d ms, worst %d ms (%d kills)", v[int((NR + 1) / 2)], v[NR], NR }'
}
taskkills=$(printf '%s\n' "${methods[@]}" | grep -c '^taskkill')
images=$(printf '%s\n' "${methods[@]}" | grep -c '^image')
echo "kill figure: ${#methods[@]} hard kills (${#signal_ms[@]} by signal, $taskkills by taskkill /f /im, $images of warden and service), $held_total suspensions held at the kills, 0 left suspended 3 s after the kill or the next start; the other program's suspension kept after all ${#methods[@]}"
echo "kill figure: signal kill to every throttled thread running (warden): $(figures "${signal_ms[@]}")"
echo "kill figure: taskkill /f /im to every throttled thread running: $(figures "${taskkill_ms[@]}")"
echo "kill figure: warden and service killed, net start to every throttled thread running (next start): $(figures "${start_ms[@]}")"
echo "kill figure: taskkill /f /im then net start, net start to every throttled thread running (next start): $(figures "${taskkill_start_ms[@]}")"

# A normal stop: about a second, and the warden goes with the service.
wait_for_throttles 3 60
stop_start=$(date +%s%3N)
wine_run net stop "$SERVICE" >/dev/null 2>&1
wait_for_state STOPPED 30
stop_ms=$(($(date +%s%3N) - stop_start))
note "net stop: STOPPED after $stop_ms ms"
[ "$stop_ms" -ge 900 ] && [ "$stop_ms" -le 5000 ] || fail "stop took $stop_ms ms, not about one second"
wait_until 3 none_of_ours
expect_eq "processes of ours after net stop" "" "$(our_processes)"
expect_eq "threads after net stop" 0 "$(ms_until_free "$free_list" 0 100 | grep -c -- -1)"

# -remove of a running, throttling service leaves nothing running.
start_service
wait_for_throttles 3 60
expect_eq "a warden runs" 1 "$(warden_count)"
run_exe -remove
wait_until 3 none_of_ours
expect_eq "processes of ours after -remove" "" "$(our_processes)"
expect_eq "threads after -remove" 0 "$(ms_until_free "$free_list" 0 100 | grep -c -- -1)"
expect_other_suspension "after -remove"
