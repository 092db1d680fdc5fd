#!/bin/bash
# A session held to its budget, printed, never asserted:
#
#   tests/wine/bench_session.sh        (about 2 minutes)
#
# Three processes of three images, each spinning under its application's
# threshold, together at twice the session's budget, in two columns of one
# run: the real exe under Wine with Parameters\SessionThresholdPct at the
# budget (fine control), and the kernel's bandwidth control on three native
# busy loops in one cgroup whose cpu.cfs_quota_us gives the same total share.
# Both are read the same way: the three processes' CPU time from /proc every
# LOAD_STEP_MS, 5-s windows from the moment the control was switched on (net
# start; the loops joining their group), convergence included. A build that
# ignores SessionThresholdPct holds nothing: its column then says so.
# Knobs: BENCH_SESSION_WINDOWS (16).
set -u
source "$(dirname "$0")/bench_env.sh" spinner.exe
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cgroup_lib.sh"
# linux_pid_of
source "$(dirname "$0")/bench_scan_lib.sh"

bash "$WINE_TESTS_DIR/session.sh" start >/dev/null || fail "no Wine session"
on_exit 'bash "$WINE_TESTS_DIR/session.sh" stop >/dev/null'
remove_service_at_exit

APPLICATIONS_KEY="$SERVICE_KEY\\Parameters\\Applications"
CPUS=$(wine_run "$LARKSPIRE_TOOLS/spinner.exe" 0 0 1 0 | sed -n 's/.* cpus=\([0-9]*\) .*/\1/p')
WINE_VERSION=$("$WINE_TESTS_DIR/wine-run" --version 2>/dev/null)
LOAD_STEP_MS=100
windows=${BENCH_SESSION_WINDOWS:-16}
seconds=$((windows * 5 + 2))

# Each process spins at duty% of one processor; the three fit in 80% of the
# machine, so that the session's demand is theirs, not the scheduler's.
duty=$((80 * CPUS / 3))
[ "$duty" -le 100 ] || duty=100
share=$((3 * duty / 2))                        # the budget, % of one processor
points() { awk -v s="$1" -v n="$CPUS" 'BEGIN { printf "%.2f", s / n }'; }
budget=$(points "$share")
app_threshold=$(points $((2 * duty)))
awk -v t="$app_threshold" 'BEGIN { exit !(t > 100) }' && app_threshold=100
note "session: $CPUS processors; three spinners at $duty% of one processor each (applications' threshold $app_threshold points), budget $share% of one processor = $budget points"

install_fresh
reg_set FineControl 1
reg_set CPUThresholdPct 100
reg_set MainSampleTime 10
reg_set SessionThresholdPct "$budget"
pids=()
for image in session-a.exe session-b.exe session-c.exe; do
  reg_set -k "$APPLICATIONS_KEY" "$image" "$app_threshold"
  SPINNER_IMAGE=$image start_spinner 1 "$duty" 0 0
  pid=$(linux_pid_of "$image") || fail "no Linux process of $image"
  pids+=("$pid")
done

no_cgroup=$(cgroup_unavailable)
proc_trace "$TEST_TMP/service.trace" "${pids[@]}"
service_trace=$TRACE_JOB
start_service
begin_ms=$(tail -1 "$TEST_TMP/service.trace" | sed -n 's/^ms=\([0-9]*\).*/\1/p')
[ -z "$no_cgroup" ] && cgroup_start session "$share" 3 "$seconds" "$TEST_TMP/cgroup.trace"
sleep "$seconds"
sleep 1
stop_service
kill "$service_trace" 2>/dev/null

summary() {
  awk -v begin="$1" -v cpus="$CPUS" -v target="$budget" -v windows="$windows" \
    -f "$WINE_TESTS_DIR/load_windows.awk" "$2"
}
service=$(summary "${begin_ms:-0}" "$TEST_TMP/service.trace")
if [ -z "$no_cgroup" ]; then kernel=$(summary 0 "$TEST_TMP/cgroup.trace"); else kernel=$no_cgroup; fi
note "service: $service"
note "kernel: $kernel"

echo
echo "Session held to its budget, one run ($CPUS processors, $WINE_VERSION): three processes of three"
echo "images, each at $duty% of one processor under its application's threshold ($app_threshold points),"
echo "together twice the budget of $share% of one processor ($budget points of the machine). The"
echo "session's total in 5-s windows from the control's start ($windows windows, detection and"
echo "convergence included), from /proc CPU times sampled every $LOAD_STEP_MS ms; points = % of the machine."
printf '  %-38s %-8s %-9s %-9s %-8s %-8s %s\n' control mean "mean|err|" "worst|err|" "mean|err|" \
  worst "within 5%"
printf '  %-38s %-8s %-9s %-9s %-8s %-8s %s\n' "" points points points "% of tgt" "% of tgt" after
print_row() {
  local label=$1 result=$2 fields within
  if [[ "$result" != windows=* ]]; then
    printf '  %-38s %s\n' "$label" "$result"
    return
  fi
  declare -A f=()
  for fields in $result; do f[${fields%%=*}]=${fields#*=}; done
  within=${f[within_s]}
  [ "$within" == never ] || within="${within} s"
  printf '  %-38s %-8s %-9s %-9s %-8s %-8s %s\n' "$label" "${f[mean]}" "${f[mae]}" "${f[worst]}" \
    "${f[rel_mae]}%" "${f[rel_worst]}%" "$within"
  # Held nowhere near the budget: the build has no session budget.
  awk -v m="${f[mean]}" -v b="$budget" 'BEGIN { exit !(m > 1.5 * b) }' &&
    printf '  %-38s %s\n' "" "(no hold: SessionThresholdPct is not supported by this build)"
}
print_row "service, SessionThresholdPct" "$service"
print_row "kernel, one cgroup (quota $((share * CGROUP_PERIOD_US / 100)) us)" "$kernel"
echo "  (within 5% after: the end of the first window from which on every window lies within 5%"
echo "   of the budget, counted from net start for the service, from joining the group for the kernel)"
