#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 30 seconds),
# starting from the seed corpus in fuzz/corpus/<target>. A finding (a crash, a leak, a timeout,
# running out of memory) fails the script after every target has run: it prints the fuzzer's
# whole output, with the stack trace, and the path of each failing input that libFuzzer left in
# build/fuzz/findings/<target>, with the command that replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh clang libclang-rt-14-dev
seconds=${1:-30}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

status=0
for target in utf8 envelope live_record tolv_payload; do
    findings="build/fuzz/findings/$target"
    rm -rf "$findings" && mkdir -p "$findings/corpus"
    log="$findings/fuzz.log"
    echo "fuzz: ${target}_fuzz for ${seconds}s"
    # The fuzzer's own exit status is taken here, not through `pipefail`, so that a finding is
    # reported by this script with everything the fuzzer printed, never cut short.
    run_status=0
    (cd "$findings" && "../../bin/${target}_fuzz" corpus "../../../../fuzz/corpus/$target" \
        -max_total_time="$seconds" -print_final_stats=1) >"$log" 2>&1 || run_status=$?
    inputs=$(compgen -G "$findings/crash-*" || true; compgen -G "$findings/leak-*" || true;
             compgen -G "$findings/timeout-*" || true; compgen -G "$findings/oom-*" || true)
    if [[ $run_status -ne 0 || -n "$inputs" ]]; then
        cat "$log" >&2
        echo "fuzz: ${target}_fuzz failed (exit status $run_status); its whole output is above" \
             "and in $log" >&2
        for input in $inputs; do
            echo "fuzz: failing input: $input (replay: build/fuzz/bin/${target}_fuzz $input)" >&2
        done
        status=1
    else
        tail -n 12 "$log"
    fi
done
exit "$status"
