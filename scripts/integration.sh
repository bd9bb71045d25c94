#!/usr/bin/env bash
# Builds tolv and auto_pick_integration, then runs the hook's integration tests against that
# tolv. Arguments go to the test executable: name filters, --exact, --test-threads N, ...
set -euo pipefail
cd "$(dirname "$0")/.."

# Only the test executable writes to standard output, so that what it prints can be piped on
# (`scripts/integration.sh --list --format json | jq .`); the build's own output goes to stderr.
scripts/setup.sh >&2
preset=${PRESET:-$([[ "${CI:-}" == true ]] && echo ci || echo dev)}
# Configured when the tree has no build system yet (a configure that failed leaves a cache but
# none) or the presets changed since; otherwise `cmake --build` configures again by itself when a
# CMake file changed.
if [[ ! -f "build/$preset/build.ninja" || CMakePresets.json -nt "build/$preset/CMakeCache.txt" ]]; then
    cmake --preset "$preset" >&2
fi
cmake --build --preset "$preset" --target tolv auto_pick_integration >&2

bin="$PWD/build/$preset/bin"
TARGET_FILE_tolv="$bin/tolv" exec "$bin/auto_pick_integration" "$@"
