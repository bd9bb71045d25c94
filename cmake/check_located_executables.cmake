# Compares the executables that the CMake build hands its tests (CMAKE_LIST, names joined by "|")
# with the `test_executables` dictionary in the Bazel build's BUILD file (BAZEL_BUILD), in order.
# Run with cmake -P; a difference fails with both lists.
file(READ "${BAZEL_BUILD}" build_text)
string(REGEX MATCH "\ntest_executables = {([^}]*)}" dictionary "${build_text}")
if(NOT dictionary)
    message(FATAL_ERROR "${BAZEL_BUILD}: no `test_executables = {...}` dictionary")
endif()
string(REGEX MATCHALL "\"([A-Za-z0-9_]+)\":" keys "${CMAKE_MATCH_1}")
set(bazel_list "")
foreach(key IN LISTS keys)
    string(REGEX REPLACE "\"([A-Za-z0-9_]+)\":" "\\1" name "${key}")
    list(APPEND bazel_list "${name}")
endforeach()
string(REPLACE "|" ";" cmake_list "${CMAKE_LIST}")
if(NOT bazel_list STREQUAL cmake_list)
    list(JOIN cmake_list ", " cmake_shown)
    list(JOIN bazel_list ", " bazel_shown)
    message(FATAL_ERROR "the builds hand the tests different executables:\n"
        "  CMake (tests/CMakeLists.txt): ${cmake_shown}\n"
        "  Bazel (${BAZEL_BUILD}): ${bazel_shown}")
endif()
message(STATUS "both builds hand the tests: ${cmake_list}")
