// The harness as CI systems and build tools use it: JSON listings, color, sharding, Bazel's
// test protocol and notes on slow tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/harness.hpp"
#include "testkit/harness/options.hpp"
#include "testkit/harness/running_test.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick/sandbox.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/harness_runs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using support::make_test;
using support::read_file;
using support::run;
using support::run_output;
using testkit::harness_environment;
using testkit::test_descriptor;
using testkit::test_result;

test_result passes() {
    return test_result::success();
}
test_result fails_plain() {
    testkit::fail("plain failure");
}

const test_descriptor mixed[] = {
    make_test("alpha_passes", passes, 10),
    make_test("beta_fails", fails_plain, 20),
    make_test("gamma_passes", passes, 30),
};

// --- Listing -------------------------------------------------------------------------------------

TEST(Listing, JsonCarriesTheDescriptorFields) {
    const run_output result = run(auto_pick::test_registry(), {"--list", "--format", "json"});
    EXPECT_EQ(result.status, 0);
    const nlohmann::json listing = nlohmann::json::parse(result.out);
    ASSERT_EQ(listing["count"], 4);
    ASSERT_EQ(listing["tests"].size(), 4U);
    const auto registry = auto_pick::test_registry();
    for (std::size_t i = 0; i < registry.size(); ++i) {
        const nlohmann::json& entry = listing["tests"][i];
        EXPECT_EQ(entry["name"], registry[i].name);
        EXPECT_EQ(entry["kind"], "integration");
        EXPECT_EQ(entry["ignored"], false);
        EXPECT_EQ(entry["file"], "tests/auto_pick_integration.cpp");
        EXPECT_EQ(entry["line"], registry[i].start_line);
        EXPECT_EQ(entry["column"], registry[i].start_column);
    }
}

TEST(Listing, EachListedNameSelectsExactlyThatTest) {
    const run_output listing = run(auto_pick::test_registry(), {"--list"});
    int names = 0;
    for (const std::string& line : support::lines_of(listing.out)) {
        if (!line.ends_with(": test")) {
            continue;
        }
        ++names;
        const std::string name = line.substr(0, line.size() - 6);
        EXPECT_EQ(run(auto_pick::test_registry(), {"--list", "--exact", name}).out,
                  name + ": test\n\n1 test\n");
    }
    EXPECT_EQ(names, 4);
}

TEST(Listing, JsonFormatIsForListingOnly) {
    EXPECT_EQ(run(mixed, {"--format", "json"}).status, 101);
    EXPECT_EQ(run(mixed, {"--list", "--format", "xml"}).status, 101);
}

// --- Color --------------------------------------------------------------------------------------

TEST(Color, AppearsOnlyWhereItHelps) {
    struct color_case {
        const char* label;
        const char* mode;
        bool terminal;
        bool no_color;
        bool dumb;
        bool colored;
    };
    const color_case cases[] = {
        {"auto into a pipe", "auto", false, false, false, false},
        {"auto on a terminal", "auto", true, false, false, true},
        {"auto with NO_COLOR", "auto", true, true, false, false},
        {"auto on a dumb terminal", "auto", true, false, true, false},
        {"always into a pipe", "always", false, true, true, true},
        {"never on a terminal", "never", true, false, false, false},
    };
    for (const color_case& c : cases) {
        harness_environment environment;
        environment.no_color = c.no_color;
        environment.dumb_terminal = c.dumb;
        const run_output result = run(mixed, {"--color", c.mode}, environment, c.terminal);
        EXPECT_EQ(result.out.find('\x1b') != std::string::npos, c.colored) << c.label;
        EXPECT_EQ(result.status, 101) << c.label;
    }
    EXPECT_EQ(run(mixed, {"--color", "sometimes"}).status, 101);
}

// no-color.org: NO_COLOR turns color off when it is "present and not an empty string".
TEST(Color, NoColorCountsOnlyWhenItIsNotEmpty) {
    struct no_color_case {
        const char* label;
        std::optional<testkit::os_string> value;
        bool no_color;
    };
    const no_color_case cases[] = {
        {"unset", std::nullopt, false},
        {"empty", support::os(""), false},
        {"1", support::os("1"), true},
        {"0", support::os("0"), true},
    };
    for (const no_color_case& c : cases) {
        const support::scoped_env no_color("NO_COLOR", c.value);
        EXPECT_EQ(harness_environment::from_process().no_color, c.no_color) << c.label;
    }
}

// --- Sharding and Bazel's protocol
// ----------------------------------------------------------------

std::atomic<int> shard_runs[7];

template <int N>
test_result count_run() {
    ++shard_runs[N];
    return test_result::success();
}

const test_descriptor seven[] = {
    make_test("t0", count_run<0>, 1), make_test("t1", count_run<1>, 2),
    make_test("t2", count_run<2>, 3), make_test("t3", count_run<3>, 4),
    make_test("t4", count_run<4>, 5), make_test("t5", count_run<5>, 6),
    make_test("t6", count_run<6>, 7),
};

TEST(Sharding, RunsEveryTestExactlyOnceAcrossTheShards) {
    for (const unsigned total : {1U, 2U, 3U, 5U}) {
        for (std::atomic<int>& runs : shard_runs) {
            runs = 0;
        }
        for (unsigned index = 0; index < total; ++index) {
            harness_environment environment;
            environment.total_shards = std::to_string(total);
            environment.shard_index = std::to_string(index);
            const run_output result = run(seven, {}, environment);
            ASSERT_EQ(result.status, 0) << result.err;
            // Round-robin over the table order: this shard holds t<index>, t<index+total>, ...
            const std::string first = "test t" + std::to_string(index) + " ... ok";
            EXPECT_NE(result.out.find(first), std::string::npos) << result.out;
        }
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(shard_runs[i], 1) << "test t" << i << " with " << total << " shards";
        }
    }
}

TEST(Sharding, RejectsAnIndexOutsideTheCountAsAnInvalidCommandLine) {
    const std::pair<const char*, const char*> bad[] = {
        {"2", "2"}, {"2", "5"}, {"0", "0"}, {"two", "0"}, {"2", "-1"}, {"2", ""},
    };
    for (const auto& [total, index] : bad) {
        harness_environment environment;
        environment.total_shards = total;
        environment.shard_index = index;
        const run_output result = run(seven, {}, environment);
        EXPECT_EQ(result.status, 101) << total << "/" << index;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("error: "), std::string::npos);
    }
    harness_environment half;
    half.total_shards = "2";
    EXPECT_EQ(run(seven, {}, half).status, 101);
}

TEST(Sharding, TouchesTheStatusFile) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    harness_environment environment;
    environment.shard_status_file = dir.path() / "status";
    const run_output result = run(seven, {}, environment);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(fs::exists(dir.path() / "status"));
}

// TESTBRIDGE_TEST_ONLY is the default filter, as GoogleTest takes it: the command line's filters
// win, and an empty value counts as none.
TEST(BazelProtocol, TestBridgeFilterAppliesOnlyWithoutCommandLineFilters) {
    struct bridge_case {
        std::vector<std::string> args;
        std::optional<std::string> test_only;
        std::string summary;
    };
    const bridge_case cases[] = {
        {{}, "t3", "1 passed; 0 failed; 0 ignored; 6 filtered out"},
        {{"t5"}, "t3", "1 passed; 0 failed; 0 ignored; 6 filtered out"},
        {{"t5", "t6"}, "t3", "2 passed; 0 failed; 0 ignored; 5 filtered out"},
        {{"t5"}, "", "1 passed; 0 failed; 0 ignored; 6 filtered out"},
        {{}, "", "7 passed; 0 failed; 0 ignored; 0 filtered out"},
        {{}, std::nullopt, "7 passed; 0 failed; 0 ignored; 0 filtered out"},
    };
    for (const bridge_case& c : cases) {
        harness_environment environment;
        environment.test_only = c.test_only;
        const run_output result = run(seven, c.args, environment);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find(c.summary), std::string::npos)
            << testing::PrintToString(c.args) << " " << c.test_only.value_or("(unset)") << "\n"
            << result.out;
        if (!c.args.empty()) {
            EXPECT_EQ(result.out.find("test t3 "), std::string::npos) << result.out;
        }
    }
}

// A listing ignores sharding, as --gtest_list_tests does, so that a discovery step with a shard
// in its environment finds every test; an invalid shard does not stop it either.
TEST(Listing, IgnoresSharding) {
    for (const auto& [total, index] :
         {std::pair{"2", "1"}, std::pair{"3", "0"}, std::pair{"2", "7"}}) {
        harness_environment environment;
        environment.total_shards = total;
        environment.shard_index = index;
        const run_output result = run(seven, {"--list"}, environment);
        EXPECT_EQ(result.status, 0) << total << "/" << index;
        EXPECT_NE(result.out.find("\n7 tests\n"), std::string::npos) << result.out;
    }
}

std::chrono::milliseconds limit_seen{};
test_result notes_held_output_limit() {
    limit_seen = testkit::held_output_limit();
    return test_result::success();
}

// How long a hook's output may stay open after it exited comes from --held-output-limit, else
// TESTKIT_HELD_OUTPUT_LIMIT, else stays 5 s; it holds for the run alone, and a variable that is
// not a number of seconds is an invalid command line, before any test runs.
TEST(HeldOutputLimit, ComesFromTheOptionElseTheVariableAndHoldsForTheRunAlone) {
    using std::chrono::milliseconds;
    struct limit_case {
        std::vector<std::string> args;
        std::optional<std::string> variable;
        int status;
        milliseconds seen;
        std::string err;
    };
    const limit_case cases[] = {
        {{}, std::nullopt, 0, milliseconds(5000), ""},
        {{"--held-output-limit", "0.25"}, std::nullopt, 0, milliseconds(250), ""},
        {{}, "2", 0, milliseconds(2000), ""},
        {{"--held-output-limit", "1"}, "2", 0, milliseconds(1000), ""},
        {{},
         "soon",
         101,
         milliseconds(0),
         "error: TESTKIT_HELD_OUTPUT_LIMIT must be a positive number of seconds, got \"soon\""},
    };
    const test_descriptor tests[] = {make_test("notes", notes_held_output_limit)};
    for (const limit_case& c : cases) {
        limit_seen = milliseconds(0);
        harness_environment environment;
        if (c.variable) {
            environment.options[std::string(testkit::protocol_variable::held_output_limit)] =
                *c.variable;
        }
        const run_output result = run(tests, c.args, environment);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_EQ(limit_seen, c.seen) << c.variable.value_or("");
        if (!c.err.empty()) {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        }
        EXPECT_EQ(testkit::held_output_limit(), milliseconds(5000));
    }
}

std::atomic<int> report_runs{0};
test_result counts_report_run() {
    ++report_runs;
    return test_result::success();
}

// The report file is opened before any test runs: a path that cannot be written fails the run at
// once (exit 101, nothing run), by the command line or by XML_OUTPUT_FILE.
TEST(JunitPath, APathThatCannotBeWrittenFailsBeforeAnyTestRuns) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    testkit::write_file(dir.path() / "plain", "a file, not a directory");
    const fs::path impossible = dir.path() / "plain" / "sub" / "report.xml";
    const test_descriptor tests[] = {make_test("counted", counts_report_run)};
    for (const bool by_environment : {false, true}) {
        report_runs = 0;
        harness_environment environment;
        std::vector<std::string> args;
        if (by_environment) {
            environment.xml_output_file = impossible;
        } else {
            args = {"--junit", impossible.string()};
        }
        const run_output result = run(tests, args, environment);
        EXPECT_EQ(result.status, 101);
        EXPECT_EQ(report_runs, 0) << "a test ran before the report could be opened";
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("error: cannot create directory ", 0), 0U) << result.err;
    }
}

// Missing directories are made; a path that ends with a separator names a directory, where the
// report is "<executable>.xml", as GoogleTest writes it.
TEST(JunitPath, MakesMissingDirectoriesAndTakesATrailingSeparatorAsADirectory) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const test_descriptor tests[] = {make_test("counted", counts_report_run)};
    const fs::path file = dir.path() / "made" / "on" / "demand.xml";
    EXPECT_EQ(run(tests, {"--junit", file.string()}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(file));
    const std::string directory = (dir.path() / "reports").string() + "/";
    EXPECT_EQ(run(tests, {"--junit", directory}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "reports" / "suite.xml"));
}

fs::path premature_marker;
bool marker_seen_during_test = false;

test_result checks_premature_marker() {
    marker_seen_during_test = fs::exists(premature_marker);
    return test_result::success();
}

TEST(BazelProtocol, PrematureExitFileExistsOnlyWhileTheHarnessRuns) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    premature_marker = dir.path() / "premature";
    harness_environment environment;
    environment.premature_exit_file = premature_marker;
    const test_descriptor tests[] = {make_test("checks", checks_premature_marker, 1),
                                     make_test("fails", fails_plain, 2)};
    marker_seen_during_test = false;
    EXPECT_EQ(run(tests, {}, environment).status, 101);
    EXPECT_TRUE(marker_seen_during_test);
    EXPECT_FALSE(fs::exists(premature_marker));
    EXPECT_EQ(run(tests, {"--bogus"}, environment).status, 101);
    EXPECT_FALSE(fs::exists(premature_marker));
}

// --- Slow tests
// -----------------------------------------------------------------------------------

// The note comes after half a second, which the slow test outlasts by far and the fast one, which
// only returns, stays below even on a machine whose load stalls a thread for a while.
constexpr auto slow_note_after = std::chrono::milliseconds(500);

test_result sleeps() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return test_result::success();
}

// The console notes it on standard error, apart from the report; the JSON events carry it in the
// report, as libtest's JSON writes a test that runs long.
TEST(SlowTests, GetOneNoteAndNoTimeLimit) {
    const test_descriptor tests[] = {make_test("slow", sleeps, 1), make_test("fast", passes, 2)};
    struct slow_case {
        std::vector<std::string> args;
        std::string err;           // Exactly.
        std::string out_has;       // Somewhere in the report.
        std::string out_has_once;  // The note, once in the report; empty: not there at all.
    };
    const slow_case cases[] = {
        {{}, "test slow has been running for over 500 milliseconds\n", "test slow ... ok", ""},
        {{"--format", "json"},
         "",
         R"({"type":"test","name":"slow","event":"ok")",
         R"({"type":"test","event":"timeout","name":"slow"})"},
    };
    for (const slow_case& c : cases) {
        const run_output result = run(tests, c.args, {}, false, slow_note_after);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
        EXPECT_NE(result.out.find(c.out_has), std::string::npos) << result.out;
        const std::string note = c.out_has_once.empty() ? "timeout" : c.out_has_once;
        const std::size_t first = result.out.find(note);
        EXPECT_EQ(first != std::string::npos, !c.out_has_once.empty()) << result.out;
        if (first != std::string::npos) {
            EXPECT_EQ(result.out.find(note, first + 1), std::string::npos) << result.out;
        }
    }
}

// The scenarios' lock, taken first by the one slow test and held while it sleeps; the others are
// started alongside and queue behind it, so each of them waits for longer than a note takes. All
// of a waiter's waiting is untimed, and the sleep is long against the note, so that a machine
// under load, which may stall a thread for a while between two steps, does not give a waiter
// a note for its own few steps.
std::atomic<bool> sleeper_holds_lock{false};
constexpr auto lock_held_for = std::chrono::milliseconds(2000);
constexpr auto note_after = std::chrono::milliseconds(500);

test_result sleeps_holding_the_lock() {
    const auto lock = auto_pick::env_lock();
    sleeper_holds_lock = true;
    sleeper_holds_lock.notify_all();
    std::this_thread::sleep_for(lock_held_for);
    return test_result::success();
}

test_result waits_for_the_lock() {
    {
        const testkit::clock_paused waiting;
        sleeper_holds_lock.wait(false);
    }
    const auto lock = auto_pick::env_lock();
    return test_result::success();
}

TEST(SlowTests, AreTimedFromWhenTheyHoldTheLockSoOnlyTheHolderGetsANote) {
    const test_descriptor tests[] = {make_test("a_sleeper", sleeps_holding_the_lock, 1),
                                     make_test("b_waiter", waits_for_the_lock, 2),
                                     make_test("c_waiter", waits_for_the_lock, 3),
                                     make_test("d_waiter", waits_for_the_lock, 4)};
    sleeper_holds_lock = false;
    const run_output result = run(tests, {"--test-threads", "4"}, {}, false, note_after);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "test a_sleeper has been running for over 500 milliseconds\n");
    EXPECT_NE(result.out.find("4 passed"), std::string::npos) << result.out;
}

}  // namespace
