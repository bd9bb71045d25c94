#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: each comparison is printed as a ratio measured
# side by side in the same run; then the failing run and the capture against the floor that keeps
# both streams, as medians of paired runs; then peak memory of the capture (2 x 256 MiB and
# 2 x (256 MiB + 1)) and of the JUnit report of a 256 MiB failure, each in a process of its own;
# last, tolv's peak memory and time on inputs as large as its caps allow
# (scripts/bench-tolv-inputs.sh).
# Arguments go to Google Benchmark, for instance --benchmark_filter=decode; PAIRS sets the number
# of paired runs (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh libbenchmark-dev

cmake --preset bench >/dev/null
cmake --build --preset bench
bin="$PWD/build/bench/bin"
# TARGET_FILE_* for every executable the benchmarks start, as the build wrote them.
# shellcheck source=/dev/null
source build/bench/target_files.sh
"$bin/auto_pick_bench" "$@"
echo
"$bin/auto_pick_bench" --paired "${PAIRS:-5}"
echo
"$bin/auto_pick_bench" --peak-memory
"$bin/auto_pick_bench" --peak-memory plus-one
"$bin/auto_pick_bench" --junit-peak-memory
echo
scripts/bench-tolv-inputs.sh "$bin/tolv"
