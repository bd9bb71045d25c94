#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 30 seconds),
# starting from the seed corpus in fuzz/corpus/<target>. A crash fails the script; libFuzzer
# prints the input (Base64) and leaves it as crash-* in build/fuzz/findings/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh clang libclang-rt-14-dev
seconds=${1:-30}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

for target in utf8 envelope live_record tolv_payload; do
    findings="build/fuzz/findings/$target"
    rm -rf "$findings" && mkdir -p "$findings/corpus"
    echo "fuzz: ${target}_fuzz for ${seconds}s"
    (cd "$findings" && "../../bin/${target}_fuzz" corpus "../../../../fuzz/corpus/$target" \
        -max_total_time="$seconds" -print_final_stats=1 2>&1 | tail -n 20)
    if compgen -G "$findings/crash-*" >/dev/null || compgen -G "$findings/leak-*" >/dev/null; then
        echo "fuzz: ${target}_fuzz found a failing input" >&2
        exit 1
    fi
done
