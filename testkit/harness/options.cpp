#include <charconv>

#include "testkit/harness/harness.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/os_string.hpp"

namespace testkit {

namespace {

// Splits "--name=value" into its two halves; gives nothing for an argument without "=".
std::optional<std::pair<std::string_view, std::string_view>> split_inline_value(
    std::string_view arg) {
    const std::size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair(arg.substr(0, eq), arg.substr(eq + 1));
}

unsigned parse_thread_count(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
        throw error("argument for --test-threads must be a positive integer, got " + quote(text));
    }
    return value;
}

list_format parse_format(std::string_view text) {
    if (text == "pretty") {
        return list_format::pretty;
    }
    if (text == "json") {
        return list_format::json;
    }
    throw error("argument for --format must be pretty or json, got " + quote(text));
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
    throw error("argument for --color must be auto, always or never, got " + quote(text));
}

}  // namespace

harness_options parse_harness_options(std::span<const std::string> args) {
    harness_options options;
    bool only_filters = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (only_filters || !arg.starts_with("-") || arg == "-") {
            options.filters.emplace_back(arg);
            continue;
        }
        std::optional<std::string_view> value;
        if (const auto split = split_inline_value(arg)) {
            arg = split->first;
            value = split->second;
        }
        const bool takes_value = arg == "--skip" || arg == "--test-threads" || arg == "--junit" ||
                                 arg == "--format" || arg == "--color";
        if (value && !takes_value) {
            throw error("option " + std::string(arg) + " takes no value");
        }
        if (takes_value && !value) {
            if (i + 1 == args.size()) {
                throw error("option " + std::string(arg) + " requires a value");
            }
            value = args[++i];
        }
        if (arg == "--") {
            only_filters = true;
        } else if (arg == "--exact") {
            options.exact = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--skip") {
            options.skips.emplace_back(*value);
        } else if (arg == "--test-threads") {
            options.test_threads = parse_thread_count(*value);
        } else if (arg == "--junit") {
            if (value->empty()) {
                throw error("argument for --junit must be a path");
            }
            options.junit = std::filesystem::path(to_os_string(*value));
        } else if (arg == "--format") {
            options.format = parse_format(*value);
        } else if (arg == "--color") {
            options.color = parse_color(*value);
        } else {
            throw error("unrecognized option " + quote(arg));
        }
    }
    if (options.format == list_format::json && !options.list) {
        throw error("--format json applies to --list only");
    }
    return options;
}

bool is_selected(const harness_options& options, std::string_view name) {
    const auto matches = [&](std::string_view pattern) {
        return options.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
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

std::string harness_usage(std::string_view program) {
    std::string text = "Usage: ";
    text += program;
    text += R"( [OPTIONS] [FILTERS...]

Runs the tests whose names contain any of FILTERS (all tests when none is given).

Options:
      --exact             filters and skips must equal the test name
      --skip FILTER       leave out tests whose names contain FILTER (repeatable)
      --list              list the selected tests and run nothing
      --format FORMAT     listing format: pretty (default) or json
      --test-threads N    run up to N tests at once (default: hardware threads)
      --junit PATH        also write a JUnit XML report to PATH
      --color WHEN        colour the report: auto (default), always or never
  -q, --quiet             print one character per test
  -h, --help              print this help
      --                  treat every later argument as a filter

Environment:
  XML_OUTPUT_FILE         write a JUnit XML report there, as --junit does
  TESTBRIDGE_TEST_ONLY    one more name filter
  TEST_TOTAL_SHARDS, TEST_SHARD_INDEX (or GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX)
                          run only this shard's tests, dealt round-robin
  TEST_SHARD_STATUS_FILE (or GTEST_SHARD_STATUS_FILE)
                          touched to acknowledge sharding
  TEST_PREMATURE_EXIT_FILE
                          created at start, removed on a clean exit
  NO_COLOR, TERM=dumb     no colour in auto mode

Exit status: 0 when every selected test passed (also when none was selected),
101 when a test failed or the command line was invalid.
)";
    return text;
}

}  // namespace testkit
