#!/bin/bash
# Six programs of ten busy threads each on a crowded machine, each image's
# Applications entry 3 points (a third of one processor on more than 30
# processors). Every thread shows only its small share of the crowd, but
# each program is over its entry, and each of its threads wants a whole
# processor: the first pass holds all ten of every program, none above a
# tenth of the entry (seen in Status once all sixty are there), and event
# 1430 is never written. After three
# sampling periods (MainSampleTime 10) each program's load in three 5-s
# windows is printed (CPU from its Linux process's run time, schedstat),
# and judged within 15% of its entry where a held thread's target is at
# least 5% of one processor: below that, Wine's 10-ms CPU times and the
# time a resumed thread takes to run again decide more of a hold than the
# loop does.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/bench_scan_lib.sh"

remove_service_at_exit
install_fresh
APPLICATIONS_KEY="$SERVICE_KEY\\Parameters\\Applications"
reg_set FineControl 1
reg_set MainSampleTime 10

start_spinner 0 0 1 0
cpus=$SPINNER_CPUS
entry=$(awk -v n="$cpus" 'BEGIN { if (n > 30) printf "%.2f", 100 / (3 * n); else print "3.00" }')
pids=()
linux=()
for i in 1 2 3 4 5 6; do
  reg_set -k "$APPLICATIONS_KEY" "crowd$i.exe" "$entry"
  SPINNER_IMAGE=crowd$i.exe start_spinner 10 100 0 0
  pids+=("$SPINNER_PID")
  linux+=("$(linux_pid_of "crowd$i.exe")") || fail "no Linux process of crowd$i.exe"
done
note "$cpus processors: six programs of ten busy threads, each entry $entry points"

mark=$(event_mark)
start_service
start_ms=$(date +%s%3N)

# Every thread of every program held by the first pass, each at a tenth of
# the entry: the choice itself (later passes and releases are the loop's).
share=$(awk -v e="$entry" 'BEGIN { printf "%.2f", e / 10 }')
for ((i = 0; i < 30; i++)); do
  status=$(reg_dump "$SERVICE_KEY\\Status")
  all=1
  for ((p = 0; p < 6; p++)); do
    held=$(grep -c "|crowd$((p + 1))\.exe pid=${pids[$p]} target=" <<<"$status")
    [ "$held" -eq 10 ] || { all=; break; }
  done
  [ -n "$all" ] && break
  # Each look starts a reg.exe: rarely, so as not to crowd the crowd.
  sleep 1
done
[ -n "$all" ] || fail "not every thread of the six programs was held within 30 s:
$(grep -v '|$' <<<"$status")"
held_ms=$(($(date +%s%3N) - start_ms))
# Their first control period (2 s) names the targets.
sleep 2.5
status=$(reg_dump "$SERVICE_KEY\\Status")
targets=$(sed -n 's/.*|crowd[1-6]\.exe pid=[0-9]* target=\([0-9.]*\)%.*/\1/p' <<<"$status" | sort -u)
note "all sixty held after $held_ms ms; targets: $(tr '\n' ' ' <<<"$targets")(a tenth of the entry: $share)"
[ -n "$targets" ] || fail "no target in Status: $(grep -v '|$' <<<"$status")"
# Where the first pass saw the monitored processes fill the machine, every
# thread counted at a whole processor and each got a tenth; where it saw
# them just short of that, some counted at their load and the tenth is
# split unevenly. Either way no thread may be given more than a tenth, so
# that the ten together stay within the entry.
while read -r target; do
  awk -v t="$target" -v s="$share" 'BEGIN { exit !(t <= s && t > 0) }' ||
    fail "a held thread's target $target is over a tenth of the entry ($share)"
done <<<"$targets"
[ "$(wc -l <<<"$targets")" -eq 1 ] ||
  note "the targets are not all a tenth: the first pass did not see the machine full"
# Three sampling periods from the start.
left_s=$((32 - ($(date +%s%3N) - start_ms) / 1000))
[ "$left_s" -le 0 ] || sleep "$left_s"

# The programs' CPU (microseconds) at each window's edge, then their loads.
samples=()
for ((w = 0; w <= 3; w++)); do
  [ "$w" -gt 0 ] && sleep 5
  line="$(now_ms)"
  for pid in "${linux[@]}"; do line="$line $(cpu_us_of "$pid")"; done
  samples+=("$line")
done
stop_service

result=$(printf '%s\n' "${samples[@]}" | awk -v cpus="$cpus" -v entry="$entry" '
  { ms[NR] = $1; for (p = 2; p <= NF; p++) cpu[NR, p - 1] = $p; programs = NF - 1 }
  END {
    bad = 0
    for (p = 1; p <= programs; p++) {
      text = text sprintf("crowd%d.exe:", p)
      for (w = 2; w <= NR; w++) {
        load = 100 * (cpu[w, p] - cpu[w - 1, p]) / 1000 / ((ms[w] - ms[w - 1]) * cpus)
        error = load - entry; if (error < 0) error = -error
        if (error > 0.15 * entry) bad++
        text = text sprintf(" %.2f", load)
      }
      text = text "\n"
    }
    printf "%sbad=%d\n", text, bad
  }')
note "each program's load in its three 5-s windows, points:
$result"
low=$(events_since "$mark" | awk '$1 == 1430')
[ -z "$low" ] || fail "event 1430 was written: $low"
if awk -v e="$entry" -v n="$cpus" 'BEGIN { exit !(e * n / 10 < 5) }'; then
  skip "the windows are not judged: a held thread's target, $share points, is under 5% of one processor here"
fi
[[ "$result" == *"bad=0" ]] || fail "a program's window lies more than 15% from its entry $entry"
