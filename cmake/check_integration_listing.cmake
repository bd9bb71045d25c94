# Runs scripts/integration.sh --list --format json for the preset PRESET and fails unless its
# standard output is exactly the JSON listing: the build's own output must go to standard error,
# so that `scripts/integration.sh --list --format json | jq .` works.
#
# It installs and builds nothing: stand-ins for cmake and dpkg-query come first in PATH (apt-get
# and sudo stand-ins fail), and the listing comes from the auto_pick_integration that the build
# tree already holds. The cmake stand-in writes a line to each of its streams, so the check sees
# where the script sends the build's output, and which cmake commands it ran: in a configured
# tree, only the build.
set(shims "${WORK_DIR}/shims")
file(REMOVE_RECURSE "${shims}")
file(MAKE_DIRECTORY "${shims}")
file(WRITE "${shims}/cmake" "#!/bin/sh\necho \"cmake stand-in (stdout): jobs=$CMAKE_BUILD_PARALLEL_LEVEL $*\"\necho \"cmake stand-in (stderr): jobs=$CMAKE_BUILD_PARALLEL_LEVEL $*\" >&2\n")
# dpkg-query: every package named is installed, one line each as the format asks.
file(WRITE "${shims}/dpkg-query" "#!/bin/sh\nfor a in \"$@\"; do case $a in -*) ;; *) printf '%s install ok installed\\n' \"$a\";; esac; done\n")
foreach(refused IN ITEMS apt-get sudo)
    file(WRITE "${shims}/${refused}" "#!/bin/sh\necho \"${refused} must not run in a test: $*\" >&2\nexit 1\n")
endforeach()
file(CHMOD "${shims}/cmake" "${shims}/dpkg-query" "${shims}/apt-get" "${shims}/sudo"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The build runs as many compilers as the machine has processors, no more.
execute_process(COMMAND nproc OUTPUT_VARIABLE processors OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=CMAKE_BUILD_PARALLEL_LEVEL
        "PATH=${shims}:$ENV{PATH}" "PRESET=${PRESET}"
        bash "${SCRIPT}" --list --format json
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE diagnostics
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "scripts/integration.sh exited with ${status}:\n${diagnostics}")
endif()
string(JSON count ERROR_VARIABLE json_error GET "${listing}" count)
if(json_error)
    message(FATAL_ERROR "standard output is not the JSON listing (${json_error}):\n${listing}")
endif()
if(NOT count EQUAL 4)
    message(FATAL_ERROR "the listing counts ${count} tests, not 4:\n${listing}")
endif()
# Both of the stand-in's lines went to standard error, only the build ran, with a compiler for
# each processor.
string(REGEX MATCHALL "cmake stand-in \\((stdout|stderr)\\): [^\n]*" calls "${diagnostics}")
set(expected
    "cmake stand-in (stdout): jobs=${processors} --build --preset ${PRESET} --target tolv auto_pick_integration"
    "cmake stand-in (stderr): jobs=${processors} --build --preset ${PRESET} --target tolv auto_pick_integration")
if(NOT calls STREQUAL expected)
    message(FATAL_ERROR "in a configured tree the script should only build, its output on "
        "standard error; it ran:\n${calls}\nstandard error:\n${diagnostics}")
endif()
message(STATUS "standard output is the JSON listing of ${count} tests; the build ran, quietly")
