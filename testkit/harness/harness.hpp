#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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

enum class color_mode : std::uint8_t { automatic, always, never };
enum class list_format : std::uint8_t { pretty, json };

// The command line, one field per flag.
struct harness_options {
    std::vector<std::string> filters;  // A test runs when any filter matches (none: all run).
    std::vector<std::string> skips;    // A test whose name contains any of these is left out.
    bool exact = false;                // Filters must equal the name rather than occur in it.
    bool list = false;
    list_format format = list_format::pretty;    // Of the listing.
    std::optional<unsigned> test_threads;        // Default: the number of hardware threads.
    std::optional<std::filesystem::path> junit;  // Where to write a JUnit XML report.
    color_mode color = color_mode::automatic;
    bool quiet = false;
    bool help = false;
};

// Parses the arguments after the program name. Throws `testkit::error` with a one-line
// description of what is wrong.
harness_options parse_harness_options(std::span<const std::string> args);

// What the harness takes from its environment, as CI systems and Bazel's test protocol set it.
struct harness_environment {
    std::optional<std::filesystem::path> xml_output_file;  // XML_OUTPUT_FILE
    std::optional<std::string> test_only;                  // TESTBRIDGE_TEST_ONLY: a name filter
    // TEST_TOTAL_SHARDS and TEST_SHARD_INDEX, else GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX.
    std::optional<std::string> total_shards;
    std::optional<std::string> shard_index;
    // TEST_SHARD_STATUS_FILE, else GTEST_SHARD_STATUS_FILE: touched to say sharding is known.
    std::optional<std::filesystem::path> shard_status_file;
    // TEST_PREMATURE_EXIT_FILE: exists while the harness runs; left behind by a crash.
    std::optional<std::filesystem::path> premature_exit_file;
    bool no_color = false;       // NO_COLOR is set.
    bool dumb_terminal = false;  // TERM is "dumb".

    static harness_environment from_process();
};

// One shard of a sharded run: this process runs the selected tests whose position among them
// (in table order) leaves `index` when divided by `total`.
struct shard {
    unsigned index = 0;
    unsigned total = 1;
};

// The shard that `environment` asks for, or nothing when it asks for none. Throws
// `testkit::error` for counts that are not numbers or an index outside the count.
std::optional<shard> shard_of(const harness_environment& environment);

// Where the report goes.
struct harness_io {
    std::ostream& out;
    std::ostream& err;
    bool out_is_terminal = false;
    // A test still running after this long gets a note on `err` (there is no time limit).
    std::chrono::milliseconds slow_test_note_after = std::chrono::seconds(60);
};

// Whether `name` is selected by the filters and skips of `options`.
bool is_selected(const harness_options& options, std::string_view name);

// The usage text, with `program` as the name of the executable.
std::string harness_usage(std::string_view program);

// Runs the harness over `tests` with the command line `args` (program name first). Writes the
// report to `io.out` and problems with the command line to `io.err`. Returns the exit status:
// 101 when a selected test failed or the command line was invalid, else 0 (also when none was
// selected).
int run_tests(std::span<const test_descriptor> tests, std::span<const std::string> args,
              const harness_environment& environment, const harness_io& io);

// The same with the environment of the process and a report that is not on a terminal.
int run_tests(std::span<const test_descriptor> tests, std::span<const std::string> args,
              std::ostream& out, std::ostream& err);

// The same for `main`: with the process's own arguments, environment and standard streams.
int test_main_static(std::span<const test_descriptor> tests, int argc, char** argv);

}  // namespace testkit
