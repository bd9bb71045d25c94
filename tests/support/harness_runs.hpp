#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/harness/harness.hpp"
#include "testkit/harness/locate.hpp"
#include "testkit/os/process.hpp"

// Running a harness from the project's own tests: in this process over a table of tests, or as
// a child process.
namespace support {

struct run_output {
    int status;
    std::string out;
    std::string err;
};

// Runs the harness in this process over `tests` with the command line `args`, the given protocol
// environment (none by default, whatever this process's own environment holds) and the report in
// strings.
inline run_output run(std::span<const testkit::test_descriptor> tests,
                      std::vector<std::string> args,
                      const testkit::harness_environment& environment = {}, bool terminal = false,
                      std::chrono::milliseconds slow_after = std::chrono::seconds(60)) {
    args.insert(args.begin(), "/build/bin/suite");
    std::ostringstream out;
    std::ostringstream err;
    const int status = testkit::run_tests(tests, args, environment,
                                          testkit::harness_io{out, err, terminal, slow_after});
    return {status, out.str(), err.str()};
}

// A unit test of an example table, declared at `line` of "tests/example.cpp".
constexpr testkit::test_descriptor make_test(std::string_view name,
                                             testkit::test_result (*function)(),
                                             std::uint32_t line = 1) {
    return testkit::describe_test(name, function, testkit::test_kind::unit,
                                  {"tests/example.cpp", line, 6});
}

// The auto_pick_integration that the build produced.
inline std::filesystem::path integration_path() {
    return testkit::built_executable_candidate("auto_pick_integration");
}

// A command that starts a harness executable as a child (or, through
// `without_protocol_variables`, any command that ends up starting one). The child gets none of the
// test protocol's variables that the runner of this very test may have set (shard, filter, report,
// exit marker): a sharded outer run must not shard the inner one, nor may the inner one remove
// the outer run's premature-exit file.
inline testkit::command& without_protocol_variables(testkit::command& cmd) {
    for (const std::string_view name : testkit::protocol_variable::all) {
        cmd.remove_env(name);
    }
    // Tests that give the child another tolv would otherwise see its path credited to the
    // cache variable that set this process's.
    cmd.remove_env("TARGET_CACHE_VARIABLE_tolv");
    return cmd;
}

inline testkit::command harness_command(
    const std::filesystem::path& executable = integration_path()) {
    testkit::command cmd(executable);
    return without_protocol_variables(cmd);
}

}  // namespace support
