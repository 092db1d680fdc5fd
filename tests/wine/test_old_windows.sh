#!/bin/bash
# With Wine reporting Windows NT 4.0, every invocation writes only event
# 1100 and exits 1, without a word on the console or any other effect.
source "$(dirname "$0")/lib.sh"

ensure_removed
wine_key='HKCU\Software\Wine'
on_exit 'wine_run reg delete "$wine_key" /v Version /f >/dev/null 2>&1'
reg_set -k "$wine_key" Version nt40

for option in '-?' '/?' -install -remove install ""; do
  if [ -n "$option" ]; then run_exe "$option"; else run_exe; fi
  expect_eq "output of [$option]" "" "$RUN_OUT"
  expect_eq "status of [$option]" 1 "$RUN_STATUS"
  expect_eq "events of [$option]" "1100 0x0001 Incorrect version - Minimum Windows 2000" "$RUN_EVENTS"
done
expect_eq "-install did nothing" NONE "$(service_state)"

wine_run reg delete "$wine_key" /v Version /f >/dev/null 2>&1
run_exe '-?'
expect_eq "usage once the version is back" 1 "$RUN_STATUS"
[ -n "$RUN_OUT" ] || fail "no usage after the version was restored"
note "event 1100 only, status 1, for every invocation"
