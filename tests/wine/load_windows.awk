# Load of a thread in 5-second windows from the moment its throttle began,
# against a target in points (percent of the machine). Input: lines
# "ms=T cpu_ms=C" (time since the trace began, the thread's CPU time).
# Variables: begin (trace ms at which the throttle was seen to have begun),
# cpus, target, windows (how many to measure), and share (the fraction of
# one processor the throttle aims at) to find the start in the trace: the
# throttle was seen late by up to a second, so the start is where the
# thread stopped running at its free rate, searched back from begin and
# placed inside its sample by the CPU time that sample gained. Without
# share the windows start at begin. CPU at a window's edge is interpolated
# between samples. Prints one line:
#   windows=N mean=L mae=E worst=W rel_mae=R rel_worst=Q within_s=S start_ms=T trajectory=...
# loads and errors in points; relative errors in percent of the target;
# within_s the end of the first window from which on every window lies
# within 5% of the target ("never" when none does).
{
  sub(/^ms=/, "", $1); sub(/^cpu_ms=/, "", $2)
  ms[n] = $1 + 0; cpu[n] = $2 + 0; n++
}
function cpu_at(t,   i) {
  for (i = 1; i < n && ms[i] < t; i++);
  if (i >= n) return -1
  return cpu[i - 1] + (cpu[i] - cpu[i - 1]) * (t - ms[i - 1]) / (ms[i] - ms[i - 1])
}
END {
  t0 = begin; c0 = cpu_at(begin)
  if (share != "") {
    # The free rate: before the throttle, at least a second of it.
    free = 1
    for (k = 0; k < n && ms[k] < begin - 2500; k++);
    if (k > 0 && ms[k] - ms[0] >= 1000) free = (cpu[k] - cpu[0]) / (ms[k] - ms[0])
    threshold = free * (1 + share) / 2
    for (j = 0; j + 1 < n && ms[j + 1] <= begin; j++);
    while (j > 0 && ms[j] > begin - 1000 && (cpu[j] - cpu[j - 1]) / (ms[j] - ms[j - 1]) < threshold) j--
    if (j + 1 < n) {
      span = ms[j + 1] - ms[j]
      part = ((cpu[j + 1] - cpu[j]) / span - share) / (free - share)
      if (part < 0) part = 0
      if (part > 1) part = 1
      t0 = ms[j] + part * span; c0 = cpu[j] + part * span * free
    }
  }
  count = 0; sum = 0; abs = 0; worst = 0; within = -1; trajectory = ""
  for (k = 0; k < windows; k++) {
    c1 = cpu_at(t0 + 5000 * (k + 1))
    if (c1 < 0) break
    load = 100 * (c1 - c0) / (5000 * cpus)
    c0 = c1
    error = load - target; if (error < 0) error = -error
    count++; sum += load; abs += error; if (error > worst) worst = error
    if (error <= 0.05 * target) { if (within < 0) within = 5 * count } else within = -1
    trajectory = trajectory sprintf("%s%.2f", count > 1 ? "," : "", load)
  }
  if (count == 0) { print "windows=0"; exit }
  printf "windows=%d mean=%.3f mae=%.3f worst=%.3f rel_mae=%.1f rel_worst=%.1f within_s=%s start_ms=%.0f trajectory=%s\n",
    count, sum / count, abs / count, worst, 100 * abs / count / target, 100 * worst / target,
    within < 0 ? "never" : within, t0, trajectory
}
