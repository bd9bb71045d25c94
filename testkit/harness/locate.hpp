#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/os/error.hpp"
#include "testkit/os/process.hpp"

// Finding and running an executable that this project's build produced.
//
// The build publishes the path of every such executable to the tests as `TARGET_FILE_<target>`.
// A user may set `TARGET_RUNNER_<PLATFORM>` (for instance `TARGET_RUNNER_LINUX_X86_64`) to a
// command line that is put in front of it, such as "valgrind --quiet --error-exitcode=9".
namespace testkit {

// The candidate names no regular file: nothing is there, or a directory is.
class not_built_error : public error {
  public:
    using error::error;
};

// "TARGET_FILE_" followed by `target`.
std::string target_file_variable(std::string_view target);

// "TARGET_RUNNER_" followed by the platform this code was built for, in upper case.
std::string_view runner_variable() noexcept;

// The name of the build's subdirectory for intermediate artifacts. A test executable that lies in
// it finds the fallback candidate in the parent directory.
inline constexpr std::string_view intermediate_directory_name = "deps";

// A candidate path and where it came from, for messages that must say which path was tried.
struct executable_candidate {
    std::filesystem::path path;
    // "TARGET_FILE_tolv", or "the fallback beside the test executable, in \"DIR\"
    // (TARGET_FILE_tolv is unset)".
    std::string origin;

    // "the path \"PATH\" came from ORIGIN".
    std::string provenance() const;
};

// The candidate path of `target`: the value of its `TARGET_FILE_` variable, unchanged, or else
// `target` beside the running executable (or one level up from `deps`) when something exists
// there. Throws `not_built_error`, with a message that names the directory searched, when there
// is neither.
executable_candidate locate_built_executable(std::string_view target);

// The path of `locate_built_executable(target)`.
std::filesystem::path built_executable_candidate(std::string_view target);

// One line (without its line feed) that says which `target` the tests will run and where its
// path came from: "tolv under test: "/path/tolv" (the path came from TARGET_FILE_tolv)", with the
// runner in front when one is set; or, when there is none to run, why not and what to do.
std::string describe_target_under_test(std::string_view target);

// Splits a runner setting at every single blank, without quoting: two blanks in a row give an
// empty word.
std::vector<std::string> split_runner(std::string_view runner);
std::vector<std::wstring> split_runner(std::wstring_view runner);

// A command that runs the built `target`: the candidate, checked to be an existing regular file
// (links followed), behind the runner prefix when one is set. Throws `not_built_error` when there
// is none, and for a candidate that is no regular file, saying where its path came from.
command built_executable_command(std::string_view target);

}  // namespace testkit
