#!/usr/bin/env bash
# Builds and tests everything with Bazel (Debian's bazel-bootstrap, Bazel 4.2), offline, then
# checks against that Bazel what its test protocol leaves behind:
#   - each of the four tests runs exactly once over auto_pick_integration's four shards, and
#     --test_filter=handoff runs one;
#   - every shard touches the shard status file and removes the premature-exit file on an orderly
#     exit, and a crash (the hook kills the test executable) leaves that file behind;
#   - a failing hook (the fixture, which prints nothing, as tolv) makes the target FAILED, with
#     the failure block in test.log and the failure in test.xml, also when it runs again and the
#     passing shards come from the cache;
#   - the listing under `bazel run` names the source as tests/auto_pick_integration.cpp;
#   - a run by hand (another output root, no --disk_cache but that of .bazelrc) passes after
#     the script's runs and takes everything from the script's disk cache, and the script's
#     Bazel passes after it: neither walks into the other's convenience links, under build/;
#   - after `bazel clean`, a second run takes every action and every test result from the disk
#     cache, which only holds when the actions are hermetic and their outputs reproducible;
#   - tolv and auto_pick_integration are static position-independent executables, and every
#     executable has RELRO and binds at start-up, as in the CMake build;
#   - the commands that Bazel runs in each compilation mode harden and link as the CMake build's
#     in the configuration that stands for it (cmake/check_build_flags.cmake, on `bazel aquery`).
# Bazel's output root lives in build/bazel/ (removed at the end in CI), with disk_cache.bazelrc,
# which .bazelrc imports. The disk cache and the repository cache live outside the checkout, in
# $TOLV_BAZEL_CACHE (default: ~/.cache/tolv-bazel), so that a later clone on the same machine (CI's
# next run) takes from there what did not change; every check holds on a warm cache as on a cold
# one. The Bazel servers are shut down at exit, whatever happened.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/bazel-test.sh

Builds and tests everything with Bazel, offline, and checks what its test protocol leaves behind
(shards, test.log and test.xml, the disk cache after bazel clean, hardening as in the CMake build).
Bazel's output root is build/bazel/; the caches live in $TOLV_BAZEL_CACHE (default
~/.cache/tolv-bazel). Installs bazel-bootstrap where missing. Takes no arguments.

  -h, --help   print this help
EOF
}
case ${1:-} in
    -h | --help) usage; exit 0 ;;
esac
if [[ $# -gt 0 ]]; then
    echo "bazel-test: unknown argument '$1'; try --help" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
# shellcheck source=scripts/bazel-common.sh
source scripts/bazel-common.sh

scripts/setup.sh bazel-bootstrap

state="$PWD/build/bazel"
mkdir -p "$state"
user_root="$state/output_user_root"
mkdir -p "$bazel_caches"
caches=$(cd "$bazel_caches" && pwd)
# The caches, which .bazelrc imports from this file, so that runs by hand use them as well. The
# paths are quoted as in the shell, as bazelrc files are, for any directory name.
quote=\'
quoted_caches=${caches//$quote/$quote\\$quote$quote}
printf "build '--disk_cache=%s/disk_cache'\nbuild '--repository_cache=%s/repository_cache'\n" \
    "$quoted_caches" "$quoted_caches" >"$state/disk_cache.bazelrc"
remove_top_level_links "$PWD"
scratch=$(mktemp -d)
remove_at_exit+=("$scratch")
if [[ "${CI:-}" == true ]]; then
    remove_at_exit+=("$state")
fi

# Bazel with the script's output root, in this workspace.
run_bazel() {
    bazel_in "$PWD" "$user_root" "$@"
}

# Runs `bazel test` with the common flags and the given arguments, its output also in
# $scratch/last.log; gives Bazel's exit status (3 when tests failed) without stopping the script.
bazel_test() {
    bazel_test_logged "$scratch/last.log" "$PWD" "$user_root" "$@"
}

# Bazel's exit status for a run that must fail its tests, not its build.
expect_tests_failed() {
    local status=0
    bazel_test "$@" || status=$?
    [[ $status -eq 3 ]] || fail "bazel test $* exited $status, where failed tests give 3"
}

target=//tests:auto_pick_integration

# "SHARD NAME" for each test that a shard of auto_pick_integration reports as run.
ran_tests() {
    local shard
    for shard in 1 2 3 4; do
        sed -n "s/^test \([a-z_]*\) \.\.\. \(ok\|FAILED\|ignored\)\( (.*)\)\?\$/$shard \1/p" \
            "$testlogs/tests/auto_pick_integration/shard_${shard}_of_4/test.log"
    done
}

echo "== bazel test //... (first run)"
# A rerun starts from a clean output base, so that every action of this run passes through the
# disk cache: one that the output base still held from an earlier run would be taken from there,
# and the disk cache might lack it, which the checks of the runs by hand and after `bazel clean`
# would then count as an action run again.
if [[ -d "$user_root" ]]; then
    run_bazel clean
fi
start=$SECONDS
bazel_test //... || fail "bazel test //... did not pass: $(failures_in "$scratch/last.log")"
first_run=$((SECONDS - start))
testlogs=$(run_bazel info "${bazel_flags[@]}" bazel-testlogs 2>/dev/null)
bin=$(run_bazel info "${bazel_flags[@]}" bazel-bin 2>/dev/null)
expect_tolv_version "$bin/src/tolv" "$(tolv_version .)"

# expect_linked FILE static|dynamic: fails unless FILE is a position-independent executable,
# linked statically or against the dynamic loader, with a RELRO segment and immediate binding.
expect_linked() {
    local file=$1 linkage=$2 headers dynamic
    headers=$(readelf -hlW "$file") || fail "readelf cannot read $file"
    dynamic=$(readelf -dW "$file")
    grep -Eq '^ *Type: +DYN ' <<<"$headers" || fail "$file is not position-independent"
    grep -q ' GNU_RELRO ' <<<"$headers" || fail "$file has no RELRO segment"
    grep -Eq '\(FLAGS\) +BIND_NOW|\(FLAGS_1\) +Flags: .*NOW' <<<"$dynamic" ||
        fail "$file does not bind its symbols at start-up"
    if [[ $linkage == static ]]; then
        ! grep -q ' INTERP ' <<<"$headers" || fail "$file needs the dynamic loader"
    else
        grep -q ' INTERP ' <<<"$headers" || fail "$file is not linked dynamically"
    fi
}

echo "== how the executables are linked"
expect_linked "$bin/src/tolv" static
expect_linked "$bin/tests/auto_pick_integration" static
expect_linked "$bin/tests/hook_fixture" dynamic
expect_linked "$bin/tests/unit_tests" dynamic
expect_linked "$bin/tests/conformance_tests" dynamic

echo "== the listing under bazel run"
run_bazel run "${bazel_flags[@]}" --test_sharding_strategy=disabled \
    "--script_path=$scratch/list.sh" "$target" -- --list --format json >/dev/null 2>&1 ||
    fail "bazel run $target did not build"
# Bazel 4.2's test-setup.sh copies a test's output through `tee` processes that it kills with the
# test's process group as soon as the test ends, so under `bazel run` the last of the output is
# lost now and then; with split XML generation it passes the output straight through.
EXPERIMENTAL_SPLIT_XML_GENERATION=1 "$scratch/list.sh" </dev/null >"$scratch/list.out" ||
    fail "--list --format json failed under bazel run"
listed=$(sed -n 's/^ *"name": "\([a-z_]*\)",$/\1/p' "$scratch/list.out" | sort)
[[ $(wc -l <<<"$listed") -eq 4 ]] || fail "the listing names $(wc -l <<<"$listed") tests, not 4"
[[ $(grep -c '"file": "tests/auto_pick_integration.cpp",$' "$scratch/list.out") -eq 4 ]] ||
    fail "the listing does not give tests/auto_pick_integration.cpp as each test's file"

echo "== the listing from the runfiles tree, as the README gives it"
# The README's line for output to pipe on, run as it stands there: its standard output must be
# the JSON listing alone.
readme_line=$(grep -F '(cd build/bazel-bin/tests/auto_pick_integration.runfiles/tolv && ' README.md |
    grep -F -- '--list --format json)') || fail "the README no longer gives the runfiles listing"
bash -c "$readme_line" </dev/null >"$scratch/readme-list.out" ||
    fail "the README's runfiles listing failed: $readme_line"
[[ $(head -c 1 "$scratch/readme-list.out") == "{" ]] && grep -q '^  "count": 4$' "$scratch/readme-list.out" ||
    fail "the README's runfiles listing is not the JSON listing of 4 tests: $(head -c 300 "$scratch/readme-list.out")"

echo "== each test once over the shards"
ran_tests | tee "$scratch/shards"
[[ "$(cut -d' ' -f2 "$scratch/shards" | sort)" == "$listed" ]] ||
    fail "the shards did not run each listed test exactly once"
for shard in 1 2 3 4; do
    xml="$testlogs/tests/auto_pick_integration/shard_${shard}_of_4/test.xml"
    expected=$(sed -n "s/^$shard //p" "$scratch/shards")
    reported=$(sed -n 's/.*<testcase name="\([a-z_]*\)".*/\1/p' "$xml")
    [[ "$reported" == "$expected" ]] ||
        fail "shard $shard's test.xml reports '$reported', its test.log '$expected'"
done

echo "== --test_filter=handoff"
bazel_test "$target" --test_filter=handoff ||
    fail "the filtered run did not pass: $(failures_in "$scratch/last.log")"
[[ "$(ran_tests | cut -d' ' -f2)" == rejects_silently_when_handoff_child ]] ||
    fail "--test_filter=handoff ran: $(ran_tests | cut -d' ' -f2 | tr '\n' ' ')"

echo "== the shard status and premature-exit files"
bazel_test "$target" --run_under=//bazel:protocol_probe ||
    fail "the probed run did not pass: $(failures_in "$scratch/last.log")"
for shard in 1 2 3 4; do
    log="$testlogs/tests/auto_pick_integration/shard_${shard}_of_4/test.log"
    grep -qx "protocol probe: TEST_SHARD_STATUS_FILE present after exit status 0" "$log" ||
        fail "shard $shard did not touch the shard status file"
    grep -qx "protocol probe: TEST_PREMATURE_EXIT_FILE absent after exit status 0" "$log" ||
        fail "shard $shard left the premature-exit file behind on an orderly exit"
done
expect_tests_failed "$target" --run_under=//bazel:protocol_probe --//tests:tolv=//tests:hook_fixture \
    --test_env=HOOK_FIXTURE=signal-parent=9 --test_filter=emits
grep -qx "protocol probe: TEST_PREMATURE_EXIT_FILE present after exit status 137" \
    "$testlogs"/tests/auto_pick_integration/shard_*_of_4/test.log ||
    fail "a killed test executable left no premature-exit file"

echo "== a failing hook, twice"
# The second time, the three passing shards come from the disk cache, as they do on any used
# tree (a run by hand, an earlier run of this script), and Bazel says so before the verdict:
# "(3/4 cached) FAILED in 1 out of 4".
for attempt in first second; do
    expect_tests_failed "$target" --//tests:tolv=//tests:hook_fixture
    grep -Eq "^$target +(\([0-9]+/4 cached\) )?FAILED in 1 out of 4" "$scratch/last.log" ||
        fail "the $attempt time, bazel did not report $target as FAILED in one shard:" \
            "$(grep -E "^$target " "$scratch/last.log")"
done
grep -Eq "^$target +\([0-9]+/4 cached\) FAILED in 1 out of 4" "$scratch/last.log" ||
    fail "the second failing run took no shard from the cache: $(grep -E "^$target " "$scratch/last.log")"
log=$(grep -lE "^---- emits_auto_pick_on_clean_startup \(tests/auto_pick_integration.cpp:[0-9]+\) ----\$" \
    "$testlogs"/tests/auto_pick_integration/shard_*_of_4/test.log) ||
    fail "no shard's test.log holds the failure block"
grep -q "^expected stdout to contain a hookSpecificOutput line with <qor-live-auto-pick>; got stdout:\$" \
    "$log" || fail "the failure block in $log lacks the message"
xml="$(dirname "$log")/test.xml"
grep -q '<testcase name="emits_auto_pick_on_clean_startup"' "$xml" ||
    fail "$xml does not report the failing test"
grep -q '<failure message="expected stdout to contain a hookSpecificOutput line' "$xml" ||
    fail "$xml does not carry the failure"

echo "== a run by hand after the script's, and the script's after a run by hand"
# By hand, Bazel has an output root of its own: it must walk past the links that the script's
# Bazel left, and take every action and test result from the script's disk cache through
# .bazelrc alone. Then the script's Bazel must walk past the links of the run by hand.
by_hand_root="$scratch/by_hand"
bazel_test_logged "$scratch/by_hand.log" "$PWD" "$by_hand_root" //... ||
    fail "bazel test //... by hand after the script's run did not pass: $(failures_in "$scratch/by_hand.log")"
expect_all_cached "$scratch/by_hand.log" "bazel test //... by hand after the script's run"
bazel_in "$PWD" "$by_hand_root" shutdown
bazel_test //... ||
    fail "the script's bazel test //... after a run by hand did not pass: $(failures_in "$scratch/last.log")"
links=$(find . -maxdepth 1 -name 'bazel-*' ! -name bazel-out)
[[ -z "$links" ]] || fail "convenience links at the top of the workspace: ${links//$'\n'/ }"

echo "== the second run, from the disk cache after bazel clean"
run_bazel clean
start=$SECONDS
bazel_test //... || fail "the cached run did not pass: $(failures_in "$scratch/last.log")"
cached_run=$((SECONDS - start))
expect_all_cached "$scratch/last.log" "after bazel clean"

echo "== hardening and linking as Bazel runs them, against the CMake build"
# The unit test build_lists.hardening_and_linking_match_bazel compares the CMake build with the
# Bazel build as its files declare it, with what this Bazel's toolchain adds as the script knows
# it. Here the same comparison runs on the commands that Bazel would run in each mode, so that a
# toolchain that adds or drops a flag shows as well. The CMake side is configured afresh in
# $scratch, and nothing is built.
mkdir -p "$scratch/aquery"
for mode in dbg fastbuild opt; do
    run_bazel aquery "${bazel_flags[@]}" "--compilation_mode=$mode" \
        'mnemonic("CppCompile|CppLink", //...)' --output=text \
        >"$scratch/aquery/$mode.txt" 2>"$scratch/aquery.err" ||
        fail "bazel aquery in $mode failed: $(tail -n 5 "$scratch/aquery.err")"
done
cmake "-DSOURCE_DIR=$PWD" "-DWORK_DIR=$scratch/cmake" "-DBAZEL_AQUERY_DIR=$scratch/aquery" \
    -P cmake/check_build_flags.cmake ||
    fail "the commands of Bazel and of the CMake build differ in hardening or linking"

echo "bazel-test: first run ${first_run}s; after bazel clean, from the disk cache ${cached_run}s"
echo "bazel-test: second run: $(processes "$scratch/last.log")"
echo "bazel-test: all checks passed"
