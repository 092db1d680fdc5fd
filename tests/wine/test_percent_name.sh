#!/bin/bash
# An image name with a % in it: an administrator's command run through
# cmd /c would expand %PATH% inside the name, so the service runs no start
# or stop command for it; the throttle itself goes on and is counted.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh

image='pct%PATH%.exe'
SPINNER_IMAGE=$image start_spinner 1 100 0 0
cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
note "spinner $image pid $SPINNER_PID, spinning $SPINNER_TIDS, $cpus processors, threshold $threshold%"

reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
use_recorder
reg_set ThreadOverloadActionStart "$RECORDER_PREFIX start"
reg_set ThreadOverloadActionStop "$RECORDER_PREFIX stop"
count_key="$SERVICE_KEY\\Statistics\\Count"
time_key="$SERVICE_KEY\\Statistics\\Time"

start_service

# Found in the first pass (10 s, then 2 s per thread measured): its count
# appears although no start command runs.
for ((i = 0; i < 300; i++)); do
  [ -n "$(reg_value "$count_key" "$image")" ] && break
  sleep 0.1
done
expect_eq "count at the start" 0x1 "$(reg_value "$count_key" "$image")"

# Throttled all the same.
probe=$(thread_probe suspend-counts "$SPINNER_TIDS" 40 25) || fail "thread_probe: $probe"
note "suspend counts sampled 40 times over 1 s: $probe"
expect_match "spinning thread's samples" "tid=$SPINNER_TIDS samples=40 suspended=([0-9]+) max=1" "$probe"
[ "${BASH_REMATCH[1]}" -ge 16 ] || fail "the thread was suspended in only ${BASH_REMATCH[1]} of 40 samples"

stop_service
expect_match "time recorded" '0x[0-9a-f]+' "$(reg_value "$time_key" "$image")"
[ ! -s "$RECORDER_LOG" ] || fail "a command ran for $image:
$(tr -d '\r' <"$RECORDER_LOG")"
probe=$(thread_probe suspend-counts "$SPINNER_TIDS" 20 20) || fail "thread_probe: $probe"
expect_eq "suspend count after the stop" "tid=$SPINNER_TIDS samples=20 suspended=0 max=0" "$probe"
