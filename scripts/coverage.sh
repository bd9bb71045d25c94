#!/usr/bin/env bash
# Coverage of tolv's own sources (src/) by the four integration tests, each test on its own.
# Builds tolv instrumented for gcov in build/coverage, runs each test alone against it (the
# counters cleared before each), and keeps one gcovr tracefile per test. Prints each test's line
# and branch coverage of src/ and then the four together, file by file; writes HTML reports:
# build/coverage/report/index.html for the four together, and
# build/coverage/report/<test>/index.html for each, whose pages mark the lines that test ran.
# gcovr, not lcov: one tool reads gcc's counters, merges the tests' tracefiles and writes the
# text and the HTML, and it reads them in a fraction of lcov's time.
# It fails, rather than report less, when gcov cannot read a source or when a source of src/
# that the build compiled is missing from a test's report.
# Arguments go to every run of the tests (--hermetic, for instance).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/configure.sh
refuse_target_file_tolv coverage "it measures the tolv that it builds instrumented;" \
    "unset it, or run scripts/integration.sh to test another tolv"
scripts/setup.sh gcovr >&2
preset=coverage
configure_once "$preset" >&2
cmake --build --preset "$preset" --target tolv auto_pick_integration >&2

bin="$PWD/build/$preset/bin"
objects="build/$preset/src"
report="build/$preset/report"
rm -rf "$report"
mkdir -p "$report"
# Where the counters go. Set for every run, so that they land also where the run makes every
# other directory read-only (--hermetic keeps this one writable).
profiles="$PWD/build/$preset/profiles"

gcovr_common=(--root . --filter 'src/' --exclude-unreachable-branches --exclude-throw-branches)

# The sources of src/ that the build compiled, from its compilation database (one key a line, as
# CMake writes it), named as the reports name them: each must be in every test's report,
# main.cpp as much as the rest.
sources=()
while IFS= read -r file; do
    if [[ $file == "$PWD"/src/*.cpp ]]; then
        sources+=("${file#"$PWD"/}")
    fi
done < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "build/$preset/compile_commands.json" | sort -u)
if [[ ${#sources[@]} -eq 0 ]]; then
    echo "coverage: build/$preset/compile_commands.json names no source of src/" >&2
    exit 1
fi

mapfile -t tests < <("$bin/auto_pick_integration" --list | sed -n 's/: test$//p')
if [[ ${#tests[@]} -eq 0 ]]; then
    echo "coverage: auto_pick_integration listed no tests" >&2
    exit 1
fi
for test in "${tests[@]}"; do
    rm -rf "$profiles"
    mkdir -p "$profiles"
    find "$objects" -name '*.gcda' -delete
    # tolv is the one beside the test executable, the instrumented one.
    if ! output=$(GCOV_PREFIX="$profiles" "$bin/auto_pick_integration" --exact "$test" "$@" 2>&1); then
        printf '%s\n' "$output" >&2
        echo "coverage: $test failed; its coverage would say nothing" >&2
        exit 1
    fi
    # gcc writes each object's counters under GCOV_PREFIX at the object's absolute path;
    # they go back beside the objects' notes, where gcovr looks for them.
    if [[ -d "$profiles$PWD" ]]; then
        cp -r "$profiles$PWD/." .
    fi
    if ! find "$objects" -name '*.gcda' | grep -q .; then
        echo "coverage: $test left no counters: tolv wrote none under $profiles" >&2
        exit 1
    fi
    # gcovr only warns when gcov cannot open a source, and leaves the source out of the report:
    # here that fails the script, with gcov's words.
    gcovr_log="$report/$test.gcovr.log"
    gcovr "${gcovr_common[@]}" --object-directory "$objects" --json "$report/$test.json" \
        2>"$gcovr_log" || { cat "$gcovr_log" >&2; echo "coverage: gcovr failed for $test" >&2; exit 1; }
    cat "$gcovr_log" >&2
    if grep -Eq 'GCOV produced the following errors|Cannot open source file' "$gcovr_log"; then
        echo "coverage: gcov could not read every source for $test (see above); its report" \
            "would leave them out" >&2
        exit 1
    fi
    mapfile -t reported < <(grep -o '"file": "[^"]*"' "$report/$test.json" |
        sed 's/^"file": "\(.*\)"$/\1/' | sort -u)
    missing=$(comm -23 <(printf '%s\n' "${sources[@]}") <(printf '%s\n' "${reported[@]}"))
    if [[ -n "$missing" ]]; then
        echo "coverage: the report of $test leaves out $(paste -sd ' ' <<<"$missing"), which" \
            "the build compiled into tolv" >&2
        exit 1
    fi
    mkdir -p "$report/$test"
    gcovr --root . --add-tracefile "$report/$test.json" \
        --html-details "$report/$test/index.html" --html-title "tolv: $test"
    echo "== $test"
    # The summary goes to standard output; the text report that gcovr writes with it goes into a
    # file of the report. Never `--output /dev/null`: gcovr replaces the file it writes, and as
    # root that would leave a regular file where the device was.
    gcovr --root . --add-tracefile "$report/$test.json" --print-summary --txt "$report/$test.txt"
done

echo "== the ${#tests[@]} tests together"
gcovr --root . --add-tracefile "$report/*.json" --txt - --branches
gcovr --root . --add-tracefile "$report/*.json" --print-summary \
    --html-details "$report/index.html" --html-title "tolv: the four tests"
echo "coverage: HTML in $report/index.html, and for each test in $report/<test>/index.html"
