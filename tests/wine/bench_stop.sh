#!/bin/bash
# The time from the stop control until every throttled thread runs again,
# for each controller side by side: bench_wine.sh's stop part run once with
# Parameters\FineControl 0 (the classic controller) and once with 1 (the
# fine one), on the same spinners, rounds and sampling. Figures only.
#
#   tests/wine/bench_stop.sh          (about 3 minutes; knobs as bench_wine.sh)
set -u
here=$(dirname "$0")
for fine in 0 1; do
  BENCH_FINE_CONTROL=$fine bash "$here/bench_wine.sh" stop || exit $?
done
