#!/bin/bash
# Event Viewer's side of the event log: -install registers the source under
# the Application log with the executable as its message file, every
# catalogue id renders from that file as exactly the entry's string, and
# -remove takes the registration away again.
source "$(dirname "$0")/lib.sh"

SOURCE_KEY='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\LarkspireCPU'
remove_service_at_exit
install_fresh

expect_eq "EventMessageFile (the executable)" "$(win_path "$LARKSPIRE_EXE")" \
  "$(reg_value "$SOURCE_KEY" EventMessageFile)"
expect_eq "TypesSupported" 0x7 "$(reg_value "$SOURCE_KEY" TypesSupported)"
reg_dump "$SOURCE_KEY" | grep -q '|EventMessageFile|REG_EXPAND_SZ|' ||
  fail "EventMessageFile is not REG_EXPAND_SZ: $(reg_dump "$SOURCE_KEY")"

probe=$(wine_run "$LARKSPIRE_TOOLS/message_probe.exe")
status=$?
note "message probe:
$probe"
expect_eq "message probe status" 0 "$status"

# Installing again writes the registration again.
wine_run reg delete "$SOURCE_KEY" /v TypesSupported /f >/dev/null 2>&1
run_exe -install
expect_eq "TypesSupported after a second -install" 0x7 "$(reg_value "$SOURCE_KEY" TypesSupported)"

run_exe -remove
expect_eq "-remove output" $'Larkspire CPU removed.\n' "$RUN_OUT"
wine_run reg query "$SOURCE_KEY" >/dev/null 2>&1 && fail "the event source is still registered after -remove"
probe=$(wine_run "$LARKSPIRE_TOOLS/message_probe.exe")
status=$?
expect_eq "message probe after -remove" "2 no event source registered" "$status $probe"
note "registration gone after -remove"
