#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/harness/table.hpp"

// The harness's command line: its options, the selection of tests by name, and the usage text.
namespace testkit {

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
    bool show_output = false;        // Show what each test noted with `note_output`.
    bool report_time = false;        // Show each test's time on its line.
    bool keep_failed_homes = false;  // Keep the temporary directories of failing tests.
    bool hermetic = false;           // Isolate every child (see testkit/os/isolation.hpp).
    // How long a hook's output may stay open after it exited (see `held_output_limit` in
    // testkit/os/process.hpp); default: that of the environment, else 5 s.
    std::optional<std::chrono::milliseconds> held_output_limit;
    // How many times the selection runs, round after round; with `until_fail`, at most that many,
    // stopping after the first round with a failure (--repeat N, --repeat until-fail:N).
    unsigned repeat = 1;
    bool until_fail = false;
    // Whether each round runs in a random order, and the seed of that order (given, or drawn
    // when the run starts and then printed, so that the order can be had again).
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;
    bool help = false;
    // The variables that gave options the command line did not, such as TESTKIT_HERMETIC, for
    // messages that name what asked for them.
    std::vector<std::string_view> from_variables;
};

// The values of the environment's variables that options take (see `option_variable_names`), by
// name.
using option_variables = std::map<std::string, std::string, std::less<>>;

// The names of the variables that give options when the command line does not: their flag,
// variable, parser and help are one row of the options' table.
std::vector<std::string_view> option_variable_names();

// Parses the arguments after the program name, then takes each option that they do not give
// from its variable in `variables`, through the same parser: the one place where the command
// line and the environment meet, and where both are checked. Throws `testkit::error` with a
// one-line description of what is wrong, naming the option or the variable.
harness_options parse_harness_options(std::span<const std::string> args,
                                      const option_variables& variables = {});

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

}  // namespace testkit
