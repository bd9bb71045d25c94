#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/os/byte_buffer.hpp"

// A small test harness for a static table of tests: it selects tests by name, runs each on a
// thread of its own, reports every outcome by name, and gives the process its exit status.
namespace testkit {

// What a test function gives back to the harness when it returns. A failing check normally
// throws `assertion_failure` instead; a test function may also return a failure.
struct test_result {
    static test_result success() { return {true, {}}; }
    static test_result failure(byte_buffer message) { return {false, std::move(message)}; }

    bool passed;
    byte_buffer message;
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

// Where a test's name is declared, as the compiler saw it: the file relative to the project root
// (the build maps the source directory away from __FILE__), the line, and the column, from 1.
struct source_position {
    std::string_view file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// A descriptor for a test that runs `function`, declared at `at`, with every other field at its
// default. The end of the name is on the same line, just past it.
constexpr test_descriptor describe_test(std::string_view name, test_result (*function)(),
                                        test_kind kind, source_position at) {
    test_descriptor test;
    test.name = name;
    test.function = function;
    test.kind = kind;
    test.source_file = at.file;
    test.start_line = at.line;
    test.start_column = at.column;
    test.end_line = at.line;
    test.end_column = at.column + static_cast<std::uint32_t>(name.size());
    return test;
}

// Whether a table's names are in ascending byte order with none twice: what a static table must
// be, checked at compile time with `static_assert`.
constexpr bool sorted_and_unique(std::span<const test_descriptor> tests) {
    for (std::size_t i = 1; i < tests.size(); ++i) {
        if (!(tests[i - 1].name < tests[i].name)) {
            return false;
        }
    }
    return true;
}

// Declares the test function `name` (no arguments, no result) and records where its name stands:
//
//     TESTKIT_TEST(emits_auto_pick_on_clean_startup) {
//         ...
//     }
//
// The declaration starts its line, as the project's formatting keeps every namespace-scope
// declaration, so the name begins just past "TESTKIT_TEST(". The position is kept in
// `<name>_declared_at` for `TESTKIT_DESCRIBE`.
#define TESTKIT_TEST(name)                                                        \
    constexpr ::testkit::source_position name##_declared_at{                      \
        __FILE__, __LINE__, static_cast<std::uint32_t>(sizeof("TESTKIT_TEST("))}; \
    void name()

// The descriptor of a test declared with `TESTKIT_TEST`, of the given `testkit::test_kind`.
#define TESTKIT_DESCRIBE(name, kind) \
    ::testkit::describe_test(#name, ::testkit::run_body<name>, kind, name##_declared_at)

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
    bool show_output = false;  // Show what each test noted with `note_output`.
    bool help = false;
};

// Parses the arguments after the program name. Throws `testkit::error` with a one-line
// description of what is wrong.
harness_options parse_harness_options(std::span<const std::string> args);

// The variables of the test protocol that the harness follows (Bazel's, which GoogleTest follows
// too), each named once here.
namespace protocol_variable {
inline constexpr std::string_view xml_output_file = "XML_OUTPUT_FILE";
inline constexpr std::string_view test_only = "TESTBRIDGE_TEST_ONLY";
inline constexpr std::string_view total_shards = "TEST_TOTAL_SHARDS";
inline constexpr std::string_view shard_index = "TEST_SHARD_INDEX";
inline constexpr std::string_view gtest_total_shards = "GTEST_TOTAL_SHARDS";
inline constexpr std::string_view gtest_shard_index = "GTEST_SHARD_INDEX";
inline constexpr std::string_view shard_status_file = "TEST_SHARD_STATUS_FILE";
inline constexpr std::string_view gtest_shard_status_file = "GTEST_SHARD_STATUS_FILE";
inline constexpr std::string_view premature_exit_file = "TEST_PREMATURE_EXIT_FILE";

// Every one of them: what a harness started from inside another run's test must not inherit,
// or it would take the outer run's shard, filter, report and exit marker for its own.
inline constexpr std::string_view all[] = {
    xml_output_file,     test_only,         total_shards,      shard_index,
    gtest_total_shards,  gtest_shard_index, shard_status_file, gtest_shard_status_file,
    premature_exit_file,
};
}  // namespace protocol_variable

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
    bool no_color = false;       // NO_COLOR is set and not empty.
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
    // Set, to the signal's number, when the run was interrupted from outside (see
    // `interrupt_watch`): no further test starts, those running are reported as interrupted, and
    // the premature-exit file stays. Null: the run cannot be interrupted.
    const std::atomic<int>* interrupted = nullptr;
    // The built executables that the tests locate, for --help.
    std::span<const std::string_view> located_targets = {};
};

// While it lives, the running test is waiting for something shared (a process-wide lock that
// only one test may hold at a time) and its clock stands still; when it goes, the clock starts
// again from zero. So the note on a slow test, and the time the report gives it, count only the
// test's own work from its last wait on, never the wait for another test: with four threads and
// one test that hangs holding the lock, only that one gets a note. A test without one is timed
// from its start. Not meant to be nested. On a thread the harness did not start for a test, it
// does nothing.
class untimed_wait {
  public:
    untimed_wait();
    ~untimed_wait();

    untimed_wait(const untimed_wait&) = delete;
    untimed_wait& operator=(const untimed_wait&) = delete;
};

// Whether `name` is selected by the filters and skips of `options`.
bool is_selected(const harness_options& options, std::string_view name);

// One warning line (without its line feed) for each filter and each skip of `options` that
// matches none of `tests`: such a selection is most likely a pattern or a name of another tool.
std::vector<std::string> unmatched_selection_warnings(const harness_options& options,
                                                      std::span<const test_descriptor> tests);

// The usage text, with `program` as the name of the executable. `located_targets` names the
// built executables that the tests find through `TARGET_FILE_<target>` (see locate.hpp); the
// environment section names their variables and the runner variable.
std::string harness_usage(std::string_view program,
                          std::span<const std::string_view> located_targets = {});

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
// `located_targets` as for `harness_usage`.
int test_main_static(std::span<const test_descriptor> tests, int argc, char** argv,
                     std::span<const std::string_view> located_targets = {});

}  // namespace testkit
