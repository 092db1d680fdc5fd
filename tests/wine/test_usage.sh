#!/bin/bash
# -? and /? print the two usage lines and exit 1; so does a start without
# an option while the service is not installed.
source "$(dirname "$0")/lib.sh"

usage=$'Larkspire CPU -install     to install the service\nLarkspire CPU -remove      to remove the service\n'

for option in '-?' '/?'; do
  run_exe "$option"
  expect_eq "$option output" "$usage" "$RUN_OUT"
  expect_eq "$option status" 1 "$RUN_STATUS"
  expect_eq "$option events" "" "$RUN_EVENTS"
done

ensure_removed
run_exe
expect_eq "output without option, not installed" "$usage" "$RUN_OUT"
expect_eq "status without option, not installed" 1 "$RUN_STATUS"
note "usage lines and status 1 as expected"
