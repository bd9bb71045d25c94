# Fails unless every test preset of PRESETS (CMakePresets.json) runs tests in parallel, as
# scripts/test.sh does: `cmake --workflow --preset dev` goes through the test preset alone, and
# without `execution.jobs` CTest runs one test at a time (177 s against 67 s on two cores). A
# preset can only name a fixed number; the scripts use the machine's processor count.
file(READ "${PRESETS}" presets)
string(JSON count LENGTH "${presets}" testPresets)
math(EXPR last "${count} - 1")
set(serial "")
foreach(i RANGE ${last})
    string(JSON name GET "${presets}" testPresets ${i} name)
    # A preset that inherits takes the jobs of what it inherits from, unless it names its own.
    string(JSON jobs ERROR_VARIABLE missing GET "${presets}" testPresets ${i} execution jobs)
    if(missing)
        string(JSON parent ERROR_VARIABLE orphan GET "${presets}" testPresets ${i} inherits)
        if(orphan)
            list(APPEND serial "${name}")
        endif()
        continue()
    endif()
    if(jobs LESS 2)
        list(APPEND serial "${name} (jobs ${jobs})")
    endif()
endforeach()
if(serial)
    message(FATAL_ERROR "test presets that run one test at a time: ${serial}")
endif()
message(STATUS "every test preset runs tests in parallel")
