#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "src/session_start.hpp"
#include "src/version.hpp"
#include "testkit/harness/locate.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/auto_pick/live_registry.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/hook_fixture.hpp"
#include "tests/unit/tolv_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using auto_pick::AGENT_STARTUP_PAYLOAD;
using auto_pick::STARTUP_PAYLOAD;
using auto_pick::TEST_SESSION_ID;

using variables = std::map<std::string, std::string, std::less<>>;

tolv::hook_output hook(std::string_view payload, const variables& vars) {
    return tolv::plugin_session_start(payload,
                                      [&](std::string_view name) -> std::optional<std::string> {
                                          const auto it = vars.find(name);
                                          if (it == vars.end()) {
                                              return std::nullopt;
                                          }
                                          return it->second;
                                      });
}

constexpr std::string_view envelope_start =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")";

// `json_text` with a member "extra" added after its other members; `json_text` is one object.
std::string with_extra_member(std::string_view json_text, std::string_view extra) {
    std::string text(json_text.substr(0, json_text.rfind('}')));
    return text + R"(,"extra":)" + std::string(extra) + "}";
}

// Arrays nested `depth` levels deep, e.g. `[[]]` for 2.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// An array of `count` zeros, which makes `count` + 1 values with the array.
std::string array_of_zeros(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        text += i == 0 ? "0" : ",0";
    }
    return text + "]";
}

TEST(PluginSessionStart, AnswersAFreshStartupWithTheAutoPickEnvelope) {
    const testkit::temp_dir home = testkit::temp_dir::create();
    const tolv::hook_output output = hook(STARTUP_PAYLOAD, {{"QOR_HOME", home.path().string()}});
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(output.out.starts_with(std::string(envelope_start) + "<qor-live-auto-pick>"))
        << output.out;
    EXPECT_TRUE(output.out.ends_with("\"}}\n")) << output.out;
    EXPECT_EQ(output.out.find('\n'), output.out.size() - 1);
    EXPECT_NE(output.out.find(TEST_SESSION_ID), std::string::npos);
}

TEST(PluginSessionStart, ListsTheLiveSessionsOfTheRegistry) {
    const testkit::temp_dir home = testkit::temp_dir::create();
    auto_pick::seed_live_tolv(home.path(), "beta", "session-b");
    auto_pick::seed_live_tolv(home.path(), "alpha", "session-a");
    const tolv::hook_output output = hook(STARTUP_PAYLOAD, {{"QOR_HOME", home.path().string()}});
    EXPECT_NE(output.out.find(R"(\n- alpha (session session-a)\n- beta (session session-b))"),
              std::string::npos)
        << output.out;
}

TEST(PluginSessionStart, StaysSilentForAgentsHandOffChildrenAndOtherSources) {
    struct silent_case {
        const char* label;
        std::string payload;
        variables vars;
    };
    const silent_case cases[] = {
        {"agent type", std::string(AGENT_STARTUP_PAYLOAD), {}},
        {"TOLV_HANDOFF_CHILD", std::string(STARTUP_PAYLOAD), {{"TOLV_HANDOFF_CHILD", "1"}}},
        {"TOLV_ECHO_COMMUNE", std::string(STARTUP_PAYLOAD), {{"TOLV_ECHO_COMMUNE", "1"}}},
        {"TOLV_SKIP_RESUME", std::string(STARTUP_PAYLOAD), {{"TOLV_SKIP_RESUME", "yes"}}},
        {"ZORIRI_CODE_TEAM_NAME", std::string(STARTUP_PAYLOAD), {{"ZORIRI_CODE_TEAM_NAME", "t"}}},
        {"resume", R"({"source":"resume","session_id":"x"})", {}},
        {"compact", R"({"source":"compact"})", {}},
        {"clear without a live entry", auto_pick::clear_payload(TEST_SESSION_ID), {}},
    };
    for (const silent_case& c : cases) {
        const tolv::hook_output output = hook(c.payload, c.vars);
        EXPECT_EQ(output.exit_code, 0) << c.label;
        EXPECT_EQ(output.out, "") << c.label;
        EXPECT_EQ(output.err, "") << c.label;
    }
}

TEST(PluginSessionStart, ReorientsAClearedSessionThatIsStillLive) {
    const testkit::temp_dir home = testkit::temp_dir::create();
    auto_pick::seed_live_tolv(home.path(), auto_pick::CLEAR_TOLV_ID, TEST_SESSION_ID);
    const variables vars = {{"QOR_HOME", home.path().string()},
                            {"TOLV_SESSION_ID", std::string(TEST_SESSION_ID)},
                            {"QOR_TRAMPOLINE_GUARD", "1"}};
    const tolv::hook_output output = hook(auto_pick::clear_payload(TEST_SESSION_ID), vars);
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_TRUE(output.out.starts_with(envelope_start)) << output.out;
    EXPECT_NE(output.out.find("phase33-test-clear"), std::string::npos);
    EXPECT_EQ(output.out.find("auto-pick"), std::string::npos);
    EXPECT_EQ(output.err, "");

    const tolv::hook_output other = hook(auto_pick::clear_payload("another-session"), vars);
    EXPECT_EQ(other.out, "");
}

TEST(PluginSessionStart, RejectsABadPayloadWithOneLine) {
    struct bad_case {
        std::string payload;
        std::string message;
    };
    const bad_case cases[] = {
        {"", "the event on standard input is not valid JSON"},
        {"{\"source\":", "the event on standard input is not valid JSON"},
        {"[1,2]", "the event on standard input is not a JSON object"},
        {"\"startup\"", "the event on standard input is not a JSON object"},
        {"{}", "the event has no string member \"source\""},
        {R"({"source":1})", "the event has no string member \"source\""},
        {R"({"source":"startup","session_id":5})",
         "the event's member \"session_id\" is not a string"},
        {"{\"source\":\"\xFF\"}", "the event on standard input is not valid JSON"},
        {R"({"source":"startup"} x)", "the event on standard input is not valid JSON"},
        {R"({"source":"startup"}{})", "the event on standard input is not valid JSON"},
        // A NUL byte ends nothing: what follows it is trailing garbage like any other.
        {R"({"source":"startup"})"s + '\0', "the event on standard input is not valid JSON"},
        {R"({"source":"startup"})"s + '\0' + "garbage",
         "the event on standard input is not valid JSON"},
        {R"({"source":"startup","session_id":"a)"s + '\0' + "b\"}",
         "the event on standard input is not valid JSON"},
    };
    for (const bad_case& c : cases) {
        const tolv::hook_output output = hook(c.payload, {});
        EXPECT_EQ(output.exit_code, 1) << c.payload;
        EXPECT_EQ(output.out, "") << c.payload;
        EXPECT_EQ(output.err, "tolv plugin-session-start: " + c.message + "\n") << c.payload;
    }
}

TEST(PluginSessionStart, SkipsABrokenRegistryEntryWithAWarning) {
    const testkit::temp_dir home = testkit::temp_dir::create();
    auto_pick::seed_live_tolv(home.path(), "good", "s1");
    auto_pick::seed_live_tolv(home.path(), "broken", "s2");
    std::ofstream(home.path() / "tolvery" / "broken" / "info.json") << "{not json";
    const tolv::hook_output output = hook(STARTUP_PAYLOAD, {{"QOR_HOME", home.path().string()}});
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_NE(output.out.find("- good (session s1)"), std::string::npos);
    EXPECT_EQ(output.out.find("broken"), std::string::npos);
    EXPECT_EQ(output.err,
              "tolv: warning: registry entry \"broken\": info.json is not a JSON object\n");
}

// --- The executable -------------------------------------------------------------------------

struct cli_case {
    std::vector<std::string> args;
    std::optional<std::string> payload;
    std::uint32_t code;
    std::string out_prefix;
    std::string err_prefix;
};

TEST(TolvExecutable, HandlesItsCommandLine) {
    const cli_case cases[] = {
        {{}, std::nullopt, 2, "", "tolv: a command is required\n\nUsage: tolv <COMMAND>"},
        {{"frobnicate"}, std::nullopt, 2, "", "tolv: unknown command \"frobnicate\"\n\nUsage:"},
        // An escape sequence and a bell reach the terminal as text, never as controls.
        {{"fr\x1b[2Job\x07"},
         std::nullopt,
         2,
         "",
         R"(tolv: unknown command "fr\x1b[2Job\x07")"
         "\n\nUsage:"},
        {{"plugin-session-start", "extra"},
         std::nullopt,
         2,
         "",
         "tolv: plugin-session-start takes no arguments"},
        {{"--help"}, std::nullopt, 0, "Usage: tolv <COMMAND>", ""},
        {{"--version"}, std::nullopt, 0, "tolv " TOLV_VERSION "\n", ""},
        {{"plugin-session-start"},
         "not json",
         1,
         "",
         "tolv plugin-session-start: the event on standard input is not valid JSON\n"},
        {{"plugin-session-start"},
         std::string(STARTUP_PAYLOAD),
         0,
         std::string(envelope_start),
         ""},
        {{"plugin-session-start"},
         std::string(STARTUP_PAYLOAD) + '\0' + "trailing",
         1,
         "",
         "tolv plugin-session-start: the event on standard input is not valid JSON\n"},
        // A valid event with white space behind it, one byte over the limit of 64 MiB.
        {{"plugin-session-start"},
         std::string(STARTUP_PAYLOAD) +
             std::string(64 * 1024 * 1024 + 1 - STARTUP_PAYLOAD.size(), ' '),
         1,
         "",
         "tolv plugin-session-start: the event on standard input is larger than 67108864 bytes\n"},
    };
    const testkit::temp_dir home = testkit::temp_dir::create();
    for (const cli_case& c : cases) {
        testkit::command cmd(testkit::built_executable_candidate("tolv"));
        for (const std::string& arg : c.args) {
            cmd.arg(arg);
        }
        cmd.set_env_native("QOR_HOME", home.path().native()).remove_env("TOLV_HANDOFF_CHILD");
        if (c.payload) {
            cmd.stdin_bytes(*c.payload);
        }
        const testkit::captured_output output = cmd.run();
        const std::string label = testing::PrintToString(c.args) + " payload of " +
                                  std::to_string(c.payload ? c.payload->size() : 0) + " bytes";
        EXPECT_EQ(output.status.code(), c.code) << label;
        EXPECT_TRUE(output.out.view().starts_with(c.out_prefix)) << label << ": " << output.out;
        EXPECT_TRUE(output.err.view().starts_with(c.err_prefix)) << label << ": " << output.err;
        if (c.out_prefix.empty()) {
            EXPECT_EQ(output.out, "") << label;
        }
        if (c.err_prefix.empty()) {
            EXPECT_EQ(output.err, "") << label;
        }
    }
}

// A start-up event is answered up to 64 levels of nesting and 100,000 values, and refused one
// past either. The start-up event is one object holding two strings, so its "extra" member adds
// the rest: 63 more levels, or an array that brings the count to the limit.
TEST(TolvExecutable, BoundsTheNestingAndTheNumberOfValuesOfTheEvent) {
    struct limit_case {
        const char* label;
        std::string payload;
        // Empty when the event is answered.
        std::string message;
    };
    const std::string too_deep =
        "the event on standard input is nested too deeply: more than 64 levels of arrays and "
        "objects";
    const std::string too_many =
        "the event on standard input holds too many values: more than 100000";
    const limit_case cases[] = {
        {"64 levels", with_extra_member(STARTUP_PAYLOAD, nested_arrays(63)), ""},
        {"65 levels", with_extra_member(STARTUP_PAYLOAD, nested_arrays(64)), too_deep},
        {"a mebibyte of [", std::string(1024 * 1024, '['), too_deep},
        {"objects opened and never closed",
         [] {
             std::string text;
             for (int i = 0; i < 100'000; ++i) {
                 text += R"({"a":)";
             }
             return text;
         }(),
         too_deep},
        {"100,000 values", with_extra_member(STARTUP_PAYLOAD, array_of_zeros(100'000 - 4)), ""},
        {"100,001 values", with_extra_member(STARTUP_PAYLOAD, array_of_zeros(100'000 - 3)),
         too_many},
    };
    const testkit::temp_dir home = testkit::temp_dir::create();
    for (const limit_case& c : cases) {
        testkit::command cmd = unit::tolv_command(home.path());
        cmd.arg("plugin-session-start").stdin_bytes(c.payload);
        const testkit::captured_output output = cmd.run();
        if (c.message.empty()) {
            EXPECT_EQ(output.status.code(), 0U) << c.label << ": " << output.status.to_string();
            EXPECT_TRUE(
                output.out.view().starts_with(std::string(envelope_start) + "<qor-live-auto-pick>"))
                << c.label << ": " << output.out;
            EXPECT_EQ(output.err, "") << c.label;
        } else {
            EXPECT_EQ(output.status.code(), 1U) << c.label << ": " << output.status.to_string();
            EXPECT_EQ(output.out, "") << c.label;
            EXPECT_EQ(output.err, "tolv plugin-session-start: " + c.message + "\n") << c.label;
        }
    }
}

// Whatever stands in place of a record, tolv reads only a regular file of at most 4 MiB, and
// skips anything else with one warning. The record that is too large is a valid live record
// padded with white space, which a reader without a limit would list.
TEST(TolvExecutable, SkipsARegistryEntryThatIsNoRegularFileOrTooLarge) {
    const unit::registry_fault faults[] = {
        {"directory", "broken",
         [](const fs::path& info_json) { return fs::create_directory(info_json); }, "\"broken\"",
         "info.json is not a regular file"},
        {"larger than 4 MiB", "broken",
         [](const fs::path& info_json) {
             std::string record = auto_pick::render_live_record("broken", "s2", 1, 1);
             record.resize(4 * 1024 * 1024 + 1, ' ');
             std::ofstream(info_json, std::ios::binary) << record;
             return true;
         },
         "\"broken\"", "info.json is larger than 4194304 bytes"},
    };
    for (const unit::registry_fault& fault : faults) {
        EXPECT_TRUE(unit::run_registry_fault(fault)) << fault.label;
    }
}

// A record nested past 64 levels or holding more than 100,000 values is skipped with one
// warning, and the other entries are still listed. The first two are live records with one
// member added, which a reader without the limits would list.
TEST(TolvExecutable, SkipsARegistryEntryPastTheNestingOrValueLimit) {
    const auto record_with = [](std::string extra) {
        return [extra = std::move(extra)](const fs::path& info_json) {
            std::ofstream(info_json, std::ios::binary)
                << with_extra_member(auto_pick::render_live_record("broken", "s2", 1, 1), extra);
            return true;
        };
    };
    const std::string too_deep =
        "info.json is nested too deeply: more than 64 levels of arrays and objects";
    const unit::registry_fault faults[] = {
        {"65 levels", "broken", record_with(nested_arrays(64)), "\"broken\"", too_deep},
        {"100,001 values", "broken", record_with(array_of_zeros(100'000 - 8)), "\"broken\"",
         "info.json holds too many values: more than 100000"},
        {"4 MiB of [", "broken",
         [](const fs::path& info_json) {
             std::ofstream(info_json, std::ios::binary) << std::string(4 * 1024 * 1024, '[');
             return true;
         },
         "\"broken\"", too_deep},
    };
    for (const unit::registry_fault& fault : faults) {
        EXPECT_TRUE(unit::run_registry_fault(fault)) << fault.label;
    }
}

// The limit itself is allowed: a record of exactly 4 MiB is read and listed.
TEST(TolvExecutable, ReadsARecordOfExactlyTheLimit) {
    const testkit::temp_dir home = testkit::temp_dir::create();
    auto_pick::seed_live_tolv(home.path(), "good", "s1");
    auto_pick::seed_live_tolv(home.path(), "full", "s2");
    std::string record = auto_pick::render_live_record("full", "s2", 1, 1);
    record.resize(4 * 1024 * 1024, ' ');
    std::ofstream(home.path() / "tolvery" / "full" / "info.json", std::ios::binary) << record;
    testkit::command cmd = unit::tolv_command(home.path());
    cmd.arg("plugin-session-start").stdin_bytes(std::string(STARTUP_PAYLOAD));
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 0U) << output.status.to_string();
    EXPECT_NE(output.out.view().find(R"(\n- full (session s2)\n- good (session s1))"),
              std::string::npos)
        << output.out;
    EXPECT_EQ(output.err, "");
}

// A link is followed, and what it leads to is checked, not the link.
TEST(TolvExecutable, SkipsARegistryEntryWhoseRecordLinksToADirectory) {
    const unit::registry_fault fault = {
        "link to a directory", "broken",
        [](const fs::path& info_json) {
            fs::create_directory(info_json.parent_path() / "elsewhere");
            return support::try_symlink(info_json.parent_path() / "elsewhere", info_json, true);
        },
        "\"broken\"", "info.json is not a regular file"};
    if (!unit::run_registry_fault(fault)) {
        GTEST_SKIP() << "this system or user cannot make a link to a directory";
    }
}

}  // namespace
