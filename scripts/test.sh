#!/usr/bin/env bash
# Builds everything and runs the whole test suite: unit tests, the integration tests against
# our tolv, and the conformance suite of faulty hooks. Arguments go to ctest, for instance
# -L conformance or -R handoff.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
preset=${PRESET:-$([[ "${CI:-}" == true ]] && echo ci || echo dev)}
source scripts/configure.sh
configure_once "$preset"
cmake --build --preset "$preset"
# As many tests at once as the machine has processors, unless the caller says otherwise: a preset
# can only name a fixed number. Ninja already builds that many, and two more.
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
ctest --preset "$preset" "$@"
