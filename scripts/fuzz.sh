#!/usr/bin/env bash
# Fuzzes the registry reading and number rules with libFuzzer: ReadTextValue,
# ParseSettingNumber, LoadSettings, GetApplicationThreshold and the statistics
# updates, each over a simulated registry filled from the fuzzer's input, with
# address and undefined-behaviour sanitizers and the rules' own invariants.
#
#   scripts/fuzz.sh [SECONDS]      (default 60)
#
# Builds with clang in its own build dir, build/fuzz; the corpus it grows is
# kept in build/fuzz/corpus for the next run, and anything it finds goes to
# build/fuzz/artifacts. Exits non-zero when it found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2; }

scripts/install-deps.sh cmake make clang libclang-rt-14-dev libgtest-dev

build=build/fuzz
mkdir -p "$build"
# The product is compiled for the fuzzer's coverage feedback and with the
# sanitizers that LARKSPIRE_SANITIZE adds; undefined behaviour aborts, so
# that the fuzzer keeps the input that caused it.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DLARKSPIRE_SANITIZE=ON -DLARKSPIRE_FUZZ=ON \
    "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined" \
    > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target registry_fuzz -j"$(nproc)" > "$build/build.log" 2>&1 ||
    { cat "$build/build.log"; exit 1; }
fuzzer=$build/tests/native/reliability/registry_fuzz

corpus=$build/corpus
artifacts=$build/artifacts
mkdir -p "$corpus" "$artifacts"
corpus_before=$(find "$corpus" -type f | wc -l)
artifacts_before=$(find "$artifacts" -type f | wc -l)

echo "fuzzing the registry reading and number rules for $seconds s (built with $(clang++ --version | head -1))"
status=0
"$fuzzer" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" > "$build/fuzz.log" 2>&1 || status=$?

echo
echo "covered:"
grep -E '^#[0-9]+[[:space:]]+DONE' "$build/fuzz.log" | tail -1 |
    sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+)\/([^ ]+).*/  \1 inputs run; \2 code edges and \3 features of the product and the harness reached/' || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
    "$build/fuzz.log" | sed 's/^stat::/  /' || true
corpus_after=$(find "$corpus" -type f | wc -l)
echo "  corpus: $corpus_after inputs kept in $corpus ($((corpus_after - corpus_before)) new)"
# Each input of the corpus once more, counting what it exercised.
LARKSPIRE_FUZZ_REPORT=1 "$fuzzer" -runs=0 -max_len=16384 "$corpus" 2> /dev/null |
    sed -n '/^what the/,$p' | sed 's/^/  /'

echo
echo "found:"
artifacts_after=$(find "$artifacts" -type f | wc -l)
if [[ $status -eq 0 && $artifacts_after -eq $artifacts_before ]]; then
    echo "  nothing: no sanitizer report, no broken invariant, no crash, leak or time-out"
    exit 0
fi
echo "  the fuzzer stopped with status $status; what it reported:"
grep -E 'registry_fuzz: |check failed|ERROR: |SUMMARY: |runtime error|^  ' "$build/fuzz.log" |
    grep -v '^  #' | head -20 | sed 's/^/    /'
find "$artifacts" -type f -newer "$build/build.log" | sed 's/^/    input kept: /'
echo "  replay one with: $fuzzer <input>"
exit 1
