#!/usr/bin/env bash
# The soak: thousands of simulated service-hours of the whole service on a
# machine whose processes and threads come and go, checking for handle and
# memory growth and for anything a stop leaves behind.
#
#   scripts/soak.sh [HOURS] [--run-hours N] [--seed S] [--processors P]
#   scripts/soak.sh --replay RUN_SEED [--run-hours N] [--processors P]
#
# Each run's seed chooses its controller, settings, workload and a schedule
# of faults and kills; a run that breaks an invariant prints its seed.
#
# HOURS defaults to 1000 (about 15 minutes here). Builds its own Release build
# without sanitizers in build/soak; exits non-zero when it found a problem.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cmake make g++ libgtest-dev

hours=1000
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
    hours=$1
    shift
fi

build=build/soak
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLARKSPIRE_SANITIZE=OFF > "$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target soak -j"$(nproc)" > "$build/build.log" 2>&1 ||
    { cat "$build/build.log"; exit 1; }

# Without the allocator's per-thread caches, the heap in use between runs
# is what the program holds, not what a cache happens to keep.
export GLIBC_TUNABLES=glibc.malloc.tcache_count=0
exec "$build/tests/native/reliability/soak" "$hours" "$@"
