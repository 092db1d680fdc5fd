#!/bin/bash
# A service that dies without its stop sequence lets go of every thread it
# held. Four spinning threads are throttled, one of them also suspended by
# another program; then the service process is killed hard at random
# moments, ten times with a signal to its Linux process (its warden resumes
# what it held) and five times with taskkill /f /im, which ends the warden
# too (the next start resumes it). After every kill no throttled thread is
# suspended within 3 s of the kill or of the next start, and the other
# program's suspension is still there. A normal net stop still takes about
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

start_spinner 4 100 0 0
threshold=$(scan_threshold "$SPINNER_CPUS") || exit $?
read -r -a tids <<<"$SPINNER_TIDS"
other=${tids[0]}
free_list=$(IFS=,; echo "${tids[*]:1}")
note "spinner pid $SPINNER_PID, spinning ${tids[*]}, $SPINNER_CPUS processors, threshold $threshold%"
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

methods=(signal signal taskkill signal signal taskkill signal signal taskkill signal signal taskkill signal signal taskkill)
signal_ms=() start_ms=() held_total=0 round=0
for how in "${methods[@]}"; do
  round=$((round + 1))
  wait_for_throttles 3 60
  # Most of a duty cycle is suspension at first: a random moment mostly
  # falls in one, sometimes between two.
  sleep "$(printf '0.%03d' $((RANDOM % 1000)))"
  kill_service "$how"
  held_total=$((held_total + HELD_AT_KILL))
  if [ "$how" == signal ]; then
    ms=$(ms_until_free "$free_list" "$KILL_MS" 3000)
    note "kill $round by signal, $HELD_AT_KILL held: all running ${ms} ms after it"
    [ "$ms" -ge 0 ] && [ "$ms" -le 3000 ] || fail "kill $round: throttled threads still suspended 3 s after the kill"
    signal_ms+=("$ms")
    for ((i = 0; i < 20 && $(warden_count) > 0; i++)); do sleep 0.1; done
    expect_eq "kill $round: warden ended after its release" 0 "$(warden_count)"
    expect_other_suspension "kill $round"
    if [ "$round" -eq 1 ]; then
      # Does the service manager act on the recovery actions by itself?
      for ((i = 0; i < 80 && -z "$(service_linux_pid)"; i++)); do sleep 0.1; done
      note "the service manager $([ -n "$(service_linux_pid)" ] && echo restarted || echo did not restart) the service within 8 s"
    fi
    start_after_kill
  else
    after_kill=$(ms_until_free "$free_list" "$KILL_MS" 3000)
    restart_ms=$(date +%s%3N)
    start_after_kill
    ms=$(ms_until_free "$free_list" "$restart_ms" 3000)
    note "kill $round by taskkill, $HELD_AT_KILL held: running $([ "$after_kill" -ge 0 ] && echo "${after_kill} ms after the kill" || echo "only after the next start"), ${ms} ms after net start"
    [ "$ms" -ge 0 ] && [ "$ms" -le 3000 ] || fail "kill $round: throttled threads still suspended 3 s after the next start"
    start_ms+=("$ms")
    expect_other_suspension "kill $round"
  fi
done
[ "$held_total" -gt 0 ] || fail "no kill met a held thread"

figures() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "median %d ms, worst %d ms", v[int((NR + 1) / 2)], v[NR] }'; }
echo "kill figure: ${#methods[@]} hard kills (${#signal_ms[@]} by signal, ${#start_ms[@]} by taskkill /f /im), $held_total suspensions held at the kills, 0 left suspended 3 s after the kill or the next start; the other program's suspension kept after all ${#methods[@]}"
echo "kill figure: signal kill to every throttled thread running (warden): $(figures "${signal_ms[@]}")"
echo "kill figure: taskkill /f /im, net start to every throttled thread running (next start): $(figures "${start_ms[@]}")"

# A normal stop: about a second, and the warden goes with the service.
wait_for_throttles 3 60
stop_start=$(date +%s%3N)
wine_run net stop "$SERVICE" >/dev/null 2>&1
wait_for_state STOPPED 30
stop_ms=$(($(date +%s%3N) - stop_start))
note "net stop: STOPPED after $stop_ms ms"
[ "$stop_ms" -ge 900 ] && [ "$stop_ms" -le 5000 ] || fail "stop took $stop_ms ms, not about one second"
for ((i = 0; i < 30 && -n "$(our_processes)"; i++)); do sleep 0.1; done
expect_eq "processes of ours after net stop" "" "$(our_processes)"
expect_eq "threads after net stop" 0 "$(ms_until_free "$free_list" 0 100 | grep -c -- -1)"

# -remove of a running, throttling service leaves nothing running.
start_service
wait_for_throttles 3 60
expect_eq "a warden runs" 1 "$(warden_count)"
run_exe -remove
for ((i = 0; i < 30 && -n "$(our_processes)"; i++)); do sleep 0.1; done
expect_eq "processes of ours after -remove" "" "$(our_processes)"
expect_eq "threads after -remove" 0 "$(ms_until_free "$free_list" 0 100 | grep -c -- -1)"
expect_other_suspension "after -remove"
