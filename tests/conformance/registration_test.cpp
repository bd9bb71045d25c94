// How CTest knows the project's tests, as plain `ctest` and IDEs run them. (The host's ctest and
// cmake are out of reach of a cross-compiled build.)

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/os/fs.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/support/files.hpp"

namespace {

#ifdef CTEST_COMMAND

namespace fs = std::filesystem;

// Every registered test has a time limit of its own, a name without the printed parameter, and
// only the four hook tests carry the `integration` label, so `ctest -L integration` runs each of
// them once.
TEST(Registration, EveryTestHasATimeLimitAPlainNameAndOneLabelForTheHookTests) {
    testkit::command cmd(CTEST_COMMAND);
    cmd.arg("--test-dir").arg(PROJECT_BINARY_DIR).arg("--show-only=json-v1");
    const testkit::captured_output output = cmd.run();
    ASSERT_EQ(output.status.code(), 0U) << output.err;
    const nlohmann::json listing = nlohmann::json::parse(output.out.view());

    std::vector<std::string> integration;
    for (const nlohmann::json& test : listing.at("tests")) {
        const std::string name = test.at("name");
        EXPECT_EQ(name.find(" # "), std::string::npos) << name;
        double timeout = 0;
        std::vector<std::string> labels;
        for (const nlohmann::json& property : test.value("properties", nlohmann::json::array())) {
            if (property.at("name") == "TIMEOUT") {
                timeout = property.at("value").get<double>();
            } else if (property.at("name") == "LABELS") {
                labels = property.at("value").get<std::vector<std::string>>();
            }
        }
        EXPECT_GT(timeout, 0) << name << " has no time limit of its own";
        if (std::ranges::find(labels, "integration") != labels.end()) {
            integration.push_back(name);
        }
    }
    std::ranges::sort(integration);
    EXPECT_EQ(integration, (std::vector<std::string>{
                               "auto_pick_integration.coexists_with_orvane_reorientation_on_clear",
                               "auto_pick_integration.emits_auto_pick_on_clean_startup",
                               "auto_pick_integration.rejects_silently_when_handoff_child",
                               "auto_pick_integration.rejects_thessa_wrapper_agent_type"}));
}

// Runs the discovery script with `settings` (the build's own, with `executable`, `emulator` and
// the output changed where given) and the extra environment `env`; gives the tests it wrote.
std::string discover(const fs::path& dir, const std::string& emulator,
                     const std::string& executable,
                     const std::vector<std::pair<std::string, std::string>>& env) {
    std::string settings = support::read_file(fs::path(PROJECT_BINARY_DIR) / "tests" /
                                              "auto_pick_integration_discovery_settings.cmake");
    const fs::path output = dir / "discovered.cmake";
    settings += "set(HARNESS_OUTPUT [==[" + output.string() + "]==])\n";
    if (!emulator.empty()) {
        settings += "set(HARNESS_EMULATOR [==[" + emulator + "]==])\n";
    }
    if (!executable.empty()) {
        settings += "set(HARNESS_EXECUTABLE [==[" + executable + "]==])\n";
    }
    testkit::write_file(dir / "settings.cmake", settings);
    testkit::command cmd(CMAKE_COMMAND);
    cmd.arg("-DHARNESS_SETTINGS=" + (dir / "settings.cmake").string())
        .arg("-P")
        .arg(HARNESS_DISCOVERY_SCRIPT);
    for (const auto& [name, value] : env) {
        cmd.set_env(name, value);
    }
    const testkit::captured_output result = cmd.run();
    EXPECT_EQ(result.status.code(), 0U) << result.err;
    return support::read_file(output);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A shard, a filter or a report meant for some test run, in the build's environment, takes no
// test out of the registration.
TEST(Registration, DiscoveryIsImmuneToTheBuildsShardAndFilterVariables) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const std::string tests = discover(dir.path(), "", "",
                                       {{"GTEST_TOTAL_SHARDS", "2"},
                                        {"GTEST_SHARD_INDEX", "1"},
                                        {"TEST_TOTAL_SHARDS", "4"},
                                        {"TEST_SHARD_INDEX", "3"},
                                        {"TESTBRIDGE_TEST_ONLY", "handoff"},
                                        {"XML_OUTPUT_FILE", (dir.path() / "stray.xml").string()}});
    EXPECT_EQ(occurrences(tests, "add_test("), 4U) << tests;
    EXPECT_FALSE(fs::exists(dir.path() / "stray.xml"));
}

// A test that the table marks ignored shows as disabled, as GoogleTest's DISABLED_ tests do. The
// listing comes from a stand-in that prints one ignored and one plain test.
TEST(Registration, AnIgnoredTestIsDisabled) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const std::string listing =
        R"({"tests":[{"name":"kept","ignored":false},{"name":"set_aside","ignored":true}],"count":2})";
    const std::string tests =
        discover(dir.path(), "sh;-c;printf '%s\\n' '" + listing + "'", "stand-in", {});
    EXPECT_EQ(occurrences(tests, "add_test("), 2U) << tests;
    EXPECT_EQ(occurrences(tests, "DISABLED TRUE"), 1U) << tests;
    EXPECT_NE(tests.find("set_tests_properties([==[auto_pick_integration.set_aside]==] PROPERTIES "
                         "DISABLED TRUE)"),
              std::string::npos)
        << tests;
}

// `-DTOLV_UNDER_TEST=PATH` points the whole CTest suite at another tolv: every test that gets
// the build's executables gets that path. (Only configured here, not built: the property is set
// at configure time.)
TEST(Registration, ACacheVariablePointsTheSuiteAtAnotherTolv) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const std::string other = (dir.path() / "elsewhere" / "tolv").string();
    testkit::command configure(CMAKE_COMMAND);
    configure.arg("-S").arg(PROJECT_SOURCE_DIR).arg("-B").arg((dir.path() / "build").string());
    configure.arg("-G").arg("Ninja").arg("-DTOLV_UNDER_TEST=" + other);
    const testkit::captured_output configured = configure.run();
    ASSERT_EQ(configured.status.code(), 0U) << configured.out << configured.err;

    testkit::command list(CTEST_COMMAND);
    list.arg("--test-dir").arg((dir.path() / "build").string()).arg("--show-only=json-v1");
    const testkit::captured_output output = list.run();
    ASSERT_EQ(output.status.code(), 0U) << output.err;
    const nlohmann::json listing = nlohmann::json::parse(output.out.view());
    bool whole_suite_seen = false;
    for (const nlohmann::json& test : listing.at("tests")) {
        for (const nlohmann::json& property : test.value("properties", nlohmann::json::array())) {
            if (property.at("name") != "ENVIRONMENT") {
                continue;
            }
            const auto environment = property.at("value").get<std::vector<std::string>>();
            EXPECT_NE(std::ranges::find(environment, "TARGET_FILE_tolv=" + other),
                      environment.end())
                << test.at("name");
            // So that a message about that path names the setting the user made.
            EXPECT_NE(std::ranges::find(environment, "TARGET_CACHE_VARIABLE_tolv=TOLV_UNDER_TEST"),
                      environment.end())
                << test.at("name");
            whole_suite_seen = whole_suite_seen || test.at("name") == "auto_pick_integration";
        }
    }
    EXPECT_TRUE(whole_suite_seen);
}

#endif

}  // namespace
