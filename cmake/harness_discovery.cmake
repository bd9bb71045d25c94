# Writes add_test() calls for each test that a harness executable lists. Run with
# -DHARNESS_SETTINGS=<file> in script mode, or included after the settings file.
if(DEFINED HARNESS_SETTINGS)
    include("${HARNESS_SETTINGS}")
endif()

# The listing must not depend on the environment the build runs in: a shard, a filter or a
# report file meant for some test run would otherwise cut tests out of the registration.
set(unset_protocol_variables "")
foreach(variable IN ITEMS XML_OUTPUT_FILE TESTBRIDGE_TEST_ONLY TEST_TOTAL_SHARDS TEST_SHARD_INDEX
                          GTEST_TOTAL_SHARDS GTEST_SHARD_INDEX TEST_SHARD_STATUS_FILE
                          GTEST_SHARD_STATUS_FILE TEST_PREMATURE_EXIT_FILE)
    list(APPEND unset_protocol_variables "--unset=${variable}")
endforeach()

execute_process(
    # CTest includes this file at test time (when cross-compiling), where CMAKE_COMMAND is not
    # set; the settings name the cmake that configured the build.
    COMMAND "${HARNESS_CMAKE}" -E env ${unset_protocol_variables}
            ${HARNESS_EMULATOR} "${HARNESS_EXECUTABLE}" --list --format json
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR
        "cannot list the tests of ${HARNESS_EXECUTABLE} (status ${status}):\n${errors}")
endif()

set(emulator_words "")
foreach(word IN LISTS HARNESS_EMULATOR)
    string(APPEND emulator_words " [==[${word}]==]")
endforeach()

string(JSON count LENGTH "${listing}" tests)
set(content "")
if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        string(JSON name GET "${listing}" tests ${i} name)
        string(JSON ignored GET "${listing}" tests ${i} ignored)
        set(test "${HARNESS_PREFIX}${name}")
        string(APPEND content
            "add_test([==[${test}]==]${emulator_words} [==[${HARNESS_EXECUTABLE}]==] "
            "--exact [==[${name}]==])\n"
            "set_tests_properties([==[${test}]==] PROPERTIES "
            "ENVIRONMENT [==[${HARNESS_ENVIRONMENT}]==] "
            "LABELS [==[${HARNESS_LABELS}]==] TIMEOUT ${HARNESS_TIMEOUT})\n")
        # A test that the table marks ignored shows as disabled, as gtest_discover_tests shows
        # the DISABLED_ tests of GoogleTest.
        if(ignored)
            string(APPEND content
                "set_tests_properties([==[${test}]==] PROPERTIES DISABLED TRUE)\n")
        endif()
    endforeach()
endif()
file(WRITE "${HARNESS_OUTPUT}" "${content}")
