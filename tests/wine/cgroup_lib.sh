# The kernel's own bandwidth control as a benchmark peer: native busy loops
# in one group of the cgroup v1 cpu controller, capped by cpu.cfs_quota_us
# over cpu.cfs_period_us, their CPU time read from /proc the way the other
# native peer's is. Sourced by the Wine benchmarks after lib.sh; needs root
# and the controller mounted at CGROUP_CPU_ROOT (/sys/fs/cgroup/cpu).
CGROUP_CPU_ROOT=${CGROUP_CPU_ROOT:-/sys/fs/cgroup/cpu}
CGROUP_PERIOD_US=100000
: "${LOAD_STEP_MS:=100}"

# cgroup_unavailable: prints why the kernel's column cannot run (status 0),
# or nothing (status 1) when a group can be made and capped.
cgroup_unavailable() {
  local probe="$CGROUP_CPU_ROOT/larkspire-probe-$$"
  [ -f "$CGROUP_CPU_ROOT/cpu.cfs_quota_us" ] ||
    { echo "no cgroup v1 cpu controller at $CGROUP_CPU_ROOT"; return 0; }
  mkdir "$probe" 2>/dev/null || { echo "cannot make a group under $CGROUP_CPU_ROOT (not root?)"; return 0; }
  if ! echo "$CGROUP_PERIOD_US" >"$probe/cpu.cfs_quota_us" 2>/dev/null; then
    rmdir "$probe"
    echo "cannot set cpu.cfs_quota_us under $CGROUP_CPU_ROOT"
    return 0
  fi
  rmdir "$probe"
  return 1
}

# proc_trace TRACE PID...: "ms=T cpu_ms=C" into TRACE every LOAD_STEP_MS
# until the first PID ends: T since the call, C the PIDs' user plus system
# time summed. Runs in the background; sets TRACE_JOB.
proc_trace() {
  local trace=$1
  shift
  (
    tick=$(getconf CLK_TCK)
    start=$(date +%s%N)
    while kill -0 "$1" 2>/dev/null; do
      cpu=$(for pid in "$@"; do cat "/proc/$pid/stat" 2>/dev/null; done |
        awk -v tick="$tick" '{ sum += $14 + $15 } END { print int(sum * 1000 / tick) }')
      echo "ms=$((($(date +%s%N) - start) / 1000000)) cpu_ms=$cpu"
      sleep "$(awk -v s="$LOAD_STEP_MS" 'BEGIN { print s / 1000 }')"
    done
  ) </dev/null >"$trace" 2>/dev/null &
  TRACE_JOB=$!
}

# cgroup_start NAME SHARE COUNT SECONDS TRACE: a group capped at SHARE% of
# one processor (quota SHARE * period / 100), COUNT native busy loops moved
# into it, their summed CPU time traced into TRACE from the moment they
# joined; after SECONDS the loops end and the group goes. Returns at once.
cgroup_start() {
  local group="$CGROUP_CPU_ROOT/larkspire-bench-$1-$$" share=$2 count=$3 seconds=$4 trace=$5 i
  local loops=()
  mkdir -p "$group" || return 1
  echo "$CGROUP_PERIOD_US" >"$group/cpu.cfs_period_us"
  echo $((share * CGROUP_PERIOD_US / 100)) >"$group/cpu.cfs_quota_us"
  for ((i = 0; i < count; i++)); do
    bash -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
    loops+=($!)
  done
  for i in "${loops[@]}"; do echo "$i" >"$group/cgroup.procs"; done
  proc_trace "$trace" "${loops[@]}"
  on_exit "kill ${loops[*]} 2>/dev/null; rmdir '$group' 2>/dev/null"
  (
    sleep "$seconds"
    kill "${loops[@]}" 2>/dev/null
    for i in 1 2 3 4 5 6 7 8 9 10; do rmdir "$group" 2>/dev/null && break; sleep 0.2; done
  ) </dev/null >/dev/null 2>&1 &
}
