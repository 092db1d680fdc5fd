#!/bin/bash
# The session rule on the real exe: every Wine process runs in session 1.
# Three spinners of three images, each under its application's threshold,
# with SessionThresholdPct at half their sum: the session's busiest threads
# are held so that the three together stay within 5% of the budget over a
# minute. Sized from the processor count Wine reports: on fewer than three
# processors the three share the machine, and the holds take a second pass
# to find the load each frees for the others.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh
account_count_key="$SERVICE_KEY\\Statistics\\Accounts\\Count"

# The processor count, from a spinner with nothing to spin that ends at once.
start_spinner 0 0 1 0
cpus=$SPINNER_CPUS
# Busy threads: a spinner of lower duty beats against the throttle's own
# 100-ms cycles, and its demand over the time it runs is not its duty.
duty=100
progress=()
tids=()
for image in sess1.exe sess2.exe sess3.exe; do
  SPINNER_IMAGE=$image start_spinner 1 "$duty" 0 0
  progress+=("$SPINNER_PROGRESS")
  tids+=("$SPINNER_TIDS")
done
# Their sum and the budget in hundredths of a point of the machine: on
# fewer than three processors they share the machine.
busy=$((cpus < 3 ? cpus : 3))
sum_hundredths=$((busy * duty * 100 / cpus))
budget_hundredths=$((sum_hundredths / 2))
budget=$(printf '%d.%02d' $((budget_hundredths / 100)) $((budget_hundredths % 100)))
note "$cpus processors: three spinners at $duty% of a processor (together $sum_hundredths hundredths), session budget $budget%"

reg_set FineControl 1
# No application is over its threshold: the whole machine.
reg_set CPUThresholdPct 100
reg_set SessionThresholdPct "$budget"
reg_set MainSampleTime 10

# The spinners' CPU time, summed, in milliseconds.
spinners_cpu_ms() {
  local total=0 i value
  for i in 0 1 2; do
    value=
    for ((try = 0; try < 20; try++)); do
      value=$(spinner_cpu_ms "${tids[$i]}" "${progress[$i]}")
      [ -n "$value" ] && break
      sleep 0.05
    done
    [ -n "$value" ] || fail "no CPU time of spinner ${tids[$i]}"
    total=$((total + value))
  done
  echo "$total"
}

start_service
for ((i = 0; i < 600; i++)); do
  [ -n "$(reg_dump "$account_count_key" | grep -v '^|$')" ] && break
  sleep 0.1
done
[ "$i" -lt 600 ] || fail "no throttle of the session within 60 s: $(reg_dump "$SERVICE_KEY\\Statistics")"
note "held: $(reg_dump "$account_count_key" | grep -v '^|$')"

# Two more passes to settle: the free load as the holds left it. Where the
# three share the processors, a held spinner frees processor time that the
# free ones take, which the next passes hold too: four passes more.
sleep $((cpus < 3 ? 72 : 24))
status=$(reg_dump "$SERVICE_KEY\\Status")
expect_contains "Status names the session rule" " rule=session budget=$budget%" "$status"
note "Status at the minute's start:
$(grep -v '|$' <<<"$status")"

start_ms=$(date +%s%3N)
start_cpu=$(spinners_cpu_ms)
sleep 60
end_cpu=$(spinners_cpu_ms)
end_ms=$(date +%s%3N)
note "Status at the minute's end:
$(reg_dump "$SERVICE_KEY\\Status" | grep -v '|$')"
stop_service

load_hundredths=$(((end_cpu - start_cpu) * 10000 / ((end_ms - start_ms) * cpus)))
note "the session's three spinners over the minute: $load_hundredths hundredths against a budget of $budget_hundredths"
awk -v l="$load_hundredths" -v b="$budget_hundredths" 'BEGIN { d = l - b; if (d < 0) d = -d; exit !(d <= 0.05 * b) }' ||
  fail "the session's load $load_hundredths is not within 5% of its budget $budget_hundredths"
