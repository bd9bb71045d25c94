#!/usr/bin/env bash
# Builds everything and runs the whole test suite: unit tests, the integration tests against
# our tolv, and the conformance suite of faulty hooks. Arguments go to ctest, for instance
# -L conformance or -R handoff.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/configure.sh
preset=$(build_preset)
refuse_target_file_tolv test "CTest gives every test the tolv that the build's cache names;" \
    "configure with cmake --preset $preset -DTOLV_UNDER_TEST=PATH instead, or run scripts/integration.sh"
scripts/setup.sh
configure_once "$preset"
cmake --build --preset "$preset"
# As many tests at once as the machine has processors (see configure.sh).
ctest --preset "$preset" -j "$CTEST_PARALLEL_LEVEL" "$@"
