/*
 * Checks the table of test descriptors that the harness runs from. One test fixes the names and
 * their order, another the flags that make each entry a plain integration test. The last opens the
 * source file that each descriptor names and compares the recorded line and columns with the text
 * found there, so it needs the source tree at PROJECT_SOURCE_DIR when it runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/auto_pick_integration.hpp"
#include "tests/support/files.hpp"

namespace {

std::vector<std::string> source_lines(std::string_view relative) {
    return support::lines_of(
        support::read_file(std::string(PROJECT_SOURCE_DIR) + "/" + std::string(relative)));
}

TEST(Registry, HoldsTheFourTestsSortedByName) {
    const auto registry = auto_pick::test_registry();
    std::vector<std::string_view> names;
    for (const testkit::test_descriptor& test : registry) {
        names.push_back(test.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string_view>{
                  "coexists_with_orvane_reorientation_on_clear", "emits_auto_pick_on_clean_startup",
                  "rejects_silently_when_handoff_child", "rejects_thessa_wrapper_agent_type"}));
}

TEST(Registry, DescribesPlainIntegrationTests) {
    for (const testkit::test_descriptor& test : auto_pick::test_registry()) {
        EXPECT_NE(test.function, nullptr) << test.name;
        EXPECT_FALSE(test.ignored) << test.name;
        EXPECT_FALSE(test.ignore_reason.has_value()) << test.name;
        EXPECT_EQ(test.expected_failure, testkit::failure_expectation::none) << test.name;
        EXPECT_FALSE(test.compile_fail) << test.name;
        EXPECT_FALSE(test.no_run) << test.name;
        EXPECT_EQ(test.kind, testkit::test_kind::integration) << test.name;
    }
}

// The positions that the compiler recorded point at the test functions' names in the source:
// the file is relative to the project root, and the column is where the name begins.
TEST(Registry, RecordsWhereEachTestIsDeclared) {
    for (const testkit::test_descriptor& test : auto_pick::test_registry()) {
        const std::vector<std::string> lines = source_lines(test.source_file);
        ASSERT_FALSE(lines.empty()) << "cannot read " << test.source_file;
        // Lines and columns count from 1. Both bounds are checked before the lookup below, where a
        // start_line of 0 would wrap around and index far outside the vector.
        ASSERT_GE(test.start_line, 1U);
        ASSERT_LE(test.start_line, lines.size()) << test.name;
        EXPECT_EQ(test.end_line, test.start_line);
        // The end column is exclusive. The name starts at column 14, after the 13 characters of
        // "TESTKIT_TEST(", so the 35 characters of rejects_silently_when_handoff_child end at
        // column 49.
        EXPECT_EQ(test.end_column, test.start_column + test.name.size());
        const std::string& line = lines[test.start_line - 1];
        EXPECT_EQ(line.substr(test.start_column - 1), std::string(test.name) + ") {")
            << test.name << " at " << test.start_line << ":" << test.start_column << ": " << line;
        EXPECT_EQ(line.substr(0, test.start_column - 1), "TESTKIT_TEST(") << test.name;
        EXPECT_EQ(test.source_file, "tests/auto_pick_integration.cpp") << test.name;
    }
}

}  // namespace
