#!/usr/bin/env bash
# Builds both presets and runs every test: the simulation natively, the real
# executable under Wine. Each is a workflow preset (CMakePresets.json):
# configure, build and test in one `cmake --workflow`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in native windows; do
    echo "== $preset"
    cmake --workflow --preset "$preset"
done
