#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: each comparison is printed as a ratio measured
# side by side in the same run, then the peak memory of a 2 x 256 MiB capture.
# Arguments go to Google Benchmark, for instance --benchmark_filter=decode.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh libbenchmark-dev

cmake --preset bench >/dev/null
cmake --build --preset bench
bin="$PWD/build/bench/bin"
export TARGET_FILE_tolv="$bin/tolv"
export TARGET_FILE_hook_fixture="$bin/hook_fixture"
export TARGET_FILE_auto_pick_integration="$bin/auto_pick_integration"
export TARGET_FILE_empty_main="$bin/empty_main"
"$bin/auto_pick_bench" "$@"
"$bin/auto_pick_bench" --peak-memory
