# shellcheck shell=bash
# What scripts/bazel-test.sh and scripts/bazel-remote-cache.sh share: failing with the script's
# name, running Bazel and shutting down every server started, the clean-up at exit, and the
# checks of a run's log. Sourced by both from the top of the workspace; sets the EXIT trap.
#
# A script that sources it may define `cleanup STATUS`, which runs at exit after the Bazel
# servers are shut down, and add directories to `remove_at_exit`, removed after that.

script_name=$(basename "$0" .sh)

# Bazel hands each test the tolv of the label flag //tests:tolv, whatever the caller's
# environment holds: a TARGET_FILE_tolv there is refused, not passed over in silence.
# shellcheck source=scripts/configure.sh
source scripts/configure.sh
refuse_target_file_tolv "$script_name" "Bazel gives the tests the tolv of the label flag" \
    "//tests:tolv; run bazel test //tests:auto_pick_integration --//tests:tolv=LABEL instead"

# The reason of a failure, said again as the last line at exit: what a script prints on its way
# out (nginx's error log, Bazel's shutdowns) would otherwise bury it, and a CI log is often read
# from its end.
failure_reason=

fail() {
    failure_reason="$script_name: FAILED: $*"
    echo "$failure_reason" >&2
    exit 1
}

# The directory of the disk and repository caches of scripts/bazel-test.sh, which .bazelrc
# imports for runs by hand, and from which scripts/bazel-remote-cache.sh fills its store: outside
# the checkout, so that a later clone on the machine (CI's next run) finds them.
# shellcheck disable=SC2034 # used by the scripts that source this file
bazel_caches=${TOLV_BAZEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolv-bazel}

# Flags for every Bazel command of the scripts, to which each script adds its own: CI builds with
# warnings as errors.
bazel_flags=()
if [[ "${CI:-}" == true ]]; then
    bazel_flags+=(--config=ci)
fi

# Each Bazel server started, one line of its workspace and output root, separated by a tab. A
# file rather than a variable: Bazel often runs in a subshell (a pipeline, a command
# substitution), whose variables the shell that shuts the servers down at exit never sees.
servers_file=$(mktemp)
remove_at_exit=()

# bazel_in WORKSPACE OUTPUT_USER_ROOT COMMAND [ARGS...]: Bazel in WORKSPACE with that output root,
# at low priority since the machine is shared. The server is remembered, so that it is shut down
# at exit.
bazel_in() {
    local workspace=$1 user_root=$2
    shift 2
    printf '%s\t%s\n' "$workspace" "$user_root" >>"$servers_file"
    (cd "$workspace" && nice -n 10 bazel "--output_user_root=$user_root" "$@")
}

# bazel_test_logged LOG WORKSPACE OUTPUT_USER_ROOT [ARGS...]: `bazel test` with the common flags
# and ARGS, its output also in LOG. Gives Bazel's exit status (3 when tests failed) without
# stopping the script.
bazel_test_logged() {
    local log=$1 workspace=$2 user_root=$3 status=0
    shift 3
    bazel_in "$workspace" "$user_root" test "${bazel_flags[@]}" "$@" 2>&1 | tee "$log" ||
        status=$?
    return "$status"
}

# A run by hand and a script's run use different output roots, and each Bazel would walk into the
# other's convenience links if they stood in the package tree. .bazelrc puts them under build/,
# which .bazelignore excludes; the links that a Bazel without that prefix left at the top are
# removed, since they would break every `bazel test //...` from another output root.
remove_top_level_links() {
    local link
    for link in "$1"/bazel-*; do
        if [[ -L "$link" && "${link##*/}" != bazel-out ]]; then
            rm -f "$link"
        fi
    done
}

# The summary line of the actions: "N processes: X remote cache hit, Y internal, Z linux-sandbox".
# Hits of the disk cache count as remote cache hits.
processes() {
    grep -E '^INFO: [0-9]+ process(es)?:' "$1" | tail -n 1 | sed 's/^INFO: //'
}

# Actions that ran here: all but the cache hits and Bazel's internal ones.
executed_actions() {
    local line total hits internal
    line=$(processes "$1")
    total=$(sed -n 's/^\([0-9]*\) process.*/\1/p' <<<"$line")
    hits=$(sed -n 's/.* \([0-9]*\) remote cache hit.*/\1/p' <<<"$line")
    internal=$(sed -n 's/.* \([0-9]*\) internal.*/\1/p' <<<"$line")
    echo $((total - ${hits:-0} - ${internal:-0}))
}

# "Executed N out of M tests: ...".
tests_line() {
    grep -E '^Executed [0-9]+ out of [0-9]+ tests?' "$1" | tail -n 1
}

# What failed in a run's LOG, on one line: the test targets that failed and the GoogleTest and
# libtest cases that failed in them, for the failure's last line; then where their test.log files
# were kept (see `keep_failed_logs`).
failures_in() {
    local failed kept
    failed=$({
        grep -E '^//[^ ]+ .*(FAILED|TIMEOUT|FLAKY|NO STATUS)' "$1" | awk '{print $1}'
        # A parameterised case's line goes on with ", where GetParam() = ...".
        grep -E '^\[  FAILED  \] [A-Za-z_]' "$1" | grep -v ' tests\?, listed below' |
            awk '{sub(/,$/, "", $4); print $4}'
        grep -E '^test .* \.\.\. FAILED$' "$1" | awk '{print $2}'
    } | awk 'NF && !seen[$0]++' | paste -sd ' ' -)
    kept=$(keep_failed_logs "$1")
    echo "$failed${kept:+ (test logs kept: $kept)}"
}

# The test.log files that LOG names under its failed targets, copied to build/failed-test-logs/
# (by their paths below testlogs/), which no script removes: Bazel's own copies live in an output
# root that CI removes at exit, and a later run replaces them, so the paths that Bazel printed
# would name nothing by the time someone reads the failure. Prints the copies' paths.
keep_failed_logs() {
    local kept_root="$PWD/build/failed-test-logs" log relative copies=()
    while IFS= read -r log; do
        [[ -f "$log" ]] || continue
        relative=${log#*/testlogs/}
        mkdir -p "$kept_root/$(dirname "$relative")"
        cp "$log" "$kept_root/$relative" && copies+=("$kept_root/$relative")
    done < <(grep -E '^ +/[^ ]*/testlogs/[^ ]*/test\.log$' "$1" | sed 's/^ *//' | sort -u)
    echo "${copies[*]}"
}

# expect_all_cached LOG WHAT: fails unless the run in LOG took every action and every test result
# from a cache, the disk cache or the remote one.
expect_all_cached() {
    local log=$1 what=$2
    [[ "$(processes "$log")" == *"remote cache hit"* ]] ||
        fail "$what: nothing came from the cache: $(processes "$log")"
    [[ $(executed_actions "$log") -eq 0 ]] ||
        fail "$what: $(executed_actions "$log") actions ran again: $(processes "$log")"
    grep -Eq '^Executed 0 out of ([0-9]+) tests?: \1 tests? pass\.$' "$log" ||
        fail "$what: not every test result came from the cache: $(tests_line "$log")"
}

# expect_tolv_version TOLV VERSION: fails unless that tolv binary prints VERSION as its version.
expect_tolv_version() {
    local said
    said=$("$1" --version) || fail "$1 --version failed"
    [[ "$said" == "tolv $2" ]] || fail "$1 --version says '$said', not 'tolv $2'"
}

# The version in a checkout's VERSION file, the one place of it, which both builds read.
tolv_version() {
    head -n 1 "$1/VERSION"
}

finish() {
    local status=$? workspace user_root
    while IFS=$'\t' read -r workspace user_root; do
        (cd "$workspace" && command bazel "--output_user_root=$user_root" shutdown) || true
    done < <(sort -u "$servers_file")
    rm -f "$servers_file"
    if declare -F cleanup >/dev/null; then
        cleanup "$status"
    fi
    local dir
    for dir in "${remove_at_exit[@]}"; do
        # Bazel leaves its install and output trees read-only.
        chmod -R u+w "$dir" 2>/dev/null || true
        rm -rf "$dir"
    done
    if [[ -n "$failure_reason" ]]; then
        echo "$failure_reason" >&2
    fi
    exit "$status"
}
trap finish EXIT
