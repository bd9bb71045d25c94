# Runs one rejection test of INTEGRATION against HOOK, a sanitized hook with a planted fault on
# its declining path (tests/hooks/sanitizer_fault_hook.cpp), and fails unless the test fails as a
# crash with the sanitizer's report (REPORT, a regular expression) in its message.
#
# The sanitizers' variables are removed first: a caller who runs the test executable without
# them, as a developer with a sanitized tolv built elsewhere does, must get the same verdict,
# which only the defaults compiled into the hook can give.
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env
        --unset=ASAN_OPTIONS --unset=UBSAN_OPTIONS --unset=TSAN_OPTIONS --unset=LSAN_OPTIONS
        "TARGET_FILE_tolv=${HOOK}"
        "${INTEGRATION}" --exact rejects_thessa_wrapper_agent_type
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
set(all "${output}${errors}")
if(status EQUAL 0)
    message(FATAL_ERROR "the rejection test passed a hook whose sanitizer reported a fault:\n${all}")
endif()
if(NOT output MATCHES "test rejects_thessa_wrapper_agent_type \\.\\.\\. FAILED")
    message(FATAL_ERROR "the rejection test did not fail as a test (status ${status}):\n${all}")
endif()
if(NOT output MATCHES "tolv plugin-session-start crashed: status=signal: 6 \\(SIGABRT\\)")
    message(FATAL_ERROR "the failure does not say that the hook crashed by SIGABRT:\n${all}")
endif()
if(NOT output MATCHES "${REPORT}")
    message(FATAL_ERROR "the failure does not show the sanitizer's report (${REPORT}):\n${all}")
endif()
