"""The compile and link options that depend on Bazel's compilation mode.

The options that every mode shares are in .bazelrc. The CTest test
build_lists.hardening_and_linking_match_bazel (cmake/check_build_flags.cmake) reads both and
compares them with what the CMake build makes of its configurations, so that the two builds
cannot drift apart unnoticed.
"""

# Every cc_library, cc_binary and cc_test in the workspace names these as its copts; the test
# above fails on one that does not. _FORTIFY_SOURCE checks buffer sizes only where the compiler
# optimises (glibc warns about it otherwise), so it is set in opt only, at the level of the CMake
# build's optimised configurations. The toolchain's opt flags set level 1 first, which the -U
# clears without a warning about the redefinition.
COPTS = select({
    "//bazel:opt": [
        "-U_FORTIFY_SOURCE",
        "-D_FORTIFY_SOURCE=2",
    ],
    "//conditions:default": [],
})

# tolv and auto_pick_integration start without the dynamic loader, as in the CMake build (see
# src/CMakeLists.txt): statically linked, and still position-independent so that their addresses
# are randomised. The dbg mode links dynamically, as the CMake build's Debug configuration does
# for valgrind.
STATIC_PIE_LINKOPTS = select({
    "//bazel:dbg": [],
    "//conditions:default": ["-static-pie"],
})
