#!/usr/bin/env bash
# Fuzzes the registry reading and number rules with libFuzzer: ReadTextValue,
# ParseSettingNumber, LoadSettings, GetApplicationThreshold and the statistics
# updates, each over a simulated registry filled from the fuzzer's input, with
# address and undefined-behaviour sanitizers and the rules' own invariants.
#
#   scripts/fuzz.sh [--keep] [SECONDS]      (default 60)
#
# Builds the fuzz preset (Debian's clang) in build/fuzz. It starts from the
# corpus kept in the repository (tests/native/reliability/fuzz_corpus, which
# the native tests replay) and grows its own in build/fuzz/corpus for the
# next run; --keep then merges into the kept corpus the inputs that reach
# code it did not. Anything found goes to build/fuzz/artifacts. Exits
# non-zero when it found something.
set -euo pipefail
cd "$(dirname "$0")/.."

keep=
[[ ${1:-} == --keep ]] && { keep=1; shift; }
seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [--keep] [SECONDS]" >&2; exit 2; }

scripts/install-deps.sh cmake make clang libclang-rt-dev libgtest-dev

build=build/fuzz
mkdir -p "$build"
# The fuzz preset compiles the product for the fuzzer's coverage feedback
# and with the sanitizers that LARKSPIRE_SANITIZE adds; undefined behaviour
# aborts, so that the fuzzer keeps the input that caused it.
cmake --preset fuzz > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build --preset fuzz > "$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
fuzzer=$build/tests/native/reliability/registry_fuzz

kept=tests/native/reliability/fuzz_corpus
corpus=$build/corpus
artifacts=$build/artifacts
mkdir -p "$corpus" "$artifacts"
corpus_before=$(find "$corpus" -type f | wc -l)
artifacts_before=$(find "$artifacts" -type f | wc -l)

echo "fuzzing the registry reading and number rules for $seconds s (built with $(clang++ --version | head -1))"
status=0
"$fuzzer" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$kept" > "$build/fuzz.log" 2>&1 || status=$?

echo
echo "covered:"
grep -E '^#[0-9]+[[:space:]]+DONE' "$build/fuzz.log" | tail -1 |
    sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+)\/([^ ]+).*/  \1 inputs run; \2 code edges and \3 features of the product and the harness reached/' || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
    "$build/fuzz.log" | sed 's/^stat::/  /' || true
corpus_after=$(find "$corpus" -type f | wc -l)
echo "  corpus: $corpus_after inputs kept in $corpus ($((corpus_after - corpus_before)) new)"
if [[ -n $keep && $status -eq 0 ]]; then
    kept_before=$(find "$kept" -type f | wc -l)
    "$fuzzer" -set_cover_merge=1 -max_len=16384 "$kept" "$corpus" > "$build/merge.log" 2>&1
    echo "  kept corpus: $(($(find "$kept" -type f | wc -l) - kept_before)) inputs added to $kept"
fi
# Each input of both corpora once more, counting what it exercised.
LARKSPIRE_FUZZ_REPORT=1 "$fuzzer" -runs=0 -max_len=16384 "$corpus" "$kept" 2> /dev/null |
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
