#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: each comparison is printed as a ratio measured
# side by side in the same run; then the failing run against the floor that keeps both streams
# and against the floor that also writes the report (through a pipe, and to /dev/null), and the
# capture against the keep floor, as medians of paired runs; then start-up against an empty C++
# `main`, as medians of paired runs; then what containment costs (the four tests beside 5,000
# idle processes against an idle host, and a hook that leaves 100 daemons against one that
# leaves none); then the four tests with --hermetic against without; then peak memory of the capture (2 x 256 MiB and
# 2 x (256 MiB + 1)), of the JUnit report of a 256 MiB failure and of a run of four tests that
# fail with 200 MiB each, each in a process of its own;
# last, tolv's peak memory and time on inputs as large as its caps allow
# (scripts/bench-tolv-inputs.sh).
# Every figure with a goal says "met" or "MISSED", and the run ends with the list of goals met
# and missed. A missed goal does not fail the script.
# Arguments go to Google Benchmark, for instance --benchmark_filter=decode; PAIRS sets the number
# of paired runs of the failing run and the capture (default 5), STARTUP_PAIRS those of start-up
# (default 60), CONTAINMENT_RUNS the runs of each containment figure (default 20),
# HERMETIC_PAIRS the paired runs of the hermetic figure (default 30).
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/bench.sh [--benchmark_FLAG...]

Builds the bench preset (Release) and runs every benchmark: the comparisons of Google Benchmark,
the paired runs against their floors, start-up, containment, --hermetic, peak memory, and last
scripts/bench-tolv-inputs.sh; then lists the goals met and missed. The arguments go to the
Google Benchmark run of build/bench/bin/auto_pick_bench (see its --help), for instance
--benchmark_filter=decode. PAIRS, STARTUP_PAIRS, CONTAINMENT_RUNS and HERMETIC_PAIRS set the
number of runs of the other figures.

  -h, --help   print this help (only as the first argument)
EOF
}
case ${1:-} in
    -h | --help) usage; exit 0 ;;
esac
caller_directory=$PWD
cd "$(dirname "$0")/.."
source scripts/configure.sh
absolute_target_file_tolv "$caller_directory"

scripts/setup.sh libbenchmark-dev

configure_once bench >/dev/null
cmake --build --preset bench
bin="$PWD/build/bench/bin"
# TARGET_FILE_* for every executable the benchmarks start, as the build wrote them; but a tolv
# that the caller named in TARGET_FILE_tolv stays the one that the suite and tolv's own figures
# measure, as it is for the tests.
caller_set_tolv=${TARGET_FILE_tolv+set}
caller_tolv=${TARGET_FILE_tolv-}
# shellcheck source=/dev/null
source build/bench/target_files.sh
if [[ -n "$caller_set_tolv" ]]; then
    export TARGET_FILE_tolv="$caller_tolv"
    echo "bench: tolv under test: $TARGET_FILE_tolv, from the caller's TARGET_FILE_tolv" >&2
else
    echo "bench: tolv under test: $TARGET_FILE_tolv, the one built here" >&2
fi
# Each process below adds its verdicts here, so that they are listed once, at the end.
BENCH_GOALS_FILE=$(mktemp)
export BENCH_GOALS_FILE
trap 'rm -f "$BENCH_GOALS_FILE"' EXIT
"$bin/auto_pick_bench" "$@"
echo
"$bin/auto_pick_bench" --paired "${PAIRS:-5}"
echo
"$bin/auto_pick_bench" --startup "${STARTUP_PAIRS:-60}"
echo
"$bin/auto_pick_bench" --containment "${CONTAINMENT_RUNS:-20}"
echo
"$bin/auto_pick_bench" --hermetic "${HERMETIC_PAIRS:-30}"
echo
"$bin/auto_pick_bench" --peak-memory
"$bin/auto_pick_bench" --peak-memory plus-one
"$bin/auto_pick_bench" --junit-peak-memory
"$bin/auto_pick_bench" --failures-peak-memory
echo
scripts/bench-tolv-inputs.sh "$TARGET_FILE_tolv"
"$bin/auto_pick_bench" --goal-summary "$BENCH_GOALS_FILE"
