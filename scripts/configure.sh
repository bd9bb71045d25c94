# shellcheck shell=bash
# What every script that builds with a CMake preset shares: configuring a build tree once; and
# what every script that runs the tests shares: refusing a TARGET_FILE_tolv that it cannot honour.
# Sourced from the top of the workspace.

# The preset of the two commands: PRESET when set, else `ci` under CI (warnings are errors) and
# `dev` elsewhere.
build_preset() {
    echo "${PRESET:-$([[ "${CI:-}" == true ]] && echo ci || echo dev)}"
}

# configure_once PRESET: configures build/PRESET when it has no build system yet (a configure
# that failed leaves a cache but none) or the presets changed since; otherwise nothing, since
# `cmake --build` configures again by itself when a CMake file changed.
configure_once() {
    local preset=$1
    if [[ ! -f "build/$preset/build.ninja" || CMakePresets.json -nt "build/$preset/CMakeCache.txt" ]]; then
        cmake --preset "$preset"
    fi
}

# How many compilers and how many tests run at once: as many as the machine has processors, in
# every script, unless the caller set the variables that cmake --build and ctest read. Ninja's
# own default is the processors and two more, which on two cores makes the compilers wait on one
# another.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

# refuse_target_file_tolv NAME WHAT...: for a script that runs the tests against a tolv of its own
# choosing (the build's, Bazel's, an instrumented one). A caller's TARGET_FILE_tolv would not
# reach the tests, which would then test another tolv than the one named, and say so only in a
# line that scrolls by; so when it is set, the script ends at once, with one line on standard
# error: NAME, the path, and the words of WHAT, which say why and what to use instead.
refuse_target_file_tolv() {
    if [[ -n "${TARGET_FILE_tolv+set}" ]]; then
        echo "$1: refusing TARGET_FILE_tolv=\"$TARGET_FILE_tolv\": ${*:2}" >&2
        exit 2
    fi
}

# absolute_target_file_tolv CALLER_DIRECTORY: for a script that honours a caller's
# TARGET_FILE_tolv. A relative one names a file from the directory that the caller ran the script
# in, which the script's cd to the top of the workspace left: it is made absolute against that
# directory, so that the tests run the file the caller meant.
absolute_target_file_tolv() {
    if [[ -n "${TARGET_FILE_tolv:-}" && "$TARGET_FILE_tolv" != /* ]]; then
        export TARGET_FILE_tolv="$1/${TARGET_FILE_tolv#./}"
    fi
}

# slowest_tests LOG N: the N slowest tests of a CTest run's LOG (--output-log), one line each with
# its time, slowest first, under a heading; nothing when the log names no timed test (a listing,
# --show-only).
slowest_tests() {
    local log=$1 count=$2 lines
    [[ -f "$log" ]] || return 0
    lines=$(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+.* +([0-9]+\.[0-9]+) sec$/\2 \1/p' "$log" |
        sort -rn | head -n "$count")
    [[ -n "$lines" ]] || return 0
    echo "slowest tests:"
    while read -r seconds name; do
        printf '  %8.2f s  %s\n' "$seconds" "$name"
    done <<<"$lines"
}
