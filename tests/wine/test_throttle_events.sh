#!/bin/bash
# The begin and end events on the real exe:
# - the classic controller with ThrottleEvents 1 writes the settings event
#   after event 100, and a begin and an end event naming the image, its
#   process and thread, with the thread's end as the reason;
# - without the setting a classic throttle writes only events below 1800;
# - under fine control two busy threads of one application, launched in one
#   pass, both begin with the same target (the application's threshold
#   shared by both), each field its own string.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh

start_spinner 1 100 0 1
pid=$SPINNER_PID tid=$SPINNER_TIDS cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
# Wine's trace of an entry doubles its backslashes.
event_account="[^ \\]+\\\\\\\\$(whoami)"
note "spinner pid $pid, spinning $tid, $cpus processors, threshold $threshold%"
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"

# ---- Classic, ThrottleEvents 1 ------------------------------------------------
reg_set ThrottleEvents 1
mark=$(event_mark)
start_service
begun=$(wait_for_event "$mark" 1810 40)
note "$begun"
expect_match "classic begin event" \
  "1810 0x0004 Throttle begun: spinner\\.exe pid=$pid tid=$tid account=$event_account session=1 load=[0-9]+\\.00% target=$threshold\\.00% rule=application budget=-" \
  "$begun"
expect_match "start events in order" "100 1800" \
  "$(events_since "$mark" | awk '$1 < 1810 { print $1 }' | tr '\n' ' ' | sed 's/ $//')"
expect_match "settings event" \
  "1800 0x0004 Settings: controller=classic CPUThresholdPct=$threshold MainSampleTime=10 processors=$cpus Exceptions=[0-9]+ Applications=[0-9]+" \
  "$(events_since "$mark" | awk '$1 == 1800')"
kill "$SPINNER_JOB"
wait "$SPINNER_JOB" 2>/dev/null
ended=$(wait_for_event "$mark" 1811 30)
note "$ended"
expect_match "classic end event" \
  "1811 0x0004 Throttle ended: spinner\\.exe pid=$pid tid=$tid account=$event_account session=1 held=[0-9]+:[0-9]{2} mean load=([0-9]+\\.[0-9]{2}%|-) target=$threshold\\.00% reason=the thread or process ended rule=application budget=-" \
  "$ended"
stop_service

# ---- Classic without the setting ------------------------------------------------
wine_run reg delete "$SERVICE_KEY\\Parameters" /v ThrottleEvents /f >/dev/null
start_spinner 1 100 0 1
tid=$SPINNER_TIDS
mark=$(event_mark)
start_service
for ((i = 0; i < 400; i++)); do
  [ -n "$(reg_value "$SERVICE_KEY\\Status" "$tid")" ] && break
  sleep 0.1
done
[ -n "$(reg_value "$SERVICE_KEY\\Status" "$tid")" ] || fail "the classic controller did not hold $tid"
kill "$SPINNER_JOB"
wait "$SPINNER_JOB" 2>/dev/null
for ((i = 0; i < 200; i++)); do
  [ -z "$(reg_value "$SERVICE_KEY\\Status" "$tid")" ] && break
  sleep 0.1
done
stop_service
ids=$(events_since "$mark" | awk '{ print $1 }' | sort -un | tr '\n' ' ')
note "events of a classic throttle without ThrottleEvents: $ids"
[ -n "$(events_since "$mark" | awk '$1 >= 1800')" ] &&
  fail "events from 1800 on without ThrottleEvents: $(events_since "$mark" | awk '$1 >= 1800')"

# ---- Fine control: two throttles of one pass -------------------------------------
start_spinner 2 100 0 1
pid=$SPINNER_PID
read -r first second <<<"$SPINNER_TIDS"
threshold=$(scan_threshold "$cpus" 2) || exit $?
reg_set FineControl 1
reg_set CPUThresholdPct "$threshold"
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"
mark=$(event_mark)
start_service
for ((i = 0; i < 400; i++)); do
  [ "$(events_since "$mark" | awk '$1 == 1810' | wc -l)" -ge 2 ] && break
  sleep 0.1
done
fields=$(event_fields_since "$mark" | awk '$1 == 1810 { sub(/^[^ ]+ [^ ]+ /, ""); print }')
note "begin events' fields:
$fields"
[ "$(wc -l <<<"$fields")" -eq 2 ] || fail "not two begin events: $(events_since "$mark")"
share=$(perl -e "printf '%.2f', int($threshold * 100 / 2) / 100")
expect_match "both begin events, one string per field, the same target" \
  "spinner\\.exe\\|$pid\\|($first|$second)\\|$event_account\\|1\\|[0-9]+\\.[0-9]{2}\\|$share\\|application\\|-
spinner\\.exe\\|$pid\\|($first|$second)\\|$event_account\\|1\\|[0-9]+\\.[0-9]{2}\\|$share\\|application\\|-" \
  "$fields"
stop_service
note "classic and fine begin and end events as expected"
