#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 30 seconds),
# two at a time, starting from the seed corpus in fuzz/corpus/<target>. A finding (a crash, a leak, a timeout,
# running out of memory) fails the script after every target has run: it prints the fuzzer's
# whole output, with the stack trace, and the path of each failing input that libFuzzer left in
# build/fuzz/findings/<target>, with the command that replays it.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/fuzz.sh [SECONDS]

Builds the libFuzzer targets with clang (the fuzz preset) and runs each for SECONDS (default 30),
two at a time (FUZZ_JOBS), from the seed corpus in fuzz/corpus/<target>. Findings go to
build/fuzz/findings/<target>. Installs clang where missing.

  -h, --help   print this help
EOF
}
case ${1:-} in
    -h | --help) usage; exit 0 ;;
esac
if [[ $# -gt 1 || ( $# -eq 1 && ! $1 =~ ^[0-9]+$ ) ]]; then
    echo "fuzz: expected at most one argument, a number of seconds, not '$*'; try --help" >&2
    exit 2
fi
cd "$(dirname "$0")/.."

scripts/setup.sh clang libclang-rt-14-dev
seconds=${1:-30}

source scripts/configure.sh
configure_once fuzz >/dev/null
cmake --build --preset fuzz

# Runs one target for the bounded time, its whole output in its findings directory, and leaves
# its exit status there, so that targets can run side by side.
run_target() {
    local target=$1
    local findings="build/fuzz/findings/$target"
    # The fuzzer's own exit status is taken here, not through `pipefail`, so that a finding is
    # reported by this script with everything the fuzzer printed, never cut short.
    local run_status=0
    (cd "$findings" && "../../bin/${target}_fuzz" corpus "../../../../fuzz/corpus/$target" \
        -max_total_time="$seconds" -print_final_stats=1) >"$findings/fuzz.log" 2>&1 || run_status=$?
    echo "$run_status" >"$findings/status"
}

# Prints one target's outcome: the fuzzer's last lines, or everything it printed and the inputs it
# left when it found something. Returns 1 then.
report_target() {
    local target=$1
    local findings="build/fuzz/findings/$target"
    local log="$findings/fuzz.log"
    local run_status
    run_status=$(cat "$findings/status" 2>/dev/null || echo "unknown")
    local inputs
    inputs=$(compgen -G "$findings/crash-*" || true; compgen -G "$findings/leak-*" || true;
             compgen -G "$findings/timeout-*" || true; compgen -G "$findings/oom-*" || true)
    echo "fuzz: ${target}_fuzz for ${seconds}s"
    if [[ "$run_status" != 0 || -n "$inputs" ]]; then
        cat "$log" >&2
        echo "fuzz: ${target}_fuzz failed (exit status $run_status); its whole output is above" \
             "and in $log" >&2
        for input in $inputs; do
            echo "fuzz: failing input: $input (replay: build/fuzz/bin/${target}_fuzz $input)" >&2
        done
        return 1
    fi
    tail -n 12 "$log"
}

# Two targets at a time, each for the whole bounded time: each fuzzer is one process on one core,
# so two of them fill a two-core machine and take half the wall time, with no less fuzzing each.
# FUZZ_JOBS sets how many run at once.
targets=(utf8 envelope live_record tolv_payload)
jobs=${FUZZ_JOBS:-2}
for target in "${targets[@]}"; do
    rm -rf "build/fuzz/findings/$target" && mkdir -p "build/fuzz/findings/$target/corpus"
done
running=()
for target in "${targets[@]}"; do
    run_target "$target" &
    running+=($!)
    if [[ ${#running[@]} -ge $jobs ]]; then
        wait "${running[@]}"
        running=()
    fi
done
[[ ${#running[@]} -eq 0 ]] || wait "${running[@]}"

status=0
failed=()
runs=0
for target in "${targets[@]}"; do
    report_target "$target" || { status=1; failed+=("${target}_fuzz"); }
    # libFuzzer's final statistics (-print_final_stats=1) count the inputs it ran.
    executed=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)$/\1/p' \
        "build/fuzz/findings/$target/fuzz.log" | tail -n 1)
    runs=$((runs + ${executed:-0}))
done
# One line that says what ran, for how long, and what was found, last, where a CI log is read.
if [[ $status -eq 0 ]]; then
    echo "fuzz: ok: ${#targets[@]} targets ran ${seconds}s each, $runs inputs in all; nothing found"
else
    echo "fuzz: FAILED: ${#targets[@]} targets ran ${seconds}s each, $runs inputs in all;" \
        "found something: ${failed[*]} (see above)"
fi
exit "$status"
