# Fails unless the replay's idea of where Bazel's convenience links are (the constant in
# testkit/harness/replay_site.cpp) is what .bazelrc's --symlink_prefix makes them: a replay
# line under Bazel names paths through those links, and a change to one alone would break
# every replay without a failing test. SOURCE_DIR is the top of the workspace.
file(READ "${SOURCE_DIR}/.bazelrc" bazelrc)
file(READ "${SOURCE_DIR}/testkit/harness/replay_site.cpp" replay_site)
string(REGEX MATCH "--symlink_prefix=([^ \n]+)" found "${bazelrc}")
if(NOT found)
    message(FATAL_ERROR ".bazelrc sets no --symlink_prefix")
endif()
set(prefix "${CMAKE_MATCH_1}")
string(REGEX MATCH "bazel_links = \"([^\"]+)\"" found "${replay_site}")
if(NOT found)
    message(FATAL_ERROR "replay_site.cpp names no bazel_links")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL prefix)
    message(FATAL_ERROR "replay_site.cpp looks for Bazel's links at \"${CMAKE_MATCH_1}\", but "
        ".bazelrc puts them at \"${prefix}\"")
endif()
message(STATUS "the replay names Bazel's links where .bazelrc puts them: ${prefix}")
