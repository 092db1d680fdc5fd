#!/bin/bash
# -? and /? print the two usage lines and exit 1; so does a start without
# an option while the service is not installed. -help prints every option
# and -version the version, both with status 0.
source "$(dirname "$0")/lib.sh"

usage=$'Larkspire CPU -install     to install the service\nLarkspire CPU -remove      to remove the service\n'

for option in '-?' '/?'; do
  run_exe "$option"
  expect_eq "$option output" "$usage" "$RUN_OUT"
  expect_eq "$option status" 1 "$RUN_STATUS"
  expect_eq "$option events" "" "$RUN_EVENTS"
done

for option in -help /HELP; do
  run_exe "$option"
  expect_eq "$option status" 0 "$RUN_STATUS"
  for word in ' -install ' ' -remove ' ' -status [SECONDS] ' ' -status csv [SECONDS]' ' -help ' ' -version ' ' -? '; do
    expect_contains "$option names$word" "$word" "$RUN_OUT"
  done
  expect_eq "$option events" "" "$RUN_EVENTS"
done
run_exe -version
expect_eq "-version status" 0 "$RUN_STATUS"
expect_match "-version output" "Larkspire CPU [0-9]+\.[0-9]+\.[0-9]+
" "$RUN_OUT"

ensure_removed
run_exe
expect_eq "output without option, not installed" "$usage" "$RUN_OUT"
expect_eq "status without option, not installed" 1 "$RUN_STATUS"
note "usage lines and status 1 as expected"
