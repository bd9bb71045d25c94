# Runs scripts/integration.sh --list --format json for the preset PRESET and fails unless its
# standard output is exactly the JSON listing: the build's own output must go to standard error,
# so that `scripts/integration.sh --list --format json | jq .` works. Then runs one rejection
# test through the script three times and fails unless the tolv under test is the caller's
# TARGET_FILE_tolv when the caller set it, absolute or relative to the caller's directory (a
# stand-in that notes its runs), and the one built beside the test executable when not, with
# the line that names the tolv under test saying where each came from. With TEST_SCRIPT, it also
# fails unless the standard output of scripts/test.sh --show-only=json-v1 is ctest's JSON listing.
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

# scripts/test.sh keeps standard output for ctest in the same way, so that
# `scripts/test.sh --show-only=json-v1 | jq .` works: with the same stand-ins (ctest is the real
# one, which only lists the tests of the tree), its standard output must be ctest's JSON listing.
# The script runs ctest with the test preset of PRESET, which only some build presets have.
set(has_test_preset FALSE)
if(DEFINED TEST_SCRIPT)
    get_filename_component(source_dir "${TEST_SCRIPT}" DIRECTORY)
    file(READ "${source_dir}/../CMakePresets.json" presets)
    string(JSON test_preset_count LENGTH "${presets}" testPresets)
    math(EXPR last "${test_preset_count} - 1")
    foreach(index RANGE ${last})
        string(JSON name GET "${presets}" testPresets ${index} name)
        if(name STREQUAL PRESET)
            set(has_test_preset TRUE)
        endif()
    endforeach()
endif()
if(has_test_preset)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env --unset=TARGET_FILE_tolv
            "PATH=${shims}:$ENV{PATH}" "PRESET=${PRESET}"
            bash "${TEST_SCRIPT}" --show-only=json-v1
        OUTPUT_VARIABLE listing
        ERROR_VARIABLE diagnostics
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "scripts/test.sh --show-only=json-v1 exited with ${status}:\n${diagnostics}")
    endif()
    string(JSON tests_count ERROR_VARIABLE json_error LENGTH "${listing}" tests)
    if(json_error)
        message(FATAL_ERROR "the standard output of scripts/test.sh is not ctest's JSON listing "
            "(${json_error}):\n${listing}")
    endif()
    if(tests_count LESS 1 OR NOT diagnostics MATCHES "cmake stand-in \\(stdout\\): [^\n]*--build")
        message(FATAL_ERROR "scripts/test.sh listed ${tests_count} tests, or its build's output "
            "was not on standard error:\n${diagnostics}")
    endif()
    message(STATUS "scripts/test.sh: standard output is ctest's JSON listing of ${tests_count} tests")
endif()

# A tolv that prints nothing, as a declining hook does, and notes each run in a file: the
# rejection test passes with it, and the note shows that it is what ran. Its directory has a blank
# in its name, which the script must pass on as it stands.
# The paths as the system resolves them, as the script's absolute path of a relative one is.
file(REAL_PATH "${WORK_DIR}" work_dir)
set(stand_in_directory "${work_dir}/stand-in tolv")
set(stand_in "${stand_in_directory}/tolv")
set(stand_in_runs "${work_dir}/stand-in-runs")
file(REMOVE_RECURSE "${stand_in_directory}")
file(MAKE_DIRECTORY "${stand_in_directory}")
file(WRITE "${stand_in}" "#!/bin/sh\necho \"$*\" >>'${stand_in_runs}'\n")
file(CHMOD "${stand_in}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(rejection_test rejects_silently_when_handoff_child)

# run_one_test(LABEL VALUE|UNSET): runs the rejection test through the script from WORK_DIR, with
# the caller's TARGET_FILE_tolv set to VALUE or unset; fails unless it passed. Leaves the line
# that names the tolv under test in `under_test`, and whether the stand-in ran in `stand_in_ran`.
function(run_one_test label how)
    if(how STREQUAL "UNSET")
        set(tolv_setting --unset=TARGET_FILE_tolv)
    else()
        set(tolv_setting "TARGET_FILE_tolv=${how}")
    endif()
    file(REMOVE "${stand_in_runs}")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env --unset=TARGET_CACHE_VARIABLE_tolv ${tolv_setting}
            "PATH=${shims}:$ENV{PATH}" "PRESET=${PRESET}"
            bash "${SCRIPT}" --exact ${rejection_test}
        WORKING_DIRECTORY "${work_dir}"
        OUTPUT_VARIABLE report
        ERROR_VARIABLE diagnostics
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${label}: scripts/integration.sh --exact ${rejection_test} exited "
            "with ${status}:\n${report}\n${diagnostics}")
    endif()
    string(REGEX MATCH "(^|\n)tolv under test: [^\n]*" line "${diagnostics}")
    string(STRIP "${line}" line)
    set(under_test "${line}" PARENT_SCOPE)
    if(EXISTS "${stand_in_runs}")
        set(stand_in_ran TRUE PARENT_SCOPE)
    else()
        set(stand_in_ran FALSE PARENT_SCOPE)
    endif()
endfunction()

# expect_under_test(LABEL EXPECTED_LINE STAND_IN_RAN)
function(expect_under_test label expected ran)
    if(NOT under_test STREQUAL expected)
        message(FATAL_ERROR "${label}: the run should have said\n  ${expected}\nbut said\n  "
            "${under_test}")
    endif()
    if(NOT stand_in_ran STREQUAL ran)
        message(FATAL_ERROR "${label}: the stand-in tolv ran: ${stand_in_ran}, expected ${ran}; "
            "${under_test}")
    endif()
endfunction()

set(from_stand_in "tolv under test: the path \"${stand_in}\" came from TARGET_FILE_tolv")
run_one_test("an absolute TARGET_FILE_tolv" "${stand_in}")
expect_under_test("an absolute TARGET_FILE_tolv" "${from_stand_in}" TRUE)
# Relative to the directory that the caller ran the script in, which the script leaves.
run_one_test("a relative TARGET_FILE_tolv" "stand-in tolv/tolv")
expect_under_test("a relative TARGET_FILE_tolv" "${from_stand_in}" TRUE)
# Unset: the one that the build made, beside the test executable (in BIN_DIR), and the line
# says so. The harness names that directory as the system resolves its own executable's path.
file(REAL_PATH "${BIN_DIR}" bin)
run_one_test("no TARGET_FILE_tolv" UNSET)
expect_under_test("no TARGET_FILE_tolv"
    "tolv under test: the path \"${bin}/tolv\" came from the fallback beside the test executable, in \"${bin}\" (TARGET_FILE_tolv is unset)"
    FALSE)
message(STATUS "the script ran the caller's TARGET_FILE_tolv, absolute and relative, and the "
    "built tolv when it was unset")
