#!/usr/bin/env bash
# Plots the demo's samples with gnuplot's SVG terminal: each thread's load,
# the target of the throttled threads (one line: at any moment every
# throttled thread has the same share of the threshold), and with several
# threads the application's total against its threshold.
#   plot-load.sh SAMPLES.csv OUT.svg THRESHOLD_PCT TITLE [SUBTITLE]
# SAMPLES.csv: seconds,tid,share_of_one_cpu_pct,machine_load_pct,target_pct
# with an empty target while the thread is not throttled.
set -euo pipefail
samples=$1 svg=$2 threshold=$3 title=$4 subtitle=${5:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One load file per thread; the total and the target per second. A blank
# line in the target file breaks its line where no thread was throttled.
tids=$(tail -n +2 "$samples" | cut -d, -f2 | awk '!seen[$0]++')
for tid in $tids; do
  awk -F, -v tid="$tid" 'NR > 1 && $2 == tid { print $1, $4 }' "$samples" > "$work/load-$tid"
done
awk -F, -v total="$work/total" -v target="$work/target" '
  NR > 1 {
    if (!($1 in sum)) order[++seconds] = $1
    sum[$1] += $4
    if ($5 != "") aim[$1] = $5
  }
  END {
    for (i = 1; i <= seconds; i++) {
      s = order[i]
      printf "%s %.2f\n", s, sum[s] > total
      if (s in aim) print s, aim[s] > target; else print "" > target
    }
  }' "$samples"
thread_count=$(wc -w <<<"$tids")

# gnuplot string literal: single quotes, doubled inside.
quoted() { printf "'%s'" "${1//\'/\'\'}"; }

colours=('#1f77b4' '#2ca02c' '#9467bd' '#8c564b' '#e377c2' '#17becf')
# The threshold spans the whole graph as an arrow; NaN gives it its key entry.
threshold_style="lc rgb '#d62728' dt 3 lw 1.5"
plots=("NaN with lines $threshold_style title $(quoted "application threshold $threshold%")")
if ((thread_count > 1)); then
  plots+=("$(quoted "$work/total") using 1:2 with lines lc rgb '#000000' lw 2.5 title $(quoted "application: total of its $thread_count threads")")
fi
n=0
for tid in $tids; do
  colour=${colours[n++ % ${#colours[@]}]}
  plots+=("$(quoted "$work/load-$tid") using 1:2 with lines lc rgb '$colour' lw 1.5 title $(quoted "thread $tid: load")")
done
if grep -q . "$work/target"; then
  target_title="the thread's target"
  ((thread_count > 1)) && target_title="each throttled thread's target"
  plots+=("$(quoted "$work/target") using 1:2 with steps lc rgb '#555555' dt 2 lw 2 title $(quoted "$target_title")")
fi

full_title=$title
[ -n "$subtitle" ] && full_title="$title\n$subtitle"
{
  echo "set terminal svg size 1000,480 dynamic font 'sans,12' background rgb 'white'"
  echo "set output $(quoted "$svg")"
  printf 'set title "%s"\n' "${full_title//\"/\\\"}"
  echo "set xlabel 'seconds since the service started'"
  echo "set ylabel 'load, % of the whole machine'"
  echo "set format y '%g%%'"
  echo "set xrange [0:*]"
  echo "set yrange [0:*]"
  echo "set grid"
  echo "set key outside right top vertical Left reverse"
  echo "set arrow from graph 0, first $threshold to graph 1, first $threshold nohead $threshold_style"
  printf 'plot '
  (IFS=$'\x1f'; echo "${plots[*]}") | sed $'s/\x1f/, \\\\\\\n     /g'
} > "$work/plot.gp"
gnuplot "$work/plot.gp"
