/*
 * Takes a snapshot of the process's environment and works out from it which shard of the tests to
 * run. Counts stay as text in the snapshot, so a malformed one raises no error until `shard_of`
 * parses it. `shard_of` reads nothing but the snapshot it is given, so a caller can fill one by
 * hand.
 */
#include "testkit/harness/protocol.hpp"

#include "testkit/harness/numbers.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"

namespace testkit {

namespace {

std::optional<os_string> variable(std::string_view name) {
    return env::get(to_os_string(name));
}

// A variable that is set but empty still yields a value here, unlike in `path_variable`.
std::optional<std::string> text_variable(std::string_view name) {
    if (std::optional<os_string> value = variable(name)) {
        return to_utf8_lossy(*value);
    }
    return std::nullopt;
}

// An empty value counts as unset, so no caller gets an empty path. The value stays in its native
// form, since the lossy conversion to UTF-8 could name another file.
std::optional<std::filesystem::path> path_variable(std::string_view name) {
    std::optional<os_string> value = variable(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(std::move(*value));
}

unsigned parse_count(std::string_view name, std::string_view text) {
    const std::optional<unsigned> value = parse_unsigned(text);
    if (!value) {
        throw error(std::string(name) + " must be a whole number, got " + quote(text));
    }
    return *value;
}

}  // namespace

harness_environment harness_environment::from_process() {
    namespace var = protocol_variable;
    harness_environment environment;
    environment.xml_output_file = path_variable(var::xml_output_file);
    environment.test_only = text_variable(var::test_only);
    // Either variable claims the pair, so count and index never come from different families. With
    // TEST_SHARD_INDEX=1 and GTEST_TOTAL_SHARDS=4 alone, the count stays unset and `shard_of`
    // throws.
    if (text_variable(var::total_shards) || text_variable(var::shard_index)) {
        environment.total_shards = text_variable(var::total_shards);
        environment.shard_index = text_variable(var::shard_index);
    } else {
        environment.total_shards = text_variable(var::gtest_total_shards);
        environment.shard_index = text_variable(var::gtest_shard_index);
    }
    environment.shard_status_file = path_variable(var::shard_status_file);
    // An empty first variable also falls through to the second, because `path_variable` reports it
    // as unset.
    if (!environment.shard_status_file) {
        environment.shard_status_file = path_variable(var::gtest_shard_status_file);
    }
    environment.premature_exit_file = path_variable(var::premature_exit_file);
    environment.undeclared_outputs_dir = path_variable(var::undeclared_outputs_dir);
    // Unset variables get no entry, and the text is stored unchecked, for the options parser to
    // judge.
    for (const std::string_view name : option_variable_names()) {
        if (std::optional<std::string> value = text_variable(name)) {
            environment.options.emplace(name, std::move(*value));
        }
    }
    // An unset variable compares unequal to "0", so control groups stay on unless the value is
    // exactly that.
    environment.without_control_groups = text_variable(var::control_groups) == "0";
    // no-color.org: color is off when NO_COLOR is "present and not an empty string".
    const std::optional<os_string> no_color = variable("NO_COLOR");
    environment.no_color = no_color && !no_color->empty();
    environment.dumb_terminal = text_variable("TERM") == "dumb";
    return environment;
}

std::optional<shard> shard_of(const harness_environment& environment) {
    if (!environment.total_shards && !environment.shard_index) {
        return std::nullopt;
    }
    if (!environment.total_shards || !environment.shard_index) {
        throw error(std::string("sharding needs both the count and the index of shards; only ") +
                    (environment.total_shards ? "the count" : "the index") + " is set");
    }
    // Braces evaluate left to right, so when both texts are malformed the error names the index.
    const shard result{parse_count("the shard index", *environment.shard_index),
                       parse_count("the shard count", *environment.total_shards)};
    // Must precede the range check: with a count of 0 every index would be out of range, and the
    // message would blame the index.
    if (result.total == 0) {
        throw error("the shard count must be at least 1");
    }
    if (result.index >= result.total) {
        throw error("the shard index " + std::to_string(result.index) +
                    " is outside the shard count " + std::to_string(result.total));
    }
    return result;
}

}  // namespace testkit
