# Four busy threads of one application under one budget, shared by
# test_fine_scale.sh (which checks their first windows) and
# bench_fine_scale.sh (which prints them). Source after lib.sh.

# start_fourfold APPLICATIONS_KEY: a fresh install under fine control
# (MainSampleTime 10 s, CPUThresholdPct 3), four threads of fourfold.exe
# that want half the machine at most, and their Applications entry: 60% of
# one processor or a third of their load, whichever is less. Sets
# FOURFOLD_CPUS (as the spinner counts them), FOURFOLD_DUTY (each thread's
# % of one processor), FOURFOLD_LOAD (the four's load, points),
# FOURFOLD_BUDGET (points), FOURFOLD_TIDS (comma-separated) and
# FOURFOLD_JOB (the spinner's job).
start_fourfold() {
  install_fresh
  reg_set FineControl 1
  reg_set MainSampleTime 10
  reg_set CPUThresholdPct 3
  local cpus
  cpus=$(wine_run "$LARKSPIRE_TOOLS/spinner.exe" 0 0 1 0 | sed -n 's/.* cpus=\([0-9]*\) .*/\1/p')
  FOURFOLD_DUTY=$((50 * cpus / 4))
  [ "$FOURFOLD_DUTY" -le 100 ] || FOURFOLD_DUTY=100
  FOURFOLD_LOAD=$(awk -v n="$cpus" -v d="$FOURFOLD_DUTY" 'BEGIN { print 4 * d / n }')
  SPINNER_IMAGE=fourfold.exe start_spinner 4 "$FOURFOLD_DUTY" 0 0
  FOURFOLD_CPUS=$SPINNER_CPUS FOURFOLD_TIDS=${SPINNER_TIDS// /,} FOURFOLD_JOB=$SPINNER_JOB
  FOURFOLD_BUDGET=$(awk -v n="$FOURFOLD_CPUS" -v l="$FOURFOLD_LOAD" \
    'BEGIN { b = 60 / n; if (b > l / 3) b = l / 3; printf "%.2f", b }')
  reg_set -k "$1" fourfold.exe "$FOURFOLD_BUDGET"
}
