#!/bin/bash
# What administrators read and set, on the real exe under fine control:
# FineControl as REG_DWORD 1 runs fine control (the settings
# event and controller=fine in Status); a throttled spinner gives one begin
# and one end event, with its account and session, that render in full
# through the message table; `-status` lists it while it is held (account
# and session included) and says that nothing is held after its release;
# a FineControl of "maybe" gives the warning event and classic control; and
# -status tells a stopped and a removed service, each by its exit status.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh

start_spinner 1 100 0 1
pid=$SPINNER_PID tid=$SPINNER_TIDS spinner=$SPINNER_JOB cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
account="[^ \\]+\\\\$(whoami)"
# Wine's trace of an entry doubles its backslashes.
event_account="[^ \\]+\\\\\\\\$(whoami)"
note "spinner pid $pid, spinning $tid, $cpus processors, threshold $threshold%"

reg_set FineControl 1 REG_DWORD
reg_set CPUThresholdPct "$threshold"
reg_set MainSampleTime 10
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"

# status_table [STATUS]: runs -status; fails unless it exits with STATUS
# (default 0: running; 3 stopped, 2 not installed).
status_table() {
  run_exe -status
  expect_eq "-status exit status ($RUN_OUT)" "${1:-0}" "$RUN_STATUS"
  printf '%s' "$RUN_OUT"
}

# rendered ID: the first such entry since $mark as Event Viewer shows it
# from the message table, given its strings as the service wrote them
# (Wine's trace undone).
rendered() {
  local fields
  IFS='|' read -r -a fields <<<"$(event_fields_since "$mark" | awk -v id="$1" '$1 == id { sub(/^[^ ]+ [^ ]+ /, ""); print; exit }')"
  fields=("${fields[@]//\\\\/\\}")
  wine_run "$LARKSPIRE_TOOLS/message_probe.exe" render "$1" "${fields[@]}" | sed -n 's/^rendered: //p'
}

mark=$(event_mark)
start_service
settings=$(wait_for_event "$mark" 1800 10)
expect_match "settings event" \
  "1800 0x0004 Settings: controller=fine CPUThresholdPct=$threshold MainSampleTime=10 processors=$cpus Exceptions=[0-9]+ Applications=[0-9]+" \
  "$settings"

begun=$(wait_for_event "$mark" 1810 30)
note "$begun"
expect_match "begin event" \
  "1810 0x0004 Throttle begun: spinner\\.exe pid=$pid tid=$tid account=$event_account session=1 load=[0-9]+\\.[0-9]{2}% target=$threshold\\.00% rule=application budget=-" \
  "$begun"
text=${begun#1810 0x0004 }
text=${text//\\\\/\\}
expect_eq "begin event through the message table" "$text" "$(rendered 1810)"

# After a control period the value has its figures.
for ((i = 0; i < 100; i++)); do
  [[ "$(reg_value "$SERVICE_KEY\\Status" "$tid")" == *" load=-"* ]] || break
  sleep 0.1
done
values=$(reg_dump "$SERVICE_KEY\\Status")
expect_match "Status value with REG_DWORD FineControl, its account and session at its end" \
  "(.*
)?\\|$tid\\|REG_SZ\\|spinner\\.exe pid=$pid [^
]* controller=fine since=[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} session=1 account=$account(
.*)?" "$values"

table=$(status_table)
note "-status while held:
$table"
expect_match "-status while held" \
  "IMAGE +PID +TID +ACCOUNT +SESSION +TARGET +LOAD +CONTROLLER +SINCE
spinner\\.exe +$pid +$tid +$account +1 +$threshold\\.00% +[0-9]+\\.[0-9]{2}% +fine +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}" "$table"

# Held for a few control periods, then its process ends. On a host whose
# processors are busy with other work the spinner may get less than its
# target in a period and be let go as calm before that: either is its end.
sleep 3
kill "$spinner"
wait "$spinner" 2>/dev/null
ended=$(wait_for_event "$mark" 1811 20)
note "$ended"
expect_match "end event" \
  "1811 0x0004 Throttle ended: spinner\\.exe pid=$pid tid=$tid account=$event_account session=1 held=0:[0-9]{2} mean load=[0-9]+\\.[0-9]{2}% target=$threshold\\.00% reason=(the thread or process ended|calm) rule=application budget=-" \
  "$ended"
text=${ended#1811 0x0004 }
text=${text//\\\\/\\}
expect_eq "end event through the message table" "$text" "$(rendered 1811)"
expect_eq "-status after the release" "Larkspire CPU is running and holds no thread." "$(status_table)"
expect_eq "one begin and one end event" "1810 1811" \
  "$(events_since "$mark" | awk '$1 == 1810 || $1 == 1811 { print $1 }' | tr '\n' ' ' | sed 's/ $//')"

# A FineControl the service cannot read: the warning, and classic control.
stop_service
expect_eq "-status of a stopped service" "Larkspire CPU is not running." "$(status_table 3)"
reg_set FineControl maybe
start_spinner 1 100 0 1
pid=$SPINNER_PID tid=$SPINNER_TIDS
mark=$(event_mark)
start_service
expect_eq "warning for FineControl maybe" \
  "1801 0x0002 FineControl <REG_SZ \\\"maybe\\\"> is none of 1, 0, true, false, yes, no, on, off - the classic controller runs" \
  "$(wait_for_event "$mark" 1801 10)"
for ((i = 0; i < 300; i++)); do
  [[ "$(reg_value "$SERVICE_KEY\\Status" "$tid")" == *" controller=classic "* ]] && break
  sleep 0.1
done
table=$(status_table)
note "-status under classic control:
$table"
expect_match "-status under classic control" \
  "IMAGE +PID +TID +ACCOUNT +SESSION +TARGET +LOAD +CONTROLLER +SINCE
spinner\\.exe +$pid +$tid +$account +1 +[^ ]+ +[^ ]+ +classic +[^
]+" "$table"
expect_eq "no settings or throttle events under classic control" "" \
  "$(events_since "$mark" | awk '$1 == 1800 || $1 == 1810 || $1 == 1811')"

run_exe -remove
for ((i = 0; i < 100; i++)); do [ "$(service_state)" == NONE ] && break; sleep 0.1; done
expect_eq "-status after -remove" "Larkspire CPU is not installed." "$(status_table 2)"
