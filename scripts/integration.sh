#!/usr/bin/env bash
# Builds tolv and auto_pick_integration, then runs the hook's integration tests against that
# tolv. Arguments go to the test executable: name filters, --exact, --test-threads N, ...
set -euo pipefail
cd "$(dirname "$0")/.."

# Only the test executable writes to standard output, so that what it prints can be piped on
# (`scripts/integration.sh --list --format json | jq .`); the build's own output goes to stderr.
scripts/setup.sh >&2
preset=${PRESET:-$([[ "${CI:-}" == true ]] && echo ci || echo dev)}
source scripts/configure.sh
configure_once "$preset" >&2
cmake --build --preset "$preset" --target tolv auto_pick_integration >&2

bin="$PWD/build/$preset/bin"
TARGET_FILE_tolv="$bin/tolv" exec "$bin/auto_pick_integration" "$@"
