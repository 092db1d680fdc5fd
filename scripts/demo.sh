#!/usr/bin/env bash
# The service at work under Wine: builds LarkspireCPU.exe if needed, installs
# it into a private Wine prefix (build/demo), starts it, shows the events it
# writes to the Application log as they arrive, then stops and removes it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset windows > /dev/null
cmake --build --preset windows --target LarkspireCPU spinner recorder > /dev/null

export LARKSPIRE_BUILD_DIR="$root/build/demo"
export LARKSPIRE_EXE="$root/build/windows/LarkspireCPU.exe"
export LARKSPIRE_TOOLS="$root/build/windows/tools"
mkdir -p "$LARKSPIRE_BUILD_DIR"

echo "== starting a Wine session in $LARKSPIRE_BUILD_DIR/wineprefix"
bash tests/wine/session.sh start
source tests/wine/lib.sh
on_exit 'bash "$WINE_TESTS_DIR/session.sh" stop >/dev/null'

# Every entry the service writes, as it arrives: Wine prints each one on the
# session's stderr as a ReportEventA line followed by the text.
follow_events() {
  tail --pid=$$ -n0 -F "$SESSION_LOG" 2>/dev/null | perl -ne '
    BEGIN { $| = 1; %types = (1 => "error", 2 => "warning", 4 => "information"); }
    s/\r//g;
    if (/^(\w+):fixme:advapi:ReportEventA \(([^,]*),0x([0-9a-f]+),0x[0-9a-f]+,0x([0-9a-f]+)/) {
      $pending{$1} = sprintf "%d %s", hex $4, $types{hex $3};
    } elsif (/^(\w+):\w+:eventlog:ReportEventW L"(.*)"$/ && exists $pending{$1}) {
      print "   event $pending{$1}: $2\n";
      delete $pending{$1};
    }'
}
follow_events &
follower=$!
on_exit "kill $follower 2>/dev/null"

echo "== LarkspireCPU.exe -install"
ensure_removed
run_exe -install
printf '%s' "$RUN_OUT"
reg_set MainSampleTime 10

echo "== net start LarkspireCPU"
start_service
echo "   $(wine_run sc query LarkspireCPU | grep STATE | sed 's/  */ /g')"
sleep 3

echo "== net stop LarkspireCPU"
stop_began=$(date +%s%N)
wine_run net stop LarkspireCPU > /dev/null 2>&1 || true
wait_for_state STOPPED 40
echo "   stopped $((($(date +%s%N) - stop_began) / 1000000)) ms after the stop control"

echo "== LarkspireCPU.exe -remove"
run_exe -remove
printf '%s' "$RUN_OUT"
sleep 1
