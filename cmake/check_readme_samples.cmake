# Compares the README's two sample reports with real runs of auto_pick_integration, so that they
# cannot go stale: the passing run against a conforming hook (the fixture FIXTURE, which stands in
# for our tolv so that this check fails only when the report does), and the failing run with a
# tolv that prints nothing (/bin/true). Tests run at once on several threads, so the order of the lines
# that report each test is not compared, and neither is the time in the summary, nor the random
# part of the name of a home.

cmake_policy(SET CMP0007 NEW)
# Quoted words are never taken for variables in if().
cmake_policy(SET CMP0054 NEW)

# The text with its run time replaced and the lines of its progress section (from "running" to
# the first empty line) sorted.
function(normalize text result)
    string(STRIP "${text}" text)
    string(REGEX REPLACE "finished in [0-9.]+s" "finished in <time>" text "${text}")
    # Each run's home has a random name.
    string(REGEX REPLACE "/\\.tmp[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]"
        "/.tmpXXXXXX" text "${text}")
    # The replay starts in the directory that the run ran in, which is the reader's own.
    string(REGEX REPLACE "replay: cd ('[^']*'|[^ ']+) && " "replay: cd <directory> && " text "${text}")
    # Where other users may not enter that directory (a checkout under /root), the line says so.
    string(REGEX REPLACE "  # the cd needs [^\n]*, which other users may not enter: [^\n]*" "" text "${text}")
    # CMake lists are separated by semicolons, which the summary line holds.
    string(REPLACE ";" "<semicolon>" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(progress "")
    set(rest "")
    set(section "head")
    foreach(line IN LISTS lines)
        if(section STREQUAL "head")
            list(APPEND rest "${line}")
            if(line MATCHES "^running ")
                set(section "progress")
            endif()
        elseif(section STREQUAL "progress" AND NOT line STREQUAL "")
            list(APPEND progress "${line}")
        else()
            if(section STREQUAL "progress")
                list(SORT progress)
                list(APPEND rest ${progress} "<sorted>")
                set(section "tail")
            endif()
            list(APPEND rest "${line}")
        endif()
    endforeach()
    list(JOIN rest "\n" text)
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${README}" readme)
# Kept out of the list that MATCHALL makes, as `normalize` keeps them.
string(REPLACE ";" "<semicolon>" readme "${readme}")
string(REGEX MATCHALL "```\nrunning 4 tests\n[^`]*```" samples "${readme}")
list(LENGTH samples count)
if(NOT count EQUAL 2)
    message(FATAL_ERROR "README.md has ${count} sample reports that start with \"running 4 tests\", not 2")
endif()

set(index 0)
foreach(tolv IN ITEMS "${FIXTURE}" /bin/true)
    list(GET samples ${index} sample)
    math(EXPR index "${index} + 1")
    string(REGEX REPLACE "^```\n" "" sample "${sample}")
    string(REGEX REPLACE "```$" "" sample "${sample}")
    string(REPLACE "<semicolon>" ";" sample "${sample}")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env --unset=TEST_TOTAL_SHARDS --unset=TEST_SHARD_INDEX
            --unset=GTEST_TOTAL_SHARDS --unset=GTEST_SHARD_INDEX --unset=TESTBRIDGE_TEST_ONLY
            --unset=XML_OUTPUT_FILE --unset=TEST_PREMATURE_EXIT_FILE --unset=TEST_TMPDIR
            TMPDIR=/tmp "TARGET_FILE_tolv=${tolv}" HOOK_FIXTURE=conform
            "${INTEGRATION}"
        OUTPUT_VARIABLE report
        ERROR_VARIABLE diagnostics
        RESULT_VARIABLE status)
    normalize("${sample}" expected)
    normalize("${report}" actual)
    if(NOT actual STREQUAL expected)
        message(FATAL_ERROR "with TARGET_FILE_tolv=${tolv} the run (status ${status}) printed\n"
            "${report}\nwhere README.md shows\n${sample}\n(compared with the test lines sorted "
            "and without the time)\n${diagnostics}")
    endif()
endforeach()
message(STATUS "both sample reports in README.md match real runs")
