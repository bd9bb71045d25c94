/*
 * Checks the harness both in parts and as a whole: option parsing and test selection by direct
 * calls, then complete runs over small tables of tests, judged by exit status and by exact pieces
 * of the report. The tests in those tables cannot return data to the check, so they leave it in
 * namespace-scope atomics or in containers guarded by a mutex, and the counters of runs are set
 * back to zero before a check reads them. Several runs pass `--test-threads 1` so that the tests
 * go one after another in a known order. The reporters and the runner are also driven directly, to
 * compare spilled failure messages with those kept in memory.
 */
#include "testkit/harness/harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/console_report.hpp"
#include "testkit/harness/json_report.hpp"
#include "testkit/harness/locate.hpp"
#include "testkit/harness/options.hpp"
#include "testkit/harness/outcome.hpp"
#include "testkit/harness/runner.hpp"
#include "testkit/harness/running_test.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/shell_line.hpp"
#include "testkit/os/spillable_buffer.hpp"
#include "testkit/os/temp_dir.hpp"
#include "testkit/os/this_process.hpp"
#include "testkit/os/thread_name.hpp"
#include "testkit/os/utf8.hpp"
#include "tests/auto_pick/sandbox.hpp"
#include "tests/support/harness_runs.hpp"

namespace {

using namespace std::string_literals;
using testkit::harness_options;
using testkit::test_descriptor;
using testkit::test_result;

using support::make_test;
using support::run;
using support::run_output;

// --- Command line ---------------------------------------------------------------------------

TEST(HarnessOptions, ParsesEveryFlag) {
    // `--skip` comes in both forms, with its value as the next argument and after `=`, and the two
    // values must be collected in order. `--` ends the options, so `--four` after it is a second
    // filter and not an unknown flag.
    const std::vector<std::string> args = {
        "one", "--exact", "--skip", "two", "--skip=three", "--test-threads",
        "3",   "-q",      "--list", "--",  "--four"};
    const harness_options options = testkit::parse_harness_options(args);
    EXPECT_EQ(options.filters, (std::vector<std::string>{"one", "--four"}));
    EXPECT_EQ(options.skips, (std::vector<std::string>{"two", "three"}));
    EXPECT_TRUE(options.exact);
    EXPECT_TRUE(options.list);
    EXPECT_TRUE(options.quiet);
    EXPECT_EQ(options.test_threads, 3U);
    EXPECT_FALSE(options.help);
    EXPECT_TRUE(testkit::parse_harness_options(std::vector<std::string>{"-h"}).help);
    EXPECT_EQ(
        testkit::parse_harness_options(std::vector<std::string>{"--test-threads=8"}).test_threads,
        8U);
}

TEST(HarnessOptions, TakesTheHeldOutputLimitInSecondsWithUpToThreeDecimals) {
    using std::chrono::milliseconds;
    // The text is turned into whole milliseconds: "0.001" is the smallest step, 1 ms, and "2.005"
    // must give exactly 2005, which leaves no room for a rounding error.
    const std::pair<const char*, milliseconds> cases[] = {
        {"5", milliseconds(5000)},    {"0.001", milliseconds(1)},    {"0.5", milliseconds(500)},
        {"1.25", milliseconds(1250)}, {"2.005", milliseconds(2005)}, {"60", milliseconds(60000)},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(
            testkit::parse_harness_options(std::vector<std::string>{"--held-output-limit", text})
                .held_output_limit,
            expected)
            << text;
    }
    // Without the option the field stays empty instead of holding a default, so a caller can still
    // tell "not given" from a value and fall back on another source.
    EXPECT_EQ(testkit::parse_harness_options(std::vector<std::string>{}).held_output_limit,
              std::nullopt);
}

TEST(HarnessOptions, RejectsBadArgumentsSayingWhatIsWrong) {
    struct bad_case {
        std::vector<std::string> args;
        std::string message;
    };
    // Several cases sit just past a border: 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit integer holds; "0.0001" has a fourth decimal; "1." and ".5" lack the digits
    // on one side of the point. For an unknown option with a value attached, the message names
    // only the part before `=`.
    const bad_case cases[] = {
        {{"--bogus"}, R"(unrecognized option "--bogus")"},
        {{"-x"}, R"(unrecognized option "-x")"},
        // An unknown option is unknown, with or without a value attached.
        {{"--gtest_filter=*handoff*"}, R"(unrecognized option "--gtest_filter")"},
        {{"--test-threads"}, "option --test-threads requires a value"},
        {{"--test-threads", "0"},
         R"(argument for --test-threads must be a positive integer, got "0")"},
        {{"--test-threads", "-1"},
         R"(argument for --test-threads must be a positive integer, got "-1")"},
        {{"--test-threads", "2x"},
         R"(argument for --test-threads must be a positive integer, got "2x")"},
        {{"--test-threads="}, R"(argument for --test-threads must be a positive integer, got "")"},
        {{"--skip"}, "option --skip requires a value"},
        {{"--exact=yes"}, "option --exact takes no value"},
        {{"--junit="}, "argument for --junit must be a path"},
        {{"--color", "sometimes"},
         R"(argument for --color must be auto, always or never, got "sometimes")"},
        {{"--nocapture"}, "unrecognized option \"--nocapture\" (did you mean --show-output?)"},
        {{"--held-output-limit"}, "option --held-output-limit requires a value"},
        {{"--held-output-limit", "-1"},
         R"(argument for --held-output-limit must be a positive number of seconds, got "-1")"},
        {{"--held-output-limit", "0.0001"},
         R"(argument for --held-output-limit must be a positive number of seconds, got "0.0001")"},
        {{"--held-output-limit", "1."},
         R"(argument for --held-output-limit must be a positive number of seconds, got "1.")"},
        {{"--held-output-limit", ".5"},
         R"(argument for --held-output-limit must be a positive number of seconds, got ".5")"},
        {{"--held-output-limit", "5s"},
         R"(argument for --held-output-limit must be a positive number of seconds, got "5s")"},
        {{"--held-output-limit", "0"},
         R"(argument for --held-output-limit must be a positive number of seconds, got "0")"},
        {{"--repeat", "0"},
         R"(argument for --repeat must be N or until-fail:N with N a positive integer, got "0")"},
        {{"--repeat", "until-fail:"},
         "argument for --repeat must be N or until-fail:N with N a positive integer, got "
         "\"until-fail:\""},
        {{"--repeat", "until-pass:3"},
         "argument for --repeat must be N or until-fail:N with N a positive integer, got "
         "\"until-pass:3\""},
        {{"--shuffle-seed", "-1"},
         R"(argument for --shuffle-seed must be an unsigned 64-bit integer, got "-1")"},
        {{"--shuffle-seed", "18446744073709551616"},
         "argument for --shuffle-seed must be an unsigned 64-bit integer, got "
         "\"18446744073709551616\""},
        {{"--shuffle=yes"}, "option --shuffle takes no value"},
        {{"--gtest_repeat=3"}, "unrecognized option \"--gtest_repeat\" (did you mean --repeat?)"},
        {{"--gtest_shuffle"}, "unrecognized option \"--gtest_shuffle\" (did you mean --shuffle?)"},
    };
    for (const bad_case& c : cases) {
        // A parse that returns goes on to ADD_FAILURE, so an argument accepted by mistake cannot
        // pass unnoticed. An exception of another type is not caught here: it ends the whole test
        // as a failure and leaves the later cases unchecked.
        try {
            testkit::parse_harness_options(c.args);
            ADD_FAILURE() << "accepted " << testing::PrintToString(c.args);
        } catch (const testkit::error& e) {
            // The whole message is compared, not a part of it, so a change of wording in the
            // parser has to be made here as well.
            EXPECT_EQ(std::string(e.what()), c.message) << testing::PrintToString(c.args);
        }
    }
}

TEST(HarnessOptions, SelectsBySubstringOrExactNameAndSkips) {
    struct selection_case {
        std::vector<std::string> args;
        std::string name;
        bool selected;
    };
    // Filters are alternatives, so one match is enough: "nomatch" beside "handoff" still selects.
    // A matching skip wins over a matching filter: "reject" with `--skip thessa` drops
    // `rejects_thessa_wrapper_agent_type` and keeps `rejects_silently_when_handoff_child`. With no
    // filter everything is selected, `--exact` asks for the whole name, and case matters.
    const selection_case cases[] = {
        {{}, "anything", true},
        {{"handoff"}, "rejects_silently_when_handoff_child", true},
        {{"nomatch", "handoff"}, "rejects_silently_when_handoff_child", true},
        {{"nomatch"}, "rejects_silently_when_handoff_child", false},
        {{"--exact", "handoff"}, "rejects_silently_when_handoff_child", false},
        {{"--exact", "emits"}, "emits", true},
        {{"--skip", "reject"}, "rejects_thessa_wrapper_agent_type", false},
        {{"reject", "--skip", "thessa"}, "rejects_thessa_wrapper_agent_type", false},
        {{"reject", "--skip", "thessa"}, "rejects_silently_when_handoff_child", true},
        {{"Handoff"}, "rejects_silently_when_handoff_child", false},
    };
    for (const selection_case& c : cases) {
        EXPECT_EQ(testkit::is_selected(testkit::parse_harness_options(c.args), c.name), c.selected)
            << testing::PrintToString(c.args) << " on " << c.name;
    }
}

// --- Running --------------------------------------------------------------------------------

std::atomic<int> runs{0};

// Counts itself in `runs` before it returns, as the failing bodies that follow do before they
// fail, so the counter tells how many bodies were entered whatever their outcome.
test_result passes() {
    ++runs;
    return test_result::success();
}
test_result fails_check() {
    ++runs;
    // The `s` suffix makes a std::string of the literal's full length; as a plain C string the
    // message would end at the embedded NUL and lose "tail". The newline, the quotes and the NUL
    // are there for the report to carry through unchanged.
    testkit::fail("line one\nline \"two\"\0tail"s);
}
test_result throws_runtime_error() {
    ++runs;
    throw std::runtime_error("cannot do the thing");
}
test_result throws_int() {
    ++runs;
    // An int is not a `std::exception` and has no `what()`, so the report can give only a general
    // text for it.
    throw 7;
}

// Two tests pass and three fail, each of those in its own way. The checks below rely on these
// numbers and names: the filter "passes" selects exactly two of the five, and a full run ends with
// status 101.
const test_descriptor mixed[] = {
    make_test("a_passes", passes),
    make_test("b_fails_check", fails_check),
    make_test("c_throws_runtime_error", throws_runtime_error),
    make_test("d_throws_int", throws_int),
    make_test("e_passes", passes),
};

// --- --repeat and --shuffle ------------------------------------------------------------------

// A test that fails one time in three, as a flaky hook does, by its own count of runs.
std::atomic<int> flaky_runs{0};
test_result fails_every_third_run() {
    // With the counter at 0, runs 1 and 2 pass, run 3 fails, and then run 6. The message carries
    // the run's number, by which a check tells the first failure from a later one. The counter is
    // read again for that message, so the number is right only while one run of this body is under
    // way.
    if (++flaky_runs % 3 == 0) {
        testkit::fail("failed on run " + std::to_string(flaky_runs.load()));
    }
    return test_result::success();
}

const test_descriptor flaky[] = {
    make_test("a_passes", passes),
    make_test("b_flaky", fails_every_third_run),
};

// The order in which a report's lines name the tests.
std::vector<std::string> order_of(const std::string& report) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = report.find("test ", at)) != std::string::npos) {
        const std::size_t end = report.find(" ... ", at);
        // A "test " with no " ... " anywhere after it, such as the one that opens "test result:
        // ok.", does not begin a verdict line, and neither can any later one, so the walk ends
        // here.
        if (end == std::string::npos) {
            break;
        }
        // The same word inside a line is passed over; only one at the start of a line opens a
        // verdict. For "test t3 ... ok" at position 0, `end` is 7, so the name is the 2 characters
        // from position 5: "t3".
        if (at == 0 || report[at - 1] == '\n') {
            names.push_back(report.substr(at + 5, end - at - 5));
        }
        // `end` lies past `at` whether or not a name was taken, so each turn moves forward and the
        // loop ends.
        at = end;
    }
    return names;
}

// Rounds 1 and 2 pass and round 3 fails, so the other 27 of the 30 planned rounds must not run.
// `a_passes` counts three passes, because it ran in the failing round too.
TEST(Repeat, UntilFailStopsAtTheFirstFailingRoundAndCountsEachTest) {
    flaky_runs = 0;
    const run_output result = run(flaky, {"--repeat", "until-fail:30", "--test-threads", "1"});
    EXPECT_EQ(result.status, 101) << result.out;
    EXPECT_EQ(flaky_runs, 3) << "the run went on past the first failure";
    EXPECT_NE(result.out.find("repeats: 3 of 30 rounds, stopped at the first failure\n"
                              "    a_passes: 3 passed, 0 failed\n"
                              "    b_flaky: 2 passed, 1 failed\n"),
              std::string::npos)
        << result.out;
    // The first failure's message, whole, under its header.
    EXPECT_NE(result.out.find("---- b_flaky (tests/example.cpp:1) ----\nfailed on run 3\n"),
              std::string::npos)
        << result.out;
}

// The flaky test fails on runs 3 and 6 of 7, which gives 5 passed and 2 failed. Both failures are
// counted, but only the message of run 3 is kept.
TEST(Repeat, RunsEveryRoundWithoutUntilFailAndKeepsTheFirstFailure) {
    flaky_runs = 0;
    const run_output result = run(flaky, {"--repeat", "7", "--test-threads", "1"});
    EXPECT_EQ(result.status, 101) << result.out;
    EXPECT_EQ(flaky_runs, 7);
    EXPECT_NE(result.out.find("repeats: 7 of 7 rounds\n    a_passes: 7 passed, 0 failed\n"
                              "    b_flaky: 5 passed, 2 failed\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("failed on run 3\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("failed on run 6"), std::string::npos)
        << "only the first failure is shown:\n"
        << result.out;

    // The counter is not set back here and goes on from 7, so run 9 fails. That does no harm,
    // since only the numbers of rounds in the event are checked, not the status.
    const run_output json = run(flaky, {"--repeat", "2", "--format", "json"});
    EXPECT_NE(json.out.find(R"({"type":"suite","event":"repeats","rounds":2,"planned":2,)"),
              std::string::npos)
        << json.out;
}

TEST(Shuffle, TheSameSeedGivesTheSameOrderAndIsPrinted) {
    std::vector<test_descriptor> many;
    const char* names[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
    for (const char* name : names) {
        many.push_back(make_test(name, passes));
    }
    // With one test at a time, the order of the report's lines is the order in which the tests
    // ran, which is what `order_of` reads. With more threads it could differ between two runs of
    // the same seed.
    const auto order = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--test-threads", "1"});
        return run(many, args);
    };
    const run_output first = order({"--shuffle-seed", "42"});
    const run_output again = order({"--shuffle-seed", "42"});
    // Without this count, two reports from which no name could be read would compare as equal and
    // the check would pass on nothing.
    EXPECT_EQ(order_of(first.out).size(), 8U) << first.out;
    EXPECT_EQ(order_of(first.out), order_of(again.out));
    EXPECT_NE(first.err.find("shuffle seed: 42 (--shuffle-seed 42 runs the same order again)\n"),
              std::string::npos)
        << first.err;
    // Of twenty seeds, some give another order than the table's: 8! orders to draw from.
    const std::vector<std::string> table_order(std::begin(names), std::end(names));
    bool reordered = false;
    for (int seed = 1; seed <= 20 && !reordered; ++seed) {
        reordered = order_of(order({"--shuffle-seed", std::to_string(seed)}).out) != table_order;
    }
    EXPECT_TRUE(reordered);
    // A seed drawn by --shuffle is printed, and replays its order.
    const run_output drawn = order({"--shuffle"});
    const std::string said = "shuffle seed: ";
    const std::size_t at = drawn.err.find(said);
    ASSERT_NE(at, std::string::npos) << drawn.err;
    // The seed is what stands between "shuffle seed: " and the next space, so "shuffle seed: 42
    // (--shuffle-seed ..." gives "42". The assertion above has to come first, as `at` is added to
    // here. Replaying the seed shows that the printed number is the one that was used.
    const std::string seed = drawn.err.substr(
        at + said.size(), drawn.err.find(' ', at + said.size()) - at - said.size());
    EXPECT_EQ(order_of(order({"--shuffle-seed", seed}).out), order_of(drawn.out)) << seed;
}

// --- --report-time --------------------------------------------------------------------------

// Each test's line ends its verdict with its time, as libtest's --report-time writes it, only
// when asked; an ignored test has none. The JSON events carry `exec_time` either way.
TEST(ReportTime, EachTestsLineGivesItsTimeOnlyWhenAsked) {
    test_descriptor tests[] = {make_test("a_passes", passes), make_test("b_fails", fails_check),
                               make_test("c_ignored", passes)};
    // Set on the table entry itself. The body is still `passes`, but an ignored test is not run,
    // so there is no time to print for it in either case.
    tests[2].ignored = true;
    struct time_case {
        std::vector<std::string> args;
        std::vector<std::string> matching;  // Regular expressions, each for one line.
    };
    const time_case cases[] = {
        {{"--report-time", "--test-threads", "1"},
         {"test a_passes \\.\\.\\. ok <[0-9]+\\.[0-9]{3}s>",
          "test b_fails \\.\\.\\. FAILED <[0-9]+\\.[0-9]{3}s>",
          "test c_ignored \\.\\.\\. ignored"}},
        {{"--test-threads", "1"},
         {"test a_passes \\.\\.\\. ok", "test b_fails \\.\\.\\. FAILED",
          "test c_ignored \\.\\.\\. ignored"}},
    };
    for (const time_case& c : cases) {
        const run_output output = run(tests, c.args);
        for (const std::string& line : c.matching) {
            // The pattern is held to a whole line by a line start before it and a newline after
            // it. This is what makes the second case strict: "ok" must be followed at once by the
            // newline, so a time printed without being asked for would fail the match.
            EXPECT_TRUE(std::regex_search(output.out, std::regex("(^|\\n)" + line + "\\n")))
                << line << "\n"
                << output.out;
        }
    }
}

TEST(RunTests, IsolatesFailuresAndReportsEachMessageVerbatim) {
    runs = 0;
    // With two threads the lines may come in either order, so each is looked for on its own and
    // not as one block.
    const run_output result = run(mixed, {"--test-threads", "2"});
    EXPECT_EQ(result.status, 101);
    // All five bodies must have been entered: neither a failed check nor an exception of an
    // unusual type may keep the later tests from running.
    EXPECT_EQ(runs, 5);
    EXPECT_NE(result.out.find("test a_passes ... ok\n"), std::string::npos);
    EXPECT_NE(result.out.find("test e_passes ... ok\n"), std::string::npos);
    EXPECT_NE(result.out.find("test b_fails_check ... FAILED\n"), std::string::npos);
    // The expected text holds the NUL too and needs the `s` suffix for it; without that the search
    // would end at the closing quote of "two" and prove nothing about the rest of the message.
    EXPECT_NE(result.out.find("---- b_fails_check (tests/example.cpp:1) ----\nline one\nline "
                              "\"two\"\0tail\n"s),
              std::string::npos);
    EXPECT_NE(result.out.find(
                  "---- c_throws_runtime_error (tests/example.cpp:1) ----\ncannot do the thing\n"),
              std::string::npos);
    EXPECT_NE(result.out.find(
                  "---- d_throws_int (tests/example.cpp:1) ----\ntest ended with an exception"),
              std::string::npos);
    EXPECT_NE(
        result.out.find("test result: FAILED. 2 passed; 3 failed; 0 ignored; 0 filtered out;"),
        std::string::npos);
}

// Selecting nothing counts as success, since no test failed. The summary shows what happened: all
// five tests of the table are counted as filtered out.
TEST(RunTests, ExitsZeroWhenAllSelectedPassOrNoneIsSelected) {
    EXPECT_EQ(run(mixed, {"passes"}).status, 0);
    const run_output none = run(mixed, {"no_such_test"});
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.out.find("0 passed; 0 failed; 0 ignored; 5 filtered out"), std::string::npos);
}

TEST(RunTests, WarnsOnceForEachFilterOrSkipThatMatchesNoTest) {
    const std::string substrings =
        "; filters and skips match substrings of test names (whole names with --exact), without "
        "wildcards\n";
    const std::string whole = "; with --exact, filters and skips must equal a whole test name\n";
    struct warning_case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each word is held against the whole table on its own, not judged by whether the selection is
    // empty. In the last case "passes" still selects tests, yet the other filter and the skip each
    // get a warning, the filter first. In "*_passes" the star is an ordinary character, so no name
    // contains it.
    const warning_case cases[] = {
        {{"passes"}, ""},
        {{"a_passes", "--skip", "e_"}, ""},
        {{"--exact", "a_passes"}, ""},
        {{"*_passes"}, "warning: filter \"*_passes\" matches no test" + substrings},
        {{"--exact", "passes"}, "warning: filter \"passes\" matches no test" + whole},
        {{"suite.a_passes", "passes", "--skip", "zz"},
         "warning: filter \"suite.a_passes\" matches no test" + substrings +
             "warning: --skip \"zz\" matches no test" + substrings},
    };
    for (const warning_case& c : cases) {
        const run_output result = run(mixed, c.args);
        EXPECT_EQ(result.err, c.err) << testing::PrintToString(c.args);
        // The listing says the same, and the exit status of a run is not changed by it.
        std::vector<std::string> listing = c.args;
        listing.push_back("--list");
        EXPECT_EQ(run(mixed, listing).err, c.err) << testing::PrintToString(c.args);
    }
    const test_descriptor passing[] = {make_test("a_passes", passes)};
    // No name contains a star, so nothing is left to run; the result is still "ok" with 0 passed,
    // and the warning is the only sign of the mistyped filter.
    const run_output nothing = run(passing, {"*"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_NE(nothing.out.find("test result: ok. 0 passed"), std::string::npos) << nothing.out;
}

// The parser's message goes to standard error with "error: " before it and "; try --help" after
// it. Standard output must stay empty, without even the report's opening line, as the arguments
// are checked before the run starts.
TEST(RunTests, InvalidCommandLineRunsNothingAndSaysWhyOnOneLine) {
    struct invalid_case {
        std::vector<std::string> args;
        std::string err;
    };
    const invalid_case cases[] = {
        {{"--test-threads", "none"},
         "error: argument for --test-threads must be a positive integer, got \"none\"; try "
         "--help\n"},
        {{"--bogus"}, "error: unrecognized option \"--bogus\"; try --help\n"},
        {{"--gtest_filter=x"}, "error: unrecognized option \"--gtest_filter\"; try --help\n"},
    };
    for (const invalid_case& c : cases) {
        runs = 0;
        const run_output result = run(mixed, c.args);
        EXPECT_EQ(result.status, 101);
        EXPECT_EQ(runs, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

// --- What a failure shows -------------------------------------------------------------------

test_result fails_with_controls() {
    // Mixes the characters that the colored report marks (carriage return, escape, delete and
    // 0x01) with a newline and a tab, which it leaves alone. The message is 25 bytes long, and the
    // check of the spilling threshold further down depends on that length.
    testkit::fail("tag\r<qor>\x1b[2K end\n\tnext\x7f\x01");
}

TEST(FailureReport, NamesWhereTheTestIsDeclared) {
    const test_descriptor tests[] = {make_test("fails_here", fails_check, 42)};
    const run_output result = run(tests, {});
    EXPECT_NE(result.out.find("\n---- fails_here (tests/example.cpp:42) ----\nline one\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\nfailures:\n    fails_here\n"), std::string::npos) << result.out;
}

TEST(FailureReport, MarksControlCharactersOnlyInColor) {
    const test_descriptor tests[] = {make_test("controls", fails_with_controls, 7)};
    const std::string raw = "tag\r<qor>\x1b[2K end\n\tnext\x7f\x01";
    // A marked character is written as a caret and the character whose code differs by 0x40,
    // between the sequences that turn reverse video on and off: 0x0D becomes ^M, 0x1B ^[, 0x01 ^A
    // and 0x7F ^?. The newline and the tab stay as they are.
    const std::string marked =
        "tag\x1b[7m^M\x1b[0m<qor>\x1b[7m^[\x1b[0m[2K end\n\tnext\x1b[7m^?\x1b[0m\x1b[7m^A\x1b[0m";
    const std::string header = "---- controls (tests/example.cpp:7) ----\n";
    struct color_case {
        const char* mode;
        bool terminal;
        // Refers to `raw` or `marked`, which are declared before the table of cases and so outlive
        // it.
        const std::string& message;
    };
    // "never" and "always" decide alone, against what the terminal flag would suggest; the flag
    // counts only for "auto". Into a pipe or with color off the message keeps its exact bytes.
    const color_case cases[] = {
        {"never", true, raw},
        {"auto", false, raw},
        {"always", false, marked},
        {"auto", true, marked},
    };
    for (const color_case& c : cases) {
        const run_output result = run(tests, {"--color", c.mode}, {}, c.terminal);
        EXPECT_NE(result.out.find(header + c.message + "\n"), std::string::npos) << c.mode << "\n"
                                                                                 << result.out;
    }
    // The two marks passed in go around each control character, here "<" and ">". The last two
    // bytes are one letter in UTF-8; their values lie above 0x7F, so they must not be taken for
    // controls.
    EXPECT_EQ(testkit::with_visible_controls("a\rb\x1b\x7f\n\t\x1f\xC3\xA9", "<", ">"),
              "a<^M>b<^[><^?>\n\t<^_>\xC3\xA9");
}

// --- --show-output --------------------------------------------------------------------------

std::atomic<bool> notes_were_wanted{false};

test_result notes_and_passes() {
    // Asked while the test runs, because the answer depends on the run in progress; the check
    // reads the stored value after the run.
    notes_were_wanted = testkit::output_notes_wanted();
    testkit::note_output("command: hook\n");
    // This note has no newline at its end, so the report has to add one before the blank line that
    // closes the block. The note of the next body ends with its own newline and must not get a
    // second one.
    testkit::note_output("exit status: 0\rX");
    return test_result::success();
}

test_result notes_and_fails() {
    testkit::note_output("ran the hook\n");
    testkit::fail("it said the wrong thing");
}

TEST(ShowOutput, ShowsEachTestsNotesAfterItOnlyWhenAsked) {
    const test_descriptor tests[] = {make_test("a_notes", notes_and_passes),
                                     make_test("b_notes", notes_and_fails),
                                     make_test("c_silent", passes)};
    // One test at a time keeps each block of notes directly under the line of its own test, which
    // the expected texts below demand.
    const run_output shown = run(tests, {"--show-output", "--test-threads", "1"});
    EXPECT_TRUE(notes_were_wanted);
    EXPECT_EQ(shown.status, 101);
    EXPECT_NE(shown.out.find("test a_notes ... ok\n---- a_notes output ----\ncommand: hook\nexit "
                             "status: 0\rX\n\n"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("test b_notes ... FAILED\n---- b_notes output ----\nran the hook\n\n"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("test c_silent ... ok\n"), std::string::npos) << shown.out;
    // A test without notes gets no block at all, not an empty one under a header.
    EXPECT_EQ(shown.out.find("c_silent output"), std::string::npos) << shown.out;

    // Notes follow the same rule as failure messages: in color the carriage return is marked,
    // while the run above, without color, shows the raw byte.
    const run_output colored = run(tests, {"--show-output", "--color", "always", "a_notes"});
    EXPECT_NE(colored.out.find("exit status: 0\x1b[7m^M\x1b[0mX\n"), std::string::npos)
        << colored.out;

    const run_output hidden = run(tests, {"--test-threads", "1"});
    // The first run left this flag true, so false here can only come from `a_notes` asking again
    // during this run.
    EXPECT_FALSE(notes_were_wanted);
    EXPECT_EQ(hidden.out.find("output ----"), std::string::npos) << hidden.out;
    EXPECT_EQ(hidden.out.find("ran the hook"), std::string::npos) << hidden.out;
    // After the runs the answer is no as well: the option belongs to one run and does not stay on
    // in the process.
    EXPECT_FALSE(testkit::output_notes_wanted());
}

// --- Context, remarks and kept homes ----------------------------------------------------------

// The directory that a test below made, for the check to look at after the run.
std::mutex made_mutex;
// Keyed by a word for each body. The bodies write under `made_mutex`; the check reads and clears
// the map without the lock, which is sound only because no run is under way at that time.
std::map<std::string, std::filesystem::path> made_dirs;

test_result makes_a_dir_and_passes() {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const std::lock_guard lock(made_mutex);
    // Only the path outlives the body. The directory itself goes with `dir` unless the harness
    // keeps it, so looking for the path after the run tells the two apart.
    made_dirs["passes"] = dir.path();
    // Context is shown only under a failure, so for this passing test it must not appear in the
    // report, while the remark goes on the test's own line.
    testkit::note_context({"ran with a home\n"});
    testkit::note_remark("hook ended with exit status 7");
    return test_result::success();
}

test_result makes_a_dir_and_fails() {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    {
        const std::lock_guard lock(made_mutex);
        made_dirs["fails"] = dir.path();
    }
    testkit::note_context({"replay: run it\n"});
    // Remarks are joined in the order in which they were noted, so the line of this test ends with
    // "FAILED (first; second)".
    testkit::note_remark("first");
    testkit::note_remark("second");
    testkit::fail("it said the wrong thing");
}

// Fails by its result, with no exception past its directory: what it made is kept all the same.
test_result makes_a_dir_and_returns_a_failure() {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    {
        const std::lock_guard lock(made_mutex);
        made_dirs["returns"] = dir.path();
    }
    return test_result::failure("it returned a failure");
}

// Throws past its directory and catches: it passes, and nothing of it is kept.
test_result makes_a_dir_throws_and_catches() {
    try {
        const testkit::temp_dir dir = testkit::temp_dir::create();
        {
            const std::lock_guard lock(made_mutex);
            made_dirs["catches"] = dir.path();
        }
        throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    return test_result::success();
}

// Fails as it is expected to, so it passes, and nothing of it is kept.
test_result makes_a_dir_and_fails_as_expected() {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    {
        const std::lock_guard lock(made_mutex);
        made_dirs["expected"] = dir.path();
    }
    testkit::fail("as expected");
}

TEST(TestNotes, RemarksGoOnTheLineContextUnderTheFailureAndOnlyFailingHomesAreKeptWhenAsked) {
    testkit::test_descriptor expected = make_test("expected", makes_a_dir_and_fails_as_expected);
    expected.expected_failure = testkit::failure_expectation::any;
    const test_descriptor tests[] = {make_test("catches", makes_a_dir_throws_and_catches), expected,
                                     make_test("fails", makes_a_dir_and_fails),
                                     make_test("passes", makes_a_dir_and_passes),
                                     make_test("returns", makes_a_dir_and_returns_a_failure)};
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep-failed-homes" : "default");
        std::vector<std::string> args = {"--test-threads", "1"};
        if (keep) {
            args.push_back("--keep-failed-homes");
        }
        // Each round makes new directories, so the paths of the round before must not be left for
        // the checks to find.
        made_dirs.clear();
        const run_output result = run(tests, args);
        EXPECT_EQ(result.status, 101);
        EXPECT_NE(result.out.find("test fails ... FAILED (first; second)\n"), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("test passes ... ok (hook ended with exit status 7)\n"),
                  std::string::npos)
            << result.out;
        // The line about the kept home quotes the path as `shell_word` does, so the expected text
        // is built with the same function. By default `kept` is empty, which makes the comparison
        // below demand that no such line is there.
        const std::string kept = keep ? "kept the home " +
                                            testkit::shell_word(made_dirs["fails"].string()) +
                                            " for a replay by hand\n"
                                      : "";
        // The text runs on to the header of the next failure, which shows that nothing else stands
        // between the two. `returns` comes straight after `fails` because `passes`, between them
        // in the table, has no entry among the failures.
        EXPECT_NE(result.out.find("it said the wrong thing\n\nreplay: run it\n" + kept +
                                  "\n---- returns"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.out.find("ran with a home"), std::string::npos) << result.out;
        EXPECT_EQ(std::filesystem::exists(made_dirs["fails"]), keep);
        EXPECT_EQ(std::filesystem::exists(made_dirs["returns"]), keep);
        for (const char* gone : {"passes", "catches", "expected"}) {
            EXPECT_FALSE(std::filesystem::exists(made_dirs[gone])) << gone;
        }
        // The kept directories are now the check's to remove. In the default round they are
        // already gone, and the call is given paths that no longer exist.
        testkit::remove_tree(made_dirs["fails"]);
        testkit::remove_tree(made_dirs["returns"]);
    }
}

// Tests whose runs could not list or end all that their hooks left, which the hooks' runs note.
test_result cannot_list_what_was_left() {
    // The two calls serve two places: the remark puts the text on the test's line, and the
    // leftover failure is what the summary counts.
    testkit::note_remark("could not list what was left: out of memory");
    testkit::note_leftover_failure("could not list what was left: out of memory");
    return test_result::success();
}

test_result cannot_end_what_was_left() {
    // The same hook is noted for two reasons, a process left running and a failure to end it all,
    // so it counts in both numbers. This is why the case with two tests expects 1 hook left
    // running but 2 hooks' leftovers.
    testkit::note_left_running(1, "  4242 (sleep 600)\n");
    testkit::note_leftover_failure("could not end all of what was left: out of memory");
    return test_result::success();
}

test_result leaves_nothing() {
    return test_result::success();
}

// A run that could not list or end all of what a hook left is counted in the summary, as the
// hooks that left processes running are; the JSON events carry what failed with its test, and the
// count with the suite's. None such, and the summary stays as it was.
TEST(TestNotes, TheSummaryCountsTheHooksWhoseLeftoversCouldNotAllBeListedOrEnded) {
    struct counted_case {
        const char* label;
        std::vector<test_descriptor> tests;
        std::vector<std::string> args;
        std::vector<std::string> found;   // In the report.
        std::vector<std::string> absent;  // Not in the report.
    };
    // The first two cases also check the grammar, "1 hook's leftovers" against "2 hooks'
    // leftovers", and for one hook the plural is listed as absent. Both counts stand before the
    // time in the summary line.
    const counted_case cases[] = {
        {"one",
         {make_test("lists", cannot_list_what_was_left, 1), make_test("none", leaves_nothing, 2)},
         {},
         {"test lists ... ok (could not list what was left: out of memory)\n",
          "; 1 hook's leftovers could not all be listed or ended; finished in "},
         {"hooks' leftovers", "hook left processes running"}},
        {"two",
         {make_test("ends", cannot_end_what_was_left, 1),
          make_test("lists", cannot_list_what_was_left, 2), make_test("none", leaves_nothing, 3)},
         {},
         {"; 1 hook left processes running; 2 hooks' leftovers could not all be listed or ended; "
          "finished in "},
         {}},
        {"none",
         {make_test("none", leaves_nothing, 1)},
         {},
         {"test result: ok. 1 passed; "},
         {"leftovers"}},
        {"two, as JSON events",
         {make_test("ends", cannot_end_what_was_left, 1),
          make_test("lists", cannot_list_what_was_left, 2), make_test("none", leaves_nothing, 3)},
         {"--format", "json"},
         {R"("hook_leftover_failure":"could not end all of what was left: out of memory")",
          R"("hook_leftover_failure":"could not list what was left: out of memory")",
          R"("hooks_left_running":1,"hooks_leftover_failures":2,)"},
         {}},
    };
    for (const counted_case& c : cases) {
        std::vector<std::string> args = {"--test-threads", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_output result = run(c.tests, args);
        // Leftovers are reported but do not fail a run: the tests themselves passed, so the status
        // stays 0 in every case.
        EXPECT_EQ(result.status, 0) << c.label << "\n" << result.out << result.err;
        for (const std::string& text : c.found) {
            EXPECT_NE(result.out.find(text), std::string::npos) << c.label << ": " << text << "\n"
                                                                << result.out;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(result.out.find(text), std::string::npos) << c.label << ": " << text << "\n"
                                                                << result.out;
        }
    }
}

// --- Large failure messages ----------------------------------------------------------------

// A message whose control characters fall on the borders of the pieces that a spilled message is
// read back in, with a NUL and invalid UTF-8 between them.
std::string message_across_pieces() {
    constexpr std::size_t piece = testkit::spillable_view::piece_size;
    std::string message = "expected something; got stdout:\n";
    // Filled with "o" up to 100 bytes past the second piece, so that reading the message back
    // takes two full pieces and a short third one.
    message.resize(2 * piece + 100, 'o');
    // The first two positions are the last byte of one piece and the first byte of the next, the
    // third is the last byte of the second piece, and the fourth lies inside the third piece. `at
    // % 4` picks one of the four control characters and cannot reach the literal's closing NUL.
    for (const std::size_t at : {piece - 1, piece, 2 * piece - 1, 2 * piece + 7}) {
        message[at] = "\r\x1b\x7f\x01"[at % 4];
    }
    // Both bytes go into the middle of the first piece. A NUL would cut the message short wherever
    // it is handled as a C string, and 0xFF never occurs in valid UTF-8, so the JSON report has to
    // replace it.
    message[piece / 2] = '\0';
    message[piece / 2 + 1] = '\xFF';
    return message + "\nlast line";
}

// The console report of a message spilled into a scratch file is byte for byte that of the same
// message in memory, in color (where control characters are marked one by one, also where the
// pieces it is read back in meet) and without, along with a small failure and an ignored test.
TEST(FailureReport, ShowsASpilledMessageAsTheSameMessageInMemory) {
    static constexpr test_descriptor tests[] = {make_test("a_big", passes, 3),
                                                make_test("b_small", passes, 5),
                                                make_test("c_ignored", passes, 7)};
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const std::string message = message_across_pieces();
    // The summary of one run's record, its large message spilled or not.
    const auto summary = [&](bool spill, bool color) {
        testkit::run_record record;
        testkit::outcome big{testkit::verdict::failed, testkit::byte_buffer(message)};
        // The second argument is the size up to which a message stays in memory. With 0 this
        // message goes into a file in `dir`; with its own size it stays, as only a larger one is
        // spilled. The call's answer is checked so that the two sides of the comparison really
        // differ in where the message lives.
        EXPECT_EQ(big.message.spill(dir.path(), spill ? 0 : message.size()), spill);
        big.notes.replay = "replay: run it\n";
        record.add(tests[0], std::move(big));
        record.add(tests[1], {testkit::verdict::failed, "small\rone"});
        record.add(tests[2], {testkit::verdict::ignored, "not here"});
        std::ostringstream out;
        // One stream serves as both outputs, so anything the reporter wrote to standard error
        // would also end up in the compared text.
        testkit::console_reporter report(out, out, false, false, testkit::palette_for(color));
        report.finished(tests[2], *record.find(tests[2]));
        // The numbers passed are constants and not a measured time; otherwise two summaries of the
        // same record could not be equal byte for byte.
        EXPECT_FALSE(report.summary(record, 0, 1.0));
        EXPECT_FALSE(report.write_failure());
        return out.str();
    };
    for (const bool color : {false, true}) {
        SCOPED_TRACE(color ? "color" : "no color");
        const std::string in_memory = summary(false, color);
        const std::string shown =
            color ? testkit::with_visible_controls(message, "\x1b[7m", "\x1b[0m") : message;
        // The in-memory report is held against the expected text first. Without this, two reports
        // that are wrong in the same way would still compare as equal.
        ASSERT_NE(in_memory.find("---- a_big (tests/example.cpp:3) ----\n" + shown +
                                 "\n\nreplay: run it\n"),
                  std::string::npos);
        // Comparing inside EXPECT_TRUE means that a mismatch does not print both large texts.
        EXPECT_TRUE(summary(true, color) == in_memory);
    }
}

// The JSON event of a test whose failure message was spilled into a scratch file is byte for byte
// that of the same message in memory: the message is read back into one string, so the bytes that
// are not UTF-8 are replaced as before, also where the pieces it is read back in meet.
TEST(FailureReport, WritesASpilledMessageIntoTheJsonEventAsTheSameMessageInMemory) {
    static constexpr test_descriptor test = make_test("a_big", passes, 3);
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const std::string message = message_across_pieces();
    // The event of the test's end, its message spilled or not.
    const auto event = [&](bool spill) {
        testkit::outcome big{testkit::verdict::failed, testkit::byte_buffer(message)};
        EXPECT_EQ(big.message.spill(dir.path(), spill ? 0 : message.size()), spill);
        big.notes.replay = "replay: run it\n";
        std::ostringstream out;
        testkit::json_reporter report(out, false);
        report.finished(test, big);
        EXPECT_FALSE(report.write_failure());
        return out.str();
    };
    const std::string in_memory = event(false);
    // Parsing throws if the event is not valid JSON, so this also shows that the NUL and the other
    // control characters were escaped. They come back as they were, while the byte 0xFF comes back
    // as the replacement that `decode_utf8_lossy` gives.
    EXPECT_EQ(nlohmann::json::parse(in_memory).at("message"), testkit::decode_utf8_lossy(message));
    EXPECT_TRUE(event(true) == in_memory);
}

// The record of a run of `tests`, one at a time, that spills failure messages of more than 24
// bytes.
testkit::run_record run_spilling(std::span<const test_descriptor> tests) {
    // The runner is given pointers into the caller's table, so that table must outlive the run.
    // Callers look up results in the returned record with the same descriptors.
    std::vector<const test_descriptor*> selected;
    for (const test_descriptor& test : tests) {
        selected.push_back(&test);
    }
    std::ostringstream out;
    std::ostringstream err;
    testkit::console_reporter report(out, err, false, false, testkit::palette_for(false));
    testkit::run_record record;
    // Running one test at a time settles which test ends last, and that decides whether its
    // message may be spilled. The console report goes into strings that are dropped here; only the
    // record is returned.
    testkit::test_runner(selected, {.most_at_once = 1, .spill_messages_over = 24}, report, record)
        .run();
    return record;
}

// The runner spills a failure's message once its test has ended when it is larger than its
// threshold and other tests are still to end; a smaller one, a passing test's and an ignored
// test's reason stay in memory, and so does the message of the last test to end, which no later
// test needs the memory of. The spilled message reads back whole.
TEST(RunTests, SpillsOnlyTheFailureMessagesPastTheThresholdThatTestsAfterThemCouldNeed) {
    testkit::test_descriptor ignored = make_test("d_ignored", passes);
    ignored.ignored = true;
    ignored.ignore_reason = "a reason longer than the threshold of twenty-four bytes, which stays";
    // The two failures lie on either side of the threshold of 24 bytes: the message of
    // `fails_with_controls` has 25 and is spilled, while that of `fails_check` has exactly 24, its
    // NUL included, and stays in memory. A change to either text can break this check.
    const test_descriptor tests[] = {make_test("a_fails_big", fails_with_controls),
                                     make_test("b_fails_small", fails_check),
                                     make_test("c_passes", passes), ignored};
    const testkit::run_record record = run_spilling(tests);
    ASSERT_EQ(record.size(), 4U);
    const testkit::outcome& big = *record.find(tests[0]);
    EXPECT_TRUE(big.message.spilled());
    std::string storage;
    // The 1000 bytes asked for are more than the 25 there are, so a single read must return the
    // whole message and no more.
    EXPECT_EQ(testkit::spillable_view(big.message).read(0, 1000, storage),
              "tag\r<qor>\x1b[2K end\n\tnext\x7f\x01");
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_FALSE(record.find(tests[i])->message.spilled()) << tests[i].name;
    }
    EXPECT_EQ(record.find(tests[1])->message.memory(), "line one\nline \"two\"\0tail"s);
    EXPECT_EQ(record.find(tests[3])->message.memory(), *ignored.ignore_reason);

    // The same 25-byte message as before, now from the last test of the table: it is over the
    // threshold too, so only its place in the run can keep it in memory.
    const test_descriptor last[] = {make_test("c_passes", passes),
                                    make_test("z_fails_big", fails_with_controls)};
    const testkit::run_record alone = run_spilling(last);
    ASSERT_EQ(alone.size(), 2U);
    EXPECT_FALSE(alone.find(last[1])->message.spilled());
    EXPECT_EQ(alone.find(last[1])->message.memory(), "tag\r<qor>\x1b[2K end\n\tnext\x7f\x01");
}

// The test that takes the scenarios' lock after one that fails with a large message goes on only
// once that message has been handed over, spilled: the failing test releases the lock on its way
// out, before its message leaves memory, and here lingers after that. After a small failure the
// next test does not wait.
std::atomic<bool> first_holds_lock{false};
std::atomic<bool> first_has_ended{false};
std::atomic<bool> second_saw_first_ended{false};
// Test functions take no arguments, so the check sets the size here before each run and the
// failing body reads it.
std::atomic<std::size_t> first_message_size{0};
// In the case that does not wait, the second test must take the lock and read `first_has_ended`
// within this time; a much shorter value could let it see the flag already set on a busy machine.
constexpr auto lingering_for = std::chrono::milliseconds(1000);

// Declared before the lock, so that it goes after the lock was released.
struct lingers_on_its_way_out {
    lingers_on_its_way_out() = default;
    // A copy would run the destructor once more, sleeping again and setting the flag at another
    // time.
    lingers_on_its_way_out(const lingers_on_its_way_out&) = delete;
    lingers_on_its_way_out& operator=(const lingers_on_its_way_out&) = delete;
    ~lingers_on_its_way_out() {
        // The sleep has to come before the flag. A second test that gets the lock during the sleep
        // then still reads false, which is how the check sees that it did not wait.
        std::this_thread::sleep_for(lingering_for);
        first_has_ended = true;
    }
};

test_result fails_holding_the_lock() {
    const lingers_on_its_way_out lingering;
    const auto lock = auto_pick::env_lock();
    // Set only once the lock is held. The second test waits for this flag before it asks for the
    // lock, so it cannot get there first and turn the order round.
    first_holds_lock = true;
    testkit::fail(std::string(first_message_size, 'x'));
}

test_result takes_the_lock_next() {
    // The wait has an end, so that the run finishes even if the first test never sets its flag.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!first_holds_lock && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto lock = auto_pick::env_lock();
    // Read with the lock held: true means that the lock was not handed over until the first test
    // was through with its slow way out.
    second_saw_first_ended = first_has_ended.load();
    return test_result::success();
}

TEST(RunTests, TheTestAfterALargeFailureTakesTheLockOnceTheMessageIsSpilled) {
    struct order_case {
        const char* label;
        std::size_t message_size;
        bool waits;
    };
    // 2 << 20 is 2,097,152 bytes, large enough for the next test to be held back; 100 bytes are
    // not, and there the second test gets the lock while the first still lingers.
    const order_case cases[] = {
        {"a message of 2 MiB", std::size_t{2} << 20, true},
        {"a message of 100 bytes", 100, false},
    };
    const test_descriptor tests[] = {make_test("a_fails", fails_holding_the_lock),
                                     make_test("b_follows", takes_the_lock_next)};
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.label);
        first_holds_lock = false;
        first_has_ended = false;
        // All three flags are cleared for each case. A `first_has_ended` left over from the first
        // case would make the second look as if it had waited.
        second_saw_first_ended = false;
        first_message_size = c.message_size;
        // Two threads are needed: with one, the second test would start only after the first had
        // ended and would read true in both cases.
        const run_output result = run(tests, {"--test-threads", "2"});
        EXPECT_EQ(result.status, 101);
        EXPECT_NE(result.out.find("1 passed; 1 failed;"), std::string::npos) << result.out;
        // The message is looked for whole, from the end of its header to the newline after it, so
        // the large one must come back from its file without a missing or added byte.
        EXPECT_NE(result.out.find("----\n" + std::string(c.message_size, 'x') + "\n"),
                  std::string::npos);
        EXPECT_EQ(second_saw_first_ended, c.waits);
    }
}

// --- --help ---------------------------------------------------------------------------------

TEST(Usage, NamesTheVariablesThatAimTheTests) {
    const std::string_view targets[] = {"tolv"};
    const std::string usage = testkit::harness_usage("suite", targets);
    const std::string suffix(testkit::executable_suffix());
    // The executable's suffix depends on the platform, so the expected line is put together with
    // it instead of being written out.
    EXPECT_NE(usage.find("\nEnvironment:\n  TARGET_FILE_tolv        the tolv to test (unset: tolv" +
                         suffix + " beside this executable)\n"),
              std::string::npos)
        << usage;
    EXPECT_NE(usage.find("\n  " + std::string(testkit::runner_variable()) +
                         "\n                          a command put in front of it"),
              std::string::npos)
        << usage;
    EXPECT_NE(usage.find("      --show-output "), std::string::npos) << usage;
    // Without a list of targets the help must not mention a TARGET_ variable at all.
    EXPECT_EQ(testkit::harness_usage("suite").find("TARGET_"), std::string::npos);
}

// The filter works on a listing as on a run, and the count at the end is of the tests listed, 2,
// not of the 5 in the table. `runs` staying at 0 shows that no body was entered.
TEST(RunTests, ListsWithoutRunning) {
    runs = 0;
    const run_output result = run(mixed, {"--list", "passes"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(result.out, "a_passes: test\ne_passes: test\n\n2 tests\n");
}

TEST(RunTests, HelpPrintsUsageAndExitsZero) {
    const run_output result = run(mixed, {"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Usage: /build/bin/suite"), std::string::npos);
}

TEST(RunTests, HonoursIgnoredAndExpectedFailures) {
    test_descriptor ignored = make_test("ignored", passes);
    ignored.ignored = true;
    ignored.ignore_reason = "needs a network";
    test_descriptor should_fail_any = make_test("should_fail_any", fails_check);
    should_fail_any.expected_failure = testkit::failure_expectation::any;
    test_descriptor should_fail_with = make_test("should_fail_with", fails_check);
    // `containing` asks for a failure whose message has the expected text somewhere in it. "line
    // one" begins the message of `fails_check`, so this test passes; "other text" is not in it, so
    // the next one fails although its body failed as well.
    should_fail_with.expected_failure = testkit::failure_expectation::containing;
    should_fail_with.expected_message = "line one";
    test_descriptor wrong_message = make_test("wrong_message", fails_check);
    wrong_message.expected_failure = testkit::failure_expectation::containing;
    wrong_message.expected_message = "other text";
    test_descriptor did_not_fail = make_test("did_not_fail", passes);
    did_not_fail.expected_failure = testkit::failure_expectation::any;
    const test_descriptor tests[] = {ignored, should_fail_any, should_fail_with, wrong_message,
                                     did_not_fail};

    runs = 0;
    const run_output result = run(tests, {});
    // Four of the five bodies run, all but the ignored one. A body that passes although a failure
    // was expected counts as a failure with a message of its own, which gives 2 passed, 2 failed
    // and 1 ignored.
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(result.status, 101);
    EXPECT_NE(result.out.find("test ignored ... ignored, needs a network\n"), std::string::npos);
    EXPECT_NE(result.out.find("test should_fail_any ... ok\n"), std::string::npos);
    EXPECT_NE(result.out.find("test should_fail_with ... ok\n"), std::string::npos);
    EXPECT_NE(result.out.find("test wrong_message ... FAILED\n"), std::string::npos);
    EXPECT_NE(result.out.find(
                  "---- did_not_fail (tests/example.cpp:1) ----\ntest did not fail as expected\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("2 passed; 2 failed; 1 ignored;"), std::string::npos);
}

// --- Reports that cannot be written ----------------------------------------------------------

// A stream buffer that takes `budget` characters and then refuses every one, as a full disk or a
// closed descriptor does; the stream over it goes bad at the first refusal.
class refusing_buffer : public std::streambuf {
  public:
    explicit refusing_buffer(std::size_t budget) : budget_(budget) {}

  protected:
    // No put area is ever set up, so each character written to the stream arrives here by itself.
    // That is what makes the budget an exact count of characters.
    int_type overflow(int_type c) override {
        if (budget_ == 0) {
            // Returning eof tells the stream that the write failed, and the stream then sets its
            // bad bit.
            return traits_type::eof();
        }
        --budget_;
        return traits_type::not_eof(c);
    }

  private:
    std::size_t budget_;
};

TEST(RunTests, AReportThatCannotBeWrittenEndsWith101AndOneLineOnStandardError) {
    struct write_case {
        std::string what;
        std::vector<std::string> args;
        std::size_t budget;  // Characters that get out before writes fail.
    };
    // The budgets choose the place of the failure. The opening takes 17 characters and each of the
    // two lines such as "test a_passes ... ok" takes 21 with its newline, 59 in all, so a budget
    // of 60 lets through one character of what follows them.
    const write_case cases[] = {
        {"report", {}, 0},
        {"report failing after its first line", {}, std::string("\nrunning 2 tests\n").size()},
        {"report failing in its summary", {}, 60},
        {"quiet report", {"-q"}, 0},
        {"listing", {"--list"}, 0},
        {"listing failing at its count", {"--list"}, std::string("a_passes: test\n").size()},
        {"JSON listing", {"--list", "--format", "json"}, 0},
        {"help", {"--help"}, 0},
    };
    for (const write_case& c : cases) {
        std::vector<std::string> args = c.args;
        // The filter "passes" leaves only the two passing tests. The status 101 can then come only
        // from the failed write and not from a failing test of the table.
        args.insert(args.begin(), {"/build/bin/suite", "passes"});
        refusing_buffer refusing(c.budget);
        std::ostream out(&refusing);
        std::ostringstream err;
        // Calls `run_tests` directly, because this check needs an output stream that fails, and
        // `run` offers no way to pass one in.
        const int status = testkit::run_tests(mixed, args, {}, testkit::harness_io{out, err});
        EXPECT_EQ(status, 101) << c.what;
        EXPECT_EQ(err.str(), "error: cannot write the report: the output stream failed\n")
            << c.what;
    }
}

TEST(RunTests, AReportThatCannotBeWrittenIs101EvenWhenStandardErrorFailsToo) {
    // `--list` and `--help` end with 0 when their output can be written, so for them 101 can come
    // only from the failed stream. With standard error refusing as well, the status is the one
    // sign left to the caller.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"/build/bin/suite"},
                                                 {"/build/bin/suite", "--list"},
                                                 {"/build/bin/suite", "--help"}}) {
        refusing_buffer refusing_out(0);
        refusing_buffer refusing_err(0);
        std::ostream out(&refusing_out);
        std::ostream err(&refusing_err);
        EXPECT_EQ(testkit::run_tests(mixed, args, {}, testkit::harness_io{out, err}), 101)
            << testing::PrintToString(args);
    }
}

// --- Threads --------------------------------------------------------------------------------

std::mutex names_mutex;
// Filled under `names_mutex` by the test bodies, and read by the check once the run has returned.
std::vector<std::string> thread_names;

test_result records_thread_name() {
    std::lock_guard lock(names_mutex);
    thread_names.push_back(testkit::current_thread_name());
    return test_result::success();
}

// Only Linux keeps no more than 15 bytes of a thread's name; Windows keeps a whole description.
#ifdef _WIN32
const std::string long_name_as_kept = "a_name_longer_than_fifteen_bytes";
#else
// The first 15 bytes of the test's name; Linux allows 16 for a thread's name, and the ending NUL
// takes one of them.
const std::string long_name_as_kept = "a_name_longer_t";
#endif

TEST(RunTests, NamesEachTestThreadAfterItsTestCutToTheSystemLimit) {
    const test_descriptor tests[] = {
        make_test("short", records_thread_name),
        make_test("a_name_longer_than_fifteen_bytes", records_thread_name),
    };
    thread_names.clear();
    // One test at a time makes the names arrive in the order of the table, so they can be compared
    // as a list.
    ASSERT_EQ(run(tests, {"--test-threads", "1"}).status, 0);
    EXPECT_EQ(thread_names, (std::vector<std::string>{"short", long_name_as_kept}));
}

TEST(ThreadName, CutsAtACharacterBoundary) {
    // The 14 letters are followed by a character of two bytes, which would take places 15 and 16.
    // A cut at 15 would leave half of it, so the result ends after 14 bytes.
    EXPECT_EQ(testkit::truncate_utf8("abcdefghijklmn\xC3\xA9xyz", 15), "abcdefghijklmn");
    EXPECT_EQ(testkit::truncate_utf8("short", 15), "short");
}

// `inside` and `concurrent_threads` go up and down with the bodies and are back at 0 after a run;
// the two `most_` values only rise, which is why the check sets just those two back.
std::atomic<int> inside{0};
std::atomic<int> most_inside{0};
std::atomic<int> concurrent_threads{0};
std::atomic<int> most_threads{0};

void raise_to(std::atomic<int>& most, int value) {
    int seen = most.load();
    // Keeps the largest value seen by any thread. A failed exchange loads the current value into
    // `seen`: if `most` was 2 and another thread stores 4 before this one stores 3, `seen` becomes
    // 4 and the loop ends without lowering it. A spurious failure just goes round again.
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
}

// Like a scenario body: everything between taking `env_lock` and releasing it is exclusive.
test_result locked_body() {
    // Counted before the lock is taken, so bodies that are waiting for it are included: this
    // measures how many tests run at once, not how many hold the lock.
    raise_to(most_threads, ++concurrent_threads);
    {
        const auto lock = auto_pick::env_lock();
        raise_to(most_inside, ++inside);
        // Staying inside for a while gives another body time to enter as well, so a lock that did
        // not exclude would show up as 2 in `most_inside`.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
    }
    // The body goes on for a while after releasing the lock, so that it overlaps with the one that
    // takes the lock next.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --concurrent_threads;
    return test_result::success();
}

TEST(RunTests, RunsUpToNTestsAtOnceWhileLockedBodiesNeverOverlap) {
    std::vector<test_descriptor> tests;
    const std::vector<std::string> names = {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"};
    for (const std::string& name : names) {
        tests.push_back(make_test(name, locked_body));
    }
    most_inside = 0;
    most_threads = 0;
    const run_output result = run(tests, {"--test-threads", "4"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("8 passed"), std::string::npos);
    // Exactly 1: at least one body entered, and no two may be inside together. For the threads
    // only the upper limit is checked, since a busy machine may never bring four bodies together
    // at the same moment.
    EXPECT_EQ(most_inside, 1);
    EXPECT_LE(most_threads, 4);
}

}  // namespace
