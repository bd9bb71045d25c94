# Runs scripts/integration.sh --list --format json for the preset PRESET and fails unless its
# standard output is exactly the JSON listing: the build's own output must go to standard error,
# so that `scripts/integration.sh --list --format json | jq .` works.
set(ENV{PRESET} "${PRESET}")
execute_process(
    COMMAND bash "${SCRIPT}" --list --format json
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
message(STATUS "standard output is the JSON listing of ${count} tests")
