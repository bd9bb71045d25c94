# shellcheck shell=bash
# What every script that builds with a CMake preset shares: configuring a build tree once.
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
