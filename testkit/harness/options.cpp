#include "testkit/harness/options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "testkit/harness/locate.hpp"
#include "testkit/harness/numbers.hpp"
#include "testkit/harness/protocol.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/this_process.hpp"

namespace testkit {

namespace {

unsigned parse_thread_count(std::string_view text) {
    const std::optional<unsigned> value = parse_unsigned(text);
    if (!value || *value == 0) {
        throw error("must be a positive integer, got " + quote(text));
    }
    return *value;
}

// Whether a filter or skip `pattern` names the test `name`: the whole name with --exact, else
// any part of it.
bool name_matches(std::string_view name, std::string_view pattern, bool exact) {
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

std::chrono::milliseconds parse_held_output_limit(std::string_view text) {
    // Not 0: the readers may take a moment to see the end of streams that nobody holds.
    const std::optional<std::chrono::milliseconds> value = parse_seconds(text);
    if (!value || value->count() == 0) {
        throw error("must be a positive number of seconds, got " + quote(text));
    }
    return *value;
}

// "N" or "until-fail:N", as CTest's --repeat spells them, with N at least 1.
void parse_repeat(harness_options& options, std::string_view text) {
    constexpr std::string_view until_fail = "until-fail:";
    const bool stops = text.starts_with(until_fail);
    const std::optional<unsigned> count =
        parse_unsigned(stops ? text.substr(until_fail.size()) : text);
    if (!count || *count == 0) {
        throw error(
            "must be N or until-fail:N with N a positive integer, "
            "got " +
            quote(text));
    }
    options.repeat = *count;
    options.until_fail = stops;
}

std::uint64_t parse_shuffle_seed(std::string_view text) {
    std::uint64_t seed = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (text.empty() || failure != std::errc() || end != text.data() + text.size()) {
        throw error("must be an unsigned 64-bit integer, got " + quote(text));
    }
    return seed;
}

list_format parse_format(std::string_view text) {
    if (text == "pretty") {
        return list_format::pretty;
    }
    if (text == "json") {
        return list_format::json;
    }
    throw error("must be pretty or json, got " + quote(text));
}

color_mode parse_color(std::string_view text) {
    if (text == "auto") {
        return color_mode::automatic;
    }
    if (text == "always") {
        return color_mode::always;
    }
    if (text == "never") {
        return color_mode::never;
    }
    throw error("must be auto, always or never, got " + quote(text));
}

std::filesystem::path parse_junit_path(std::string_view text) {
    if (text.empty()) {
        throw error("must be a path");
    }
    return std::filesystem::path(to_os_string(text));
}

// One option of the command line: its names, the name of its value (none for a flag), its line
// of help and what it does to the options. Parsing and the usage text both come from this table,
// so an option is declared once.
struct option_spec {
    std::string_view short_name;  // Such as "-q"; empty when there is none.
    std::string_view long_name;   // Such as "--quiet".
    std::string_view value_name;  // Such as "N"; empty for a flag.
    std::string_view help;
    // Parses `value` (nothing for a flag) into the options; throws `error` with what is wrong,
    // which the caller puts after the name of the option or of the variable that gave it.
    void (*apply)(harness_options& options, std::string_view value);
    // The variable that gives the option when the command line does not (for runs that CTest
    // or Bazel start, where the command line is theirs), and what its help says; none for most.
    // A flag's variable turns it on when it is set, not empty and not "0".
    std::string_view variable = {};
    std::string_view variable_help = {};
};

constexpr option_spec option_table[] = {
    {"", "--exact", "", "filters and skips must equal the test name",
     [](harness_options& o, std::string_view) { o.exact = true; }},
    {"", "--skip", "FILTER", "leave out tests whose names contain FILTER (repeatable)",
     [](harness_options& o, std::string_view v) { o.skips.emplace_back(v); }},
    {"", "--list", "", "list the selected tests and run nothing",
     [](harness_options& o, std::string_view) { o.list = true; }},
    {"", "--format", "FORMAT",
     "pretty (default), or json: the listing, or the run's events one per line",
     [](harness_options& o, std::string_view v) { o.format = parse_format(v); }},
    {"", "--test-threads", "N", "run up to N tests at once (default: hardware threads)",
     [](harness_options& o, std::string_view v) { o.test_threads = parse_thread_count(v); }},
    {"", "--junit", "PATH", "also write a JUnit XML report to PATH",
     [](harness_options& o, std::string_view v) { o.junit = parse_junit_path(v); }},
    {"", "--color", "WHEN", "color the report: auto (default), always or never",
     [](harness_options& o, std::string_view v) { o.color = parse_color(v); }},
    {"-q", "--quiet", "", "print one character per test",
     [](harness_options& o, std::string_view) { o.quiet = true; }},
    {"", "--show-output", "", "after each test, show what it ran and what that printed",
     [](harness_options& o, std::string_view) { o.show_output = true; }},
    {"", "--report-time", "", "show each test's time on its line, as <0.123s>",
     [](harness_options& o, std::string_view) { o.report_time = true; }},
    {"", "--keep-failed-homes", "",
     "keep the temporary homes of failing tests, and say how to replay their hooks there",
     [](harness_options& o, std::string_view) { o.keep_failed_homes = true; }},
    {"", "--hermetic", "",
     "run each hook where it can write only to its home and its own TMPDIR and has no "
     "network (Linux)",
     [](harness_options& o, std::string_view) { o.hermetic = true; }, protocol_variable::hermetic,
     "not empty and not 0: as --hermetic"},
    {"", "--held-output-limit", "SECONDS",
     "fail a test whose hook's output is still open SECONDS after it exited (default 5)",
     [](harness_options& o, std::string_view v) {
         o.held_output_limit = parse_held_output_limit(v);
     },
     protocol_variable::held_output_limit, "as --held-output-limit"},
    {"", "--repeat", "N",
     "run the selection N times, or with until-fail:N at most N times, stopping after the "
     "first round with a failure; the summary counts each test's passes and failures",
     [](harness_options& o, std::string_view v) { parse_repeat(o, v); }},
    {"", "--shuffle", "", "run the tests of each round in a random order, and print its seed",
     [](harness_options& o, std::string_view) { o.shuffle = true; }},
    {"", "--shuffle-seed", "SEED", "as --shuffle, in the order that SEED gives",
     [](harness_options& o, std::string_view v) {
         o.shuffle = true;
         o.shuffle_seed = parse_shuffle_seed(v);
     }},
    {"-h", "--help", "", "print this help",
     [](harness_options& o, std::string_view) { o.help = true; }},
};

// Options of libtest and GoogleTest that someone used to them will try, and ours that do what
// they meant.
struct known_spelling {
    std::string_view theirs;
    std::string_view ours;
};

constexpr known_spelling known_spellings[] = {
    {"--nocapture", "--show-output"}, {"--no-capture", "--show-output"},
    {"--gtest_output", "--junit"},    {"--gtest_repeat", "--repeat"},
    {"--gtest_shuffle", "--shuffle"}, {"--gtest_random_seed", "--shuffle-seed"},
};

std::string suggestion_for(std::string_view name) {
    const auto found = std::ranges::find(known_spellings, name, &known_spelling::theirs);
    return found == std::end(known_spellings) ? std::string()
                                              : " (did you mean " + std::string(found->ours) + "?)";
}

// Everything after it is a filter, also what looks like an option.
constexpr std::string_view end_of_options = "--";

const option_spec* find_option(std::string_view name) {
    const auto found = std::ranges::find_if(option_table, [&](const option_spec& spec) {
        return name == spec.long_name || (!spec.short_name.empty() && name == spec.short_name);
    });
    return found == std::end(option_table) ? nullptr : found;
}

// Takes each option that the command line did not give from its variable, where it has one and
// `variables` holds it, through the option's own parser.
void apply_variables(harness_options& options, std::span<const option_spec* const> given,
                     const option_variables& variables) {
    for (const option_spec& spec : option_table) {
        const auto found = variables.find(spec.variable);
        if (spec.variable.empty() || found == variables.end() ||
            std::ranges::find(given, &spec) != given.end()) {
            continue;
        }
        const std::string& value = found->second;
        if (spec.value_name.empty() && (value.empty() || value == "0")) {
            continue;
        }
        try {
            spec.apply(options, spec.value_name.empty() ? std::string_view() : value);
        } catch (const error& e) {
            throw error(std::string(spec.variable) + ' ' + e.what());
        }
        options.from_variables.push_back(spec.variable);
    }
}

}  // namespace

harness_options parse_harness_options(std::span<const std::string> args,
                                      const option_variables& variables) {
    harness_options options;
    // The options that the command line gave, which their variables do not override.
    std::vector<const option_spec*> given;
    bool only_filters = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (only_filters || !arg.starts_with("-") || arg == "-") {
            options.filters.emplace_back(arg);
            continue;
        }
        if (arg == end_of_options) {
            only_filters = true;
            continue;
        }
        // "--name=value" carries its value inline; short options never do.
        const std::size_t eq = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
        const std::string_view name = arg.substr(0, eq);
        const option_spec* spec = find_option(name);
        if (spec == nullptr) {
            throw error("unrecognized option " + quote(name) + suggestion_for(name));
        }
        std::string_view value;
        if (eq != std::string_view::npos) {
            if (spec->value_name.empty()) {
                throw error("option " + std::string(name) + " takes no value");
            }
            value = arg.substr(eq + 1);
        } else if (!spec->value_name.empty()) {
            if (i + 1 == args.size()) {
                throw error("option " + std::string(name) + " requires a value");
            }
            value = args[++i];
        }
        try {
            spec->apply(options, value);
        } catch (const error& e) {
            throw error("argument for " + std::string(spec->long_name) + ' ' + e.what());
        }
        given.push_back(spec);
    }
    apply_variables(options, given, variables);
    return options;
}

std::vector<std::string_view> option_variable_names() {
    std::vector<std::string_view> names;
    for (const option_spec& spec : option_table) {
        if (!spec.variable.empty()) {
            names.push_back(spec.variable);
        }
    }
    return names;
}

bool is_selected(const harness_options& options, std::string_view name) {
    const auto matches = [&](std::string_view pattern) {
        return name_matches(name, pattern, options.exact);
    };
    bool wanted = options.filters.empty();
    for (const std::string& filter : options.filters) {
        wanted = wanted || matches(filter);
    }
    for (const std::string& skip : options.skips) {
        wanted = wanted && !matches(skip);
    }
    return wanted;
}

std::vector<std::string> unmatched_selection_warnings(const harness_options& options,
                                                      std::span<const test_descriptor> tests) {
    const auto matches_any = [&](std::string_view pattern) {
        return std::ranges::any_of(tests, [&](const test_descriptor& test) {
            return name_matches(test.name, pattern, options.exact);
        });
    };
    const std::string_view rule =
        options.exact ? "; with --exact, filters and skips must equal a whole test name"
                      : "; filters and skips match substrings of test names (whole names with "
                        "--exact), without wildcards";
    std::vector<std::string> warnings;
    for (const std::string& filter : options.filters) {
        if (!matches_any(filter)) {
            warnings.push_back("warning: filter " + quote(filter) + " matches no test" +
                               std::string(rule));
        }
    }
    for (const std::string& skip : options.skips) {
        if (!matches_any(skip)) {
            warnings.push_back("warning: --skip " + quote(skip) + " matches no test" +
                               std::string(rule));
        }
    }
    return warnings;
}

namespace {

// "  -q, --quiet             help", with every help text starting in one column.
constexpr std::size_t help_column = 26;

// "  NAME                    help", or the help on a line of its own under a long name.
std::string variable_line(std::string_view name, std::string_view help) {
    std::string line = "  " + std::string(name);
    if (line.size() < help_column) {
        line.append(help_column - line.size(), ' ');
    } else {
        line += '\n';
        line.append(help_column, ' ');
    }
    line += help;
    line += '\n';
    return line;
}

std::string usage_line(std::string_view short_name, std::string_view left, std::string_view help) {
    std::string line = short_name.empty() ? "      " : "  " + std::string(short_name) + ", ";
    line += left;
    line.append(line.size() < help_column ? help_column - line.size() : 1, ' ');
    line += help;
    line += '\n';
    return line;
}

// The variables that aim the tests, and the protocol's by their names in protocol.hpp, so that
// each is spelled once.
std::string environment_help(std::span<const std::string_view> located_targets) {
    std::string text;
    for (const std::string_view target : located_targets) {
        const std::string file(target);
        text += variable_line(target_file_variable(target),
                              "the " + file + " to test (unset: " + file +
                                  std::string(executable_suffix()) + " beside this executable)");
    }
    if (!located_targets.empty()) {
        text +=
            variable_line(runner_variable(), "a command put in front of it, split at every blank");
    }
    namespace var = protocol_variable;
    const auto either = [](std::string_view first, const std::string& second) {
        return std::string(first) + " (or " + second + ")";
    };
    const std::pair<std::string, std::string_view> variables[] = {
        {std::string(var::xml_output_file), "write a JUnit XML report there, as --junit does"},
        {std::string(var::test_only), "the name filter when the command line gives none"},
        {std::string(var::total_shards) + ", " +
             either(var::shard_index, std::string(var::gtest_total_shards) + ", " +
                                          std::string(var::gtest_shard_index)),
         "run only this shard's tests, dealt round-robin"},
        {either(var::shard_status_file, std::string(var::gtest_shard_status_file)),
         "touched to acknowledge sharding"},
        {std::string(var::premature_exit_file), "created at start, removed on a clean exit"},
        {std::string(var::undeclared_outputs_dir),
         "keep failing tests' homes there, and replay from the workspace (Bazel)"},
        {std::string(var::control_groups),
         "0: no control group per hook (Linux); what hooks leave is found by the sweep alone"},
        {"NO_COLOR (not empty), TERM=dumb", "no color in auto mode"},
    };
    for (const auto& [names, help] : variables) {
        text += variable_line(names, help);
    }
    // The variables of the options themselves, from their rows of the table.
    for (const option_spec& spec : option_table) {
        if (!spec.variable.empty()) {
            text += variable_line(spec.variable, spec.variable_help);
        }
    }
    return text;
}

}  // namespace

std::string harness_usage(std::string_view program,
                          std::span<const std::string_view> located_targets) {
    std::string text = "Usage: ";
    text += program;
    text += " [OPTIONS] [FILTERS...]\n\n";
    text += "Runs the tests whose names contain any of FILTERS (all tests when none is given).\n\n";
    text += "Options:\n";
    for (const option_spec& spec : option_table) {
        std::string left(spec.long_name);
        if (!spec.value_name.empty()) {
            left += ' ';
            left += spec.value_name;
        }
        text += usage_line(spec.short_name, left, spec.help);
    }
    text += usage_line("", end_of_options, "treat every later argument as a filter");
    text += "\nEnvironment:\n";
    text += environment_help(located_targets);
    text += R"(
Exit status: 0 when every selected test passed (also when none was selected),
101 when a test failed or the command line was invalid.
)";
    return text;
}

}  // namespace testkit
