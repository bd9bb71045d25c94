#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A small test harness for a static table of tests: it selects tests by name, runs each on a
// thread of its own, reports every outcome by name, and gives the process its exit status.
namespace testkit {

// What a test function gives back to the harness when it returns. A failing check normally
// throws `assertion_failure` instead; a test function may also return a failure.
struct test_result {
    static test_result success() { return {true, {}}; }
    static test_result failure(std::string message) { return {false, std::move(message)}; }

    bool passed;
    std::string message;
};

enum class test_kind : std::uint8_t { unit, integration, documentation_example, unclassified };

enum class failure_expectation : std::uint8_t {
    none,        // The test must return normally.
    any,         // The test must fail, with any message.
    containing,  // The test must fail with a message that contains `expected_message`.
};

// One entry of a static, read-only test table.
struct test_descriptor {
    std::string_view name;
    test_result (*function)();
    bool ignored = false;
    std::optional<std::string_view> ignore_reason;
    failure_expectation expected_failure = failure_expectation::none;
    std::string_view expected_message;
    // Check-only marks: tests that are only built, or expected not to build, are never run here.
    bool compile_fail = false;
    bool no_run = false;
    test_kind kind = test_kind::unclassified;
    // Where the test function's name is declared; columns count from 1 and the end column is
    // just past the name.
    std::string_view source_file;
    std::uint32_t start_line = 0;
    std::uint32_t start_column = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_column = 0;
};

// Adapts a test body (no arguments, no result) to a test function: it calls the body and returns
// success. Whatever the body throws goes on to the harness.
template <void (*Body)()>
test_result run_body() {
    Body();
    return test_result::success();
}

// The command line, one field per flag.
struct harness_options {
    std::vector<std::string> filters;  // A test runs when any filter matches (none: all run).
    std::vector<std::string> skips;    // A test whose name contains any of these is left out.
    bool exact = false;                // Filters must equal the name rather than occur in it.
    bool list = false;
    std::optional<unsigned> test_threads;  // Default: the number of hardware threads.
    bool quiet = false;
    bool help = false;
};

// Parses the arguments after the program name. Throws `testkit::error` with a one-line
// description of what is wrong.
harness_options parse_harness_options(std::span<const std::string> args);

// Whether `name` is selected by the filters and skips of `options`.
bool is_selected(const harness_options& options, std::string_view name);

// The usage text, with `program` as the name of the executable.
std::string harness_usage(std::string_view program);

// Runs the harness over `tests` with the command line `args` (program name first). Writes the
// report to `out` and problems with the command line to `err`. Returns the exit status: 101 when
// a selected test failed or the command line was invalid, else 0 (also when none was selected).
int run_tests(std::span<const test_descriptor> tests, std::span<const std::string> args,
              std::ostream& out, std::ostream& err);

// The same for `main`: with the process's own arguments and standard streams.
int test_main_static(std::span<const test_descriptor> tests, int argc, char** argv);

}  // namespace testkit
