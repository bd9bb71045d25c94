# Writes add_test() calls for each test that a harness executable lists. Run with
# -DHARNESS_SETTINGS=<file> in script mode, or included after the settings file.
if(DEFINED HARNESS_SETTINGS)
    include("${HARNESS_SETTINGS}")
endif()

execute_process(
    COMMAND ${HARNESS_EMULATOR} "${HARNESS_EXECUTABLE}" --list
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

string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
    if(line MATCHES "^(.+): test$")
        set(test "${HARNESS_PREFIX}${CMAKE_MATCH_1}")
        string(APPEND content
            "add_test([==[${test}]==]${emulator_words} [==[${HARNESS_EXECUTABLE}]==] "
            "--exact [==[${CMAKE_MATCH_1}]==])\n"
            "set_tests_properties([==[${test}]==] PROPERTIES "
            "ENVIRONMENT [==[${HARNESS_ENVIRONMENT}]==] "
            "LABELS [==[${HARNESS_LABELS}]==] TIMEOUT ${HARNESS_TIMEOUT})\n")
    endif()
endforeach()
file(WRITE "${HARNESS_OUTPUT}" "${content}")
