# shellcheck shell=bash
# What every script that builds with a CMake preset shares: configuring a build tree once.
# Sourced from the top of the workspace.

# configure_once PRESET: configures build/PRESET when it has no build system yet (a configure
# that failed leaves a cache but none) or the presets changed since; otherwise nothing, since
# `cmake --build` configures again by itself when a CMake file changed.
configure_once() {
    local preset=$1
    if [[ ! -f "build/$preset/build.ninja" || CMakePresets.json -nt "build/$preset/CMakeCache.txt" ]]; then
        cmake --preset "$preset"
    fi
}
