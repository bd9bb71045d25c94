# forbid_includes(<target> <prefix> <reason> [<prefix> <reason>...])
#
# Makes the build of <target> fail when one of its sources includes a header whose path starts
# with <prefix>, naming the file, the line and <reason>. The check runs again whenever a source
# changes, so a wrong include is refused by the build itself, not by a later review.
set(INCLUDE_RULES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake")

function(forbid_includes target)
    set(rules ${ARGN})
    list(LENGTH rules count)
    math(EXPR odd "${count} % 2")
    if(count EQUAL 0 OR odd)
        message(FATAL_ERROR "forbid_includes(${target}) needs pairs of a prefix and a reason")
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    # Every source in the target's directory counts, also another platform's half that this
    # build does not compile.
    file(GLOB files CONFIGURE_DEPENDS "${source_dir}/*.cpp" "${source_dir}/*.hpp")
    foreach(source IN LISTS sources)
        get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
        list(APPEND files "${path}")
    endforeach()
    list(REMOVE_DUPLICATES files)
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.stamp")
    string(REPLACE ";" "|" files_arg "${files}")
    string(REPLACE ";" "|" rules_arg "${rules}")
    add_custom_command(
        OUTPUT "${stamp}"
        COMMAND "${CMAKE_COMMAND}" "-DFILES=${files_arg}" "-DRULES=${rules_arg}"
                "-DSTAMP=${stamp}" -P "${INCLUDE_RULES_SCRIPT}"
        DEPENDS ${files} "${INCLUDE_RULES_SCRIPT}"
        COMMENT "Checking the includes of ${target}"
        VERBATIM)
    add_custom_target(${target}_include_rules DEPENDS "${stamp}")
    add_dependencies(${target} ${target}_include_rules)
endfunction()
