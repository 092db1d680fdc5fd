#!/usr/bin/env bash
# How closely Debian's cpulimit holds one native busy loop to a share of one
# processor: prints "share_pct mean_pct mean_abs_error worst_abs_error seconds"
# (all in percent of one processor) over per-second samples.
#   track-cpulimit.sh SHARE_PCT [SECONDS]
set -euo pipefail
share=$1
seconds=${2:-30}
warmup=5

bash -c 'while :; do :; done' &
loop=$!
cpulimit -q -l "$share" -p "$loop" > /dev/null 2>&1 &
limiter=$!
trap 'kill $limiter $loop 2>/dev/null || true' EXIT

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$loop/stat"; }

sleep "$warmup"
samples=()
previous=$(cpu_ticks)
previous_ns=$(date +%s%N)
for ((i = 0; i < seconds; i++)); do
  sleep 1
  now=$(cpu_ticks)
  now_ns=$(date +%s%N)
  samples+=("$(( (now - previous) * 100 * 1000000000 / ticks_per_second / (now_ns - previous_ns) ))")
  previous=$now
  previous_ns=$now_ns
done
printf '%s\n' "${samples[@]}" | awk -v target="$share" -v n="$seconds" '
  { sum += $1; e = $1 - target; if (e < 0) e = -e; abs += e; if (e > worst) worst = e }
  END { printf "%d %.1f %.1f %.1f %d\n", target, sum / n, abs / n, worst, n }'
