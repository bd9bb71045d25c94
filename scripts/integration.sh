#!/usr/bin/env bash
# Builds tolv and auto_pick_integration, then runs the hook's integration tests against that
# tolv. Arguments go to the test executable: name filters, --exact, --test-threads N, ...
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
preset=${PRESET:-$([[ "${CI:-}" == true ]] && echo ci || echo dev)}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target tolv auto_pick_integration

bin="$PWD/build/$preset/bin"
TARGET_FILE_tolv="$bin/tolv" exec "$bin/auto_pick_integration" "$@"
