/*
 * Reads the test protocol's variables into a `harness_environment`, then turns its two shard texts
 * into a checked index and count. Reading and checking are separate steps: `from_process` accepts
 * whatever text is set, and `shard_of` throws when that text makes no valid shard.
 */
#include <charconv>

#include "testkit/harness/harness.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"

namespace testkit {

namespace {

std::optional<os_string> variable(std::string_view name) {
    return env::get(to_os_string(name));
}

// Suits values that are compared or parsed as text, where a lossy conversion does no harm; paths
// go through `path_variable` instead.
std::optional<std::string> text_variable(std::string_view name) {
    if (std::optional<os_string> value = variable(name)) {
        return to_utf8_lossy(*value);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> path_variable(std::string_view name) {
    std::optional<os_string> value = variable(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(std::move(*value));
}

// The whole text must be digits. "4x" stops the parse before its end, "-1", " 4" and an empty text
// do not parse at all, and a number too large for `unsigned` sets `ec`; each of them throws.
unsigned parse_count(std::string_view name, std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw error(std::string(name) + " must be a whole number, got " + quote(text));
    }
    return value;
}

}  // namespace

harness_environment harness_environment::from_process() {
    harness_environment environment;
    environment.xml_output_file = path_variable("XML_OUTPUT_FILE");
    environment.test_only = text_variable("TESTBRIDGE_TEST_ONLY");
    // The GTEST pair is consulted when neither TEST variable is set. One TEST variable alone
    // leaves its partner empty, which `shard_of` rejects, rather than borrowing a number from
    // another sharding scheme.
    if (text_variable("TEST_TOTAL_SHARDS") || text_variable("TEST_SHARD_INDEX")) {
        environment.total_shards = text_variable("TEST_TOTAL_SHARDS");
        environment.shard_index = text_variable("TEST_SHARD_INDEX");
    } else {
        environment.total_shards = text_variable("GTEST_TOTAL_SHARDS");
        environment.shard_index = text_variable("GTEST_SHARD_INDEX");
    }
    environment.shard_status_file = path_variable("TEST_SHARD_STATUS_FILE");
    if (!environment.shard_status_file) {
        environment.shard_status_file = path_variable("GTEST_SHARD_STATUS_FILE");
    }
    environment.premature_exit_file = path_variable("TEST_PREMATURE_EXIT_FILE");
    environment.no_color = variable("NO_COLOR").has_value();
    environment.dumb_terminal = text_variable("TERM") == "dumb";
    return environment;
}

std::optional<shard> shard_of(const harness_environment& environment) {
    // Neither value set means an unsharded run, which is no error; exactly one set is.
    if (!environment.total_shards && !environment.shard_index) {
        return std::nullopt;
    }
    if (!environment.total_shards || !environment.shard_index) {
        throw error(std::string("sharding needs both the count and the index of shards; only ") +
                    (environment.total_shards ? "the count" : "the index") + " is set");
    }
    const shard result{parse_count("the shard index", *environment.shard_index),
                       parse_count("the shard count", *environment.total_shards)};
    if (result.total == 0) {
        throw error("the shard count must be at least 1");
    }
    // Indices count from 0: of 4 shards, 3 is the last valid index and 4 throws. Past this point
    // `total` is at least 1, so dividing a position by it is defined.
    if (result.index >= result.total) {
        throw error("the shard index " + std::to_string(result.index) +
                    " is outside the shard count " + std::to_string(result.total));
    }
    return result;
}

}  // namespace testkit
