/*
 * Checks how child processes are built, started and captured, how the executable under test is
 * found, and how the hook command is put together from both. Most tests start a small fixture
 * program whose script, given in HOOK_FIXTURE, tells it what to print or how to end, so the
 * captured output shows what the child really received. Settings reach the code through this
 * process's environment: guards change variables for a scope, and the locating functions read them
 * when called. The guards must therefore exist before the call and outlive it, and tests in one
 * process cannot run at the same time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/locate.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/temp_dir.hpp"
#include "testkit/os/this_process.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/auto_pick/hook_command.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using support::fixture;
using support::lines_of;
using support::scoped_env;

// --- Running and capturing -----------------------------------------------------------------

TEST(Command, LastEditOfANameWins) {
    // The fixture prints one line per name in script order, so the expected text shows the final
    // state of each variable as the child saw it.
    testkit::command cmd = fixture("print-env=FIRST;print-env=SECOND;print-env=THIRD");
    cmd.set_env("FIRST", "1").remove_env("FIRST").set_env("FIRST", "2");
    cmd.set_env("SECOND", "1").remove_env("SECOND");
    cmd.remove_env("THIRD").set_env("THIRD", "3");
    // Eight edits are made here but each name keeps one entry. FIRST goes set, removed, set and
    // ends as 2; a plain log of edits would have nine entries with HOOK_FIXTURE.
    ASSERT_EQ(cmd.env_edits().size(), 4U);  // HOOK_FIXTURE and the three names, once each.
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.out, "FIRST=2\nSECOND unset\nTHIRD=3\n");
}

TEST(Command, RemovesInheritedVariablesAndPassesTheRestThrough) {
    // All three are set in this process, so the child would inherit each of them if the command
    // made no edits.
    const scoped_env removed("LAUNCHER_TEST_REMOVED", "inherited");
    const scoped_env replaced("LAUNCHER_TEST_REPLACED", "inherited");
    const scoped_env kept("LAUNCHER_TEST_KEPT", "inherited");
    testkit::command cmd = fixture(
        "print-env=LAUNCHER_TEST_REMOVED;print-env=LAUNCHER_TEST_REPLACED;"
        "print-env=LAUNCHER_TEST_KEPT");
    cmd.remove_env("LAUNCHER_TEST_REMOVED").set_env("LAUNCHER_TEST_REPLACED", "edited");
    EXPECT_EQ(cmd.run().out,
              "LAUNCHER_TEST_REMOVED unset\nLAUNCHER_TEST_REPLACED=edited\n"
              "LAUNCHER_TEST_KEPT=inherited\n");
    // The removal belongs to the command alone: after the run, this process still has its own
    // value.
    EXPECT_EQ(testkit::env::get(support::os("LAUNCHER_TEST_REMOVED")), support::os("inherited"));
}

TEST(Command, SendsThePayloadExactlyAndClosesTheInput) {
    // The length is given because the text holds a NUL, at which a plain C string would end after
    // 7 bytes. The count is 7 for the JSON, 1 for the NUL, 1 for \xFF and 22 for the rest: 31. It
    // must change with the text.
    const std::string payload("{\"a\":1}\0\xFF no newline at the end", 31);
    testkit::command cmd = fixture("echo-stdin");
    cmd.stdin_bytes(payload);
    EXPECT_EQ(cmd.run().out, payload);
    EXPECT_EQ(fixture("echo-stdin").run().out, "");  // No payload: the input is empty.
}

TEST(Command, CompletesWhenTheChildNeverReadsItsInput) {
    const std::string payload(4 << 20, 'p');  // Far more than a pipe holds.
    // Writing all 4 MiB before anything else would block on a full pipe or fail once the reading
    // end is gone. Neither may count as an error of the run: the child's own status and output
    // decide.
    for (const char* script : {"stdin=ignore;out=done", "stdin=close;out=done"}) {
        // Whether the child is gone before or during the write depends on timing, so one round
        // would show only one of the orders.
        for (int i = 0; i < 20; ++i) {
            testkit::command cmd = fixture(script);
            cmd.stdin_bytes(payload);
            const testkit::captured_output output = cmd.run();
            ASSERT_TRUE(output.status.success()) << script;
            ASSERT_EQ(output.out, "done") << script;
        }
    }
}

TEST(Command, CapturesFarMoreThanAPipeHoldsOnBothStreams) {
    // Input and both outputs must move at the same time. If the parent finished one stream before
    // it turned to the next, the child would block on a full pipe and the two would wait for each
    // other. Exit code 4 shows that the child came to the end of its script.
    testkit::command cmd = fixture("bulk=64;exit=4");
    cmd.stdin_bytes(std::string(8 << 20, 'i'));
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 4U);
    // The sizes come first because the searches below also give npos for an empty or shortened
    // stream.
    ASSERT_EQ(output.out.size(), 64U << 20);
    ASSERT_EQ(output.err.size(), 64U << 20);
    EXPECT_EQ(output.out.view().find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(output.err.view().find_first_not_of('x'), std::string::npos);
}

TEST(Command, CapturesNothingFromASilentChild) {
    const testkit::captured_output output = fixture("").run();
    EXPECT_TRUE(output.status.success());
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
}

// --- Locating the built executable ----------------------------------------------------------

TEST(Locate, TakesTheBuildVariableUnchanged) {
    // No such file is created: the candidate is the variable's value as it stands, blank included,
    // and is not checked for existence. That check comes with built_executable_command.
    const scoped_env target("TARGET_FILE_launcher_test_tool", "relative/or/odd path");
    EXPECT_EQ(testkit::built_executable_candidate("launcher_test_tool"),
              fs::path("relative/or/odd path"));
}

TEST(Locate, FallsBackToTheExecutableBesideTheTestExecutable) {
    // Taken while TARGET_FILE_hook_fixture still has the value that the test started with; the
    // next line unsets it.
    const fs::path published = support::fixture_path();
    const scoped_env unset("TARGET_FILE_hook_fixture", std::nullopt);
    const fs::path found = testkit::built_executable_candidate("hook_fixture");
    EXPECT_EQ(found, testkit::current_executable()->parent_path() /
                         ("hook_fixture" + std::string(testkit::executable_suffix())));
    // Compares the files, not the spelling, since the published path may be relative or lead
    // through a link.
    EXPECT_TRUE(fs::equivalent(found, published));
    const fs::path dir = testkit::current_executable()->parent_path();
    EXPECT_EQ(testkit::locate_built_executable("hook_fixture").origin,
              "the fallback beside the test executable, in " + testkit::quote(dir.string()) +
                  " (TARGET_FILE_hook_fixture is unset)");
}

TEST(Locate, SaysWhereThePathCameFromAndWhatARelativeOneIsTakenAgainst) {
    const std::string cwd = testkit::quote(fs::current_path().string());
    const fs::path absolute = fs::current_path() / "tool";
    struct origin_case {
        fs::path value;
        std::string origin;
    };
    // A relative value means nothing without the directory it is taken against, so its origin
    // names that directory. An absolute one needs no such addition.
    const origin_case cases[] = {
        {"some/tool", "TARGET_FILE_launcher_test_tool, relative to the current directory " + cwd},
        {absolute, "TARGET_FILE_launcher_test_tool"},
    };
    for (const origin_case& c : cases) {
        // Passes the path in its native form, so no conversion of the text can change it on the
        // way.
        const scoped_env target("TARGET_FILE_launcher_test_tool", c.value.native());
        const testkit::executable_candidate found =
            testkit::locate_built_executable("launcher_test_tool");
        EXPECT_EQ(found.path, c.value);
        EXPECT_EQ(found.origin, c.origin);
        EXPECT_EQ(found.provenance(),
                  "the path " + testkit::quote(c.value.string()) + " came from " + c.origin);
    }
}

// The line a run starts with names the executable under test, or says why there is none and what
// to do, on one line.
TEST(Locate, DescribesTheTargetUnderTestOnOneLine) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const fs::path tool = dir.path() / "tool";
    testkit::write_file(tool, "");
    const std::string shown_tool = testkit::quote(tool.string());
    // The variable's name depends on the target platform, so the expected text asks for it and
    // does not spell it out.
    const std::string runner = std::string(testkit::runner_variable());
    struct describe_case {
        const char* label;
        std::optional<std::string> path;
        std::optional<std::string> runner;
        std::string line;
        // The CMake cache variable that the build set the path from, if any.
        std::optional<std::string> cache_variable = std::nullopt;
    };
    // The runner's line shows its first word alone: "valgrind --quiet" appears as "valgrind". Code
    // 2 means "not found" on both POSIX and Windows, while its text comes from the system. With a
    // cache variable set, the advice changes from setting TARGET_FILE_launcher_test_tool to
    // changing the cache variable.
    const describe_case cases[] = {
        {"built", tool.string(), std::nullopt,
         "launcher_test_tool under test: the path " + shown_tool +
             " came from TARGET_FILE_launcher_test_tool"},
        {"behind a runner", tool.string(), "valgrind --quiet",
         "launcher_test_tool under test: behind the runner \"valgrind\" from " + runner +
             ", the path " + shown_tool + " came from TARGET_FILE_launcher_test_tool"},
        {"missing", (dir.path() / "missing").string(), std::nullopt,
         "launcher_test_tool under test: none: no executable at " +
             testkit::quote((dir.path() / "missing").string()) +
             ": not found: " + testkit::system_message(2) +
             " (os error 2); the path came from "
             "TARGET_FILE_launcher_test_tool; build the launcher_test_tool target, or set "
             "TARGET_FILE_launcher_test_tool to a built launcher_test_tool"},
        {"missing, from a cache variable", (dir.path() / "missing").string(), std::nullopt,
         "launcher_test_tool under test: none: no executable at " +
             testkit::quote((dir.path() / "missing").string()) +
             ": not found: " + testkit::system_message(2) +
             " (os error 2); the path came from the CMake cache variable TOOL_UNDER_TEST (through "
             "TARGET_FILE_launcher_test_tool; cmake -UTOOL_UNDER_TEST tests the one built here); "
             "point TOOL_UNDER_TEST at a built launcher_test_tool, or configure with "
             "-UTOOL_UNDER_TEST to test the one built here",
         "TOOL_UNDER_TEST"},
    };
    for (const describe_case& c : cases) {
        const scoped_env target(
            "TARGET_FILE_launcher_test_tool",
            c.path ? std::optional(testkit::to_os_string(*c.path)) : std::nullopt);
        // Cases without a runner unset the variable, because one set for the whole test run would
        // otherwise appear in the expected line.
        const scoped_env runner_setting(
            runner, c.runner ? std::optional(testkit::to_os_string(*c.runner)) : std::nullopt);
        const scoped_env cache("TARGET_CACHE_VARIABLE_launcher_test_tool",
                               c.cache_variable
                                   ? std::optional(testkit::to_os_string(*c.cache_variable))
                                   : std::nullopt);
        EXPECT_EQ(testkit::describe_target_under_test("launcher_test_tool"), c.line) << c.label;
    }
}

// A plain error, not a test's failure: code outside a test can take it, and a test's own code
// turns it into its failure.
TEST(Locate, FailsNamingTheDirectorySearchedWhenThereIsNoCandidate) {
    // Holds the guards until the test ends; guards local to the loop below would be gone before
    // the first message is made.
    std::vector<std::unique_ptr<scoped_env>> cleared;
    // The message lists the TARGET_FILE_ variables that are set, so those of the build must go
    // first. The loop walks a snapshot because its body changes the environment.
    for (const testkit::os_string& entry : testkit::env::snapshot()) {
        const std::string name = testkit::to_utf8_lossy(testkit::env::entry_name(entry));
        if (name.starts_with("TARGET_FILE_")) {
            cleared.push_back(std::make_unique<scoped_env>(name, std::nullopt));
        }
    }
    const auto message_for = [] {
        try {
            testkit::built_executable_candidate("no_such_tool");
        } catch (const testkit::not_built_error& e) {
            return std::string(e.what());
        }
        // Reached when nothing was thrown; the comparison then fails and shows this text.
        return std::string("no error");
    };
    const std::string first_line =
        "environment variable TARGET_FILE_no_such_tool is unset, and no no_such_tool" +
        std::string(testkit::executable_suffix()) + " was found beside the test executable, in " +
        testkit::quote(testkit::current_executable()->parent_path().string()) + "\n";
    // With no TARGET_FILE_ variable left, the second line explains when the build sets them; with
    // some set, it lists their names, as checked below.
    EXPECT_EQ(
        message_for(),
        first_line + "the build sets TARGET_FILE_ variables only for integration-test builds");
    const scoped_env one("TARGET_FILE_one", "x");
    const scoped_env two("TARGET_FILE_two", "y");
    const std::string message = message_for();
    // Either order passes, since the order of the environment's entries is not fixed.
    EXPECT_TRUE(
        message == first_line + "the build set TARGET_FILE_ variables for: \"one\", \"two\"" ||
        message == first_line + "the build set TARGET_FILE_ variables for: \"two\", \"one\"")
        << message;
}

TEST(Locate, RejectsACandidateThatIsNoRegularFile) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    struct not_built_case {
        fs::path path;
        std::string reason;
    };
    const not_built_case cases[] = {
        {dir.path() / "missing", "not found: "},  // Then the system's text and code.
        {dir.path(), "it is a directory"},
    };
    // The two ends are checked apart because the system's own text stands between them for the
    // missing file. Here a line feed comes before the path's origin, where
    // describe_target_under_test puts "; " to stay on one line.
    for (const not_built_case& c : cases) {
        const scoped_env target("TARGET_FILE_launcher_test_tool", c.path.native());
        try {
            testkit::built_executable_command("launcher_test_tool");
            ADD_FAILURE() << c.path;
        } catch (const testkit::not_built_error& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with("no executable at " + testkit::quote(c.path.string()) +
                                            ": " + c.reason))
                << message;
            EXPECT_TRUE(message.ends_with("\nthe path came from TARGET_FILE_launcher_test_tool"))
                << message;
        }
    }
}

TEST(Locate, FollowsALinkToARegularFile) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    // The fixture's path may be relative (a test runner's runfiles); the link must work from
    // where it lies.
    if (!support::try_symlink(fs::absolute(support::fixture_path()), dir.path() / "link", false)) {
        GTEST_SKIP() << "symbolic links cannot be made here";
    }
    const scoped_env target("TARGET_FILE_launcher_test_tool", (dir.path() / "link").native());
    // The program stays the link's own path; it is not replaced by the file that the link leads
    // to.
    EXPECT_EQ(testkit::built_executable_command("launcher_test_tool").program(),
              dir.path() / "link");
}

// Each space ends a word, so n spaces give n + 1 words: "a  b" has two and gives "a", "" and "b".
// Nothing is trimmed or merged, a tab is an ordinary character, and the result has at least one
// word.
TEST(Runner, SplitsAtEverySingleBlank) {
    using words = std::vector<std::string>;
    EXPECT_EQ(testkit::split_runner("valgrind --quiet"), (words{"valgrind", "--quiet"}));
    EXPECT_EQ(testkit::split_runner("a  b"), (words{"a", "", "b"}));
    EXPECT_EQ(testkit::split_runner(" a "), (words{"", "a", ""}));
    EXPECT_EQ(testkit::split_runner(""), (words{""}));
    EXPECT_EQ(testkit::split_runner("a\tb"), (words{"a\tb"}));
}

TEST(Runner, PutsTheRunnerWordsBeforeTheExecutable) {
    // Hides the function of the same name within this test. The path must hold no blank, since the
    // runner setting built from it is split at blanks.
    const std::string fixture = support::fixture_path().string();
    // The fixture plays the runner too. The setting splits into the path, "--flag", "" and "last":
    // the first becomes the program and the others its first arguments. The executable's path
    // follows, then the argument added by the test.
    const scoped_env runner(testkit::runner_variable(), fixture + " --flag  last");
    testkit::command cmd = testkit::built_executable_command("hook_fixture");
    cmd.arg("plugin-session-start").set_env("HOOK_FIXTURE", "print-args");
    EXPECT_EQ(cmd.program(), fs::path(fixture));
    EXPECT_EQ(lines_of(cmd.run().out),
              (std::vector<std::string>{"arg=--flag", "arg=", "arg=last", "arg=" + fixture,
                                        "arg=plugin-session-start"}));
}

// A runner whose setting is not valid Unicode is passed on as it stands, never dropped: the hook
// must not run without the runner that was asked for.
TEST(Runner, PassesASettingThatIsNotValidUnicodeOnAsItStands) {
    // Two such words with a blank between them show that the setting is split in its native form:
    // the first becomes the program, the second stands before the executable's path. The command
    // is inspected, not run.
    const scoped_env runner(testkit::runner_variable(),
                            support::not_unicode() + support::os(" ") + support::not_unicode());
    const testkit::command cmd = testkit::built_executable_command("hook_fixture");
    EXPECT_TRUE(cmd.searches_path());
    EXPECT_EQ(cmd.program().native(), support::not_unicode());
    EXPECT_EQ(cmd.args(), (std::vector<testkit::os_string>{support::not_unicode(),
                                                           support::fixture_path().native()}));
}

// --- The hook command -----------------------------------------------------------------------

TEST(TolvCmd, GivesTheHookTheSandboxHomeAndNoneOfTheHandOffVariables) {
    // Every variable that must be removed is first set here, so "unset" in the output comes from
    // tolv_cmd and not from a clean environment.
    std::vector<std::unique_ptr<scoped_env>> inherited;
    std::string script =
        "print-args;print-env=QOR_HOME;print-env=HOME;print-env=USERPROFILE;"
        "print-env=TOLV_SESSION_ID";
    // The script asks for the names in the order of REMOVED_VARIABLES, and the expected lines
    // follow that order. A name added to or moved in that list needs the same change below.
    for (const std::string_view name : auto_pick::REMOVED_VARIABLES) {
        inherited.push_back(std::make_unique<scoped_env>(name, "inherited"));
        script += ";print-env=";
        script += name;
    }
    const scoped_env home_var("HOME", "/real/home");
    const scoped_env profile("USERPROFILE", "/real/profile");
    const scoped_env session("TOLV_SESSION_ID", "inherited-session");
    // Puts the fixture in the place of tolv, so the hook command itself reports its arguments and
    // variables. The script reaches it by inheritance through HOOK_FIXTURE.
    const scoped_env tolv("TARGET_FILE_tolv", support::fixture_path().native());
    const scoped_env hook_script("HOOK_FIXTURE", script);

    const fs::path home = "/tmp/.tmpHOME42";
    testkit::command cmd = auto_pick::tolv_cmd(home);
    // tolv_cmd has already removed this name; a later edit by the caller wins, so the child sees 1
    // while the other removed names stay unset.
    cmd.set_env("TOLV_HANDOFF_CHILD", "1");
    const std::string h = "=" + home.string();
    EXPECT_EQ(lines_of(cmd.run().out),
              (std::vector<std::string>{"arg=plugin-session-start", "QOR_HOME" + h, "HOME" + h,
                                        "USERPROFILE" + h, "TOLV_SESSION_ID=inherited-session",
                                        "TOLV_HANDOFF_CHILD=1", "QOR_TRAMPOLINE_GUARD unset",
                                        "TOLV_ECHO_COMMUNE unset", "TOLV_SKIP_RESUME unset",
                                        "ZORIRI_CODE_TEAM_NAME unset"}));
}

TEST(TolvCmd, FailsWhenTolvIsNotBuilt) {
    const scoped_env tolv("TARGET_FILE_tolv", "/nonexistent/tolv");
    try {
        auto_pick::tolv_cmd("/tmp/home");
        FAIL() << "built a command for a missing tolv";
    } catch (const testkit::assertion_failure& failure) {
        EXPECT_TRUE(failure.message().view().starts_with(
            "tolv binary must be built: no executable at \"/nonexistent/tolv\": not found: "))
            << failure.message();
    }
}

TEST(RunHook, FailsWithTheFixedTextWhenTheHookCannotStart) {
    const scoped_env tolv("TARGET_FILE_tolv", support::fixture_path().native());
    // The executable exists, so tolv_cmd succeeds; a missing runner shows only when run_hook
    // starts the command. The message then names the runner, as that is the program being started.
    const scoped_env runner(testkit::runner_variable(), "/nonexistent/runner");
    try {
        auto_pick::run_hook(auto_pick::tolv_cmd("/tmp/home"));
        FAIL() << "ran a missing runner";
    } catch (const testkit::assertion_failure& failure) {
        EXPECT_TRUE(failure.message().view().starts_with(
            "failed to run tolv plugin-session-start: cannot start \"/nonexistent/runner\": not "
            "found: "))
            << failure.message();
    }
}

}  // namespace
