# Runs each script that runs the tests against a tolv of its own choosing (the build's cache,
# Bazel's label flag, the instrumented coverage build) with a caller's TARGET_FILE_tolv, and fails
# unless each refuses it at once: exit status 2 and one line on standard error that names the
# script, the path and what to use instead, before it installs, configures, builds or runs
# anything. A script that went on instead would test another tolv than the one named.
#
# Every tool that such a script would go on to run is a stand-in here that notes its run and
# fails, so that a script that does not refuse installs, builds and tests nothing either.
# SOURCE_DIR is the checkout, WORK_DIR a directory of the check's own.
set(shims "${WORK_DIR}/shims")
set(ran "${WORK_DIR}/ran")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${shims}")
foreach(tool IN ITEMS cmake ctest bazel gcovr apt-get sudo dpkg-query wine wineboot wineserver)
    file(WRITE "${shims}/${tool}" "#!/bin/sh\necho \"${tool} $*\" >>'${ran}'\nexit 1\n")
    file(CHMOD "${shims}/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

# A path with a blank and a quote, which the line gives back as it stands.
set(caller_tolv "/nowhere/other \"tolv\"")
# Each script, with a word of the way that the line must name.
set(cases
    "test|-DTOLV_UNDER_TEST=PATH"
    "test-windows|-DTOLV_UNDER_TEST=PATH"
    "coverage|scripts/integration.sh"
    "bazel-test|--//tests:tolv=LABEL"
    "bazel-remote-cache|--//tests:tolv=LABEL")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 advice)
    file(REMOVE "${ran}")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env "PATH=${shims}:$ENV{PATH}"
            "TARGET_FILE_tolv=${caller_tolv}"
            bash "${SOURCE_DIR}/scripts/${name}.sh"
        WORKING_DIRECTORY "${WORK_DIR}"
        OUTPUT_VARIABLE out
        ERROR_VARIABLE err
        RESULT_VARIABLE status)
    set(prefix "${name}: refusing TARGET_FILE_tolv=\"${caller_tolv}\": ")
    string(LENGTH "${prefix}" prefix_length)
    string(SUBSTRING "${err}" 0 ${prefix_length} said_prefix)
    string(REGEX MATCHALL "\n" line_ends "${err}")
    list(LENGTH line_ends lines)
    string(FIND "${err}" "${advice}" advice_at)
    if(NOT status EQUAL 2 OR NOT said_prefix STREQUAL prefix OR NOT lines EQUAL 1
        OR advice_at EQUAL -1 OR NOT out STREQUAL "")
        message(FATAL_ERROR "scripts/${name}.sh with TARGET_FILE_tolv set should have exited "
            "with 2 and one line on standard error that starts '${prefix}' and names "
            "'${advice}'; it exited with ${status}.\nstandard error:\n${err}\n"
            "standard output:\n${out}")
    endif()
    if(EXISTS "${ran}")
        file(READ "${ran}" tools)
        message(FATAL_ERROR "scripts/${name}.sh ran tools before it refused:\n${tools}")
    endif()
endforeach()
message(STATUS "each script refused the caller's TARGET_FILE_tolv in one line, having run nothing")
