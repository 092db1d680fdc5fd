#!/usr/bin/env bash
# The figures, side by side in one go: how closely a throttled thread is held
# to its target (simulation; and one table of the classic controller, fine
# control, Debian's cpulimit and the kernel's bandwidth control (a cgroup's
# cpu.cfs_quota_us) at the same shares of one processor, under Wine and
# native), a session held to its budget beside a cgroup capped at the same
# total share, what the service's own scanning costs (also against the
# number of processes, both controllers side by side), how soon a stop
# releases every target, how soon a runaway thread is found, and what hard
# kills of the service leave suspended. Figures only: nothing here passes or
# fails. The kernel's columns need root and the cgroup v1 cpu controller at
# /sys/fs/cgroup/cpu; without them they say why they are empty.
#
#   scripts/bench.sh            (about 50 to 55 minutes)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out="$root/build/bench"
mkdir -p "$out"

scripts/install-deps.sh
scripts/install-deps.sh cpulimit || echo "cpulimit could not be installed; its row stays empty"

echo "== building (simulation without sanitizers, and the windows preset)"
cmake -S . -B "$out/native" -DCMAKE_BUILD_TYPE=Release -DLARKSPIRE_SANITIZE=OFF > /dev/null
cmake --build "$out/native" --target throttle_benchmark scan_benchmark detection_benchmark -j8 > /dev/null
cmake --preset windows > /dev/null
cmake --build --preset windows > /dev/null

echo "== simulation"
"$out/native/tests/native/throttle/throttle_benchmark" | tee "$out/sim-throttle.txt"
"$out/native/tests/native/monitor/scan_benchmark" | tee "$out/sim-scan.txt"
"$out/native/tests/native/throttle/detection_benchmark" | tee "$out/sim-detection.txt"

echo "== real exe under Wine"
bash tests/wine/bench_wine.sh scan load detect 2>&1 | tee "$out/wine.txt"
echo "== stop to release under Wine, each controller"
bash tests/wine/bench_stop.sh 2>&1 | tee "$out/wine-stop.txt"
echo "== detection latency against thread count, both controllers, real exe under Wine"
bash tests/wine/bench_detection.sh 2>&1 | tee "$out/wine-detection.txt"
echo "== fine control at scale: four runaways of one application, a runaway that returns, real exe under Wine"
bash tests/wine/bench_fine_scale.sh 2>&1 | tee "$out/wine-fine-scale.txt"
echo "== scan cost against the number of processes, both controllers, real exe under Wine"
bash tests/wine/bench_scale.sh 2>&1 | tee "$out/wine-scale.txt"
echo "== a session held to its budget beside the kernel's group cap"
bash tests/wine/bench_session.sh 2>&1 | tee "$out/wine-session.txt"
echo "== hard kills of the real exe under Wine"
bash tests/wine/bench_kill.sh 2>&1 | tee "$out/kill.txt" || true

cpus=$(sed -n 's/.*Controllers side by side, one run (\([0-9]*\) processors.*/\1/p' "$out/wine.txt" | head -1)
cpus=${cpus:-$(nproc)}

# ---- One table -------------------------------------------------------------
field() { sed -n "$2" "$1" | head -1; }
# "mean error worst target" into the table's wording, with the relative error.
tracking() {
  [ -n "$1" ] && awk -v t="$1" 'BEGIN { split(t, f, " ");
    printf "mean %.2f%%, error mean %.2f, worst %.2f (relative %.0f%%)", f[1], f[2], f[3], 100 * f[2] / f[4] }'
}
sim_track=$(tracking "$(field "$out/sim-throttle.txt" 's/.*4 processors, target 15 %:.*settled mean *\([0-9.]*\) %, mean |error| *\([0-9.]*\), worst |error| *\([0-9.]*\).*/\1 \2 \3 15/p')")
sim_stop_normal=$(field "$out/sim-throttle.txt" 's/.*normal *stop control to target running: mean *\([0-9.]*\) ms, worst *\([0-9.]*\) ms.*/mean \1 ms, worst \2 ms/p')
sim_stop_escalated=$(field "$out/sim-throttle.txt" 's/.*escalated stop control to target running: mean *\([0-9.]*\) ms, worst *\([0-9.]*\) ms.*/mean \1 ms, worst \2 ms/p')
sim_scan=$(sed -n 's/.*100 processes.* \([0-9.]*\) us CPU per process.*/\1 us per process/p' "$out/sim-scan.txt" | head -1)
wine_hour=$(sed -n 's/.*per hour at the 10 s period measured, with [0-9]* processes: //p' "$out/wine.txt" | head -1)
wine_detect=$(sed -n 's/.*detection latency: \(.*\) from net start.*/\1/p' "$out/wine.txt" | head -1)
wine_stop_classic=$(sed -n 's/.*every target running again: //p' "$out/wine-stop.txt" | sed -n 1p)
wine_stop_fine=$(sed -n 's/.*every target running again: //p' "$out/wine-stop.txt" | sed -n 2p)
wine_kill=$(sed -n 's/^kill figure: \([0-9]* hard kills\).*, \([0-9]* left suspended\) 3 s after.*/\1, \2 after 3 s/p' "$out/kill.txt" | head -1)
wine_kill_warden=$(sed -n 's/^kill figure: signal kill to every throttled thread running (warden): //p' "$out/kill.txt" | head -1)
wine_kill_start=$(sed -n 's/^kill figure: taskkill .*(next start): //p' "$out/kill.txt" | head -1)
wine_first_window=$(sed -n 's/^scale figure: first windows of four threads: //p' "$out/wine-fine-scale.txt" | head -1)
wine_return=$(sed -n 's/^scale figure: return to hold: //p' "$out/wine-fine-scale.txt" | head -1)
# "mean M, error mean E (relative R%), worst W (relative Q%), within 5% after S" of a session row.
session_row() {
  sed -n "s/^-- $1: windows=[0-9]* mean=\([0-9.]*\) mae=\([0-9.]*\) worst=\([0-9.]*\) rel_mae=\([0-9.]*\) rel_worst=\([0-9.]*\) within_s=\([a-z0-9]*\) .*/mean \1, error mean \2 (\4%), worst \3 (\5%), within 5% after \6/p" \
    "$out/wine-session.txt" | head -1 | sed 's/after \([0-9][0-9]*\)$/after \1 s/'
}
session_budget=$(sed -n 's/.*budget [0-9]*% of one processor = \([0-9.]*\) points.*/\1/p' "$out/wine-session.txt" | head -1)
wine_session=$(session_row service)
kernel_session=$(session_row kernel)
wine_scan=$(sed -n 's/.*marginal cost of one more idle process (2 threads) per pass: *//p' "$out/wine.txt" | head -1)

echo
echo "== summary ($cpus processors; one point of machine load = $cpus% of one processor)"
printf '%-34s | %-56s | %s\n' figure "result" "measured against"
printf '%s\n' "-----------------------------------+----------------------------------------------------------+------------------------------"
row() { printf '%-34s | %-56s | %s\n' "$1" "${2:-see above}" "$3"; }
row "tracking, simulation (4 CPUs)" "$sim_track" "target 15% of the machine, periods 61-400"
row "stop to release, simulation" "$sim_stop_normal" "normal state, stop control sent at random"
row "stop to release, simulation" "$sim_stop_escalated" "escalated state (2.7 s pauses)"
row "stop to release, Wine" "$wine_stop_classic" "stop control to every target running, FineControl 0"
row "stop to release, Wine" "$wine_stop_fine" "stop control to every target running, FineControl 1"
row "hard kills, Wine" "$wine_kill" "signal and taskkill /f /im at random moments"
row "kill to release, Wine" "$wine_kill_warden" "signal kill to every target running (warden)"
row "kill to release, Wine" "$wine_kill_start" "taskkill /f /im: net start to every target running"
row "scan cost, simulation" "$sim_scan" "a pass over 100 simulated idle processes"
row "scan cost, Wine" "$wine_scan" "CPU per pass for one more idle process"
row "service CPU per hour, Wine" "$wine_hour" "MainSampleTime 10 s, ~100 idle processes, from the passes measured"
row "detection latency, Wine" "$wine_detect" "net start to the start command, MainSampleTime 10 s"
while read -r processes controller _ per_pass per_process per_hour _; do
  row "scan at $processes processes, Wine" "$controller: $per_pass ms per pass ($per_process ms per process), $per_hour s/hour" \
    "idle processes, MainSampleTime 10 s, same run"
done < <(sed -n '/^  visited /,/^  fine over classic/p' "$out/wine-scale.txt" | grep -E '^  [0-9]+ +(classic|fine) ')
scale_ratio=$(sed -n 's/^  fine over classic per pass at \([0-9]*\) processes: \(.*\)/\2 at \1 processes/p' "$out/wine-scale.txt")
scale_growth=$(sed -n 's/^  fine cost per process at \([0-9]*\) over at \([0-9]*\) processes: \(.*\)/\3 (\1 over \2 processes)/p' "$out/wine-scale.txt")
row "scan, fine over classic, Wine" "$scale_ratio" "service CPU per pass, same processes"
row "fine scan per process, Wine" "$scale_growth" "cost per process, largest over smallest count"
row "session budget, Wine" "$wine_session" "3 spinners at twice a budget of $session_budget points, 5-s windows"
row "session budget, kernel cgroup" "$kernel_session" "3 native loops, cfs_quota_us at the same total share"
while read -r threads classic_s _ fine_s _; do
  row "detection after $threads ran, Wine" "classic $classic_s s, fine control $fine_s s" \
    "the spinning thread after $threads threads that ran"
done < <(sed -n '/^  threads that ran/,/^  (classic/p' "$out/wine-detection.txt" | sed -n 's/^  \([0-9][0-9]*\) /\1 /p')
row "first windows, 4 threads, Wine" "$wine_first_window" "5-s windows from the first throttle, FineControl 1"
row "runaway back to held, Wine" "$wine_return" "demand back 3-4.6 s after the calm exit, rate held back"
echo "(errors are absolute, in points of machine load; the full figures are above and in $out)"
echo
sed -n '/^Controllers side by side/,/^   of the target, counted/p' "$out/wine.txt"
echo
sed -n '/^Session held to its budget/,/^   of the budget, counted/p' "$out/wine-session.txt"
