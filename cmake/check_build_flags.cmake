# Compares the hardening and the linking of the CMake build with those of the Bazel build, so that
# a flag changed in one build only fails a test. Run with cmake -P:
#   -DSOURCE_DIR=<the project>       required
#   -DWORK_DIR=<directory>           required: where the CMake build is configured, not built, in
#                                    each configuration compared; a directory of this run's own
#   -DMAKE_PROGRAM=<ninja>           the Ninja that those configures use, when not on PATH
#   -DBAZEL_AQUERY_DIR=<directory>   the Bazel side as Bazel ran it: `bazel aquery --output=text`
#                                    of the compile and link actions in each mode, in
#                                    <directory>/<mode>.txt (scripts/bazel-test.sh writes them);
#                                    without it, the Bazel side is read from .bazelrc, the BUILD
#                                    files and bazel/build_flags.bzl
#   -DEXCEPTIONS=<file>              the differences on purpose; by default
#                                    cmake/build_parity_exceptions.txt
#   -DBAZELRC_EXTRA=<line>           a line read as the last of .bazelrc, for the self-tests
#   -DEXCEPTION_EXTRA=<line>         a line read as the last of the exceptions, for the self-tests
#
# What is compared is what the flags make of each compiled source and each linked executable, in
# properties: the stack protector, stack clash protection, _FORTIFY_SOURCE, position-independent
# code, and for a link the linkage (static-pie, dynamic, ...), RELRO, immediate binding, the
# linker and whether our own libraries are linked in or beside. Flags that change none of these
# (warnings, optimisation, include paths) are not compared. On the commands of bazel aquery, the
# platform that the test kit names its runner setting after (TESTKIT_TARGET_PLATFORM, computed by
# CMake, chosen by a select() in testkit/harness/BUILD) is compared too; the files alone do not
# say which sources a rule's defines reach. Each CMake configuration is compared with the Bazel
# mode that stands for it in `pairs`.
#
# A difference that the exceptions do not list fails, naming the pair, the source or executable,
# the property and both values; so does an exception that no difference needs any more.

cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT WORK_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=... -DWORK_DIR=... [-DBAZEL_AQUERY_DIR=...] -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
if(NOT DEFINED EXCEPTIONS)
    set(EXCEPTIONS "${SOURCE_DIR}/cmake/build_parity_exceptions.txt")
endif()

# Each CMake configuration and the Bazel compilation mode that stands for it: both Debug and
# fastbuild are unoptimised, and opt is Bazel's release build.
set(pairs Debug/dbg Debug/fastbuild Release/opt)

# What Debian's Bazel 4.2.3 (its toolchain configured for GCC on Linux) puts before the
# workspace's own flags, as far as it changes a property compared here. scripts/bazel-test.sh
# runs this script on the commands of the real Bazel, where a change of these shows.
set(bazel_toolchain_compile -U_FORTIFY_SOURCE -fstack-protector)
set(bazel_toolchain_compile_opt -D_FORTIFY_SOURCE=1)
set(bazel_toolchain_link -fuse-ld=gold -Wl,-z,relro,-z,now)

set(problems "")
# cannot_read(WHAT): the script does not know what a flag or a construct means, so it cannot
# vouch for the builds; it says so rather than compare less than it claims.
macro(cannot_read what)
    message(FATAL_ERROR "cannot read ${what}; teach ${CMAKE_CURRENT_LIST_FILE} what it means")
endmacro()

# --- The properties -----------------------------------------------------------------------------

# compile_properties(OUT FLAGS...): "name=value" for each compiled property. Later flags win, as
# with the compiler.
function(compile_properties out)
    set(protector none)
    set(clash off)
    set(fortify undefined)
    # Debian's GCC makes position-independent code unless told otherwise; both builds use it.
    set(pic yes)
    set(platform none)
    foreach(flag IN LISTS ARGN)
        if(flag MATCHES "^-fstack-protector(-strong|-all|-explicit)?$")
            if(CMAKE_MATCH_1)
                string(SUBSTRING "${CMAKE_MATCH_1}" 1 -1 protector)
            else()
                set(protector basic)
            endif()
        elseif(flag STREQUAL "-fno-stack-protector")
            set(protector none)
        elseif(flag STREQUAL "-fstack-clash-protection")
            set(clash on)
        elseif(flag STREQUAL "-fno-stack-clash-protection")
            set(clash off)
        elseif(flag MATCHES "^-D_FORTIFY_SOURCE(=(.*))?$")
            if(CMAKE_MATCH_1)
                set(fortify "${CMAKE_MATCH_2}")
            else()
                set(fortify 1)
            endif()
        elseif(flag STREQUAL "-U_FORTIFY_SOURCE")
            set(fortify undefined)
        elseif(flag MATCHES "^-f(PIC|pic|PIE|pie)$")
            set(pic yes)
        elseif(flag MATCHES "^-fno-(PIC|pic|PIE|pie)$")
            set(pic no)
        elseif(flag MATCHES "^-DTESTKIT_TARGET_PLATFORM=\"?([^\"]*)\"?$")
            set(platform "${CMAKE_MATCH_1}")
        elseif(flag MATCHES "^-[DU]$")
            cannot_read("the flag ${flag} apart from its macro")
        endif()
    endforeach()
    set(${out}
        "stack-protector=${protector}"
        "stack-clash-protection=${clash}"
        "fortify-source=${fortify}"
        "position-independent=${pic}"
        "target-platform=${platform}"
        PARENT_SCOPE)
endfunction()

# link_properties(OUT FLAGS...): the same for a link. The collectors add one pseudo-flag,
# <project-libraries:static> or <project-libraries:shared>: whether our own libraries are linked
# into the executable or beside it.
function(link_properties out)
    set(linkage dynamic-pie)
    set(static_libstdcxx FALSE)
    set(static_libgcc FALSE)
    set(relro default)
    set(now default)
    # GCC's default linker on GNU/Linux, binutils' ld.
    set(linker bfd)
    set(libraries unknown)
    set(linker_args "")
    set(next_is_linker_arg FALSE)
    foreach(flag IN LISTS ARGN)
        if(next_is_linker_arg)
            list(APPEND linker_args "${flag}")
            set(next_is_linker_arg FALSE)
        elseif(flag STREQUAL "-static-pie")
            set(linkage static-pie)
        elseif(flag STREQUAL "-static")
            set(linkage static)
        elseif(flag STREQUAL "-no-pie" AND NOT linkage MATCHES "^static")
            set(linkage dynamic-no-pie)
        elseif(flag STREQUAL "-pie" AND NOT linkage MATCHES "^static")
            set(linkage dynamic-pie)
        elseif(flag STREQUAL "-static-libstdc++")
            set(static_libstdcxx TRUE)
        elseif(flag STREQUAL "-static-libgcc")
            set(static_libgcc TRUE)
        elseif(flag MATCHES "^-fuse-ld=(.*)$")
            set(linker "${CMAKE_MATCH_1}")
        elseif(flag MATCHES "^-Wl,(.*)$")
            string(REPLACE "," ";" words "${CMAKE_MATCH_1}")
            list(APPEND linker_args ${words})
        elseif(flag STREQUAL "-Xlinker")
            set(next_is_linker_arg TRUE)
        elseif(flag MATCHES "^<project-libraries:(.*)>$")
            set(libraries "${CMAKE_MATCH_1}")
        elseif(flag STREQUAL "-shared")
            cannot_read("the link of a shared library as an executable's")
        endif()
    endforeach()
    set(keyword "")
    set(next_keyword FALSE)
    foreach(word IN LISTS linker_args)
        if(word MATCHES "^-z(.+)$")
            set(keyword "${CMAKE_MATCH_1}")
        elseif(word STREQUAL "-z")
            set(next_keyword TRUE)
            continue()
        elseif(next_keyword)
            set(keyword "${word}")
        endif()
        set(next_keyword FALSE)
        if(keyword STREQUAL "relro")
            set(relro on)
        elseif(keyword STREQUAL "norelro")
            set(relro off)
        elseif(keyword STREQUAL "now")
            set(now on)
        elseif(keyword STREQUAL "lazy")
            set(now off)
        endif()
        set(keyword "")
    endforeach()
    # A static executable carries its C++ and GCC run times whatever the flags say of them.
    if(linkage MATCHES "^dynamic")
        if(static_libstdcxx)
            string(APPEND linkage "+static-libstdc++")
        endif()
        if(static_libgcc)
            string(APPEND linkage "+static-libgcc")
        endif()
    endif()
    set(${out}
        "linkage=${linkage}"
        "relro=${relro}"
        "bind-now=${now}"
        "linker=${linker}"
        "project-libraries=${libraries}"
        PARENT_SCOPE)
endfunction()

# Whether a flag of a library's linkopts would change a link property of every executable that
# links the library; the Bazel side read from the files cannot tell which executables those are.
function(is_link_relevant out flag)
    link_properties(with "${flag}")
    link_properties(without)
    if(with STREQUAL without)
        set(${out} FALSE PARENT_SCOPE)
    else()
        set(${out} TRUE PARENT_SCOPE)
    endif()
endfunction()

# command_arguments(OUT TEXT): the words of a command line as a shell reads them, without the
# line continuations.
function(command_arguments out text)
    string(REPLACE "\\\n" " " text "${text}")
    separate_arguments(words UNIX_COMMAND "${text}")
    set(${out} "${words}" PARENT_SCOPE)
endfunction()

# --- The CMake side: the build as CMake configures it ------------------------------------------

# The flags that CMake hands the compiler for each source and the linker for each executable, in
# a tree configured afresh for each configuration, without the caller's CXXFLAGS and the like:
# what the project's files make of it, and nothing of the machine's settings.
set(cmake_configs "")
foreach(pair IN LISTS pairs)
    string(REGEX REPLACE "/.*" "" config "${pair}")
    list(APPEND cmake_configs "${config}")
endforeach()
list(REMOVE_DUPLICATES cmake_configs)
foreach(config IN LISTS cmake_configs)
    set(tree "${WORK_DIR}/${config}")
    set(make_program "")
    if(MAKE_PROGRAM)
        set(make_program "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
    endif()
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env --unset=CXXFLAGS --unset=CPPFLAGS --unset=LDFLAGS
                --unset=CXX
            "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${tree}" -G Ninja ${make_program}
                "-DCMAKE_BUILD_TYPE=${config}" -DCMAKE_CXX_COMPILER_LAUNCHER=
                -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
                -DTOLV_BUILD_TESTS=ON -DTOLV_SANITIZE= -DTOLV_BUILD_BENCHMARKS=OFF
                -DTOLV_BUILD_FUZZERS=OFF
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "configuring the CMake build in ${config} failed:\n${output}")
    endif()

    file(READ "${tree}/compile_commands.json" commands)
    string(JSON count LENGTH "${commands}")
    math(EXPR last "${count} - 1")
    set(cmake_${config}_compile "")
    foreach(i RANGE ${last})
        string(JSON path GET "${commands}" ${i} file)
        file(RELATIVE_PATH source "${SOURCE_DIR}" "${path}")
        # Sources from elsewhere (GoogleTest's, when cross-compiling) are not ours to compare.
        if(source MATCHES "^\\.\\./")
            continue()
        endif()
        string(JSON command GET "${commands}" ${i} command)
        command_arguments(words "${command}")
        set("cmake_${config}_compile_${source}" "${words}")
        list(APPEND cmake_${config}_compile "${source}")
    endforeach()

    # The link step of each executable: its flags, those of the configuration, and its libraries.
    file(READ "${tree}/build.ninja" ninja)
    string(REGEX MATCHALL "\nbuild [^\n]*: CXX_EXECUTABLE_LINKER__[A-Za-z0-9_]+_${config} [^\n]*\n(  [^\n]*\n)*"
        links "${ninja}")
    set(cmake_${config}_link "")
    foreach(link IN LISTS links)
        string(REGEX MATCH "CXX_EXECUTABLE_LINKER__([A-Za-z0-9_]+)_${config} " _ "${link}")
        set(name "${CMAKE_MATCH_1}")
        set(words "")
        foreach(variable IN ITEMS FLAGS LINK_FLAGS LINK_LIBRARIES)
            if(link MATCHES "\n  ${variable} = ([^\n]*)")
                command_arguments(these "${CMAKE_MATCH_1}")
                list(APPEND words ${these})
            endif()
        endforeach()
        # Our libraries are those inside the build tree, named relative to it.
        set(libraries static)
        foreach(word IN LISTS words)
            if(word MATCHES "^[^-/].*\\.so(\\.[0-9]+)*$")
                set(libraries shared)
            endif()
        endforeach()
        list(APPEND words "<project-libraries:${libraries}>")
        set("cmake_${config}_link_${name}" "${words}")
        list(APPEND cmake_${config}_link "${name}")
    endforeach()
    if(NOT cmake_${config}_compile OR NOT cmake_${config}_link)
        message(FATAL_ERROR "the CMake build in ${config} compiles or links nothing that this script found in ${tree}")
    endif()
endforeach()

# --- The Bazel side -----------------------------------------------------------------------------

set(bazel_modes "")
foreach(pair IN LISTS pairs)
    string(REGEX REPLACE ".*/" "" mode "${pair}")
    list(APPEND bazel_modes "${mode}")
endforeach()
list(REMOVE_DUPLICATES bazel_modes)

if(BAZEL_AQUERY_DIR)
    set(bazel_source "as bazel aquery shows its commands")
    # Each action of `bazel aquery --output=text`: its mnemonic, its target and its command line.
    foreach(mode IN LISTS bazel_modes)
        file(READ "${BAZEL_AQUERY_DIR}/${mode}.txt" aquery)
        # The lines of inputs, outputs and environment hold brackets, which would split a CMake
        # list elsewhere than between actions, and nothing compared here.
        string(REGEX REPLACE "\n  (Inputs|Outputs|Environment|ExecutionInfo): [^\n]*" "" aquery "${aquery}")
        string(REGEX MATCHALL "\naction '[^\n]*\n(  [^\n]*\n)*( +[^\n]*\n)*" actions "\n${aquery}")
        set(bazel_${mode}_compile "")
        set(bazel_${mode}_link "")
        foreach(action IN LISTS actions)
            if(NOT action MATCHES "\n  Mnemonic: (CppCompile|CppLink)\n")
                continue()
            endif()
            set(mnemonic "${CMAKE_MATCH_1}")
            if(NOT action MATCHES "\n  Target: //([^:\n]*):([^\n]*)\n")
                cannot_read("an action without its target in ${BAZEL_AQUERY_DIR}/${mode}.txt")
            endif()
            set(package "${CMAKE_MATCH_1}")
            set(target "${CMAKE_MATCH_2}")
            if(NOT action MATCHES "\n  Command Line: \\(exec ([^\n]*(\n    [^\n]*)*)\\)\n")
                cannot_read("the command line of an action in ${BAZEL_AQUERY_DIR}/${mode}.txt")
            endif()
            command_arguments(words "${CMAKE_MATCH_1}")
            list(FIND words -o at)
            math(EXPR at "${at} + 1")
            list(GET words ${at} output)
            if(mnemonic STREQUAL "CppCompile")
                list(FIND words -c at)
                math(EXPR at "${at} + 1")
                list(GET words ${at} source)
                # Only our own sources, not those of external repositories.
                if(source MATCHES "^(external|bazel-out)/")
                    continue()
                endif()
                set("bazel_${mode}_compile_${source}" "${words}")
                list(APPEND bazel_${mode}_compile "${source}")
            elseif(output MATCHES "^bazel-out/[^/]+/bin/${package}/${target}$")
                # An executable, not one of the shared objects that Bazel links for libraries.
                # Bazel links our libraries' shared objects by names made from their paths, a
                # slash written as _S (src/libtolv_core as -lsrc_Slibtolv_Ucore).
                set(libraries static)
                foreach(word IN LISTS words)
                    if(word MATCHES "^-l[A-Za-z0-9_]*_Slib")
                        set(libraries shared)
                    endif()
                endforeach()
                list(APPEND words "<project-libraries:${libraries}>")
                set("bazel_${mode}_link_${target}" "${words}")
                list(APPEND bazel_${mode}_link "${target}")
            endif()
        endforeach()
        if(NOT bazel_${mode}_compile OR NOT bazel_${mode}_link)
            message(FATAL_ERROR "${BAZEL_AQUERY_DIR}/${mode}.txt holds no compile or no link of ours")
        endif()
    endforeach()
else()
    set(bazel_source "as its files declare it")
    # The options of .bazelrc that reach every build: those of `build`, `test` and `common`, and of
    # the named configurations (CI's) as well.
    file(READ "${SOURCE_DIR}/.bazelrc" bazelrc)
    string(APPEND bazelrc "\n${BAZELRC_EXTRA}\n")
    string(REGEX MATCHALL "\n(build|test|common)(:[A-Za-z0-9_]+)?[ \t]+[^\n]*" lines "\n${bazelrc}")
    set(rc_copts "")
    set(rc_linkopts "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^\n[^ \t]+[ \t]+" "" options "${line}")
        command_arguments(words "${options}")
        foreach(word IN LISTS words)
            if(word MATCHES "^--(copt|cxxopt)=(.*)$")
                list(APPEND rc_copts "${CMAKE_MATCH_2}")
            elseif(word MATCHES "^--linkopt=(.*)$")
                list(APPEND rc_linkopts "${CMAKE_MATCH_1}")
            elseif(word MATCHES "^--(copt|cxxopt|conlyopt|linkopt|features|force_pic|dynamic_mode|per_file_copt|compilation_mode|crosstool_top|compiler|cpu|custom_malloc|fission|linkopt)(=.*)?$"
                   OR word MATCHES "^-c$")
                cannot_read("the .bazelrc option ${word}")
            endif()
        endforeach()
    endforeach()

    # The compilation mode that each label of a select() stands for: bazel/BUILD's config_setting
    # targets, each on one compilation mode.
    file(READ "${SOURCE_DIR}/bazel/BUILD" settings)
    string(REGEX MATCHALL "config_setting\\(\n    name = \"[a-z_]+\",\n    values = {\"compilation_mode\": \"[a-z]+\"},\n\\)"
        settings "${settings}")
    foreach(setting IN LISTS settings)
        string(REGEX MATCH "name = \"([a-z_]+)\",\n    values = {\"compilation_mode\": \"([a-z]+)\"}" _ "${setting}")
        set("mode_of_//bazel:${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
    endforeach()

    # The constants of bazel/build_flags.bzl, each a select() on those labels: for each mode, its
    # list.
    file(READ "${SOURCE_DIR}/bazel/build_flags.bzl" bzl)
    string(REGEX MATCHALL "\n[A-Z_]+ = select\\({[^}]*}\\)" constants "${bzl}")
    set(bzl_constants "")
    foreach(constant IN LISTS constants)
        string(REGEX MATCH "\n([A-Z_]+) = " _ "${constant}")
        set(name "${CMAKE_MATCH_1}")
        list(APPEND bzl_constants "${name}")
        string(REGEX MATCHALL "\"[^\"]+\": \\[[^]]*\\]" branches "${constant}")
        set(default_given FALSE)
        set(default "")
        foreach(mode IN LISTS bazel_modes)
            unset(constant_${name}_${mode})
        endforeach()
        foreach(branch IN LISTS branches)
            string(REGEX MATCH "^\"([^\"]+)\": \\[([^]]*)\\]" _ "${branch}")
            set(label "${CMAKE_MATCH_1}")
            string(REGEX MATCHALL "\"[^\"]*\"" items "${CMAKE_MATCH_2}")
            string(REPLACE "\"" "" items "${items}")
            if(label STREQUAL "//conditions:default")
                set(default "${items}")
                set(default_given TRUE)
            elseif(DEFINED "mode_of_${label}")
                set(constant_${name}_${mode_of_${label}} "${items}")
            else()
                cannot_read("the label ${label} in ${name} of bazel/build_flags.bzl, which is no compilation mode of bazel/BUILD")
            endif()
        endforeach()
        foreach(mode IN LISTS bazel_modes)
            if(NOT DEFINED constant_${name}_${mode})
                if(NOT default_given)
                    cannot_read("${name} of bazel/build_flags.bzl, which has nothing for ${mode}")
                endif()
                set(constant_${name}_${mode} "${default}")
            endif()
        endforeach()
    endforeach()

    # bazel_value(OUT MODE VALUE): an attribute's value in a mode: a constant of build_flags.bzl or
    # a list of strings.
    function(bazel_value out mode value)
        if(value MATCHES "^[A-Z_]+$")
            if(NOT value IN_LIST bzl_constants)
                cannot_read("${value}, which bazel/build_flags.bzl does not define as a select()")
            endif()
            set(${out} "${constant_${value}_${mode}}" PARENT_SCOPE)
        elseif(value MATCHES "^\\[([^]]*)\\]$")
            string(REGEX MATCHALL "\"[^\"]*\"" items "${CMAKE_MATCH_1}")
            string(REPLACE "\"" "" items "${items}")
            set(${out} "${items}" PARENT_SCOPE)
        else()
            cannot_read("the value ${value}")
        endif()
    endfunction()

    # Every rule of C++ in the workspace's BUILD files (and in the BUILD files of bazel/ that
    # WORKSPACE reads for Debian's libraries, whose linkopts reach our executables).
    file(GLOB top_level RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
    set(build_files "")
    foreach(entry IN LISTS top_level)
        if(entry MATCHES "^(build|bazel-.*|\\..*)$" OR NOT IS_DIRECTORY "${SOURCE_DIR}/${entry}")
            continue()
        endif()
        file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${entry}/BUILD"
            "${SOURCE_DIR}/${entry}/*.BUILD")
        list(APPEND build_files ${found})
    endforeach()
    set(executables "")
    foreach(build_file IN LISTS build_files)
        file(READ "${SOURCE_DIR}/${build_file}" text)
        set(rest "\n${text}")
        while(rest MATCHES "\ncc_(library|binary|test)\\(\n")
            set(kind "${CMAKE_MATCH_1}")
            string(FIND "${rest}" "${CMAKE_MATCH_0}" start)
            string(SUBSTRING "${rest}" ${start} -1 rest)
            string(FIND "${rest}" "\n)" end)
            string(SUBSTRING "${rest}" 0 ${end} rule)
            string(SUBSTRING "${rest}" ${end} -1 rest)
            if(NOT rule MATCHES "\n    name = \"([^\"]+)\",")
                cannot_read("a cc_${kind} without a name in ${build_file}")
            endif()
            set(name "${CMAKE_MATCH_1}")
            # The libraries of Debian's packages compile nothing; every rule of ours compiles.
            if(build_file MATCHES "(^|/)BUILD$"
               AND NOT rule MATCHES "\n    copts = COPTS,\n")
                list(APPEND problems
                    "${build_file}: cc_${kind} ${name} does not take `copts = COPTS` (bazel/build_flags.bzl), the flags of each mode that this check reads")
            endif()
            set(linkopts "[]")
            if(rule MATCHES "\n    linkopts = ([A-Z_]+),\n")
                set(linkopts "${CMAKE_MATCH_1}")
            elseif(rule MATCHES "\n    linkopts = (\\[[^]]*\\]),\n")
                set(linkopts "${CMAKE_MATCH_1}")
            elseif(rule MATCHES "\n    linkopts = ")
                cannot_read("the linkopts of ${name} in ${build_file}")
            endif()
            if(kind STREQUAL "library")
                foreach(mode IN LISTS bazel_modes)
                    bazel_value(flags ${mode} "${linkopts}")
                    foreach(flag IN LISTS flags)
                        is_link_relevant(relevant "${flag}")
                        if(relevant)
                            list(APPEND problems
                                "${build_file}: the library ${name} links with ${flag}, which reaches every executable that uses it; give it to the executables")
                        endif()
                    endforeach()
                endforeach()
                continue()
            endif()
            # Bazel links our libraries into a binary and beside a test, unless linkstatic says.
            if(kind STREQUAL "binary")
                set(linkstatic True)
            else()
                set(linkstatic False)
            endif()
            if(rule MATCHES "\n    linkstatic = (True|False|1|0),\n")
                set(linkstatic "${CMAKE_MATCH_1}")
            elseif(rule MATCHES "\n    linkstatic = ")
                cannot_read("the linkstatic of ${name} in ${build_file}")
            endif()
            if(linkstatic MATCHES "^(True|1)$")
                set(libraries static)
            else()
                set(libraries shared)
            endif()
            foreach(mode IN LISTS bazel_modes)
                bazel_value(flags ${mode} "${linkopts}")
                set("bazel_${mode}_link_${name}"
                    ${bazel_toolchain_link} ${rc_linkopts} ${flags} "<project-libraries:${libraries}>")
            endforeach()
            list(APPEND executables "${name}")
        endwhile()
    endforeach()
    if(NOT "COPTS" IN_LIST bzl_constants)
        cannot_read("bazel/build_flags.bzl without COPTS")
    endif()
    # Every source compiles with the same flags in a mode: the toolchain's, those of .bazelrc and
    # COPTS, which every rule takes.
    foreach(mode IN LISTS bazel_modes)
        set(bazel_${mode}_compile ALL_SOURCES)
        set(toolchain ${bazel_toolchain_compile})
        if(mode STREQUAL "opt")
            list(APPEND toolchain ${bazel_toolchain_compile_opt})
        endif()
        set("bazel_${mode}_compile_ALL_SOURCES" ${toolchain} ${rc_copts} ${constant_COPTS_${mode}})
        set(bazel_${mode}_link "${executables}")
    endforeach()
endif()

# --- The comparison -----------------------------------------------------------------------------

# Each difference, grouped by what differs: the group "pair|kind|property|CMake value|Bazel value"
# at index I of `groups` has the list of its sources or executables in differences_I.
set(groups "")
set(compared_sources 0)
set(compared_executables "")
foreach(pair IN LISTS pairs)
    string(REGEX REPLACE "/.*" "" config "${pair}")
    string(REGEX REPLACE ".*/" "" mode "${pair}")
    foreach(kind IN ITEMS compile link)
        set(names "")
        if(kind STREQUAL "link")
            set(names "")
            set(only_cmake "")
            foreach(name IN LISTS cmake_${config}_link)
                if(name IN_LIST bazel_${mode}_link)
                    list(APPEND names "${name}")
                else()
                    list(APPEND only_cmake "${name}")
                endif()
            endforeach()
            set(only_bazel "")
            foreach(name IN LISTS bazel_${mode}_link)
                if(NOT name IN_LIST cmake_${config}_link)
                    list(APPEND only_bazel "${name}")
                endif()
            endforeach()
            if(NOT only_cmake STREQUAL "" OR NOT only_bazel STREQUAL "")
                list(JOIN only_cmake ", " only_cmake)
                list(JOIN only_bazel ", " only_bazel)
                list(APPEND problems
                    "${pair}: executables that one build links and the other does not: CMake only: ${only_cmake}; Bazel only: ${only_bazel}")
            endif()
            set(compared_executables ${names})
        else()
            set(names "${cmake_${config}_compile}")
        endif()
        foreach(name IN LISTS names)
            if(kind STREQUAL "compile" AND bazel_${mode}_compile STREQUAL "ALL_SOURCES")
                set(bazel_name "ALL_SOURCES")
            else()
                set(bazel_name "${name}")
            endif()
            if(NOT DEFINED "bazel_${mode}_${kind}_${bazel_name}")
                # A source that Bazel does not compile (a platform's, or a file of the CMake build
                # alone) has nothing to compare with.
                continue()
            endif()
            if(kind STREQUAL "compile")
                math(EXPR compared_sources "${compared_sources} + 1")
            endif()
            cmake_language(CALL ${kind}_properties cmake_properties ${cmake_${config}_${kind}_${name}})
            cmake_language(CALL ${kind}_properties bazel_properties ${bazel_${mode}_${kind}_${bazel_name}})
            foreach(cmake_property bazel_property IN ZIP_LISTS cmake_properties bazel_properties)
                if(NOT BAZEL_AQUERY_DIR AND cmake_property MATCHES "^target-platform=")
                    continue()
                endif()
                if(NOT cmake_property STREQUAL bazel_property)
                    string(REGEX REPLACE "=.*" "" property "${cmake_property}")
                    string(REGEX REPLACE "^[^=]*=" "" cmake_value "${cmake_property}")
                    string(REGEX REPLACE "^[^=]*=" "" bazel_value "${bazel_property}")
                    set(group "${pair}|${kind}|${property}|${cmake_value}|${bazel_value}")
                    list(FIND groups "${group}" index)
                    if(index EQUAL -1)
                        list(LENGTH groups index)
                        list(APPEND groups "${group}")
                        set(differences_${index} "")
                    endif()
                    list(APPEND differences_${index} "${name}")
                endif()
            endforeach()
        endforeach()
    endforeach()
endforeach()
if(compared_sources EQUAL 0)
    list(APPEND problems "no source compiled by both builds was found to compare")
endif()

# The differences on purpose: "pair kind name property CMake-value Bazel-value why", where name
# may be * for every source or executable.
file(READ "${EXCEPTIONS}" exception_text)
string(APPEND exception_text "\n${EXCEPTION_EXTRA}\n")
# A semicolon in a reason would split the line in the list of lines.
string(REPLACE ";" "," exception_text "${exception_text}")
string(REGEX MATCHALL "[^\n]+" exception_lines "${exception_text}")
set(exceptions_used 0)
foreach(line IN LISTS exception_lines)
    if(line MATCHES "^[ \t]*(#|$)")
        continue()
    endif()
    if(NOT line MATCHES "^([^ \t]+/[^ \t]+)[ \t]+(compile|link)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+[^ \t]")
        list(APPEND problems "${EXCEPTIONS}: not `pair kind name property CMake-value Bazel-value why`: ${line}")
        continue()
    endif()
    set(group "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}|${CMAKE_MATCH_4}|${CMAKE_MATCH_5}|${CMAKE_MATCH_6}")
    set(name "${CMAKE_MATCH_3}")
    set(covered FALSE)
    list(FIND groups "${group}" index)
    if(NOT index EQUAL -1)
        if(name STREQUAL "*" AND NOT differences_${index} STREQUAL "")
            set(differences_${index} "")
            set(covered TRUE)
        elseif(name IN_LIST differences_${index})
            list(REMOVE_ITEM differences_${index} "${name}")
            set(covered TRUE)
        endif()
    endif()
    if(covered)
        math(EXPR exceptions_used "${exceptions_used} + 1")
    else()
        list(APPEND problems
            "an exception that no difference needs (any more), to be removed from ${EXCEPTIONS}: ${line}")
    endif()
endforeach()

set(index 0)
foreach(group IN LISTS groups)
    set(names "${differences_${index}}")
    math(EXPR index "${index} + 1")
    if(names STREQUAL "")
        continue()
    endif()
    string(REPLACE "|" ";" parts "${group}")
    list(GET parts 0 pair)
    list(GET parts 1 kind)
    list(GET parts 2 property)
    list(GET parts 3 cmake_value)
    list(GET parts 4 bazel_value)
    list(LENGTH names count)
    list(GET names 0 first)
    if(count GREATER 1)
        math(EXPR more "${count} - 1")
        set(first "${first} (and ${more} more)")
    endif()
    list(APPEND problems
        "${pair} ${kind} ${first}: ${property}: CMake ${cmake_value}, Bazel ${bazel_value}")
endforeach()

if(NOT problems STREQUAL "")
    list(JOIN problems "\n  " shown)
    message(FATAL_ERROR "the builds differ in hardening or linking (Bazel ${bazel_source}):\n  ${shown}\n"
        "Make the two builds agree, or list a difference on purpose, with its reason, in ${EXCEPTIONS}.")
endif()
list(JOIN pairs ", " pairs_shown)
list(JOIN compared_executables ", " executables_shown)
message(STATUS "both builds harden and link alike (Bazel ${bazel_source}) in ${pairs_shown}: "
    "${compared_sources} compiles and the links of ${executables_shown}; "
    "${exceptions_used} differences on purpose, from ${EXCEPTIONS}")
