# Hard kills of the running service, shared by test_crash_release.sh (which
# checks them) and bench_kill.sh (which prints their figures). Source after
# lib.sh.

LEDGER_FILE="$(dirname "$LARKSPIRE_EXE")/LarkspireCPU.ledger"

# Linux pids of this prefix's processes of our executable: the service
# (run with no argument) with role "service", the warden with "warden".
# Prints "PID ROLE" lines.
our_processes() {
  local exe pid
  exe=$(win_path "$LARKSPIRE_EXE")
  for pid in $(pgrep -f 'LarkspireCPU\.exe' 2>/dev/null); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    perl -e '
      local $/; open my $f, "<", "/proc/$ARGV[0]/cmdline" or exit;
      my @words = grep { length } split /\0/, <$f>;
      s/\s+$// for @words;
      exit unless @words && lc $words[0] eq lc $ARGV[1];
      print "$ARGV[0] ", (@words == 1 ? "service" : $words[1] eq "-warden" ? "warden" : "other"), "\n";
    ' "$pid" "$exe"
  done
}

service_linux_pid() { our_processes | awk '$2 == "service" { print $1; exit }'; }
warden_count() { our_processes | awk '$2 == "warden"' | wc -l; }

# ledger_slots STATE: how many slots of the ledger are in that state
# (1 owned by a throttle, 2 held, 3 taken by a releaser), from the file itself.
ledger_slots() {
  [ -f "$LEDGER_FILE" ] || { echo 0; return; }
  perl -e '
    open my $f, "<:raw", $ARGV[0] or die; local $/; my $bytes = <$f>;
    my $count = 0;
    for (my $at = 32; $at + 32 <= length $bytes; $at += 32) {
      my ($state) = unpack "V", substr($bytes, $at, 4);
      $count++ if $state == $ARGV[1];
    }
    print "$count\n";' "$LEDGER_FILE" "$1"
}
ledger_busy() { echo $(($(ledger_slots 1) + $(ledger_slots 2))); }
# ledger_state: what the ledger and the processes say, for a failure's message.
ledger_state() {
  echo "ledger: $(ledger_slots 1) owned, $(ledger_slots 2) held, $(ledger_slots 3) being released; $(warden_count) warden, service $(service_linux_pid || true)"
}

# start_after_kill: starts the service again (a killed service may still
# show RUNNING for a while) and waits for its new process; fails after 20 s.
start_after_kill() {
  local i pid
  for ((i = 0; i < 100; i++)); do
    pid=$(service_linux_pid)
    [ -n "$pid" ] && [ "$(service_state)" == RUNNING ] && return 0
    [ $((i % 10)) -eq 0 ] && wine_run net start "$SERVICE" >/dev/null 2>&1
    sleep 0.2
  done
  fail "the service did not start again after the kill"
}

# wait_for_throttles N SECONDS: until the ledger lists at least N throttles.
wait_for_throttles() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    [ "$(ledger_busy)" -ge "$1" ] && return 0
    sleep 0.2
  done
  fail "fewer than $1 throttles after $2 s (ledger lists $(ledger_busy); $(ledger_state); Status lists $(reg_dump "$SERVICE_KEY\\Status" | grep -c '|REG_SZ|'); service state $(service_state))"
}

# kill_service HOW: "signal" sends SIGKILL to the service's Linux process,
# "taskkill" runs taskkill /f /im LarkspireCPU.exe (which ends the warden
# too, though often only after it has released), "image" kills the warden
# and then the service, both by signal, so that nobody releases before the
# next start. Sets KILL_MS (Unix ms just before the service's end) and
# HELD_AT_KILL (the held slots then).
KILL_MS=
HELD_AT_KILL=
kill_service() {
  local pid
  pid=$(service_linux_pid)
  [ -n "$pid" ] || fail "no service process to kill"
  if [ "$1" == image ]; then
    local warden
    for warden in $(our_processes | awk '$2 == "warden" { print $1 }'); do kill -KILL "$warden"; done
    sleep 0.2
  fi
  HELD_AT_KILL=$(ledger_slots 2)
  KILL_MS=$(date +%s%3N)
  case "$1" in
  signal | image) kill -KILL "$pid" ;;
  taskkill) wine_run taskkill /f /im LarkspireCPU.exe >/dev/null 2>&1 ;;
  esac
}

# ms_until_free TIDS FROM_MS WINDOWMS: milliseconds from FROM_MS until none of
# the threads is suspended, or -1 when some still are after WINDOWMS.
ms_until_free() {
  local out
  out=$(thread_probe free-after "$1" "$3") || fail "thread_probe free-after: $out"
  [[ "$out" =~ ^free_epoch_ms=(-?[0-9]+) ]] || fail "free-after: [$out]"
  if [ "${BASH_REMATCH[1]}" -lt 0 ]; then echo -1; return; fi
  local ms=$((BASH_REMATCH[1] - $2))
  echo $((ms < 0 ? 0 : ms))
}
