#!/bin/bash
# The process list fine control's scan walks: the probe checks it against a
# Toolhelp snapshot, with idle copies of the spinner running under names
# outside the ANSI code page (a best fit, and none); then the service under
# fine control matches those names with its Applications and Exceptions
# entries as the snapshot's names match them: a spinner named Ωspin.exe is
# throttled through the entry "Ospin.exe", one named Ωexcl.exe, started
# once the first is held, is not, as "Oexcl.exe" is an exception.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh

SPINNER_IMAGE='Ωidle.exe' start_spinner 0 0 0 1
SPINNER_IMAGE='中.exe' start_spinner 0 0 0 1
SPINNER_IMAGE='café.exe' start_spinner 0 0 0 1
probe=$(wine_run "$LARKSPIRE_TOOLS/process_query_probe.exe" 'Ωidle.exe' '?.exe' 'café.exe' 2>&1)
status=$?
note "probe:
$probe"
[ "$status" -eq 0 ] || fail "process_query_probe failed"
grep -q 'an image listed as \[Oidle.exe\]' <<<"$probe" || fail "Ω not given its best fit"

SPINNER_IMAGE='Ωspin.exe' start_spinner 1 100 0 0
spin_tids=$SPINNER_TIDS
cpus=$SPINNER_CPUS
threshold=$(scan_threshold "$cpus") || exit $?
note "$cpus processors; entries at $threshold%, base threshold 100%"

reg_set FineControl 1
reg_set CPUThresholdPct 100
reg_set MainSampleTime 10
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" Ospin.exe "$threshold"
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" Oexcl.exe "$threshold"
reg_set -k "$SERVICE_KEY\\Parameters\\Exceptions" Oexcl.exe ""
count_key="$SERVICE_KEY\\Statistics\\Count"

start_service
for ((i = 0; i < 300; i++)); do
  [ -n "$(reg_value "$count_key" Ospin.exe)" ] && break
  sleep 0.1
done
expect_eq "Ωspin.exe counted under its ANSI name" 0x1 "$(reg_value "$count_key" Ospin.exe)"
# The exception's spinner starts once the first one is held, so that each
# has a processor to itself while it is judged, on two processors too:
# with the base threshold at 100% a thread is a runaway only above 90% of
# one processor. Two passes and their windows then judge it.
SPINNER_IMAGE='Ωexcl.exe' start_spinner 1 100 0 0
excl_tids=$SPINNER_TIDS
sleep 30
probe=$(thread_probe suspend-counts "$spin_tids,$excl_tids" 40 25) || fail "thread_probe: $probe"
note "suspend counts sampled 40 times over 1 s: $probe"
expect_match "Ωspin.exe held" "tid=$spin_tids samples=40 suspended=[1-9][0-9]* max=1.*" "$(head -1 <<<"$probe")"
expect_eq "Ωexcl.exe never held" "tid=$excl_tids samples=40 suspended=0 max=0" "$(sed -n 2p <<<"$probe")"
expect_eq "no count for the exception" "" "$(reg_value "$count_key" Oexcl.exe)"
stop_service
