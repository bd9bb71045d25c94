#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "src/live_sessions.hpp"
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

// Writes the registry entry `name` of `home`: its marker and `record` as its info.json. The name
// is taken verbatim.
void write_entry(const fs::path& home, const std::string& name, const std::string& record) {
    const fs::path entry = home / "tolvery" / name;
    fs::create_directories(entry);
    std::ofstream(entry / "ready").close();
    std::ofstream(entry / "info.json", std::ios::binary) << record;
}

// `text` as a JSON string of its own, for text that needs no escapes.
std::string quoted(const std::string& text) {
    return '"' + text + '"';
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

// A record nested past 64 levels or holding more than 1,000 values is skipped with one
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
        {"1,001 values", "broken", record_with(array_of_zeros(1'000 - 8)), "\"broken\"",
         "info.json holds too many values: more than 1000"},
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

// A number beyond the range of a double is valid JSON. Where tolv reads nothing, the event is
// answered as it is without the number; in a member that tolv reads, it is of the wrong type as
// any number is.
TEST(TolvExecutable, TakesANumberBeyondTheRangeOfADouble) {
    struct number_case {
        const char* label;
        std::string payload;
        std::uint32_t exit_code;
        // Empty when the answer is that to the plain start-up event.
        std::string err;
    };
    const number_case cases[] = {
        {"1e400", with_extra_member(STARTUP_PAYLOAD, "1e400"), 0, ""},
        {"-1e400", with_extra_member(STARTUP_PAYLOAD, "-1e400"), 0, ""},
        {"an integer of 309 digits", with_extra_member(STARTUP_PAYLOAD, std::string(309, '9')), 0,
         ""},
        {"just past the largest double",
         with_extra_member(STARTUP_PAYLOAD, "1.7976931348623159e308"), 0, ""},
        {"in an array in an object",
         with_extra_member(STARTUP_PAYLOAD, R"({"a":[1,1e400,{"b":-1E+99999}]})"), 0, ""},
        {"as the source", R"({"source":1e400})", 1,
         "tolv plugin-session-start: the event has no string member \"source\"\n"},
        {"as the session id", R"({"source":"startup","session_id":1e400})", 1,
         "tolv plugin-session-start: the event's member \"session_id\" is not a string\n"},
    };
    const testkit::temp_dir home = testkit::temp_dir::create();
    const auto run = [&](const std::string& payload) {
        testkit::command cmd = unit::tolv_command(home.path());
        cmd.arg("plugin-session-start").stdin_bytes(payload);
        return cmd.run();
    };
    const testkit::captured_output plain = run(std::string(STARTUP_PAYLOAD));
    ASSERT_EQ(plain.status.code(), 0U) << plain.status.to_string();
    ASSERT_TRUE(plain.out.view().starts_with(envelope_start)) << plain.out;
    for (const number_case& c : cases) {
        const testkit::captured_output output = run(c.payload);
        EXPECT_EQ(output.status.code(), c.exit_code) << c.label << ": " << output.err;
        EXPECT_EQ(output.out.view(), c.exit_code == 0 ? plain.out.view() : "") << c.label;
        EXPECT_EQ(output.err, c.err) << c.label;
    }
    // An agent's event stays silent whatever its agent type holds.
    const testkit::captured_output agent =
        run(R"({"source":"startup","agent_type":1e400,"session_id":"x"})");
    EXPECT_EQ(agent.status.code(), 0U) << agent.err;
    EXPECT_EQ(agent.out, "");
    EXPECT_EQ(agent.err, "");
}

// However many live entries the registry holds, the answer lists the first
// `live_session_limit` by id and each one past them is skipped with a warning; however many
// entries are skipped, the first `registry_warning_limit` are named and one more line counts the
// rest. The live entries are e000, e001, ... and the broken ones f000, f001, ...
TEST(TolvExecutable, ListsAndNamesABoundedNumberOfEntries) {
    struct count_case {
        const char* label;
        std::size_t live;
        std::size_t broken;
    };
    constexpr std::size_t listed_limit = tolv::live_session_limit;
    constexpr std::size_t named_limit = tolv::registry_warning_limit;
    const count_case cases[] = {
        {"as many live entries as are listed", listed_limit, 0},
        {"one live entry more", listed_limit + 1, 0},
        {"three live entries more and two broken ones", listed_limit + 3, 2},
        {"one skipped entry more than are named", 1, named_limit + 1},
        {"twenty skipped entries more than are named", listed_limit + named_limit / 2,
         named_limit / 2 + 20},
    };
    const auto numbered = [](char letter, std::size_t n) {
        std::string digits = std::to_string(n);
        return letter + std::string(3 - digits.size(), '0') + digits;
    };
    const std::string past_limit = ": skipped: more than " + std::to_string(listed_limit) +
                                   " live entries, and only the first " +
                                   std::to_string(listed_limit) + " by id are listed";
    for (const count_case& c : cases) {
        const testkit::temp_dir home = testkit::temp_dir::create();
        std::string listing;
        std::vector<std::string> skipped;
        for (std::size_t i = 0; i < c.live; ++i) {
            const std::string id = numbered('e', i);
            const std::string session = numbered('s', i);
            write_entry(home.path(), id, auto_pick::render_live_record(id, session, 1, 1));
            if (i < listed_limit) {
                listing += "\\n- " + id + " (session " + session + ")";
            } else {
                skipped.push_back("tolv: warning: registry entry \"" + id + "\"" + past_limit);
            }
        }
        for (std::size_t i = 0; i < c.broken; ++i) {
            const std::string name = numbered('f', i);
            write_entry(home.path(), name, "{not json");
            skipped.push_back("tolv: warning: registry entry \"" + name +
                              "\": info.json is not a JSON object");
        }

        testkit::command cmd = unit::tolv_command(home.path());
        cmd.arg("plugin-session-start").stdin_bytes(std::string(STARTUP_PAYLOAD));
        const testkit::captured_output output = cmd.run();
        EXPECT_EQ(output.status.code(), 0U) << c.label << ": " << output.status.to_string();
        EXPECT_EQ(output.out, std::string(envelope_start) + "<qor-live-auto-pick>\\nsession: " +
                                  std::string(TEST_SESSION_ID) +
                                  "\\nlive tolv sessions:" + listing + "\"}}\n")
            << c.label;
        // Entries are read in the order of the directory, so the warnings are compared as sets.
        std::vector<std::string> lines = support::lines_of(output.err.view());
        if (skipped.size() > named_limit) {
            const std::size_t unnamed = skipped.size() - named_limit;
            ASSERT_EQ(lines.size(), named_limit + 1) << c.label;
            EXPECT_EQ(
                lines.back(),
                "tolv: warning: " + std::to_string(unnamed) +
                    (unnamed == 1 ? " more registry entry was" : " more registry entries were") +
                    " skipped (only the first " + std::to_string(named_limit) + " are named)")
                << c.label;
            lines.pop_back();
            std::ranges::sort(lines);
            std::ranges::sort(skipped);
            EXPECT_EQ(std::ranges::adjacent_find(lines), lines.end()) << c.label;
            EXPECT_TRUE(std::ranges::includes(skipped, lines)) << c.label;
        } else {
            std::ranges::sort(lines);
            std::ranges::sort(skipped);
            EXPECT_EQ(lines, skipped) << c.label;
        }
    }
}

// A record that gives an id longer than 1 KiB, or holds a string longer than 64 KiB, is skipped
// with one warning; the one string of a 4 MiB session id is refused at its 65,537th byte. Each is
// a live record of session s2, which a reader without the limits would list.
TEST(TolvExecutable, SkipsARegistryEntryWithAnIdOrAStringPastItsLimit) {
    const auto record_file = [](std::string record) {
        return [record = std::move(record)](const fs::path& info_json) {
            std::ofstream(info_json, std::ios::binary) << record;
            return true;
        };
    };
    const std::string long_string = "info.json holds a string longer than 65536 bytes";
    const unit::registry_fault faults[] = {
        {"session id of 1,025 bytes", "broken",
         record_file(auto_pick::render_live_record("broken", "s2" + std::string(1023, 'x'), 1, 1)),
         "\"broken\"", "info.json has a session_id longer than 1024 bytes"},
        {"tolv id of 1,025 bytes", "broken",
         record_file(auto_pick::render_live_record(std::string(1025, 't'), "s2", 1, 1)),
         "\"broken\"", "info.json has a tolv_id longer than 1024 bytes"},
        {"another member of 65,537 bytes", "broken",
         record_file(with_extra_member(auto_pick::render_live_record("broken", "s2", 1, 1),
                                       quoted(std::string(65537, 'n')))),
         "\"broken\"", long_string},
        {"session id of 4 MiB", "broken",
         record_file(auto_pick::render_live_record(
             "broken", "s2" + std::string(4 * 1024 * 1024 - 200, 'x'), 1, 1)),
         "\"broken\"", long_string},
    };
    for (const unit::registry_fault& fault : faults) {
        EXPECT_TRUE(unit::run_registry_fault(fault)) << fault.label;
    }
}

// The limits themselves are allowed, and a number beyond the range of a double is valid JSON:
// each of these records is listed, and nothing is said.
TEST(TolvExecutable, ListsRecordsAtTheIdAndStringLimitsAndWithLargeNumbers) {
    struct listed_case {
        std::string name;
        std::string tolv_id;
        std::string session_id;
        // What the record holds besides the members of a live record.
        std::string extra;
    };
    // In the order of their tolv ids, which is that of the answer.
    const listed_case cases[] = {
        {"large-numbers", "large-numbers", "s2", "[1e400,-1e400," + std::string(309, '9') + "]"},
        {"string-at-limit", "string-at-limit", "s3", quoted(std::string(65536, 'n'))},
        {"ids-at-limit", std::string(1024, 't'), std::string(1024, 's'), "0"},
    };
    ASSERT_TRUE(std::ranges::is_sorted(cases, {}, &listed_case::tolv_id));
    const testkit::temp_dir home = testkit::temp_dir::create();
    std::string listing;
    for (const listed_case& c : cases) {
        write_entry(home.path(), c.name,
                    with_extra_member(auto_pick::render_live_record(c.tolv_id, c.session_id, 1, 1),
                                      c.extra));
        listing += "\\n- " + c.tolv_id + " (session " + c.session_id + ")";
    }
    testkit::command cmd = unit::tolv_command(home.path());
    cmd.arg("plugin-session-start").stdin_bytes(std::string(STARTUP_PAYLOAD));
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 0U) << output.status.to_string();
    EXPECT_TRUE(output.out.view().ends_with("live tolv sessions:" + listing + "\"}}\n"))
        << output.out;
    EXPECT_EQ(output.err, "");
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
