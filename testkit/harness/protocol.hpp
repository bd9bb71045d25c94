#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "testkit/harness/options.hpp"

// The test protocols of CI systems and build tools that the harness follows: the variables, what
// the harness takes from them, and sharding.
namespace testkit {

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
inline constexpr std::string_view undeclared_outputs_dir = "TEST_UNDECLARED_OUTPUTS_DIR";

// Not Bazel's but ours: --hermetic for runs that a build tool starts, where the command line is
// the tool's.
inline constexpr std::string_view hermetic = "TESTKIT_HERMETIC";
// Ours too: --held-output-limit.
inline constexpr std::string_view held_output_limit = "TESTKIT_HELD_OUTPUT_LIMIT";
// Ours: "0" keeps hooks out of control groups of their own, for a look at the containment that
// works without them.
inline constexpr std::string_view control_groups = "TESTKIT_CONTROL_GROUPS";

// Every one of them: what a harness started from inside another run's test must not inherit,
// or it would take the outer run's shard, filter, report, exit marker and isolation for its own.
inline constexpr std::string_view all[] = {
    xml_output_file,
    test_only,
    total_shards,
    shard_index,
    gtest_total_shards,
    gtest_shard_index,
    shard_status_file,
    gtest_shard_status_file,
    premature_exit_file,
    undeclared_outputs_dir,
    hermetic,
    held_output_limit,
    control_groups,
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
    // TEST_UNDECLARED_OUTPUTS_DIR: where a failing test's home is kept, for a replay once the
    // sandbox is gone (see replay_site.hpp).
    std::optional<std::filesystem::path> undeclared_outputs_dir;
    // The variables that give options (TESTKIT_HERMETIC, TESTKIT_HELD_OUTPUT_LIMIT: see
    // `option_variable_names`) that are set, for `parse_harness_options` to take.
    option_variables options;
    bool without_control_groups = false;  // TESTKIT_CONTROL_GROUPS is "0".
    bool no_color = false;                // NO_COLOR is set and not empty.
    bool dumb_terminal = false;           // TERM is "dumb".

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

}  // namespace testkit
