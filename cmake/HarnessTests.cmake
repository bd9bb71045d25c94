# harness_discover_tests(<target> [PREFIX <prefix>] [TIMEOUT <seconds>]
#                        [LABELS <label>...] [ENVIRONMENT <NAME=VALUE>...])
#
# Registers each test of a testkit harness executable as a CTest test of its own, named
# <prefix><test name> and run as `<target> --exact <test name>`. The names come from the
# executable's `--list`: natively right after each build, and when cross-compiling at test time,
# through the cross-compiling emulator.
set(HARNESS_DISCOVERY_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/harness_discovery.cmake")

function(harness_discover_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;TIMEOUT" "LABELS;ENVIRONMENT")
    if(NOT DEFINED arg_PREFIX)
        set(arg_PREFIX "${target}.")
    endif()
    if(NOT DEFINED arg_TIMEOUT)
        set(arg_TIMEOUT 300)
    endif()

    set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
    set(settings "${base}_discovery_settings.cmake")
    set(tests_file "${base}_discovered_tests.cmake")
    set(include_file "${base}_discovered_include.cmake")

    file(GENERATE OUTPUT "${settings}" CONTENT "\
set(HARNESS_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
set(HARNESS_CMAKE [==[${CMAKE_COMMAND}]==])
set(HARNESS_EMULATOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(HARNESS_PREFIX [==[${arg_PREFIX}]==])
set(HARNESS_TIMEOUT [==[${arg_TIMEOUT}]==])
set(HARNESS_LABELS [==[${arg_LABELS}]==])
set(HARNESS_ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
set(HARNESS_OUTPUT [==[${tests_file}]==])
")

    if(CMAKE_CROSSCOMPILING)
        # The executable runs only under the emulator, so the listing waits for the test run.
        file(WRITE "${include_file}" "\
include([==[${settings}]==])
include([==[${HARNESS_DISCOVERY_SCRIPT}]==])
include([==[${tests_file}]==])
")
    else()
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND "${CMAKE_COMMAND}" "-DHARNESS_SETTINGS=${settings}"
                    -P "${HARNESS_DISCOVERY_SCRIPT}"
            BYPRODUCTS "${tests_file}"
            VERBATIM)
        # The listing is made again here when the settings changed after the last build.
        file(WRITE "${include_file}" "\
if(EXISTS [==[${tests_file}]==] AND [==[${settings}]==] IS_NEWER_THAN [==[${tests_file}]==])
    include([==[${settings}]==])
    include([==[${HARNESS_DISCOVERY_SCRIPT}]==])
endif()
if(EXISTS [==[${tests_file}]==])
    include([==[${tests_file}]==])
else()
    add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
    endif()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
