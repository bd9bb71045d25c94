#!/usr/bin/env bash
# Coverage of tolv's own sources (src/) by the four integration tests, each test on its own, and
# by the whole test suite. Builds tolv instrumented for gcov in build/coverage, runs each test
# alone against it (the counters cleared before each), and keeps one gcovr tracefile per test.
# Prints each test's line and branch coverage of src/ and then the four together, file by file;
# then builds the rest of the tree and runs all of its tests with ctest (the counters cleared
# again), and prints the figure of the whole suite. Writes HTML reports and, for CI servers,
# Cobertura XML files:
#   build/coverage/report/index.html and cobertura.xml        the four tests together
#   build/coverage/report/<test>/index.html                    each test, its lines marked
#   build/coverage/report/suite/index.html and cobertura.xml  the whole suite (ctest)
# gcovr, not lcov: one tool reads gcc's counters, merges the tests' tracefiles and writes the
# text and the HTML, and it reads them in a fraction of lcov's time.
# It fails, rather than report less, when gcov cannot read a source or when a source of src/
# that the build compiled is missing from a test's report. A test of the whole suite that fails
# in the coverage build is named in a warning, after the reports are written.
# Arguments go to every run of the four tests (--hermetic, for instance), not to ctest.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/coverage.sh [TEST-ARGUMENT...]

Builds the coverage preset (Debug, gcov) in build/coverage and measures the coverage of src/:
each of the four integration tests on its own, the four together, and the whole test suite
(ctest of the coverage tree). Writes its reports to build/coverage/report/ (see README.md),
among them a Cobertura XML file for CI servers. The arguments go to every run of
auto_pick_integration (--hermetic, for instance), not to ctest.

  -h, --help   print this help (only as the first argument)
EOF
}
case ${1:-} in
    -h | --help) usage; exit 0 ;;
esac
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

# tracefile WHAT JSON: reads the counters that the run of WHAT left beside the objects into the
# gcovr tracefile JSON. gcovr only warns when gcov cannot open a source, and leaves the source out
# of the report: here that fails the script, with gcov's words, as does a source of src/ that the
# build compiled and the report leaves out.
tracefile() {
    local what=$1 json=$2 gcovr_log="${2%.json}.gcovr.log" missing reported
    gcovr "${gcovr_common[@]}" --object-directory "$objects" --json "$json" \
        2>"$gcovr_log" || { cat "$gcovr_log" >&2; echo "coverage: gcovr failed for $what" >&2; exit 1; }
    cat "$gcovr_log" >&2
    if grep -Eq 'GCOV produced the following errors|Cannot open source file' "$gcovr_log"; then
        echo "coverage: gcov could not read every source for $what (see above); its report" \
            "would leave them out" >&2
        exit 1
    fi
    mapfile -t reported < <(grep -o '"file": "[^"]*"' "$json" |
        sed 's/^"file": "\(.*\)"$/\1/' | sort -u)
    missing=$(comm -23 <(printf '%s\n' "${sources[@]}") <(printf '%s\n' "${reported[@]}"))
    if [[ -n "$missing" ]]; then
        echo "coverage: the report of $what leaves out $(paste -sd ' ' <<<"$missing"), which" \
            "the build compiled into tolv" >&2
        exit 1
    fi
}

# collect_counters: gcc writes each object's counters under GCOV_PREFIX at the object's absolute
# path; they go back beside the objects' notes, where gcovr looks for them.
collect_counters() {
    if [[ -d "$profiles$PWD" ]]; then
        cp -r "$profiles$PWD/." .
    fi
}

# clear_counters: no counters of an earlier run, beside the objects or under GCOV_PREFIX.
clear_counters() {
    rm -rf "$profiles"
    mkdir -p "$profiles"
    find "$objects" -name '*.gcda' -delete
}

mapfile -t tests < <("$bin/auto_pick_integration" --list | sed -n 's/: test$//p')
if [[ ${#tests[@]} -eq 0 ]]; then
    echo "coverage: auto_pick_integration listed no tests" >&2
    exit 1
fi
for test in "${tests[@]}"; do
    clear_counters
    # tolv is the one beside the test executable, the instrumented one.
    if ! output=$(GCOV_PREFIX="$profiles" "$bin/auto_pick_integration" --exact "$test" "$@" 2>&1); then
        printf '%s\n' "$output" >&2
        echo "coverage: $test failed; its coverage would say nothing" >&2
        exit 1
    fi
    collect_counters
    if ! find "$objects" -name '*.gcda' | grep -q .; then
        echo "coverage: $test left no counters: tolv wrote none under $profiles" >&2
        exit 1
    fi
    tracefile "$test" "$report/$test.json"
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
    --html-details "$report/index.html" --html-title "tolv: the four tests" \
    --cobertura "$report/cobertura.xml" --cobertura-pretty

# The whole suite: every target of the tree, every test of its ctest, the counters of every
# process that ran tolv's code (tolv itself, and the unit tests that link its objects) merged by
# gcov into one set. Its tracefile lives in a directory of its own, out of the glob above.
echo "== the whole test suite (ctest of build/$preset)"
cmake --build --preset "$preset" >&2
suite="$report/suite"
mkdir -p "$suite"
clear_counters
# Some tests run tolv as another user (root's tests of unreadable directories drop to one): with
# every directory and counter file that gcov makes writable by all, that tolv adds its counters
# too, rather than print gcov's "Cannot open" into the output that the test compares.
chmod 1777 "$profiles"
suite_status=0
(umask 000 && GCOV_PREFIX="$profiles" ctest --test-dir "build/$preset" -j "$CTEST_PARALLEL_LEVEL" \
    --output-on-failure) >"$suite/ctest.log" 2>&1 || suite_status=$?
collect_counters
tracefile "the whole suite" "$suite/suite.json"
gcovr --root . --add-tracefile "$suite/suite.json" --print-summary --txt "$suite/suite.txt" \
    --html-details "$suite/index.html" --html-title "tolv: the whole test suite" \
    --cobertura "$suite/cobertura.xml" --cobertura-pretty
echo "coverage: HTML in $report/index.html, for each test in $report/<test>/index.html and for" \
    "the whole suite in $suite/index.html; Cobertura XML in $report/cobertura.xml and" \
    "$suite/cobertura.xml"
# A test that fails only in the instrumented build (slower, and writing its counters at every
# exit) is named here, not a failure of the script: the figure is information, and
# scripts/test.sh is where the suite must pass.
if [[ $suite_status -ne 0 ]]; then
    grep -E '^[0-9]+% tests passed|^[[:space:]]*[0-9]+ - ' "$suite/ctest.log" >&2 || true
    echo "coverage: warning: tests of the suite failed in the coverage build (ctest exited with" \
        "$suite_status; its output is in $suite/ctest.log); the whole suite's figure counts what ran" >&2
fi
