#!/bin/bash
# -install registers the auto-start service and writes the whole default
# layout. Under Wine the registry adds terminators, so the contents are
# checked here and the exact byte counts in the simulation.
source "$(dirname "$0")/lib.sh"

install_fresh
expect_eq "state after install" STOPPED "$(service_state)"
expect_eq "events of -install" "" "$RUN_EVENTS"

# The registration, as the service manager stored it.
image_path=$(reg_value "$SERVICE_KEY" ImagePath)
expect_match "ImagePath (quoted, no arguments)" '"[A-Z]:\\.*\\LarkspireCPU\.exe"' "$image_path"
expect_eq "Start (auto)" 0x2 "$(reg_value "$SERVICE_KEY" Start)"
expect_eq "Type (own process)" 0x10 "$(reg_value "$SERVICE_KEY" Type)"
expect_eq "ErrorControl (normal)" 0x1 "$(reg_value "$SERVICE_KEY" ErrorControl)"
expect_eq "DisplayName" "Larkspire CPU" "$(reg_value "$SERVICE_KEY" DisplayName)"
expect_eq "Description" "Monitors and Handles Larkspire Applications CPU usage.        " \
  "$(reg_value "$SERVICE_KEY" Description)"

# Everything below the service key, values sorted within each key.
expected=$(cat <<'LAYOUT'
Parameters|
Parameters|CPUThresholdPct|REG_SZ|15
Parameters|MainSampleTime|REG_SZ|30
Parameters|ThreadOverloadActionStart|REG_SZ|
Parameters|ThreadOverloadActionStop|REG_SZ|
Parameters\Applications|
Parameters\Applications|zodedad.exe|REG_SZ|5
Parameters\Exceptions|
Parameters\Exceptions|agentsvr.exe|REG_SZ|
Parameters\Exceptions|cdmsvc.exe|REG_SZ|
Parameters\Exceptions|csrss.exe|REG_SZ|
Parameters\Exceptions|dfssvc.exe|REG_SZ|
Parameters\Exceptions|llssrv.exe|REG_SZ|
Parameters\Exceptions|lsass.exe|REG_SZ|
Parameters\Exceptions|msdtc.exe|REG_SZ|
Parameters\Exceptions|mstask.exe|REG_SZ|
Parameters\Exceptions|pnsvc.exe|REG_SZ|
Parameters\Exceptions|services.exe|REG_SZ|
Parameters\Exceptions|smss.exe|REG_SZ|
Parameters\Exceptions|SPOOLSV.EXE|REG_SZ|
Parameters\Exceptions|svchost.exe|REG_SZ|
Parameters\Exceptions|sysdown.exe|REG_SZ|
Parameters\Exceptions|System|REG_SZ|
Parameters\Exceptions|SystemProcess|REG_SZ|
Parameters\Exceptions|termsrv.exe|REG_SZ|
Parameters\Exceptions|winlogon.exe|REG_SZ|
Parameters\Exceptions|winmgmt.exe|REG_SZ|
Statistics|
Statistics\Count|
Statistics\Time|
LAYOUT
)
actual=$(reg_dump "$SERVICE_KEY" | grep -v '^|' | grep -vi '|(Default)|' | LC_ALL=C sort -f)
expected=$(LC_ALL=C sort -f <<<"$expected")
expect_eq "layout under the service key" "$expected" "$actual"
note "registration and default layout as expected"
