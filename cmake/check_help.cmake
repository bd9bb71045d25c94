# Runs every executable script of scripts/ (the sourced ones, configure.sh and bazel-common.sh,
# are not executable and are left out) and the executables named in EXECUTABLES (a list separated
# by "|") with --help and with -h, and fails unless each exits 0 with its usage on standard output
# (starting with "Usage: "). Then runs the scripts that take no options with an unknown one, and
# fails unless each refuses it with a non-zero exit and one line on standard error. Throughout,
# nothing may build, install or change the checkout: stand-ins for the build and package tools
# come first in PATH and note any run in a file, and the tree (all but build/ and .git/, each
# file's size, mode and time of change) and `git status --porcelain` must be the same afterwards.
#
# SOURCE_DIR: the checkout; WORK_DIR: a scratch directory; EXECUTABLES: the executables' paths.
cmake_minimum_required(VERSION 3.25)
set(shims "${WORK_DIR}/shims")
set(ran "${WORK_DIR}/stand-ins-ran")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${shims}")
set(stand_ins apt-get bazel ccache clang cmake ctest dpkg-query entr gcovr make ninja nginx sudo
    wine wineboot wineserver)
foreach(tool IN LISTS stand_ins)
    file(WRITE "${shims}/${tool}"
        "#!/bin/sh\necho \"${tool} $*\" >>'${ran}'\necho \"${tool} must not run for --help\" >&2\nexit 1\n")
    file(CHMOD "${shims}/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

# The tree as a sorted listing, one line a file: its path, size, mode and time of change.
function(snapshot out)
    execute_process(
        COMMAND find . -path ./build -prune -o -path ./.git -prune -o -printf "%p %s %m %T@\n"
        WORKING_DIRECTORY "${SOURCE_DIR}"
        OUTPUT_VARIABLE listing
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot list ${SOURCE_DIR}")
    endif()
    set(git_status "")
    if(EXISTS "${SOURCE_DIR}/.git")
        execute_process(COMMAND git status --porcelain --untracked-files=all
            WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE git_status)
    endif()
    string(REPLACE "\n" ";" lines "${listing}")
    list(SORT lines)
    set(${out} "${lines}" PARENT_SCOPE)
    set(${out}_git "${git_status}" PARENT_SCOPE)
endfunction()

snapshot(before)

file(GLOB scripts LIST_DIRECTORIES false "${SOURCE_DIR}/scripts/*")
set(programs)
foreach(script IN LISTS scripts)
    execute_process(COMMAND test -x "${script}" RESULT_VARIABLE not_executable)
    if(not_executable EQUAL 0)
        list(APPEND programs "${script}")
    endif()
endforeach()
list(LENGTH programs script_count)
if(script_count LESS 10)
    message(FATAL_ERROR "found only ${script_count} executable scripts in ${SOURCE_DIR}/scripts")
endif()
string(REPLACE "|" ";" executables "${EXECUTABLES}")
list(APPEND programs ${executables})

set(failures "")
foreach(program IN LISTS programs)
    foreach(flag IN ITEMS --help -h)
        execute_process(
            COMMAND "${CMAKE_COMMAND}" -E env "PATH=${shims}:$ENV{PATH}" --unset=TARGET_FILE_tolv
                "${program}" ${flag}
            WORKING_DIRECTORY "${WORK_DIR}"
            OUTPUT_VARIABLE usage
            ERROR_VARIABLE diagnostics
            RESULT_VARIABLE status
            TIMEOUT 30)
        if(NOT status EQUAL 0)
            string(APPEND failures "${program} ${flag} exited with ${status}:\n${diagnostics}\n")
        elseif(NOT usage MATCHES "^Usage: ")
            string(APPEND failures "${program} ${flag} printed no usage on standard output:\n"
                "${usage}\nstandard error:\n${diagnostics}\n")
        endif()
    endforeach()
endforeach()

# The scripts that take no options of their own and pass none on refuse an unknown one.
foreach(name IN ITEMS bazel-remote-cache bazel-test bench-loop bench-tolv-inputs check-layout
        check-positions fuzz setup)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env "PATH=${shims}:$ENV{PATH}" --unset=TARGET_FILE_tolv
            "${SOURCE_DIR}/scripts/${name}.sh" --no-such-option
        WORKING_DIRECTORY "${WORK_DIR}"
        OUTPUT_VARIABLE output
        ERROR_VARIABLE diagnostics
        RESULT_VARIABLE status
        TIMEOUT 30)
    string(STRIP "${diagnostics}" diagnostics)
    if(status EQUAL 0 OR diagnostics STREQUAL "" OR diagnostics MATCHES "\n")
        string(APPEND failures "scripts/${name}.sh --no-such-option should fail with one line on "
            "standard error; it exited with ${status} and wrote:\n${output}\n${diagnostics}\n")
    endif()
endforeach()

if(EXISTS "${ran}")
    file(READ "${ran}" calls)
    string(APPEND failures "build or package tools ran:\n${calls}")
endif()
snapshot(after)
if(NOT before STREQUAL after OR NOT before_git STREQUAL after_git)
    foreach(line IN LISTS before)
        if(NOT line IN_LIST after)
            string(APPEND failures "changed or removed: ${line}\n")
        endif()
    endforeach()
    foreach(line IN LISTS after)
        if(NOT line IN_LIST before)
            string(APPEND failures "changed or added: ${line}\n")
        endif()
    endforeach()
    if(NOT before_git STREQUAL after_git)
        string(APPEND failures "git status before:\n${before_git}\nafter:\n${after_git}\n")
    endif()
endif()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
list(LENGTH programs count)
message(STATUS "${count} scripts and executables answered --help and -h, and nothing changed")
