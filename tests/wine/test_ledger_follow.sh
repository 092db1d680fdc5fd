#!/bin/bash
# The ledger follows its file. Two spinning threads are held; the ledger
# is renamed from outside Wine's view (a Linux mv, which no sharing mode
# stops) while the service runs, its warden is killed within 1 s of the
# rename, and the service 3 s after that: within 2 s the service starts a
# warden again with the file it keeps open, writes warning 1827, makes a new
# ledger at the path with both holds and hands it to a new warden; 3 s after
# the kill of the service no held thread is suspended, and the next start
# finds nothing to resume.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/kill_lib.sh"

remove_service_at_exit
install_fresh
start_spinner 2 100 0 0
threshold=$(scan_threshold "$SPINNER_CPUS" 2) || exit $?
tids=$(echo $SPINNER_TIDS | tr ' ' ,)
note "spinner pid $SPINNER_PID, spinning $SPINNER_TIDS, $SPINNER_CPUS processors, threshold $threshold%"
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"

start_service
wait_for_throttles 2 60
mark=$(event_mark)
on_exit 'rm -f "$LEDGER_FILE.moved"'
mv "$LEDGER_FILE" "$LEDGER_FILE.moved"
sleep 0.5
for warden in $(our_processes | awk '$2 == "warden" { print $1 }'); do kill -KILL "$warden"; done
found=$(wait_for_event "$mark" 1827 5)
expect_match "warning 1827" \
  "1827 0x0002 The ledger of held threads .*LarkspireCPU\\.ledger was moved or deleted while the service ran: a new ledger takes its place with the [12] holds? of now, .*" \
  "$found"
for ((i = 0; i < 30; i++)); do
  [ "$(ledger_busy)" -ge 2 ] && [ "$(warden_count)" -eq 1 ] && break
  sleep 0.1
done
note "after the rename: $(ledger_state)"
[ "$(ledger_busy)" -ge 2 ] || fail "the new ledger lists $(ledger_busy) throttles"
sleep 2.5
kill_service signal
ms=$(ms_until_free "$tids" "$KILL_MS" 3000)
note "$HELD_AT_KILL held at the kill: all running ${ms} ms after it"
[ "$ms" -ge 0 ] && [ "$ms" -le 3000 ] || fail "held threads still suspended 3 s after the kill ($(ledger_state))"
mark=$(event_mark)
start_after_kill
sleep 1
expect_eq "nothing resumed by the next start" "" "$(events_since "$mark" | awk '$1 == 1820')"
stop_service
