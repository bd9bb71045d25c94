#!/usr/bin/env bash
# Builds everything and runs the whole test suite: unit tests, the integration tests against
# our tolv, and the conformance suite of faulty hooks. Arguments go to ctest, for instance
# -L conformance or -R handoff.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/test.sh [CTEST-ARGUMENT...]

Builds everything (the dev preset, or ci under CI=true, or PRESET) and runs the whole test suite
with CTest. The arguments go to ctest, for instance -L conformance, -R handoff or
--show-only=json-v1. Standard output carries ctest's output alone; setup's and the build's lines
go to standard error.

  -h, --help   print this help (only as the first argument; `ctest --help` for ctest's own)
EOF
}
case ${1:-} in
    -h | --help) usage; exit 0 ;;
esac
cd "$(dirname "$0")/.."

source scripts/configure.sh
preset=$(build_preset)
refuse_target_file_tolv test "CTest gives every test the tolv that the build's cache names;" \
    "configure with cmake --preset $preset -DTOLV_UNDER_TEST=PATH instead, or run scripts/integration.sh"
# Only ctest writes to standard output, so that what it prints can be piped on
# (`scripts/test.sh --show-only=json-v1 | jq .`); setup's and the build's lines go to stderr.
scripts/setup.sh >&2
configure_once "$preset" >&2
cmake --build --preset "$preset" >&2
# As many tests at once as the machine has processors (see configure.sh). CTest's own log of the
# run names each test's time, from which the slowest are named at the end, on standard error.
log="build/$preset/last-test-run.log"
status=0
ctest --preset "$preset" -j "$CTEST_PARALLEL_LEVEL" --output-log "$log" "$@" || status=$?
slowest_tests "$log" 5 >&2
exit "$status"
