#!/bin/bash
# The Wine session of a test run: session.sh start | stop
#
# start: creates the prefix if it is missing, then starts a fresh session
# whose first process has the event-log channels on and its stderr in
# $LARKSPIRE_BUILD_DIR/wine-session.log, so that every service's event-log
# entries arrive in that file; a persistent wineserver keeps the session
# (and its services) alive between the tests' short-lived processes.
# stop: ends the session and every process in it.
source "$(dirname "$0")/lib.sh"

# The server and wine inherit our stdout; CTest waits for every holder of
# its pipe, so nothing long-lived may keep it.
quiet() { "$@" </dev/null >/dev/null 2>&1; }

case "${1:-}" in
start)
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    note "creating the prefix $WINEPREFIX"
    "$WINE_TESTS_DIR/wine-run" wineboot -i </dev/null >"$LARKSPIRE_BUILD_DIR/wine-prefix.log" 2>&1 ||
      fail "wineboot -i failed; see $LARKSPIRE_BUILD_DIR/wine-prefix.log"
  fi
  quiet "$WINESERVER" -k
  quiet "$WINESERVER" -w
  quiet "$WINESERVER" -p
  WINEDEBUG=-all,fixme+advapi,+eventlog "$WINE_TESTS_DIR/wine-run" wineboot </dev/null \
    >"$SESSION_LOG" 2>&1 || fail "wineboot failed; see $SESSION_LOG"
  # A test prefix must never report an old Windows version by accident.
  quiet "$WINE_TESTS_DIR/wine-run" reg delete 'HKCU\Software\Wine' /v Version /f
  note "session started; events go to $SESSION_LOG"
  ;;
stop)
  quiet "$WINESERVER" -k
  quiet "$WINESERVER" -w
  note "session ended"
  ;;
*)
  echo "usage: session.sh start|stop" >&2
  exit 2
  ;;
esac
