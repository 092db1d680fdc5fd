#!/bin/bash
# HoldWhenBusyPct 60 under fine control: a spinner over its threshold alone
# on the machine runs free (at least 90% of one processor over 20 s); once
# excluded busy programs fill the machine it is held within one control
# period and a detection window (and 1 s for its start command); when they
# end it gives way again without a release (well above its held share): no
# stop command, the same Status value, its time yielding shown there and in
# its end event.
# The machine's load is read from the host's first N processors: run on
# cores kept free of other work (on-cores.sh, as-processors.sh).
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh
cpus=$(wine_processors)
threshold=$(scan_threshold "$cpus") || exit $?
[ $((100 / cpus)) -le 50 ] || skip "one spinner is $((100 / cpus))% of $cpus processors, not well under the gate of 60%"
status_key="$SERVICE_KEY\\Status"

reg_set FineControl 1
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
reg_set HoldWhenBusyPct 60
reg_set -k "$SERVICE_KEY\\Parameters\\Exceptions" filler.exe ""
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
reg_set ThreadOverloadActionStop "$RECORDER_PREFIX stop"
mark=$(event_mark)
start_service
sleep 3

# host_busy_pct: the busy share of the host's processors 0 to N-1 since the
# last call (what the service reads there), in percent.
HOST_TIMES=
host_busy_pct() {
  local now
  now=$(awk -v n="$cpus" '$1 ~ /^cpu[0-9]+$/ && substr($1, 4) + 0 < n {
      busy += $2 + $3 + $4 + $7 + $8; idle += $5 + $6 } END { print busy, idle }' /proc/stat)
  if [ -n "$HOST_TIMES" ]; then
    awk -v a="$HOST_TIMES" -v b="$now" 'BEGIN { split(a, x, " "); split(b, y, " ");
      busy = y[1] - x[1]; idle = y[2] - x[2]; print int(100 * busy / (busy + idle + 1e-9)) }'
  fi
  HOST_TIMES=$now
}

start_spinner 1 100 0 0
tid=$SPINNER_TIDS spinner_pid=$SPINNER_PID
host_busy_pct >/dev/null
thread_share "$tid" 20
host=$(host_busy_pct)
note "alone on $cpus processors (threshold $threshold%): $SHARE_PCT% of one processor over 20 s; the host's processors 0-$((cpus - 1)) $host% busy"
# Other work on those processors makes the machine busy: then the hold is right.
[ "$host" -lt $((100 / cpus + 25)) ] ||
  skip "the host's processors 0-$((cpus - 1)) were $host% busy beside the spinner: not an idle machine"
[ "$SHARE_PCT" -ge 90 ] || fail "the spinner alone ran $SHARE_PCT% of one processor, under 90%"
[ -z "$(tr -d '\r' <"$RECORDER_LOG" 2>/dev/null)" ] || fail "held alone: $(tr -d '\r' <"$RECORDER_LOG")"

spinner_job=$SPINNER_JOB
SPINNER_IMAGE=filler.exe start_spinner $((cpus - 1)) 100 0 0
filler_job=$SPINNER_JOB
from=$(date +%s%3N)
wait_for_line "$RECORDER_LOG" ' start spinner\.exe ' 15 >/dev/null
held_ms=$(($(date +%s%3N) - from))
note "the machine filled by $((cpus - 1)) excluded threads: held after $held_ms ms"
[ "$held_ms" -le 5000 ] || fail "held $held_ms ms after the machine filled, over 5 s"

kill "$filler_job"
sleep 4
host_busy_pct >/dev/null
thread_share "$tid" 6
host=$(host_busy_pct)
note "the machine idle again: $SHARE_PCT% of one processor over 6 s; the host's processors 0-$((cpus - 1)) $host% busy"
# Held, it would run its target's share (a quarter of one processor here):
# well above that, it has given way.
[ "$SHARE_PCT" -ge 40 ] || fail "the spinner ran $SHARE_PCT% of one processor while it should yield"
expect_eq "stop commands while yielding" 0 "$(grep -c ' stop ' "$RECORDER_LOG")"
value=$(reg_dump "$status_key" | grep -E "\\|spinner\\.exe pid=$spinner_pid ")
expect_match "one Status value, yielding" ".* yielding=0:(0[3-9]|1[0-9]) session=.*" "${value#*|}"

stop_service
expect_match "end event" ".*1811 0x0004 Throttle ended: spinner\\.exe pid=$spinner_pid .* reason=stop rule=[^ ]+ budget=[^ ]+ yielding=0:[0-9]{2}.*" \
  "$(events_since "$mark" | tr '\n' ' ')"
