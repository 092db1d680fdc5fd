# Load of a thread in 5-second windows from the moment its throttle began,
# against a target in points (percent of the machine). Input: lines
# "ms=T cpu_ms=C" (time since the trace began, the thread's CPU time),
# sampled every STEP ms. Variables: begin (trace ms at the throttle's start),
# cpus, target, step, windows (how many to measure). Prints one line:
#   windows=N mean=L mae=E worst=W rel_mae=R rel_worst=Q within_s=S trajectory=...
# loads and errors in points; relative errors in percent of the target;
# within_s the end of the first window from which on every window lies
# within 5% of the target ("never" when none does).
{
  sub(/^ms=/, "", $1); sub(/^cpu_ms=/, "", $2)
  ms[n] = $1 + 0; cpu[n] = $2 + 0; n++
}
END {
  start = 0
  while (start < n && ms[start] < begin) start++
  per = int(5000 / step + 0.5)
  count = 0; sum = 0; abs = 0; worst = 0; within = -1; trajectory = ""
  for (i = start; i + per < n && count < windows; i += per) {
    load = 100 * (cpu[i + per] - cpu[i]) / ((ms[i + per] - ms[i]) * cpus)
    end_s = (ms[i + per] - ms[start]) / 1000
    error = load - target; if (error < 0) error = -error
    count++; sum += load; abs += error; if (error > worst) worst = error
    if (error <= 0.05 * target) { if (within < 0) within = end_s } else within = -1
    trajectory = trajectory sprintf("%s%.2f", count > 1 ? "," : "", load)
  }
  if (count == 0) { print "windows=0"; exit }
  printf "windows=%d mean=%.3f mae=%.3f worst=%.3f rel_mae=%.1f rel_worst=%.1f within_s=%s trajectory=%s\n",
    count, sum / count, abs / count, worst, 100 * abs / count / target, 100 * worst / target,
    within < 0 ? "never" : sprintf("%.0f", within), trajectory
}
