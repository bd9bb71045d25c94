// A recording hook writes down what it received, into a directory outside its home; the test
// then checks every part of the hook's invocation, and that the home is gone afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/harness/locate.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/support/files.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

namespace fs = std::filesystem;

using auto_pick::REMOVED_VARIABLES;

// Spelled out here rather than taken from the scenarios' constants: these are the bytes the hook
// must receive, whatever the scenarios' code says.
constexpr std::string_view session_id = "00000000-0000-4000-8000-000000000000";
// The raw string holds the quotes unescaped. This payload serves both the startup row and the
// handoff-child row, which differ only in the variables they expect.
constexpr std::string_view startup_payload =
    R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";
using support::lines_of;
using support::read_file;

// One scenario and what its hook must have received. `test` is both the filter given to the
// integration program and the source of the case's short name.
struct recording_case {
    std::string_view test;
    std::string payload;
    // A removed variable missing from this map must be absent from the hook's environment, not
    // merely empty.
    std::map<std::string, std::string> scenario_variables;  // Among the five removed ones.
    // "inherited-session" here means that the outer value must pass through unchanged.
    std::string session_variable;                           // TOLV_SESSION_ID as the hook sees it.
    // Whether the home must already hold the tolvery tree when the hook runs; if false, it must be
    // empty.
    bool seeded;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `recording_case`.
void PrintTo(const recording_case& c, std::ostream* os) {
    *os << c.payload;
}

// Splits at the first `=` only, so `A=b=c` gives `A` the value `b=c`. A line without `=` becomes a
// name with an empty value, and a repeated name keeps its last value.
std::map<std::string, std::string> environment(const std::string& text) {
    std::map<std::string, std::string> vars;
    for (const std::string& entry : lines_of(text)) {
        const std::size_t eq = entry.find('=');
        vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return vars;
}

class RecordingHook : public testing::TestWithParam<recording_case> {};

TEST_P(RecordingHook, ReceivesExactlyWhatTheScenarioSends) {
    const recording_case& c = GetParam();
    // Lives until the end of the test, so the records can still be read once the hook's home is
    // gone.
    const testkit::temp_dir records = testkit::temp_dir::create();
    const fs::path record_dir = records.path() / "record";

    support::script hook;
    hook.record(record_dir.string());
    // Only this scenario's hook is given an envelope to print.
    if (c.test == "emits_auto_pick_on_clean_startup") {
        hook.out(support::ENVELOPE);
    }

    testkit::command cmd = support::integration_with_hook(hook);
    cmd.arg("--exact").arg(c.test);
    // The test process inherits all of these; the hook must not see them as they are.
    for (const std::string_view name : REMOVED_VARIABLES) {
        // A marker value: if it reaches the hook, the variable was neither removed nor replaced.
        cmd.set_env(name, "inherited");
    }
    cmd.set_env("TOLV_SESSION_ID", "inherited-session");
    cmd.set_env("QOR_HOME", "/outer/qor");
    cmd.set_env("HOME", "/real/home");
    cmd.set_env("USERPROFILE", "/real/profile");
    const testkit::captured_output output = cmd.run();
    // Stops here on failure, since the records below mean little if the scenario itself failed.
    ASSERT_EQ(output.status.code(), 0U) << output.out;

    EXPECT_EQ(read_file(record_dir / "args"), "plugin-session-start\n");
    EXPECT_EQ(read_file(record_dir / "stdin"), c.payload);

    // Not const, because `operator[]` is used below; a missing name reads as an empty string,
    // which then fails the comparison or the absolute-path check.
    std::map<std::string, std::string> env = environment(read_file(record_dir / "env"));
    const fs::path home = env["QOR_HOME"];
    EXPECT_EQ(env["HOME"], home.string());
    EXPECT_EQ(env["USERPROFILE"], home.string());
    EXPECT_TRUE(home.is_absolute()) << home;
    EXPECT_EQ(home.parent_path(), testkit::system_temp_directory());
    const std::string name = home.filename().string();
    // Ten characters: the four of `.tmp` and six more.
    EXPECT_EQ(name.size(), 10U);
    EXPECT_TRUE(name.starts_with(".tmp")) << name;
    EXPECT_FALSE(fs::exists(home)) << "the home outlived the test";

    for (const std::string_view name : REMOVED_VARIABLES) {
        const std::string variable(name);
        const auto expected = c.scenario_variables.find(variable);
        if (expected == c.scenario_variables.end()) {
            EXPECT_FALSE(env.contains(variable)) << variable << "=" << env[variable];
        } else {
            EXPECT_EQ(env[variable], expected->second) << variable;
        }
    }
    EXPECT_EQ(env["TOLV_SESSION_ID"], c.session_variable);

    // The first line is the home itself and the rest are entries relative to it, so it is checked
    // and dropped before the sort.
    std::vector<std::string> listing = lines_of(read_file(record_dir / "home"));
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing.front(), home.string());
    listing.erase(listing.begin());
    std::ranges::sort(listing);
    if (!c.seeded) {
        EXPECT_TRUE(listing.empty()) << testing::PrintToString(listing);
        return;
    }
    // Spliced in as it was read, so the record must be the bare number. The same process is
    // expected as both `pid` and `parent_pid`.
    const std::string pid = read_file(record_dir / "ppid");
    const std::string info =
        R"({"tolv_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":)" +
        pid +
        R"(,"session_id":"00000000-0000-4000-8000-000000000000","state":"live","parent_pid":)" +
        pid + "}";
    // The size follows from the text built above because it varies with the pid: one more digit
    // adds two bytes, as the pid appears twice.
    EXPECT_EQ(listing, (std::vector<std::string>{
                           "tolvery", "tolvery/phase33-test-clear",
                           "tolvery/phase33-test-clear/info.json " + std::to_string(info.size()),
                           "tolvery/phase33-test-clear/ready 0"}));
    // Read from the copy among the records, since the home no longer exists.
    EXPECT_EQ(read_file(record_dir / "home-files" / "tolvery" / "phase33-test-clear" / "info.json"),
              info);
}

// Short names, so that a CTest filter on one hook test's name picks that test alone.
// Each is named after its test, not its position, so that a case put in between renames none.
std::string recording_case_name(const testing::TestParamInfo<recording_case>& info) {
    // Anything unmatched becomes "clear", so a new scenario needs a branch of its own: GoogleTest
    // refuses duplicate parameter names.
    const std::string_view test = info.param.test;
    return test.starts_with("emits")        ? "startup"
           : test.starts_with("rejects_th") ? "agent"
           : test.starts_with("rejects_si") ? "child"
                                            : "clear";
}

// Only the last row expects a seeded home and a session variable that replaces the inherited one.
INSTANTIATE_TEST_SUITE_P(
    EveryScenario, RecordingHook,
    testing::Values(
        recording_case{"emits_auto_pick_on_clean_startup",
                       std::string(startup_payload),
                       {},
                       "inherited-session",
                       false},
        recording_case{
            "rejects_thessa_wrapper_agent_type",
            R"({"source":"startup","agent_type":"thessa","session_id":"00000000-0000-4000-8000-000000000000"})",
            {},
            "inherited-session",
            false},
        recording_case{"rejects_silently_when_handoff_child",
                       std::string(startup_payload),
                       {{"TOLV_HANDOFF_CHILD", "1"}},
                       "inherited-session",
                       false},
        recording_case{"coexists_with_orvane_reorientation_on_clear",
                       R"({"source":"clear","session_id":"00000000-0000-4000-8000-000000000000"})",
                       {{"QOR_TRAMPOLINE_GUARD", "1"}},
                       std::string(session_id),
                       true}),
    recording_case_name);

}  // namespace
