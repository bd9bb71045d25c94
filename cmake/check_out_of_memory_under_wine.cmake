# Runs the Windows auto_pick_integration under Wine with a limit on its address space and a hook
# (the fixture, HOOK) that writes more than fits, and fails unless the test ends with the message
# that says which stream ran out and how far it got, the run ends with 101 (not an abort), and no
# temporary home is left in HOMES.
#
# Wine keeps no memory limit of a job object: SetInformationJobObject takes
# JOB_OBJECT_LIMIT_PROCESS_MEMORY and JOB_OBJECT_LIMIT_JOB_MEMORY, but QueryInformationJobObject
# gives the flags back as 0 and a process in the job allocates past the limit. A Windows program
# under Wine is a Linux process, though, and the address-space limit of `ulimit -v` holds for it:
# an allocation past it fails with ERROR_NOT_ENOUGH_MEMORY, and `new` throws, as on Windows when
# the commit limit is reached. Wine 8 does not start with 1,500,000 KiB, so the limit is
# 2,000,000 KiB (about 1.9 GiB), and the hook writes 1,280 MiB to each stream, interleaved: the
# buffer that first grows past 512 MiB cannot double while the other holds as much, and once it
# has let its memory go the other cannot double past 1 GiB. Both streams run out.
foreach(variable RUNNER INTEGRATION HOOK HOMES)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "${variable} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${HOMES}")
file(MAKE_DIRECTORY "${HOMES}")

# The inner run must take none of an outer run's shard, filter, report or exit marker.
foreach(variable XML_OUTPUT_FILE TESTBRIDGE_TEST_ONLY TEST_TOTAL_SHARDS TEST_SHARD_INDEX
        GTEST_TOTAL_SHARDS GTEST_SHARD_INDEX TEST_SHARD_STATUS_FILE GTEST_SHARD_STATUS_FILE
        TEST_PREMATURE_EXIT_FILE)
    unset(ENV{${variable}})
endforeach()
# Under Wine the root of the Linux file system is drive Z:.
set(ENV{TEST_TMPDIR} "Z:${HOMES}")
set(ENV{TARGET_FILE_tolv} "${HOOK}")
set(ENV{HOOK_FIXTURE} "bulk=1280")

set(test emits_auto_pick_on_clean_startup)
execute_process(
    COMMAND sh -c "ulimit -v 2000000 && exec \"$0\" \"$@\""
        ${RUNNER} "${INTEGRATION}" --exact ${test}
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE status)

set(problems "")
if(NOT status STREQUAL "101")
    string(APPEND problems "the run ended with ${status}, not 101\n")
endif()
string(REGEX MATCH
    "\n---- ${test} \\([^)]+\\) ----\nfailed to run tolv plugin-session-start: cannot keep the child's standard output: out of memory after [0-9]+ bytes were captured\n"
    failure "${out}")
if(NOT failure)
    string(APPEND problems "the report has no out-of-memory failure for ${test}\n")
endif()
string(FIND "${out}" "test result: FAILED. 0 passed; 1 failed;" summary)
if(summary EQUAL -1)
    string(APPEND problems "the report has no summary of one failed test\n")
endif()
file(GLOB homes_left "${HOMES}/*")
if(homes_left)
    string(APPEND problems "a temporary home was left behind: ${homes_left}\n")
endif()
if(problems)
    message(FATAL_ERROR "${problems}standard output:\n${out}\nstandard error:\n${err}")
endif()
message(STATUS "the run failed its test with: ${failure}")
